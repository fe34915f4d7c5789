// Memory and threads of an idle agent, against nginx serving one static file.
//
// The agent: the real executable started as a station with --fundo in a fresh
// data folder (its portal a dead loopback port, its screen on a free loopback
// port), as a person would start it: the guardian and its working instance.
// nginx: a master and one worker serving one small file on loopback, started
// in the same run. Both are read 10 s and 120 s after start (after one request
// each): VmRSS and Pss (shared pages split among the processes that map them)
// and the thread count of every process, from /proc; the resident memory is
// split into anonymous pages (heap, stacks, malloc arenas) and file pages
// (the program's and its libraries' code and data).
//
// Run: scripts/build && build/bench/bench_inicio [first-seconds] [second-seconds]   (defaults 10 and 120)
// Needs nginx (scripts/setup installs it). Prints one line per process and
// moment, then the ratios agent / nginx of resident memory and of threads.

#include "zarvelo/core/inicio.h"

#include <fmt/format.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/ambiente.h"
#include "testing/processo.h"
#include "testing/tomada.h"

using namespace zarvelo;
namespace fs = std::filesystem;

namespace {

std::string ler(const std::string& caminho) {
  std::ifstream f(caminho);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A "Name:  123 kB" line of a /proc file, in kB; -1 when missing.
long campo(const std::string& texto, const std::string& nome) {
  size_t p = texto.find("\n" + nome + ":");
  if (p == std::string::npos) p = texto.rfind(nome + ":", 0) == 0 ? 0 : std::string::npos;
  if (p == std::string::npos) return -1;
  return std::atol(texto.c_str() + texto.find(':', p) + 1);
}

struct Medida {
  long rss = 0, pss = 0, fios = 0;
  long anonimo = 0, arquivos = 0;  // of the resident: heap, stacks and arenas; library and program pages
};

Medida medir(pid_t p) {
  const std::string st = ler(fmt::format("/proc/{}/status", p));
  return {campo(st, "VmRSS"), campo(ler(fmt::format("/proc/{}/smaps_rollup", p)), "Pss"), campo(st, "Threads"),
          campo(st, "RssAnon"), campo(st, "RssFile")};
}

pid_t filhoDe(pid_t pai) {
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fmt::format("/proc/{}/task", pai), ec)) {
    std::istringstream s(ler(t.path() / "children"));
    pid_t f = 0;
    if (s >> f) return f;
  }
  return -1;
}

// `porta` is asked again each time: the agent's is known once it wrote it down.
bool responde(const std::function<int()>& porta, const std::string& caminho) {
  for (int i = 0; i < 300; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    const int p = porta();
    if (p <= 0) continue;
    httplib::Client c("127.0.0.1", p);
    c.set_connection_timeout(1);
    c.set_read_timeout(2);
    if (auto r = c.Get(caminho); r && r->status == 200) return true;
  }
  return false;
}

std::string executavel() {
  return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "zarvelo/programa/zarvelo").string();
}

}  // namespace

int main(int argc, char** argv) {
  const int primeiro = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const int segundo = argc > 2 ? std::max(primeiro, std::atoi(argv[2])) : 120;
  const char* nginx = "/usr/sbin/nginx";
  if (!fs::exists(nginx)) {
    std::fprintf(stderr, "nginx is missing (scripts/setup installs it)\n");
    return 1;
  }

  teste::Ambiente amb;
  teste::Tomada portal(teste::Tomada::recusa);
  const int portaDoNginx = teste::portaLivre();
  // The agent takes any free port and writes it down; its processes inherit the setting.
  ::setenv("ZARVELO_TELA_PORTA", "0", 1);

  const std::string pasta = amb.raiz() + "/nginx";
  fs::create_directories(pasta + "/www");
  fs::create_directories(pasta + "/tmp");
  std::ofstream(pasta + "/www/index.html") << "<!doctype html><title>ok</title>ok\n";
  // nginx's worker drops to an unprivileged user: it must reach the file.
  for (const std::string& p : {amb.raiz(), pasta, pasta + "/www"})
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  fs::permissions(pasta + "/www/index.html", fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
  std::ofstream(pasta + "/nginx.conf") << fmt::format(
      "daemon off; master_process on; worker_processes 1; pid {0}/nginx.pid; error_log {0}/error.log;\n"
      "events {{ worker_connections 64; }}\n"
      "http {{ access_log off; client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp; fastcgi_temp_path {0}/tmp;\n"
      "  uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
      "  server {{ listen 127.0.0.1:{1}; root {0}/www; }} }}\n",
      pasta, portaDoNginx);

  teste::Processo agente(
      executavel(), {"--fundo"},
      {{"ZARVELO_FILHO", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"BALANCA_PORTAL", portal.url("")}},
      amb.raiz() + "/agente.txt");
  teste::Processo servidor(nginx, {"-p", pasta, "-c", pasta + "/nginx.conf", "-e", pasta + "/error.log"}, {},
                           amb.raiz() + "/nginx.txt");
  const auto inicio = std::chrono::steady_clock::now();
  if (!responde(portaDaTela, "/vivo") || !responde([&] { return portaDoNginx; }, "/index.html")) {
    const std::string erros = teste::Ambiente::ler(pasta + "/error.log");
    std::fprintf(stderr, "a server did not answer:\n%s\n%s\n", teste::Ambiente::ler(amb.raiz() + "/agente.txt").c_str(),
                 erros.substr(0, 2000).c_str());
    return 1;
  }

  for (int segundos : {primeiro, segundo}) {
    std::this_thread::sleep_until(inicio + std::chrono::seconds(segundos));
    const pid_t guardiao = agente.pid(), filho = filhoDe(guardiao);
    const pid_t mestre = servidor.pid(), trabalhador = filhoDe(mestre);
    struct Linha {
      const char* nome;
      Medida m;
    } linhas[] = {{"zarvelo guardian", medir(guardiao)},
                  {"zarvelo working instance", medir(filho)},
                  {"nginx master", medir(mestre)},
                  {"nginx worker", medir(trabalhador)}};
    for (const auto& l : linhas)
      fmt::print("{:>4} s  {:<26} VmRSS {:>7} kB (anon {:>6}, files {:>6})  Pss {:>7} kB  threads {:>3}\n", segundos,
                 l.nome, l.m.rss, l.m.anonimo, l.m.arquivos, l.m.pss, l.m.fios);
    const double rssAgente = linhas[0].m.rss + linhas[1].m.rss, rssNginx = linhas[2].m.rss + linhas[3].m.rss;
    const double pssAgente = linhas[0].m.pss + linhas[1].m.pss, pssNginx = linhas[2].m.pss + linhas[3].m.pss;
    const double fiosAgente = linhas[0].m.fios + linhas[1].m.fios, fiosNginx = linhas[2].m.fios + linhas[3].m.fios;
    fmt::print("{:>4} s  ratio agent / nginx: VmRSS {:.2f}  Pss {:.2f}  threads {:.2f}\n", segundos,
               rssAgente / rssNginx, pssAgente / pssNginx, fiosAgente / fiosNginx);
  }
  return 0;
}
