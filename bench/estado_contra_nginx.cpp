// The farm screen's `estado` at 500 printers against nginx serving the same
// bytes, in the same run: wrk (-t4 -c100, keep-alive) asks the LAN screen's
// /api/farm/estado with a login's cookie, then an nginx on loopback (8 worker
// processes, its configuration in a temporary folder) that serves a captured
// `estado` answer as a static file with the same extra headers, taking turns
// in three rounds. Prints each one's answers per second, p50/p99 and CPU time
// an answer, the head sizes, and the ratio.
// Goal: at least 0.5× nginx's answers per second, with a p99 under 50 ms.
//
// Run: cmake --build build -j2 --target bench_estado_contra_nginx &&
//      build/bench/bench_estado_contra_nginx [seconds of each server=15] [printers=500]
// Needs wrk and nginx (scripts/setup installs both).

#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/farm_de_bancada.h"
#include "bench/medidas.h"
#include "testing/ambiente.h"
#include "testing/processo.h"
#include "testing/tomada.h"
#include "zarvelo/core/sistema.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/telas/sessoes.h"
#include "zarvelo/telas/tela_da_rede.h"

using namespace zarvelo;
namespace fs = std::filesystem;

namespace {

struct Medida {
  double porSegundo = 0;
  double p50 = 0, p99 = 0;  // ms
  long erros = 0;           // failed connections and reads, and answers other than 2xx/3xx
  long pedidos = 0, duracaoUs = 0;
  double cpuMs = 0;  // the server's CPU time over the run
  std::string saida;
};

// wrk's own figures through its script hooks: exact counts, no units to read back.
constexpr const char* roteiroDoWrk = R"(done = function(s, lat, req)
  local e = s.errors.connect + s.errors.read + s.errors.write + s.errors.timeout + s.errors.status
  io.write(string.format("medida %d %d %.1f %.1f %d\n", s.requests, s.duration, lat:percentile(50), lat:percentile(99), e))
end
)";

Medida medir(const std::string& pasta, int porta, const std::string& cookie, int segundos) {
  const std::string roteiro = pasta + "/medida.lua";
  std::ofstream(roteiro) << roteiroDoWrk;
  std::vector<std::string> argv{"wrk", "-t4", "-c100", "-d", fmt::format("{}s", segundos), "-s", roteiro};
  if (!cookie.empty()) argv.insert(argv.end(), {"-H", "Cookie: " + cookie});
  argv.push_back(fmt::format("http://127.0.0.1:{}/api/farm/estado", porta));
  Medida m;
  auto r = rodarComando(argv);
  if (!r) {
    m.saida = r.error().texto;
    return m;
  }
  m.saida = r->texto;
  const size_t i = m.saida.find("medida ");
  double p50 = 0, p99 = 0;
  if (i == std::string::npos || std::sscanf(m.saida.c_str() + i, "medida %ld %ld %lf %lf %ld", &m.pedidos, &m.duracaoUs,
                                            &p50, &p99, &m.erros) != 5)
    return m;
  m.porSegundo = m.duracaoUs > 0 ? static_cast<double>(m.pedidos) * 1e6 / static_cast<double>(m.duracaoUs) : 0;
  m.p50 = p50 / 1000;
  m.p99 = p99 / 1000;
  return m;
}

void mostrar(const char* nome, const Medida& m) {
  const double us = m.pedidos > 0 ? m.cpuMs * 1000 / static_cast<double>(m.pedidos) : 0;
  std::printf("  %-30s %9.0f answers/s  p50 %6.2f ms  p99 %7.2f ms  %4.0f us CPU an answer  (%ld errors)\n", nome,
              m.porSegundo, m.p50, m.p99, us, m.erros);
  if (m.porSegundo == 0) std::printf("%s\n", m.saida.c_str());
}

// The rounds together: answers over the whole time, the worst p50 and p99.
Medida somar(const std::vector<Medida>& ms) {
  Medida t;
  for (const auto& m : ms) {
    t.pedidos += m.pedidos;
    t.duracaoUs += m.duracaoUs;
    t.erros += m.erros;
    t.cpuMs += m.cpuMs;
    t.p50 = std::max(t.p50, m.p50);
    t.p99 = std::max(t.p99, m.p99);
  }
  t.porSegundo = t.duracaoUs > 0 ? static_cast<double>(t.pedidos) * 1e6 / static_cast<double>(t.duracaoUs) : 0;
  return t;
}

