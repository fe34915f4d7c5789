/*
 * Checks the batch upload, its loop, the curves and the photo reduction against a fake portal, a
 * fake clock and a store on disk. The main fixture installs the clock, pairs with the portal and
 * takes the server role. Its tests put rows in the store, run the upload, then compare what the
 * portal received with what the store holds as sent. The clock is advanced by hand, so the loop
 * test first waits until the loop is asleep. The curve fixture adds temperature rows on top, while
 * the photo test uses no fixture.
 */
#include "zarvelo/farm/telemetria.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <png.h>

#include <thread>

#include "testing/ambiente.h"
#include "testing/impressora_falsa.h"
#include "testing/portal_falso.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/fuso.h"
#include "zarvelo/core/jpeg.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/farm/vigia.h"
#include "zarvelo/store/conexao.h"

namespace zarvelo {
namespace {

using namespace std::chrono;
using teste::PortalFalso;
using teste::RespostaFalsa;

// 2025-03-05 14:05:00 in Brasília.
const Parede::time_point t0{seconds(1741194300)};
// The instant of t0 as whole seconds, the form that curves and temperature rows use. It is even,
// and the averages expected below count on that.
constexpr int64_t u0 = 1741194300;

class Telemetria : public ::testing::Test {
 protected:
  void SetUp() override {
    usarRelogioParaTeste(&relogio_);
    no_.emplace(portal_);
    teste::parearNoFalso(portal_, "estacao-1");
    // Needed by the loop, which does nothing under another role; enviarTelemetria itself does not
    // look at it.
    EXPECT_TRUE(mudarConfig([](Config& c) { c.papel = "servidor"; }));
  }
  void TearDown() override {
    no_.reset();
    // The clock in use points at a member of this fixture, so it must be let go before the members
    // are destroyed.
    usarRelogioParaTeste(nullptr);
  }

  std::vector<Json> lotes() {
    std::vector<Json> v;
    for (const auto& p : portal_.pedidos("POST", "/farm-api/telemetria")) v.push_back(p.json());
    return v;
  }
  int64_t contar(const std::string& sql, const Valores& args = {}) {
    // Stays -1 when the query fails or gives no row, so that a failure cannot pass for a count of
    // 0.
    int64_t n = -1;
    (void)banco_.usar([&](Conexao& c) { return c.consultar(sql, args, [&](const Linha& l) { n = l.inteiro(0); }); });
    return n;
  }
  // `n` unsent blocks of printer `chave`, one per minute from t0, in one transaction.
  void blocos(int n, const std::string& chave = "p1") {
    // The first 16 characters of the time leave the seconds out: 2025-03-05T14:05:00 is stored as
    // 2025-03-05T14:05, the form in which blocks are looked up below.
    ASSERT_TRUE(banco_.transacao([&](Conexao& c) -> Feito {
      for (int i = 0; i < n; i++)
        if (auto r = c.exec("INSERT INTO blocos (chave, inicio, dados) VALUES (?,?,?)",
                            {chave, quando(t0 + minutes(i)).substr(0, 16), R"({"alertas":0,"sinal":"pronta"})"});
            !r)
          return r;
      return {};
    }));
  }

