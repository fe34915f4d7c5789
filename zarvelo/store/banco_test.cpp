#include "zarvelo/store/banco.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "testing/ambiente.h"
#include "testing/disco_pequeno.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/relogio.h"

namespace zarvelo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using teste::Ambiente;
using Tabela = std::vector<std::vector<std::string>>;

// 2025-03-05 14:07:09 in Brasília (17:07:09 UTC).
constexpr int64_t instante = 1741194429;

Parede::time_point em(int64_t unix, double mais = 0) {
  return Parede::time_point(seconds(unix)) + duration_cast<Parede::duration>(duration<double>(mais));
}
// An instant given as Brasília wall time on 2025-03-05.
Parede::time_point brasilia(int h, int m, double s) {
  return em(1741132800 + 10800 + h * 3600 + m * 60, s);  // 1741132800 = 2025-03-05T00:00Z
}

// Every row of a query, each column as text ("NULL" for null).
Tabela linhas(bancoLocal& b, std::string_view sql, const Valores& args = {}) {
  Tabela t;
  auto r = b.usar([&](Conexao& c) {
    return c.consultar(sql, args, [&](const Linha& l) {
      std::vector<std::string> linha;
      for (int i = 0; i < l.colunas(); i++) linha.push_back(l.nulo(i) ? "NULL" : l.texto(i));
      t.push_back(std::move(linha));
    });
  });
  EXPECT_TRUE(r) << (r ? "" : r.error().texto);
  return t;
}

bool logou(std::string_view trecho) {
  for (const auto& l : linhasDoDiario())
    if (l.find(trecho) != std::string::npos) return true;
  return false;
}

class Banco : public ::testing::Test {
 protected:
  void SetUp() override {
    usarRelogioParaTeste(&relogio_);
    reiniciarConfig();
    limparDiario();
  }
  void TearDown() override {
    usarRelogioParaTeste(nullptr);
    reiniciarConfig();
  }
  std::string arquivo() const { return amb_.dados() + "/farm.db"; }

  Ambiente amb_;
  RelogioFalso relogio_{em(instante)};
};

// The schema of a file as SQLite keeps it, to compare two openings.
Tabela esquema(bancoLocal& b) { return linhas(b, "SELECT type, name, sql FROM sqlite_master ORDER BY name"); }

std::vector<std::string> colunas(bancoLocal& b, const std::string& tabela) {
  std::vector<std::string> nomes;
  for (auto& l : linhas(b, "SELECT name FROM pragma_table_info(?)", {tabela})) nomes.push_back(l[0]);
  return nomes;
}

