/*
 * Takes a file offered by the portal to a printer: cheap refusals first, then a download to a
 * temporary file, then the brand's upload and start. imprimirDoPortal drives this from a copy of
 * the configuration and the printer's last known signal. baixarDoPortal streams the body through
 * GravadorDoDownload, which writes on the receiving thread and can hash on a worker, and returns a
 * path that its caller must delete. Guard objects free the printer's key and remove the temporary
 * file on early returns. The set of busy keys is shared by concurrent commands.
 */
#include "zarvelo/printers/imprimir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "zarvelo/core/diario.h"
#include "zarvelo/core/http.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/tarefas.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/printers/agora.h"
#include "zarvelo/printers/creality.h"
#include "zarvelo/printers/flashforge.h"
#include "zarvelo/printers/http_das_impressoras.h"

namespace zarvelo {

namespace {

const char* const semEndereco = "o portal não mandou o endereço do arquivo";
const char* const parouNoMeio = "o download do arquivo parou no meio: ";

// Only a plain path on the portal: one leading "/", nothing that could end the
// request line or be read as another host.
bool urlAceita(std::string_view url) {
  // The empty test has to come first because url[0] is read next. "//outro.host/x.gcode" and
  // "f/x.gcode" are both refused.
  if (url.empty() || url[0] != '/' || url.starts_with("//")) return false;
  // The unsigned type matters: where char is signed, UTF-8 bytes from 0x80 up would be negative,
  // count as <= 0x20 and be refused.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

bool letraAscii(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// How many bytes of `s` fit in `n` without splitting a UTF-8 character.
size_t cortarEmCaractere(std::string_view s, size_t n) {
  // Returning early keeps s[n] in range below. The loop then steps back over continuation bytes:
  // with 113 ASCII bytes followed by the two-byte "ã" and n = 114, s[114] is the second half of
  // "ã", so the result is 113.
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Keeps the dot and looks at the last one only: "a.b.gcode" gives ".gcode", and a name without a
// dot gives an empty string.
std::string extensao(std::string_view nome) {
  auto p = nome.rfind('.');
  return p == std::string_view::npos ? std::string() : std::string(nome.substr(p));
}

// Printer keys with a file on its way to them.
Mutex travaDosEnvios;
std::set<std::string> enviosEmCurso GUARDED_BY(travaDosEnvios);

// Frees the key on whichever return is taken. It does not insert: create one only after a
// successful insert, or it would release a claim held by another command.
struct EnvioEmCurso {
  std::string chave;
  ~EnvioEmCurso() {
    Trava g(travaDosEnvios);
    enviosEmCurso.erase(chave);
  }
};

// Deletes on scope exit unless caminho was emptied first, which is how a function passes the file
// on to its caller.
struct Apagar {
  std::string caminho;
  ~Apagar() {
    if (!caminho.empty()) ::unlink(caminho.c_str());
  }
};

// One client serves all downloads, and it is never destroyed. The 15 minutes are part of
// tentativaMaisLonga: raise one and the other must follow, or limparParaImprimir could take a live
// download for an abandoned one.
const ClienteHttp& clienteDoDownload() {
  // Certificates checked and redirects only within the portal's own origin:
  // the station key never reaches another host, and https never drops to http.
  static const ClienteHttp* c = new ClienteHttp(OpcoesHttp{.limite = std::chrono::minutes(15),
                                                           .redirecionar = Redirecionar::mesmaOrigem,
                                                           .corpoMaximo = 0,
                                                           .transferenciasGuardadas = 2,
                                                           .bufferDeRecepcao = 512u << 10});
  return *c;
}

Erro erroDoSistema(int e, std::string_view oQue) { return Erro::deErrno(e, oQue); }

// The file's bytes go to disk in large blocks from the receiving thread, and
// through the MD5 on a worker of their own, in parallel with the next block's
// arrival (on loopback the hash is about as fast as the wire). A few blocks wait for
// the hash: memory stays flat whatever the size. Without a free worker the
// hash runs on the receiving thread.
class GravadorDoDownload {
 public:
  static constexpr size_t tamanhoDoBloco = 1u << 20;
  // Bounds the memory to about six blocks of 1 MiB: four queued, one being hashed and one being
  // filled. A new buffer is made only when no spare one is waiting.
  static constexpr size_t blocosEmVoo = 4;

  // Neither the descriptor nor the digest context is owned: both must outlive this object, and the
  // caller closes and frees them.
  GravadorDoDownload(int fd, std::string caminho, EVP_MD_CTX* md5) : fd_(fd), caminho_(std::move(caminho)), md5_(md5) {}
  // The worker uses this object through a pointer, so destruction has to wait for it. After an
  // explicit terminar this call does nothing more.
  ~GravadorDoDownload() { (void)terminar(); }

  // Starts the hash's worker when one is to be had (none without a hash: no
  // digest to check).
  void comecar() {
    atual_.reserve(tamanhoDoBloco);
    if (!md5_) return;
    static Tarefas* hashes = new Tarefas("md5 dos downloads", 4, 4);
    // The object must not move or die from here until terminar has returned. emOutroFio_ decides
    // both where entregar hashes and whether terminar waits.
    emOutroFio_ = hashes->lancar([this] { resumir(); });
  }

  // False once a write failed: the download stops.
  bool receber(std::string_view pedaco) {
    while (!pedaco.empty()) {
      // Splits at block boundaries: with 1,048,000 bytes gathered, a piece of 1,000 gives 576 to
      // this block and 424 to the next. A full block is delivered at once, so n is at least 1 on
      // each round.
      size_t n = std::min(pedaco.size(), tamanhoDoBloco - atual_.size());
      atual_.append(pedaco.data(), n);
      pedaco.remove_prefix(n);
      if (atual_.size() == tamanhoDoBloco && !entregar()) return false;
    }
    return true;
  }

  // Writes what is left and waits for the hash; the first write error, if any.
  std::optional<Erro> terminar() {
    if (!acabou_) {
      acabou_ = true;
      // A block whose write failed is still in atual_; testing erro_ keeps it from being written a
      // second time.
      if (!atual_.empty() && !erro_) (void)entregar();
      TravaMovel lk(m_);
      // Raised only after the last block is queued, since the worker leaves when it sees fim_ with
      // an empty queue. Waiting for saiu_ is what lets the caller finalise the digest afterwards.
      fim_ = true;
      mudou_.notify_all();
      mudou_.wait(lk, [&]() REQUIRES(m_) { return !emOutroFio_ || saiu_; });
    }
    return erro_;
  }

 private:
  // Writes before hashing, so a block that failed to reach the disk never enters the queue. Blocks
  // are queued in file order, which the digest depends on.
  bool entregar() {
    for (size_t feito = 0; feito < atual_.size();) {
      ssize_t w = ::write(fd_, atual_.data() + feito, atual_.size() - feito);
      if (w < 0 && errno == EINTR) continue;
      // A short write is normal and only advances feito. A result of 0 sets no errno, hence EIO,
      // and is a failure because retrying it might never end.
      if (w <= 0) {
        erro_ = Erro(parouNoMeio + erroDoSistema(w < 0 ? errno : EIO, caminho_).texto);
        return false;
      }
      feito += static_cast<size_t>(w);
    }
    if (!emOutroFio_) {
      if (md5_) EVP_DigestUpdate(md5_, atual_.data(), atual_.size());
      atual_.clear();
      return true;
    }
    TravaMovel lk(m_);
    // Back-pressure: with four blocks waiting, the receiving thread stops here and the download
    // slows to the pace of the hash.
    mudou_.wait(lk, [&]() REQUIRES(m_) { return fila_.size() < blocosEmVoo; });
    fila_.push_back(std::move(atual_));
    atual_ = std::string();
    if (!vazios_.empty()) {
      atual_ = std::move(vazios_.back());  // a hashed block's buffer is used again
      vazios_.pop_back();
    }
    mudou_.notify_all();
    // Clearing and reserving touch only atual_, so they need no lock. clear keeps the capacity of
    // a reused buffer, and only a new one has to allocate.
    lk.unlock();
    atual_.clear();
    if (atual_.capacity() < tamanhoDoBloco) atual_.reserve(tamanhoDoBloco);
    return true;
  }

  // The worker's loop. The lock is dropped while hashing so the receiving thread can go on
  // queueing; meanwhile md5_ belongs to this thread alone, until saiu_ is set.
  void resumir() {
    TravaMovel lk(m_);
    for (;;) {
      mudou_.wait(lk, [&]() REQUIRES(m_) { return !fila_.empty() || fim_; });
      // The wait ends with an empty queue only when fim_ is set, so blocks queued before the end
      // are still hashed.
      if (fila_.empty()) break;
      std::string bloco = std::move(fila_.front());
      fila_.pop_front();
      lk.unlock();
      EVP_DigestUpdate(md5_, bloco.data(), bloco.size());
      lk.lock();
      if (vazios_.size() < blocosEmVoo) vazios_.push_back(std::move(bloco));
      mudou_.notify_all();
    }
    // Set and notified under the lock: terminar cannot return, and the object cannot be destroyed,
    // while mudou_ is still in use here.
    saiu_ = true;
    mudou_.notify_all();
  }

  const int fd_;
  const std::string caminho_;
  EVP_MD_CTX* const md5_;
  // The receiving thread's own.
  std::string atual_;
  bool emOutroFio_ = false;
  bool acabou_ = false;
  std::optional<Erro> erro_;
  // Shared with the hash's worker.
  Mutex m_;
  std::condition_variable mudou_;
  std::deque<std::string> fila_ GUARDED_BY(m_);
  std::vector<std::string> vazios_ GUARDED_BY(m_);
  bool fim_ GUARDED_BY(m_) = false;
  bool saiu_ GUARDED_BY(m_) = false;
};

}  // namespace

// The result is never empty and has at most 120 bytes. "pasta/sub\Peça #2.GCODE" loses its
// folders, then "#" becomes "_", giving "Peça _2.GCODE".
std::string nomeDoArquivoParaImprimir(std::string_view nome) {
  std::string_view n = nome;
  // "C:peca.gcode" has no separator to cut at; without this step it would end as "C_peca.gcode".
  if (n.size() >= 2 && letraAscii(n[0]) && n[1] == ':') n.remove_prefix(2);
  auto separador = [](char c) { return c == '/' || c == '\\'; };
  std::string s;
  // The two odd cases part here: an empty name becomes "." and later the default name, while "C:"
  // or "///" ends as "_", which has no extension and is refused by imprimirDoPortal.
  if (nome.empty()) {
    s = ".";
  } else {
    size_t fim = n.size();
    while (fim > 0 && separador(n[fim - 1])) --fim;
    if (fim == 0) {
      // Nothing after the drive prefix or the separators: not a file name at all.
      s = "\\";
    } else {
      size_t ini = fim;
      while (ini > 0 && !separador(n[ini - 1])) --ini;
      s = std::string(n.substr(ini, fim - ini));
    }
  }
  // Invalid bytes become U+FFFD first, which the pattern then turns into "_".
  s = utf8Valido(s);
  // Lists what may stay: letters and digits of any script, space and a few signs. The final "+"
  // turns a whole run into one "_", so two control bytes in a row leave a single mark.
  static const RE2 fora("[^\\pL\\pN ._()+-]+");
  RE2::GlobalReplace(&s, fora, "_");
  std::string_view a = s;
  while (!a.empty() && a.front() == ' ') a.remove_prefix(1);
  while (!a.empty() && a.back() == ' ') a.remove_suffix(1);
  std::string r(a);
  // "." and ".." would name folders, and a name made only of spaces is empty by now.
  if (r.empty() || r == "." || r == "..") return "peca.gcode";
  constexpr size_t maximo = 120;
  if (r.size() <= maximo) return r;
  // The extension survives the cut because the checks go by it: 194 letters plus ".gcode" become
  // 114 letters plus ".gcode". An extension of 120 bytes or more leaves no room for a stem, so the
  // name is cut as a whole.
  std::string ext = extensao(r);
  if (ext.size() >= maximo) return r.substr(0, cortarEmCaractere(r, maximo));
  std::string_view tronco = std::string_view(r).substr(0, r.size() - ext.size());
  return std::string(tronco.substr(0, cortarEmCaractere(tronco, maximo - ext.size()))) + ext;
}

std::string pastaParaImprimir() { return pastaDados() + "/para-imprimir"; }

void limparParaImprimir() {
  std::vector<std::string> nomes;
  const std::string pasta = pastaParaImprimir();
  if (!nomesNaPasta(pasta, nomes)) return;
  const auto agora = std::chrono::system_clock::now();
  for (const auto& n : nomes) {
    if (!n.starts_with("arq-")) continue;
    const std::string c = pasta + "/" + n;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is not a regular file here and stays
    // untouched.
    if (::lstat(c.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto quando = std::chrono::system_clock::from_time_t(st.st_mtime);
    // Age is the only sign that an attempt is over: a file changed 34 minutes ago stays, one of 36
    // minutes goes.
    if (agora - quando > tentativaMaisLonga) ::unlink(c.c_str());
  }
}

// The callbacks run inside fazer and leave their findings in the locals above them; the checks
// afterwards turn these into one error. On success the caller owns the file.
Resultado<std::string> baixarDoPortal(const arquivoDoPortal& arquivo) {
  PedidoHttp p;
  p.url = enderecoDoPortal() + arquivo.url;
  p.cabecalhos = {{"User-Agent", std::string(agenteDoPortal)}, {"X-Estacao", copiaDaConfig().chave}};

  int status = 0;
  std::string inicio;  // the body's start, when the status is not 200
  std::optional<Erro> erroLocal;
  bool passouDoTeto = false;
  int fd = -1;
  std::string caminho;
  int64_t copiados = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Declared after md5 so that it is destroyed first: its destructor waits for a worker that may
  // still be using the context.
  std::optional<GravadorDoDownload> gravador;

  p.aoResponder = [&](const RespostaHttp& r) {
    status = r.status;
    // Any other status creates no file; the body's start is kept for the error sentence.
    if (status != 200) return true;
    const std::string pasta = pastaParaImprimir();
    if (!criarPastas(pasta, 0700)) {
      erroLocal = erroDoSistema(errno, pasta);
      return false;
    }
    std::string modelo = pasta + "/arq-XXXXXX";
    // mkstemp creates the file exclusively, owner-only.
    fd = ::mkstemp(modelo.data());
    if (fd < 0) {
      erroLocal = erroDoSistema(errno, modelo);
      return false;
    }
    // mkstemp has replaced the X's by now. Set before the digest is prepared, so a failure there
    // still gets the file removed.
    caminho = modelo;
    // Without a digest to check there is nothing to hash.
    if (!arquivo.md5.empty() && (!md5 || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1)) {
      erroLocal = Erro("não deu para calcular o md5");
      return false;
    }
    gravador.emplace(fd, caminho, arquivo.md5.empty() ? nullptr : md5.get());
    gravador->comecar();
    return true;
  };
  p.aoReceber = [&](std::string_view pedaco) {
    if (status != 200) {
      inicio.append(pedaco.substr(0, std::min(pedaco.size(), size_t{300} - inicio.size())));
      return inicio.size() < 300;
    }
    // One byte past the announced size (or the cap) is enough to tell the
    // file is larger: nothing after it is written.
    const int64_t teto =
        arquivo.tamanho > 0 ? std::min<int64_t>(arquivo.tamanho, maiorArquivoParaImprimir) : maiorArquivoParaImprimir;
    // With tamanho 4 and a body of 8 MiB, five bytes fit: copiados ends at 5, the transfer stops,
    // and the size check reports 5 against 4.
    int64_t cabe = teto + 1 - copiados;
    if (static_cast<int64_t>(pedaco.size()) > cabe) {
      pedaco = pedaco.substr(0, static_cast<size_t>(cabe));
      passouDoTeto = true;
    }
    if (!gravador->receber(pedaco)) return false;
    copiados += static_cast<int64_t>(pedaco.size());
    return !passouDoTeto;
  };

  auto r = clienteDoDownload().fazer(p);
  // Made only now because the path is filled in during the request. From here on, each failure
  // return deletes the file.
  Apagar apagar{caminho};
  // Must come before close, since the last block still goes through fd, and before the digest is
  // finalised. An earlier local error is kept.
  if (gravador)
    if (auto e = gravador->terminar(); e && !erroLocal) erroLocal = std::move(e);
  // close can report a write error that the system had put off, so its result counts.
  if (fd >= 0 && ::close(fd) != 0 && !erroLocal) erroLocal = Erro(parouNoMeio + erroDoSistema(errno, caminho).texto);

  // Looked at first: when a callback stopped the transfer over a disk error, that error is the
  // cause to report.
  if (erroLocal) return falha(*erroLocal);
  if (!r) {
    if (status == 200) return falha(Erro(r.error().tipo, parouNoMeio + r.error().texto));
    return falha(Erro(r.error().tipo, "não deu para baixar o arquivo do portal: " + r.error().texto));
  }
  if (r->status != 200)
    return falha(
        Erro::deStatus(r->status, fmt::format("o portal não entregou o arquivo ({} {})", r->status, aparar(inicio))));
  // The extra byte let in by the receiving callback shows here; a file of exactly 1 GiB passes.
  if (copiados > maiorArquivoParaImprimir) return falha(Erro("o arquivo passa de 1 GB"));
  if (arquivo.tamanho > 0 && copiados != arquivo.tamanho)
    return falha(Erro(fmt::format("o arquivo veio com {} bytes e devia ter {}", copiados, arquivo.tamanho)));
  if (!arquivo.md5.empty()) {
    std::array<uint8_t, EVP_MAX_MD_SIZE> d{};
    unsigned n = 0;
    EVP_DigestFinal_ex(md5.get(), d.data(), &n);
    if (minusculas(arquivo.md5) != hexMinusculo(std::span<const uint8_t>(d.data(), n)))
      return falha(Erro("o arquivo veio diferente do portal (md5 não bateu)"));
  }
  // Disarms the guard: the file now belongs to the caller.
  apagar.caminho.clear();
  return caminho;
}

// --- the brands ------------------------------------------------------------------

Feito imprimirNoKlipper(const Prazo& prazo, const std::string& caminho, const std::string& nome,
                        const ImpressoraCfg& impressora) {
  CabecalhosHttp h;
  if (!impressora.senha.empty()) h["X-Api-Key"] = impressora.senha;
  // One request both stores the file and starts it, through the "print" field.
  auto r = subirArquivo(prazo, base(impressora) + "/server/files/upload", caminho, "file",
                        {{"root", "gcodes"}, {"print", "true"}}, nome, h);
  if (!r) return falha(std::move(r.error()));
  return {};
}

Feito imprimirNoOctoprint(const Prazo& prazo, const std::string& caminho, const std::string& nome,
                          const ImpressoraCfg& impressora) {
  // The key's header goes out even when the key is empty, unlike in the Klipper step.
  auto r = subirArquivo(prazo, base(impressora) + "/api/files/local", caminho, "file",
                        {{"select", "true"}, {"print", "true"}}, nome, {{"X-Api-Key", impressora.senha}});
  if (!r) return falha(std::move(r.error()));
  return {};
}

Feito imprimirNaFlashforge(const Prazo& prazo, const std::string& caminho, const std::string& nome,
                           const ImpressoraCfg& impressora) {
  const std::string codigo = codigoDaFlashforge(impressora.senha);
  if (codigo.empty())
    return falha(
        Erro("para receber arquivo, a Flashforge precisa do Modo só na LAN e do código de verificação no cadastro"));
  struct stat st {};
  if (::stat(caminho.c_str(), &st) != 0) return falha(Erro::deErrno(errno, caminho));
  // The job's data travels as headers, not as form fields; the file is the only part.
  auto r = subirArquivo(prazo, base(impressora) + "/uploadGcode", caminho, "gcodeFile", {}, nome,
                        {{"printNow", "true"},
                         {"levelingBeforePrint", "true"},
                         {"serialNumber", std::string(aparar(impressora.serie))},
                         {"checkCode", codigo},
                         {"fileSize", std::to_string(st.st_size)}});
  if (!r) return falha(std::move(r.error()));
  // An accepted upload is not yet a started print: the reply's body can still carry a refusal.
  return lerRespostaDoEnvioDaFlashforge(*r);
}

Feito imprimirNaCreality(const Prazo& prazo, const std::string& caminho, const std::string& nome,
                         const ImpressoraCfg& impressora) {
  // Two channels: HTTP stores the file, and the session's command starts it. The name is escaped
  // for the URL but goes unescaped into the command.
  auto r = subirArquivo(prazo, "http://" + hostDaCreality(impressora) + "/upload/" + escaparUrl(nome), caminho, "file",
                        {}, nome, {});
  if (!r)
    return falha(Erro::comFrase(r.error().tipo, "a Creality não recebeu o arquivo (" + textoDoErro(r.error()) + ")"));
  auto s = sessaoDaCreality(enderecoCreality(impressora));
  if (auto f = s->foto(prazo); !f) return falha(f.error());
  auto l = s->ligacao();
  // The connection can fall after foto succeeded. The file is already on the printer, so the
  // sentence sends the user to its screen.
  if (!l)
    return falha(Erro("o arquivo chegou, mas a conexão com a impressora caiu antes de começar: comece pela tela dela"));
  return s->mandar(
      *l, Json{{"method", "set"}, {"params", {{"opGcodeFile", "printprt:/usr/data/printer_data/gcodes/" + nome}}}});
}

// --- the command -------------------------------------------------------------------

Feito imprimirDoPortal(const std::string& chave, const std::optional<arquivoDoPortal>& arquivo,
                       const std::string& quem) {
  if (!arquivo || !urlAceita(arquivo->url)) return falha(Erro(semEndereco));
  // imp points into this copy, so it must live until the brand step ends; later configuration
  // changes do not touch this job.
  const Config cfg = copiaDaConfig();
  const ImpressoraCfg* imp = nullptr;
  for (const auto& i : cfg.impressoras)
    if (i.chave == chave) {
      imp = &i;
      break;
    }
  if (!imp) return falha(Erro("impressora não encontrada"));
  if (imp->marca == "bambu")
    return falha(Erro("a Bambu recebe o arquivo pela fila da Bambu no portal, não pelo servidor da farm"));
  const std::string nome = nomeDoArquivoParaImprimir(arquivo->nome);
  const std::string ext = minusculas(extensao(nome));
  if (ext != ".gcode" && ext != ".gco" && ext != ".g" && ext != ".3mf")
    return falha(Erro("este arquivo não é .gcode nem .3mf"));
  if (ext == ".3mf" && imp->marca != "flashforge")
    return falha(Erro("esta impressora imprime .gcode: fatie o arquivo para ela"));

  std::string sinal;
  // An unknown printer leaves sinal empty and falls into the last refusal: only "pronta" and
  // "terminada" go on.
  if (auto a = agoraDasImpressoras().de(chave)) sinal = a->leitura.sinal;
  if (sinal == "erro") return falha(Erro("a impressora está com erro: resolva antes de mandar outra"));
  if (sinal == "imprimindo" || sinal == "pausada") return falha(Erro("a impressora já está imprimindo"));
  if (sinal != "pronta" && sinal != "terminada") return falha(Erro("a impressora está desligada ou sem resposta"));

  {
    // The lock covers only the insert, so other printers' commands do not wait during a download.
    Trava g(travaDosEnvios);
    if (!enviosEmCurso.insert(chave).second) return falha(Erro("já tem um arquivo indo para esta impressora"));
  }
  EnvioEmCurso envio{chave};

  diz("Baixando " + nome + " do portal para " + imp->nome + " (" + quem + ").");
  auto baixado = baixarDoPortal(*arquivo);
  if (!baixado) return falha(std::move(baixado.error()));
  // Removed after success too: the printer has its own copy by then.
  Apagar apagar{*baixado};

  using Passo = Feito (*)(const Prazo&, const std::string&, const std::string&, const ImpressoraCfg&);
  Passo passo = nullptr;
  if (imp->marca == "klipper")
    passo = imprimirNoKlipper;
  else if (imp->marca == "creality")
    passo = imprimirNaCreality;
  else if (imp->marca == "octoprint")
    passo = imprimirNoOctoprint;
  else if (imp->marca == "flashforge")
    passo = imprimirNaFlashforge;
  else
    return falha(Erro("esta marca ainda não recebe arquivo pelo programa"));

  // Counted from the end of the download, and the second part of tentativaMaisLonga: 15 + 20 = 35
  // minutes.
  const Prazo prazo = Prazo::em(std::chrono::minutes(20));
  if (auto f = passo(prazo, *baixado, nome, *imp); !f) {
    // Past the step's own limit the generic time-out sentence would speak of 4 seconds.
    if (prazo.venceu())
      return falha(Erro(TipoDeErro::prazo, "a impressora não terminou de receber o arquivo em 20 minutos"));
    return falha(Erro::comFrase(f.error().tipo, textoDoErro(f.error())));
  }
  diz("Imprimindo " + nome + " em " + imp->nome + " (mandado por " + quem + ").");
  return {};
}

}  // namespace zarvelo
