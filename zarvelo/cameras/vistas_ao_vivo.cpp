#include "zarvelo/cameras/vistas_ao_vivo.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

using namespace std::chrono_literals;
using Agora = std::chrono::steady_clock;

// The writer leaves after this long without a view; the next view starts it again.
constexpr auto fioOcioso = 5s;
// How often the writer looks for new frames when no socket wakes it: the
// relays give 8 frames a second.
constexpr int voltaMs = 30;
// What the system keeps unsent for one view: a stuck viewer shows as a full
// socket after a frame or two, not after megabytes.
constexpr int bufferDaVista = 64 * 1024;

struct Vista {
  int fd = -1;
  std::stop_token parada;
  std::shared_ptr<Espectador> olhar;
  uint64_t visto = 0;
  std::shared_ptr<VagaDeVista> vaga;
  std::string cabeca;    // the answer's head, unsent until the first frame or the failure
  std::string pendente;  // the next chunk, or what is left of it
  size_t escrito = 0;
  bool ultima = false;      // `pendente` is the failure's answer: the view ends once it is out
  Agora::time_point desde;  // when the view came here
  Agora::time_point ultimoQuadro;
  Agora::duration esperando{};  // time with a chunk waiting, in this window
  size_t levados = 0;           // bytes taken in this window
};

struct RegistroDasVistas {
  Mutex m;
  std::condition_variable cv;
  std::vector<Vista> novas;
  std::map<std::string, size_t> porSessao GUARDED_BY(m);
  std::map<std::string, size_t> porEndereco GUARDED_BY(m);
  size_t total GUARDED_BY(m) = 0;
  size_t abertas GUARDED_BY(m) = 0;
  bool fio GUARDED_BY(m) = false;
  std::optional<LimitesDasVistas> doTeste GUARDED_BY(m);
};
RegistroDasVistas& registro() {
  // Never destroyed: the writer may still run while the process exits.
  static RegistroDasVistas* r = new RegistroDasVistas;
  return *r;
}

LimitesDasVistas limites() {
  auto& r = registro();
  Trava g(r.m);
  return r.doTeste.value_or(LimitesDasVistas{});
}

std::string pedacoDoQuadro(const std::string& q) {
  std::string parte =
      "--quadro-da-farm\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(q.size()) + "\r\n\r\n";
  // One chunk of the chunked answer: its size in hex, the part, the chunk's end.
  std::string c = fmt::format("{:x}\r\n", parte.size() + q.size() + 2);
  c.reserve(c.size() + parte.size() + q.size() + 4);
  c += parte;
  c += q;
  c += "\r\n\r\n";
  return c;
}

// The answer in place of the head when the camera gives nothing: the head's
// own lines (the screen's headers), a 502 and the camera's sentence, and the end.
std::string respostaDeFalha(std::string_view cabeca, std::string_view frase) {
  std::string r = "HTTP/1.1 502 Bad Gateway\r\n";
  size_t i = cabeca.find("\r\n");
  while (i != std::string_view::npos && i + 2 < cabeca.size()) {
    const size_t ini = i + 2;
    i = cabeca.find("\r\n", ini);
    const std::string_view linha = cabeca.substr(ini, i == std::string_view::npos ? std::string_view::npos : i - ini);
    if (linha.empty()) break;
    const std::string_view nome = linha.substr(0, linha.find(':'));
    bool doCorpo = false;
    for (std::string_view n : {"Content-Type", "Content-Length", "Transfer-Encoding", "Keep-Alive", "Connection"})
      doCorpo = doCorpo || iguaisSemCaixa(nome, n);
    if (!doCorpo) {
      r += linha;
      r += "\r\n";
    }
  }
  r += fmt::format("Content-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}\n",
                   frase.size() + 1, frase);
  return r;
}

void fechar(Vista& v) {
  if (v.fd >= 0 && v.ultima) {
    // What the client still sent is read first, so that the close does not
    // reset the connection under the answer.
    char b[1024];
    while (::recv(v.fd, b, sizeof b, MSG_DONTWAIT) > 0) {
    }
    ::shutdown(v.fd, SHUT_WR);
  }
  if (v.fd >= 0) ::close(v.fd);
  v.fd = -1;
  if (v.olhar) v.olhar->sair();
  v.olhar.reset();
  v.vaga.reset();
}

