#include "zarvelo/farm/farm_local.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "testing/ambiente.h"
#include "testing/esperar.h"
#include "testing/impressora_falsa.h"
#include "testing/relogio_falso.h"
#include "zarvelo/cameras/aovivo.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/farm/vigia.h"

namespace zarvelo {
namespace {

using namespace std::chrono;
using teste::Ambiente;

// One connector for every brand of the test table: readings queued per printer,
// commands and images recorded; `travar` makes Ler ignore its limit and wait.
class ConectorFalso : public Conector {
 public:
  Resultado<ImagemTirada> Camera(const Prazo&, ImpressoraCfg i) const override {
    std::lock_guard g(m_);
    chamadas_.push_back("Camera " + i.chave);
    return ImagemTirada{"camera-de-" + i.chave, "image/png"};
  }
  Feito Comandar(const Prazo&, ImpressoraCfg i, const std::string& palavra) const override {
    std::lock_guard g(m_);
    chamadas_.push_back("Comandar " + i.chave + " " + palavra);
    return respostaDoComando_;
  }
  Resultado<LeituraDaImpressora> Ler(const Prazo&, ImpressoraCfg i) const override {
    std::unique_lock lk(m_);
    chamadas_.push_back("Ler " + i.chave);
    int& agora = lendo_[i.chave];
    agora++;
    maisDeUma_ = maisDeUma_ || agora > 1;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !travadas_.contains(i.chave); });
    agora--;
    cv_.notify_all();
    auto& fila = leituras_[i.chave];
    if (fila.empty()) return falha(Erro(TipoDeErro::recusado, "connection refused"));
    auto r = fila.front();
    fila.pop_front();
    return r;
  }
  Resultado<ImagemTirada> Peca(const Prazo&, ImpressoraCfg i) const override {
    std::lock_guard g(m_);
    chamadas_.push_back("Peca " + i.chave);
    return ImagemTirada{"peca-de-" + i.chave, "image/jpeg"};
  }

  void proxima(const std::string& chave, Resultado<LeituraDaImpressora> r) {
    std::lock_guard g(m_);
    leituras_[chave].push_back(std::move(r));
  }
  void travar(const std::string& chave) {
    std::lock_guard g(m_);
    travadas_.insert(chave);
  }
  void soltar(const std::string& chave) {
    {
      std::lock_guard g(m_);
      travadas_.erase(chave);
    }
    cv_.notify_all();
  }
  // Waits (really, briefly) until `n` reads of the printer are inside Ler.
  bool esperarLendo(const std::string& chave, int n) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, 2s, [&] { return lendo_[chave] == n; });
  }
  std::vector<std::string> chamadas() {
    std::lock_guard g(m_);
    return chamadas_;
  }
  size_t leiturasDe(const std::string& chave) {
    auto c = chamadas();
    return std::count(c.begin(), c.end(), "Ler " + chave);
  }
  bool maisDeUmaAoMesmoTempo() {
    std::lock_guard g(m_);
    return maisDeUma_;
  }
  void responderComando(Feito r) { respostaDoComando_ = std::move(r); }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::string> chamadas_;
  mutable std::map<std::string, std::deque<Resultado<LeituraDaImpressora>>> leituras_;
  mutable std::map<std::string, int> lendo_;
  mutable bool maisDeUma_ = false;
  std::set<std::string> travadas_;
  Feito respostaDoComando_;
};

LeituraDaImpressora leitura(const std::string& sinal, const std::string& arquivo = "cubo.gcode") {
  LeituraDaImpressora l;
  l.sinal = sinal;
  l.etapa = "etapa de " + sinal;
  l.arquivo = arquivo;
  l.bico = 210.5;
  return l;
}

ImpressoraCfg impressora(const std::string& chave, const std::string& marca, const std::string& camera = "") {
  ImpressoraCfg i;
  i.chave = chave;
  i.marca = marca;
  i.nome = "Impressora " + chave;
  i.ip = "127.0.0.1";
  i.camera = camera;
  return i;
}

