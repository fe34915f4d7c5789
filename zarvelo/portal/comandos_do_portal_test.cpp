#include "zarvelo/portal/comandos_do_portal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/ambiente.h"
#include "testing/json_hostil.h"
#include "testing/portal_falso.h"
#include "testing/portao.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/guardiao.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/portal/imagens.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using teste::PortalFalso;
using teste::RespostaFalsa;

class Comandos : public ::testing::Test {
 protected:
  void SetUp() override {
    usarRelogioParaTeste(&relogio);
    esquecerPulso();
    gravarChamadas();
  }
  void TearDown() override {
    parar();
    portao.abrir();
    esperarOsComandos();
    esperarAsImagens();
    reiniciarManipuladoresDoPortal();
    usarRelogioParaTeste(nullptr);
  }

  void servidor(bool pareado = true) {
    EXPECT_TRUE(mudarConfig([](Config& c) { c.papel = "servidor"; }));
    if (pareado) teste::parearNoFalso(f, "chave-da-farm");
  }
  void comecar() {
    laco = std::jthread([](std::stop_token st) { comandosDoPortal(st); });
  }
  void parar() {
    if (!laco.joinable()) return;
    laco.request_stop();
    laco.join();
  }
  // The poll's answers, one per poll, in order; then nothing to do.
  void responderComFila() {
    f.responder("GET", "/farm-api/comandos", [this](const teste::PedidoRecebido&) {
      std::lock_guard g(m);
      if (respostas.empty()) return RespostaFalsa::json(200, PortalFalso::semTrabalho());
      RespostaFalsa r = respostas.front();
      respostas.pop_front();
      return r;
    });
  }
  void proxima(RespostaFalsa r) {
    std::lock_guard g(m);
    respostas.push_back(std::move(r));
  }
  void proxima(const Json& j) { proxima(RespostaFalsa::json(200, j)); }

  size_t polls() { return f.pedidos("GET", "/farm-api/comandos").size(); }

  // The next poll comes `d` after the last cycle: not earlier, and as soon as it is due.
  // `antes` runs just before the poll is due.
  ::testing::AssertionResult proximaVoltaEm(milliseconds d, const std::function<void()>& antes = {}) {
    const size_t n = polls();
    if (!relogio.esperarOciosos(1)) return ::testing::AssertionFailure() << "the loop is not pausing";
    if (d > 500ms) {
      relogio.avancar(d - 500ms);
      std::this_thread::sleep_for(20ms);
      if (polls() != n) return ::testing::AssertionFailure() << "polled before " << d.count() << " ms";
    }
    if (antes) antes();
    relogio.avancar(500ms);
    if (!f.esperarPedidos("GET", "/farm-api/comandos", n + 1))
      return ::testing::AssertionFailure() << "no poll after " << d.count() << " ms";
    if (!relogio.esperarOciosos(1)) return ::testing::AssertionFailure() << "the cycle did not end";
    auto p = f.pedidos("GET", "/farm-api/comandos");
    if (n > 0 && p[n].quando - p[n - 1].quando != d)
      return ::testing::AssertionFailure() << "the pause was not " << d.count() << " ms";
    return ::testing::AssertionSuccess();
  }