  // First of the members because the store takes its path from it; being first, it is also
  // destroyed after the store.
  teste::Ambiente amb_;
  RelogioFalso relogio_{t0};
  PortalFalso portal_;
  std::optional<teste::NoPortalFalso> no_;
  bancoLocal banco_{amb_.dados() + "/farm.db"};
};

TEST_F(Telemetria, NadaParaMandarNaoChamaOPortal) {
  // Two layers: `r` tells that nothing failed, `*r` that no more is waiting. An empty store is a
  // success with false.
  auto r = enviarTelemetria(banco_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(portal_.pedidos().empty());
}

TEST_F(Telemetria, SeiscentosBlocosSaoUmLote) {
  // Exactly the limit of one batch. The first call cannot know that nothing is left, so it returns
  // true; the second finds no rows and returns false without a request.
  blocos(600);
  auto r = enviarTelemetria(banco_);
  ASSERT_TRUE(r) << r.error().texto;
  EXPECT_TRUE(*r);  // a full list: more may wait
  auto l = lotes();
  ASSERT_EQ(l.size(), 1u);
  ASSERT_EQ(l[0]["blocos"].size(), 600u);
  EXPECT_EQ(l[0]["blocos"][0], Json::parse(R"({"chave":"p1","inicio":"2025-03-05T14:05",)"
                                           R"("dados":{"alertas":0,"sinal":"pronta"}})"));
  EXPECT_TRUE(l[0]["alertas"].is_null());
  EXPECT_TRUE(l[0]["impressoes"].is_null());
  EXPECT_EQ(portal_.pedidos()[0].cabecalho("X-Estacao"), "estacao-1");
  EXPECT_EQ(contar("SELECT count(*) FROM blocos WHERE enviado = 1"), 600);

  r = enviarTelemetria(banco_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(lotes().size(), 1u);
}

TEST_F(Telemetria, SemOkNadaEMarcado) {
  blocos(3);
  banco_.guardarAlerta("p1", t0, "erro", "A impressora parou com erro", 0).value();
  // Storing "no photo" settles the matter, so the alert joins this batch without its 30 s wait. It
  // is the first alert of a new store, hence id 1.
  banco_.fotoDoAlerta(1, std::nullopt);
  struct Caso {
    RespostaFalsa resposta;
    std::string erro;
  };
  RespostaFalsa naoJson;
  naoJson.corpo = "<html>ok</html>";
  naoJson.tipo = "text/html";
  // Each case breaks one condition: `ok` false under a 200, `ok` true under a 500, and a 200 whose
  // body is no JSON, which leaves `ok` at its initial false. The rows stay unsent, so the next
  // case sends the same ones.
  for (const Caso& c : {Caso{RespostaFalsa::json(200, {{"ok", false}}), "o portal respondeu 200"},
                        Caso{RespostaFalsa::json(500, {{"ok", true}}), "o portal respondeu 500"},
                        Caso{naoJson, "o portal respondeu 200"}}) {
    portal_.responder("POST", "/farm-api/telemetria", c.resposta);
    auto r = enviarTelemetria(banco_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().texto, c.erro);
    EXPECT_EQ(contar("SELECT count(*) FROM blocos WHERE enviado = 0"), 3);
    EXPECT_EQ(contar("SELECT count(*) FROM alertas WHERE enviado = 0"), 1);
  }
}

TEST_F(Telemetria, UmBlocoGuardadoDeNovoNoMeioDoEnvioFicaParaDepois) {
  blocos(2);
  blocoTemp novo;
  novo.inicio = t0;
  novo.UltimoSinal = "imprimindo";
  // The answer is made while enviarTelemetria waits for it, so the block changes after it was read
  // and before it is marked. 14:05 must stay unsent, while the untouched 14:06 is marked.
  portal_.responder("POST", "/farm-api/telemetria", [&](const teste::PedidoRecebido&) {
    banco_.guardarBloco("p1", novo);  // the watch stores 14:05 again while the portal reads
    return RespostaFalsa::json(200, {{"ok", true}});
  });
  ASSERT_TRUE(enviarTelemetria(banco_));
  EXPECT_EQ(contar("SELECT count(*) FROM blocos WHERE enviado = 0 AND inicio = '2025-03-05T14:05'"), 1);
  EXPECT_EQ(contar("SELECT count(*) FROM blocos WHERE enviado = 1 AND inicio = '2025-03-05T14:06'"), 1);
  // Otherwise the second upload would also have its block stored again on the way, and it would
  // never end up marked.
  portal_.esquecerRoteiros();
  ASSERT_TRUE(enviarTelemetria(banco_));
  EXPECT_EQ(lotes()[1]["blocos"][0]["dados"]["sinal"], "imprimindo");
  EXPECT_EQ(contar("SELECT count(*) FROM blocos WHERE enviado = 0"), 0);
}

TEST_F(Telemetria, UmAlertaEsperaSuaFotoAte30s) {
  int64_t comFoto = banco_.guardarAlerta("p1", t0, "queda_bico", "Queda", 15).value();
  // Six bytes, given with their length. They make exactly two Base64 groups, /9hq and cGVn, so the
  // text expected below has no padding.
  banco_.fotoDoAlerta(comFoto, std::string("\xff\xd8jpeg", 6));
  banco_.guardarAlerta("p2", t0, "erro", "A impressora parou com erro", 0).value();
  ASSERT_TRUE(enviarTelemetria(banco_));
  auto l = lotes();
  ASSERT_EQ(l.size(), 1u);
  ASSERT_EQ(l[0]["alertas"].size(), 1u);
  EXPECT_EQ(l[0]["alertas"][0], Json::parse(R"({"id":1,"chave":"p1","quando":"2025-03-05T14:05:00",)"
                                            R"("tipo":"queda_bico","texto":"Queda","valor":15.0,"foto":"/9hqcGVn"})"));
  EXPECT_TRUE(l[0]["blocos"].is_null());

  relogio_.avancar(30s);  // 30 s is not more than 30 s
  auto r = enviarTelemetria(banco_);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(lotes().size(), 1u);
  // At 31 s the alert goes without its photo, as an empty string.
  relogio_.avancar(1s);
  ASSERT_TRUE(enviarTelemetria(banco_));
  l = lotes();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1]["alertas"][0]["chave"], "p2");
  EXPECT_EQ(l[1]["alertas"][0]["foto"], "");
}

TEST_F(Telemetria, ImpressoesComResumoEFotoDoFim) {
  // Open at 14:05, printing rows at 14:05:10 and 14:05:20, closed at 14:06 with an error.
  banco_.trocaDeSinal("p1", "pronta", t0, {"imprimindo", "", "cubo.gcode", ""});
  banco_.temperatura("p1", t0 + 10s, {"imprimindo", 200, 210, 60, 60, 0});
  ASSERT_TRUE(enviarTelemetria(banco_));  // open: sent at once
  auto l = lotes();
  ASSERT_EQ(l[0]["impressoes"].size(), 1u);
  EXPECT_EQ(l[0]["impressoes"][0]["fim"], "");
  EXPECT_EQ(l[0]["impressoes"][0]["versao"], 1);

  banco_.temperatura("p1", t0 + 20s, {"imprimindo", 220, 210, 60, 60, 0});
  relogio_.avancar(60s);
  auto fechada = banco_.trocaDeSinal("p1", "imprimindo", t0 + 60s, {"erro", "", "cubo.gcode", "x"});
  ASSERT_TRUE(fechada);
  // It is now 14:06:20 and the print ended at 14:06:00: 20 s is short of the 60 s a closed print
  // may wait for its photo.
  relogio_.avancar(20s);
  auto r = enviarTelemetria(banco_);  // closed 20 s ago, its photo not taken yet
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(lotes().size(), 1u);

  // Settles the photo as absent, which lets the print go before the 60 s are over.
  banco_.fotoDaImpressao(*fechada, std::nullopt);
  ASSERT_TRUE(enviarTelemetria(banco_));
  l = lotes();
  ASSERT_EQ(l.size(), 2u);
  const Json& i = l[1]["impressoes"][0];
  EXPECT_EQ(i["versao"], 3);
  EXPECT_EQ(i["resultado"], "erro");
  EXPECT_EQ(i["fim"], "2025-03-05T14:06:00");
  EXPECT_EQ(i["foto"], "");
  // Traced from the two rows, 200 and 220: the mean is 210 and both lie 10 away, so the deviation
  // is sqrt((100 + 100) / 2) = 10. Dividing by n - 1 would give 14.1 instead. The bed stayed at
  // 60, hence 0.
  EXPECT_EQ(i["dados"], Json::parse(R"({"leituras":2,"bico":{"media":210.0,"min":200.0,"max":220.0,"desvio":10.0},)"
                                    R"("mesa":{"media":60.0,"min":60.0,"max":60.0,"desvio":0.0},)"
                                    R"("fora_bico_s":20,"fora_mesa_s":0,"alertas":0})"));
  // A print has no plain sent flag: it is up to date while the version last sent equals its
  // current one.
  EXPECT_EQ(contar("SELECT count(*) FROM impressoes WHERE enviada = versao"), 1);

  // A print with no printing rows goes with an empty summary.
  banco_.trocaDeSinal("p2", "pronta", agora(), {"imprimindo", "", "", ""});
  ASSERT_TRUE(enviarTelemetria(banco_));
  EXPECT_EQ(lotes()[2]["impressoes"][0]["dados"], Json::object());
}

TEST_F(Telemetria, OLacoEspera120sDepoisDeUmaFalhaDeTransporte) {
  blocos(1);
  // A peer that takes the request and hangs up without a word.
  teste::ImpressoraFalsa cortador;
  cortador.tomarConexao("POST", "/farm-api/telemetria", [](int, const teste::PedidoRecebido&) {});
  ::setenv("BALANCA_PORTAL", fmt::format("http://127.0.0.1:{}", cortador.porta()).c_str(), 1);
  lerEnderecoDoPortal();
  Despertador acordar;
  Vigia vigia(banco_, acordar, {});
  // Declared after `acordar` and `vigia`, which the loop uses by reference: leaving the test, also
  // through a failed ASSERT, first stops and joins this thread.
  std::jthread laco([&](std::stop_token st) { rodarTelemetria(banco_, vigia, acordar, st); });
  // The clock may move only once the loop is waiting on it; advanced earlier, the 60 s would start
  // from the later time and the steps below would miss.
  ASSERT_TRUE(relogio_.esperarOciosos(1));
  relogio_.avancar(59s);
  // Real time, not the fake clock: it gives a loop that woke too early the chance to show its
  // request.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(cortador.pedidos().empty());
  relogio_.avancar(1s);
  ASSERT_TRUE(cortador.esperarPedidos("POST", "/farm-api/telemetria", 1));
  ASSERT_TRUE(relogio_.esperarOciosos(1));  // the failed cycle is over
  ::setenv("BALANCA_PORTAL", portal_.url().c_str(), 1);
  lerEnderecoDoPortal();

  // The usual wait of 60 s has passed and nothing may arrive; the second 60 s complete the 120 s
  // that follow a failure.
  relogio_.avancar(60s);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(lotes().empty());
  relogio_.avancar(60s);
  EXPECT_TRUE(portal_.esperarPedidos("POST", "/farm-api/telemetria", 1));

  // A wake-up brings a cycle at once; not paired, it sends nothing.
  ASSERT_TRUE(relogio_.esperarOciosos(1));
  blocos(1, "p2");
  acordar.acordar();
  EXPECT_TRUE(portal_.esperarPedidos("POST", "/farm-api/telemetria", 2));
  ASSERT_TRUE(relogio_.esperarOciosos(1));
  EXPECT_TRUE(mudarConfig([](Config& c) { c.chave.clear(); }));
  // Gives the loop something to send, so that the missing third batch is due to the empty key and
  // not to an empty store.
  blocos(1, "p3");
  acordar.acordar();
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(relogio_.esperarOciosos(1));
  EXPECT_EQ(lotes().size(), 2u);
}

// --- curves ------------------------------------------------------------------

class Curva : public Telemetria {
 protected:
  // One row every `passo` seconds, both ends included. The nozzle reads 200 on even seconds and
  // 201 on odd ones, so an average shows which rows were taken together.
  void linhas(int64_t de, int64_t ate, int64_t passo) {
    ASSERT_TRUE(banco_.transacao([&](Conexao& c) -> Feito {
      for (int64_t t = de; t <= ate; t += passo)
        if (auto r = c.exec("INSERT INTO temperaturas VALUES ('p1', ?, 'imprimindo', ?, 210, 60, 60, 30)",
                            {t, 200.0 + double(t % 2)});
            !r)
          return r;
      return {};
    }));
  }
  // A member of the derived fixture, so it is destroyed, and its uploads waited for, while the
  // store of the base still exists.
  Curvas curvas_{banco_};
};

TEST_F(Curva, PassosDaCurva) {
  // 8 days: steps of 691200 / 2000 = 345 s.
  linhas(u0, u0, 1);
  // Either side of a border: second 344 is the last of the first step and 345 opens the next.
  linhas(u0 + 344, u0 + 345, 1);
  linhas(u0 + 691200, u0 + 691200, 1);
  auto p = banco_.curva("p1", u0, u0 + 691200, 2000);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0], (PontoDaCurva{double(u0), 200.0, 210, 60, 60, 30}));  // 200 and 200: t0 and t0+344 are even
  EXPECT_EQ(p[1][0], double(u0 + 345));
  // A point carries the time of its first row, not the start of its step: counted from u0, this
  // row falls in the step that begins at 691035.
  EXPECT_EQ(p[2][0], double(u0 + 691200));
  // 1 h: steps of 10 s, the end second included.
  linhas(u0 + 1000000, u0 + 1003600, 1);
  p = banco_.curva("p1", u0 + 1000000, u0 + 1003600, 2000);
  // 3600 / 10 = 360 steps, and one more for the end second. By the division used above a step
  // would last under 2 s, so 10 s is the floor seen here.
  ASSERT_EQ(p.size(), 361u);
  EXPECT_EQ(p[1][0], double(u0 + 1000010));
  // Seconds 10 to 19 hold five rows of 200 and five of 201.
  EXPECT_DOUBLE_EQ(p[1][1], 200.5);
  EXPECT_TRUE(banco_.curva("outra", u0, u0 + 3600, 2000).empty());
}

