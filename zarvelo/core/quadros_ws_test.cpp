#include "zarvelo/core/quadros_ws.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvelo {
namespace {

using Tipo = LeitorDeQuadrosWs::Tipo;
using Evento = LeitorDeQuadrosWs::Evento;

constexpr size_t teto = 1000;

// A server's frame header with `n` payload bytes declared (unmasked, final unless said).
std::string cabeca(uint8_t opcode, uint64_t n, bool final = true) {
  std::string c(1, static_cast<char>((final ? 0x80 : 0) | opcode));
  if (n < 126) return c + static_cast<char>(n);
  const int bytes = n <= 0xffff ? 2 : 8;
  c += static_cast<char>(bytes == 2 ? 126 : 127);
  for (int s = 8 * (bytes - 1); s >= 0; s -= 8) c += static_cast<char>((n >> s) & 0xff);
  return c;
}
std::string quadro(uint8_t opcode, const std::string& carga, bool final = true) {
  return cabeca(opcode, carga.size(), final) + carga;
}

// Every event the bytes give, handed over `pedaco` bytes at a time, until
// they run out or the reader stops.
std::vector<Evento> eventos(const std::string& bytes, size_t pedaco) {
  LeitorDeQuadrosWs leitor(teto);
  std::vector<Evento> r;
  for (size_t de = 0; de < bytes.size() && !leitor.parado(); de += pedaco) {
    std::string_view parte = std::string_view(bytes).substr(de, pedaco);
    while (!parte.empty() && !leitor.parado()) {
      Evento ev;
      parte.remove_prefix(leitor.ler(parte, ev));
      if (ev.tipo != Tipo::nada) r.push_back(std::move(ev));
    }
  }
  return r;
}

TEST(QuadrosWs, MensagensEControlesDoServidor) {
  const std::string x300(300, 'x'), x70k(70'000, 'y');
  struct Caso {
    const char* nome;
    std::string bytes;
    std::vector<std::pair<Tipo, std::string>> esperado;  // an error's text: a part of it
  };
  std::string semFim = quadro(1, "a", false);
  for (int i = 0; i < 100; ++i) semFim += quadro(0, "", false);
  const Caso casos[] = {
      {"texto num quadro", quadro(1, "oi"), {{Tipo::texto, "oi"}}},
      {"Latin-1 passa como veio",
       quadro(1,
              "pe\xe7"
              "a"),
       {{Tipo::texto,
         "pe\xe7"
         "a"}}},
      {"fragmentos com um ping no meio",
       quadro(1, "abc", false) + quadro(9, "hi") + quadro(0, "de", false) + quadro(0, "f"),
       {{Tipo::ping, "hi"}, {Tipo::texto, "abcdef"}}},
      {"tamanho em 16 bits", quadro(1, x300), {{Tipo::texto, x300}}},
      {"tamanho em 64 bits sem precisar",
       std::string("\x81\x7f", 2) + std::string(7, '\0') + "\x0a" + std::string(10, 'z'),
       {{Tipo::texto, std::string(10, 'z')}}},
      {"no teto exato", quadro(1, std::string(teto, 'w')), {{Tipo::texto, std::string(teto, 'w')}}},
      {"vazio, pong e fim com código",
       quadro(1, "") + quadro(10, "") + quadro(8, "\x03\xe8tchau"),
       {{Tipo::texto, ""}, {Tipo::pong, ""}, {Tipo::fim, "\x03\xe8tchau"}}},
      // Refused from the header alone: none of the payload is there.
      {"um byte acima do teto", cabeca(1, teto + 1), {{Tipo::grande, ""}}},
      {"tamanho de 2^62", cabeca(1, uint64_t{1} << 62), {{Tipo::grande, ""}}},
      {"tamanho de 2^63", cabeca(1, uint64_t{1} << 63), {{Tipo::quebrado, "tamanho"}}},
      {"fragmentos acima do teto juntos",
       quadro(1, std::string(600, 'a'), false) + cabeca(0, 600),
       {{Tipo::grande, ""}}},
      {"continuações vazias sem fim", semFim, {{Tipo::grande, ""}}},
      {"texto grande sem ler a carga",
       quadro(1, "ok") + cabeca(1, 70'000) + x70k,
       {{Tipo::texto, "ok"}, {Tipo::grande, ""}}},
      {"binária", quadro(2, "\x01\x02"), {{Tipo::binaria, ""}}},
      {"controle com 126 bytes", quadro(9, std::string(126, 'p')), {{Tipo::quebrado, "125 bytes"}}},
      {"ping fragmentado", quadro(9, "", false), {{Tipo::quebrado, "fragmentado"}}},
      {"quadro mascarado",
       std::string("\x81\x82\x01\x02\x03\x04"
                   "ab",
                   8),
       {{Tipo::quebrado, "mascarado"}}},
      {"bit reservado", std::string("\xc1\x00", 2), {{Tipo::quebrado, "bit reservado"}}},
      {"opcode de dados reservado", std::string("\x83\x00", 2), {{Tipo::quebrado, "opcode"}}},
      {"opcode de controle reservado", std::string("\x8b\x00", 2), {{Tipo::quebrado, "opcode"}}},
      {"continuação sem mensagem", quadro(0, "x"), {{Tipo::quebrado, "continuação"}}},
      {"mensagem nova no meio de outra", quadro(1, "a", false) + quadro(1, "b"), {{Tipo::quebrado, "no meio"}}},
      {"lixo", "HTTP/1.1 200 OK\r\n\r\n", {{Tipo::quebrado, ""}}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    for (size_t pedaco : {c.bytes.size() + 1, size_t{1}, size_t{7}}) {
      SCOPED_TRACE(pedaco);
      const auto r = eventos(c.bytes, pedaco);
      ASSERT_EQ(r.size(), c.esperado.size());
      for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].tipo, c.esperado[i].first) << i;
        if (r[i].tipo == Tipo::quebrado)
          EXPECT_NE(r[i].dados.find(c.esperado[i].second), std::string::npos) << r[i].dados;
        else
          EXPECT_EQ(r[i].dados, c.esperado[i].second) << i;
      }
    }
  }
}

TEST(QuadrosWs, ParadoNaoTomaMaisNada) {
  LeitorDeQuadrosWs leitor(teto);
  Evento ev;
  const std::string bytes = cabeca(1, teto + 1) + quadro(1, "depois");
  EXPECT_EQ(leitor.ler(bytes, ev), 4u) << "the header alone";
  EXPECT_EQ(ev.tipo, Tipo::grande);
  EXPECT_TRUE(leitor.parado());
  EXPECT_EQ(leitor.ler(bytes.substr(4), ev), 0u);
  EXPECT_EQ(ev.tipo, Tipo::nada);
}

TEST(QuadrosWs, QuadroDoClienteMascaradoComOTamanhoCerto) {
  const uint8_t mascara[4] = {0x12, 0x34, 0x56, 0x78};
  for (size_t n : {size_t{0}, size_t{125}, size_t{126}, size_t{65'535}, size_t{65'536}}) {
    SCOPED_TRACE(n);
    std::string carga(n, '\0');
    for (size_t i = 0; i < n; ++i) carga[i] = static_cast<char>('a' + i % 26);
    const std::string q = quadroDoCliente(1, carga, mascara);
    const size_t estendido = n < 126 ? 0 : n <= 0xffff ? 2 : 8;
    ASSERT_EQ(q.size(), 2 + estendido + 4 + n);
    EXPECT_EQ(static_cast<uint8_t>(q[0]), 0x81);
    EXPECT_EQ(static_cast<uint8_t>(q[1]), 0x80 | (n < 126 ? n : n <= 0xffff ? 126 : 127));
    uint64_t declarado = n < 126 ? n : 0;
    for (size_t i = 0; i < estendido; ++i) declarado = (declarado << 8) | static_cast<uint8_t>(q[2 + i]);
    EXPECT_EQ(declarado, n);
    const size_t comeco = 2 + estendido;
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(static_cast<uint8_t>(q[comeco + i]), mascara[i]);
    std::string aberta(q.substr(comeco + 4));
    for (size_t i = 0; i < n; ++i) aberta[i] = static_cast<char>(aberta[i] ^ mascara[i & 3]);
    EXPECT_EQ(aberta, carga);
  }
}

}  // namespace
}  // namespace zarvelo
