// The farm sync against the fake portal on loopback, with the store in the
// test's folder and the fake clock.
#include "zarvelo/farm/ponte_da_farm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testing/ambiente.h"
#include "testing/esperar.h"
#include "testing/portal_falso.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/printers/agora.h"
#include "zarvelo/printers/nuvem_do_portal.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::PortalFalso;
using teste::RespostaFalsa;

ImpressoraCfg impressoraDaPonte(std::string chave, std::string nome, std::string senha = {}) {
  ImpressoraCfg i;
  i.chave = std::move(chave);
  i.marca = "klipper";
  i.nome = std::move(nome);
  i.ip = "10.0.0.9";
  i.serie = "S-" + i.chave;
  i.senha = std::move(senha);
  return i;
}

AcessoLocal conta(std::string usuario) {
  AcessoLocal a;
  a.usuario = std::move(usuario);
  a.nome = "Ana";
  a.sal = "00ff";
  a.hash = std::string(64, 'a');
  a.voltas = 10000;
  return a;
}

class PonteDaFarmTeste : public ::testing::Test {
 protected:
  void SetUp() override {
    usarRelogioParaTeste(&rf);
    reiniciarSaudeDoPortal();
    guardarNuvemDoPortal({});
    agoraDasImpressoras().esquecer();
    teste::parearNoFalso(f, "chave-da-farm");
    (void)mudarConfig([](Config& c) {
      c.papel = "servidor";
      c.impressoras = {impressoraDaPonte("k1", "Bambu-a3-01", "segredo"), impressoraDaPonte("k2", "Ender")};
    });
  }
  void TearDown() override {
    guardarNuvemDoPortal({});
    reiniciarSaudeDoPortal();
    agoraDasImpressoras().esquecer();
    usarRelogioParaTeste(nullptr);
  }
  size_t syncs() { return f.pedidos("POST", "/farm-api/impressoras").size(); }
  size_t buscas() { return f.pedidos("GET", "/farm-api/acessos").size(); }

  teste::Ambiente amb;
  // Before the fake portal, so it outlives the server threads that read it.
  RelogioFalso rf;
  PortalFalso f;
  teste::NoPortalFalso no{f};
  bancoLocal b{amb.dados() + "/farm.db"};
};

TEST_F(PonteDaFarmTeste, PostaAFarmEAplicaARespostaNaOrdem) {
  (void)mudarConfig([](Config& c) { c.farm_religar = true; });
  LeituraDaImpressora l;
  l.sinal = "imprimindo";
  l.progresso = 40;
  agoraDasImpressoras().comTrava([&](AgoraDasImpressoras::Mapa& m) {
    m["k1"] = agoraDaImpressora{l, monotono(), monotono() - 30s, 0};
    return 0;
  });
  b.somarTempo("k1", "imprimindo", agora() - 20s, 10s);
  ASSERT_EQ(b.horasParaEnviar(500).size(), 1u);

  f.respostaDaFarm({{"ok", true},
                    {"localizacoes", {{"k2", "B7"}}},
                    {"nomes", {{"k1", "Bambu da janela"}}},
                    {"frentes", {{"k1", "cam1"}}},
                    {"nuvem", {{{"chave", "x1"}, {"nome", "Nuvem Um"}, {"marca", "Bambu Lab"}}}}});
  enviarFarm(b);

  auto posts = f.pedidos("POST", "/farm-api/impressoras");
  ASSERT_EQ(posts.size(), 1u);
  Json corpo = posts[0].json();
  ASSERT_TRUE(corpo["impressoras"].is_array());
  ASSERT_EQ(corpo["impressoras"].size(), 2u);
  // k1 carries its location from its name (A3) and comes first; exactly these keys, never the secret.
  Json k1 = corpo["impressoras"][0];
  std::vector<std::string> chaves;
  for (auto it = k1.begin(); it != k1.end(); ++it) chaves.push_back(it.key());
  std::sort(chaves.begin(), chaves.end());
  EXPECT_EQ(chaves, (std::vector<std::string>{"chave", "desde_s", "ip", "leitura", "lida", "marca", "nome", "serie"}));
  EXPECT_EQ(k1["chave"], "k1");
  EXPECT_EQ(k1["lida"], true);
  EXPECT_EQ(k1["desde_s"], 30);
  EXPECT_EQ(k1["leitura"]["sinal"], "imprimindo");
  EXPECT_EQ(corpo["impressoras"][1]["lida"], false);
  EXPECT_EQ(posts[0].corpo.find("segredo"), std::string::npos);
  ASSERT_TRUE(corpo["horas"].is_array());
  EXPECT_EQ(corpo["horas"][0]["sinal"], "imprimindo");
  EXPECT_EQ(corpo["cameras"], Json::array());
  EXPECT_EQ(corpo["servidor"]["versao"], "1.12.28");
  EXPECT_EQ(corpo["servidor"]["religar"], true);
  EXPECT_FALSE(corpo["servidor"]["ip"].get<std::string>().empty());
  EXPECT_EQ(posts[0].cabecalho("X-Estacao"), "chave-da-farm");

  Config c = copiaDaConfig();
  EXPECT_EQ(c.localizacoes, (std::map<std::string, std::string>{{"k2", "B7"}}));
  EXPECT_EQ(c.nomes, (std::map<std::string, std::string>{{"k1", "Bambu da janela"}}));
  EXPECT_FALSE(c.farm_religar);
  EXPECT_TRUE(b.horasParaEnviar(500).empty()) << "ok true marks the rows sent";
  ASSERT_EQ(nuvemDoPortal().size(), 1u);

  // The screens' list: the cloud printer joins; locations sort as text.
  auto lista = impressorasNaTela(b);
  ASSERT_EQ(lista.size(), 3u);
  EXPECT_EQ(lista[0].chave, "k1");  // "A3" < "B7"
  EXPECT_EQ(lista[0].nome_no_portal, "Bambu da janela");
  EXPECT_TRUE(lista[0].tem_senha);
  EXPECT_TRUE(lista[0].senha.empty());
  EXPECT_EQ(lista[0].marca_nome, "Klipper (Moonraker)");
  EXPECT_EQ(lista[1].chave, "k2");
  EXPECT_EQ(lista[2].chave, "nuvem-x1");
  EXPECT_EQ(lista[2].nome, "Nuvem Um");
  EXPECT_EQ(lista[2].marca_nome, "Bambu Lab (nuvem)");
  EXPECT_TRUE(lista[2].nuvem && lista[2].lida);
}

