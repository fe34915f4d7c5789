// A quick request beside 110 live views whose viewers read 1 KB a second, on
// one server with the farm screen's 96 workers: the p50/p99 of a GET that
// answers 300 KB of ready bytes, with no view open and then with the 110 open
// (from 10 client addresses, 11 logins each), in the same run. Also prints the
// server's workers and the views still open at the end (the slow ones fall
// below the minimum rate and are dropped after about 10 s). Then 110 new
// views at once on a camera that takes the connection and says nothing, so
// that each waits for a first frame that never comes: the same GET beside
// them while they wait, and what each view got in the end.
// Goal: p99 with the views, and beside the waiting ones, within 2× the p99
// without them.
//
// Run: cmake --build build -j3 --target bench_vistas_lentas && build/bench/bench_vistas_lentas [seconds=20]

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/medidas.h"
#include "testing/camera_gst.h"
#include "testing/cliente_cru.h"
#include "zarvelo/cameras/aovivo.h"
#include "zarvelo/cameras/cameras.h"
#include "zarvelo/cameras/vistas_ao_vivo.h"
#include "zarvelo/core/servidor.h"

using namespace zarvelo;
using Cronometro = std::chrono::steady_clock;

namespace {

std::vector<double> medir(int porta, std::chrono::seconds quanto) {
  std::vector<double> ms;
  const auto fim = Cronometro::now() + quanto;
  while (Cronometro::now() < fim) {
    const auto t0 = Cronometro::now();
    teste::ClienteCru c(porta);  // a connection of its own each time, as after a page's idle spell
    c.mandar("GET /estado HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string r = c.resposta(std::chrono::seconds(15));
    ms.push_back(std::chrono::duration<double, std::milli>(Cronometro::now() - t0).count());
    if (r.rfind("HTTP/1.1 200", 0) != 0) ms.back() = 15000;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const auto segundos = std::chrono::seconds(argc > 1 ? std::max(5, std::atoi(argv[1])) : 20);
  ::setenv("BALANCA_PORTAL", "http://127.0.0.1:9", 1);
  teste::CameraGst gst({.endereco = "127.0.0.77", .largura = 1280, .altura = 720});
  if (!gst.pronta()) {
    fmt::print("the test camera did not start: {}\n", gst.saida());
    return 1;
  }
  const CameraCfg cam = teste::cameraDoGst(gst, "lenta");
  CameraCfg calada;  // the views' camera in the last part
  std::atomic<const CameraCfg*> daVez{&cam};
  OpcoesDoServidor op;
  op.maxFios = 96;
  Servidor srv(op);
  const std::string estado(300 * 1024, 'e');
  srv.rotas().Get("/cam-ao-vivo", [&](const httplib::Request& req, httplib::Response& res) {
    camAoVivoNaTela(res, req, *daVez.load());
  });
  srv.rotas().Get(
      "/estado", [&](const httplib::Request&, httplib::Response& res) { res.set_content(estado, "application/json"); });
  auto porta = srv.ouvir("127.0.0.1", 0);
  if (!porta) return 1;
  srv.comecar();

  const auto sem = medir(*porta, segundos / 2);

  std::atomic<bool> fim{false};
  std::vector<std::thread> lentos;
  for (int i = 0; i < 110; ++i)
    lentos.emplace_back([&, i] {
      teste::ClienteCru c(*porta, AF_INET, fmt::format("127.0.1.{}", 1 + i / 11));
      int pouco = 4096;
      ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &pouco, sizeof pouco);
      c.mandar(fmt::format("GET /cam-ao-vivo HTTP/1.1\r\nHost: x\r\nCookie: s={}\r\n\r\n", i / 6));
      char buf[1024];
      while (!fim) {  // 1 KB a second
        (void)::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const size_t abertas = vistasAbertas();
  const auto com = medir(*porta, segundos / 2);
  const size_t fios = srv.fios(), depois = vistasAbertas();
  fim = true;
  for (auto& t : lentos) t.join();

  // A camera that accepts and never answers: the views wait up to 15 s for a first frame.
  const int muda = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.78", &a.sin_addr);
  socklen_t tam = sizeof a;
  if (::bind(muda, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(muda, 256) != 0 ||
      ::getsockname(muda, reinterpret_cast<sockaddr*>(&a), &tam) != 0)
    return 1;
  calada.chave = "calada";
  calada.ip = "127.0.0.78";
  calada.porta = ntohs(a.sin_port);
  daVez = &calada;
  std::vector<std::string> respostas(110);
  std::vector<std::thread> esperando;
  for (int i = 0; i < 110; ++i)
    esperando.emplace_back([&, i] {
      teste::ClienteCru c(*porta, AF_INET, fmt::format("127.0.2.{}", 1 + i / 11));
      c.mandar(fmt::format("GET /cam-ao-vivo HTTP/1.1\r\nHost: x\r\nCookie: s={}\r\n\r\n", i / 6));
      respostas[i] = c.resposta(std::chrono::seconds(30));
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t aEspera = vistasAbertas();
  const auto leva = medir(*porta, std::min<std::chrono::seconds>(segundos / 2, std::chrono::seconds(10)));
  const size_t fiosNaLeva = srv.fios();
  for (auto& t : esperando) t.join();
  ::close(muda);
  std::map<std::string, int> fins;
  for (const auto& r : respostas) {
    const size_t corpo = r.find("\r\n\r\n");
    ++fins[r.substr(0, r.find("\r\n")) + (corpo == std::string::npos ? "" : " | " + r.substr(corpo + 4))];
  }
  srv.parar();
  esquecerTransmissoes();

  const double p50s = bancada::percentil(sem, 0.5), p99s = bancada::percentil(sem, 0.99);
  const double p50c = bancada::percentil(com, 0.5), p99c = bancada::percentil(com, 0.99);
  fmt::print("no views:          p50 {:.2f} ms  p99 {:.2f} ms  ({} requests)\n", p50s, p99s, sem.size());
  fmt::print("110 slow views:    p50 {:.2f} ms  p99 {:.2f} ms  ({} requests)\n", p50c, p99c, com.size());
  fmt::print("views open after 3 s: {}, at the end: {}; workers alive: {}\n", abertas, depois, fios);
  fmt::print("ratio p99 with / without: {:.2f} (goal <= 2)\n", p99c / p99s);
  const double p50l = bancada::percentil(leva, 0.5), p99l = bancada::percentil(leva, 0.99);
  fmt::print("110 views awaiting a first frame: p50 {:.2f} ms  p99 {:.2f} ms  ({} requests)\n", p50l, p99l,
             leva.size());
  fmt::print("views with the writer 0.5 s after the burst: {}; workers alive: {}\n", aEspera, fiosNaLeva);
  fmt::print("ratio p99 beside them / without: {:.2f} (goal <= 2)\n", p99l / p99s);
  for (const auto& [fim, n] : fins) fmt::print("  {} × {}", n, fim.empty() ? "(nothing)\n" : fim);
  return 0;
}
