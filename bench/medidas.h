#pragma once
// What the benchmarks share: raw requests from a chosen loopback address (so
// the per-address limits see many clients), percentiles, and this process's
// CPU time and memory.

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testing/cliente_cru.h"

namespace zarvelo::bancada {

inline double percentil(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// CPU time this process spent so far (user and system), in milliseconds.
inline double cpuDoProcessoMs() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
inline long kibDoProcesso(const std::string& campo) {
  std::ifstream f("/proc/self/status");
  std::string linha;
  while (std::getline(f, linha))
    if (linha.rfind(campo + ":", 0) == 0) return std::atol(linha.c_str() + campo.size() + 1);
  return 0;
}

// The peak resident size (VmHWM) starts again from the current one.
inline void zerarPicoDoProcesso() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One request on a fresh connection from `origem` to 127.0.0.1:`porta`: the
// answer until the server closes (or, with `soAPrimeiraLinha`, its first line),
// "" when it could not be sent.
inline std::string pedirDe(const std::string& origem, int porta, const std::string& pedido,
                           std::chrono::milliseconds limite, bool soAPrimeiraLinha = false) {
  teste::ClienteCru c(porta, AF_INET, origem);
  if (!c.conectado() || !c.mandar(pedido)) return "";
  if (!soAPrimeiraLinha) return c.tudo(limite);
  const auto fim = teste::ClienteCru::Cronometro::now() + limite;
  std::string r;
  while (r.find("\r\n") == std::string::npos && c.receber(fim)) r += c.tudo(std::chrono::milliseconds(0));
  return r.substr(0, r.find("\r\n"));
}

// The farm screen's login form, posted on a connection that closes after it,
// to the screen on loopback port `porta` (the screen serves only its own names).
inline std::string postDeEntrar(const std::string& usuario, const std::string& senha, int porta) {
  std::string corpo = "usuario=" + usuario + "&senha=" + senha;
  return fmt::format(
      "POST /entrar HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      porta, corpo.size(), corpo);
}

}  // namespace zarvelo::bancada
