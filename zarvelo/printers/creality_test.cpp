#include "zarvelo/printers/creality.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <thread>

#include "testing/creality_falsa.h"
#include "testing/esperar.h"
#include "testing/impressora_falsa.h"
#include "testing/json_hostil.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::CrealityFalsa;
using teste::ImpressoraFalsa;
using teste::RespostaDaImpressora;

const Conector& conector() { return *acharMarca("creality")->conector; }

ImpressoraCfg daFalsa(const std::string& ip, int porta = 0) {
  ImpressoraCfg i;
  i.chave = "c0ffee00c0ffee00";
  i.marca = "creality";
  i.nome = "K1C";
  i.ip = ip;
  i.porta = porta;
  return i;
}
ImpressoraCfg daFalsa(const CrealityFalsa& f) { return daFalsa(f.endereco(), f.porta()); }

LeituraDaImpressora ler(const Json& estado) { return leituraDaCreality(estadoDe(estado)); }

TEST(LeituraDaCreality, Campos) {
  auto l = ler({{"nozzleTemp", "  210.5 "},
                {"targetNozzleTemp", 220},
                {"bedTemp", 55},
                {"bedTemp0", "60C"},  // a unit after the number: the next key is tried
                {"targetBedTemp0", 65},
                {"boxTemp", 31},
                {"printProgress", 140},
                {"printJobTime", 125.9},
                {"printLeftTime", 300},
                {"layer", 12},
                {"TotalLayer", 0},
                {"totalLayer", 99},
                {"model", " K1C "},
                {"printFileName", "/usr/data/printer_data/gcodes/caixa.gcode"},
                {"state", 1.9}});
  EXPECT_EQ(l.bico, 210.5);
  EXPECT_EQ(l.bico_alvo, 220);
  EXPECT_EQ(l.mesa, 55);
  EXPECT_EQ(l.mesa_alvo, 65);
  EXPECT_EQ(l.camara, 31);
  EXPECT_EQ(l.progresso, 100);
  EXPECT_EQ(l.decorrido_s, 125);
  EXPECT_EQ(l.restante_s, 300);
  EXPECT_EQ(l.camada, 12);
  EXPECT_EQ(l.camadas, 0) << "a zero is a number: the next key is not tried";
  EXPECT_EQ(l.modelo, "K1C");
  EXPECT_EQ(l.arquivo, "caixa.gcode");
  EXPECT_EQ(l.sinal, "imprimindo");
  EXPECT_EQ(l.etapa, "Imprimindo");
  EXPECT_TRUE(l.tem_peca);
  EXPECT_TRUE(l.tem_camera);
  EXPECT_FALSE(l.luz.has_value());
  EXPECT_EQ(paraJson(l)["luz"], Json(nullptr));
}

TEST(LeituraDaCreality, EstadosErrosLuzEArquivo) {
  struct Caso {
    Json estado;
    std::string sinal, etapa, erro;
  };
  const std::vector<Caso> casos = {
      {Json::object(), "pronta", "Pronta", ""},
      {{{"state", 2}}, "terminada", "Impressão terminada", ""},
      {{{"state", 3}}, "erro", "A impressão falhou", ""},
      {{{"state", 4}}, "pronta", "Impressão cancelada", ""},
      {{{"state", "5"}}, "pausada", "Pausada", ""},
      {{{"state", 0}}, "pronta", "Pronta", ""},
      {{{"state", 1}, {"err", {{"errcode", 0}, {"value", "nada"}}}}, "imprimindo", "Imprimindo", ""},
      {{{"state", 1}, {"err", {{"errcode", 2000}, {"value", "sem filamento"}}}},
       "imprimindo",
       "Imprimindo",
       "Código de erro 2000 da Creality: sem filamento"},
      {{{"state", 0}, {"err", {{"errcode", "2000"}, {"value", "sem filamento"}}}},
       "erro",
       "Com erro",
       "Código de erro 2000 da Creality: sem filamento"},
      {{{"err", {{"errcode", 2000.7}}}}, "erro", "Com erro", "Código de erro 2000 da Creality"},
      {{{"err", "2000"}}, "pronta", "Pronta", ""},
  };
  for (const auto& c : casos) {
    auto l = ler(c.estado);
    EXPECT_EQ(l.sinal, c.sinal) << c.estado;
    EXPECT_EQ(l.etapa, c.etapa) << c.estado;
    EXPECT_EQ(l.erro, c.erro) << c.estado;
  }
  EXPECT_EQ(ler({{"printLeftTime", 300}, {"state", 0}}).restante_s, 0);
  EXPECT_EQ(ler({{"printLeftTime", 300}, {"state", 5}}).restante_s, 300);
  EXPECT_FALSE(ler({{"state", 2}}).tem_peca);
  EXPECT_EQ(ler({{"lightSw", 0}}).luz, false);
  EXPECT_EQ(ler({{"lightSw", "1"}}).luz, true);
  EXPECT_EQ(ler({{"lightSw", "x"}}).luz, false);
  EXPECT_EQ(ler({{"dProgress", 42}}).progresso, 42);
  EXPECT_EQ(ler({{"printFileName", "pasta/"}}).arquivo, "pasta");
  EXPECT_EQ(ler({{"printFileName", "/"}}).arquivo, "/");
  EXPECT_EQ(ler({{"printFileName", "peca.gcode"}}).arquivo, "peca.gcode");
  EXPECT_EQ(ler(Json::object()).arquivo, "");
}

