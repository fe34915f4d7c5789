#include "zarvelo/farm/vigia.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "testing/ambiente.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/fuso.h"
#include "zarvelo/store/conexao.h"

namespace zarvelo {
namespace {

using namespace std::chrono;
using teste::Ambiente;

// 2025-03-05 14:05:00 in Brasília: the start of a 5-minute slot.
const Parede::time_point t0{seconds(1741194300)};

Parede::time_point em(double s) { return t0 + duration_cast<Parede::duration>(duration<double>(s)); }

struct Temp {
  double bico = 0, bicoAlvo = 0, mesa = 0, mesaAlvo = 0, camara = 0;
};

LeituraDaImpressora leitura(const std::string& sinal, Temp t = {}, const std::string& erro = "") {
  LeituraDaImpressora l;
  l.sinal = sinal;
  l.bico = t.bico;
  l.bico_alvo = t.bicoAlvo;
  l.mesa = t.mesa;
  l.mesa_alvo = t.mesaAlvo;
  l.camara = t.camara;
  l.erro = erro;
  return l;
}

class Vigiar : public ::testing::Test {
 protected:
  void SetUp() override {
    usarRelogioParaTeste(&relogio_);
    reiniciarConfig();
    limparDiario();
    EXPECT_TRUE(mudarConfig([](Config& c) {
      ImpressoraCfg i;
      i.chave = "p1";
      i.nome = "Ender";
      c.impressoras = {i};
    }));
  }
  void TearDown() override {
    vigia_.reset();
    usarRelogioParaTeste(nullptr);
    reiniciarConfig();
  }

  // One accepted reading as the polling task hands it over: the status change
  // in the store first, then the watch.
  void ler(double s, const LeituraDaImpressora& l, const std::string& chave = "p1") {
    std::string& anterior = anteriores_[chave];
    std::optional<int64_t> fechada;
    if (l.sinal != anterior)
      fechada = banco_.trocaDeSinal(chave, anterior, em(s), {l.sinal, l.etapa, l.arquivo, l.erro});
    vigia_->vigiar(chave, em(s), anterior, l, fechada);
    anterior = l.sinal;
  }
  // Readings every `passo` seconds from `de` to `ate` (both included).
  void varios(double de, double ate, double passo, const std::string& sinal, Temp t, const std::string& chave = "p1") {
    for (double s = de; s <= ate + 1e-9; s += passo) ler(s, leitura(sinal, t), chave);
  }
  std::vector<std::string> alertas(const std::string& coluna = "tipo") {
    std::vector<std::string> v;
    (void)banco_.usar([&](Conexao& c) {
      return c.consultar("SELECT " + coluna + " FROM alertas ORDER BY id", {},
                         [&](const Linha& l) { v.push_back(l.texto(0)); });
    });
    return v;
  }
  int64_t contar(const std::string& sql, const Valores& args = {}) {
    int64_t n = -1;
    (void)banco_.usar([&](Conexao& c) { return c.consultar(sql, args, [&](const Linha& l) { n = l.inteiro(0); }); });
    return n;
  }
  blocoTemp bloco(const std::string& chave = "p1") {
    auto e = vigia_->estado(chave);
    EXPECT_TRUE(e && e->bloco);
    return e && e->bloco ? *e->bloco : blocoTemp{};
  }

