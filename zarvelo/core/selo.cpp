/*
 * Turns short texts into sealed ones and back, with one key per machine. Both directions go
 * through chaveDaMaquina, which returns the key held in memory or searches the key folders;
 * sealing may create a missing key, opening may not. The key and the folder list it belongs to are
 * shared by all threads under one lock, and callers work on their own copy of the key. Sealing and
 * opening must agree on the byte layout and on the mark, which is authenticated along with the
 * text.
 */
#include "zarvelo/core/selo.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "zarvelo/core/chaves.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

constexpr size_t tamanhoDaChave = 32;
constexpr size_t tamanhoDoNonce = 12;
constexpr size_t tamanhoDaEtiqueta = 16;
using Chave = std::array<uint8_t, tamanhoDaChave>;

// The key in memory, remembered with the places it was looked for so that a
// change of roots (tests, another environment) looks again.
struct Guardada {
  Mutex trava;
  std::vector<std::string> pastas GUARDED_BY(trava);
  std::optional<Chave> chave GUARDED_BY(trava);
};

// Built on first use, which the language makes thread-safe, and shared by the whole process.
Guardada& guardada() {
  static Guardada g;
  return g;
}

std::optional<Chave> lerChave(const std::string& arquivo) {
  auto b = lerArquivo(arquivo);
  // A file of another size counts as no key. criarChave does not replace it either: its link fails
  // with EEXIST, this check rejects the file again, and the next folder is tried.
  if (!b || b->size() != tamanhoDaChave) return std::nullopt;
  Chave c{};
  std::copy(b->begin(), b->end(), c.begin());
  return c;
}

// Makes the key file in `pasta`. The key is written to a private name and linked
// into place, so two processes starting together agree on one key and nobody
// ever reads half a key.
std::optional<Chave> criarChave(const std::string& pasta) {
  if (!criarPastas(pasta, 0700)) return std::nullopt;
  const std::string arquivo = pasta + "/" + std::string(nomeDaChaveDaMaquina);
  std::string tmp = pasta + "/.chave-XXXXXX";
  // mkostemp creates the file readable and writable by its owner only, and link keeps that mode
  // because both names are the same file.
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> b = bytesAleatorios(tamanhoDaChave);
  bool ok = ::write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size()) && ::fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even when the write
  // failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::nullopt;
  }
  // Unlike rename, link refuses to replace an existing file, so the first process to get here wins
  // and the loser reads the winner's key.
  int r = ::link(tmp.c_str(), arquivo.c_str());
  // Saved before unlink, which may change errno.
  int e = errno;
  ::unlink(tmp.c_str());
  if (r != 0) return e == EEXIST ? lerChave(arquivo) : std::nullopt;
  // Syncing the folder makes the new name itself last through a power cut; the earlier fsync
  // covered only the contents.
  int dfd = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  Chave c{};
  std::copy(b.begin(), b.end(), c.begin());
  return c;
}

// Holds the lock through search and creation, so threads sealing for the first time together end
// up with one key.
std::optional<Chave> chaveDaMaquina(bool criar) {
  auto& g = guardada();
  Trava lk(g.trava);
  std::vector<std::string> pastas = pastasDaChaveDaMaquina();
  if (g.chave && g.pastas == pastas) return g.chave;
  g.chave.reset();
  g.pastas = pastas;
  // Every folder is searched before any key is made: a key in the second folder must win over
  // creating one in the first, or texts sealed with it would stop opening.
  for (const auto& p : pastas)
    if ((g.chave = lerChave(p + "/" + std::string(nomeDaChaveDaMaquina)))) return g.chave;
  if (!criar) return std::nullopt;
  for (const auto& p : pastas)
    if ((g.chave = criarChave(p))) return g.chave;
  return std::nullopt;
}

struct LiberaCtx {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, LiberaCtx>;

const Erro& naoAbre() {
  static const Erro e(TipoDeErro::formato,
                      "um valor protegido não abriu (protegido em outro computador ou danificado)");
  return e;
}

}  // namespace

bool selado(std::string_view texto) { return comecaCom(texto, marcaDoSelo); }

// Does not look for the mark, so sealing a sealed text wraps it again and it then takes two
// openings.
Resultado<std::string> selar(std::string_view plano) {
  auto chave = chaveDaMaquina(true);
  if (!chave) return falha(Erro(TipoDeErro::proibido, "não consegui criar a chave que protege as senhas"));
  std::vector<uint8_t> saida = bytesAleatorios(tamanhoDoNonce);
  // GCM ciphertext is as long as the plain text: "senha" gives 12 + 5 + 16 = 33 bytes, 44
  // characters in base64 and 52 with the mark.
  saida.resize(tamanhoDoNonce + plano.size() + tamanhoDaEtiqueta);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0, fim = 0;
  const auto* marca = reinterpret_cast<const unsigned char*>(marcaDoSelo.data());
  // The update with a null output feeds the mark in as authenticated data. The tag can be read
  // only after the final step, so the order of these calls matters.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, chave->data(), saida.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, marca, static_cast<int>(marcaDoSelo.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), saida.data() + tamanhoDoNonce, &n,
                        reinterpret_cast<const unsigned char*>(plano.data()), static_cast<int>(plano.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), saida.data() + tamanhoDoNonce + n, &fim) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tamanhoDaEtiqueta,
                          saida.data() + tamanhoDoNonce + plano.size()) != 1)
    return falha(Erro::deOpenssl(ERR_get_error(), "não consegui proteger um valor"));
  return std::string(marcaDoSelo) + base64(saida);
}

Resultado<std::string> abrirSelo(std::string_view texto) {
  if (!selado(texto)) return std::string(texto);
  std::vector<uint8_t> b;
  // An empty plain text seals to exactly 28 bytes; anything shorter is refused here, which also
  // keeps the subtraction for tam from wrapping.
  if (!deBase64(texto.substr(marcaDoSelo.size()), b) || b.size() < tamanhoDoNonce + tamanhoDaEtiqueta)
    return falha(naoAbre());
  // A key made now could not open a text sealed earlier, so none is created.
  auto chave = chaveDaMaquina(false);
  if (!chave) return falha(naoAbre());
  const size_t tam = b.size() - tamanhoDoNonce - tamanhoDaEtiqueta;
  std::string plano(tam, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new());
  int n = 0, fim = 0;
  const auto* marca = reinterpret_cast<const unsigned char*>(marcaDoSelo.data());
  // The final step checks the tag, so the tag must be set before it. By then plano already holds
  // unverified bytes, which is why it is returned only when ok is true.
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, chave->data(), b.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, marca, static_cast<int>(marcaDoSelo.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plano.data()), &n, b.data() + tamanhoDoNonce,
                        static_cast<int>(tam)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tamanhoDaEtiqueta, b.data() + tamanhoDoNonce + tam) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plano.data()) + n, &fim) == 1;
  // Empties this thread's OpenSSL error queue, so that a later ERR_get_error, such as the one in
  // selar, does not report this failure.
  ERR_clear_error();
  if (!ok) return falha(naoAbre());
  return plano;
}

void esquecerChaveDaMaquina() {
  auto& g = guardada();
  Trava lk(g.trava);
  g.chave.reset();
  g.pastas.clear();
}

}  // namespace zarvelo