TEST(EnderecoCreality, PortaPropriaDaMarcaOuDoIp) {
  EXPECT_EQ(enderecoCreality(daFalsa("10.0.0.5")), "10.0.0.5:9999");
  EXPECT_EQ(enderecoCreality(daFalsa("10.0.0.5", 9000)), "10.0.0.5:9000");
  EXPECT_EQ(enderecoCreality(daFalsa("10.0.0.5:9100")), "10.0.0.5:9100");
  EXPECT_EQ(enderecoCreality(daFalsa("fe80::1")), "[fe80::1]:9999");
  auto outra = daFalsa("10.0.0.5");
  outra.marca = "nenhuma";
  EXPECT_EQ(enderecoCreality(outra), "10.0.0.5:0");
}

class SessaoCreality : public ::testing::Test {
 protected:
  void SetUp() override {
    antes_ = temposDaCreality();
    auto& t = temposDaCreality();
    t.ocioso = 5s;
    t.silencio = 3s;
    t.batida = 100ms;
    t.velho = 1s;
    t.pausa = 50ms;
    t.escrita = 1s;
    t.discagem = 2s;
  }
  void TearDown() override {
    sessoesCreality().esquecer();
    temposDaCreality() = antes_;
  }
  TemposDaCreality antes_;
};

TEST_F(SessaoCreality, EstadoJuntadoBatimentosEComandos) {
  CrealityFalsa f;
  ASSERT_TRUE(f.ok());
  f.aoConectar({R"({"nozzleTemp": 200, "state": 1})", "não é JSON", "[1,2]"});
  auto l = conector().Ler(Prazo::em(3s), daFalsa(f));
  ASSERT_TRUE(l) << l.error().texto;
  EXPECT_EQ(l->bico, 200);
  EXPECT_EQ(f.abertura().caminho, "/");
  EXPECT_EQ(f.abertura().cabecalho("Origin"), "http://127.0.0.1/");

  ASSERT_TRUE(f.mandar(R"({"bedTemp": 60})"));
  ASSERT_TRUE(teste::esperarQue([&] {
    auto l = conector().Ler(Prazo::em(1s), daFalsa(f));
    return l && l->mesa == 60 && l->bico == 200;
  }));

  // The printer's heartbeat gets "ok" and is not state.
  ASSERT_TRUE(f.mandar(R"({"ModeCode": "heart_beat", "nozzleTemp": 1})"));
  ASSERT_TRUE(f.esperarRecebida([](const std::string& m) { return m == "ok"; }));
  EXPECT_EQ(conector().Ler(Prazo::em(1s), daFalsa(f))->bico, 200);

  // Ours goes out on its own.
  ASSERT_TRUE(f.esperarRecebida([](const std::string& m) {
    Json j = Json::parse(m, nullptr, false);
    return j.is_object() && j.value("ModeCode", "") == "heart_beat" &&
           RE2::FullMatch(j.value("msg", ""), R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  }));

  const std::vector<std::pair<std::string, std::string>> comandos = {
      {"pausar", R"({"method":"set","params":{"pause":1}})"},
      {"continuar", R"({"method":"set","params":{"pause":0}})"},
      {"parar", R"({"method":"set","params":{"stop":1}})"},
      {"luz_acende", R"({"method":"set","params":{"lightSw":1}})"},
      {"luz_apaga", R"({"method":"set","params":{"lightSw":0}})"},
  };
  for (const auto& [palavra, texto] : comandos) {
    auto r = conector().Comandar(Prazo::em(2s), daFalsa(f), palavra);
    ASSERT_TRUE(r) << palavra << ": " << r.error().texto;
    EXPECT_TRUE(f.esperarRecebida([&](const std::string& m) { return m == texto; })) << palavra;
  }
  EXPECT_FALSE(conector().Comandar(Prazo::em(2s), daFalsa(f), "imprimir"));
  EXPECT_EQ(f.conexoes(), 1) << "one socket serves every caller";
  EXPECT_EQ(sessoesCreality().quantas(), 1u);
}

TEST_F(SessaoCreality, EnderecoIPv6EntreColchetes) {
  CrealityFalsa f("::1");
  if (!f.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  f.aoConectar({R"({"nozzleTemp": 200})"});
  auto l = conector().Ler(Prazo::em(3s), daFalsa("::1", f.porta()));
  ASSERT_TRUE(l) << l.error().texto;
  EXPECT_EQ(l->bico, 200);
  EXPECT_EQ(f.abertura().cabecalho("Origin"), "http://[::1]/");
  EXPECT_EQ(f.abertura().cabecalho("Host"), "[::1]:" + std::to_string(f.porta()));
}

TEST_F(SessaoCreality, SemEstadoOuPortaFechada) {
  CrealityFalsa mudo;
  auto l = conector().Ler(Prazo::em(300ms), daFalsa(mudo));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().texto, textoSemEstadoDaCreality);

  int livre;
  {
    auto o = ouvirTcp("127.0.0.1", 0);
    ASSERT_TRUE(o);
    livre = o->porta();
  }
  auto r = conector().Ler(Prazo::em(300ms), daFalsa("127.0.0.1", livre));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErro::recusado) << r.error().texto;
  auto c = conector().Comandar(Prazo::em(300ms), daFalsa("127.0.0.1", livre), "pausar");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().tipo, TipoDeErro::recusado);
}

