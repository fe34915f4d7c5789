// The LAN farm screen under a workshop's load, against a bare cpp-httplib
// server (its default pool and settings) serving the very same routes, in the
// same run: 20 pages (each asks `estado` every 3 s and an image every 2 s) and
// 8 open live views; p50/p99 of `estado`, and the worst wait and failures of
// /vivo and of the login page, asked on fresh connections every 250 ms, which
// must never starve. Then login throughput: 5 addresses (127.0.0.2-6) log in
// at once with an account of 200,000 rounds, five times each (the most an
// address may try in a minute), against the same 25 bare PBKDF2 derivations on
// 5 threads.
//
// Run: cmake --build build -j2 --target bench_tela_da_rede && build/bench/bench_tela_da_rede [seconds per phase]
// Prints both phases and the ratios LAN screen / bare server and logins / bare derivations.

#include "zarvelo/telas/tela_da_rede.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/medidas.h"
#include "testing/ambiente.h"
#include "testing/conta_local.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/telas/api_da_farm.h"

using namespace zarvelo;
using bancada::percentil;
using Cronometro = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int voltas = 200000;

AcessoLocal conta(const std::string& usuario, std::string_view senha) {
  return teste::contaLocal(usuario, senha, voltas, "Bancada");
}

// One request on a fresh connection from `origem`; the answer's first line, or "" on failure.
std::string pedidoCru(const std::string& origem, int porta, const std::string& pedido,
                      std::chrono::milliseconds limite = 10s) {
  return bancada::pedirDe(origem, porta, pedido, limite, true);
}

// A live view that reads and drops frames until told to stop.
void verAoVivo(int porta, const std::string& cookie, std::atomic<bool>& parar, std::atomic<long>& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in d{};
  d.sin_family = AF_INET;
  d.sin_port = htons(static_cast<uint16_t>(porta));
  ::inet_pton(AF_INET, "127.0.0.1", &d.sin_addr);
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string pedido = "GET /api/farm/cam-ao-vivo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(porta) +
                       "\r\nCookie: " + cookie + "\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&d), sizeof d) == 0)
    (void)::send(fd, pedido.data(), pedido.size(), MSG_NOSIGNAL);
  char buf[65536];
  while (!parar) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n > 0) bytes += n;
  }
  ::close(fd);
}

struct Fase {
  std::vector<double> estado;  // ms
  int falhasEstado = 0;
  double piorVivo = 0, piorEntrar = 0;  // ms
  int falhasVivo = 0, falhasEntrar = 0;
  long bytesAoVivo = 0;
};

Fase carga(int porta, const std::string& cookie, std::chrono::seconds duracao) {
  Fase f;
  std::mutex m;
  std::atomic<bool> parar{false};
  std::atomic<long> bytes{0};
  std::vector<std::thread> fios;
  for (int i = 0; i < 8; ++i) fios.emplace_back(verAoVivo, porta, cookie, std::ref(parar), std::ref(bytes));
  std::this_thread::sleep_for(300ms);
  const auto fim = Cronometro::now() + duracao;
  for (int i = 0; i < 20; ++i) {
    fios.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", porta);
      c.set_keep_alive(true);
      c.set_read_timeout(10, 0);
      httplib::Headers h{{"Cookie", cookie}};
      // Pages start spread over the 3 s of their rhythm.
      auto proximoEstado = Cronometro::now() + std::chrono::milliseconds(150 * i);
      auto proximaImagem = proximoEstado + 1s;
      while (Cronometro::now() < fim) {
        auto agora = Cronometro::now();
        if (agora >= proximoEstado) {
          auto t0 = Cronometro::now();
          auto r = c.Get("/api/farm/estado", h);
          double ms = std::chrono::duration<double, std::milli>(Cronometro::now() - t0).count();
          std::lock_guard g(m);
          if (r && r->status == 200)
            f.estado.push_back(ms);
          else
            ++f.falhasEstado;
          proximoEstado += 3s;
        }
        if (agora >= proximaImagem) {
          (void)c.Get("/api/farm/camera?chave=c1&t=1", h);
          proximaImagem += 2s;
        }
        std::this_thread::sleep_until(std::min(proximoEstado, proximaImagem));
      }
    });
  }
  // The guardian's kind of check and a phone opening the login page, on fresh connections.
  while (Cronometro::now() < fim) {
    for (auto [caminho, pior, falhas] :
         {std::tuple{"/vivo", &f.piorVivo, &f.falhasVivo}, std::tuple{"/", &f.piorEntrar, &f.falhasEntrar}}) {
      auto t0 = Cronometro::now();
      std::string r = pedidoCru("127.0.0.1", porta,
                                fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", caminho, porta), 5s);
      double ms = std::chrono::duration<double, std::milli>(Cronometro::now() - t0).count();
      if (r.find(" 200 ") == std::string::npos) ++*falhas;
      *pior = std::max(*pior, ms);
    }
    std::this_thread::sleep_for(250ms);
  }
  parar = true;
  for (auto& t : fios) t.join();
  f.bytesAoVivo = bytes;
  return f;
}