  // Every handler of the table writes one line here.
  void gravarChamadas() {
    ManipuladoresDoPortal h;
    h.atenderWebRTC = [this](const pedidoWebRTC& w) {
      anotar(fmt::format("webrtc {} {} {} {}", w.id, w.chave, w.oferta, w.fala));
    };
    h.pedirAoVivoAoPortal = [this](const std::string& c) {
      anotar("aovivo " + c);
      return true;
    };
    h.mandarImagemAoPortal = [this](const std::string& c, const std::string& t, bool v) {
      anotar(fmt::format("imagem {} {} {}", c, t, v));
    };
    h.omadaAtender = [this](const std::string& u, const std::string& o, const std::string& c, const std::string& s,
                            const std::vector<omadaPedido>& p) {
      std::string ids;
      for (const auto& x : p) ids += fmt::format(" {}:{}:{}:{}", x.id, x.metodo, x.caminho, x.corpo.texto);
      anotar(fmt::format("omada {} {} {} {}{}", u, o, c, s, ids));
    };
    h.segAtender = [this](const std::vector<segPedido>& p) {
      std::string ids;
      for (const auto& x : p) ids += fmt::format(" {}:{}:{}:{}", x.id, x.ip, x.porta, x.comandos.size());
      anotar("seg" + ids);
    };
    h.monitorAtender = [this](bool l, const std::vector<detalhePedido>& d) {
      std::string ids;
      for (const auto& x : d) ids += fmt::format(" {}:{}:{}:{}", x.id, x.mac, x.ip, x.dia);
      anotar(fmt::format("monitor {}{}", l, ids));
    };
    h.dnsLigado = [this] { return dnsLigado.load(); };
    h.desligarDNS = [this] { anotar("desligarDNS"); };
    h.comecarBusca = [this](bool forcar) { anotar(fmt::format("busca {}", forcar)); };
    h.mandarCurvaAoPortal = [this](const std::string& c, int64_t d, int64_t a) {
      anotar(fmt::format("curva {} {} {}", c, d, a));
    };
    h.controlarTapo = [this](const std::string& c, const std::string& t) -> Resultado<std::string> {
      anotar(fmt::format("tapo {} {}", c, t));
      if (t == "ler:") return std::string(R"({"led":true})");
      if (t == "zumbir:1") return falha(Erro("controle da Tapo que o programa não conhece"));
      return std::string("feito");
    };
    h.girarCamera = [this](const std::string& c, const std::string& t, const std::string& q) -> Feito {
      anotar(fmt::format("girar {} {} {}", c, t, q));
      if (t == "pos:9") return falha(Erro("posição inválida"));
      return {};
    };
    h.imprimirDoPortal = [this](const std::string& c, const std::optional<arquivoDoPortal>& a,
                                const std::string& q) -> Feito {
      anotar(fmt::format("imprimir {} {} {}", c, a ? paraTexto(*a) : "sem", q));
      if (!a) return falha(Erro("o portal não mandou o endereço do arquivo"));
      return {};
    };
    h.comandarImpressora = [this](const std::string& c, const std::string& cmd, const std::string& q) -> Feito {
      if (cmd == "explodir") throw std::runtime_error("a impressora explodiu");
      if (cmd == "segurar") portao.esperar();
      anotar(fmt::format("impressora {} {} {}", c, cmd, q));
      if (c == "fantasma") return falha(Erro("impressora não encontrada"));
      if (cmd == "ligar") return falha(Erro("comando que este programa não conhece"));
      return {};
    };
    usarManipuladoresDoPortalParaTeste(std::move(h));
  }
  void anotar(std::string s) {
    std::lock_guard g(m);
    chamadas.push_back(std::move(s));
    cv.notify_all();
  }
  std::vector<std::string> tirarChamadas() {
    std::lock_guard g(m);
    return std::exchange(chamadas, {});
  }
  // The results posted so far, by command id.
  std::map<int64_t, std::string> resultados() {
    std::map<int64_t, std::string> r;
    for (const auto& p : f.pedidos("POST", "/farm-api/comando-feito")) r[p.json().value("id", int64_t{-1})] = p.corpo;
    return r;
  }

  teste::Ambiente amb;
  RelogioFalso relogio;
  PortalFalso f;
  teste::NoPortalFalso no{f};
  std::jthread laco;

  std::mutex m;
  std::condition_variable cv;
  std::deque<RespostaFalsa> respostas;
  std::vector<std::string> chamadas;
  std::atomic<bool> dnsLigado{false};
  teste::Portao portao;
};

RespostaFalsa pagina(std::string corpo) {
  RespostaFalsa r;
  r.corpo = std::move(corpo);
  r.tipo = "text/html";
  return r;
}
Json umaImagem() { return {{"imagens", {{{"chave", "imp-1"}, {"tipo", "camera"}}}}}; }
Json umaOmada() {
  return {{"omada", {{"conf", {{"url", "https://10.0.0.2"}}}, {"pedidos", {{{"id", 1}, {"metodo", "GET"}}}}}}};
}
Json umaSeguranca() { return {{"seguranca", {{"pedidos", {{{"id", 1}, {"ip", "192.168.0.9"}}}}}}}; }
Json umWebRTC() { return {{"webrtc", {{{"id", 1}, {"chave", "cam-1"}, {"oferta", "v=0"}}}}}; }
Json umComando(std::string cmd) { return {{"comandos", {{{"id", 1}, {"chave", "cam-1"}, {"cmd", cmd}}}}}; }