class Farm : public ::testing::Test {
 protected:
  void SetUp() override {
    usarRelogioParaTeste(&relogio_);
    reiniciarConfig();
    limparDiario();
    for (const char* m : {"klipper", "bambu", "creality", "flashforge", "octoprint"}) {
      Marca marca;
      marca.chave = m;
      marca.conector = &falso_;
      marcas_.push_back(marca);
    }
    usarMarcasParaTeste(&marcas_);
    servidor({impressora("k1", "klipper")});
    recomecar();
  }
  void TearDown() override {
    for (const auto& i : copiaDaConfig().impressoras) falso_.soltar(i.chave);
    laco_.reset();
    usarMarcasParaTeste(nullptr);
    usarRelogioParaTeste(nullptr);
    reiniciarConfig();
  }
  void servidor(std::vector<ImpressoraCfg> impressoras, std::string papel = "servidor") {
    EXPECT_TRUE(mudarConfig([&](Config& c) {
      c.papel = papel;
      c.impressoras = impressoras;
    }));
  }
  // A fresh store, live state and loop (each case of a table starts from nothing).
  void recomecar() {
    laco_.reset();
    banco_ = std::make_unique<bancoLocal>(amb_.dados() + "/farm-" + std::to_string(++arquivos_) + ".db");
    estado_.esquecer();
    std::lock_guard g(m_);
    vigiadas_.clear();
  }
  // `espera`: how long a cycle waits for its tasks. Only a cycle with a printer
  // stuck in its connector waits it out; the others end with their tasks.
  LacoDaFarm& laco(milliseconds espera = 30s) {
    if (!laco_)
      laco_ = std::make_unique<LacoDaFarm>(
          *banco_, estado_,
          [this](const std::string& chave, Parede::time_point, const std::string& anterior,
                 const LeituraDaImpressora& l, std::optional<int64_t> fechada) {
            std::lock_guard g(m_);
            vigiadas_.push_back(chave + ":" + anterior + ">" + l.sinal +
                                (fechada ? "#" + std::to_string(*fechada) : ""));
          },
          espera);
    return *laco_;
  }
  std::vector<std::string> vigiadas() {
    std::lock_guard g(m_);
    return vigiadas_;
  }
  double segundosEm(const std::string& sinal) {
    double s = 0;
    (void)banco_->usar([&](Conexao& c) {
      return c.consultar("SELECT total(segundos) FROM horas WHERE sinal = ?", {sinal},
                         [&](const Linha& l) { s = l.real(0); });
    });
    return s;
  }
  int64_t contar(const std::string& tabela) {
    int64_t n = 0;
    (void)banco_->usar([&](Conexao& c) {
      return c.consultar("SELECT count(*) FROM " + tabela, {}, [&](const Linha& l) { n = l.inteiro(0); });
    });
    return n;
  }

  Ambiente amb_;
  RelogioFalso relogio_;
  ConectorFalso falso_;
  std::vector<Marca> marcas_;
  int arquivos_ = 0;
  std::unique_ptr<bancoLocal> banco_;
  AgoraDasImpressoras estado_;
  std::unique_ptr<LacoDaFarm> laco_;
  std::mutex m_;
  std::vector<std::string> vigiadas_;
};

// Readings of one printer, one per cycle 5 s apart, and the live state after each.
TEST_F(Farm, SequenciasDeLeitura) {
  struct Passo {
    const char* sinal;  // what the connector gives; "" a refused connection
    const char* fica;   // the status the live state then holds
    int falhas;
    int quando;  // the step whose time `Quando` holds
    int desde;   // the step whose time `Desde` holds
  };
  struct Caso {
    const char* nome;
    std::vector<Passo> passos;
    std::vector<std::string> trocas;  // de>para
  };
  const Caso casos[] = {
      {"duas desligadas não bastam, a terceira sim",
       {{"imprimindo", "imprimindo", 0, 0, 0},
        {"desligada", "imprimindo", 1, 0, 0},
        {"desligada", "imprimindo", 2, 0, 0},
        {"desligada", "desligada", 3, 3, 3},
        {"desligada", "desligada", 4, 4, 3}},
       {">imprimindo", "imprimindo>desligada"}},
      {"uma leitura no meio zera as falhas",
       {{"imprimindo", "imprimindo", 0, 0, 0},
        {"desligada", "imprimindo", 1, 0, 0},
        {"desligada", "imprimindo", 2, 0, 0},
        {"imprimindo", "imprimindo", 0, 3, 0},
        {"desligada", "imprimindo", 1, 3, 0},
        {"desligada", "imprimindo", 2, 3, 0}},
       {">imprimindo"}},
      {"a primeira leitura desligada vale na hora",
       {{"desligada", "desligada", 1, 0, 0}, {"", "desligada", 2, 1, 0}, {"pronta", "pronta", 0, 2, 2}},
       {">desligada", "desligada>pronta"}},
      {"um erro de conexão é desligada",
       {{"pronta", "pronta", 0, 0, 0}, {"", "pronta", 1, 0, 0}, {"", "pronta", 2, 0, 0}, {"", "desligada", 3, 3, 3}},
       {">pronta", "pronta>desligada"}},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    recomecar();
    std::vector<Monotono::time_point> tempos;
    for (size_t i = 0; i < caso.passos.size(); i++) {
      const auto& p = caso.passos[i];
      SCOPED_TRACE(i);
      if (*p.sinal)
        falso_.proxima("k1", leitura(p.sinal));
      else
        falso_.proxima("k1", falha(Erro(TipoDeErro::recusado, "connection refused")));
      relogio_.avancar(5s);
      tempos.push_back(monotono());
      laco().ciclo();
      auto e = estado_.de("k1");
      ASSERT_TRUE(e);
      EXPECT_EQ(e->leitura.sinal, p.fica);
      EXPECT_EQ(e->falhas, p.falhas);
      EXPECT_EQ(e->quando, tempos[p.quando]);
      EXPECT_EQ(e->desde, tempos[p.desde]);
    }
    std::vector<std::string> trocas;
    (void)banco_->usar([&](Conexao& c) {
      return c.consultar("SELECT de, para FROM trocas ORDER BY rowid", {},
                         [&](const Linha& l) { trocas.push_back(l.texto(0) + ">" + l.texto(1)); });
    });
    EXPECT_EQ(trocas, caso.trocas);
  }
}