TEST_F(Banco, UmArquivoNovoTemTudoEAbrirDeNovoNaoMudaNada) {
  Tabela antes;
  {
    bancoLocal b;
    ASSERT_TRUE(b.abrir());
    antes = esquema(b);
    EXPECT_EQ(linhas(b, "PRAGMA journal_mode"), Tabela{{"wal"}});
    EXPECT_EQ(linhas(b, "PRAGMA synchronous"), Tabela{{"1"}});  // NORMAL
    EXPECT_EQ(colunas(b, "impressoes"),
              (std::vector<std::string>{"id", "chave", "arquivo", "inicio", "fim", "resultado", "enviada", "versao",
                                        "foto", "foto_pronta", "linha_de", "linha_ate"}));
    EXPECT_EQ(colunas(b, "acessos").back(), "foto");
  }
  std::vector<std::string> nomes;
  for (auto& l : antes) nomes.push_back(l[1]);
  for (const char* n :
       {"trocas", "trocas_da_impressora", "amostras", "amostras_da_impressora", "horas", "horas_a_enviar",
        "horas_por_hora", "impressoes", "acessos", "temperaturas", "temperaturas_da_impressora", "blocos",
        "blocos_a_enviar", "alertas", "aquecimentos", "aquecimentos_da_impressora"})
    EXPECT_NE(std::find(nomes.begin(), nomes.end(), n), nomes.end()) << n;

  struct stat st {};
  ASSERT_EQ(::stat(arquivo().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  bancoLocal b;
  ASSERT_TRUE(b.abrir());
  EXPECT_EQ(esquema(b), antes);
  EXPECT_TRUE(linhasDoDiario().empty());
}

// Files written by older versions: the first tables only, with or without the
// accounts' photo column.
TEST_F(Banco, MigraUmArquivoAntigo) {
  struct Caso {
    const char* nome;
    const char* acessos;
  };
  const Caso casos[] = {
      {"antes de toda migração",
       "CREATE TABLE acessos (usuario TEXT PRIMARY KEY, nome TEXT NOT NULL, sal TEXT NOT NULL, hash TEXT NOT NULL, "
       "voltas INTEGER NOT NULL, pode_configurar INTEGER NOT NULL DEFAULT 0, atualizado TEXT NOT NULL);"},
      {"só as contas com foto",
       "CREATE TABLE acessos (usuario TEXT PRIMARY KEY, nome TEXT NOT NULL, sal TEXT NOT NULL, hash TEXT NOT NULL, "
       "voltas INTEGER NOT NULL, pode_configurar INTEGER NOT NULL DEFAULT 0, atualizado TEXT NOT NULL, "
       "foto TEXT NOT NULL DEFAULT '');"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    fs::create_directories(amb_.dados());
    fs::remove(arquivo());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(arquivo().c_str(), &db), SQLITE_OK);
    std::string antigo =
        "CREATE TABLE trocas (chave TEXT NOT NULL, quando TEXT NOT NULL, de TEXT NOT NULL, para TEXT NOT NULL, "
        "etapa TEXT NOT NULL DEFAULT '', arquivo TEXT NOT NULL DEFAULT '', erro TEXT NOT NULL DEFAULT '');"
        "CREATE TABLE horas (chave TEXT NOT NULL, hora TEXT NOT NULL, sinal TEXT NOT NULL, segundos REAL NOT NULL, "
        "versao INTEGER NOT NULL DEFAULT 1, enviada INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (chave, hora, sinal));"
        "CREATE TABLE impressoes (id INTEGER PRIMARY KEY, chave TEXT NOT NULL, arquivo TEXT NOT NULL DEFAULT '', "
        "inicio TEXT NOT NULL, fim TEXT NOT NULL DEFAULT '', resultado TEXT NOT NULL DEFAULT '', "
        "enviada INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO impressoes (chave, arquivo, inicio) VALUES ('k', 'velha.gcode', '2024-01-02T03:04:05');"
        "INSERT INTO horas (chave, hora, sinal, segundos) VALUES ('k', '2024-01-02T03', 'pronta', 5);" +
        std::string(caso.acessos) +
        "INSERT INTO acessos (usuario, nome, sal, hash, voltas, atualizado) "
        "VALUES ('ana', 'Ana', 'aa', 'bb', 10000, '2024-01-02T03:04:05');";
    ASSERT_EQ(sqlite3_exec(db, antigo.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    bancoLocal b;
    ASSERT_TRUE(b.abrir());
    EXPECT_EQ(linhas(b, "SELECT arquivo, fim, versao, foto, foto_pronta FROM impressoes"),
              (Tabela{{"velha.gcode", "", "1", "NULL", "0"}}));
    EXPECT_EQ(linhas(b, "SELECT usuario, foto FROM acessos"), (Tabela{{"ana", ""}}));
    EXPECT_EQ(b.acesso("ana")->nome, "Ana");
    EXPECT_EQ(linhas(b,
                     "SELECT count(*) FROM sqlite_master WHERE name IN "
                     "('temperaturas', 'blocos', 'alertas', 'aquecimentos', 'amostras', 'horas_por_hora')"),
              Tabela{{"6"}});
    EXPECT_EQ(b.horasParaEnviar(10).size(), 1u);
    // The migrated print record closes like a new one.
    EXPECT_EQ(b.trocaDeSinal("k", "imprimindo", em(instante), {"terminada", "", "", ""}), 1);
    EXPECT_EQ(linhas(b, "SELECT resultado, versao FROM impressoes"), (Tabela{{"terminada", "2"}}));
    EXPECT_TRUE(linhasDoDiario().empty());
  }
}

// A folder in the file's place: every operation gives its empty result, the
// writes lost are said in one line and then once a minute with their count,
// never a line per write, and the store opens once it is fixed.
TEST_F(Banco, UmArquivoQueNaoAbreDaVazioEETentadoDeNovo) {
  fs::create_directories(amb_.dados());
  fs::remove_all(arquivo());
  fs::create_directories(arquivo());
  limparDiario();

  bancoLocal b;
  EXPECT_FALSE(b.abrir());
  b.exec("CREATE TABLE dns (x)");
  EXPECT_EQ(b.trocaDeSinal("k", "", em(instante), {"imprimindo", "", "a", ""}), std::nullopt);
  EXPECT_FALSE(b.gravarTroca("k", "", em(instante), {"imprimindo", "", "a", ""}));
  b.somarTempo("k", "imprimindo", em(instante), 10s);
  b.amostra("k", em(instante), "{}");
  b.seguimentos({{"k", "pronta", em(instante), 5s, "pronta"}}, {{"k", em(instante), "{}"}});
  EXPECT_TRUE(b.tempoDeHoje().empty());
  EXPECT_TRUE(b.horasParaEnviar(500).empty());
  b.horasEnviadas({{"k", "2025-03-05T14", "imprimindo", 10, 1}});
  b.limpar(1);
  EXPECT_FALSE(b.guardarAcessos({{"ana", "Ana", "aa", "bb", 10000, true, ""}}));
  EXPECT_EQ(b.acesso("ana"), std::nullopt);
  EXPECT_EQ(b.quantosAcessos(), 0);
  EXPECT_EQ(b.tamanhoMB(), 0);
  EXPECT_FALSE(b.usar([](Conexao&) { return Feito{}; }));
  auto l = linhasDoDiario();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_THAT(l[0], ::testing::HasSubstr("Banco local: "));
  EXPECT_THAT(l[0], ::testing::Not(::testing::HasSubstr("repetido")));

  relogio_.avancar(61s);
  b.amostra("k", em(instante, 61), "{}");
  l = linhasDoDiario();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_THAT(l[1], ::testing::HasSubstr("gravações perdidas desde o último aviso)"));

  fs::remove_all(arquivo());
  b.somarTempo("k", "imprimindo", brasilia(14, 0, 0), 10s);
  EXPECT_EQ(b.tempoDeHoje()["k"]["imprimindo"], 10);
}

// A damaged file (no database at all, or one cut short) is kept aside with
// its date, as the configuration's is, and a new one made: the store goes on
// writing instead of failing every write until someone comes.
TEST_F(Banco, UmArquivoDanificadoVaiParaOLadoEUmNovoComeca) {
  struct Caso {
    const char* nome;
    std::function<void(const std::string&)> estragar;
  };
  const Caso casos[] = {
      {"não é um banco", [](const std::string& a) { std::ofstream(a, std::ios::binary) << std::string(8192, 'x'); }},
      {"cortado ao meio",
       [](const std::string& a) {
         {
           bancoLocal b(a);
           for (int i = 0; i < 2000; i++)
             b.amostra("k" + std::to_string(i % 7), em(instante, i), std::string(200, 'a' + i % 26));
           (void)b.usar([](Conexao& c) { return c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
         }
         fs::resize_file(a, fs::file_size(a) / 2);
       }},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    fs::remove_all(amb_.dados());
    fs::create_directories(amb_.dados());
    caso.estragar(arquivo());
    limparDiario();
    std::filesystem::remove(arquivoDeErros());

    bancoLocal b;
    (void)b.quantosAcessos();  // the screens' connection opens first, on the damaged file
    // A write or two may still find the part of the file left whole.
    for (int i = 0; i < 5; i++) {
      b.amostra("k3", em(instante, 3000 + i), "{}");
      b.trocaDeSinal("k3", "", em(instante, 3000 + i), {i % 2 ? "pronta" : "imprimindo", "", "", ""});
      b.somarTempo("k" + std::to_string(i), "pronta", em(instante, 3000), 5s);
    }
    b.somarTempo("novo", "pronta", em(instante, 3100), 7s);
    EXPECT_EQ(linhas(b, "SELECT segundos FROM horas WHERE chave = 'novo'"), Tabela{{"7.0"}});
    EXPECT_EQ(linhas(b, "PRAGMA integrity_check"), Tabela{{"ok"}});
    std::vector<std::string> deLado;
    for (const auto& e : fs::directory_iterator(amb_.dados()))
      if (e.path().filename().string().starts_with("farm.db.ilegivel-")) deLado.push_back(e.path().filename());
    ASSERT_FALSE(deLado.empty());
    EXPECT_THAT(deLado[0], ::testing::MatchesRegex(R"(farm\.db\.ilegivel-[0-9]{8}-[0-9]{6}(-wal)?)"));
    EXPECT_THAT(teste::Ambiente::ler(arquivoDeErros()),
                ::testing::HasSubstr("banco local ilegível, guardado em farm.db.ilegivel-"));
    // The screens' own connection reads the new file too.
    EXPECT_TRUE(b.guardarAcessos({{"ana", "Ana", "aa", "bb", 10000, true, ""}}));
    EXPECT_EQ(b.quantosAcessos(), 1);
  }
}

// The screens' reads (a session's account, the counts) see the last commit
// while a write holds the store: a farm's cycle writing its slice, or a
// checkpoint, never keeps a screen waiting.
TEST_F(Banco, ContasDaTelaNaoEsperamUmaEscritaEmCurso) {
  bancoLocal b;
  ASSERT_TRUE(b.guardarAcessos({{"ana", "Ana", "aa", "bb", 10000, true, ""}}));
  b.somarTempo("k", "imprimindo", brasilia(14, 0, 0), 10s);
  const double mb = b.tamanhoMB();
  std::latch dentro(1), solta(1);
  std::thread escritor([&] {
    EXPECT_TRUE(b.transacao([&](Conexao& c) -> Feito {
      auto r = c.exec("DELETE FROM acessos");
      if (r) r = c.exec("UPDATE horas SET segundos = segundos + 20");
      dentro.count_down();
      solta.wait();
      return r;
    }));
  });
  dentro.wait();
  auto lidas = std::async(std::launch::async, [&] {
    return std::tuple{b.quantosAcessos(), b.acesso("ana").has_value(), b.tempoDeHoje()["k"]["imprimindo"],
                      b.tamanhoMB()};
  });
  const bool aTempo = lidas.wait_for(2s) == std::future_status::ready;
  solta.count_down();
  escritor.join();
  ASSERT_TRUE(aTempo) << "the screen's reads waited for the write";
  EXPECT_EQ(lidas.get(), std::tuple(int64_t{1}, true, int64_t{10}, mb));
  EXPECT_EQ(b.quantosAcessos(), 0);
  EXPECT_EQ(b.acesso("ana"), std::nullopt);
  EXPECT_EQ(b.tempoDeHoje()["k"]["imprimindo"], 30);
}

TEST_F(Banco, UmaChaveComAspasEDadoNuncaSQL) {
  const std::string chave = "a'b\"c'); DROP TABLE trocas; --";
  bancoLocal b;
  EXPECT_EQ(b.trocaDeSinal(chave, "", em(instante), {"imprimindo", "Imprimindo", "x'.gcode", "it's"}), std::nullopt);
  EXPECT_EQ(b.trocaDeSinal(chave, "imprimindo", em(instante + 60), {"terminada", "", "x'.gcode", ""}), 1);
  b.somarTempo(chave, "pronta'--", brasilia(14, 0, 0), 30s);
  b.amostra(chave, em(instante), R"({"sinal":"it's"})");
  EXPECT_EQ(linhas(b, "SELECT de, para, erro FROM trocas WHERE chave = ?", {chave}),
            (Tabela{{"", "imprimindo", "it's"}, {"imprimindo", "terminada", ""}}));
  EXPECT_EQ(linhas(b, "SELECT arquivo, resultado FROM impressoes WHERE chave = ?", {chave}),
            (Tabela{{"x'.gcode", "terminada"}}));
  EXPECT_EQ(b.tempoDeHoje()[chave]["pronta'--"], 30);
  auto horas = b.horasParaEnviar(10);
  ASSERT_EQ(horas.size(), 1u);
  EXPECT_EQ(horas[0].chave, chave);
  b.horasEnviadas(horas);
  EXPECT_TRUE(b.horasParaEnviar(10).empty());
  EXPECT_EQ(linhas(b, "SELECT leitura FROM amostras WHERE chave = ?", {chave}), Tabela{{R"({"sinal":"it's"})"}});

  ASSERT_TRUE(b.guardarAcessos({{"o'neil", "O'Neil", "aa", "bb", 10000, false, "f'"}}));
  EXPECT_EQ(b.acesso("o'neil")->nome, "O'Neil");
  EXPECT_EQ(b.acesso("' OR '1'='1"), std::nullopt);
  EXPECT_EQ(b.quantosAcessos(), 1);
}

// Sequences of status changes of one printer (each step is one call, with the
// status the live state held before it) and the print records they leave.
TEST_F(Banco, ImpressoesAbremEFecham) {
  struct Passo {
    const char* de;
    const char* para;
    std::optional<int64_t> fechou;  // the id the change gives for its end-of-print photo
  };
  struct Impressao {
    std::string arquivo, resultado, versao;
    bool aberta;
  };
  struct Caso {
    const char* nome;
    std::vector<Passo> passos;
    std::vector<Impressao> impressoes;
  };
  const Caso casos[] = {
      {"pausa e volta",
       {{"", "pronta", {}},
        {"pronta", "imprimindo", {}},
        {"imprimindo", "pausada", {}},
        {"pausada", "imprimindo", {}},
        {"imprimindo", "terminada", 1}},
       {{"p1", "terminada", "2", false}}},
      {"uma impressão sem fim dá lugar à nova",
       {{"pronta", "imprimindo", {}},
        {"imprimindo", "pronta", 1},
        {"pronta", "imprimindo", {}},
        {"", "imprimindo", {}}},
       {{"p0", "cancelada", "2", false}, {"p2", "sumiu", "2", false}, {"p3", "", "1", true}}},
      {"parada, erro e desligada",
       {{"pronta", "imprimindo", {}},
        {"imprimindo", "erro", 1},
        {"erro", "imprimindo", {}},
        {"imprimindo", "pausada", {}},
        {"pausada", "desligada", 2}},
       {{"p0", "erro", "2", false}, {"p2", "desligou", "2", false}}},
      {"pausada já na primeira leitura",
       {{"", "pausada", {}}, {"pausada", "imprimindo", {}}, {"imprimindo", "terminada", 1}},
       {{"p0", "terminada", "2", false}}},
      {"volta da pausa sem impressão guardada",
       {{"pausada", "imprimindo", {}}, {"imprimindo", "pausada", {}}},
       {{"p0", "", "1", true}}},
      {"depois do fim nada mais tem foto",
       {{"", "imprimindo", {}},
        {"imprimindo", "terminada", 1},
        {"terminada", "pronta", {}},
        {"pronta", "desligada", {}},
        {"desligada", "erro", {}}},
       {{"p0", "terminada", "2", false}}},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    fs::remove_all(amb_.dados());
    bancoLocal b;
    for (size_t i = 0; i < caso.passos.size(); i++) {
      const auto& p = caso.passos[i];
      SCOPED_TRACE(std::string(p.de) + " -> " + p.para);
      auto fechou =
          b.trocaDeSinal("k", p.de, em(instante + 10 * int64_t(i)), {p.para, "etapa", "p" + std::to_string(i), ""});
      EXPECT_EQ(fechou, p.fechou);
    }
    Tabela esperadas;
    for (const auto& e : caso.impressoes) esperadas.push_back({e.arquivo, e.resultado, e.versao, e.aberta ? "1" : "0"});
    EXPECT_EQ(linhas(b, "SELECT arquivo, resultado, versao, fim = '' FROM impressoes ORDER BY id"), esperadas);
    EXPECT_EQ(linhas(b, "SELECT count(*) FROM trocas"), Tabela{{std::to_string(caso.passos.size())}});
  }
}

TEST_F(Banco, UmaTrocaGuardaSeusTextosEOHorarioDeBrasilia) {
  bancoLocal b;
  b.trocaDeSinal("k", "pronta", brasilia(14, 5, 9.7), {"imprimindo", "Imprimindo", "cubo.gcode", ""});
  EXPECT_EQ(linhas(b, "SELECT chave, quando, de, para, etapa, arquivo, erro FROM trocas"),
            (Tabela{{"k", "2025-03-05T14:05:09", "pronta", "imprimindo", "Imprimindo", "cubo.gcode", ""}}));
  EXPECT_EQ(linhas(b, "SELECT inicio, fim FROM impressoes"), (Tabela{{"2025-03-05T14:05:09", ""}}));
}

// Spans and the hour rows they leave (hour of 2025-03-05 in Brasília, or a full key).
TEST_F(Banco, SomarTempoRepartePorHora) {
  struct Caso {
    const char* nome;
    Parede::time_point inicio;
    Parede::duration duracao;
    Tabela horas;  // hora, segundos, versao
  };
  const Caso casos[] = {
      {"dentro de uma hora",
       brasilia(14, 0, 0),
       duration_cast<Parede::duration>(119.9s),
       {{"2025-03-05T14", "119.9", "1"}}},
      {"atravessa a hora", brasilia(13, 59, 50), 20s, {{"2025-03-05T13", "10.0", "1"}, {"2025-03-05T14", "10.0", "1"}}},
      {"várias horas",
       brasilia(13, 0, 0),
       150min,
       {{"2025-03-05T13", "3600.0", "1"}, {"2025-03-05T14", "3600.0", "1"}, {"2025-03-05T15", "1800.0", "1"}}},
      {"atravessa a meia-noite de Brasília",
       brasilia(23, 59, 30),
       60s,
       {{"2025-03-05T23", "30.0", "1"}, {"2025-03-06T00", "30.0", "1"}}},
      {"termina na hora cheia", brasilia(13, 59, 0), 60s, {{"2025-03-05T13", "60.0", "1"}}},
      {"nada", brasilia(13, 0, 0), 0s, {}},
      {"negativo", brasilia(13, 0, 0), -5s, {}},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    fs::remove_all(amb_.dados());
    bancoLocal b;
    b.somarTempo("k", "imprimindo", caso.inicio, caso.duracao);
    EXPECT_EQ(linhas(b, "SELECT hora, round(segundos, 3), versao FROM horas ORDER BY hora"), caso.horas);
    // The same span in a polling cycle's batch gives the same rows.
    b.exec("DELETE FROM horas");
    b.seguimentos({{"k", "imprimindo", caso.inicio, caso.duracao, ""}}, {});
    EXPECT_EQ(linhas(b, "SELECT hora, round(segundos, 3), versao FROM horas ORDER BY hora"), caso.horas);
  }
}

// A large farm's cycle: every span and sample lands, across the slices.
TEST_F(Banco, OsSeguimentosDeUmCicloGrandeChegamTodos) {
  bancoLocal b;
  std::vector<TempoParaSomar> tempos;
  std::vector<AmostraParaGuardar> amostras;
  for (int i = 0; i < 300; ++i) {
    tempos.push_back({"p" + std::to_string(i), "imprimindo", brasilia(14, 0, 0), 5s, "imprimindo"});
    if (i % 2) amostras.push_back({"p" + std::to_string(i), brasilia(14, 0, 5), "{\"sinal\":\"imprimindo\"}"});
  }
  tempos.push_back({"p0", "imprimindo", brasilia(14, 0, 5), 5s, "pausada"});  // the same row again
  b.seguimentos(tempos, amostras);
  // Where each printer's totals end, the last span's end and status.
  EXPECT_EQ(b.horasContadasAte("p0"), std::pair(brasilia(14, 0, 10), std::string("pausada")));
  EXPECT_EQ(b.horasContadasAte("p299"), std::pair(brasilia(14, 0, 5), std::string("imprimindo")));
  EXPECT_EQ(b.horasContadasAte("nenhuma"), std::nullopt);
  EXPECT_EQ(linhas(b, "SELECT count(*), round(sum(segundos), 3), max(versao) FROM horas"),
            (Tabela{{"300", "1505.0", "2"}}));
  EXPECT_EQ(linhas(b, "SELECT count(*), min(quando) FROM amostras"), (Tabela{{"150", "2025-03-05T14:00:05"}}));
}

TEST_F(Banco, HorasMudadasVoltamASerEnviadas) {
  bancoLocal b;
  b.somarTempo("k", "imprimindo", brasilia(13, 59, 50), 20s);
  b.somarTempo("k", "imprimindo", brasilia(14, 10, 0), 5s);
  b.somarTempo("k", "pronta", brasilia(12, 0, 0), 5s);
  auto horas = b.horasParaEnviar(500);
  ASSERT_EQ(horas.size(), 3u);
  EXPECT_EQ(horas[0], (HoraParaEnviar{"k", "2025-03-05T12", "pronta", 5, 1}));
  EXPECT_EQ(horas[2], (HoraParaEnviar{"k", "2025-03-05T14", "imprimindo", 15, 2}));
  EXPECT_EQ(b.horasParaEnviar(1).size(), 1u);

  // The 14 o'clock row changes while the sync is away with the portal.
  b.somarTempo("k", "imprimindo", brasilia(14, 20, 0), 1s);
  b.horasEnviadas(horas);
  auto depois = b.horasParaEnviar(500);
  ASSERT_EQ(depois.size(), 1u);
  EXPECT_EQ(depois[0], (HoraParaEnviar{"k", "2025-03-05T14", "imprimindo", 16, 3}));
  b.horasEnviadas(depois);
  EXPECT_TRUE(b.horasParaEnviar(500).empty());
  EXPECT_EQ(paraTexto(depois[0]),
            R"({"chave":"k","hora":"2025-03-05T14","sinal":"imprimindo","segundos":16.0,"versao":3})");
}

TEST_F(Banco, TempoDeHojeComecaNaMeiaNoiteDeBrasilia) {
  bancoLocal b;
  b.somarTempo("k", "imprimindo", brasilia(0, 0, -30), 60s);  // 30 s yesterday, 30 s today
  b.somarTempo("k", "imprimindo", brasilia(10, 0, 0), duration_cast<Parede::duration>(9.9s));
  b.somarTempo("k", "pronta", brasilia(11, 0, 0), 100s);
  b.somarTempo("j", "pronta", brasilia(-1, 0, 0), 100s);  // only yesterday
  auto t = b.tempoDeHoje();
  EXPECT_EQ(t, (std::map<std::string, std::map<std::string, int64_t>>{{"k", {{"imprimindo", 39}, {"pronta", 100}}}}));
}

// The texts and keys follow Brasília whatever zone the computer is in; each
// zone below puts the UTC date, the Brasília date or both on another day.
TEST_F(Banco, OFusoDoComputadorNaoMudaNada) {
  const char* antes = std::getenv("TZ");
  std::string guardado = antes ? antes : "";
  for (const char* tz : {"UTC", "JST-9", "EST5EDT,M3.2.0,M11.1.0", "<+14>-14", "Asia/Tokyo"}) {
    SCOPED_TRACE(tz);
    ::setenv("TZ", tz, 1);
    ::tzset();
    fs::remove_all(amb_.dados());
    // 2025-03-06 01:30 UTC: 22:30 of the 5th in Brasília, the 6th in Tokyo.
    relogio_.saltarParede(em(1741224600) - relogio_.agora());
    EXPECT_EQ(quando(agora()), "2025-03-05T22:30:00");
    EXPECT_EQ(quando(em(0)), "1969-12-31T21:00:00");
    EXPECT_EQ(horaDoFuso(agora()), "2025-03-05T22");
    bancoLocal b;
    b.somarTempo("k", "pronta", agora() - 3600s, 3600s + 60s);
    EXPECT_EQ(linhas(b, "SELECT hora FROM horas ORDER BY hora"), (Tabela{{"2025-03-05T21"}, {"2025-03-05T22"}}));
    EXPECT_EQ(b.tempoDeHoje()["k"]["pronta"], 3660);
    b.trocaDeSinal("k", "", agora(), {"pronta", "", "", ""});
    EXPECT_EQ(linhas(b, "SELECT quando FROM trocas"), Tabela{{"2025-03-05T22:30:00"}});
  }
  if (antes)
    ::setenv("TZ", guardado.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// A transaction holds the connection to its end: a statement of another
// thread waits for it and is never swept away by its rollback.
TEST_F(Banco, TransacoesDeDuasLinhasNaoSeMisturam) {
  for (bool confirma : {true, false}) {
    SCOPED_TRACE(confirma ? "commit" : "rollback");
    fs::remove_all(amb_.dados());
    bancoLocal b;
    b.exec("CREATE TABLE ordem (quem TEXT)");
    std::latch dentro(1);
    std::atomic<bool> outraTerminou{false};
    std::jthread outra([&] {
      dentro.wait();
      b.exec("INSERT INTO ordem VALUES ('outra')");
      outraTerminou = true;
    });
    auto r = b.transacao([&](Conexao& c) -> Feito {
      (void)c.exec("INSERT INTO ordem VALUES ('a1')");
      dentro.count_down();
      std::this_thread::sleep_for(150ms);
      EXPECT_FALSE(outraTerminou);
      (void)c.exec("INSERT INTO ordem VALUES ('a2')");
      if (!confirma) return falha("desistiu");
      return {};
    });
    outra.join();
    EXPECT_EQ(bool(r), confirma);
    Tabela esperado = confirma ? Tabela{{"a1"}, {"a2"}, {"outra"}} : Tabela{{"outra"}};
    EXPECT_EQ(linhas(b, "SELECT quem FROM ordem ORDER BY rowid"), esperado);
    EXPECT_TRUE(b.usar([](Conexao& c) { return c.emTransacao() ? falha("ainda aberta") : Feito{}; }));
  }
}

// The store's lock serves in arrival order, one at a time, and a release
// hands it to the next waiter only (each waiter has its own wake-up).
TEST(TravaEmFila, ServeNaOrdemDeChegadaUmDeCadaVez) {
  TravaEmFila trava;
  std::vector<int> ordem;
  std::atomic<int> dentro{0}, maisDeUm{0};
  std::vector<std::jthread> fios;
  trava.lock();
  for (int i = 0; i < 6; ++i) {
    fios.emplace_back([&, i] {
      std::lock_guard g(trava);
      if (++dentro > 1) ++maisDeUm;
      ordem.push_back(i);
      --dentro;
    });
    // Long enough for the thread to take its ticket before the next one starts.
    std::this_thread::sleep_for(40ms);
  }
  trava.unlock();
  fios.clear();
  EXPECT_EQ(ordem, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(maisDeUm, 0);

  // Many threads taking it again and again: no wake-up is lost, none is doubled.
  int64_t soma = 0;
  for (int i = 0; i < 8; ++i)
    fios.emplace_back([&] {
      for (int k = 0; k < 2000; ++k) {
        std::lock_guard g(trava);
        ++soma;
      }
    });
  fios.clear();
  EXPECT_EQ(soma, 8 * 2000);
}

TEST_F(Banco, UmCommitQueFalhaEDesfeito) {
  bancoLocal b;
  b.exec("CREATE TABLE pai (id INTEGER PRIMARY KEY)");
  b.exec("CREATE TABLE filho (pai INTEGER REFERENCES pai(id) DEFERRABLE INITIALLY DEFERRED)");
  b.exec("PRAGMA foreign_keys = ON");
  auto r = b.transacao([](Conexao& c) { return c.exec("INSERT INTO filho VALUES (7)"); });
  ASSERT_FALSE(r);  // the deferred check fails at COMMIT
  EXPECT_EQ(linhas(b, "SELECT count(*) FROM filho"), Tabela{{"0"}});
  EXPECT_TRUE(b.usar([](Conexao& c) { return c.emTransacao() ? falha("ainda aberta") : Feito{}; }));
}

// The store keeps its statements prepared between calls. A kept statement
// follows the schema as a new one would (a column added, a table dropped and
// made again with other columns), the same query run inside its own rows
// reads both, and a connection that replaced a damaged one runs the same texts
// on its own file, none of them on the old one.
TEST_F(Banco, OsComandosGuardadosSeguemOEsquemaEAConexao) {
  bancoLocal b;
  const std::string inserir = "INSERT INTO x (a) VALUES (?)";
  const std::string todas = "SELECT * FROM x ORDER BY rowid";
  b.exec("CREATE TABLE x (a)");
  for (int i = 0; i < 3; ++i) b.exec(inserir, {i});
  EXPECT_EQ(linhas(b, todas), (Tabela{{"0"}, {"1"}, {"2"}}));
  b.exec("ALTER TABLE x ADD COLUMN b DEFAULT 'nova'");
  b.exec(inserir, {3});
  EXPECT_EQ(linhas(b, todas), (Tabela{{"0", "nova"}, {"1", "nova"}, {"2", "nova"}, {"3", "nova"}}));

  // A query inside the rows of the same query.
  int pares = 0;
  ASSERT_TRUE(b.usar([&](Conexao& c) {
    return c.consultar(todas, {}, [&](const Linha&) { (void)c.consultar(todas, {}, [&](const Linha&) { ++pares; }); });
  }));
  EXPECT_EQ(pares, 16);

  b.exec("DROP TABLE x");
  auto semTabela = b.usar([&](Conexao& c) { return c.consultar(todas, {}, [](const Linha&) {}); });
  ASSERT_FALSE(semTabela);
  EXPECT_THAT(semTabela.error().texto, ::testing::HasSubstr("no such table: x"));
  b.exec("CREATE TABLE x (c, d)");
  auto semColuna = b.usar([&](Conexao& c) { return c.exec(inserir, {4}); });
  ASSERT_FALSE(semColuna);
  EXPECT_THAT(semColuna.error().texto, ::testing::HasSubstr("no column named a"));
  b.exec("INSERT INTO x VALUES (5, 6)");
  EXPECT_EQ(linhas(b, todas), (Tabela{{"5", "6"}}));

  // Its schema damaged under it by another connection: the store puts the
  // file aside at its next call, and the same texts write to the new file.
  b.somarTempo("k1", "pronta", em(instante), 5s);
  b.amostra("k1", em(instante), "{}");
  {
    sqlite3* outro = nullptr;
    ASSERT_EQ(sqlite3_open(arquivo().c_str(), &outro), SQLITE_OK);
    int versao = 0;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(outro, "PRAGMA schema_version", -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW) versao = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    const std::string estragar =
        "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'lixo' WHERE name = "
        "'amostras'; PRAGMA schema_version = " +
        std::to_string(versao + 1) + "; PRAGMA writable_schema = OFF;";
    ASSERT_EQ(sqlite3_exec(outro, estragar.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(outro);
    sqlite3_close(outro);
  }
  b.amostra("k1", em(instante, 5), "{}");  // finds the damage
  b.somarTempo("k1", "pronta", em(instante, 5), 7s);
  b.amostra("k1", em(instante, 10), "{\"nova\":1}");
  bool deLado = false;
  for (const auto& e : fs::directory_iterator(amb_.dados()))
    deLado = deLado || e.path().filename().string().starts_with("farm.db.ilegivel-");
  EXPECT_TRUE(deLado);
  EXPECT_EQ(linhas(b, "SELECT segundos FROM horas WHERE chave = 'k1'"), Tabela{{"7.0"}});
  EXPECT_EQ(linhas(b, "SELECT leitura FROM amostras"), Tabela{{"{\"nova\":1}"}});
  EXPECT_EQ(linhas(b, "PRAGMA integrity_check"), Tabela{{"ok"}});
}

TEST_F(Banco, ContasLocais) {
  bancoLocal b;
  const AcessoLocal ana{"ana", "Ana", "a1", "b1", 10000, true, "data:foto"};
  const AcessoLocal bia{"bia", "Bia", "a2", "b2", 20000, false, ""};
  ASSERT_TRUE(b.guardarAcessos({ana, bia}));
  EXPECT_EQ(b.quantosAcessos(), 2);
  EXPECT_EQ(b.acesso("ana"), ana);
  EXPECT_EQ(b.acesso("bia"), bia);
  EXPECT_EQ(b.acesso("Ana"), std::nullopt);
  EXPECT_EQ(linhas(b, "SELECT atualizado FROM acessos WHERE usuario = 'ana'"), Tabela{{quando(agora())}});

  // Only a stored 1 gives the right to configure.
  b.exec("UPDATE acessos SET pode_configurar = 2 WHERE usuario = 'ana'");
  EXPECT_FALSE(b.acesso("ana")->pode_configurar);

  // A batch with a statement that fails leaves the old accounts as they were.
  b.exec(
      "CREATE TRIGGER recusa BEFORE INSERT ON acessos WHEN new.usuario = 'mau' "
      "BEGIN SELECT RAISE(ABORT, 'conta recusada'); END");
  auto r = b.guardarAcessos({{"caio", "Caio", "a", "b", 10000, false, ""}, {"mau", "Mau", "a", "b", 10000, false, ""}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "conta recusada");
  EXPECT_EQ(b.quantosAcessos(), 2);
  EXPECT_EQ(b.acesso("caio"), std::nullopt);
  EXPECT_EQ(b.acesso("bia"), bia);

  ASSERT_TRUE(b.guardarAcessos({}));
  EXPECT_EQ(b.quantosAcessos(), 0);
}

TEST_F(Banco, LimparApagaEmLotesSoODetalheVelho) {
  bancoLocal b;
  b.loteDeLimpeza(3);
  auto velho = agora() - days(31);
  auto novo = agora() - days(29);
  // Counts below, at and above one statement's share.
  // Several printers, the empty key among them: the prune walks them one by one.
  const char* chaves[] = {"", "a", "k"};
  for (int i = 0; i < 10; i++) b.trocaDeSinal(chaves[i % 3], "", velho + seconds(i), {"pronta", "", "", ""});
  for (int i = 0; i < 6; i++) b.trocaDeSinal("k", "", novo + seconds(i), {"pronta", "", "", ""});
  for (int i = 0; i < 6; i++) b.amostra("k", velho + seconds(i), "{}");
  b.amostra("k", novo, "{}");
  for (int i = 0; i < 2; i++) {
    int64_t t = floor<seconds>(velho).time_since_epoch().count() + i;
    b.exec("INSERT INTO temperaturas VALUES ('k', ?, 'pronta', 1, 2, 3, 4, 5)", {t});
  }
  b.exec("INSERT INTO temperaturas VALUES ('k', ?, 'pronta', 1, 2, 3, 4, 5)",
         {floor<seconds>(novo).time_since_epoch().count()});
  std::string v = quando(velho).substr(0, 16), n = quando(novo).substr(0, 16);
  b.exec("INSERT INTO blocos VALUES ('k', ?, '{}', 1), ('j', ?, '{}', 0), ('k', ?, '{}', 1)", {v, v, n});
  b.somarTempo("k", "pronta", velho, 10s);
  b.exec("INSERT INTO alertas (chave, quando, tipo, texto) VALUES ('k', ?, 'erro', 'x')", {quando(velho)});
  b.exec("INSERT INTO aquecimentos VALUES ('k', ?, 20, 200, 90)", {quando(velho)});
  // An old row written after newer ones (a clock that went back), and an old print record.
  b.trocaDeSinal("k", "pronta", velho, {"imprimindo", "", "", ""});

  auto contar = [&] {
    Tabela t;
    for (const char* tabela :
         {"trocas", "amostras", "temperaturas", "blocos", "horas", "alertas", "aquecimentos", "impressoes"})
      t.push_back(linhas(b, std::string("SELECT count(*) FROM ") + tabela)[0]);
    return t;
  };
  auto tudo = contar();
  b.limpar(0);
  b.limpar(-3);
  EXPECT_EQ(contar(), tudo);

  b.limpar(30);
  EXPECT_EQ(contar(), (Tabela{{"6"}, {"1"}, {"1"}, {"2"}, {"1"}, {"1"}, {"1"}, {"1"}}));
  EXPECT_EQ(linhas(b, "SELECT chave, enviado FROM blocos ORDER BY chave"), (Tabela{{"j", "0"}, {"k", "1"}}));

  // Without a number of its own it reads the configuration's.
  b.limpar();
  EXPECT_EQ(linhas(b, "SELECT count(*) FROM trocas"), Tabela{{"6"}});
  EXPECT_TRUE(mudarConfig([](Config& c) { c.dias_de_detalhe = 1; }));
  b.limpar();
  EXPECT_EQ(linhas(b, "SELECT count(*) FROM trocas"), Tabela{{"0"}});
}

TEST_F(Banco, UmaEscritaQueFalhaVaiParaODiario) {
  bancoLocal b;
  b.exec("INSERT INTO nada VALUES (?)", {1});
  EXPECT_TRUE(logou("Banco local: no such table: nada"));
}

TEST_F(Banco, TamanhoEmMB) {
  bancoLocal b;
  EXPECT_LT(b.tamanhoMB(), 0.5);
  b.amostra("k", agora(), std::string(3 << 20, 'x'));
  double mb = b.tamanhoMB();
  EXPECT_GE(mb, 3.0);
  EXPECT_LT(mb, 3.2);
  EXPECT_DOUBLE_EQ(mb, std::round(mb * 10) / 10);
}

}  // namespace
}  // namespace zarvelo

namespace zarvelo {
namespace {

TEST_F(Banco, UmBlocoGuardadoDeNovoVoltaASerEnviado) {
  bancoLocal b(arquivo());
  blocoTemp bloco;
  bloco.inicio = brasilia(14, 5, 0);
  bloco.Sinais = {{"pronta", 300}};
  b.guardarBloco("p1", bloco);
  b.exec("UPDATE blocos SET enviado = 1");
  bloco.Alertas = 1;
  b.guardarBloco("p1", bloco);
  EXPECT_EQ(linhas(b, "SELECT inicio, enviado, dados FROM blocos"),
            (Tabela{{"2025-03-05T14:05", "0",
                     R"({"bico":{"n":0,"soma":0.0,"soma2":0.0,"min":0.0,"max":0.0},)"
                     R"("mesa":{"n":0,"soma":0.0,"soma2":0.0,"min":0.0,"max":0.0},)"
                     R"("camara":{"n":0,"soma":0.0,"soma2":0.0,"min":0.0,"max":0.0},)"
                     R"("bico_alvo":0.0,"mesa_alvo":0.0,"fora_bico_s":0.0,"fora_mesa_s":0.0,)"
                     R"("sinais":{"pronta":300.0},"alertas":1,"sinal":""})"}}));
}

// Photos live only until the portal has them; whatever it has not accepted keeps its own.
TEST_F(Banco, OQueOPortalAceitouNaoGuardaMaisFoto) {
  bancoLocal b(arquivo());
  const std::string jpeg("\xff\xd8jpeg", 6);
  int64_t enviado = b.guardarAlerta("k", agora(), "erro", "x", 0).value();
  int64_t pendente = b.guardarAlerta("k", agora(), "erro", "y", 0).value();
  int64_t atrasado = b.guardarAlerta("k", agora(), "erro", "z", 0).value();
  b.fotoDoAlerta(enviado, jpeg);
  b.fotoDoAlerta(pendente, jpeg);

  // Prints: closed and accepted; closed but changed after it was read; open.
  auto p1 = b.trocaDeSinal("k", "pronta", agora(), {"imprimindo", "", "a", ""});
  auto fechada = b.trocaDeSinal("k", "imprimindo", agora(), {"terminada", "", "a", ""});
  b.trocaDeSinal("j", "pronta", agora(), {"imprimindo", "", "b", ""});
  auto mudada = b.trocaDeSinal("j", "imprimindo", agora(), {"terminada", "", "b", ""});
  b.trocaDeSinal("i", "pronta", agora(), {"imprimindo", "", "c", ""});
  ASSERT_FALSE(p1);
  ASSERT_TRUE(fechada && mudada);
  b.fotoDaImpressao(*fechada, jpeg);
  b.fotoDaImpressao(*mudada, jpeg);
  b.exec("UPDATE impressoes SET foto = ? WHERE chave = 'i'", {jpeg});
  auto versoes = linhas(b, "SELECT id, versao FROM impressoes ORDER BY id");
  ASSERT_EQ(versoes, (Tabela{{"1", "3"}, {"2", "3"}, {"3", "1"}}));
  b.fotoDaImpressao(*mudada, jpeg);  // a new photo of that record while the batch was out

  b.telemetriaEnviada({{}, {enviado, atrasado}, {{1, 3}, {2, 3}, {3, 1}}});
  // The late photo step of an alert already sent stores nothing.
  b.fotoDoAlerta(atrasado, jpeg);
  EXPECT_EQ(linhas(b, "SELECT id, enviado, foto_pronta, foto IS NULL FROM alertas ORDER BY id"),
            (Tabela{{"1", "1", "1", "1"}, {"2", "0", "1", "0"}, {"3", "1", "1", "1"}}));
  EXPECT_EQ(linhas(b, "SELECT id, enviada, versao, length(foto) FROM impressoes ORDER BY id"),
            (Tabela{{"1", "3", "3", "NULL"}, {"2", "0", "4", "6"}, {"3", "1", "1", "6"}}));
  EXPECT_FALSE(logou("Banco local"));
}

TEST_F(Banco, AquecimentoComumDosUltimosDez) {
  bancoLocal b(arquivo());
  EXPECT_EQ(b.aquecimentoComum("p1", 210).n, 0);
  // Twelve heat-ups near 210, the two oldest far slower; one to a far target.
  for (int i = 0; i < 12; i++) b.aquecimento("p1", brasilia(10, i, 0), 25, 205, i < 2 ? 900 : 50 + i);
  b.aquecimento("p1", brasilia(11, 0, 0), 25, 250, 1000);
  auto a = b.aquecimentoComum("p1", 210);
  EXPECT_EQ(a.n, 10);
  EXPECT_DOUBLE_EQ(a.mediana, 57);  // 52..61: the upper middle of an even count
}

TEST_F(Banco, ResumoDaImpressao) {
  bancoLocal b(arquivo());
  const std::string inicio = "2025-03-05T14:00:00", fim = "2025-03-05T14:10:00";
  EXPECT_EQ(b.resumoDaImpressao("p1", inicio, fim), JsonOrdenado::object());
  auto t = [](int m, int s) { return brasilia(14, m, s); };
  b.temperatura("p1", t(0, 0), {"imprimindo", 200, 210, 0, 0, 0});  // the start itself counts
  b.temperatura("p1", t(5, 0), {"imprimindo", 0, 210, 60, 60, 0});  // a 0 counts for max only
  b.temperatura("p1", t(10, 0), {"imprimindo", 220.04, 210, 64, 60, 0});
  b.temperatura("p1", t(3, 0), {"pausada", 100, 210, 60, 60, 0});      // another status
  b.temperatura("p1", t(10, 1), {"imprimindo", 500, 210, 60, 60, 0});  // after the end
  b.temperatura("p2", t(4, 0), {"imprimindo", 500, 210, 60, 60, 0});   // another printer
  (void)b.guardarAlerta("p1", t(9, 59), "erro", "x", 0);
  (void)b.guardarAlerta("p1", t(10, 1), "erro", "x", 0);
  EXPECT_EQ(
      paraTexto(b.resumoDaImpressao("p1", inicio, fim)),
      R"({"leituras":3,"bico":{"media":210.0,"min":200.0,"max":220.0,"desvio":10.0},)"
      R"("mesa":{"media":62.0,"min":60.0,"max":64.0,"desvio":2.0},"fora_bico_s":30,"fora_mesa_s":10,"alertas":1})");
  // Open: up to now. A start that is not a time text: nothing.
  relogio_.avancar(hours(1));
  EXPECT_EQ(b.resumoDaImpressao("p1", inicio, "")["leituras"], 4);
  EXPECT_EQ(b.resumoDaImpressao("p1", "ontem", fim), JsonOrdenado::object());
}

// A print's summary takes the rows written while it ran, whatever the wall
// clock said meanwhile: rows timed before its start by a clock stepped back
// count, rows of before it or of another printer do not.
TEST_F(Banco, OResumoDaImpressaoSegueAsSuasLinhasComORelogioQueVolta) {
  bancoLocal b(arquivo());
  const auto m0 = monotono();
  const TemperaturaDaLinha linha{"imprimindo", 210, 210, 60, 60, 0};
  b.temperatura("k", em(instante - 20), linha);  // before the print
  b.trocaDeSinal("k", "pronta", em(instante), {"imprimindo", "", "peca.gcode", "", 0, m0});
  int escritas = 0;
  for (int s = 10; s <= 240; s += 10, escritas++) b.temperatura("k", em(instante + s), linha);
  // The wall clock steps back 300 s at 250 s.
  for (int s = 250; s <= 430; s += 10, escritas++) b.temperatura("k", em(instante + s - 300), linha);
  b.temperatura("j", em(instante + 100), linha);  // another printer
  auto aberta = b.impressoesParaEnviar(10, "");
  ASSERT_EQ(aberta.size(), 1u);
  EXPECT_EQ(b.resumoDaImpressao("k", aberta[0].inicio, "")["leituras"], escritas);
  b.trocaDeSinal("k", "imprimindo", em(instante + 140), {"terminada", "", "peca.gcode", "", -1, m0 + 440s});
  b.temperatura("k", em(instante + 150), linha);  // after its end
  auto i = b.impressoesParaEnviar(10, "9999");
  ASSERT_EQ(i.size(), 1u);
  EXPECT_EQ(i[0].fim, "2025-03-05T14:14:29");  // 440 s after its start
  EXPECT_EQ(b.resumoDaImpressao("k", i[0].inicio, i[0].fim)["leituras"], escritas);
}

TEST(Fuso, LerQuandoVoltaAoInstante) {
  auto t = Parede::time_point(seconds(1741194429));
  EXPECT_EQ(lerQuando(quando(t)), t);
  for (std::string_view ruim : {"", "2025-03-05 14:07:09", "2025-02-30T14:07:09", "2025-03-05T24:00:00",
                                "2025-03-05T14:07:0x", "2025-03-05T14:07:09Z"})
    EXPECT_FALSE(lerQuando(ruim)) << ruim;
}

}  // namespace
}  // namespace zarvelo

namespace zarvelo {
namespace {

blocoTemp umBloco(int64_t leituras, double imprimindo, double bico = 200) {
  blocoTemp b;
  b.inicio = brasilia(14, 5, 0);
  for (int64_t i = 0; i < leituras; i++) {
    b.Bico.n++;
    b.Bico.soma += bico;
    b.Bico.soma2 += bico * bico;
  }
  b.Bico.min = b.Bico.max = leituras ? bico : 0;
  b.Sinais = {{"imprimindo", imprimindo}};
  b.UltimoSinal = "imprimindo";
  return b;
}

// What a block stored again does to the one already there: a block that grew
// from it replaces it; one stored unchanged keeps its mark; one that does not
// hold it (the clock stepped back into a slot already sent) is merged with it.
TEST_F(Banco, UmBlocoNuncaDaLugarAUmMenor) {
  struct Caso {
    const char* nome;
    blocoTemp depois;
    int64_t n;
    double imprimindo, min;
    const char* enviado;
  };
  const Caso casos[] = {
      {"cresceu", umBloco(12, 60), 12, 60, 200, "0"},
      {"igual", umBloco(10, 50), 10, 50, 200, "1"},
      {"menor, de um relógio que voltou", umBloco(2, 10, 190), 12, 60, 190, "0"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::remove_all(amb_.dados());
    bancoLocal b;
    b.guardarBloco("p1", umBloco(10, 50));
    b.exec("UPDATE blocos SET enviado = 1");
    b.guardarBloco("p1", c.depois);
    auto guardado = b.blocoGuardado("p1", brasilia(14, 5, 0));
    ASSERT_TRUE(guardado);
    EXPECT_FALSE(guardado->ultimaLeitura);
    EXPECT_EQ(guardado->bloco.Bico.n, c.n);
    EXPECT_DOUBLE_EQ(guardado->bloco.Sinais["imprimindo"], c.imprimindo);
    EXPECT_DOUBLE_EQ(guardado->bloco.Bico.min, c.min);
    EXPECT_EQ(linhas(b, "SELECT enviado FROM blocos"), Tabela{{c.enviado}});
  }
}

// The open block is kept as it grows but never sent while a watch holds it;
// once no watch does (the program that kept it is gone), it is closed and sent.
TEST_F(Banco, UmBlocoAbertoSoVaiQuandoNinguemOSegura) {
  bancoLocal b(arquivo());
  const auto inicio = brasilia(14, 5, 0);
  const auto ultima = brasilia(14, 6, 40.5);
  b.guardarBlocoAberto("p1", umBloco(3, 15), brasilia(14, 6, 0));
  b.guardarBlocoAberto("p1", umBloco(5, 25), ultima);
  EXPECT_TRUE(b.blocosParaEnviar(10).empty());
  auto aberto = b.blocoGuardado("p1", inicio);
  ASSERT_TRUE(aberto && aberto->ultimaLeitura);
  EXPECT_EQ(*aberto->ultimaLeitura, floor<milliseconds>(ultima));
  EXPECT_EQ(aberto->bloco.Bico.n, 5);

  b.fecharBlocosLargados({{"p1", inicio}});
  EXPECT_TRUE(b.blocosParaEnviar(10).empty());
  b.fecharBlocosLargados({{"p2", inicio}});
  auto indo = b.blocosParaEnviar(10);
  ASSERT_EQ(indo.size(), 1u);
  EXPECT_EQ(indo[0].inicio, "2025-03-05T14:05");
  EXPECT_EQ(linhas(b, "SELECT count(*) FROM blocos_abertos"), Tabela{{"0"}});
  auto fechado = b.blocoGuardado("p1", inicio);
  ASSERT_TRUE(fechado);
  EXPECT_FALSE(fechado->ultimaLeitura);
  EXPECT_DOUBLE_EQ(fechado->bloco.Sinais["imprimindo"], 25);
}

// The first reading after a restart finds the print it left open: the same
// file with no less progress goes on as the same print; anything else is a
// new print, and the old one is closed as gone.
TEST_F(Banco, UmReinicioNaoParteAImpressao) {
  struct Caso {
    const char* nome;
    std::vector<MudancaDeSinal> depois;  // the readings after the restart, in turn
    Tabela impressoes;
    std::optional<int64_t> fechou = {};  // what the last of them gives for the end photo
  };
  const Caso casos[] = {
      {"segue", {{"imprimindo", "", "peca.gcode", "", 45}}, {{"peca.gcode", "", "1"}}},
      {"sem progresso conhecido", {{"imprimindo", "", "peca.gcode", "", -1}}, {{"peca.gcode", "", "1"}}},
      {"a primeira leitura falhou",
       {{"desligada", "", "", "sem resposta"}, {"imprimindo", "", "peca.gcode", "", 41}},
       {{"peca.gcode", "", "1"}}},
      {"começou de novo",
       {{"imprimindo", "", "peca.gcode", "", 2}},
       {{"peca.gcode", "sumiu", "2"}, {"peca.gcode", "", "1"}}},
      {"outro arquivo",
       {{"imprimindo", "", "outra.gcode", "", 60}},
       {{"peca.gcode", "sumiu", "2"}, {"outra.gcode", "", "1"}}},
      // The print ended while the program was down: the first reading closes it.
      {"terminou no reinício", {{"terminada", "", "peca.gcode", ""}}, {{"peca.gcode", "terminada", "2"}}, 1},
      {"parou com erro no reinício", {{"erro", "", "peca.gcode", "bico entupido"}}, {{"peca.gcode", "erro", "2"}}, 1},
      {"já pronta no reinício", {{"pronta", "", "", ""}}, {{"peca.gcode", "cancelada", "2"}}, 1},
      // Off says nothing of the print: it may still be printing.
      {"desligada no reinício", {{"desligada", "", "", "sem resposta"}}, {{"peca.gcode", "", "1"}}},
      {"desligada, depois terminada",
       {{"desligada", "", "", "sem resposta"}, {"terminada", "", "peca.gcode", ""}},
       {{"peca.gcode", "", "1"}}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::remove_all(amb_.dados());
    bancoLocal b;
    b.trocaDeSinal("k", "", em(instante), {"imprimindo", "", "peca.gcode", "", 10});
    b.amostra("k", em(instante, 30), R"({"sinal":"imprimindo","progresso":40})");
    std::string anterior;  // the restart: the live state is empty again
    std::optional<int64_t> fechou;
    for (size_t i = 0; i < c.depois.size(); i++) {
      fechou = b.trocaDeSinal("k", anterior, em(instante, 60 + 5 * double(i)), c.depois[i]);
      anterior = c.depois[i].sinal;
    }
    EXPECT_EQ(linhas(b, "SELECT arquivo, resultado, versao FROM impressoes ORDER BY id"), c.impressoes);
    EXPECT_EQ(fechou, c.fechou);
  }
}

// A print's length is measured on the monotonic clock: a wall clock stepped
// back (or forward) meanwhile neither shortens nor stretches it. A print this
// program did not see start ends at the reading's wall time.
TEST_F(Banco, OTempoDaImpressaoNaoSegueUmRelogioQueSalta) {
  struct Caso {
    const char* nome;
    int64_t salto;  // wall seconds the clock stepped while printing
    bool vistaComecar;
    const char* fim;
  };
  const Caso casos[] = {
      {"relógio para trás", -300, true, "2025-03-05T14:15:09"},
      {"relógio para a frente", 3600, true, "2025-03-05T14:15:09"},
      {"começou antes deste programa", -300, false, "2025-03-05T14:10:09"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::remove_all(amb_.dados());
    auto b = std::make_unique<bancoLocal>();
    const auto m0 = monotono();
    b->trocaDeSinal("k", "pronta", em(instante), {"imprimindo", "", "peca.gcode", "", 0, m0});
    if (!c.vistaComecar) b = std::make_unique<bancoLocal>();
    // 480 s of printing, the wall clock stepped by `salto`.
    const auto fecha = c.vistaComecar ? std::string_view("imprimindo") : std::string_view("");
    b->trocaDeSinal("k", fecha, em(instante + 480 + c.salto), {"terminada", "", "peca.gcode", "", -1, m0 + 480s});
    EXPECT_EQ(linhas(*b, "SELECT inicio, fim, resultado FROM impressoes"),
              (Tabela{{"2025-03-05T14:07:09", c.fim, "terminada"}}));
  }
}

}  // namespace
}  // namespace zarvelo

namespace zarvelo {
namespace {

// What a login costs for a name without an account: the rounds of the
// accounts that can log in, never those of one that cannot.
TEST_F(Banco, VoltasDosAcessos) {
  bancoLocal b(arquivo());
  EXPECT_EQ(b.voltasDosAcessos(10000, 10000000), 0);
  auto conta = [](std::string u, int64_t v) { return AcessoLocal{u, u, "aa", "bb", v, false, ""}; };
  ASSERT_TRUE(b.guardarAcessos({conta("a", 9999), conta("b", 10000), conta("c", 50000), conta("d", 20000000)}));
  EXPECT_EQ(b.voltasDosAcessos(10000, 10000000), 50000);
}

}  // namespace
}  // namespace zarvelo

namespace zarvelo {
namespace {

// A full disk for real (a small tmpfs): the failed writes are said once (the
// count comes a minute later), and writing goes on once there is room again.
TEST_F(Banco, DiscoCheioDizUmaLinhaEVoltaAGravar) {
  std::string porque;
  auto falhas = teste::numDiscoPequeno(
      amb_.dados(), 1 << 20,
      [&]() -> std::string {
        std::string f;
        bancoLocal b(arquivo());
        if (!b.abrir()) return "não abriu";
        teste::encherODisco(amb_.dados());
        limparDiario();
        const std::string grande(64 << 10, 'x');
        for (int i = 0; i < 30; ++i) b.amostra("k", em(instante, i), grande);
        auto l = linhasDoDiario();
        if (l.size() != 1 || l[0].find("Banco local: ") == std::string::npos ||
            l[0].find("repetido") != std::string::npos)
          f += "o diário ficou com " + std::to_string(l.size()) + " linhas: " + (l.empty() ? "" : l[0]) + "\n";
        fs::remove(amb_.dados() + "/enchimento");
        b.amostra("k", em(instante, 60), "{}");
        if (linhas(b, "SELECT count(*) FROM amostras WHERE leitura = '{}'") != Tabela{{"1"}})
          f += "com espaço não gravou\n";
        return f;
      },
      &porque);
  if (!falhas) GTEST_SKIP() << "sem disco pequeno neste sistema: " << porque;
  EXPECT_EQ(*falhas, "");
}

}  // namespace
}  // namespace zarvelo
