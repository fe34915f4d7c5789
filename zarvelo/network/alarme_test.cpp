// The alarm panels' frames and the checks made before any connection. The
// exchanges with a panel run against a fake one inside the network bed
// (seguranca_bancada_test.cpp).

#include "zarvelo/network/alarme.h"

#include <gtest/gtest.h>

#include <span>

#include "testing/ambiente.h"
#include "testing/central_de_alarme_falsa.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;

std::string hex(std::string_view s) {
  return hexMinusculo(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// A connection that hands out a fixed run of bytes, then says nothing more.
class FluxoDeTexto : public Fluxo {
 public:
  explicit FluxoDeTexto(std::string dados) : dados_(std::move(dados)) {}
  void acordar() override {}

 protected:
  Resultado<size_t> lerDoFio(char* destino, size_t n, const Prazo& p) override {
    if (dados_.empty()) return falha(p.erro("ler"));
    n = std::min(n, dados_.size());
    dados_.copy(destino, n);
    dados_.erase(0, n);
    return n;
  }
  Feito escreverNoFio(std::string_view, const Prazo&) override { return {}; }

 private:
  std::string dados_;
};

TEST(Alarme, Frames) {
  EXPECT_EQ(hex(quadroDeSaida()), "00008fff0002f0f18c");
  EXPECT_EQ(hex(quadroDoAlarme(0x0B, 0x4A, {})), "00008fff00020b4acc");
  EXPECT_EQ(hex(quadroDoAlarme(0x40, 0x1E, "\x01")), "00008fff0003401e01d3");
  EXPECT_EQ(teste::CentralDeAlarmeFalsa::quadro(0x40, 0x1E, "\x01"), quadroDoAlarme(0x40, 0x1E, "\x01"));

  auto seis = segSenhaDoAlarme(" 001234 ");
  auto quatro = segSenhaDoAlarme("1234");
  ASSERT_TRUE(seis && quatro);
  EXPECT_EQ(*seis, *quatro);
  EXPECT_EQ(hex(quadroDeEntrada(*quatro)), hex(quadroDoAlarme(0xF0, 0xF0, "\x02\x0a\x0a\x01\x02\x03\x04\x10")));
  EXPECT_EQ(quadroDeEntrada(*quatro).size(), 17u);
  auto zeros = segSenhaDoAlarme("905070");
  ASSERT_TRUE(zeros);
  EXPECT_EQ(*zeros, (std::array<uint8_t, 6>{9, 10, 5, 10, 7, 10}));
  for (const char* ruim : {"12345", "12a4", "", "1234567", "12 34", "١٢٣٤"})
    EXPECT_EQ(segSenhaDoAlarme(ruim).error().texto, "a senha do alarme tem de ter 4 ou 6 números") << ruim;
}

TEST(Alarme, ReadingAFrame) {
  usarLimitesDaCentralParaTeste({.resposta = 50ms});
  const std::string bom = quadroDoAlarme(0x0B, 0x4A, "\x01\x02\x03");
  {
    FluxoDeTexto f(bom + bom);
    size_t chegou = 0;
    EXPECT_EQ(segLerQuadro(f, &chegou), bom);
    EXPECT_EQ(chegou, bom.size());
    EXPECT_EQ(segLerQuadro(f), bom);
  }
  {
    // The checksum and the first bytes are the panel's business.
    std::string torto = bom;
    torto[0] = 'x';
    torto.back() = 0;
    FluxoDeTexto f(torto);
    EXPECT_EQ(segLerQuadro(f), torto);
  }
  {
    FluxoDeTexto f(bom.substr(0, 7));
    size_t chegou = 0;
    EXPECT_FALSE(segLerQuadro(f, &chegou));
    EXPECT_EQ(chegou, 7u);
    FluxoDeTexto nada("");
    EXPECT_FALSE(segLerQuadro(nada, &chegou));
    EXPECT_EQ(chegou, 0u);
  }
  for (auto [l, texto] : {std::pair{1, "1"}, std::pair{4097, "4097"}, std::pair{0, "0"}}) {
    std::string cabeca = {'\x00', '\x00', '\x8F', '\xFF', static_cast<char>(l >> 8), static_cast<char>(l & 0xFF)};
    FluxoDeTexto f(cabeca + std::string(5000, '\0'));
    size_t chegou = 0;
    auto r = segLerQuadro(f, &chegou);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().texto, std::string("resposta estranha da central (tamanho ") + texto + ")");
    EXPECT_EQ(chegou, 6u);
  }
  usarLimitesDaCentralParaTeste({});
}

TEST(Alarme, NothingIsSentUnlessTheLoginAndEveryCommandPass) {
  teste::Ambiente ambiente;
  reiniciarConfig();
  lerConfig();
  // On loopback: were a check to let a request through, it would reach this fake only.
  teste::CentralDeAlarmeFalsa central("127.0.0.1", [](const std::string&) { return std::string(); });
  ASSERT_TRUE(central.ok());
  segPedido p;
  p.tipo = "alarme";
  p.ip = "127.0.0.1";
  p.porta = central.porta();

  auto r = segAlarmeFazer(p);
  ASSERT_TRUE(r.erro);
  EXPECT_EQ(r.erro->texto, "este servidor da farm ainda não tem a senha da central 127.0.0.1");

  EXPECT_TRUE(mudarConfig([&](Config& c) { c.seguranca = {{p.ip, p.porta, "", "12345"}}; }));
  EXPECT_EQ(segAlarmeFazer(p).erro->texto, "a senha do alarme tem de ter 4 ou 6 números");

  EXPECT_TRUE(mudarConfig([&](Config& c) { c.seguranca = {{p.ip, p.porta, "", "1234"}}; }));
  const std::string dados65(130, 'a');
  for (const char* ruim : {"0b4b", "0b4", "0b4a00", "zz4a", "", "0b 4a"}) {
    p.comandos = {{"0B4A", ""}, {ruim, ""}};
    r = segAlarmeFazer(p);
    ASSERT_TRUE(r.erro) << ruim;
    EXPECT_EQ(r.erro->texto, std::string("comando de alarme não aceito: ") + ruim);
    EXPECT_TRUE(r.respostas.empty());
  }
  for (std::string dados : {dados65, std::string("abc"), std::string("0g")}) {
    p.comandos = {{"401e", dados}};
    EXPECT_EQ(segAlarmeFazer(p).erro->texto, "comando de alarme não aceito: 401e") << dados;
  }
  p.comandos.assign(maxComandosDeAlarme + 1, {"0b4a", ""});
  EXPECT_EQ(segAlarmeFazer(p).erro->texto, "a central recebe no máximo 256 comandos por pedido");
  EXPECT_EQ(central.conexoes(), 0);
  reiniciarConfig();
}

}  // namespace
}  // namespace zarvelo
