/*
 * Checks the DNS codec from both sides: captured messages are decoded and compared field by field,
 * and built messages are encoded and read back. Malformed inputs are put together by hand from a
 * 12-byte header made by `cabecalho` plus bytes appended by `mais`, so offset 12 is where the
 * first name starts. The last test mutates the captured files and compares the decoded message
 * before and after a rewrite.
 */
#include "zarvelo/network/mensagem_dns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "zarvelo/network/apoio_de_teste.h"

namespace zarvelo {
namespace {

// The check for an empty file does not stop the test; the ASSERT on the decoded result in the
// callers does.
std::vector<uint8_t> fixture(const std::string& nome) {
  auto b = teste::mensagemDNS(nome);
  EXPECT_FALSE(b.empty()) << nome;
  return b;
}

RegistroDNS registro(std::string nome, uint16_t tipo) {
  RegistroDNS r;
  r.nome = std::move(nome);
  r.tipo = tipo;
  return r;
}

// Captured from dnsmasq and from glibc's stub resolver.
TEST(MensagemDNS, LeRespostasCapturadas) {
  auto ptr = decodificarDNS(fixture("resposta-ptr.bin"));
  ASSERT_TRUE(ptr);
  EXPECT_EQ(ptr->id, 0x4242);
  // The top bit of the flags marks a response.
  EXPECT_EQ(ptr->flags & 0x8000, 0x8000);
  ASSERT_EQ(ptr->perguntas.size(), 1u);
  EXPECT_EQ(ptr->perguntas[0], (PerguntaDNS{"20.0.77.10.in-addr.arpa.", tipoDNS::PTR, 1}));
  ASSERT_EQ(ptr->respostas.size(), 1u);
  EXPECT_EQ(ptr->respostas[0].nome, "20.0.77.10.in-addr.arpa.");  // through a pointer to the question
  EXPECT_EQ(ptr->respostas[0].alvo, "impressora.oficina.lan.");

  auto srv = decodificarDNS(fixture("resposta-srv.bin"));
  ASSERT_TRUE(srv);
  ASSERT_EQ(srv->respostas.size(), 1u);
  EXPECT_EQ(srv->respostas[0].tipo, tipoDNS::SRV);
  EXPECT_EQ(srv->respostas[0].porta, 631);
  EXPECT_EQ(srv->respostas[0].alvo, "impressora.oficina.lan.");
  // The additional address names itself through a pointer into the SRV's data.
  ASSERT_EQ(srv->adicionais.size(), 1u);
  EXPECT_EQ(srv->adicionais[0].nome, "impressora.oficina.lan.");
  EXPECT_EQ(srv->adicionais[0].dados, (std::vector<uint8_t>{10, 77, 0, 20}));

  auto txt = decodificarDNS(fixture("resposta-txt.bin"));
  ASSERT_TRUE(txt);
  ASSERT_EQ(txt->respostas.size(), 1u);
  EXPECT_EQ(txt->respostas[0].textos, (std::vector<std::string>{"modelo=K1 Max", "serie=ABC123"}));

  auto cname = decodificarDNS(fixture("resposta-cname.bin"));
  ASSERT_TRUE(cname);
  // The alias comes first, and its target is the owner name of the second record.
  ASSERT_EQ(cname->respostas.size(), 2u);
  EXPECT_EQ(cname->respostas[0].alvo, "impressora.oficina.lan.");
  EXPECT_EQ(cname->respostas[1].nome, "impressora.oficina.lan.");

  auto recusada = decodificarDNS(fixture("resposta-recusada.bin"));
  // A response carrying an error code still decodes; the codec keeps the code in `flags` and
  // leaves judging it to the caller.
  ASSERT_TRUE(recusada);
  EXPECT_EQ(recusada->flags & 0x000F, 5);  // REFUSED
  EXPECT_TRUE(recusada->respostas.empty());
}

TEST(MensagemDNS, LePerguntaComEDNS) {
  auto m = decodificarDNS(fixture("pergunta-a-edns.bin"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->flags, 0x0100);
  EXPECT_EQ(m->perguntas[0], (PerguntaDNS{"impressora.oficina.lan.", tipoDNS::A, 1}));
  ASSERT_EQ(m->adicionais.size(), 1u);
  EXPECT_EQ(m->adicionais[0].nome, ".");
  // The codec has no case of its own for type 41, so its fields are read as those of an ordinary
  // record and its data stays raw.
  EXPECT_EQ(m->adicionais[0].tipo, 41);      // OPT
  EXPECT_EQ(m->adicionais[0].classe, 1200);  // the payload size it offers

  // The shorter reader still reports the additional record in the header's count, though it does
  // not read that record.
  auto p = primeiraPerguntaDNS(fixture("pergunta-aaaa-edns.bin"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->cabecalho.perguntas, 1);
  EXPECT_EQ(p->cabecalho.adicionais, 1);
  EXPECT_EQ(p->pergunta.tipo, tipoDNS::AAAA);
  EXPECT_EQ(p->pergunta.nome, "impressora.oficina.lan.");
}

// What a printer's mDNS responder answers to a browse, written by another encoder.
TEST(MensagemDNS, LeRespostaMDNS) {
  auto m = decodificarDNS(fixture("mdns-moonraker.bin"));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->perguntas.empty());
  ASSERT_EQ(m->respostas.size(), 1u);
  EXPECT_EQ(m->respostas[0].classe, 0x8001);  // the cache-flush bit stays in the class
  EXPECT_EQ(m->respostas[0].alvo, "Printer._moonraker._tcp.local.");
  ASSERT_EQ(m->adicionais.size(), 6u);
  EXPECT_EQ(m->adicionais[0].alvo, "printer.local.");
  EXPECT_EQ(m->adicionais[0].porta, 7125);
  EXPECT_EQ(m->adicionais[1].textos, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(m->adicionais[2].nome, "printer.local.");
  // A TXT record may come back with no strings at all, which is different from one empty string.
  EXPECT_TRUE(m->adicionais[4].textos.empty());
}

TEST(MensagemDNS, EscreveComCompressaoELeDeVolta) {
  MensagemDNS m;
  m.id = 7;
  m.flags = 0x8400;
  m.perguntas.push_back({"_ipp._tcp.local.", tipoDNS::PTR, classeINUnicast});
  RegistroDNS ptr = registro("_ipp._tcp.local.", tipoDNS::PTR);
  ptr.ttl = 120;
  // Written without the final dot on purpose: the encoder accepts it, and the expected value is
  // adjusted before the comparison below.
  ptr.alvo = "Sala._ipp._tcp.local";
  RegistroDNS srv = registro("Sala._ipp._tcp.local.", tipoDNS::SRV);
  srv.alvo = "sala.local.";
  srv.porta = 631;
  RegistroDNS txt = registro("Sala._ipp._tcp.local.", tipoDNS::TXT);
  // The empty string takes one zero length byte and must come back as an empty text, not vanish.
  txt.textos = {"rp=ipp/print", ""};
  RegistroDNS a = registro("sala.local.", tipoDNS::A);
  a.dados = {192, 168, 0, 9};
  m.respostas = {ptr};
  m.adicionais = {srv, txt, a};
  // The answer starts at offset 33: 12 header bytes, 17 for the name (1+4, 1+4, 1+5 and the final
  // zero) and 4 for its type and class. C0 0C there points to offset 12, where the question's name
  // begins.
  auto bytes = codificarDNS(m);
  ASSERT_TRUE(bytes);
  // The question's name is written once; the answer points back to it (0xC00C).
  EXPECT_EQ((*bytes)[12 + 17 + 4], 0xC0);
  EXPECT_EQ((*bytes)[12 + 17 + 5], 0x0C);
  auto lida = decodificarDNS(*bytes);
  ASSERT_TRUE(lida);
  m.respostas[0].alvo = "Sala._ipp._tcp.local.";  // names always read back with their final dot
  EXPECT_EQ(*lida, m);
}

TEST(MensagemDNS, NaoEscreveNomesInvalidos) {
  // An empty label in the middle, one at the start, one at the end (a single final dot is dropped,
  // so "a.b.." is still left with one), and a label of 64 bytes, one over the limit.
  const std::string invalidos[] = {"a..b.", ".x.", "a.b..", std::string(64, 'x') + ".local."};
  for (const auto& nome : invalidos) {
    MensagemDNS m;
    m.perguntas.push_back({nome, 1, 1});
    EXPECT_FALSE(codificarDNS(m)) << nome;
  }
  std::string longo;
  for (int i = 0; i < 5; ++i) longo += std::string(60, 'a') + ".";  // 306 bytes on the wire
  MensagemDNS m;
  m.perguntas.push_back({longo, 1, 1});
  EXPECT_FALSE(codificarDNS(m));
  MensagemDNS raiz;
  raiz.perguntas.push_back({".", 2, 1});
  auto b = codificarDNS(raiz);
  ASSERT_TRUE(b);
  // The root is just the zero byte: 12 for the header, 1 for the name and 4 for type and class.
  EXPECT_EQ(b->size(), 12u + 1 + 4);
  RegistroDNS t = registro("x.", tipoDNS::TXT);
  // A TXT string has a single length byte, so 255 is the longest that can be written.
  t.textos = {std::string(256, 'z')};
  MensagemDNS comTexto;
  comTexto.respostas.push_back(t);
  EXPECT_FALSE(codificarDNS(comTexto));
}

// A response header with id 1 and flags 0x8180; the authority and additional counts stay zero, so
// a case describes only questions and answers.
std::vector<uint8_t> cabecalho(uint16_t qd, uint16_t an) {
  return {0,
          1,
          0x81,
          0x80,
          static_cast<uint8_t>(qd >> 8),
          static_cast<uint8_t>(qd),
          static_cast<uint8_t>(an >> 8),
          static_cast<uint8_t>(an),
          0,
          0,
          0,
          0};
}
std::vector<uint8_t> mais(std::vector<uint8_t> a, std::initializer_list<uint8_t> b) {
  a.insert(a.end(), b);
  return a;
}

TEST(MensagemDNS, RecusaMensagensMalFormadas) {
  struct Caso {
    const char* oque;
    std::vector<uint8_t> bytes;
  };
  // In the pointer cases the name starts at offset 12: {0xC0, 12} there points to itself, and
  // after the label 'a' the same pointer leads back to the start of its own stretch, which is
  // refused as well. In the PTR cases the declared length is 3 for a name of 1 byte, then 1 for a
  // name of 3. The last case would need 65,535 * (5 + 11) = 1,048,560 bytes and has none after the
  // header.
  const Caso casos[] = {
      {"vazia", {}},
      {"cabeçalho curto", {0, 1, 0, 0, 0, 1}},
      {"pergunta prometida e ausente", cabecalho(1, 0)},
      {"rótulo passa do fim", mais(cabecalho(1, 0), {5, 'a', 'b'})},
      {"nome sem o zero final", mais(cabecalho(1, 0), {1, 'a'})},
      {"ponteiro para si mesmo", mais(cabecalho(1, 0), {0xC0, 12, 0, 1, 0, 1})},
      {"ponteiro para a frente", mais(cabecalho(1, 0), {0xC0, 20, 0, 1, 0, 1, 0, 0, 0, 0, 1, 'a', 0})},
      {"laço de ponteiros", mais(cabecalho(1, 0), {1, 'a', 0xC0, 12, 0, 1, 0, 1})},
      {"ponteiro cortado", mais(cabecalho(1, 0), {0xC0})},
      {"rótulo de tipo estendido", mais(cabecalho(1, 0), {0x41, 'a', 0, 0, 1, 0, 1})},
      {"tipo sem classe", mais(cabecalho(1, 0), {0, 0, 1})},
      {"registro sem dados", mais(cabecalho(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10})},
      {"PTR que não enche o tamanho", mais(cabecalho(0, 1), {0, 0, 12, 0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0})},
      {"PTR que passa do tamanho", mais(cabecalho(0, 1), {0, 0, 12, 0, 1, 0, 0, 0, 0, 0, 1, 1, 'a', 0})},
      {"TXT cuja corda passa do tamanho", mais(cabecalho(0, 1), {0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 2, 5, 'a'})},
      {"SRV curto", mais(cabecalho(0, 1), {0, 0, 33, 0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0})},
      {"contagem enorme", cabecalho(0xFFFF, 0xFFFF)},
  };
  for (const auto& c : casos) EXPECT_FALSE(decodificarDNS(c.bytes)) << c.oque;
  EXPECT_FALSE(primeiraPerguntaDNS(cabecalho(0, 0)));  // no question at all
  // The first question goes through the same name reader, so a pointer to itself is refused here
  // too.
  EXPECT_FALSE(primeiraPerguntaDNS(mais(cabecalho(1, 0), {0xC0, 12, 0, 1, 0, 1})));
}

TEST(MensagemDNS, NomeDeMaisDe255BytesPorPonteirosERecusado) {
  // Names of 63-byte labels, each pointing to the one before: the fourth
  // would spell 4 * 64 + 1 bytes.
  std::vector<uint8_t> b = cabecalho(4, 0);
  // Offset of the previous name; unused in the first round, which ends its name with a zero
  // instead of a pointer.
  size_t anterior = 0;
  for (int i = 0; i < 4; ++i) {
    size_t aqui = b.size();
    b.push_back(63);
    b.insert(b.end(), 63, static_cast<uint8_t>('a' + i));
    if (i == 0) {
      b.push_back(0);
    } else {
      // The names start at 12, 81, 151 and 221, all below 256, so the first pointer byte is C0 and
      // the second is the offset itself. Each target lies before the name that uses it, which
      // leaves the total length as the only reason to refuse.
      b.push_back(static_cast<uint8_t>(0xC0 | anterior >> 8));
      b.push_back(static_cast<uint8_t>(anterior));
    }
    b.insert(b.end(), {0, 1, 0, 1});
    anterior = aqui;
  }
  EXPECT_FALSE(decodificarDNS(b));
  // Byte 5 is the low half of the question count. The fourth question stays in the buffer as
  // trailing bytes, which decoding ignores.
  b[5] = 3;  // three questions: 193 bytes, fine
  auto m = decodificarDNS(b);
  ASSERT_TRUE(m);
  // The text has 63 bytes and a dot per label, 192 in all; the 193rd wire byte is the final zero,
  // which has no place in the text.
  EXPECT_EQ(m->perguntas[2].nome.size(), 3u * 64);
}

// The captured messages, cut at every length and with bytes flipped, never
// read out of bounds (the sanitizer build of the fuzz driver checks that
// part); here: whatever decodes writes back to the same message.
TEST(MensagemDNS, CortesEMutacoesDosCapturados) {
  // The fixed seed gives the same sequence of numbers on each run.
  std::mt19937 g(42);
  for (const auto& e : std::filesystem::directory_iterator(teste::pastaDasMensagensDNS())) {
    auto original = fixture(e.path().filename().string());
    ASSERT_TRUE(decodificarDNS(original)) << e.path();
    // Stops one byte short of the full length, since the whole message was decoded above. The
    // result of a cut is not judged, only that decoding returns.
    for (size_t n = 0; n < original.size(); ++n) {
      std::vector<uint8_t> cortada(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(n));
      (void)decodificarDNS(cortada);
    }
    for (int k = 0; k < 2000; ++k) {
      auto b = original;
      // The cast keeps the low byte of the random number, which may happen to equal the byte it
      // replaces.
      b[g() % b.size()] = static_cast<uint8_t>(g());
      auto m = decodificarDNS(b);
      if (!m) continue;
      auto escrita = codificarDNS(*m);
      // Some decoded messages cannot be written: a flipped byte can put a dot at the start of a
      // label, and ".ab." then reads as an empty label. A dot inside is harmless: the single label
      // "a.b" is written as two and reads back as the same text.
      if (!escrita) continue;
      auto denovo = decodificarDNS(*escrita);
      ASSERT_TRUE(denovo);
      // Messages are compared, not bytes, because the encoder may compress names differently from
      // whoever wrote the capture.
      EXPECT_EQ(*denovo, *m);
    }
  }
}

}  // namespace
}  // namespace zarvelo
