#include "zarvelo/core/pastas.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "zarvelo/core/diario.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {

namespace {

std::string variavel(const char* nome) {
  const char* v = std::getenv(nome);
  return v ? std::string(v) : std::string();
}

bool ehPasta(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string raizComum() {
  std::string r = variavel("ProgramData");
  return r.empty() ? std::string("/var/lib") : r;
}

std::string raizDoUsuario() {
  std::string r = variavel("LOCALAPPDATA");
  if (!r.empty()) return r;
  r = variavel("XDG_DATA_HOME");
  if (!r.empty()) return r;
  std::string casa = variavel("HOME");
  if (casa.empty()) casa = "/root";
  return casa + "/.local/share";
}

std::string pastaDe(const std::string& caminho) {
  size_t p = caminho.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return caminho.substr(0, p);
}

bool sincronizarPasta(const std::string& pasta) {
  int fd = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool escreverTudo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string raizDasCasas() {
  std::string r = variavel("ZARVELO_CASAS");
  return r.empty() ? std::string("/home") : r;
}

// Ours alone: owned by the user we run as, and nobody else may write it. What
// another user could write (or own) is theirs to plant, and we may be root.
bool soNosso(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0; }

// A folder we may take files from: every folder from the home down is a real
// folder (no link followed), ours alone, inside a homes folder that nobody
// else may rename things in.
bool pastaSoNossa(const std::string& casas, const std::string& casa, std::string_view resto) {
  struct stat st {};
  if (::lstat(casas.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
      (st.st_mode & 022) != 0)
    return false;
  std::string p = casas + "/" + casa;
  for (;;) {
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !soNosso(st)) return false;
    if (resto.empty()) return true;
    size_t barra = resto.find('/', 1);
    std::string_view parte = resto.substr(0, barra);
    p += parte;
    resto = barra == std::string_view::npos ? std::string_view() : resto.substr(barra);
  }
}

// The other users' folders, in name order; false when the homes cannot be
// listed. Only those that are ours alone (a root agent may be asked to take a
// configuration planted in any user's home).
bool pastasDosOutros(std::vector<std::string>& saida) {
  std::vector<std::string> casas;
  const std::string raiz = raizDasCasas();
  if (!nomesNaPasta(raiz, casas)) return false;
  for (const auto& c : casas) {
    if (pastaSoNossa(raiz, c, "/.local/share/Zarvelo")) saida.push_back(raiz + "/" + c + "/.local/share/Zarvelo");
  }
  return true;
}

// Copies a tree into `destino`, owner-only. Only folders and regular files that
// are ours alone are taken: a link or a special file must not make us read (as
// root) what it points at, nor block on a pipe, and what someone else could
// write is not ours to adopt.
void copiarArvore(const std::string& origem, const std::string& destino, bool raiz) {
  std::vector<std::string> nomes;
  DIR* d = ::opendir(origem.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") nomes.push_back(std::move(n));
  }
  ::closedir(d);
  for (const auto& n : nomes) {
    const std::string de = origem + "/" + n;
    const std::string para = destino + "/" + n;
    struct stat st {};
    if (::lstat(de.c_str(), &st) != 0 || !soNosso(st)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (raiz && n == "janela") continue;  // the window's data stays with its user
      if (!criarPastas(para, 0700)) continue;
      copiarArvore(de, para, false);
    } else if (S_ISREG(st.st_mode)) {
      auto bytes = lerArquivo(de, true);
      if (!bytes) continue;
      (void)gravarArquivo(para, *bytes);
    }
  }
}

}  // namespace

std::string pastaComum() { return raizComum() + "/Zarvelo"; }
std::string pastaDoUsuario() { return raizDoUsuario() + "/Zarvelo"; }

std::string pastaDados() {
  std::string c = pastaComum();
  if (ehPasta(c)) return c;
  return pastaDoUsuario();
}

std::vector<std::string> pastasDaChaveDaMaquina() {
  // The key must not travel with a copy of the data folder, so it lives beside it;
  // one place for both folders, so that settings moved between them still open.
  return {raizComum() + "/Zarvelo-chave", raizDoUsuario() + "/Zarvelo-chave"};
}

bool nomesNaPasta(const std::string& pasta, std::vector<std::string>& nomes) {
  DIR* d = ::opendir(pasta.c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    nomes.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(nomes.begin(), nomes.end());
  return true;
}

bool mesmaPasta(std::string_view a, std::string_view b) {
  auto limpa = [](std::string_view p) {
    std::string s = std::filesystem::path(p).lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  return iguaisSemCaixa(limpa(a), limpa(b));
}

bool arquivoSoNosso(const std::string& caminho, struct stat* st) {
  struct stat proprio {};
  if (!st) st = &proprio;
  return ::lstat(caminho.c_str(), st) == 0 && S_ISREG(st->st_mode) && soNosso(*st);
}

std::vector<std::string> pastasAntigas() {
  std::vector<std::string> r{pastaDoUsuario()};
  pastasDosOutros(r);
  return r;
}

void prepararPastaComum() {
  const std::string comum = pastaComum();
  if (comum.empty() || !ehPasta(comum)) return;
  struct stat st {};
  if (::lstat((comum + "/balanca.json").c_str(), &st) == 0) return;

  std::string melhor;
  long long tempoMelhor = 0;
  for (const auto& p : pastasAntigas()) {
    if (!arquivoSoNosso(p + "/balanca.json", &st)) continue;
    long long t = static_cast<long long>(st.st_mtim.tv_sec);
    if (t > 0 && t > tempoMelhor) {
      tempoMelhor = t;
      melhor = p;
    }
  }
  if (melhor.empty() || mesmaPasta(melhor, comum)) return;
  copiarArvore(melhor, comum, true);
  anotarErro("configuração trazida de " + melhor + " para a pasta comum");
}

Resultado<std::string> lerArquivo(const std::string& caminho) { return lerArquivo(caminho, false); }

Resultado<std::string> lerArquivo(const std::string& caminho, bool soDesteUsuario) {
  // Never blocking on what stands in a file's place (a named pipe, a device),
  // and never following a link put there: every file read here is one the
  // program writes itself, always as a plain file.
  const Erro naoComum(TipoDeErro::proibido, caminho + ": não é um arquivo comum", EINVAL);
  int fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0 && errno == ELOOP) return falha(naoComum);  // a link in the file's place
  if (fd < 0) return falha(Erro::deErrno(errno, caminho));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Erro e = Erro::deErrno(errno, caminho);
    ::close(fd);
    return falha(std::move(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return falha(naoComum);
  }
  // What was opened, not what a name pointed at a moment before.
  if (soDesteUsuario && !soNosso(st)) {
    ::close(fd);
    return falha(Erro(TipoDeErro::proibido, caminho + ": não é um arquivo só deste usuário", EPERM));
  }
  std::string r;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Erro e = Erro::deErrno(errno, caminho);
      ::close(fd);
      return falha(std::move(e));
    }
    if (n == 0) break;
    r.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return r;
}

Feito gravarArquivo(const std::string& caminho, std::string_view bytes, const std::string& temporario) {
  const std::string pasta = pastaDe(caminho);
  std::string tmp = temporario;
  int fd;
  if (tmp.empty()) {
    tmp = pasta + "/.gravando-XXXXXX";
    fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // made 0600
  } else {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) ::fchmod(fd, 0600);  // an older file of that name may be wider
  }
  if (fd < 0) return falha(Erro::deErrno(errno, tmp));
  int e = 0;
  if (!escreverTudo(fd, bytes) || ::fsync(fd) != 0) e = errno ? errno : EIO;
  if (::close(fd) != 0 && e == 0) e = errno;
  if (e != 0) {
    // A named temporary stays as it came out; a fresh one is ours to remove.
    if (temporario.empty()) ::unlink(tmp.c_str());
    return falha(Erro::deErrno(e, tmp));
  }
  if (::rename(tmp.c_str(), caminho.c_str()) != 0) {
    e = errno;
    if (temporario.empty()) ::unlink(tmp.c_str());
    return falha(Erro::deErrno(e, caminho));
  }
  sincronizarPasta(pasta);
  return {};
}

bool criarPastas(const std::string& caminho, unsigned modo) {
  if (caminho.empty()) return false;
  if (ehPasta(caminho)) return true;
  size_t p = caminho.find_last_of('/');
  if (p != std::string::npos && p > 0) {
    if (!criarPastas(caminho.substr(0, p), modo)) return false;
  }
  if (::mkdir(caminho.c_str(), static_cast<mode_t>(modo)) == 0) return true;
  return errno == EEXIST && ehPasta(caminho);
}

}  // namespace zarvelo