TEST_F(Farm, UmaLeituraQueFalhaDizPorQue) {
  falso_.proxima("k1", falha(Erro(TipoDeErro::prazo, "timeout")));
  laco().ciclo();
  auto e = estado_.de("k1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->leitura, [] {
    LeituraDaImpressora l;
    l.sinal = "desligada";
    l.erro = "não respondeu em 4 segundos (desligada ou IP errado)";
    return l;
  }());

  EXPECT_EQ(lerImpressora(impressora("z", "Klipper")).erro, "marca que este programa não conhece");
  falso_.proxima("c", leitura("pronta"));
  EXPECT_TRUE(lerImpressora(impressora("c", "klipper", "http://127.0.0.1:1/snap")).tem_camera);
}

// The time between two accepted readings goes to the first one's status.
TEST_F(Farm, OVaoEntreLeiturasVaiParaOStatusAnterior) {
  struct Caso {
    const char* nome;
    Parede::duration vao;
    double pronta;
  };
  const Caso casos[] = {
      {"um ciclo", 5s, 5},
      {"logo abaixo do limite", duration_cast<Parede::duration>(119.9s), 119.9},
      {"no limite", 120s, 0},
      {"bem depois", 3600s, 0},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    recomecar();
    falso_.proxima("k1", leitura("pronta"));
    laco().ciclo();
    relogio_.avancar(caso.vao);
    falso_.proxima("k1", leitura("imprimindo"));
    laco().ciclo();
    EXPECT_NEAR(segundosEm("pronta"), caso.pronta, 1e-6);
    EXPECT_EQ(segundosEm("imprimindo"), 0);
  }
}

TEST_F(Farm, UmaLeituraDescartadaNaoMexeNoTempo) {
  falso_.proxima("k1", leitura("imprimindo"));
  laco().ciclo();
  relogio_.avancar(5s);
  falso_.proxima("k1", leitura("desligada"));  // dropped
  laco().ciclo();
  relogio_.avancar(5s);
  falso_.proxima("k1", leitura("imprimindo"));
  laco().ciclo();
  EXPECT_DOUBLE_EQ(segundosEm("imprimindo"), 10);
  EXPECT_EQ(segundosEm("desligada"), 0);
  EXPECT_EQ(vigiadas(), (std::vector<std::string>{"k1:>imprimindo", "k1:imprimindo>imprimindo"}));
}

TEST_F(Farm, AmostrasNoMaximoACada30Segundos) {
  for (int i = 0; i <= 14; i++) {  // 70 s of readings
    falso_.proxima("k1", leitura("imprimindo"));
    laco().ciclo();
    relogio_.avancar(5s);
  }
  EXPECT_EQ(contar("amostras"), 3);  // at 0, 30 and 60 s
  std::string json;
  (void)banco_->usar([&](Conexao& c) {
    return c.consultar("SELECT leitura FROM amostras LIMIT 1", {}, [&](const Linha& l) { json = l.texto(0); });
  });
  EXPECT_EQ(json, paraTexto(leitura("imprimindo")));
}

// The end of a print reaches the watch with the print record it closed.
TEST_F(Farm, OFimDaImpressaoLevaOSeuRegistro) {
  for (const char* s : {"pausada", "imprimindo", "terminada", "pronta"}) {
    falso_.proxima("k1", leitura(s));
    laco().ciclo();
    relogio_.avancar(5s);
  }
  EXPECT_EQ(vigiadas(), (std::vector<std::string>{"k1:>pausada", "k1:pausada>imprimindo", "k1:imprimindo>terminada#1",
                                                  "k1:terminada>pronta"}));
}

