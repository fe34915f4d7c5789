#include "zarvelo/core/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "zarvelo/core/chaves.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/selo.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

// Sealed texts by field, each with the plain value it seals: an unchanged
// value is written with the sealed text it already had, not sealed again.
using SelosFeitos = std::map<std::string, std::pair<std::string, std::string>>;

// What the last write left on disk, so that the next write need not read the
// file back to learn its weight. Known only while the file is the one we wrote
// (same path, inode, size and modification time).
struct NoDisco {
  std::string caminho;
  dev_t dispositivo = 0;
  ino_t inode = 0;
  off_t tamanho = -1;
  timespec mudou{};
  int peso = 0;
};

// The live configuration and what goes with it. Lock order: the file lock,
// then the configuration lock.
struct Loja {
  Mutex travaDoArquivo;
  Mutex trava ACQUIRED_AFTER(travaDoArquivo);
  Config atual GUARDED_BY(trava);
  SelosFechados fechados GUARDED_BY(trava);
  std::atomic<bool> travada{false};
  std::atomic<bool> falhando{false};  // the last write failed (and was logged)
  std::atomic<uint64_t> geracao{0};   // one more at every change of `atual`
  SelosFeitos selos GUARDED_BY(travaDoArquivo);
  std::optional<NoDisco> noDisco GUARDED_BY(travaDoArquivo);
};

bool mesmoArquivo(const NoDisco& d, const std::string& caminho, const struct stat& st) {
  return d.caminho == caminho && d.dispositivo == st.st_dev && d.inode == st.st_ino && d.tamanho == st.st_size &&
         d.mudou.tv_sec == st.st_mtim.tv_sec && d.mudou.tv_nsec == st.st_mtim.tv_nsec;
}

Loja& loja() {
  static Loja l;
  return l;
}

// Set while this thread runs a change function: the configuration lock is then
// held here, and taking it again would hang the thread.
thread_local bool mudando = false;

void reentrada(const char* quem) {
#ifndef NDEBUG
  std::fprintf(stderr, "%s chamado de dentro de mudarConfig\n", quem);
  std::abort();
#else
  anotarErro(fmt::format("{} chamado de dentro de mudarConfig", quem));
#endif
}

// Every credential of a configuration, with the name of its field. Records in
// lists are named by what identifies them, not by position, so a sealed text
// that did not open follows its device when the list changes.
template <class C, class F>
void paraCadaSegredo(C& c, F&& f) {
  f(c.chave, std::string("chave"));
  f(c.segredo, std::string("segredo"));
  for (auto& i : c.impressoras) f(i.senha, "impressoras/" + i.chave + "/senha");
  for (auto& k : c.cameras) {
    f(k.senha, "cameras/" + k.chave + "/senha");
    f(k.senha_tapo, "cameras/" + k.chave + "/senha_tapo");
  }
  for (auto& s : c.seguranca) f(s.senha, fmt::format("seguranca/{}:{}/senha", s.ip, s.porta));
  for (auto& b : c.bambu_nuvem) f(b.codigo, "bambu_nuvem/" + b.serie + "/codigo");
}

struct Leitura {
  Config c;
  Feito resultado;
  bool temCasas = false;
  bool nada = false;  // no JSON object at all: nothing of it could be read
  SelosFechados fechados;
  SelosFeitos selos;  // the sealed texts that opened, for the next write
};

// The configuration is this program's own text, and its maps grow with the
// workshop (names of 300,000 devices have been seen): its pieces are bounded
// far above a peer's answer, its depth as any other.
inline constexpr size_t pecasMaximasDaConfig = 4'000'000;
// Its records are bounded by those pieces alone: a cap on what its maps'
// entries cost would cut a workshop's real names.
constexpr LimitesDoJson limitesDaConfig{.pecas = pecasMaximasDaConfig, .entradas = SIZE_MAX, .porByte = SIZE_MAX};

Leitura lerTexto(std::string_view texto) {
  Leitura l;
  auto j = analisarJson(texto, limitesDaConfig);
  if (!j) {
    l.resultado = falha(j.error());
    l.nada = true;
    return l;
  }
  l.nada = !j->is_object();
  if (j->is_object())
    for (auto it = j->begin(); it != j->end(); ++it)
      if (iguaisSemCaixa(it.key(), "casas") && !it.value().is_null()) l.temCasas = true;
  l.resultado = lerDeJson(*j, l.c, limitesDaConfig);
  paraCadaSegredo(l.c, [&](std::string& v, const std::string& nome) {
    if (!selado(v)) return;  // plain, from a file written before sealing
    auto aberto = abrirSelo(v);
    if (aberto) {
      l.selos[nome] = {*aberto, v};
      v = std::move(*aberto);
    } else {
      l.fechados[nome] = std::move(v);
      v.clear();
    }
  });
  return l;
}