TEST_F(PonteDaFarmTeste, SemMudancaNaoGravaAConfiguracao) {
  f.respostaDaFarm({{"ok", true}, {"localizacoes", {{"k1", "C1"}}}, {"nomes", Json::object()}});
  enviarFarm(b);
  ASSERT_EQ(copiaDaConfig().localizacoes.at("k1"), "C1");

  // The same answer again: nothing to write, so the file is not made again.
  std::filesystem::remove(arquivoDaConfig());
  enviarFarm(b);
  EXPECT_FALSE(std::filesystem::exists(arquivoDaConfig()));

  // Without the key the map stays; an empty object empties it.
  f.respostaDaFarm({{"ok", true}});
  enviarFarm(b);
  EXPECT_EQ(copiaDaConfig().localizacoes.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(arquivoDaConfig()));
  f.respostaDaFarm({{"ok", true}, {"localizacoes", Json::object()}});
  enviarFarm(b);
  EXPECT_TRUE(copiaDaConfig().localizacoes.empty());
  EXPECT_TRUE(std::filesystem::exists(arquivoDaConfig()));
}

TEST_F(PonteDaFarmTeste, DesligarFazDesteComputadorUmaEstacao) {
  (void)mudarConfig([](Config& c) { c.farm_religar = true; });
  b.somarTempo("k1", "pronta", agora() - 20s, 10s);
  f.respostaDaFarm({{"ok", true}, {"desligar", true}});
  enviarFarm(b);
  Config c = copiaDaConfig();
  EXPECT_EQ(c.papel, "estacao");
  EXPECT_FALSE(c.farm_religar);
  EXPECT_EQ(c.farm_desligada_em, "05/03/2025 14:07");  // 17:07:09 UTC in UTC-3
  EXPECT_EQ(b.horasParaEnviar(500).size(), 1u) << "the rows stay unsent";
  EXPECT_TRUE(teste::noDiario("O portal desligou este computador da farm: ele voltou a ser estação."));
}

// A cloud list of empty entries, far more than a reading may make of them:
// its first entries are kept, what they cost stays within the cap, and the
// rest of the answer is still applied.
TEST_F(PonteDaFarmTeste, NuvemDeEntradasDemaisFicaNoLimite) {
  guardarNuvemDoPortal({DaNuvem{"x1", "N", "", "Bambu Lab", "", {}}});
  Json vazias = Json::array();
  for (int i = 0; i < 45000; ++i) vazias.push_back(i ? Json::object() : Json{{"chave", "primeira"}});
  f.respostaDaFarm({{"ok", true}, {"localizacoes", {{"k2", "C9"}}}, {"nuvem", vazias}});
  enviarFarm(b);
  const auto guardada = nuvemDoPortal();
  ASSERT_GT(guardada.size(), 1000u);
  EXPECT_LE(guardada.size() * sizeof(DaNuvem), bytesMaximosDasEntradasDoJson);
  EXPECT_EQ(guardada[0].chave, "primeira");
  EXPECT_EQ(copiaDaConfig().localizacoes.at("k2"), "C9");
  auto r = lerRespostaDaFarm(escreverJson(Json{{"nuvem", vazias}}));
  ASSERT_TRUE(r);
  EXPECT_LE(r->nuvem.capacity() * sizeof(DaNuvem), bytesMaximosDasEntradasDoJson);
}