// A store that cannot be used costs its writes, never the polling: with
// farm.db garbage, or a folder in its place, every printer is read at every
// cycle, and a cycle ends.
TEST_F(Farm, UmBancoInutilNaoParaALeitura) {
  struct Caso {
    const char* nome;
    std::function<void(const std::string&)> estragar;
    bool voltaAGravar;  // a damaged file is put aside and a new one made
  };
  const Caso casos[] = {
      {"lixo", [](const std::string& a) { std::ofstream(a, std::ios::binary) << std::string(20000, '\x5a'); }, true},
      {"uma pasta no lugar", [](const std::string& a) { std::filesystem::create_directories(a + "/x"); }, false},
  };
  const std::vector<std::string> chaves = {"k1", "k2", "k3"};
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    laco_.reset();
    const std::string arquivo = amb_.dados() + "/estragado-" + std::to_string(++arquivos_) + ".db";
    caso.estragar(arquivo);
    banco_ = std::make_unique<bancoLocal>(arquivo);
    estado_.esquecer();
    std::vector<ImpressoraCfg> todas;
    for (const auto& k : chaves) todas.push_back(impressora(k, "klipper"));
    servidor(todas);
    std::map<std::string, size_t> antes;
    for (const auto& k : chaves) antes[k] = falso_.leiturasDe(k);
    for (int ciclo = 0; ciclo < 4; ciclo++) {
      for (const auto& k : chaves) falso_.proxima(k, leitura(ciclo % 2 ? "imprimindo" : "pronta"));
      relogio_.avancar(5s);
      laco().ciclo();
    }
    for (const auto& k : chaves) {
      EXPECT_EQ(falso_.leiturasDe(k) - antes[k], 4u) << k;
      EXPECT_EQ(estado_.de(k)->leitura.sinal, "imprimindo") << k;
    }
    if (caso.voltaAGravar) {
      EXPECT_EQ(contar("trocas"), 12);
      EXPECT_DOUBLE_EQ(segundosEm("pronta") + segundosEm("imprimindo"), 3 * 15.0);
    }
    for (const auto& k : chaves) falso_.soltar(k);
  }
}