TEST_F(Curva, PedidosDoPortal) {
  linhas(u0, u0 + 20, 10);
  // Held answers keep the uploads under way, without which the refusal of a repeated request could
  // not be observed reliably.
  portal_.segurar("POST", "/farm-api/curva");
  EXPECT_TRUE(curvas_.pedir("p1", u0, u0 + 691200));
  EXPECT_FALSE(curvas_.pedir("p1", u0, u0 + 691201));  // over 8 days
  EXPECT_FALSE(curvas_.pedir("p1", u0, u0));           // no span
  // The widest span there is: as unsigned numbers the difference is 2^64 - 1, far above the limit,
  // where a signed subtraction would overflow.
  EXPECT_FALSE(curvas_.pedir("p1", INT64_MIN, INT64_MAX));
  ASSERT_TRUE(portal_.esperarSegurados(1));
  EXPECT_FALSE(curvas_.pedir("p1", u0, u0 + 691200));  // the same one is still uploading
  // A key that would end an SQL string if pasted into the query. It has to act as a plain value:
  // no row matches, an empty list is posted, and the table still has its three rows.
  EXPECT_TRUE(curvas_.pedir("x'); DROP TABLE temperaturas; --", u0, u0 + 691200));
  ASSERT_TRUE(portal_.esperarSegurados(2));
  // Holding is switched off before the release, so that the request at the end of the test is
  // answered right away.
  portal_.naoSegurar("POST", "/farm-api/curva");
  portal_.soltar();
  curvas_.esperar();

  auto pedidos = portal_.pedidos("POST", "/farm-api/curva");
  ASSERT_EQ(pedidos.size(), 2u);
  std::map<std::string, Json> porChave;
  // The two uploads run on separate tasks and may arrive in either order, so they are looked up by
  // key.
  for (const auto& p : pedidos) porChave[p.json()["chave"]] = p.json();
  // Rows at 0, 10 and 20 s fall in the first step of 345 s.
  EXPECT_EQ(porChave["p1"], Json::parse(fmt::format(R"({{"chave":"p1","desde":{},"ate":{},)"
                                                    R"("pontos":[[{}.0,200.0,210.0,60.0,60.0,30.0]]}})",
                                                    u0, u0 + 691200, u0)));
  EXPECT_EQ(porChave["x'); DROP TABLE temperaturas; --"]["pontos"], Json::array());
  EXPECT_EQ(contar("SELECT count(*) FROM temperaturas"), 3);
  // Done: the same request is taken again.
  EXPECT_TRUE(curvas_.pedir("p1", u0, u0 + 691200));
  // TearDown takes away the portal pairing and the clock, so the last upload must be over before
  // it runs.
  curvas_.esperar();
}