std::string dataCompacta(const std::tm& t) {
  return fmt::format("{:04}{:02}{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}
std::string dataEHora(const std::tm& t) {
  return fmt::format("{}-{:02}{:02}{:02}", dataCompacta(t), t.tm_hour, t.tm_min, t.tm_sec);
}

std::string nomeSemPasta(const std::string& caminho) {
  size_t p = caminho.find_last_of('/');
  return p == std::string::npos ? caminho : caminho.substr(p + 1);
}

void guardarIlegivel(const std::string& arquivo, const std::string& bytes, const Erro& erro) {
  const std::string copia = arquivo + ".ilegivel-" + dataEHora(horaLocal(agora()));
  (void)gravarArquivo(copia, bytes);
  anotarErro("configuração ilegível (" + erro.texto + "), guardada em " + nomeSemPasta(copia));
}

}  // namespace

std::string arquivoDaConfig() { return pastaDados() + "/balanca.json"; }

namespace {

// The written form; with `selos`, values sealed before are reused when unchanged
// and the cache ends holding exactly this configuration's sealed texts.
std::string textoSelado(const Config& c, const SelosFechados& fechados, SelosFeitos* selos) {
  Config s = c;
  bool ok = true;
  SelosFeitos novos;
  paraCadaSegredo(s, [&](std::string& v, const std::string& nome) {
    if (v.empty()) {
      auto it = fechados.find(nome);
      if (it != fechados.end()) v = it->second;
      return;
    }
    if (selos) {
      auto it = selos->find(nome);
      if (it != selos->end() && it->second.first == v) {
        v = it->second.second;
        novos.insert(*it);
        return;
      }
    }
    auto r = selar(v);
    if (!r) {
      ok = false;
      return;
    }
    if (selos) novos[nome] = {v, *r};
    v = std::move(*r);
  });
  if (!ok) return {};
  if (selos) *selos = std::move(novos);
  return paraTexto(s, 2);
}

// A copy keeps the credentials the way the file keeps them now: sealed. A file
// written before sealing (or by hand) holds them in the clear, and a copy
// made of its bytes would keep them so for days. Nothing when they cannot be
// sealed (no machine key): a copy in the clear is not made.
std::optional<std::string> comoCopia(const std::string& bytes) {
  Leitura l = lerTexto(bytes);
  bool claro = false;
  paraCadaSegredo(l.c, [&](std::string& v, const std::string& nome) {
    if (!v.empty() && !l.selos.count(nome)) claro = true;
  });
  if (!claro) return bytes;
  std::string selado = textoSelado(l.c, l.fechados, nullptr);
  if (selado.empty()) return std::nullopt;
  return selado;
}

// Once a run: the copies left by an older program, credentials in the clear,
// are sealed in place, keeping the time they were made (which orders them).
std::atomic<bool> copiasConferidas{false};
void selarCopiasAntigas() {
  if (copiasConferidas.exchange(true)) return;
  const std::string pasta = pastaDados();
  std::vector<std::string> nomes;
  nomesNaPasta(pasta, nomes);
  for (const auto& n : nomes) {
    if (!comecaCom(n, "balanca.json.dia-") && !comecaCom(n, "balanca.json.antes-de-esvaziar-")) continue;
    const std::string c = pasta + "/" + n;
    struct stat st {};
    auto lido = lerArquivo(c);
    if (!lido || ::stat(c.c_str(), &st) != 0) continue;
    auto copia = comoCopia(*lido);
    if (!copia || *copia == *lido) continue;
    if (!gravarArquivo(c, *copia)) continue;
    struct timespec t[2] = {st.st_atim, st.st_mtim};
    (void)::utimensat(AT_FDCWD, c.c_str(), t, 0);
  }
}

// The daily and before-empty copies of the file on disk, which is read only
// when a copy is due or when it is not the file the last write left.
void guardarCopias(const Config& aGravar, std::optional<NoDisco>* conhecido) {
  selarCopiasAntigas();
  const std::string arquivo = arquivoDaConfig();
  struct stat st {};
  if (::stat(arquivo.c_str(), &st) != 0) return;  // no file: nothing to keep
  std::optional<std::string> bytes;
  int peso = 0;
  if (conhecido && *conhecido && mesmoArquivo(**conhecido, arquivo, st)) {
    peso = (*conhecido)->peso;
  } else {
    auto lido = lerArquivo(arquivo);
    if (!lido || aparar(*lido).empty()) return;
    // Only the weight matters here, so the credentials stay sealed.
    Config noDisco;
    if (!lerDeTexto(*lido, noDisco, limitesDaConfig)) return;
    peso = pesoDaConfig(noDisco);
    bytes = std::move(*lido);
  }
  std::optional<std::string> selada;
  auto osBytes = [&]() -> const std::string* {
    if (!bytes) {
      auto lido = lerArquivo(arquivo);
      if (!lido) return nullptr;
      bytes = std::move(*lido);
    }
    if (!selada) selada = comoCopia(*bytes);
    return selada ? &*selada : nullptr;
  };
  const std::tm hoje = horaLocal(agora());

  if (peso >= 1 && pesoDaConfig(aGravar) == 0) {
    const std::string copia = arquivo + ".antes-de-esvaziar-" + dataEHora(hoje);
    if (const std::string* b = osBytes()) {
      (void)gravarArquivo(copia, *b);
      anotarErro(fmt::format("a configuração ia ficar vazia (tinha {} itens): cópia em {}", peso, nomeSemPasta(copia)));
    }
  }

  if (peso != 0) {
    const std::string dia = arquivo + ".dia-" + dataCompacta(hoje);
    struct stat ds {};
    if (::stat(dia.c_str(), &ds) != 0) {
      // The older copies by when they were made, oldest first. Names follow the
      // clock, which may be behind the newest copy (a wrong date at boot).
      const std::string pasta = pastaDados();
      std::vector<std::string> nomes;
      std::vector<std::pair<struct timespec, std::string>> dias;  // when made, path
      nomesNaPasta(pasta, nomes);
      for (const auto& n : nomes) {
        struct stat cs {};
        const std::string c = pasta + "/" + n;
        if (comecaCom(n, "balanca.json.dia-") && ::stat(c.c_str(), &cs) == 0) dias.emplace_back(cs.st_mtim, c);
      }
      using Copia = std::pair<struct timespec, std::string>;
      auto antes = [](const Copia& a, const Copia& b) {
        return std::tie(a.first.tv_sec, a.first.tv_nsec, a.second) <
               std::tie(b.first.tv_sec, b.first.tv_nsec, b.second);
      };
      std::sort(dias.begin(), dias.end(), antes);
      bool feita = false;
      if (const std::string* b = osBytes()) feita = gravarArquivo(dia, *b).has_value();
      if (feita && !dias.empty() && ::stat(dia.c_str(), &ds) == 0 && !antes(dias.back(), Copia{ds.st_mtim, dia})) {
        // Made after every other copy: dated so, whatever the clock says.
        struct timespec t[2] = {{0, UTIME_OMIT}, {dias.back().first.tv_sec + 1, 0}};
        (void)::utimensat(AT_FDCWD, dia.c_str(), t, 0);
      }
      const size_t ficam = feita ? 6 : 7;
      for (size_t i = 0; i + ficam < dias.size(); ++i) std::remove(dias[i].second.c_str());
    }
  }
}

}  // namespace

std::string textoDaConfig(const Config& c, const SelosFechados& fechados) { return textoSelado(c, fechados, nullptr); }

Feito configDoTexto(std::string_view texto, Config& c, SelosFechados* fechados) {
  Leitura l = lerTexto(texto);
  c = std::move(l.c);
  if (fechados) *fechados = std::move(l.fechados);
  return l.resultado;
}

namespace {

// The newest daily copy that reads whole, read as the file itself is; its name too.
std::optional<std::pair<std::string, Leitura>> copiaDoDia() {
  const std::string pasta = pastaDados();
  std::vector<std::string> nomes;
  nomesNaPasta(pasta, nomes);
  std::vector<std::pair<struct timespec, std::string>> dias;  // when made, name
  for (const auto& n : nomes) {
    struct stat cs {};
    if (comecaCom(n, "balanca.json.dia-") && ::stat((pasta + "/" + n).c_str(), &cs) == 0 && S_ISREG(cs.st_mode))
      dias.emplace_back(cs.st_mtim, n);
  }
  std::sort(dias.begin(), dias.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first.tv_sec, a.first.tv_nsec, a.second) > std::tie(b.first.tv_sec, b.first.tv_nsec, b.second);
  });
  for (const auto& [_, nome] : dias) {
    auto lido = lerArquivo(pasta + "/" + nome);
    if (!lido) continue;
    Leitura l = lerTexto(*lido);
    if (l.resultado) return std::pair{nome, std::move(l)};
  }
  return std::nullopt;
}

}  // namespace

