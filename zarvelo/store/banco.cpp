#include "zarvelo/store/banco.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <set>
#include <tuple>

#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

// The tables of the first version of the file, created when missing.
constexpr const char* primeiroLote = R"(
CREATE TABLE IF NOT EXISTS trocas (
  chave TEXT NOT NULL, quando TEXT NOT NULL, de TEXT NOT NULL, para TEXT NOT NULL,
  etapa TEXT NOT NULL DEFAULT '', arquivo TEXT NOT NULL DEFAULT '', erro TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS trocas_da_impressora ON trocas (chave, quando);
CREATE TABLE IF NOT EXISTS amostras (chave TEXT NOT NULL, quando TEXT NOT NULL, leitura TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS amostras_da_impressora ON amostras (chave, quando);
CREATE TABLE IF NOT EXISTS horas (
  chave TEXT NOT NULL, hora TEXT NOT NULL, sinal TEXT NOT NULL, segundos REAL NOT NULL,
  versao INTEGER NOT NULL DEFAULT 1, enviada INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (chave, hora, sinal));
CREATE INDEX IF NOT EXISTS horas_a_enviar ON horas (enviada) WHERE enviada < versao;
CREATE TABLE IF NOT EXISTS impressoes (
  id INTEGER PRIMARY KEY, chave TEXT NOT NULL, arquivo TEXT NOT NULL DEFAULT '', inicio TEXT NOT NULL,
  fim TEXT NOT NULL DEFAULT '', resultado TEXT NOT NULL DEFAULT '', enviada INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS acessos (
  usuario TEXT PRIMARY KEY, nome TEXT NOT NULL, sal TEXT NOT NULL, hash TEXT NOT NULL,
  voltas INTEGER NOT NULL, pode_configurar INTEGER NOT NULL DEFAULT 0, atualizado TEXT NOT NULL);
)";

// The tables added later, and the index that today's totals read by hour.
constexpr const char* segundoLote = R"(
CREATE TABLE IF NOT EXISTS temperaturas (
  chave TEXT NOT NULL, t INTEGER NOT NULL, sinal TEXT NOT NULL,
  bico REAL NOT NULL, bico_alvo REAL NOT NULL, mesa REAL NOT NULL, mesa_alvo REAL NOT NULL, camara REAL NOT NULL);
CREATE INDEX IF NOT EXISTS temperaturas_da_impressora ON temperaturas (chave, t);
CREATE TABLE IF NOT EXISTS blocos (
  chave TEXT NOT NULL, inicio TEXT NOT NULL, dados TEXT NOT NULL, enviado INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (chave, inicio));
CREATE INDEX IF NOT EXISTS blocos_a_enviar ON blocos (enviado) WHERE enviado = 0;
CREATE TABLE IF NOT EXISTS alertas (
  id INTEGER PRIMARY KEY, chave TEXT NOT NULL, quando TEXT NOT NULL, tipo TEXT NOT NULL, texto TEXT NOT NULL,
  valor REAL NOT NULL DEFAULT 0, foto BLOB, foto_pronta INTEGER NOT NULL DEFAULT 0,
  enviado INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS aquecimentos (
  chave TEXT NOT NULL, quando TEXT NOT NULL, de REAL NOT NULL, para REAL NOT NULL, segundos REAL NOT NULL);
CREATE INDEX IF NOT EXISTS aquecimentos_da_impressora ON aquecimentos (chave, quando);
CREATE INDEX IF NOT EXISTS horas_por_hora ON horas (hora);
CREATE TABLE IF NOT EXISTS blocos_abertos (
  chave TEXT NOT NULL, inicio TEXT NOT NULL, dados TEXT NOT NULL, ultima INTEGER NOT NULL,
  PRIMARY KEY (chave, inicio));
CREATE TABLE IF NOT EXISTS horas_ate (chave TEXT PRIMARY KEY, ate INTEGER NOT NULL, sinal TEXT NOT NULL);
)";

// Columns that files of older versions lack, in the order they were added.
struct ColunaNova {
  const char* tabela;
  const char* coluna;
  const char* definicao;
};
constexpr ColunaNova colunasNovasAntes[] = {
    {"acessos", "foto", "ALTER TABLE acessos ADD COLUMN foto TEXT NOT NULL DEFAULT ''"},
};
constexpr ColunaNova colunasNovasDepois[] = {
    {"impressoes", "versao", "ALTER TABLE impressoes ADD COLUMN versao INTEGER NOT NULL DEFAULT 1"},
    {"impressoes", "foto", "ALTER TABLE impressoes ADD COLUMN foto BLOB"},
    {"impressoes", "foto_pronta", "ALTER TABLE impressoes ADD COLUMN foto_pronta INTEGER NOT NULL DEFAULT 0"},
    {"blocos_abertos", "faixas", "ALTER TABLE blocos_abertos ADD COLUMN faixas TEXT NOT NULL DEFAULT ''"},
    // The temperature rows a print spans, by row number: rows are numbered in
    // the order they come, whatever the wall clock said. -1: not known.
    {"impressoes", "linha_de", "ALTER TABLE impressoes ADD COLUMN linha_de INTEGER NOT NULL DEFAULT -1"},
    {"impressoes", "linha_ate", "ALTER TABLE impressoes ADD COLUMN linha_ate INTEGER NOT NULL DEFAULT -1"},
};

Resultado<bool> temColuna(Conexao& c, const char* tabela, const char* coluna) {
  bool tem = false;
  auto r = c.consultar("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", {tabela, coluna},
                       [&](const Linha&) { tem = true; });
  if (!r) return falha(r.error());
  return tem;
}

// Adds only what is missing, so a current file is left as it is and any
// failure is a real one (a store without a column would lose every write to it).
Feito acrescentar(Conexao& c, std::span<const ColunaNova> colunas) {
  for (const auto& n : colunas) {
    auto tem = temColuna(c, n.tabela, n.coluna);
    if (!tem) return falha(tem.error());
    if (*tem) continue;
    if (auto r = c.exec(n.definicao); !r) return r;
  }
  return {};
}

Feito criarEsquema(Conexao& c) {
  if (auto r = c.lote(primeiroLote); !r) return r;
  if (auto r = acrescentar(c, colunasNovasAntes); !r) return r;
  if (auto r = c.lote(segundoLote); !r) return r;
  return acrescentar(c, colunasNovasDepois);
}

Feito emTransacao(Conexao& c, const std::function<Feito(Conexao&)>& fazer) {
  if (auto r = c.exec("BEGIN IMMEDIATE"); !r) return r;
  Feito r = fazer(c);
  if (r) r = c.exec("COMMIT");
  // A failed COMMIT can leave the transaction open: end it here, so the next
  // statement of another thread does not run inside it.
  if (!r && c.emTransacao()) (void)c.exec("ROLLBACK");
  return r;
}

bool ativa(std::string_view sinal) { return sinal == "imprimindo" || sinal == "pausada"; }

int64_t emMs(Parede::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A printer that says no print is running; "desligada" says nothing of it
// (an unreachable printer may still be printing).
bool encerrada(std::string_view sinal) { return sinal == "terminada" || sinal == "erro" || sinal == "pronta"; }

std::string_view resultadoDoFim(std::string_view novo) {
  if (novo == "terminada") return "terminada";
  if (novo == "erro") return "erro";
  if (novo == "desligada") return "desligou";
  return "cancelada";
}

}  // namespace

struct TravaEmFila::Vez {
  uint64_t numero;
  std::condition_variable cv;
};

void TravaEmFila::lock() {
  TravaMovel lk(m_);
  Vez eu{proximo_++, {}};
  if (servindo_ == eu.numero) return;
  fila_.push_back(&eu);
  eu.cv.wait(lk, [&]() REQUIRES(m_) { return servindo_ == eu.numero; });
  // Tickets are handed out in order, so the one served is always the first waiting.
  fila_.pop_front();
}

void TravaEmFila::unlock() {
  Trava g(m_);
  servindo_++;
  // Notified under the lock: the waiter cannot leave (and take its condition
  // with it) before the notification is done.
  if (!fila_.empty()) fila_.front()->cv.notify_one();
}

bancoLocal::bancoLocal(std::string caminho) : caminho_(std::move(caminho)) {}

namespace {

// Its kept statements finalized first: a connection closed with statements
// left stays open until they go.
void fechar(sqlite3*& db, Comandos& comandos) {
  if (db)
    while (sqlite3_stmt* st = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(st);
  comandos.esquecer();
  if (db) sqlite3_close_v2(db);
  db = nullptr;
}

}  // namespace

bancoLocal::~bancoLocal() {
  fechar(leitor_, comandosDoLeitor_);
  fechar(db_, comandos_);
}

void bancoLocal::fecharEscritor() { fechar(db_, comandos_); }

void bancoLocal::fecharLeitor() { fechar(leitor_, comandosDoLeitor_); }

bancoLocal& banco() {
  // Never destroyed: pool workers (the farm sync, the watch's photos) may still
  // be inside the store while the process exits. SQLite's log keeps the file
  // whole without a close.
  static bancoLocal* b = new bancoLocal;
  return *b;
}

namespace {

// A file SQLite says is no database, or damaged: opening it again gives the same.
bool ehDano(const Erro& e) {
  const int c = e.codigo & 0xff;
  return c == SQLITE_CORRUPT || c == SQLITE_NOTADB;
}

std::string dataEHora(const std::tm& t) {
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                     t.tm_sec);
}

}  // namespace

void bancoLocal::notarDano(const Erro& e) {
  if (ehDano(e)) danificado_ = true;
}

void bancoLocal::perdeu(const Erro& e) {
  notarDano(e);
  const auto agora = monotono();
  int64_t n;
  {
    Trava g(travaDasPerdas_);
    n = ++perdidas_;
    if (disse_ && agora - ultimaFala_ < entreFalas) return;
    disse_ = true;
    ultimaFala_ = agora;
    perdidas_ = 0;
  }
  if (n > 1)
    diz(fmt::format("Banco local: {} ({} gravações perdidas desde o último aviso)", e.texto, n));
  else
    diz("Banco local: " + e.texto);
}

Feito bancoLocal::abrirComTrava(bool leitorNaMao, bool outraVez) {
  if (db_ && !danificado_) return {};
  std::string caminho = caminho_;
  if (caminho.empty()) {
    std::string pasta = pastaDados();
    criarPastas(pasta, 0700);
    caminho = pasta + "/farm.db";
  }
  if (danificado_) {
    // Both connections let go of the file before it moves: the last one to
    // close would otherwise take the new file's log for its own.
    if (!leitorNaMao) {
      if (!travaDoLeitor_.try_lock())
        return falha(Erro(TipoDeErro::outro, "banco local danificado, à espera do leitor"));
      fecharLeitor();
      travaDoLeitor_.unlock();
    } else {
      travaDoLeitor_.afirmarQueEsta();
      fecharLeitor();
    }
    fecharEscritor();
    const std::string copia = caminho + ".ilegivel-" + dataEHora(horaLocal(agora()));
    if (std::rename(caminho.c_str(), copia.c_str()) != 0 && errno != ENOENT)
      return falha(Erro::deErrno(errno, "farm.db danificado"));
    (void)std::rename((caminho + "-wal").c_str(), (copia + "-wal").c_str());
    std::remove((caminho + "-shm").c_str());
    danificado_ = false;
    const size_t barra = copia.find_last_of('/');
    anotarErro("banco local ilegível, guardado em " + (barra == std::string::npos ? copia : copia.substr(barra + 1)) +
               "; começo um novo");
  }
  // Made owner-only before SQLite sees it: its log files take the file's mode.
  int fd = ::open(caminho.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return falha(Erro::deErrno(errno, "farm.db"));
  ::close(fd);

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(caminho.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  Conexao c(db);
  auto fechar = [&](Erro e) REQUIRES(trava_) {
    sqlite3_close_v2(db);
    if (ehDano(e)) {
      danificado_ = true;
      // Kept aside and a new file made at once: the caller gets a working store.
      if (outraVez)
        if (auto r = abrirComTrava(leitorNaMao, false); r) return r;
    }
    return Feito(falha(std::move(e)));
  };
  if (rc != SQLITE_OK) return fechar(c.erro(rc));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  if (auto r = c.exec("PRAGMA journal_mode = WAL"); !r) return fechar(r.error());
  // With the log, a sync at each checkpoint instead of at every commit: the
  // file stays whole through a power cut, which may take the last seconds of
  // writes with it; hundreds of printers write many small rows a second.
  if (auto r = c.exec("PRAGMA synchronous = NORMAL"); !r) return fechar(r.error());
  if (auto r = emTransacao(c, criarEsquema); !r) return fechar(r.error());
  db_ = db;
  aberto_ = caminho;
  ++geracao_;
  return {};
}

Feito bancoLocal::lerAParte(const std::function<Feito(Conexao&)>& fazer) {
  Trava g(travaDoLeitor_);
  // The writer made a new file (the old one was damaged): read that one.
  if (leitor_ && geracaoDoLeitor_ != geracao_.load()) fecharLeitor();
  if (!leitor_) {
    std::string caminho;
    uint64_t geracao;
    {
      // The writer opens first: it makes the file, its schema and its log.
      Trava gt(trava_);
      if (auto r = abrirComTrava(true); !r) return r;
      caminho = aberto_;
      geracao = geracao_.load();
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(caminho.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      Erro e = Conexao(db).erro(rc);
      sqlite3_close_v2(db);
      return falha(std::move(e));
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    leitor_ = db;
    geracaoDoLeitor_ = geracao;
  }
  Conexao c(leitor_, &comandosDoLeitor_);
  Feito r = fazer(c);
  if (!r) notarDano(r.error());
  return r;
}

Feito bancoLocal::abrir() {
  Trava g(trava_);
  return abrirComTrava();
}

Feito bancoLocal::usar(const std::function<Feito(Conexao&)>& fazer) {
  Trava g(trava_);
  if (auto r = abrirComTrava(); !r) return r;
  Conexao c = escritor();
  Feito r = fazer(c);
  if (!r) notarDano(r.error());
  return r;
}

Feito bancoLocal::transacao(const std::function<Feito(Conexao&)>& fazer) {
  Trava g(trava_);
  if (auto r = abrirComTrava(); !r) return r;
  Conexao c = escritor();
  Feito r = emTransacao(c, fazer);
  if (!r) notarDano(r.error());
  return r;
}

void bancoLocal::exec(std::string_view sql, const Valores& args) {
  Trava g(trava_);
  if (auto r = abrirComTrava(); !r) return perdeu(r.error());
  if (auto r = escritor().exec(sql, args); !r) perdeu(r.error());
}

namespace {

// Whether the printer's open print is the one this reading shows: the same
// file, and its progress not behind the last sample taken during it.
Resultado<bool> mesmaImpressao(Conexao& c, std::string_view chave, const MudancaDeSinal& l) {
  std::optional<std::pair<std::string, std::string>> aberta;  // file, start
  if (auto r = c.consultar(
          "SELECT arquivo, inicio FROM impressoes WHERE chave = ? AND fim = '' ORDER BY id DESC LIMIT 1", {chave},
          [&](const Linha& linha) {
            if (linha.inteira()) aberta.emplace(linha.texto(0), linha.texto(1));
          });
      !r)
    return falha(r.error());
  if (!aberta || aberta->first != l.arquivo) return false;
  if (l.progresso < 0) return true;
  std::optional<double> antes;
  if (auto r = c.consultar("SELECT json_extract(leitura, '$.progresso') FROM amostras "
                           "WHERE chave = ? AND quando >= ? ORDER BY quando DESC LIMIT 1",
                           {chave, aberta->second},
                           [&](const Linha& linha) {
                             if (!linha.nulo(0)) antes = linha.real(0);
                           });
      !r)
    return falha(r.error());
  return !antes || l.progresso >= *antes;
}

}  // namespace

std::optional<int64_t> bancoLocal::trocaDeSinal(std::string_view chave, std::string_view anterior,
                                                Parede::time_point tempo, const MudancaDeSinal& l) {
  auto r = gravarTroca(chave, anterior, tempo, l);
  return r ? *r : std::nullopt;
}

Resultado<std::optional<int64_t>> bancoLocal::gravarTroca(std::string_view chave, std::string_view anterior,
                                                          Parede::time_point tempo, const MudancaDeSinal& l) {
  std::optional<int64_t> fechada;
  const std::string t = quando(tempo);
  std::string_view novo = l.sinal;
  const Monotono::time_point m = l.monotono != Monotono::time_point{}
                                     ? l.monotono
                                     : monotono() + std::chrono::duration_cast<Monotono::duration>(tempo - agora());
  Trava g(trava_);
  if (auto r = abrirComTrava(); !r) {
    perdeu(r.error());
    return falha(r.error());
  }
  Conexao c = escritor();
  std::optional<InicioDaImpressao> aberta;
  auto r = emTransacao(c, [&](Conexao& c) REQUIRES(trava_) -> Feito {
    aberta.reset();
    if (auto r = c.exec("INSERT INTO trocas (chave, quando, de, para, etapa, arquivo, erro) VALUES (?,?,?,?,?,?,?)",
                        {chave, t, anterior, novo, l.etapa, l.arquivo, l.erro});
        !r)
      return r;
    auto abrirImpressao = [&]() -> Feito {
      if (auto r = c.exec("INSERT INTO impressoes (chave, arquivo, inicio, linha_de) "
                          "VALUES (?,?,?, (SELECT coalesce(max(rowid), 0) FROM temperaturas))",
                          {chave, l.arquivo, t});
          !r)
        return r;
      aberta = InicioDaImpressao{c.ultimoId(), tempo, m};
      return {};
    };
    // The end of the printer's open print: its start plus the time measured
    // since, when this program saw it start; the reading's time otherwise.
    auto fimDa = [&](int64_t id) REQUIRES(trava_) {
      auto it = inicios_.find(chave);
      if (it == inicios_.end() || it->second.id != id || m < it->second.monotono) return t;
      return quando(it->second.parede + std::chrono::duration_cast<Parede::duration>(m - it->second.monotono));
    };
    auto ultimaAberta = [&](std::optional<int64_t>& id) {
      return c.consultar("SELECT max(id) FROM impressoes WHERE chave = ? AND fim = ''", {chave},
                         [&](const Linha& linha) {
                           if (!linha.nulo(0)) id = linha.inteiro(0);
                         });
    };
    if (novo == "imprimindo" && anterior != "pausada") {
      // Still the print this program saw before it stopped: it goes on.
      if (auto segue = mesmaImpressao(c, chave, l); !segue)
        return falha(segue.error());
      else if (*segue)
        return {};
      // A print we never saw end (the program was off, the reading was lost) gives way to the new one.
      std::optional<int64_t> velha;
      if (auto r = ultimaAberta(velha); !r) return r;
      if (velha)
        if (auto r = c.exec("UPDATE impressoes SET fim = ?, resultado = 'sumiu', versao = versao + 1, "
                            "linha_ate = (SELECT coalesce(max(rowid), 0) FROM temperaturas) "
                            "WHERE chave = ? AND fim = ''",
                            {fimDa(*velha), chave});
            !r)
          return r;
      return abrirImpressao();
    }
    // The first reading after a start that finds the print over (it ended
    // while the program was not running) closes it as the change would have.
    if ((ativa(anterior) && !ativa(novo)) || (anterior.empty() && encerrada(novo))) {
      if (auto r = ultimaAberta(fechada); !r) return r;
      if (!fechada) return {};
      return c.exec(
          "UPDATE impressoes SET fim = ?, resultado = ?, versao = versao + 1, "
          "linha_ate = (SELECT coalesce(max(rowid), 0) FROM temperaturas) WHERE chave = ? AND fim = ''",
          {fimDa(*fechada), resultadoDoFim(novo), chave});
    }
    if (ativa(novo)) {
      // Paused (or resumed) with no print on record, as at the first reading
      // after start: the print still gets its record.
      int64_t abertas = 0;
      if (auto r = c.consultar("SELECT count(*) FROM impressoes WHERE chave = ? AND fim = ''", {chave},
                               [&](const Linha& linha) { abertas = linha.inteiro(0); });
          !r)
        return r;
      if (abertas == 0) return abrirImpressao();
    }
    return {};
  });
  if (!r) {
    perdeu(r.error());
    return falha(r.error());
  }
  if (aberta) inicios_.insert_or_assign(std::string(chave), *aberta);
  return fechada;
}

namespace {

// The span's pieces, split at the full hours of fusoBrasilia, upserted one row each.
Feito somarNaConexao(Conexao& c, std::string_view chave, std::string_view sinal, Parede::time_point inicio,
                     Parede::duration duracao) {
  auto fim = inicio + duracao;
  for (auto ponto = inicio; ponto < fim;) {
    auto corte = std::min(proximaHora(ponto), fim);
    double segundos = std::chrono::duration<double>(corte - ponto).count();
    if (auto r = c.exec("INSERT INTO horas (chave, hora, sinal, segundos) VALUES (?,?,?,?) "
                        "ON CONFLICT (chave, hora, sinal) DO UPDATE SET "
                        "segundos = segundos + excluded.segundos, versao = versao + 1",
                        {chave, horaDoFuso(ponto), sinal, segundos});
        !r)
      return r;
    ponto = corte;
  }
  return {};
}

constexpr const char* inserirAmostra = "INSERT INTO amostras (chave, quando, leitura) VALUES (?,?,?)";

}  // namespace

void bancoLocal::somarTempo(std::string_view chave, std::string_view sinal, Parede::time_point inicio,
                            Parede::duration duracao) {
  if (duracao <= Parede::duration::zero()) return;
  Trava g(trava_);
  if (auto r = abrirComTrava(); !r) return perdeu(r.error());
  Conexao c = escritor();
  auto r = emTransacao(c, [&](Conexao& c) { return somarNaConexao(c, chave, sinal, inicio, duracao); });
  if (!r) perdeu(r.error());
}

void bancoLocal::amostra(std::string_view chave, Parede::time_point tempo, std::string_view leituraJson) {
  exec(inserirAmostra, {chave, quando(tempo), leituraJson});
}

void bancoLocal::seguimentos(const std::vector<TempoParaSomar>& tempos,
                             const std::vector<AmostraParaGuardar>& amostras) {
  // Where each printer's hour totals now end, with the status from there on:
  // the next start counts the gap from there.
  struct Ate {
    std::string chave;
    Parede::time_point ate;
    std::string sinal;
  };
  std::vector<Ate> ates;
  {
    std::map<std::string_view, size_t> onde;
    for (const auto& x : tempos) {
      if (x.depois.empty()) continue;
      auto [it, novo] = onde.try_emplace(x.chave, ates.size());
      if (novo) ates.push_back({x.chave, {}, {}});
      ates[it->second].ate = x.inicio + std::max(x.duracao, Parede::duration::zero());
      ates[it->second].sinal = x.depois;
    }
  }
  // One commit for many readings instead of one per reading, in slices, so a
  // reader of the screen waits for one slice, never for a whole farm's cycle.
  // A slice that fails is lost, and the next one goes on.
  constexpr size_t porFatia = 128;
  const size_t nt = tempos.size(), na = amostras.size(), total = nt + na + ates.size();
  for (size_t i = 0; i < total;) {
    const size_t fim = std::min(total, i + porFatia);
    auto r = transacao([&](Conexao& c) -> Feito {
      for (size_t k = i; k < fim; ++k) {
        if (k < nt) {
          const auto& x = tempos[k];
          if (x.duracao > Parede::duration::zero())
            if (auto r = somarNaConexao(c, x.chave, x.sinal, x.inicio, x.duracao); !r) return r;
        } else if (k < nt + na) {
          const auto& x = amostras[k - nt];
          if (auto r = c.exec(inserirAmostra, {x.chave, quando(x.quando), x.leituraJson}); !r) return r;
        } else {
          const auto& x = ates[k - nt - na];
          if (auto r = c.exec("INSERT INTO horas_ate (chave, ate, sinal) VALUES (?,?,?) "
                              "ON CONFLICT (chave) DO UPDATE SET ate = excluded.ate, sinal = excluded.sinal",
                              {x.chave, emMs(x.ate), x.sinal});
              !r)
            return r;
        }
      }
      return {};
    });
    if (!r) perdeu(r.error());
    i = fim;
  }
}

std::optional<std::pair<Parede::time_point, std::string>> bancoLocal::horasContadasAte(std::string_view chave) {
  std::optional<std::pair<Parede::time_point, std::string>> ate;
  auto r = usar([&](Conexao& c) {
    return c.consultar("SELECT ate, sinal FROM horas_ate WHERE chave = ?", {chave}, [&](const Linha& l) {
      if (l.inteira()) ate.emplace(Parede::time_point(std::chrono::milliseconds(l.inteiro(0))), l.texto(1));
    });
  });
  if (!r) return {};
  return ate;
}

std::map<std::string, std::map<std::string, int64_t>> bancoLocal::tempoDeHoje() {
  std::map<std::string, std::map<std::string, int64_t>> tempos;
  std::string meiaNoite = quando(agora()).substr(0, 10) + "T00";
  auto r = lerAParte([&](Conexao& c) {
    return c.consultar(
        // Without the hint SQLite walks the whole key index for the grouping: a year of rows per call.
        "SELECT chave, sinal, sum(segundos) FROM horas INDEXED BY horas_por_hora WHERE hora >= ? GROUP BY chave, sinal",
        {meiaNoite}, [&](const Linha& l) {
          if (!l.inteira()) return;
          tempos[l.texto(0)][l.texto(1)] = static_cast<int64_t>(l.real(2));
        });
  });
  if (!r) return {};
  return tempos;
}

std::vector<HoraParaEnviar> bancoLocal::horasParaEnviar(int limite) {
  std::vector<HoraParaEnviar> horas;
  auto r = usar([&](Conexao& c) {
    return c.consultar(
        "SELECT chave, hora, sinal, segundos, versao FROM horas WHERE enviada < versao ORDER BY hora LIMIT ?",
        {std::max(limite, 0)}, [&](const Linha& l) {
          if (!l.inteira()) return;
          horas.push_back({l.texto(0), l.texto(1), l.texto(2), l.real(3), l.inteiro(4)});
        });
  });
  if (!r) return {};
  return horas;
}

void bancoLocal::horasEnviadas(const std::vector<HoraParaEnviar>& horas) {
  if (horas.empty()) return;
  Trava g(trava_);
  if (auto r = abrirComTrava(); !r) return perdeu(r.error());
  Conexao c = escritor();
  auto r = emTransacao(c, [&](Conexao& c) -> Feito {
    for (const auto& h : horas)
      if (auto r = c.exec("UPDATE horas SET enviada = ? WHERE chave = ? AND hora = ? AND sinal = ? AND versao = ?",
                          {h.versao, h.chave, h.hora, h.sinal, h.versao});
          !r)
        return r;
    return {};
  });
  if (!r) perdeu(r.error());
}

void bancoLocal::limpar() { limpar(copiaDaConfig().dias_de_detalhe); }

void bancoLocal::limpar(int dias) {
  if (dias <= 0) return;
  auto corte = agora() - std::chrono::days(dias);
  std::string texto = quando(corte);
  int64_t unix = std::chrono::floor<std::chrono::seconds>(corte).time_since_epoch().count();
  struct Poda {
    const char* tabela;
    const char* velha;  // the condition of a row to go, on ?2
    Valor corte;
  };
  const Poda podas[] = {
      {"trocas", "quando < ?2", texto},
      {"amostras", "quando < ?2", texto},
      {"temperaturas", "t < ?2", unix},
      {"blocos", "inicio < ?2 AND enviado = 1", texto},
  };
  // Every statement touches at most `lote_` rows and the lock is let go between
  // statements, so the other threads get the connection while a big prune runs.
  // One step under the lock; false when the step found nothing more to do.
  auto passo = [&](const std::function<bool(Conexao&)>& fazer) {
    Trava g(trava_);
    if (!abrirComTrava()) return false;
    Conexao c = escritor();
    return fazer(c);
  };
  auto falhou = [this](const Feito& r) {
    if (!r) perdeu(r.error());
    return !r;
  };
  for (const auto& p : podas) {
    const std::string t = p.tabela;
    // Rows are written in time order, so the old ones lead the table: take
    // them range by range of row numbers, in the table's own order, until a
    // range holds none.
    const std::string porFaixa = "DELETE FROM " + t + " WHERE rowid >= ?1 AND rowid < ?1 + ?3 AND " + p.velha;
    std::optional<int64_t> faixa;
    while (passo([&](Conexao& c) {
      if (!faixa) {
        auto r = c.consultar("SELECT min(rowid) FROM " + t, {}, [&](const Linha& l) {
          if (!l.nulo(0)) faixa = l.inteiro(0);
        });
        return !falhou(r) && faixa.has_value();
      }
      if (falhou(c.exec(porFaixa, {*faixa, p.corte, lote_}))) return false;
      *faixa += lote_;
      return c.mudancas() > 0;
    })) {
    }

    // What is left out of order (a clock that went back), printer by printer
    // through the (chave, time) index: a seek each, cheap when nothing is left.
    const std::string porChave = "DELETE FROM " + t + " WHERE rowid IN (SELECT rowid FROM " + t +
                                 " WHERE chave = ?1 AND " + p.velha + " LIMIT ?3)";
    const std::string primeira = "SELECT min(chave) FROM " + t;
    const std::string seguinte = primeira + " WHERE chave > ?";
    std::optional<std::string> chave;
    while (passo([&](Conexao& c) {
      auto proximaChave = [&](const std::string& sql, const Valores& args) {
        std::optional<std::string> k;
        auto r = c.consultar(sql, args, [&](const Linha& l) {
          if (!l.nulo(0)) k = l.texto(0);
        });
        chave = falhou(r) ? std::nullopt : std::move(k);
        return chave.has_value();
      };
      // "" sorts first, so the first key is asked for without `>`.
      if (!chave) return proximaChave(primeira, {});
      if (falhou(c.exec(porChave, {*chave, p.corte, lote_}))) return false;
      if (c.mudancas() >= lote_) return true;
      return proximaChave(seguinte, {*chave});
    })) {
    }
  }
}

Feito bancoLocal::guardarAcessos(const std::vector<AcessoLocal>& acessos) {
  std::string t = quando(agora());
  // After the commit (or the rollback): a reader of the old number asks again.
  struct Depois {
    std::atomic<uint64_t>& v;
    ~Depois() { ++v; }
  } depois{versaoDosAcessos_};
  return transacao([&](Conexao& c) -> Feito {
    if (auto r = c.exec("DELETE FROM acessos"); !r) return r;
    for (const auto& a : acessos)
      if (auto r = c.exec("INSERT OR REPLACE INTO acessos "
                          "(usuario, nome, sal, hash, voltas, pode_configurar, atualizado, foto) "
                          "VALUES (?,?,?,?,?,?,?,?)",
                          {a.usuario, a.nome, a.sal, a.hash, a.voltas, a.pode_configurar ? 1 : 0, t, a.foto});
          !r)
        return r;
    return {};
  });
}

std::optional<AcessoLocal> bancoLocal::acesso(std::string_view usuario) {
  std::optional<AcessoLocal> achado;
  // Every request of a screen's session asks this.
  auto r = lerAParte([&](Conexao& c) {
    return c.consultar("SELECT usuario, nome, sal, hash, voltas, pode_configurar, foto FROM acessos WHERE usuario = ?",
                       {usuario}, [&](const Linha& l) {
                         if (!l.inteira()) return;
                         achado = AcessoLocal{l.texto(0),   l.texto(1),        l.texto(2), l.texto(3),
                                              l.inteiro(4), l.inteiro(5) == 1, l.texto(6)};
                       });
  });
  if (!r) return {};
  return achado;
}

int64_t bancoLocal::voltasDosAcessos(int64_t minimo, int64_t maximo) {
  int64_t n = 0;
  auto r = usar([&](Conexao& c) {
    return c.consultar("SELECT max(voltas) FROM acessos WHERE voltas BETWEEN ? AND ?", {minimo, maximo},
                       [&](const Linha& l) {
                         if (!l.nulo(0)) n = l.inteiro(0);
                       });
  });
  return r ? n : 0;
}

int64_t bancoLocal::quantosAcessos() {
  int64_t n = 0;
  auto r = lerAParte([&](Conexao& c) {
    return c.consultar("SELECT count(*) FROM acessos", {}, [&](const Linha& l) { n = l.inteiro(0); });
  });
  return r ? n : 0;
}

// --- temperature watch ---------------------------------------------------------

namespace {

// To 0.1, halves away from zero.
double umaCasa(double v) { return std::round(v * 10.0) / 10.0; }

int64_t unix(Parede::time_point t) { return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count(); }

Valor fotoOuNulo(const std::optional<std::string>& foto) {
  if (!foto || foto->empty()) return nullptr;
  return Blob{*foto};
}

// A number from a column that may be null.
struct sqlNum {
  double v = 0;
  bool ok = false;
  void Scan(const Linha& l, int i) {
    if (l.nulo(i)) {
      v = 0;
      ok = false;
    } else if (l.tipo(i) == Linha::Tipo::inteiro || l.tipo(i) == Linha::Tipo::real) {
      v = l.real(i);
      ok = true;
    }
  }
};

}  // namespace

namespace {

std::string inicioDoTexto(Parede::time_point t) { return quando(t).substr(0, 16); }

void juntar(somaTemp& a, const somaTemp& b) {
  if (b.n == 0) return;
  a.min = a.n == 0 ? b.min : std::min(a.min, b.min);
  a.max = a.n == 0 ? b.max : std::max(a.max, b.max);
  a.n += b.n;
  a.soma += b.soma;
  a.soma2 += b.soma2;
}

// Whether `novo` holds everything `velho` holds: it grew from it.
bool cobre(const blocoTemp& novo, const blocoTemp& velho) {
  constexpr double folga = 1e-6;
  if (novo.Bico.n < velho.Bico.n || novo.Mesa.n < velho.Mesa.n || novo.Camara.n < velho.Camara.n) return false;
  if (novo.Alertas < velho.Alertas || novo.ForaBicoS < velho.ForaBicoS - folga ||
      novo.ForaMesaS < velho.ForaMesaS - folga)
    return false;
  for (const auto& [sinal, s] : velho.Sinais) {
    auto it = novo.Sinais.find(sinal);
    if ((it == novo.Sinais.end() ? 0.0 : it->second) < s - folga) return false;
  }
  return true;
}

// Two sets of readings of one slot as one block; the targets and the last
// status are the newer set's.
blocoTemp juntos(blocoTemp velho, const blocoTemp& novo) {
  juntar(velho.Bico, novo.Bico);
  juntar(velho.Mesa, novo.Mesa);
  juntar(velho.Camara, novo.Camara);
  velho.BicoAlvo = novo.BicoAlvo;
  velho.MesaAlvo = novo.MesaAlvo;
  velho.ForaBicoS += novo.ForaBicoS;
  velho.ForaMesaS += novo.ForaMesaS;
  for (const auto& [sinal, s] : novo.Sinais) velho.Sinais[sinal] += s;
  velho.Alertas += novo.Alertas;
  velho.UltimoSinal = novo.UltimoSinal;
  return velho;
}

// A block that is over goes to `blocos`, to be sent, and leaves `blocos_abertos`.
Feito fecharBloco(Conexao& c, std::string_view chave, const std::string& inicio, const blocoTemp& bloco) {
  std::optional<std::pair<std::string, int64_t>> antes;  // dados, enviado
  if (auto r = c.consultar("SELECT dados, enviado FROM blocos WHERE chave = ? AND inicio = ?", {chave, inicio},
                           [&](const Linha& l) {
                             if (l.inteira()) antes.emplace(l.texto(0), l.inteiro(1));
                           });
      !r)
    return r;
  std::string dados = paraTexto(bloco);
  Feito r;
  if (!antes) {
    r = c.exec("INSERT INTO blocos (chave, inicio, dados) VALUES (?,?,?)", {chave, inicio, dados});
  } else if (antes->first != dados) {
    blocoTemp velho;
    if (lerObjetoDeTexto(antes->first, velho) && !cobre(bloco, velho)) dados = paraTexto(juntos(velho, bloco));
    r = c.exec("UPDATE blocos SET dados = ?, enviado = 0 WHERE chave = ? AND inicio = ?", {dados, chave, inicio});
  }
  if (!r) return r;
  return c.exec("DELETE FROM blocos_abertos WHERE chave = ? AND inicio = ?", {chave, inicio});
}

}  // namespace

void bancoLocal::guardarBloco(std::string_view chave, const blocoTemp& bloco) {
  auto r = transacao([&](Conexao& c) { return fecharBloco(c, chave, inicioDoTexto(bloco.inicio), bloco); });
  if (!r) perdeu(r.error());
}

void bancoLocal::guardarBlocoAberto(std::string_view chave, const blocoTemp& bloco, Parede::time_point ultimaLeitura,
                                    std::string_view faixas) {
  // 0 would read as "no reading".
  exec(
      "INSERT INTO blocos_abertos (chave, inicio, dados, ultima, faixas) VALUES (?,?,?,max(?, 1),?) "
      "ON CONFLICT (chave, inicio) DO UPDATE SET dados = excluded.dados, ultima = excluded.ultima, "
      "faixas = excluded.faixas",
      {chave, inicioDoTexto(bloco.inicio), paraTexto(bloco), emMs(ultimaLeitura), faixas});
}

std::optional<BlocoNoBanco> bancoLocal::blocoGuardado(std::string_view chave, Parede::time_point inicio) {
  std::optional<BlocoNoBanco> achado;
  const std::string texto = inicioDoTexto(inicio);
  auto r = usar([&](Conexao& c) -> Feito {
    auto ler = [&](const Linha& l, bool aberto) {
      BlocoNoBanco b;
      if (!l.inteira() || !lerObjetoDeTexto(l.texto(0), b.bloco)) return;
      b.bloco.inicio = inicio;
      if (aberto) {
        b.ultimaLeitura = Parede::time_point(std::chrono::milliseconds(l.inteiro(1)));
        b.faixas = l.texto(2);
      }
      achado = std::move(b);
    };
    if (auto r = c.consultar("SELECT dados, ultima, faixas FROM blocos_abertos WHERE chave = ? AND inicio = ?",
                             {chave, texto}, [&](const Linha& l) { ler(l, true); });
        !r || achado)
      return r;
    return c.consultar("SELECT dados FROM blocos WHERE chave = ? AND inicio = ?", {chave, texto},
                       [&](const Linha& l) { ler(l, false); });
  });
  if (!r) return {};
  return achado;
}

void bancoLocal::fecharBlocosLargados(const std::vector<std::pair<std::string, Parede::time_point>>& emUso) {
  std::set<std::pair<std::string, std::string>> usados;
  for (const auto& [chave, inicio] : emUso) usados.emplace(chave, inicioDoTexto(inicio));
  auto r = transacao([&](Conexao& c) -> Feito {
    std::vector<std::tuple<std::string, std::string, blocoTemp>> largados;
    if (auto r = c.consultar("SELECT chave, inicio, dados FROM blocos_abertos", {},
                             [&](const Linha& l) {
                               if (!l.inteira() || usados.contains({l.texto(0), l.texto(1)})) return;
                               blocoTemp b;
                               // An unreadable copy still goes, or it would be tried forever.
                               (void)lerObjetoDeTexto(l.texto(2), b);
                               largados.emplace_back(l.texto(0), l.texto(1), std::move(b));
                             });
        !r)
      return r;
    for (const auto& [chave, inicio, b] : largados)
      if (auto r = fecharBloco(c, chave, inicio, b); !r) return r;
    return {};
  });
  if (!r) perdeu(r.error());
}

void bancoLocal::temperatura(std::string_view chave, Parede::time_point t, const TemperaturaDaLinha& v) {
  exec("INSERT INTO temperaturas (chave, t, sinal, bico, bico_alvo, mesa, mesa_alvo, camara) VALUES (?,?,?,?,?,?,?,?)",
       {chave, unix(t), v.sinal, umaCasa(v.bico), umaCasa(v.bicoAlvo), umaCasa(v.mesa), umaCasa(v.mesaAlvo),
        umaCasa(v.camara)});
}

AquecimentoComum bancoLocal::aquecimentoComum(std::string_view chave, double alvo) {
  std::vector<double> segundos;
  auto r = usar([&](Conexao& c) {
    return c.consultar(
        "SELECT segundos FROM aquecimentos WHERE chave = ? AND para BETWEEN ? AND ? "
        "ORDER BY quando DESC LIMIT 10",
        {chave, alvo - 20, alvo + 20}, [&](const Linha& l) {
          if (l.inteira()) segundos.push_back(l.real(0));
        });
  });
  if (!r || segundos.empty()) return {};
  std::sort(segundos.begin(), segundos.end());
  return {static_cast<int64_t>(segundos.size()), segundos[segundos.size() / 2]};
}

void bancoLocal::aquecimento(std::string_view chave, Parede::time_point t, double de, double para, double segundos) {
  exec("INSERT INTO aquecimentos (chave, quando, de, para, segundos) VALUES (?,?,?,?,?)",
       {chave, quando(t), umaCasa(de), umaCasa(para), segundos});
}

Resultado<int64_t> bancoLocal::guardarAlerta(std::string_view chave, Parede::time_point t, std::string_view tipo,
                                             std::string_view texto, double valor) {
  int64_t id = 0;
  auto r = usar([&](Conexao& c) -> Feito {
    if (auto r = c.exec("INSERT INTO alertas (chave, quando, tipo, texto, valor) VALUES (?,?,?,?,?)",
                        {chave, quando(t), tipo, texto, umaCasa(valor)});
        !r)
      return r;
    id = c.ultimoId();
    return {};
  });
  if (!r) return falha(r.error());
  return id;
}

void bancoLocal::fotoDoAlerta(int64_t id, const std::optional<std::string>& foto) {
  // An alert already sent without it (its step ran past the wait) keeps no photo
  // that nothing would ever read.
  exec("UPDATE alertas SET foto = CASE WHEN enviado = 0 THEN ? END, foto_pronta = 1 WHERE id = ?",
       {fotoOuNulo(foto), id});
}

void bancoLocal::fotoDaImpressao(int64_t id, const std::optional<std::string>& foto) {
  exec("UPDATE impressoes SET foto = ?, foto_pronta = 1, versao = versao + 1 WHERE id = ?", {fotoOuNulo(foto), id});
}

// --- telemetry and curves --------------------------------------------------------

std::vector<BlocoGuardado> bancoLocal::blocosParaEnviar(int limite) {
  std::vector<BlocoGuardado> blocos;
  auto r = usar([&](Conexao& c) {
    return c.consultar("SELECT chave, inicio, dados FROM blocos WHERE enviado = 0 ORDER BY inicio LIMIT ?",
                       {std::max(limite, 0)}, [&](const Linha& l) {
                         if (l.inteira()) blocos.push_back({l.texto(0), l.texto(1), l.texto(2)});
                       });
  });
  if (!r) return {};
  return blocos;
}

std::vector<AlertaGuardado> bancoLocal::alertasParaEnviar(int limite, std::string_view corte) {
  std::vector<AlertaGuardado> alertas;
  auto r = usar([&](Conexao& c) {
    return c.consultar(
        "SELECT id, chave, quando, tipo, texto, valor, foto FROM alertas "
        "WHERE enviado = 0 AND (foto_pronta = 1 OR quando < ?) ORDER BY id LIMIT ?",
        {corte, std::max(limite, 0)}, [&](const Linha& l) {
          // Only the photo may be null.
          for (int i = 0; i < 6; i++)
            if (l.nulo(i)) return;
          alertas.push_back({l.inteiro(0), l.texto(1), l.texto(2), l.texto(3), l.texto(4), l.real(5), l.bytes(6)});
        });
  });
  if (!r) return {};
  return alertas;
}

std::vector<ImpressaoGuardada> bancoLocal::impressoesParaEnviar(int limite, std::string_view corte) {
  std::vector<ImpressaoGuardada> impressoes;
  auto r = usar([&](Conexao& c) {
    return c.consultar(
        "SELECT id, chave, arquivo, inicio, fim, resultado, versao, foto FROM impressoes "
        "WHERE enviada < versao AND (fim = '' OR foto_pronta = 1 OR fim < ?) ORDER BY id LIMIT ?",
        {corte, std::max(limite, 0)}, [&](const Linha& l) {
          for (int i = 0; i < 7; i++)
            if (l.nulo(i)) return;
          impressoes.push_back(
              {l.inteiro(0), l.texto(1), l.texto(2), l.texto(3), l.texto(4), l.texto(5), l.inteiro(6), l.bytes(7)});
        });
  });
  if (!r) return {};
  return impressoes;
}

void bancoLocal::telemetriaEnviada(const TelemetriaAceita& a) {
  if (a.blocos.empty() && a.alertas.empty() && a.impressoes.empty()) return;
  // One transaction for the batch: a commit per row would cost a sync each.
  // A failure is only logged; the rows are then sent again.
  auto r = transacao([&](Conexao& c) -> Feito {
    for (const auto& b : a.blocos)
      if (auto r = c.exec("UPDATE blocos SET enviado = 1 WHERE chave = ? AND inicio = ? AND dados = ?",
                          {b.chave, b.inicio, b.dados});
          !r)
        return r;
    // Photos are kept only to be sent: once the portal has one, it goes, or the
    // file would grow by a photo per alert and per print forever. An open print
    // keeps its own, since its close sends the record again.
    for (int64_t id : a.alertas)
      if (auto r = c.exec("UPDATE alertas SET enviado = 1, foto = NULL WHERE id = ?", {id}); !r) return r;
    for (const auto& [id, versao] : a.impressoes)
      if (auto r = c.exec("UPDATE impressoes SET enviada = ?1, foto = CASE WHEN fim = '' THEN foto END "
                          "WHERE id = ?2 AND versao = ?1",
                          {versao, id});
          !r)
        return r;
    return {};
  });
  if (!r) perdeu(r.error());
}

JsonOrdenado bancoLocal::resumoDaImpressao(std::string_view chave, std::string_view inicio, std::string_view fim) {
  auto de = lerQuando(inicio);
  if (!de) return JsonOrdenado::object();
  auto ate = lerQuando(fim);
  if (!ate) ate = agora();
  sqlNum q[14];
  bool lida = false;
  auto r = usar([&](Conexao& c) -> Feito {
    // The rows its record marks, when it marks them: a wall clock that
    // stepped meanwhile moves no row in or out.
    int64_t linhaDe = -1, linhaAte = -1;
    if (auto r = c.consultar(
            "SELECT linha_de, linha_ate FROM impressoes WHERE chave = ? AND inicio = ? ORDER BY id DESC LIMIT 1",
            {chave, inicio},
            [&](const Linha& l) {
              if (!l.inteira()) return;
              linhaDe = l.inteiro(0);
              linhaAte = l.inteiro(1);
            });
        !r)
      return r;
    const std::string onde = linhaDe >= 0 ? "rowid > ?2 AND (?3 < 0 OR rowid <= ?3)" : "t BETWEEN ?2 AND ?3";
    const Valores args = linhaDe >= 0 ? Valores{chave, linhaDe, std::string(fim).empty() ? int64_t(-1) : linhaAte}
                                      : Valores{chave, unix(*de), unix(*ate)};
    return c.consultar(
        "SELECT count(*), "
        "avg(nullif(bico, 0)), min(nullif(bico, 0)), avg(CASE WHEN bico <> 0 THEN bico * bico END), max(bico), "
        "avg(nullif(mesa, 0)), min(nullif(mesa, 0)), avg(CASE WHEN mesa <> 0 THEN mesa * mesa END), max(mesa), "
        "sum(bico_alvo > 0 AND abs(bico - bico_alvo) > 5.0), sum(mesa_alvo > 0 AND abs(mesa - mesa_alvo) > 3.0) "
        "FROM temperaturas WHERE chave = ?1 AND " +
            onde + " AND sinal = 'imprimindo'",
        args, [&](const Linha& l) {
          for (int i = 0; i < 11; i++) q[i].Scan(l, i);
          lida = true;
        });
  });
  if (!r || !lida || q[0].v <= 0) return JsonOrdenado::object();
  auto temperatura = [&](int i) {
    double media = q[i].v, quadrados = q[i + 2].v;
    double variancia = quadrados - media * media;
    return JsonOrdenado{{"media", umaCasa(media)},
                        {"min", umaCasa(q[i + 1].v)},
                        {"max", umaCasa(q[i + 3].v)},
                        {"desvio", umaCasa(variancia > 0 ? std::sqrt(variancia) : 0.0)}};
  };
  int64_t alertas = 0;
  (void)usar([&](Conexao& c) {
    return c.consultar("SELECT count(*) FROM alertas WHERE chave = ? AND quando BETWEEN ? AND ?",
                       {chave, inicio, quando(*ate)}, [&](const Linha& l) { alertas = l.inteiro(0); });
  });
  JsonOrdenado resumo = JsonOrdenado::object();
  resumo["leituras"] = static_cast<int64_t>(q[0].v);
  resumo["bico"] = temperatura(1);
  resumo["mesa"] = temperatura(5);
  resumo["fora_bico_s"] = 10 * static_cast<int64_t>(q[9].v);
  resumo["fora_mesa_s"] = 10 * static_cast<int64_t>(q[10].v);
  resumo["alertas"] = alertas;
  return resumo;
}

std::vector<PontoDaCurva> bancoLocal::curva(std::string_view chave, int64_t desde, int64_t ate, int64_t passos) {
  if (ate < desde) return {};
  int64_t passo = std::max<int64_t>(passos > 0 ? (ate - desde) / passos : 0, 10);
  std::vector<PontoDaCurva> pontos;
  auto r = usar([&](Conexao& c) {
    return c.consultar(
        "SELECT min(t), avg(bico), max(bico_alvo), avg(mesa), max(mesa_alvo), avg(camara) "
        "FROM temperaturas WHERE chave = ?1 AND t BETWEEN ?2 AND ?3 "
        "GROUP BY (t - ?2) / ?4 ORDER BY min(t)",
        {chave, desde, ate, passo}, [&](const Linha& l) {
          if (!l.inteira()) return;
          PontoDaCurva p;
          p[0] = static_cast<double>(l.inteiro(0));
          for (int i = 1; i < 6; i++) p[i] = umaCasa(l.real(i));
          pontos.push_back(p);
        });
  });
  if (!r) return {};
  return pontos;
}

double bancoLocal::tamanhoMB() {
  int64_t paginas = 0, tamanho = 0;
  auto r = lerAParte([&](Conexao& c) {
    (void)c.consultar("PRAGMA page_count", {}, [&](const Linha& l) { paginas = l.inteiro(0); });
    (void)c.consultar("PRAGMA page_size", {}, [&](const Linha& l) { tamanho = l.inteiro(0); });
    return Feito{};
  });
  if (!r) return 0;
  return std::round(static_cast<double>(paginas) * static_cast<double>(tamanho) / 1048576.0 * 10.0) / 10.0;
}

}  // namespace zarvelo