TEST_F(SessaoCreality, QuedaServeOEstadoVelhoPorUmTempo) {
  auto f = std::make_unique<CrealityFalsa>();
  f->aoConectar({R"({"nozzleTemp": 200})"});
  const auto cfg = daFalsa(*f);
  ASSERT_TRUE(conector().Ler(Prazo::em(3s), cfg));
  auto s = sessaoDaCreality(enderecoCreality(cfg));
  f.reset();  // the link drops and later attempts are refused
  ASSERT_TRUE(teste::esperarQue([&] { return !s->ligacao(); }));
  auto l = conector().Ler(Prazo::em(50ms), cfg);
  ASSERT_TRUE(l) << "a drop within the window still reads";
  EXPECT_EQ(l->bico, 200);
  auto c = conector().Comandar(Prazo::em(50ms), cfg, "pausar");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().texto, "a conexão com a impressora caiu; tente de novo em alguns segundos");
  ASSERT_TRUE(teste::esperarQue([&] { return !conector().Ler(Prazo::em(50ms), cfg); }, 3s));
  EXPECT_EQ(conector().Ler(Prazo::em(50ms), cfg).error().texto, s->ultimoErro()->texto);
}

// An object of `n` different keys in few bytes (base 62: "0" to "ZZZ"), so
// that more of them than a JSON text may hold fit under the message cap.
std::string chavesCurtas(size_t n) {
  static constexpr char digitos[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string t = "{";
  for (size_t i = 0; i < n; ++i) {
    t += i ? ",\"" : "\"";
    for (size_t k = i;; k /= 62) {
      t += digitos[k % 62];
      if (k < 62) break;
    }
    t += "\":0";
  }
  return t + "}";
}

// Messages a hostile (or merely old) printer sends on the link: each is read
// as far as it is JSON, the link stays up and the next message is read.
TEST_F(SessaoCreality, MensagensHostisNaoDerrubamNemCongelam) {
  CrealityFalsa f;
  f.aoConectar({R"({"nozzleTemp": 200})"});
  ASSERT_TRUE(conector().Ler(Prazo::em(3s), daFalsa(f)));
  struct Caso {
    std::string nome, mensagem;
  };
  const Caso casos[] = {
      {"valor aninhado 100.000 vezes", R"({"nozzleTemp": 1, "x": )" + teste::jsonFundo("x", 100'000) + "}"},
      {"512 KiB de [", std::string(512u << 10, '[')},
      {"chaves sem fim", R"({"nozzleTemp": 1, "k": )" + chavesCurtas(100'001) + "}"},
  };
  double mesa = 0;
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    ASSERT_TRUE(f.mandar(c.mensagem));
    // A good message behind it shows that it was read past.
    ASSERT_TRUE(f.mandar(Json{{"bedTemp", ++mesa}}.dump()));
    ASSERT_TRUE(teste::esperarQue([&] {
      auto l = conector().Ler(Prazo::em(1s), daFalsa(f));
      return l && l->mesa == mesa;
    }));
    EXPECT_EQ(conector().Ler(Prazo::em(1s), daFalsa(f))->bico, 200) << "nothing of the refused message was kept";
  }
  EXPECT_EQ(f.conexoes(), 1) << "no message here ends the link";
}

TEST_F(SessaoCreality, SilencioOuMensagemGrandeDerrubamELigamDeNovo) {
  temposDaCreality().silencio = 300ms;
  temposDaCreality().batida = 5s;
  CrealityFalsa f;
  f.aoConectar({R"({"nozzleTemp": 200})"});
  ASSERT_TRUE(conector().Ler(Prazo::em(3s), daFalsa(f)));
  ASSERT_TRUE(f.esperarConexoes(2)) << "silence past the read deadline ends the link";

  // Only the size rule may end these links. This fake says nothing after its
  // first message, so a short silence limit would end them too, while the
  // big texts are still being written and read.
  temposDaCreality().silencio = TemposDaCreality().silencio;
  sessoesCreality().esquecer();
  CrealityFalsa g;
  g.aoConectar({R"({"nozzleTemp": 200})"});
  ASSERT_TRUE(conector().Ler(Prazo::em(3s), daFalsa(g)));
  ASSERT_TRUE(g.mandar(Json{{"x", std::string(1u << 20, 'a')}}.dump()));
  ASSERT_TRUE(g.esperarConexoes(2)) << "a message above 1 MiB ends the link";
  // Sent in 4 KiB fragments, each after the first charged a little: some room is left.
  ASSERT_TRUE(g.mandar(Json{{"x", std::string((1u << 20) - (16u << 10), 'a')}, {"nozzleTemp", 7}}.dump()));
  EXPECT_TRUE(teste::esperarQue([&] {
    auto l = conector().Ler(Prazo::em(1s), daFalsa(g));
    return l && l->bico == 7;
  }));
  EXPECT_EQ(g.conexoes(), 2);
}

TEST_F(SessaoCreality, SemUsoASessaoSaiENenhumFioFica) {
  temposDaCreality().ocioso = 300ms;
  CrealityFalsa f;
  f.aoConectar({R"({"nozzleTemp": 200})"});
  std::this_thread::sleep_for(50ms);  // earlier tests' keepers are on their way out
  const int antes = teste::fiosDoProcesso();
  ASSERT_TRUE(conector().Ler(Prazo::em(3s), daFalsa(f)));
  ASSERT_TRUE(sessoesCreality().esperarGuardas(5s));
  EXPECT_EQ(sessoesCreality().quantas(), 0u);
  EXPECT_TRUE(f.esperarDesligada()) << "the heartbeat closed the idle link";
  EXPECT_TRUE(teste::esperarQue([&] { return teste::fiosDoProcesso() <= antes; })) << teste::fiosDoProcesso() - antes;
  // A later reading opens a new session, which waits for a new first state.
  ASSERT_TRUE(conector().Ler(Prazo::em(3s), daFalsa(f)));
  EXPECT_EQ(f.conexoes(), 2);
}

// The keys the reading uses stay and read as they would from the whole
// state; nothing else is kept, and a kept text is cut.
TEST_F(SessaoCreality, GuardaSoAsChavesDaLeitura) {
  Json inteiro = Json::object();
  for (std::string_view k : chavesDaCreality) inteiro[std::string(k)] = 3;
  // Far above what is kept, and still under the message cap.
  inteiro["printFileName"] = "/usr/data/printer_data/gcodes/" + std::string(900'000, 'p') + "/peca.gcode";
  inteiro["err"] = {{"errcode", 7}, {"value", "bico entupido"}};
  inteiro["model"] = "K1C";
  inteiro["hostname"] = "K1C-1A2B";
  inteiro["wifi_extra"] = {{"x", 1}};
  CrealityFalsa f;
  f.aoConectar({inteiro.dump()});
  const auto cfg = daFalsa(f);
  auto l = conector().Ler(Prazo::em(3s), cfg);
  ASSERT_TRUE(l) << l.error().texto;
  LeituraDaImpressora esperada = ler(inteiro);
  esperada.arquivo = l->arquivo;  // the path was cut before its last element
  EXPECT_EQ(*l, esperada);
  EXPECT_EQ(l->erro, "Código de erro 7 da Creality: bico entupido");
  auto foto = sessaoDaCreality(enderecoCreality(cfg))->foto(Prazo::em(1s));
  ASSERT_TRUE(foto);
  EXPECT_EQ(foto->size(), std::size(chavesDaCreality));
  EXPECT_FALSE(foto->contains("hostname") || foto->contains("wifi_extra"));
  EXPECT_LE(foto->at("printFileName")->get_ref<const std::string&>().size(), maiorTextoNoEstado);
}

// A printer that keeps sending new keys, or 7 MB texts under new keys, leaves
// the state as small as the keys the reading uses; the good ones still read.
// Each 7 MB text ends its link at the message cap, before it is parsed.
TEST_F(SessaoCreality, InundacaoDeChavesNaoCresceOEstado) {
  temposDaCreality().compasso = {.mensagens = 1'000'000, .bytes = size_t{1} << 40};
  for (auto jeito : {CrealityFalsa::Inundacao::chaves, CrealityFalsa::Inundacao::textos}) {
    CrealityFalsa f;
    f.aoConectar({R"({"nozzleTemp": 200})"});
    const auto cfg = daFalsa(f);
    ASSERT_TRUE(conector().Ler(Prazo::em(3s), cfg));
    ASSERT_TRUE(f.inundar(jeito));
    ASSERT_TRUE(teste::esperarQue(
        [&] { return f.inundadas() > (jeito == CrealityFalsa::Inundacao::chaves ? 500u : 5u); }, 20s));
    f.pararInundacao();
    // A link that a text is ending may still take it and drop it: sent again
    // now and then until a live link reads it.
    auto enviada = std::chrono::steady_clock::time_point();
    ASSERT_TRUE(teste::esperarQue(
        [&] {
          if (std::chrono::steady_clock::now() - enviada > 200ms) {
            (void)f.mandar(R"({"bedTemp": 61})");  // no live link yet: the next turn sends it
            enviada = std::chrono::steady_clock::now();
          }
          auto l = conector().Ler(Prazo::em(1s), cfg);
          return l && l->mesa == 61;
        },
        20s));
    auto foto = sessaoDaCreality(enderecoCreality(cfg))->foto(Prazo::em(1s));
    ASSERT_TRUE(foto);
    EXPECT_EQ(jsonDoEstado(*foto), (Json{{"nozzleTemp", 200}, {"bedTemp", 61}}));
    sessoesCreality().esquecer();
  }
}

// Past its budget a link's reading waits: a flood of small valid states is
// read a few at a time, and heartbeats get one answer a second.
TEST_F(SessaoCreality, InundacaoDeEstadosEBatidasTemCompasso) {
  temposDaCreality().compasso = {.mensagens = 5, .bytes = size_t{1} << 20};
  CrealityFalsa f;
  f.aoConectar({R"({"bedTemp": 60})"});
  const auto cfg = daFalsa(f);
  ASSERT_TRUE(conector().Ler(Prazo::em(3s), cfg));
  ASSERT_TRUE(f.inundar(CrealityFalsa::Inundacao::estados));
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(f.inundadas(), 100u) << "the fake did flood";
  auto l = conector().Ler(Prazo::em(1s), cfg);
  ASSERT_TRUE(l);
  EXPECT_LE(l->bico, 10) << "at most two seconds' budget read in 300 ms";
  f.pararInundacao();
  sessoesCreality().esquecer();

  temposDaCreality().compasso = CompassoDaSessao{};
  CrealityFalsa g;
  g.aoConectar({R"({"bedTemp": 60})"});
  ASSERT_TRUE(conector().Ler(Prazo::em(3s), daFalsa(g)));
  ASSERT_TRUE(g.inundar(CrealityFalsa::Inundacao::batidas));
  std::this_thread::sleep_for(300ms);
  g.pararInundacao();
  EXPECT_GT(g.inundadas(), 20u);
  const auto r = g.recebidas();
  EXPECT_LE(std::count(r.begin(), r.end(), "ok"), 2) << "one answer a second";
  EXPECT_GE(std::count(r.begin(), r.end(), "ok"), 1);
}

// A printer that names its file in Latin-1 keeps its readings coming on the
// same link: the name arrives with the replacement character in place of the
// bad byte, and the temperature in the same messages goes on changing.
TEST_F(SessaoCreality, NomeEmLatin1NaoCongelaALeitura) {
  CrealityFalsa f;
  f.aoConectar({R"({"nozzleTemp": 200, "state": 1})"});
  const auto cfg = daFalsa(f);
  ASSERT_TRUE(conector().Ler(Prazo::em(3s), cfg));
  ASSERT_TRUE(f.inundar(CrealityFalsa::Inundacao::latin1));
  double antes = 0;
  ASSERT_TRUE(teste::esperarQue([&] {
    auto l = conector().Ler(Prazo::em(1s), cfg);
    if (!l || l->arquivo.empty()) return false;
    EXPECT_EQ(l->arquivo,
              "pe\xEF\xBF\xBD"
              "a.gcode");
    antes = l->bico;
    return true;
  }));
  EXPECT_TRUE(teste::esperarQue([&] {
    auto l = conector().Ler(Prazo::em(1s), cfg);
    return l && l->bico > antes;
  })) << "the temperature froze at "
      << antes;
  f.pararInundacao();
  EXPECT_EQ(f.conexoes(), 1) << "the bad byte did not end the link";
}

TEST(FichaDaCreality, ModeloENomeDasPrimeirasMensagens) {
  const std::string ip = teste::loopbackProprio();
  CrealityFalsa f(ip, 9999);
  ASSERT_TRUE(f.ok());
  f.aoConectar({"[]", R"({"model": "K1C", "hostname": ""})", R"({"other": 1})",
                R"({"hostname": "K1C-1A2B", "model": "outro"})"});
  auto ficha = fichaDaCreality(Prazo::em(5s), ip);
  EXPECT_EQ(ficha.modelo, "K1C");
  EXPECT_EQ(ficha.nome, "K1C-1A2B");
  EXPECT_EQ(f.abertura().cabecalho("Origin"), "http://" + ip + "/");

  f.aoConectar({R"({"model": "K1C"})"});
  const auto t0 = std::chrono::steady_clock::now();
  ficha = fichaDaCreality(Prazo::em(300ms), ip);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "the caller's limit bounds the wait";
  EXPECT_EQ(ficha.modelo, "K1C");
  EXPECT_EQ(ficha.nome, "");

  ficha = fichaDaCreality(Prazo::em(2s), teste::loopbackProprio());
  EXPECT_EQ(ficha.modelo, "");
  EXPECT_EQ(ficha.nome, "");
}

TEST(ImagensDaCreality, PecaNaPorta80CameraNa8080) {
  const std::string ip = teste::loopbackProprio();
  ImpressoraFalsa p80(16, ip, 80), p8080(16, ip, 8080);
  ASSERT_TRUE(p80.ok() && p8080.ok());
  const std::string png = "\x89PNG\r\n\x1a\nmiolo";
  p80.responder("GET", "/downloads/original/current_print_image.png",
                RespostaDaImpressora::texto(200, png, "image/png"));
  p8080.responder("GET", "/", RespostaDaImpressora::texto(200, teste::jpegFalso("foto"), "image/jpeg"));
  const auto cfg = daFalsa(ip);
  auto peca = conector().Peca(Prazo::em(3s), cfg);
  ASSERT_TRUE(peca) << peca.error().texto;
  EXPECT_EQ(peca->bytes, png);
  auto cam = conector().Camera(Prazo::em(3s), cfg);
  ASSERT_TRUE(cam) << cam.error().texto;
  EXPECT_EQ(cam->bytes, teste::jpegFalso("foto"));
  EXPECT_EQ(p8080.pedidos().back().alvo, "/?action=snapshot");

  p80.responder("GET", "/downloads/original/current_print_image.png", RespostaDaImpressora::texto(404, "não"));
  p8080.responder("GET", "/", RespostaDaImpressora::texto(500, "não"));
  auto semPeca = conector().Peca(Prazo::em(3s), cfg);
  ASSERT_FALSE(semPeca);
  EXPECT_TRUE(semPeca.error().texto.starts_with("a impressora não mostrou a imagem da peça ("))
      << semPeca.error().texto;
  EXPECT_TRUE(semPeca.error().texto.ends_with(")"));
  auto semCamera = conector().Camera(Prazo::em(3s), cfg);
  ASSERT_FALSE(semCamera);
  EXPECT_EQ(semCamera.error().texto,
            "esta Creality não entrega foto da câmera (K2 Plus e Hi só por WebRTC): cadastre uma câmera IP nela");
}

}  // namespace
}  // namespace zarvelo