  Ambiente amb_;
  RelogioFalso relogio_{t0};
  bancoLocal banco_{amb_.dados() + "/farm.db"};
  Despertador acordar_;
  std::atomic<int> fotos_{0};
  std::unique_ptr<Vigia> vigia_ = std::make_unique<Vigia>(banco_, acordar_, [this](const std::string& chave) {
    fotos_++;
    return std::optional<std::string>("foto de " + chave);
  });
  std::map<std::string, std::string> anteriores_;
};

TEST_F(Vigiar, UmPassoDeMaisDe20sNaoConta) {
  struct Caso {
    double passo;
    double conta;
  };
  for (Caso c : {Caso{5, 5}, Caso{20, 20}, Caso{20.5, 0}, Caso{-1, 0}}) {
    SCOPED_TRACE(c.passo);
    std::string chave = "p" + std::to_string(c.passo);
    const Temp fora{200, 210, 0, 0};  // 10 °C off its target, but the band is not firm yet
    ler(30, leitura("imprimindo", fora), chave);
    ler(30 + c.passo, leitura("imprimindo", fora), chave);
    auto b = bloco(chave);
    EXPECT_DOUBLE_EQ(b.Sinais["imprimindo"], c.conta);
    EXPECT_EQ(b.Bico.n, 2);
  }
  // A firm band out of range counts the step, unless the step is too long.
  varios(0, 60, 5, "imprimindo", {210, 210});
  ler(65, leitura("imprimindo", {220, 210}));
  ler(86, leitura("imprimindo", {220, 210}));
  EXPECT_DOUBLE_EQ(bloco().ForaBicoS, 5);
}

TEST_F(Vigiar, DesligadaSoContaOTempo) {
  ler(0, leitura("imprimindo", {210, 210, 60, 60}));
  ler(5, leitura("imprimindo", {210, 210, 60, 60}));
  ler(12, leitura("desligada"));
  ler(20, leitura("desligada"));
  auto b = bloco();
  EXPECT_DOUBLE_EQ(b.Sinais["imprimindo"], 5);
  EXPECT_DOUBLE_EQ(b.Sinais["desligada"], 15);
  EXPECT_EQ(b.UltimoSinal, "desligada");
  EXPECT_EQ(b.Bico.n, 2);  // off readings add no values
  EXPECT_DOUBLE_EQ(b.BicoAlvo, 210);
  EXPECT_TRUE(vigia_->estado("p1")->recentes.empty());
  // Rows at 0 s and at most every 9.5 s after, none while off.
  EXPECT_EQ(contar("SELECT count(*) FROM temperaturas"), 1);
  EXPECT_TRUE(alertas().empty());
}

TEST_F(Vigiar, UmNovoBlocoGuardaOAnteriorAntes) {
  ler(290, leitura("imprimindo", {200, 210, 60, 60, 35}));
  ler(298, leitura("imprimindo", {204, 210, 60, 60, 35}));
  EXPECT_EQ(contar("SELECT count(*) FROM blocos"), 0);
  ler(303, leitura("pronta", {190, 0, 58, 0}));
  // 14:05 holds both earlier readings; the new block counts only its own step.
  std::string dados;
  (void)banco_.usar([&](Conexao& c) {
    return c.consultar("SELECT inicio, dados, enviado FROM blocos WHERE chave = 'p1'", {}, [&](const Linha& l) {
      EXPECT_EQ(l.texto(0), "2025-03-05T14:05");
      EXPECT_EQ(l.inteiro(2), 0);
      dados = l.texto(1);
    });
  });
  EXPECT_EQ(dados, R"({"bico":{"n":2,"soma":404.0,"soma2":81616.0,"min":200.0,"max":204.0},)"
                   R"("mesa":{"n":2,"soma":120.0,"soma2":7200.0,"min":60.0,"max":60.0},)"
                   R"("camara":{"n":2,"soma":70.0,"soma2":2450.0,"min":35.0,"max":35.0},)"
                   R"("bico_alvo":210.0,"mesa_alvo":60.0,"fora_bico_s":0.0,"fora_mesa_s":0.0,)"
                   R"("sinais":{"imprimindo":8.0},"alertas":0,"sinal":"imprimindo"})");
  auto b = bloco();
  EXPECT_EQ(b.inicio, em(300));
  EXPECT_EQ(b.Sinais, (std::map<std::string, double>{{"pronta", 5}}));
  EXPECT_EQ(b.Bico.n, 1);

  // A printer no longer read has its block stored once its slot is over.
  relogio_.avancar(seconds(303));  // 14:10:03: the open block's own slot
  vigia_->fecharBlocosParados();
  EXPECT_EQ(contar("SELECT count(*) FROM blocos"), 1);
  relogio_.avancar(seconds(300));  // 14:15:03
  vigia_->fecharBlocosParados();
  EXPECT_EQ(contar("SELECT count(*) FROM blocos WHERE inicio = '2025-03-05T14:10'"), 1);
  EXPECT_FALSE(vigia_->estado("p1")->bloco);
}

TEST_F(Vigiar, AquecimentoLento) {
  struct Caso {
    double levou;
    bool avisa;
  };
  for (Caso c : {Caso{95, true}, Caso{89, false}}) {
    SCOPED_TRACE(c.levou);
    std::string chave = "q" + std::to_string(int(c.levou));
    // Five earlier heat-ups to targets within 20 °C, median 60 s; one to a far target.
    for (double s : {50, 55, 60, 65, 70}) banco_.aquecimento(chave, em(-3600), 25, s == 50 ? 190 : 225, s);
    banco_.aquecimento(chave, em(-3600), 25, 260, 500);
    ler(0, leitura("pronta", {25, 0}), chave);
    ler(5, leitura("imprimindo", {25, 210}), chave);  // starts timing
    ler(5 + c.levou / 2, leitura("imprimindo", {150, 210}), chave);
    ler(5 + c.levou, leitura("imprimindo", {207, 210}), chave);  // reached at target - 3
    EXPECT_EQ(contar("SELECT count(*) FROM aquecimentos WHERE chave = ? AND de = 25 AND para = 210 AND segundos = ?",
                     {chave, c.levou}),
              1);
  }
  ASSERT_EQ(alertas(), std::vector<std::string>{"aquecimento_lento"});
  EXPECT_EQ(alertas("texto")[0], "O bico levou 95 s para chegar a 210 °C; o normal desta impressora é 60 s");
  EXPECT_EQ(alertas("valor")[0], "35.0");

  // A target change abandons the timing; so does half an hour without reaching it.
  ler(0, leitura("pronta", {25, 0}), "r");
  ler(5, leitura("imprimindo", {25, 210}), "r");
  ler(10, leitura("imprimindo", {100, 220}), "r");
  EXPECT_EQ(vigia_->estado("r")->aquecendoDesde, Monotono::time_point{});
  ler(0, leitura("pronta", {25, 0}), "s");
  ler(5, leitura("imprimindo", {25, 210}), "s");
  ler(1806, leitura("imprimindo", {208, 210}), "s");
  EXPECT_EQ(contar("SELECT count(*) FROM aquecimentos WHERE chave IN ('r', 's')"), 0);
}

TEST_F(Vigiar, QuedaDoBicoUmaVezACada300s) {
  varios(0, 65, 5, "imprimindo", {210, 210});
  ler(70, leitura("imprimindo", {195, 210}));  // 15 below the top of the last 20 s
  varios(75, 95, 5, "imprimindo", {210, 210});
  ler(100, leitura("imprimindo", {190, 210}));  // within 300 s: nothing
  varios(105, 365, 5, "imprimindo", {210, 210});
  ler(371, leitura("imprimindo", {194, 210}));  // 301 s after the first
  ASSERT_EQ(alertas(), (std::vector<std::string>{"queda_bico", "queda_bico"}));
  EXPECT_EQ(alertas("texto")[0],
            "Queda brusca na temperatura do bico: de 210 °C para 195 °C em segundos, imprimindo com alvo de 210 °C");
  EXPECT_EQ(alertas("valor"), (std::vector<std::string>{"15.0", "16.0"}));

  // A fall of less than 15, or before the band is firm (60 s after its target), raises nothing.
  varios(0, 55, 5, "imprimindo", {210, 210}, "cedo");
  ler(56, leitura("imprimindo", {190, 210}), "cedo");
  varios(0, 65, 5, "imprimindo", {210, 210}, "pouco");
  ler(70, leitura("imprimindo", {196, 210}), "pouco");
  EXPECT_EQ(alertas().size(), 2u);
}

TEST_F(Vigiar, FaixaDaMesaAvisaUmaVezERearma) {
  const Temp certo{0, 0, 60, 60}, fora{0, 0, 63.5, 60};
  varios(0, 60, 5, "imprimindo", certo);
  varios(65, 90, 5, "imprimindo", fora);
  EXPECT_TRUE(alertas().empty());  // 25 s out
  varios(95, 120, 5, "imprimindo", fora);
  ASSERT_EQ(alertas(), std::vector<std::string>{"oscilacao_mesa"});
  EXPECT_EQ(alertas("texto")[0],
            "Temperatura da mesa fora da faixa: 64 °C com alvo de 60 °C (mais de 3 °C de diferença por 30 s), "
            "imprimindo");
  EXPECT_EQ(alertas("valor")[0], "3.5");
  // Back for 55 s, out again: still silent.
  varios(125, 180, 5, "imprimindo", certo);
  varios(185, 230, 5, "imprimindo", fora);
  EXPECT_EQ(alertas().size(), 1u);
  // Back for 60 s: re-armed; out for 30 s: a second alert.
  varios(235, 295, 5, "imprimindo", certo);
  varios(300, 325, 5, "imprimindo", fora);
  EXPECT_EQ(alertas().size(), 1u);
  ler(330, leitura("imprimindo", fora));
  EXPECT_EQ(alertas().size(), 2u);
}

TEST_F(Vigiar, UmaMudancaDeAlvoDeAte05NaoMexeNaFaixa) {
  struct Caso {
    std::string chave;
    double novoAlvo;
    double mesa;
  };
  // 60.4 keeps the firm band: 3.1 off for 30 s alerts. 61 records a new
  // target: not reached, so never firm.
  for (const Caso& c : {Caso{"leve", 60.4, 63.5}, Caso{"nova", 61, 64.5}}) {
    varios(0, 60, 5, "imprimindo", {0, 0, 60, 60}, c.chave);
    varios(65, 130, 5, "imprimindo", {0, 0, c.mesa, c.novoAlvo}, c.chave);
  }
  EXPECT_EQ(alertas("chave"), std::vector<std::string>{"leve"});
  EXPECT_EQ(alertas("texto")[0],
            "Temperatura da mesa fora da faixa: 64 °C com alvo de 60 °C (mais de 3 °C de diferença por 30 s), "
            "imprimindo");
}

TEST_F(Vigiar, PausadaNaoEImprimindo) {
  varios(0, 60, 5, "imprimindo", {210, 210, 60, 60});
  varios(65, 200, 5, "pausada", {150, 210, 50, 60});
  EXPECT_TRUE(alertas().empty());
  EXPECT_DOUBLE_EQ(bloco().ForaMesaS, 0);
  EXPECT_DOUBLE_EQ(bloco().ForaBicoS, 0);
  EXPECT_EQ(fotos_, 0);  // imprimindo -> pausada is no end
}

TEST_F(Vigiar, ErroDepoisDeImprimirAvisaEFotografa) {
  ler(0, leitura("pronta"));
  ler(5, leitura("imprimindo", {210, 210}));
  ler(10, leitura("pronta"));  // the first print ends: its own photo
  ler(15, leitura("imprimindo", {210, 210}));
  ASSERT_TRUE(relogio_.esperarOciosos(1));
  relogio_.avancar(3s);
  vigia_->esperarFotos();
  ler(20, leitura("erro", {200, 210}, "bico entupido"));
  ASSERT_TRUE(relogio_.esperarOciosos(1));
  relogio_.avancar(3s);
  vigia_->esperarFotos();
  EXPECT_EQ(fotos_, 3);
  EXPECT_TRUE(acordar_.tentar());

  ASSERT_EQ(alertas(), std::vector<std::string>{"erro"});
  EXPECT_EQ(alertas("texto")[0], "A impressora parou com erro: bico entupido");
  EXPECT_EQ(contar("SELECT count(*) FROM alertas WHERE foto = CAST('foto de p1' AS BLOB) AND foto_pronta = 1"), 1);
  EXPECT_EQ(bloco().Alertas, 0);  // a change alert is not one of the block's
  // Each photo went to the print its change closed: opened, closed, photo.
  EXPECT_EQ(contar("SELECT count(*) FROM impressoes WHERE resultado = 'cancelada' AND versao = 3 AND foto_pronta = 1"),
            1);
  EXPECT_EQ(contar("SELECT count(*) FROM impressoes WHERE resultado = 'erro' AND versao = 3 AND foto_pronta = 1 AND "
                   "foto = CAST('foto de p1' AS BLOB)"),
            1);
  bool disse = false;
  for (const auto& l : linhasDoDiario())
    disse = disse || l.find("Alerta em Ender: A impressora parou com erro") != l.npos;
  EXPECT_TRUE(disse);
}

// A print that ended while the program was down is closed by the first
// reading after the start, and gets its end photo as any end does.
TEST_F(Vigiar, UmaImpressaoQueAcabouNoReinicioTemSuaFoto) {
  ler(0, leitura("imprimindo", {210, 210}));
  vigia_ = std::make_unique<Vigia>(banco_, acordar_, [this](const std::string& chave) {
    fotos_++;
    return std::optional<std::string>("foto de " + chave);
  });
  anteriores_.clear();  // the restart: no previous status
  ler(60, leitura("terminada"));
  ASSERT_TRUE(relogio_.esperarDormentes(1));
  relogio_.avancar(3s);
  vigia_->esperarFotos();
  EXPECT_EQ(fotos_, 1);
  EXPECT_EQ(contar("SELECT count(*) FROM impressoes WHERE resultado = 'terminada' AND versao = 3 AND foto_pronta = 1 "
                   "AND foto = CAST('foto de p1' AS BLOB)"),
            1);
  EXPECT_TRUE(alertas().empty());  // a first reading raises no change alert
}

TEST_F(Vigiar, SemCameraOAlertaFicaProntoSemFoto) {
  vigia_ = std::make_unique<Vigia>(banco_, acordar_, [](const std::string&) { return std::nullopt; });
  vigia_->novoAlerta("outra", "erro", "A impressora parou com erro", em(0), 0);
  vigia_->esperarFotos();
  EXPECT_EQ(contar("SELECT count(*) FROM alertas WHERE foto IS NULL AND foto_pronta = 1 AND chave = 'outra'"), 1);
  EXPECT_TRUE(linhasDoDiario().empty());  // a key no longer configured logs nothing
}

// Readings every 5 s that move the monotonic clock too, as real ones do.
class VigiarNoTempo : public Vigiar {
 protected:
  void lerAte(double de, double ate, const std::string& sinal = "imprimindo") {
    for (double s = de; s <= ate + 1e-9; s += 5) {
      relogio_.avancar(5s);
      ler(s, leitura(sinal, {200, 200, 60, 60}));
    }
  }
  void reiniciar(bool emOrdem) {
    if (emOrdem) vigia_->guardarAbertos();
    vigia_ = std::make_unique<Vigia>(banco_, acordar_, nullptr);
    anteriores_.clear();
  }
  double imprimindoNoBanco(const char* inicio) {
    auto b = banco_.blocoGuardado("p1", *lerQuando(std::string(inicio) + ":00"));
    return b ? b->bloco.Sinais["imprimindo"] : -1;
  }
};

// The open block outlives the program: a kill loses at most what came after
// its last copy (10 s here), an orderly stop nothing, and a restart within
// 120 s bridges the gap from the last stored reading.
TEST_F(VigiarNoTempo, UmReinicioSegueOBlocoDeOndeParou) {
  struct Caso {
    const char* nome;
    bool emOrdem;
    double volta;  // the first reading after the restart
    double imprimindo;
  };
  // A restart's gap counts up to 120 s from the last stored reading, as the
  // hour totals count it; a longer one counts nothing.
  const Caso casos[] = {
      {"morto, volta logo", false, 110, 110},           {"parado em ordem, volta logo", true, 110, 110},
      {"morto, volta depois de 25 s", false, 130, 130}, {"parado em ordem, volta depois de 25 s", true, 130, 130},
      {"morto, volta tarde", false, 235, 100},          {"parado em ordem, volta tarde", true, 235, 105},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    (void)banco_.usar([](Conexao& k) { return k.lote("DELETE FROM blocos; DELETE FROM blocos_abertos;"); });
    reiniciar(false);
    lerAte(0, 105);
    reiniciar(c.emOrdem);
    relogio_.avancar(seconds(static_cast<int>(c.volta - 105)));
    ler(c.volta, leitura("imprimindo", {200, 200, 60, 60}));
    EXPECT_DOUBLE_EQ(bloco().Sinais["imprimindo"], c.imprimindo);
    EXPECT_TRUE(banco_.blocosParaEnviar(10).empty());  // still open: its slot is not over
  }
}

// A restart across a slot's end: the old block is left whole in the store and
// the gap from its last reading goes to the new one.
TEST_F(VigiarNoTempo, UmReinicioNaViradaDoBlocoNaoPerdeOVao) {
  (void)banco_.usar([](Conexao& k) { return k.lote("DELETE FROM blocos; DELETE FROM blocos_abertos;"); });
  reiniciar(false);
  lerAte(0, 290);
  reiniciar(true);
  relogio_.avancar(15s);
  ler(305, leitura("imprimindo", {200, 200, 60, 60}));
  EXPECT_DOUBLE_EQ(bloco().Sinais["imprimindo"], 15);
  EXPECT_DOUBLE_EQ(imprimindoNoBanco("2025-03-05T14:05"), 290);
  vigia_->fecharBlocosParados();
  ASSERT_EQ(banco_.blocosParaEnviar(10).size(), 1u);  // the old one, closed, to be sent
}

// A wall clock stepped back: the watch keeps its rows coming, and a block
// already sent is taken up again and grows, never replaced by a smaller one.
TEST_F(VigiarNoTempo, UmRelogioQueVoltaNaoApagaNemCala) {
  struct Caso {
    const char* nome;
    double volta;  // seconds the clock steps back from 600 s
    double daqui;  // imprimindo of 14:10 once the clock is past it again
  };
  const Caso casos[] = {{"5 minutos", 300, 355}, {"25 horas", 90000, 300}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    (void)banco_.usar(
        [](Conexao& k) { return k.lote("DELETE FROM blocos; DELETE FROM blocos_abertos; DELETE FROM temperaturas;"); });
    reiniciar(false);
    lerAte(0, 600);
    banco_.exec("UPDATE blocos SET enviado = 1");
    ASSERT_DOUBLE_EQ(imprimindoNoBanco("2025-03-05T14:10"), 300);

    const double de = 600 - c.volta + 5;
    lerAte(de, de + 55);
    EXPECT_GE(contar("SELECT count(*) FROM temperaturas WHERE t BETWEEN ? AND ?",
                     {int64_t(1741194300 + de), int64_t(1741194300 + de + 55)}),
              6);
    EXPECT_GE(imprimindoNoBanco("2025-03-05T14:10"), 300);
    lerAte(605, 610);
    EXPECT_DOUBLE_EQ(imprimindoNoBanco("2025-03-05T14:10"), c.daqui);
    EXPECT_EQ(contar("SELECT count(*) FROM blocos WHERE inicio = '2025-03-05T14:05' AND enviado = 1"), 1);
  }
}

// Readings 5 s apart on the fake clock, at its wall time, which may step.
class VigiarNoRelogio : public VigiarNoTempo {
 protected:
  void lerPor(double segundos, Temp t, const std::string& sinal = "imprimindo") {
    for (double feito = 0; feito < segundos - 1e-9; feito += 5) {
      relogio_.avancar(5s);
      ler(duration<double>(agora() - t0).count(), leitura(sinal, t));
    }
  }
};

// The band is timed on the monotonic clock: a wall clock stepped back 5
// minutes while printing neither keeps the band from being firm nor the
// alert from coming on time.
TEST_F(VigiarNoRelogio, UmRelogioQueVoltaNaoAtrasaOAlerta) {
  const Temp naFaixa{210, 210, 60, 60}, foraDaFaixa{210, 210, 64, 60};
  lerPor(70, naFaixa);
  relogio_.saltarParede(-300s);
  lerPor(25, foraDaFaixa);
  EXPECT_TRUE(alertas().empty());
  lerPor(10, foraDaFaixa);
  EXPECT_EQ(alertas(), std::vector<std::string>{"oscilacao_mesa"});
  EXPECT_THAT(alertas("texto")[0], ::testing::HasSubstr("por 30 s"));
}

// The bands are kept with the open block: a restart (a kill, or an orderly
// stop) neither restarts the 60 s before a band is firm nor raises an alert
// already raised.
TEST_F(VigiarNoRelogio, UmReinicioSegueAsFaixas) {
  struct Caso {
    const char* nome;
    bool emOrdem;
    double foraAntes;   // seconds out of band before the restart
    double foraDepois;  // and after it
    std::vector<std::string> antes, depois;
  };
  const Caso casos[] = {
      {"morto no meio da espera", false, 15, 25, {}, {"oscilacao_mesa"}},
      {"parado em ordem no meio da espera", true, 15, 25, {}, {"oscilacao_mesa"}},
      // Long enough for a band started afresh to be firm and out for 30 s.
      {"morto depois do alerta", false, 40, 100, {"oscilacao_mesa"}, {}},
  };
  const Temp naFaixa{210, 210, 60, 60}, foraDaFaixa{210, 210, 64, 60};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    (void)banco_.usar(
        [](Conexao& k) { return k.lote("DELETE FROM blocos; DELETE FROM blocos_abertos; DELETE FROM alertas;"); });
    reiniciar(false);
    lerPor(80, naFaixa);
    lerPor(c.foraAntes, foraDaFaixa);
    EXPECT_EQ(alertas(), c.antes);
    reiniciar(c.emOrdem);
    relogio_.avancar(3s);
    lerPor(c.foraDepois, foraDaFaixa);
    auto depois = alertas();
    depois.erase(depois.begin(), depois.begin() + static_cast<long>(c.antes.size()));
    EXPECT_EQ(depois, c.depois);
  }
}

TEST(InicioDoBloco, CortaEmCincoMinutosDeBrasilia) {
  EXPECT_EQ(inicioDoBloco(t0 + 299s + 999ms), t0);
  EXPECT_EQ(inicioDoBloco(t0 + 300s), t0 + 300s);
  EXPECT_EQ(inicioDoBloco(t0 - 1s), t0 - 300s);
}

}  // namespace
}  // namespace zarvelo