void lerConfig() {
  Loja& e = loja();
  const std::string arquivo = arquivoDaConfig();

  // Another program may hold the file for a moment (an antivirus, a backup).
  // The retries run without the configuration lock: nothing waits on it for 10 s.
  Resultado<std::string> lido = lerArquivo(arquivo);
  for (int i = 0; i < 10 && !lido && lido.error().codigo != ENOENT; ++i) {
    dormir(1s);
    lido = lerArquivo(arquivo);
  }

  Config atual;
  SelosFechados fechados;
  SelosFeitos selos;
  bool temCasas = false, travada = false;
  std::optional<Leitura> l;
  if (!lido && lido.error().codigo != ENOENT) {
    anotarErro("não consegui ler a configuração: " + lido.error().texto +
               " (não gravo por cima até o programa abrir de novo)");
    travada = true;
  } else if (lido) {
    l = lerTexto(*lido);
    if (!l->resultado) guardarIlegivel(arquivo, *lido, l->resultado.error());
  }
  // A file that cannot be read leaves the farm, its pairing and the screen's
  // secret in the newest daily copy that can. One with a field of the wrong
  // type still holds the rest, and is kept.
  if (travada || (l && l->nada))
    if (auto copia = copiaDoDia()) {
      anotarErro("configuração ilegível: carreguei a cópia " + copia->first);
      l = std::move(copia->second);
    }
  if (l) {
    atual = std::move(l->c);
    fechados = std::move(l->fechados);
    selos = std::move(l->selos);
    temCasas = l->temCasas;
    if (!fechados.empty()) {
      std::string campos;
      for (const auto& [nome, _] : fechados) campos += (campos.empty() ? "" : ", ") + nome;
      anotarErro(
          fmt::format("{} valores protegidos da configuração não abriram neste computador ({}); "
                      "ficam guardados como estavam",
                      fechados.size(), campos));
    }
  }

  if (atual.segredo.empty()) atual.segredo = hexAleatorio(16);
  if (!temCasas) atual.casas = 3;
  if (atual.papel.empty()) atual.papel = "estacao";

  {
    Trava arq(e.travaDoArquivo);
    e.selos = std::move(selos);
    e.noDisco.reset();
  }
  Trava g(e.trava);
  e.atual = std::move(atual);
  ++e.geracao;
  e.fechados = std::move(fechados);
  if (travada) e.travada = true;
}

