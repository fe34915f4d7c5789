#include "zarvelo/cameras/vistas_ao_vivo.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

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
  std::string pendente;  // the next chunk, or what is left of it
  size_t escrito = 0;
  Agora::time_point ultimoQuadro;
  Agora::duration esperando{};  // time with a chunk waiting, in this window
  size_t levados = 0;           // bytes taken in this window
};

struct Registro {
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
Registro& registro() {
  // Never destroyed: the writer may still run while the process exits.
  static Registro* r = new Registro;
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

void fechar(Vista& v) {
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
    auto r = (*v.olhar)->proximo(Prazo::em(0ns), v.visto, 0ns);
    if (r.quadro && r.num > v.visto) {
      v.pendente = pedacoDoQuadro(*r.quadro);
      v.escrito = 0;
      v.visto = r.num;
      v.ultimoQuadro = agora;
    } else if (r.erro && r.erro->tipo != TipoDeErro::prazo) {
      return false;  // the relay's own failure ends the view, as a wait would
    } else if (agora - v.ultimoQuadro > l.semQuadro) {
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

void escreverVista(int fd, std::stop_token parada, std::shared_ptr<Espectador> olhar, uint64_t visto,
                   std::shared_ptr<VagaDeVista> vaga) {
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferDaVista, sizeof bufferDaVista);
  Vista v;
  v.fd = fd;
  v.parada = std::move(parada);
  v.olhar = std::move(olhar);
  v.visto = visto;
  v.vaga = std::move(vaga);
  v.ultimoQuadro = Agora::now();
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