void imprimir(const char* nome, const Fase& f) {
  std::printf(
      "%-14s estado p50 %7.2f ms  p99 %7.2f ms  (%zu ok, %d failed)  /vivo worst %7.1f ms (%d failed)  "
      "login page worst %7.1f ms (%d failed)  live bytes %ld\n",
      nome, percentil(f.estado, 0.5), percentil(f.estado, 0.99), f.estado.size(), f.falhasEstado, f.piorVivo,
      f.falhasVivo, f.piorEntrar, f.falhasEntrar, f.bytesAoVivo);
}

std::string entrar(int porta, const std::string& origem, std::string* cookie = nullptr) {
  const std::string corpo = "usuario=bancada&senha=certa";
  if (!cookie) return pedidoCru(origem, porta, bancada::postDeEntrar("bancada", "certa", porta), 60s);
  // The whole head, for the cookie.
  httplib::Client c("127.0.0.1", porta);
  auto r = c.Post("/entrar", corpo, "application/x-www-form-urlencoded");
  if (!r) return {};
  std::string sc = r->get_header_value("Set-Cookie");
  *cookie = sc.substr(0, sc.find(';'));
  return std::to_string(r->status);
}

}  // namespace

int main(int argc, char** argv) {
  const auto duracao = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 15);
  teste::Ambiente amb;
  (void)mudarConfig([](Config& c) {
    c.papel = "servidor";
    c.nome = "Bancada";
    for (int i = 0; i < 30; ++i)
      c.impressoras.push_back(ImpressoraCfg{fmt::format("p{}", i), "klipper", fmt::format("Bambu-a{}-{}", i % 5, i),
                                            "10.0.0.1", 0, "", "", "", ""});
  });
  bancoLocal b(amb.dados() + "/farm.db");
  if (!b.guardarAcessos({conta("bancada", "certa")})) return 1;
  SessoesDaRede sessoes(b);

  // The farm API here: `estado` as it is served, a 60 KB still, and a live view of 60 KB frames at 10 per second.
  const std::string jpeg(60 << 10, 'j');
  usarApiDaFarmParaTeste([&](const httplib::Request& req, httplib::Response& res, const std::string& acao,
                             const std::optional<Json>& c, bool rede) {
    if (acao == "camera") return res.set_content(jpeg, "image/jpeg");
    if (acao != "cam-ao-vivo") return apiDaFarm(req, res, acao, c, rede);
    res.set_chunked_content_provider("multipart/x-mixed-replace; boundary=quadro-da-farm",
                                     [&](size_t, httplib::DataSink& sink) {
                                       std::this_thread::sleep_for(100ms);
                                       return sink.write(jpeg.data(), jpeg.size());
                                     });
  });

  TelaDaRede tela(sessoes, 0);
  tela.checar();
  if (!tela.aberta()) return 1;
  std::string cookie;
  if (entrar(tela.porta(), "127.0.0.1", &cookie) != "303") return 1;
  Fase lan = carga(tela.porta(), cookie, duracao);
  imprimir("LAN screen", lan);

  // The peer: cpp-httplib as it comes, the same routes and sessions.
  httplib::Server nu;
  std::atomic<int> portaDoNu{-1};  // what its Host guard accepts, known once bound
  rotearTudo(nu, rotasDaRede(sessoes, portaDoNu));
  int portaNu = nu.bind_to_any_port("127.0.0.1");
  portaDoNu = portaNu;
  std::thread fioNu([&] { nu.listen_after_bind(); });
  while (!nu.is_running()) std::this_thread::sleep_for(10ms);
  Fase bare = carga(portaNu, cookie, duracao);
  imprimir("bare httplib", bare);
  nu.stop();
  fioNu.join();

  auto razao = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("ratio LAN / bare: estado p50 %.3g  p99 %.3g  /vivo worst %.3g  login page worst %.3g\n",
              razao(percentil(lan.estado, 0.5), percentil(bare.estado, 0.5)),
              razao(percentil(lan.estado, 0.99), percentil(bare.estado, 0.99)), razao(lan.piorVivo, bare.piorVivo),
              razao(lan.piorEntrar, bare.piorEntrar));

  // Logins: 5 addresses at once, five each.
  auto t0 = Cronometro::now();
  std::atomic<int> entraram{0};
  {
    std::vector<std::thread> fios;
    for (int a = 2; a <= 6; ++a)
      fios.emplace_back([&, a] {
        for (int i = 0; i < 5; ++i)
          if (entrar(tela.porta(), fmt::format("127.0.0.{}", a)).find(" 303 ") != std::string::npos) ++entraram;
      });
    for (auto& t : fios) t.join();
  }
  double sLogin = std::chrono::duration<double>(Cronometro::now() - t0).count();
  t0 = Cronometro::now();
  {
    std::vector<std::thread> fios;
    for (int a = 0; a < 5; ++a)
      fios.emplace_back([] {
        for (int i = 0; i < 5; ++i) (void)conta("bancada", "certa");
      });
    for (auto& t : fios) t.join();
  }
  double sNu = std::chrono::duration<double>(Cronometro::now() - t0).count();
  std::printf("logins: %d of 25 in %.2f s (%.1f/s); bare derivations: 25 in %.2f s (%.1f/s); ratio time %.2f\n",
              entraram.load(), sLogin, entraram / sLogin, sNu, 25 / sNu, razao(sLogin, sNu));
  return 0;
}