// What a poll answer may carry that is no command to run.
TEST(RespostaDosComandos, SemIdOuAlemDosLimitesNadaRoda) {
  struct Caso {
    std::string nome, corpo;
    bool lida;
    std::vector<int64_t> ids;  // the commands kept
  };
  const Caso casos[] = {
      {"sem id, id 0, id de outro tipo, nem objeto",
       R"({"comandos":[{"id":5,"cmd":"pausar"},{"cmd":"parar"},{"id":0,"cmd":"x"},{"id":"7","cmd":"y"},[],7,)"
       R"({"id":-2,"cmd":"z"}]})",
       true,
       {5, -2}},
      {"lista aninhada 100.000 vezes",
       R"({"comandos":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       false,
       {}},
      {"lista no limite da profundidade",
       R"({"comandos":[)" + std::string(profundidadeMaximaDoJson - 2, '[') +
           std::string(profundidadeMaximaDoJson - 2, ']') + "]}",
       true,
       {}},
      {"chaves sem fim", R"({"comandos":[{"id":1}],"x":)" + teste::jsonDeChaves(200'000) + "}", false, {}},
      {"Latin-1 no nome de quem pediu",
       R"({"comandos":[{"id":3,"cmd":"pausar","quem":"Jo)"
       "\xE3"
       R"(o"}]})",
       true,
       {3}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    RespostaDosComandos r;
    ASSERT_EQ(lerRespostaDosComandos(c.corpo, r), c.lida);
    std::vector<int64_t> ids;
    for (const auto& k : r.comandos) ids.push_back(k.id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(Comandos, ThePaceFollowsTheLastAnswer) {
  servidor();
  responderComFila();
  RespostaFalsa naoJson = pagina("isto não é json");
  struct Passo {
    RespostaFalsa resposta;
    milliseconds pausa;
    const char* oQue;
  };
  const Passo passos[] = {
      {RespostaFalsa::json(200, umaImagem()), 1500ms, "images"},
      {RespostaFalsa::json(200, Json::object()), 3s, "nothing to do"},
      {RespostaFalsa::json(200, umaOmada()), 1500ms, "controller requests"},
      {RespostaFalsa::json(200, {{"omada", {{"conf", {{"url", "x"}}}, {"pedidos", Json::array()}}}}), 3s,
       "controller settings without requests"},
      {RespostaFalsa::json(200, umaSeguranca()), 1500ms, "security requests"},
      {RespostaFalsa::json(500, {{"erro", "x"}}), 10s, "a server error"},
      {RespostaFalsa::json(401, {{"erro", "x"}}), 10s, "a refusal"},
      {naoJson, 10s, "a body that is not JSON"},
      {RespostaFalsa::json(200, Json::array({1, 2})), 10s, "JSON that is not an object"},
      {RespostaFalsa::fundo(R"({"comandos":[)", "id", 100'000, "]}"), 10s, "commands nested 100,000 deep"},
      {RespostaFalsa::json(200, Json::object()), 3s, "nothing to do again"},
  };
  for (const auto& p : passos) proxima(p.resposta);
  comecar();
  ASSERT_TRUE(proximaVoltaEm(3s)) << "the first poll";
  for (const auto& p : passos) {
    // A failed cycle still recorded the pulse at its top: 9.5 s later it is 9 s old.
    auto pulsoDaVoltaAnterior = [&] { EXPECT_EQ(respostaDoPulso(), "9") << p.oQue; };
    EXPECT_TRUE(proximaVoltaEm(p.pausa, p.pausa == 10s ? pulsoDaVoltaAnterior : std::function<void()>{})) << p.oQue;
  }
}

TEST_F(Comandos, OffersAndTurningCommandsStartTwentySecondsOfFastPolling) {
  servidor();
  responderComFila();
  struct Caso {
    Json inicio;
    const char* oQue;
  };
  comecar();
  ASSERT_TRUE(proximaVoltaEm(3s));
  for (const Caso& k : {Caso{umWebRTC(), "a WebRTC offer"}, Caso{umComando("ptz_dir"), "ptz_dir"},
                        Caso{umComando("ptz_tapo:led:on"), "ptz_tapo:led:on"}}) {
    SCOPED_TRACE(k.oQue);
    proxima(k.inicio);
    proxima(umaSeguranca());          // during the fast period: still 1.5 s
    proxima(umaImagem());             // the fast period wins over images
    ASSERT_TRUE(proximaVoltaEm(3s));  // hands out the answer that starts the period
    // The answer that starts the period does not shorten its own pause.
    ASSERT_TRUE(proximaVoltaEm(3s));
    ASSERT_TRUE(proximaVoltaEm(1500ms));
    // From 4.5 s to 19.5 s after the hand-out, every 0.5 s.
    for (int i = 0; i < 31; ++i) ASSERT_TRUE(proximaVoltaEm(500ms)) << i;
    ASSERT_TRUE(proximaVoltaEm(3s));  // 20 s have passed
    EXPECT_NE(tirarChamadas().size(), 0u);
  }
  esperarOsComandos();
  EXPECT_EQ(f.pedidos("POST", "/farm-api/comando-feito").size(), 2u);
}

TEST_F(Comandos, AComputerThatIsNotThePairedFarmServerOnlyPulses) {
  struct Caso {
    std::string papel;
    bool pareado;
  };
  for (const Caso& k : {Caso{"estacao", true}, Caso{"", true}, Caso{"servidor", false}}) {
    SCOPED_TRACE(k.papel + (k.pareado ? " pareado" : " sem chave"));
    esquecerPulso();
    EXPECT_TRUE(mudarConfig([&](Config& c) {
      c.papel = k.papel;
      c.chave = k.pareado ? "chave-da-estacao" : "";
    }));
    dnsLigado = true;  // a station never switches the monitor off from here
    pulso();           // an old pulse, so that the loop's first one shows
    comecar();
    auto esperarPulso = [] {
      for (int i = 0; i < 2000; ++i) {
        if (respostaDoPulso() == "0") return true;
        std::this_thread::sleep_for(1ms);
      }
      return false;
    };
    ASSERT_TRUE(relogio.esperarOciosos(1));
    relogio.avancar(2500ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(respostaDoPulso(), "2");
    relogio.avancar(500ms);  // the first cycle, 3 s after start
    for (int volta = 0; volta < 3; ++volta) {
      ASSERT_TRUE(esperarPulso()) << volta;
      ASSERT_TRUE(relogio.esperarOciosos(1));
      relogio.avancar(9500ms);
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(respostaDoPulso(), "9") << volta;  // pulsed at the top of the last cycle, not since
      relogio.avancar(500ms);
    }
    ASSERT_TRUE(esperarPulso());
    parar();
    EXPECT_EQ(polls(), 0u);
    EXPECT_EQ(tirarChamadas(), std::vector<std::string>{});
  }
}

TEST_F(Comandos, CurveRequestsNeedWholeNumberEnds) {
  RespostaDosComandos r;
  ASSERT_TRUE(lerRespostaDosComandos(escreverJson(Json{{"curvas",
                                                        {{{"chave", "a"}, {"desde", 1700000000}, {"ate", 1700003600}},
                                                         {{"chave", "b"}, {"desde", "1700000000"}, {"ate", 1700003600}},
                                                         {{"chave", "c"}, {"desde", 1.5}, {"ate", 100}},
                                                         {{"chave", "d"}, {"ate", 100}},
                                                         {{"chave", "e"}, {"desde", true}, {"ate", 100}},
                                                         {{"chave", "f"}, {"desde", 1e30}, {"ate", 100}},
                                                         {{"chave", "g"}, {"desde", 10.0}, {"ate", 100}}}}}),
                                     r));
  RitmoDosComandos ritmo;
  (void)repartirTrabalho(r, ritmo);
  EXPECT_EQ(tirarChamadas(), (std::vector<std::string>{"curva a 1700000000 1700003600", "curva g 10 100"}));
}

TEST_F(Comandos, EachPartOfAnAnswerReachesItsHandlerInOrder) {
  servidor();
  f.trabalho({
      {"comandos", {{{"id", 10}, {"chave", "imp-1"}, {"cmd", "pausar"}, {"quem", "Ana"}}}},
      {"curvas", {{{"chave", "imp-1"}, {"desde", 1700000000}, {"ate", 1700003600}}}},
      {"procurar_rede", true},
      {"monitor_rede",
       {{"ligado", true}, {"detalhes", {{{"id", 7}, {"mac", "AA:BB"}, {"ip", "192.168.0.7"}, {"dia", "2026-12-15"}}}}}},
      {"seguranca",
       {{"pedidos",
         {{{"id", 6},
           {"tipo", "alarme"},
           {"ip", "192.168.0.9"},
           {"porta", 9009},
           {"senha", "senha-do-alarme"},
           {"comandos", {{{"cmd", "armar"}, {"dados", ""}}}}}}}}},
      {"omada",
       {{"conf",
         {{"url", "https://10.0.0.2:8043"}, {"omadac", "abc"}, {"cliente", "cli"}, {"segredo", "segredo-da-omada"}}},
        {"pedidos", {{{"id", 5}, {"metodo", "GET"}, {"caminho", "/api/v2/sites"}, {"corpo", {{"a", 1}}}}}}}},
      {"imagens",
       {{{"chave", "cam-1"}, {"tipo", "cam"}, {"ao_vivo", true}},
        {{"chave", "cam-1"}, {"tipo", "cam"}},
        {{"chave", "imp-1"}, {"tipo", "camera"}, {"ao_vivo", true}},
        {{"chave", "cam-2"}, {"tipo", "CAM"}, {"ao_vivo", true}},
        {{"chave", "imp-1\r\nX-Estacao: outra"}, {"tipo", "peca"}},
        {{"chave", "imp-1"}, {"tipo", "peca"}}}},
      {"webrtc",
       {{{"id", 1}, {"chave", "cam-1"}, {"oferta", "v=0 um"}, {"fala", true}},
        {{"id", 2}, {"chave", "cam-2"}, {"oferta", "v=0 dois"}}}},
  });
  comecar();
  ASSERT_TRUE(proximaVoltaEm(3s));
  esperarOsComandos();
  const std::vector<std::string> esperado = {
      "webrtc 1 cam-1 v=0 um true",
      "webrtc 2 cam-2 v=0 dois false",
      "aovivo cam-1",
      "imagem cam-1 cam false",
      "imagem imp-1 camera true",
      "imagem cam-2 CAM true",
      "imagem imp-1 peca false",
      R"(omada https://10.0.0.2:8043 abc cli segredo-da-omada 5:GET:/api/v2/sites:{"a":1})",
      "seg 6:192.168.0.9:9009:1",
      "monitor true 7:AA:BB:192.168.0.7:2026-12-15",
      "busca true",
      "curva imp-1 1700000000 1700003600",
      "impressora imp-1 pausar Ana pelo portal",
  };
  EXPECT_EQ(tirarChamadas(), esperado);
  EXPECT_EQ(resultados()[10], R"({"id":10,"ok":true,"texto":"feito"})");

  // Neither the answer nor its secrets went into a log.
  for (const auto& l : linhasDoDiario()) EXPECT_EQ(l.find("segredo-da-omada"), std::string::npos) << l;
  std::string erros = teste::Ambiente::ler(arquivoDeErros());
  EXPECT_EQ(erros.find("segredo-da-omada"), std::string::npos);
  EXPECT_EQ(erros.find("senha-do-alarme"), std::string::npos);
}

TEST_F(Comandos, TheDNSMonitorFollowsTheAnswer) {
  servidor();
  responderComFila();
  RespostaFalsa naoJson = pagina("<html>manutenção</html>");
  struct Caso {
    RespostaFalsa resposta;
    bool ligado;
    std::vector<std::string> chamadas;
    milliseconds pausa;
  };
  const Caso casos[] = {
      {RespostaFalsa::json(200, {{"monitor_rede", nullptr}}), true, {"desligarDNS"}, 3s},
      {RespostaFalsa::json(200, Json::object()), true, {"desligarDNS"}, 3s},
      {RespostaFalsa::json(200, {{"monitor_rede", nullptr}}), false, {}, 3s},
      {RespostaFalsa::json(200, {{"monitor_rede", {{"ligado", false}}}}), true, {"monitor false"}, 3s},
      {RespostaFalsa::json(200, {{"monitor_rede", {{"ligado", true}}}}), false, {"monitor true"}, 3s},
      // Not an answer at all: the monitor is left as it is.
      {naoJson, true, {}, 10s},
      {RespostaFalsa::json(200, Json::array()), true, {}, 10s},
      {RespostaFalsa::json(200, "texto"), true, {}, 10s},
      {RespostaFalsa::json(503, Json::object()), true, {}, 10s},
  };
  milliseconds pausa = 3s;
  comecar();
  for (const Caso& k : casos) {
    SCOPED_TRACE(k.resposta.corpo);
    dnsLigado = k.ligado;
    proxima(k.resposta);
    ASSERT_TRUE(proximaVoltaEm(pausa));
    EXPECT_EQ(tirarChamadas(), k.chamadas);
    pausa = k.pausa;
  }
}

TEST_F(Comandos, EveryCommandWordReachesItsHandlerAndItsResultIsPosted) {
  servidor();
  struct Caso {
    Json comando;
    std::string chamada;
    std::string resultado;
  };
  const Caso casos[] = {
      {{{"cmd", "ptz_tapo:led:on"}, {"chave", "cam-1"}}, "tapo cam-1 led:on", R"("ok":true,"texto":"feito")"},
      {{{"cmd", "ptz_tapo:ler:"}, {"chave", "cam-1"}}, "tapo cam-1 ler:", R"("ok":true,"texto":"{\"led\":true}")"},
      {{{"cmd", "ptz_tapo:zumbir:1"}, {"chave", "cam-1"}},
       "tapo cam-1 zumbir:1",
       R"("ok":false,"texto":"controle da Tapo que o programa não conhece")"},
      {{{"cmd", "ptz_dir+"}, {"chave", "cam-1"}}, "girar cam-1 dir+ Ana pelo portal", R"("ok":true,"texto":"feito")"},
      {{{"cmd", "ptz_pos:9"}, {"chave", "cam-1"}},
       "girar cam-1 pos:9 Ana pelo portal",
       R"("ok":false,"texto":"posição inválida")"},
      {{{"cmd", "ptz_"}, {"chave", "cam-1"}}, "girar cam-1  Ana pelo portal", R"("ok":true,"texto":"feito")"},
      {{{"cmd", "imprimir"}, {"chave", "imp-1"}},
       "imprimir imp-1 sem Ana pelo portal",
       R"("ok":false,"texto":"o portal não mandou o endereço do arquivo")"},
      {{{"cmd", "imprimir"},
        {"chave", "imp-1"},
        {"arquivo", {{"url", "/f/peca.gcode"}, {"nome", "peça.gcode"}, {"tamanho", 5000000000}, {"md5", "AB"}}}},
       R"(imprimir imp-1 {"url":"/f/peca.gcode","nome":"peça.gcode","tamanho":5000000000,"md5":"AB","placa":0} Ana pelo portal)",
       R"("ok":true,"texto":"feito")"},
      {{{"cmd", "imprimir "}, {"chave", "imp-1"}},
       "impressora imp-1 imprimir  Ana pelo portal",
       R"("ok":true,"texto":"feito")"},
      {{{"cmd", "pausar"}, {"chave", "imp-1"}},
       "impressora imp-1 pausar Ana pelo portal",
       R"("ok":true,"texto":"feito")"},
      {{{"cmd", "ligar"}, {"chave", "imp-1"}},
       "impressora imp-1 ligar Ana pelo portal",
       R"("ok":false,"texto":"comando que este programa não conhece")"},
      {{{"cmd", "pausar"}, {"chave", "fantasma"}},
       "impressora fantasma pausar Ana pelo portal",
       R"("ok":false,"texto":"impressora não encontrada")"},
      {{{"cmd", "explodir"}, {"chave", "imp-1"}}, "", R"("ok":false,"texto":"o comando falhou dentro do programa")"},
  };
  Json lista = Json::array();
  for (size_t i = 0; i < std::size(casos); ++i) {
    Json c = casos[i].comando;
    c["id"] = 100 + i;
    c["quem"] = "Ana";
    lista.push_back(c);
  }
  f.trabalho({{"comandos", lista}});
  comecar();
  ASSERT_TRUE(proximaVoltaEm(3s));
  ASSERT_TRUE(f.esperarPedidos("POST", "/farm-api/comando-feito", std::size(casos)));
  esperarOsComandos();
  auto feitos = resultados();
  auto chamadas = tirarChamadas();
  for (size_t i = 0; i < std::size(casos); ++i) {
    const Caso& k = casos[i];
    SCOPED_TRACE(k.comando.dump());
    EXPECT_EQ(feitos[100 + i], fmt::format(R"({{"id":{},{}}})", 100 + i, k.resultado));
    if (!k.chamada.empty()) {
      EXPECT_EQ(std::count(chamadas.begin(), chamadas.end(), k.chamada), 1);
    }
  }
  for (const auto& p : f.pedidos("POST", "/farm-api/comando-feito")) {
    EXPECT_EQ(p.cabecalho("X-Estacao"), "chave-da-farm");
    EXPECT_EQ(p.cabecalho("Content-Type"), "application/json");
  }
  EXPECT_NE(teste::Ambiente::ler(arquivoDeErros()).find("a impressora explodiu"), std::string::npos);
}

TEST_F(Comandos, SlowCommandsNeverHoldThePoll) {
  servidor();
  Json lista = Json::array();
  // Ids from 1: a command with id 0 has no id and is not run.
  for (int i = 1; i <= 40; ++i) lista.push_back({{"id", i}, {"chave", "imp-1"}, {"cmd", "segurar"}});
  f.trabalho({{"comandos", lista}});
  comecar();
  ASSERT_TRUE(proximaVoltaEm(3s));
  ASSERT_TRUE(portao.esperarDentro(32));  // the pool's workers are all busy
  ASSERT_TRUE(proximaVoltaEm(3s));        // and the poll goes on
  ASSERT_TRUE(proximaVoltaEm(3s));
  EXPECT_EQ(f.pedidos("POST", "/farm-api/comando-feito").size(), 0u);
  portao.abrir();
  EXPECT_TRUE(f.esperarPedidos("POST", "/farm-api/comando-feito", 40));
}

TEST_F(Comandos, AFarmServerWithNothingBuiltInSaysSo) {
  reiniciarManipuladoresDoPortal();
  servidor();
  f.trabalho({{"comandos",
               {{{"id", 1}, {"chave", "imp-1"}, {"cmd", "pausar"}},
                {{"id", 2}, {"chave", "cam-1"}, {"cmd", "ptz_esq"}},
                {{"id", 3}, {"chave", "cam-1"}, {"cmd", "ptz_tapo:led:off"}},
                {{"id", 4}, {"chave", "imp-1"}, {"cmd", "imprimir"}}}},
              {"imagens", {{{"chave", "imp-1"}, {"tipo", "camera"}}}},
              {"monitor_rede", {{"ligado", true}}},
              {"webrtc", {{{"id", 1}, {"chave", "cam-1"}}}},
              {"procurar_rede", true}});
  comecar();
  ASSERT_TRUE(proximaVoltaEm(3s));
  ASSERT_TRUE(f.esperarPedidos("POST", "/farm-api/comando-feito", 4));
  ASSERT_TRUE(f.esperarPedidos("POST", "/farm-api/imagem", 1));
  for (auto [id, corpo] : resultados())
    EXPECT_EQ(corpo, fmt::format(R"({{"id":{},"ok":false,"texto":"isso ainda não funciona neste computador"}})", id));
  auto imagem = f.pedidos("POST", "/farm-api/imagem").at(0);
  EXPECT_EQ(imagem.cabecalho("X-Chave"), "imp-1");
  EXPECT_FALSE(imagem.cabecalho("X-Erro").empty());
}

TEST_F(Comandos, EachSubsystemPutsInItsOwnHandlersWithoutUndoingAnother) {
  reiniciarManipuladoresDoPortal();
  mudarManipuladoresDoPortal([](ManipuladoresDoPortal& m) {
    m.comandarImpressora = [](const std::string&, const std::string&, const std::string&) -> Feito { return {}; };
  });
  mudarManipuladoresDoPortal([](ManipuladoresDoPortal& m) {
    m.girarCamera = [](const std::string&, const std::string&, const std::string&) -> Feito { return {}; };
    m.controlarTapo = nullptr;  // an emptied entry is the default again
  });
  struct Caso {
    const char* cmd;
    bool ok;
    std::string_view texto;
  };
  for (const Caso& k : {Caso{"pausar", true, "feito"}, Caso{"ptz_dir", true, "feito"},
                        Caso{"ptz_tapo:led:on", false, aindaNaoFunciona}, Caso{"imprimir", false, aindaNaoFunciona}}) {
    comandoDoPortal c;
    c.id = 3;
    c.cmd = k.cmd;
    ResultadoDoComando r = executarComando(c);
    EXPECT_EQ(r.id, 3);
    EXPECT_EQ(r.ok, k.ok) << k.cmd;
    EXPECT_EQ(r.texto, k.texto) << k.cmd;
  }
}

}  // namespace
}  // namespace zarvelo