// One turn for one view; false when it ended.
bool cuidar(Vista& v, short revents, const LimitesDasVistas& l, Agora::time_point agora, Agora::duration passou) {
  if (v.parada.stop_requested() || (revents & (POLLRDHUP | POLLERR | POLLHUP | POLLNVAL))) return false;
  if (v.pendente.empty()) {
    const bool primeiro = v.visto == 0;
    auto r = (*v.olhar)->proximo(Prazo::em(0ns), v.visto, 0ns);
    // Past the first frame's limit the relay's own answer is taken: the frame
    // that came just now, or its sentence for a camera that gave nothing.
    if (primeiro && !r.quadro && !(r.erro && r.erro->tipo != TipoDeErro::prazo) && agora - v.desde >= l.primeiroQuadro)
      r = (*v.olhar)->proximo(Prazo(), 0, 0ns);
    if (r.quadro && r.num > v.visto) {
      v.pendente = std::exchange(v.cabeca, {}) + pedacoDoQuadro(*r.quadro);
      v.escrito = 0;
      v.visto = r.num;
      v.ultimoQuadro = agora;
    } else if (primeiro && ((r.erro && r.erro->tipo != TipoDeErro::prazo) || agora - v.desde >= l.primeiroQuadro)) {
      // The relay's failure, or no frame in time: the viewer is told why.
      if (v.cabeca.empty() || !r.erro) return false;
      v.pendente = respostaDeFalha(v.cabeca, r.erro->texto);
      v.cabeca.clear();
      v.escrito = 0;
      v.ultima = true;
      v.olhar->sair();
    } else if (r.erro && r.erro->tipo != TipoDeErro::prazo) {
      return false;  // the relay's own failure ends the view, as a wait would
    } else if (!primeiro && agora - v.ultimoQuadro > l.semQuadro) {
      return false;
    }
  } else {
    v.esperando += passou;
  }
  while (v.escrito < v.pendente.size()) {
    ssize_t n = ::send(v.fd, v.pendente.data() + v.escrito, v.pendente.size() - v.escrito, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      v.escrito += static_cast<size_t>(n);
      v.levados += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  if (v.escrito >= v.pendente.size()) {
    if (v.ultima) return false;
    v.pendente.clear();
    v.escrito = 0;
  }
  if (v.esperando >= l.janela) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(v.esperando).count();
    if (v.levados * 1000 < l.taxaMinima * static_cast<size_t>(ms)) return false;
    v.esperando = {};
    v.levados = 0;
  }
  return true;
}

void escrever() {
  auto& r = registro();
  std::vector<Vista> vistas;
  std::vector<pollfd> fds;
  auto antes = Agora::now();
  for (;;) {
    {
      TravaMovel lk(r.m);
      if (vistas.empty() && r.novas.empty() && !r.cv.wait_for(lk, fioOcioso, [&] { return !r.novas.empty(); })) {
        r.fio = false;
        return;
      }
      for (auto& v : r.novas) vistas.push_back(std::move(v));
      r.novas.clear();
      r.abertas = vistas.size();
    }
    fds.resize(vistas.size());
    for (size_t i = 0; i < vistas.size(); ++i)
      fds[i] = pollfd{vistas[i].fd, static_cast<short>(POLLRDHUP | (vistas[i].pendente.empty() ? 0 : POLLOUT)), 0};
    if (::poll(fds.data(), fds.size(), voltaMs) < 0 && errno != EINTR) std::this_thread::sleep_for(10ms);
    const auto agora = Agora::now();
    const auto passou = agora - antes;
    antes = agora;
    const LimitesDasVistas l = limites();
    size_t k = 0;
    for (size_t i = 0; i < vistas.size(); ++i) {
      if (cuidar(vistas[i], fds[i].revents, l, agora, passou)) {
        if (k != i) vistas[k] = std::move(vistas[i]);
        ++k;
      } else {
        fechar(vistas[i]);
      }
    }
    vistas.resize(k);
    Trava g(r.m);
    r.abertas = vistas.size() + r.novas.size();
  }
}

}  // namespace

void usarLimitesDasVistasParaTeste(std::optional<LimitesDasVistas> l) {
  auto& r = registro();
  Trava g(r.m);
  r.doTeste = std::move(l);
}

VagaDeVista::~VagaDeVista() {
  auto& r = registro();
  Trava g(r.m);
  if (--r.porSessao[sessao_] == 0) r.porSessao.erase(sessao_);
  if (--r.porEndereco[endereco_] == 0) r.porEndereco.erase(endereco_);
  --r.total;
}

std::unique_ptr<VagaDeVista> pegarVaga(const std::string& sessao, const std::string& endereco) {
  auto& r = registro();
  Trava g(r.m);
  const LimitesDasVistas l = r.doTeste.value_or(LimitesDasVistas{});
  auto conta = [](const std::map<std::string, size_t>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? size_t{0} : it->second;
  };
  if (r.total >= l.noTotal || conta(r.porSessao, sessao) >= l.porSessao ||
      conta(r.porEndereco, endereco) >= l.porEndereco)
    return nullptr;
  ++r.porSessao[sessao];
  ++r.porEndereco[endereco];
  ++r.total;
  return std::make_unique<VagaDeVista>(sessao, endereco);
}

void escreverVista(int fd, std::stop_token parada, std::shared_ptr<Espectador> olhar, std::string cabeca,
                   std::shared_ptr<VagaDeVista> vaga) {
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferDaVista, sizeof bufferDaVista);
  Vista v;
  v.fd = fd;
  v.parada = std::move(parada);
  v.olhar = std::move(olhar);
  v.vaga = std::move(vaga);
  v.cabeca = std::move(cabeca);
  v.desde = v.ultimoQuadro = Agora::now();
  auto& r = registro();
  bool comecar = false;
  {
    Trava g(r.m);
    r.novas.push_back(std::move(v));
    ++r.abertas;
    comecar = !r.fio;
    r.fio = true;
  }
  r.cv.notify_one();
  if (comecar) std::thread(escrever).detach();
}

size_t vistasAbertas() {
  auto& r = registro();
  Trava g(r.m);
  return r.abertas;
}

size_t fiosDasVistas() {
  auto& r = registro();
  Trava g(r.m);
  return r.fio ? 1 : 0;
}

}  // namespace zarvelo