// The answer's fields as the portal may send them: a map only when it is an
// object, the list only when it is one, the switches only when true.
TEST(LerRespostaDaFarm, CamposForaDoTipo) {
  EXPECT_FALSE(lerRespostaDaFarm("<html>entre no wi-fi</html>"));
  EXPECT_FALSE(lerRespostaDaFarm("[1,2]"));
  auto r = lerRespostaDaFarm(R"({"LOCALIZACOES":{"k1":"A1","k2":5},"nomes":"x","frentes":null,"nuvem":{"a":1},)"
                             R"("desligar":1,"Ok":true})");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->localizacoes);
  EXPECT_EQ(*r->localizacoes, (std::map<std::string, std::string>{{"k1", "A1"}, {"k2", ""}}));
  EXPECT_FALSE(r->nomes);
  EXPECT_FALSE(r->frentes);
  EXPECT_TRUE(r->nuvem.empty());
  EXPECT_FALSE(r->desligar);
  EXPECT_TRUE(r->ok);
}

TEST_F(PonteDaFarmTeste, SaudeDoPortalENuvem) {
  guardarNuvemDoPortal({DaNuvem{"x1", "N", "", "Bambu Lab", "", {}}});
  b.somarTempo("k1", "pronta", agora() - 20s, 10s);
  struct Caso {
    RespostaFalsa resposta;
    bool nuvemFica;
    bool falha;
  };
  RespostaFalsa naoJson;
  naoJson.corpo = "<html>entre no wi-fi</html>";
  naoJson.tipo = "text/html";
  for (const Caso& caso : {Caso{RespostaFalsa::json(503, {{"nuvem", Json::array()}}), true, true},
                           Caso{RespostaFalsa::json(500, {{"ok", true}}), true, true}, Caso{naoJson, true, true},
                           Caso{RespostaFalsa::json(404, {{"nuvem", Json::array()}}), true, false}}) {
    reiniciarSaudeDoPortal();
    f.responder("POST", "/farm-api/impressoras", caso.resposta);
    enviarFarm(b);
    EXPECT_EQ(nuvemDoPortal().size(), caso.nuvemFica ? 1u : 0u) << caso.resposta.status;
    EXPECT_EQ(b.horasParaEnviar(500).size(), 1u);
    rf.avancar(121s);
    EXPECT_EQ(semInternet(), caso.falha) << caso.resposta.status;
  }

  // Failures keep the start of the failing period: 100 s and then 21 s more.
  reiniciarSaudeDoPortal();
  f.responder("POST", "/farm-api/impressoras", RespostaFalsa::json(503, {}));
  enviarFarm(b);
  rf.avancar(100s);
  enviarFarm(b);
  EXPECT_FALSE(semInternet());
  rf.avancar(21s);
  EXPECT_TRUE(semInternet());
  // The first answer below 500, even a 404, clears it.
  f.responder("POST", "/farm-api/impressoras", RespostaFalsa::json(404, {}));
  enviarFarm(b);
  EXPECT_FALSE(semInternet());

  // A transport error is a failure too (nothing listens on the loopback port).
  {
    std::string url = PortalFalso().url();  // gone at the end of this line
    ::setenv("BALANCA_PORTAL", url.c_str(), 1);
    lerEnderecoDoPortal();
    enviarFarm(b);
    ::setenv("BALANCA_PORTAL", f.url().c_str(), 1);
    lerEnderecoDoPortal();
  }
  rf.avancar(121s);
  EXPECT_TRUE(semInternet());
  EXPECT_EQ(nuvemDoPortal().size(), 1u);

  // A 200 without `nuvem` empties the list.
  f.esquecerRoteiros();
  f.respostaDaFarm({{"ok", false}});
  enviarFarm(b);
  EXPECT_TRUE(nuvemDoPortal().empty());
  EXPECT_FALSE(semInternet());
  EXPECT_EQ(b.horasParaEnviar(500).size(), 1u) << "ok false leaves the rows";
}