// CPU time of a process and its children that are alive (nginx's master and workers), in ms.
double cpuDoGrupoMs(pid_t mestre) {
  double ticks = 0;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator("/proc", ec)) {
    const std::string nome = d.path().filename().string();
    if (nome.empty() || nome.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(d.path() / "stat");
    std::string st((std::istreambuf_iterator<char>(f)), {});
    const size_t fim = st.rfind(')');
    if (fim == std::string::npos) continue;
    std::istringstream campos(st.substr(fim + 2));
    std::string c[13];
    for (auto& x : c) campos >> x;
    const long pai = std::atol(c[1].c_str());
    if (std::atol(nome.c_str()) == mestre || pai == mestre)
      ticks += std::atof(c[11].c_str()) + std::atof(c[12].c_str());
  }
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A value as an nginx string: quoted, its quotes and backslashes escaped.
std::string textoDoNginx(const std::string& v) {
  std::string r = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  return r + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  const int segundos = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const int impressoras = argc > 2 ? std::max(1, std::atoi(argv[2])) : 500;
  if (!fs::exists("/usr/sbin/nginx") || !rodarComando({"wrk", "--version"})) {
    std::fprintf(stderr, "nginx or wrk is missing (scripts/setup installs both)\n");
    return 1;
  }
  bancada::FarmDeBancada farm(impressoras);
  if (!farm.pronta) return 1;
  const teste::Ambiente& amb = farm.amb;

  TelaDaRede tela(sessoesDaRede(), 0);
  tela.checar();
  httplib::Client c("127.0.0.1", tela.porta());
  auto r = c.Post("/entrar", "usuario=bancada&senha=certa", "application/x-www-form-urlencoded");
  if (!r || r->status != 303) return std::fprintf(stderr, "the login failed\n"), 1;
  const std::string sc = r->get_header_value("Set-Cookie"), cookie = sc.substr(0, sc.find(';'));
  auto um = c.Get("/api/farm/estado", httplib::Headers{{"Cookie", cookie}});
  if (!um || um->status != 200) return std::fprintf(stderr, "estado failed\n"), 1;

  // nginx serves the same body with the same extra headers; what it writes of
  // its own (type, length, date, validators, keep-alive) stands for ours.
  const std::string pasta = amb.raiz() + "/nginx";
  fs::create_directories(pasta + "/www/api/farm");
  fs::create_directories(pasta + "/tmp");
  std::ofstream(pasta + "/www/api/farm/estado", std::ios::binary) << um->body;
  std::string extras;
  size_t cabecaNossa = std::string("HTTP/1.1 200 OK\r\n\r\n").size();
  for (const auto& [k, v] : um->headers) {
    cabecaNossa += k.size() + v.size() + 4;
    bool dele = false;
    for (const char* n : {"Content-Type", "Content-Length", "Keep-Alive", "Connection", "ETag", "Date", "Server"})
      dele = dele || iguaisSemCaixa(k, n);
    if (!dele && v.find('$') == std::string::npos)
      extras += fmt::format("add_header {} {} always; ", k, textoDoNginx(v));
  }
  // nginx's worker drops to an unprivileged user: it must reach the file.
  for (const std::string& p : {amb.raiz(), pasta, pasta + "/www", pasta + "/www/api", pasta + "/www/api/farm"})
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  fs::permissions(pasta + "/www/api/farm/estado", fs::perms::others_read | fs::perms::group_read,
                  fs::perm_options::add);
  const int portaNginx = teste::portaLivre();
  std::ofstream(pasta + "/nginx.conf") << fmt::format(
      "daemon off; master_process on; worker_processes 8; pid {0}/nginx.pid; error_log {0}/error.log;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{ access_log off; sendfile on; tcp_nopush on; client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp;\n"
      "  fastcgi_temp_path {0}/tmp; uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
      "  server {{ listen 127.0.0.1:{1}; root {0}/www; default_type application/json; {2}}} }}\n",
      pasta, portaNginx, extras);

  teste::Processo nginx("/usr/sbin/nginx", {"-p", pasta, "-c", pasta + "/nginx.conf", "-e", pasta + "/error.log"}, {},
                        pasta + "/saida");
  httplib::Client n("127.0.0.1", portaNginx);
  std::optional<httplib::Response> pronto;
  for (int i = 0; i < 100 && !pronto; ++i) {
    if (auto a = n.Get("/api/farm/estado"))
      pronto = *a;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!pronto || pronto->status != 200 || pronto->body != um->body) {
    std::fprintf(stderr, "nginx did not serve the bytes:\n%s\n%s\n", teste::Ambiente::ler(pasta + "/saida").c_str(),
                 teste::Ambiente::ler(pasta + "/error.log").c_str());
    return 1;
  }
  size_t cabecaDele = std::string("HTTP/1.1 200 OK\r\n\r\n").size();
  for (const auto& [k, v] : pronto->headers) cabecaDele += k.size() + v.size() + 4;

  // The two take turns, so that a change in the machine's other load falls on both.
  constexpr int voltas = 3;
  const int porVolta = std::max(1, segundos / voltas);
  std::printf("%d printers, estado of %zu bytes; heads of %zu (ours) and %zu (nginx) bytes\n", impressoras,
              um->body.size(), cabecaNossa, cabecaDele);
  std::printf("wrk -t4 -c100 keep-alive, %d rounds of %d s each, taking turns:\n", voltas, porVolta);
  std::fflush(stdout);  // a profiler started from this line catches the load below
  std::vector<Medida> nossas, delas;
  for (int v = 0; v < voltas; ++v) {
    const double cpu0 = bancada::cpuDoProcessoMs();
    nossas.push_back(medir(pasta, tela.porta(), cookie, porVolta));
    nossas.back().cpuMs = bancada::cpuDoProcessoMs() - cpu0;
    const double cpu1 = cpuDoGrupoMs(nginx.pid());
    delas.push_back(medir(pasta, portaNginx, "", porVolta));
    delas.back().cpuMs = cpuDoGrupoMs(nginx.pid()) - cpu1;
    mostrar(fmt::format("round {}: LAN screen", v + 1).c_str(), nossas.back());
    mostrar(fmt::format("round {}: nginx, 8 workers", v + 1).c_str(), delas.back());
  }
  nginx.matar();
  const Medida nossa = somar(nossas), base = somar(delas);
  mostrar("all: LAN screen /api/farm/estado", nossa);
  mostrar("all: nginx, same bytes", base);
  std::printf("ratio answers/s ours / nginx: %.2f (goal >= 0.5); worst p99 %.2f ms against %.2f (goal < 50 ms)\n",
              base.porSegundo > 0 ? nossa.porSegundo / base.porSegundo : 0.0, nossa.p99, base.p99);
  return 0;
}