namespace {

Erro travadaAteAbrir() {
  return Erro(TipoDeErro::proibido, "a configuração não é gravada até o programa abrir de novo");
}

// A failed write is said on the screen's log every time (the log folds
// repeats) and in the error log once while writes keep failing.
Erro falhaDeGravar(Loja& e, Erro erro) {
  diz(erro.texto);
  if (!e.falhando.exchange(true)) anotarErro(erro.texto);
  return erro;
}

// `noDisco`, when given, tells whether a failure was the file's write itself.
Feito gravarComTrava(Loja& e, bool* noDisco = nullptr) REQUIRES(e.travaDoArquivo) {
  Config copia;
  SelosFechados fechados;
  {
    // Only the copy is taken under the configuration lock; readers do not
    // wait for the sealing and the writing.
    Trava g(e.trava);
    copia = e.atual;
    fechados = e.fechados;
  }
  const std::string texto = textoSelado(copia, fechados, &e.selos);
  if (texto.empty()) {
    // Writing the credentials in the clear is not an option; the next change tries again.
    return falha(
        falhaDeGravar(e, Erro(TipoDeErro::proibido,
                              "não consegui criar a chave que protege as senhas: a configuração não foi gravada")));
  }
  const std::string arquivo = arquivoDaConfig();
  criarPastas(pastaDados(), 0700);
  guardarCopias(copia, &e.noDisco);
  e.noDisco.reset();
  if (auto g = gravarArquivo(arquivo, texto, arquivo + ".novo"); !g) {
    if (noDisco) *noDisco = true;
    // The kind stays `outro`: what failed is the write, whatever errno said about a path.
    return falha(falhaDeGravar(
        e, Erro(TipoDeErro::outro, "não consegui gravar a configuração: " + g.error().texto, g.error().codigo)));
  }
  e.falhando = false;
  struct stat st {};
  if (::stat(arquivo.c_str(), &st) == 0)
    e.noDisco = NoDisco{arquivo, st.st_dev, st.st_ino, st.st_size, st.st_mtim, pesoDaConfig(copia)};
  return {};
}

}  // namespace