TEST_F(PonteDaFarmTeste, CadenciaDosAcessos) {
  PonteDaFarm ponte(b);
  f.acessos(Json::array());
  ponte.ciclo();
  EXPECT_EQ(syncs(), 1u);
  EXPECT_EQ(buscas(), 1u);

  // An empty table asks again once more than 60 s passed.
  rf.avancar(61s);
  f.acessos(Json::array({Json(paraJson(conta("ana")))}));
  ponte.ciclo();
  EXPECT_EQ(buscas(), 2u);
  EXPECT_EQ(b.quantosAcessos(), 1);

  // With accounts, only after more than 120 s.
  rf.avancar(61s);
  ponte.ciclo();
  EXPECT_EQ(buscas(), 2u);
  rf.avancar(60s);
  ponte.ciclo();
  EXPECT_EQ(buscas(), 3u);

  // Failed fetches keep the accounts and, once due, are tried in every cycle.
  rf.avancar(60s);
  RespostaFalsa naoJson;
  naoJson.corpo = "ok";
  naoJson.tipo = "text/plain";
  for (const RespostaFalsa& r : {RespostaFalsa::json(500, {}), naoJson, RespostaFalsa::json(200, {{"acessos", "x"}}),
                                 RespostaFalsa::json(200, Json::array())}) {
    f.responder("GET", "/farm-api/acessos", r);
    rf.avancar(61s);
    size_t antes = buscas();
    ponte.ciclo();
    EXPECT_EQ(buscas(), antes + 1);
    EXPECT_EQ(b.quantosAcessos(), 1) << r.corpo;
  }
  f.responder("GET", "/farm-api/acessos", RespostaFalsa::json(503, {}));
  auto r = buscarAcessos(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "o portal respondeu 503");

  // An explicit empty list empties the table; so do a null one and a record
  // without the list, whatever else it holds: a revoked login stops at once.
  for (const Json& corpo :
       {Json::object(), Json{{"outra", 1}}, Json{{"acessos", nullptr}}, Json{{"acessos", Json::array()}}}) {
    ASSERT_TRUE(b.guardarAcessos({conta("ana")}));
    f.responder("GET", "/farm-api/acessos", RespostaFalsa::json(200, corpo));
    EXPECT_TRUE(buscarAcessos(b)) << corpo.dump();
    EXPECT_EQ(b.quantosAcessos(), 0) << corpo.dump();
  }

  // A station, or a farm server that is not paired, does nothing.
  size_t antes = syncs();
  (void)mudarConfig([](Config& c) { c.papel = "estacao"; });
  ponte.ciclo();
  (void)mudarConfig([](Config& c) {
    c.papel = "servidor";
    c.chave.clear();
  });
  ponte.ciclo();
  EXPECT_EQ(syncs(), antes);
}

TEST(LocalizacaoDaImpressora, PeloMapaOuPeloNome) {
  Config c;
  c.localizacoes = {{"com", "Sala 2"}, {"vazia", ""}};
  struct Caso {
    std::string chave, nome, esperado;
  };
  for (const Caso& k : {Caso{"a", "Bambu-a3-01", "A3"}, Caso{"b", "X1C-A3-01", ""}, Caso{"c", "Ender.b12.x", "B12"},
                        Caso{"d", "Bambu-A3", ""}, Caso{"vazia", "Ender-c4-2", "C4"},
                        Caso{"com", "Bambu-a3-01", "Sala 2"}, Caso{"e", "", ""}}) {
    ImpressoraCfg i;
    i.chave = k.chave;
    i.nome = k.nome;
    EXPECT_EQ(localizacaoDaImpressora(c, i), k.esperado) << k.nome;
  }
}

TEST_F(PonteDaFarmTeste, OrdemDaLista) {
  (void)mudarConfig([](Config& c) {
    c.impressoras = {impressoraDaPonte("p1", "zeta"), impressoraDaPonte("p2", "Alfa"), impressoraDaPonte("p3", "meio"),
                     impressoraDaPonte("p4", "Ultima")};
    c.localizacoes = {{"p4", "Z9"}};
  });
  guardarNuvemDoPortal({DaNuvem{"n1", "Beta", "", "Bambu Lab", "", {}}, DaNuvem{"n2", "ignorado", "Gama", "", "", {}}});
  std::vector<std::string> nomes;
  for (const auto& i : impressorasNaTela(b)) nomes.push_back(i.nome);
  EXPECT_EQ(nomes, (std::vector<std::string>{"Ultima", "Alfa", "Beta", "Gama", "meio", "zeta"}));
}

}  // namespace
}  // namespace zarvelo
