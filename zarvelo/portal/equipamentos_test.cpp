/*
 * Runs the listing and linking of equipment against a fake portal, from the request body to the
 * stored name. The fixture starts with one printer, one camera that already has a name, and one
 * equipment known to the fake. It does not pair the computer, so a test that needs the portal
 * pairs first. The camera's old name shows that refusals and other devices' links leave its entry
 * in `nomes` alone.
 */
#include "zarvelo/portal/equipamentos.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/ambiente.h"
#include "testing/portal_falso.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/portal.h"

namespace zarvelo {
namespace {

using teste::PortalFalso;
using teste::RespostaFalsa;

class EquipamentosTeste : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mudarConfig([](Config& c) {
      c.impressoras.emplace_back().chave = "imp-1";
      c.cameras.emplace_back().chave = "cam-1";
      c.nomes = {{"cam-1", "Câmera velha"}};
    }));
    f.equipamentos(Json::array({{{"id", 7}, {"nome", "Voron da oficina"}}}));
  }
  // Members are destroyed in reverse order, so `no`, which is built from `f`, goes before it.
  teste::Ambiente amb;
  PortalFalso f;
  teste::NoPortalFalso no{f};
};

// With no key in the configuration both calls must stop at their first check; the empty request
// list shows that neither reached the portal.
TEST_F(EquipamentosTeste, SemLigacaoAoPortalNadaSai) {
  auto l = listarEquipamentosDoPortal();
  ASSERT_TRUE(l.erro);
  EXPECT_EQ(l.erro->texto, "este computador não está ligado ao portal: ligue em Este computador › Ligar ao portal");
  auto r = ligarEquipamentoNoPortal("imp-1", 7, "ana");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "este computador não está ligado ao portal");
  EXPECT_TRUE(f.pedidos().empty());
}

TEST_F(EquipamentosTeste, LigarGuardaONomeEDesligarTira) {
  teste::parearNoFalso(f, "chave-1");
  auto r = ligarEquipamentoNoPortal("imp-1", 7, "ana");
  ASSERT_TRUE(r) << r.error().texto;
  EXPECT_EQ(*r, "Ligado a Voron da oficina.");
  EXPECT_EQ(copiaDaConfig().nomes.at("imp-1"), "Voron da oficina");
  auto p = f.pedidos("POST", "/farm-api/ligar-equipamento");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].json(), (Json{{"chave", "imp-1"}, {"equipamento", 7}, {"quem", "ana"}}));

  auto l = listarEquipamentosDoPortal();
  ASSERT_FALSE(l.erro);
  ASSERT_EQ(l.lista.Equipamentos.size(), 1u);
  EXPECT_EQ(l.lista.Equipamentos[0]["nome"], "Voron da oficina");
  // `Ligadas` is keyed by the device's key, so the link made above appears under "imp-1" with the
  // equipment's id.
  EXPECT_EQ(l.lista.Ligadas.at("imp-1")["id"], 7);

  // Equipment 0 removes the link, and with it the name stored for this device.
  r = ligarEquipamentoNoPortal("imp-1", 0, "este computador");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "Ligação desfeita.");
  EXPECT_FALSE(copiaDaConfig().nomes.contains("imp-1"));
  EXPECT_EQ(copiaDaConfig().nomes.at("cam-1"), "Câmera velha");  // others untouched
}

TEST_F(EquipamentosTeste, RecusasDoPortalEDaTela) {
  teste::parearNoFalso(f, "chave-1");
  struct Caso {
    std::string nome;
    std::string chave;
    std::optional<RespostaFalsa> resposta;
    std::string erro;
  };
  for (const Caso& k : {
           // The status is 200 here, so only `ok` being false makes this a refusal.
           Caso{"só erro", "cam-1", RespostaFalsa::json(200, {{"ok", false}, {"texto", ""}, {"erro", "já ligada"}}),
                "já ligada"},
           Caso{"texto e erro", "cam-1",
                RespostaFalsa::json(409, {{"ok", false}, {"texto", "Não deu."}, {"erro", "já ligada"}}),
                "Não deu. já ligada"},
           Caso{"nada dito", "cam-1", RespostaFalsa::json(500, Json::object()), "o portal não aceitou (500)"},
           Caso{"corpo que não é JSON", "cam-1",
                [] {
                  // The status keeps its default, which the expected sentence shows to be 200.
                  // HTML leaves the answer's record at its defaults, so the call is refused with
                  // no words from the portal.
                  RespostaFalsa r;
                  r.corpo = "<html>";
                  r.tipo = "text/html";
                  return r;
                }(),
                "o portal não aceitou (200)"},
           Caso{"cadastro que não é nosso", "../../segredo", std::nullopt, "não achei esse cadastro (atualize a tela)"},
       }) {
    SCOPED_TRACE(k.nome);
    // The last case sets no answer because a key outside the configuration is refused before any
    // request is made.
    if (k.resposta) f.responder("POST", "/farm-api/ligar-equipamento", *k.resposta);
    auto r = ligarEquipamentoNoPortal(k.chave, 7, "ana");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().texto, k.erro);
    EXPECT_EQ(copiaDaConfig().nomes.at("cam-1"), "Câmera velha");
  }

  f.responder("GET", "/farm-api/equipamentos",
              RespostaFalsa::json(500, {{"erro", "falhou"}, {"equipamentos", Json::array({{{"id", 1}}})}}));
  auto l = listarEquipamentosDoPortal();
  ASSERT_TRUE(l.erro);
  EXPECT_EQ(l.erro->texto, "o portal não aceitou (500) falhou");
  EXPECT_EQ(l.lista.Equipamentos.size(), 1u);  // the parts decoded come along
}

// Pairing comes first so that both calls get past the key check and fail at the connection
// instead.
TEST_F(EquipamentosTeste, SemInternet) {
  teste::parearNoFalso(f, "chave-1");
  // Port 1 of loopback: nobody listens there.
  ::setenv("BALANCA_PORTAL", "http://127.0.0.1:1", 1);
  // Has the new address read, so that the calls below leave the fake portal.
  lerEnderecoDoPortal();
  auto l = listarEquipamentosDoPortal();
  ASSERT_TRUE(l.erro);
  EXPECT_EQ(l.erro->texto, "sem internet agora: a associação é feita no portal, tente quando a internet voltar");
  auto r = ligarEquipamentoNoPortal("imp-1", 7, "ana");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "sem internet agora: tente quando a internet voltar");
}

}  // namespace
}  // namespace zarvelo