Feito gravarConfig() {
  Loja& e = loja();
  if (mudando) {
    reentrada("gravarConfig");  // the outer mudarConfig writes when its change returns
    return {};
  }
  if (e.travada) return falha(travadaAteAbrir());
  Trava arq(e.travaDoArquivo);
  return gravarComTrava(e);
}

Feito mudarConfig(const std::function<void(Config&)>& mudar) {
  Loja& e = loja();
  if (mudando) {
    // This thread already holds the lock: apply in place, the outer call writes.
    reentrada("mudarConfig");
    e.trava.afirmarQueEsta();
    mudar(e.atual);
    ++e.geracao;
    return {};
  }
  // The file lock from the change to the end of its write: a change whose
  // write failed is taken back before any other change or write can build on it.
  Trava arq(e.travaDoArquivo);
  Config antes;
  {
    Trava g(e.trava);
    mudando = true;
    struct Fim {
      ~Fim() { mudando = false; }
    } fim;
    antes = e.atual;
    mudar(e.atual);
    ++e.geracao;
  }
  // Blocked until the next start, or no key to seal with: the change lives in
  // memory, as it always did, since no write could ever keep it.
  if (e.travada) return falha(travadaAteAbrir());
  bool noDisco = false;
  Feito r = gravarComTrava(e, &noDisco);
  if (!r && noDisco) {
    // The person was told it was not saved: it is not kept either.
    Trava g(e.trava);
    e.atual = std::move(antes);
    ++e.geracao;
  }
  return r;
}

uint64_t geracaoDaConfig() { return loja().geracao.load(); }

Config copiaDaConfig() {
  Loja& e = loja();
  if (mudando) {
    reentrada("copiaDaConfig");
    e.trava.afirmarQueEsta();
    return e.atual;
  }
  Trava g(e.trava);
  return e.atual;
}

void reiniciarConfig() {
  Loja& e = loja();
  Trava arq(e.travaDoArquivo);
  Trava g(e.trava);
  e.atual = Config{};
  ++e.geracao;
  e.fechados.clear();
  e.travada = false;
  e.falhando = false;
  e.selos.clear();
  e.noDisco.reset();
  copiasConferidas = false;
}

bool configTravada() { return loja().travada; }

// --- copies --------------------------------------------------------------------

int pesoDaConfig(const Config& c) {
  int n = static_cast<int>(c.seguranca.size() + c.cameras.size());
  for (const auto& i : c.impressoras)
    if (i.marca != "bambu") ++n;
  return n;
}

std::pair<Config, bool> lerConfigDoArquivo(const std::string& caminho) {
  // A copy in another folder (another user's home) is taken only when it is ours alone.
  const size_t barra = caminho.find_last_of('/');
  const bool deFora = barra == std::string::npos || !mesmaPasta(caminho.substr(0, barra), pastaDados());
  auto b = lerArquivo(caminho, deFora);
  if (!b || aparar(*b).empty()) return {Config{}, false};
  Config c;
  bool ok = configDoTexto(*b, c).has_value();
  return {std::move(c), ok};
}

void guardarCopiasDaConfig(const Config& aGravar) { guardarCopias(aGravar, nullptr); }

std::vector<std::string> configsGuardadas() {
  const std::string pasta = pastaDados();
  std::vector<std::string> nomes;
  nomesNaPasta(pasta, nomes);
  std::vector<std::string> r;
  for (std::string_view padrao : {"balanca.json.dia-", "balanca.json.antes-de-esvaziar-", "balanca.json.ilegivel-"})
    for (const auto& n : nomes)
      if (comecaCom(n, padrao)) r.push_back(pasta + "/" + n);
  if (std::binary_search(nomes.begin(), nomes.end(), "balanca.json.novo")) r.push_back(pasta + "/balanca.json.novo");
  for (const auto& p : pastasAntigas()) {
    const std::string c = p + "/balanca.json";
    // A file there that is not ours alone is not a copy of ours.
    struct stat st {};
    const bool falta = ::lstat(c.c_str(), &st) != 0 && errno == ENOENT;
    if (!mesmaPasta(p, pasta) && (falta || arquivoSoNosso(c))) r.push_back(c);
  }
  return r;
}

}  // namespace zarvelo