// A status change the store did not take (a full disk when the print ended)
// stays due: it is written before the printer's next change, at the next
// readings, until the store takes it, with the time it happened; and the
// print it closes gets its end photo then.
TEST_F(Farm, UmaTrocaQueNaoFoiGuardadaFicaDevida) {
  auto ler = [&](const char* sinal) {
    falso_.proxima("k1", leitura(sinal));
    relogio_.avancar(5s);
    laco().ciclo();
  };
  ler("imprimindo");
  const std::string fim = quando(agora() + 5s);
  // The store refuses every change from here, as a full disk does.
  ASSERT_TRUE(banco_->usar([](Conexao& c) {
    return c.lote(
        "CREATE TRIGGER cheio BEFORE INSERT ON trocas BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  }));
  ler("terminada");
  ler("terminada");
  ler("pronta");
  EXPECT_EQ(contar("trocas"), 1);
  EXPECT_TRUE(teste::noDiario("Banco local: database or disk is full"));
  ASSERT_TRUE(banco_->usar([](Conexao& c) { return c.exec("DROP TRIGGER cheio"); }));
  ler("pronta");

  std::vector<std::string> trocas;
  (void)banco_->usar([&](Conexao& c) {
    return c.consultar("SELECT de, para, quando FROM trocas ORDER BY rowid", {},
                       [&](const Linha& l) { trocas.push_back(l.texto(0) + ">" + l.texto(1) + "@" + l.texto(2)); });
  });
  ASSERT_EQ(trocas.size(), 3u);
  EXPECT_EQ(trocas[1], "imprimindo>terminada@" + fim);
  EXPECT_EQ(trocas[2].substr(0, trocas[2].find('@')), "terminada>pronta");
  std::vector<std::string> impressoes;
  (void)banco_->usar([&](Conexao& c) {
    return c.consultar("SELECT resultado, fim FROM impressoes", {},
                       [&](const Linha& l) { impressoes.push_back(l.texto(0) + "@" + l.texto(1)); });
  });
  EXPECT_EQ(impressoes, std::vector<std::string>{"terminada@" + fim});
  // The reading that finally stored it carries the print it closed, for its photo.
  EXPECT_EQ(vigiadas().back(), "k1:pronta>pronta#1");
}

// A store slower than the loop holds neither the cycles nor a reading: while
// another caller holds it, the cycles go on, each waiting only for its
// readings; a printer whose reading is still being written is passed by, not
// read again (nothing piles up for the store); and once the store answers,
// every reading, sample and hour total is in it.
TEST_F(Farm, UmBancoLentoNaoSeguraOsCiclosENadaSePerde) {
  const std::vector<std::string> chaves = {"k1", "k2", "k3"};
  std::vector<ImpressoraCfg> todas;
  for (const auto& k : chaves) todas.push_back(impressora(k, "klipper"));
  servidor(todas);
  std::mutex mb;
  std::condition_variable cvb;
  bool preso = false, solto = false;
  std::jthread lento([&] {
    (void)banco_->usar([&](Conexao&) -> Feito {
      std::unique_lock lk(mb);
      preso = true;
      cvb.notify_all();
      cvb.wait(lk, [&] { return solto; });
      return {};
    });
  });
  {
    std::unique_lock lk(mb);
    cvb.wait(lk, [&] { return preso; });
  }
  for (const auto& k : chaves) falso_.proxima(k, leitura("imprimindo"));
  const auto t0 = steady_clock::now();
  for (int i = 0; i < 3; ++i) laco().lerTodas();
  // Waiting for the store would have cost each cycle its 30 s.
  EXPECT_LT(steady_clock::now() - t0, 20s);
  for (const auto& k : chaves) EXPECT_EQ(falso_.leiturasDe(k), 1u) << k;
  EXPECT_EQ(vigiadas().size(), 0u);
  {
    std::lock_guard g(mb);
    solto = true;
  }
  cvb.notify_all();
  lento.join();
  // The cycle's samples are written after its readings.
  ASSERT_TRUE(teste::esperarQue([&] { return contar("amostras") == 3; }));

  relogio_.avancar(5s);
  for (const auto& k : chaves) falso_.proxima(k, leitura("imprimindo"));
  laco().ciclo();
  for (const auto& k : chaves) EXPECT_EQ(falso_.leiturasDe(k), 2u) << k;
  EXPECT_EQ(contar("trocas"), 3);
  EXPECT_EQ(contar("amostras"), 3);
  EXPECT_DOUBLE_EQ(segundosEm("imprimindo"), 3 * 5.0);
  EXPECT_EQ(vigiadas().size(), 6u);
}

// A print's length comes from the monotonic clock: a wall clock stepped back
// 5 minutes while it printed does not shorten it.
TEST_F(Farm, ODuracaoDaImpressaoNaoSegueORelogioQueVolta) {
  auto ler = [&](const char* sinal) {
    falso_.proxima("k1", leitura(sinal));
    relogio_.avancar(5s);
    laco().ciclo();
  };
  ler("pronta");
  for (int i = 0; i < 12; i++) {
    if (i == 6) relogio_.saltarParede(-300s);
    ler("imprimindo");
  }
  ler("terminada");
  std::optional<Parede::time_point> inicio, fim;
  (void)banco_->usar([&](Conexao& c) {
    return c.consultar("SELECT inicio, fim FROM impressoes", {}, [&](const Linha& l) {
      inicio = lerQuando(l.texto(0));
      fim = lerQuando(l.texto(1));
    });
  });
  ASSERT_TRUE(inicio && fim);
  EXPECT_EQ(*fim - *inicio, 60s);
}

// Across a restart the hour totals count the gap from where they ended, to
// the status they ended in: what a kill loses between two writes comes back.
TEST_F(Farm, UmReinicioNaoPerdeTempoNasHoras) {
  for (int i = 0; i < 6; i++) {
    falso_.proxima("k1", leitura("imprimindo"));
    relogio_.avancar(5s);
    laco().ciclo();
  }
  EXPECT_DOUBLE_EQ(segundosEm("imprimindo"), 25);
  // The restart: a new loop and live state on the same store, 12 s later.
  laco_.reset();
  estado_.esquecer();
  relogio_.avancar(12s);
  falso_.proxima("k1", leitura("terminada"));
  laco().ciclo();
  EXPECT_DOUBLE_EQ(segundosEm("imprimindo"), 37);
  relogio_.avancar(5s);
  falso_.proxima("k1", leitura("terminada"));
  laco().ciclo();
  EXPECT_DOUBLE_EQ(segundosEm("terminada"), 5);

  // Too long away (the computer was off): nothing is counted for it.
  laco_.reset();
  estado_.esquecer();
  relogio_.avancar(600s);
  falso_.proxima("k1", leitura("pronta"));
  laco().ciclo();
  EXPECT_DOUBLE_EQ(segundosEm("imprimindo") + segundosEm("terminada"), 42);
  EXPECT_EQ(segundosEm("pronta"), 0);
}

// The portal's two figures for a printer, its hour totals and its blocks,
// agree across restarts (killed, or stopped in order), within a second each.
TEST_F(Farm, HorasEBlocosConcordamDepoisDeReinicios) {
  struct Caso {
    const char* nome;
    bool emOrdem;
    seconds volta;  // the restart's gap before the next reading
  };
  const Caso casos[] = {{"morto, volta em 3 s", false, 3s},
                        {"morto, volta em 8 s", false, 8s},
                        {"parado em ordem, volta em 8 s", true, 8s}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    recomecar();
    // Readings in one 5-minute slot, so that the open block holds them all.
    relogio_.saltarParede(inicioDoBloco(agora()) + 300s - agora());
    Despertador acordar;
    auto vigia = std::make_unique<Vigia>(*banco_, acordar, nullptr);
    auto novoLaco = [&] {
      laco_ = std::make_unique<LacoDaFarm>(
          *banco_, estado_,
          [&](const std::string& chave, Parede::time_point quando, const std::string& anterior,
              const LeituraDaImpressora& l,
              std::optional<int64_t> fechada) { vigia->vigiar(chave, quando, anterior, l, fechada); },
          30s);
    };
    auto ler = [&](int vezes) {
      for (int i = 0; i < vezes; i++) {
        relogio_.avancar(5s);
        falso_.proxima("k1", leitura(i % 7 < 4 ? "imprimindo" : "pausada"));
        laco_->ciclo();
      }
    };
    novoLaco();
    ler(9);
    for (int reinicio = 0; reinicio < 2; reinicio++) {
      if (c.emOrdem) vigia->guardarAbertos();
      laco_.reset();
      vigia = std::make_unique<Vigia>(*banco_, acordar, nullptr);
      estado_.esquecer();
      relogio_.avancar(c.volta);
      novoLaco();
      ler(9);
    }
    double nasHoras = segundosEm("imprimindo") + segundosEm("pausada");
    auto b = vigia->estado("k1");
    ASSERT_TRUE(b && b->bloco);
    double noBloco = 0;
    for (const auto& [sinal, s] : b->bloco->Sinais) noBloco += s;
    const double tudo = 8 * 5.0 + 2 * (8 * 5.0 + duration<double>(c.volta + 5s).count());
    EXPECT_NEAR(nasHoras, tudo, 2.0);
    EXPECT_NEAR(noBloco, nasHoras, 2.0);  // within 1 s per restart
  }
}

TEST_F(Farm, ImpressoraTiradaSaiDoEstadoEEstacaoCongela) {
  servidor({impressora("k1", "klipper"), impressora("k2", "octoprint")});
  falso_.proxima("k1", leitura("pronta"));
  falso_.proxima("k2", leitura("pronta"));
  laco().ciclo();
  EXPECT_EQ(estado_.copia().size(), 2u);

  servidor({impressora("k2", "octoprint")});
  falso_.proxima("k2", leitura("imprimindo"));
  laco().ciclo();
  auto mapa = estado_.copia();
  ASSERT_EQ(mapa.size(), 1u);
  EXPECT_EQ(mapa["k2"].leitura.sinal, "imprimindo");

  servidor({}, "estacao");
  falso_.proxima("k2", leitura("pronta"));
  size_t lidas = falso_.leiturasDe("k2");
  laco().ciclo();
  EXPECT_EQ(falso_.leiturasDe("k2"), lidas);
  auto congelado = estado_.copia();
  ASSERT_EQ(congelado.size(), 1u);
  EXPECT_EQ(congelado["k2"].leitura, mapa["k2"].leitura);
  EXPECT_EQ(congelado["k2"].quando, mapa["k2"].quando);
}

// A connector that never honours its limit holds its own task only: the cycle
// ends on time, the printer is not read again beside it, it reads as not
// answering, and its late reading is dropped.
TEST_F(Farm, UmConectorQueNaoRespeitaOPrazoNaoPrendeOLaco) {
  servidor({impressora("lenta", "klipper"), impressora("k1", "klipper")});
  falso_.travar("lenta");
  falso_.proxima("lenta", leitura("imprimindo", "atrasada.gcode"));
  falso_.proxima("k1", leitura("pronta"));
  auto t0 = steady_clock::now();
  laco(1s).ciclo();
  EXPECT_LT(steady_clock::now() - t0, 3s);
  ASSERT_TRUE(estado_.de("k1"));
  EXPECT_EQ(estado_.de("k1")->leitura.sinal, "pronta");
  EXPECT_FALSE(estado_.de("lenta"));

  for (int i = 0; i < 2; i++) {
    relogio_.avancar(5s);
    falso_.proxima("k1", leitura("pronta"));
    laco().ciclo();
  }
  EXPECT_EQ(falso_.leiturasDe("lenta"), 1u);
  auto e = estado_.de("lenta");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->leitura.sinal, "desligada");
  EXPECT_EQ(e->leitura.erro, "não respondeu em 4 segundos (desligada ou IP errado)");
  EXPECT_EQ(e->falhas, 2);

  falso_.soltar("lenta");
  ASSERT_TRUE(falso_.esperarLendo("lenta", 0));
  falso_.proxima("lenta", leitura("pronta"));
  relogio_.avancar(5s);
  // The late task may still be letting go of its printer: at most one cycle skips it.
  for (int i = 0; i < 3 && falso_.leiturasDe("lenta") < 2; i++) {
    std::this_thread::sleep_for(20ms);
    laco().ciclo();
  }
  EXPECT_EQ(falso_.leiturasDe("lenta"), 2u);
  e = estado_.de("lenta");
  EXPECT_EQ(e->leitura.sinal, "pronta");
  EXPECT_FALSE(falso_.maisDeUmaAoMesmoTempo());
  bool atrasadaGuardada = false;
  (void)banco_->usar([&](Conexao& c) {
    return c.consultar("SELECT 1 FROM trocas WHERE arquivo = 'atrasada.gcode'", {},
                       [&](const Linha&) { atrasadaGuardada = true; });
  });
  EXPECT_FALSE(atrasadaGuardada);
}

// A large farm of printers whose reading blocks, some of which hold it: the
// workers are bounded, the held ones (fewer than the workers) do not keep the
// quick ones waiting, and the cycle's store follow-ups of all of them land.
TEST_F(Farm, UmaFarmGrandeUsaPoucosFiosEAsMudasNaoEsperamUmaPelaOutra) {
  std::vector<ImpressoraCfg> todas;
  std::vector<std::string> mudas;
  for (int i = 0; i < 120; ++i) {
    todas.push_back(impressora("p" + std::to_string(i), "klipper"));
    if (i % 12 == 11) {
      mudas.push_back(todas.back().chave);
      falso_.travar(mudas.back());
    }
  }
  servidor(todas);
  for (int volta = 0; volta < 2; ++volta) {
    SCOPED_TRACE(volta);
    for (const auto& i : todas) falso_.proxima(i.chave, leitura("pronta"));
    relogio_.avancar(5s);
    const int antes = teste::fiosDoProcesso();
    std::jthread ciclo([&] { laco().ciclo(); });
    for (const auto& m : mudas) ASSERT_TRUE(falso_.esperarLendo(m, 1)) << m;
    // The pool's bound and the cycle's own thread.
    EXPECT_LE(teste::fiosDoProcesso() - antes, 16 + 1);
    for (const auto& m : mudas) falso_.soltar(m);
    ciclo.join();
    for (const auto& m : mudas) falso_.travar(m);
  }
  for (const auto& i : todas) {
    auto e = estado_.de(i.chave);
    ASSERT_TRUE(e) << i.chave;
    EXPECT_EQ(e->leitura.sinal, "pronta");
  }
  EXPECT_FALSE(falso_.maisDeUmaAoMesmoTempo());
  // Every printer's first reading is sampled, and its second reading's gap is in the hour totals.
  EXPECT_EQ(contar("amostras"), 120);
  EXPECT_DOUBLE_EQ(segundosEm("pronta"), 120 * 5.0);
  for (const auto& m : mudas) falso_.soltar(m);
}

// Real OctoPrint readings on loopback, beside printers that take the
// connection and never answer: while the cycle waits out the silent ones no
// thread is held for them, they read as not answering once their limit is
// over, and the live one is read at every cycle all the same.
TEST_F(Farm, ImpressorasMudasNaoPrendemFiosNemAsOutras) {
  usarMarcasParaTeste(nullptr);  // the real connectors
  teste::OctoPrintFalso viva("chave");
  viva.trabalho(
      {{"state", "Printing"}, {"progress", {{"completion", 10.0}}}, {"job", {{"file", {{"name", "cubo.gcode"}}}}}});
  viva.impressora({{"temperature", {{"tool0", {{"actual", 210.0}, {"target", 210.0}}}}}});
  std::vector<OuvinteTcp> caladas;
  std::vector<ImpressoraCfg> todas;
  ImpressoraCfg v = impressora("viva", "octoprint");
  v.porta = viva.porta();
  v.senha = "chave";
  todas.push_back(v);
  for (int i = 0; i < 30; ++i) {
    auto o = ouvirTcp("127.0.0.1", 0, 4);
    ASSERT_TRUE(o);
    ImpressoraCfg m = impressora("muda" + std::to_string(i), "octoprint");
    m.porta = o->porta();
    caladas.push_back(std::move(*o));
    todas.push_back(m);
  }
  servidor(todas);
  laco_ = std::make_unique<LacoDaFarm>(*banco_, estado_, nullptr, 5s, 300ms);
  for (int volta = 1; volta <= 2; ++volta) {
    SCOPED_TRACE(volta);
    relogio_.avancar(5s);
    const int antes = teste::fiosDoProcesso();
    int pico = antes;
    std::atomic<bool> fim = false;
    std::jthread ciclo([&] {
      laco_->ciclo();
      fim = true;
    });
    while (!fim) {
      pico = std::max(pico, teste::fiosDoProcesso());
      std::this_thread::sleep_for(5ms);
    }
    // The cycle's own thread and the worker that hands the readings to the
    // store, and nothing for the thirty that keep the cycle waiting.
    EXPECT_LE(pico - antes, 2);
    EXPECT_EQ(viva.http().pedidos("GET", "/api/job").size(), static_cast<size_t>(volta));
    auto e = estado_.de("viva");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->leitura.sinal, "imprimindo");
    EXPECT_EQ(e->leitura.bico, 210.0);
    for (int i = 0; i < 30; ++i) {
      auto m = estado_.de("muda" + std::to_string(i));
      ASSERT_TRUE(m) << i;
      EXPECT_EQ(m->leitura.sinal, "desligada");
      EXPECT_EQ(m->leitura.erro, "não respondeu em 4 segundos (desligada ou IP errado)");
    }
  }
}

TEST_F(Farm, Comandos) {
  servidor({impressora("k1", "klipper"), impressora("o1", "octoprint"), impressora("b1", "bambu"),
            impressora("c1", "creality"), impressora("f1", "flashforge"), impressora("x1", "desconhecida")});
  struct Caso {
    const char* chave;
    const char* palavra;
    const char* erro;  // nullptr: done
  };
  const Caso casos[] = {
      {"nenhuma", "pausar", "impressora não encontrada"},
      {"nenhuma", "ligar", "impressora não encontrada"},
      {"x1", "pausar", "marca que este programa não conhece"},
      {"x1", "luz_acende", "marca que este programa não conhece"},
      {"k1", "ligar", "comando que este programa não conhece"},
      {"k1", "Pausar", "comando que este programa não conhece"},
      {"o1", "luz_acende", "a luz desta marca ainda não se controla pelo programa"},
      {"o1", "luz_apaga", "a luz desta marca ainda não se controla pelo programa"},
      {"o1", "pausar", nullptr},
      {"k1", "luz_acende", nullptr},
      {"b1", "luz_apaga", nullptr},
      {"c1", "luz_acende", nullptr},
      {"f1", "luz_apaga", nullptr},
      {"k1", "continuar", nullptr},
      {"k1", "parar", nullptr},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(std::string(caso.chave) + " " + caso.palavra);
    limparDiario();
    size_t antes = falso_.chamadas().size();
    auto r = comandarImpressora(caso.chave, caso.palavra, "Ana pelo portal");
    auto chamadas = falso_.chamadas();
    if (caso.erro) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().texto, caso.erro);
      EXPECT_EQ(chamadas.size(), antes);
      EXPECT_TRUE(linhasDoDiario().empty());
    } else {
      ASSERT_TRUE(r) << r.error().texto;
      ASSERT_EQ(chamadas.size(), antes + 1);
      EXPECT_EQ(chamadas.back(), std::string("Comandar ") + caso.chave + " " + caso.palavra);
      auto linhas = linhasDoDiario();
      ASSERT_EQ(linhas.size(), 1u);
      EXPECT_TRUE(linhas[0].ends_with(std::string("Comando ") + caso.palavra + " mandado para Impressora " +
                                      caso.chave + " por Ana pelo portal."))
          << linhas[0];
    }
  }
  // The printer's own error comes back in the user's words, unlogged.
  limparDiario();
  falso_.responderComando(falha(Erro(TipoDeErro::recusado, "connection refused")));
  auto r = comandarImpressora("k1", "pausar", "Ana");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, textoDoErro(Erro(TipoDeErro::recusado, "connection refused")));
  EXPECT_TRUE(linhasDoDiario().empty());
}