// --- photos ------------------------------------------------------------------

Pixels quadro(int largura, int altura) {
  Pixels p;
  p.largura = largura;
  p.altura = altura;
  p.rgb.resize(size_t(largura) * altura * 3);
  for (size_t i = 0; i < p.rgb.size(); i++) p.rgb[i] = uint8_t(i * 7);
  return p;
}

std::string png(const Pixels& p) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = p.largura;
  img.height = p.altura;
  img.format = PNG_FORMAT_RGB;
  png_alloc_size_t n = 0;
  // The first call only measures, the second writes; `n` goes in as the room available and comes
  // out as the bytes used. A row stride of 0 means rows packed without gaps, as quadro builds
  // them.
  EXPECT_TRUE(png_image_write_get_memory_size(img, n, 0, p.rgb.data(), 0, nullptr));
  std::string b(n, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&img, b.data(), &n, 0, p.rgb.data(), 0, nullptr));
  b.resize(n);
  return b;
}

TEST(FotoPequena, ReduzA640EmJPEG) {
  struct Caso {
    std::string imagem;
    int largura, altura;
  };
  // The width comes down to 640 and the height follows: 1080 / 3 = 360 and 600 * 0.8 = 480. An
  // image already narrower, 320 by 200, is not enlarged. The PNG case also shows that the result
  // is a JPEG whatever came in.
  for (const Caso& c :
       {Caso{codificarJPEG(quadro(1920, 1080), 90).value(), 640, 360}, Caso{png(quadro(800, 600)), 640, 480},
        Caso{codificarJPEG(quadro(320, 200), 90).value(), 320, 200}}) {
    auto f = fotoPequena(c.imagem);
    ASSERT_TRUE(f);
    auto p = decodificarJPEG(*f);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->largura, c.largura);
    EXPECT_EQ(p->altura, c.altura);
  }
  // Source of the damaged JPEG below: its first two bytes followed by filler. The PNG is cut at 30
  // bytes, past its 8-byte signature but inside the header chunk, so it is recognized as PNG and
  // must then fail in decoding.
  std::string jpeg = codificarJPEG(quadro(64, 64), 90).value();
  for (const std::string& ruim :
       {std::string(), std::string("nada"), jpeg.substr(0, 2) + std::string(300, 'x'), png(quadro(8, 8)).substr(0, 30)})
    EXPECT_FALSE(fotoPequena(ruim)) << ruim.size();
}

}  // namespace
}  // namespace zarvelo