TEST_F(Farm, Imagens) {
  teste::ImpressoraFalsa camera;
  ASSERT_TRUE(camera.ok());
  const std::string jpeg = teste::jpegFalso("frente");
  camera.responder("GET", "/snap", teste::RespostaDaImpressora::texto(200, jpeg, "image/jpeg"));
  servidor({impressora("k1", "klipper", camera.url() + "/snap"), impressora("k2", "klipper"),
            impressora("x1", "desconhecida", camera.url() + "/snap")});
  EXPECT_TRUE(mudarConfig([](Config& c) {
    CameraCfg k;
    k.chave = "cam1";
    k.ip = "127.0.0.1";
    c.cameras = {k};
  }));

  // With a camera address the printer's connector is never asked.
  auto r = imagemDaImpressora("k1", "camera");
  ASSERT_TRUE(r) << r.error().texto;
  EXPECT_EQ(r->bytes, jpeg);
  EXPECT_EQ(r->tipo, "image/jpeg");
  EXPECT_TRUE(falso_.chamadas().empty());

  r = imagemDaImpressora("k2", "camera");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, "camera-de-k2");
  EXPECT_EQ(r->tipo, "image/png");
  r = imagemDaImpressora("k1", "peca");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, "peca-de-k1");
  EXPECT_EQ(falso_.chamadas(), (std::vector<std::string>{"Camera k2", "Peca k1"}));

  struct Caso {
    const char* chave;
    const char* tipo;
    const char* erro;
  };
  const Caso erros[] = {
      {"nenhuma", "camera", "impressora não encontrada"},
      {"nenhuma", "peca", "impressora não encontrada"},
      {"x1", "camera", "marca que este programa não conhece"},
      {"x1", "peca", "marca que este programa não conhece"},
      {"k1", "cam", "câmera não encontrada neste servidor da farm"},
  };
  for (const auto& caso : erros) {
    SCOPED_TRACE(std::string(caso.chave) + " " + caso.tipo);
    auto e = imagemDaImpressora(caso.chave, caso.tipo);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().texto, caso.erro);
  }
  EXPECT_EQ(falso_.chamadas().size(), 2u);
  EXPECT_EQ(camera.pedidos("GET", "/snap").size(), 1u);
  // A configured camera goes to the cameras' still, never to a printer connector.
  (void)imagemDaImpressora("cam1", "cam");
  EXPECT_EQ(falso_.chamadas().size(), 2u);
  esquecerTransmissoes();  // the still's relay ends before the test's clock goes
}

}  // namespace
}  // namespace zarvelo
