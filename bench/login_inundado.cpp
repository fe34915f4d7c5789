// Logins of the LAN farm screen under a flood of bad ones, against the same
// screen without the flood, in the same run: 120 clients post wrong logins
// without pause from 199 addresses (127.0.0.2-200), half of them with names
// that have no account, half at another account; meanwhile a real user logs in
// (each time from a fresh address, so the per-address limit never refuses it)
// and asks `estado` every 250 ms. Once the flood has used the screen's 60
// login checks of a minute, the real user's logins are refused too ("Muitas
// tentativas"): they count as failed, and the times show what a refusal costs. Prints the real user's login and
// `estado` at median, p95 and worst in both phases (the goal: under 250 ms whatever the flood) and the ratios flood /
// no flood. Then the answer time of an unknown name against a known name with a wrong password (median of 5 each, no
// flood): the ratio should be about 1, so that timing does not tell which names exist.
//
// Run: cmake --build build -j2 --target bench_login_inundado && build/bench/bench_login_inundado [seconds per phase]

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/medidas.h"
#include "testing/ambiente.h"
#include "testing/conta_local.h"
#include "zarvelo/core/config.h"
#include "zarvelo/telas/tela_da_rede.h"

using namespace zarvelo;
using bancada::percentil;
using bancada::postDeEntrar;
using Cronometro = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms(Cronometro::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string pedir(const std::string& origem, int porta, const std::string& pedido) {
  return bancada::pedirDe(origem, porta, pedido, 30s);
}

struct Fase {
  std::vector<double> entrar, estado;
  int falhas = 0;
  long ruins = 0;  // flood requests answered
};

Fase fase(int porta, std::chrono::seconds duracao, bool inundar, int& proximoEndereco) {
  Fase f;
  std::atomic<bool> parar = false;
  std::atomic<long> ruins = 0;
  std::vector<std::thread> inundacao;
  if (inundar)
    for (int i = 0; i < 120; ++i)
      inundacao.emplace_back([&, i] {
        for (int k = 0; !parar; ++k) {
          const std::string origem = fmt::format("127.0.0.{}", 2 + (i + k * 120) % 199);
          const std::string pedido =
              i % 2 ? postDeEntrar("ninguem" + std::to_string(k), "x", porta) : postDeEntrar("bia", "errada", porta);
          if (!pedir(origem, porta, pedido).empty()) ++ruins;
        }
      });
  std::this_thread::sleep_for(inundar ? 2s : 0s);  // the flood under way
  const auto fim = Cronometro::now() + duracao;
  while (Cronometro::now() < fim) {
    const std::string origem = fmt::format("127.0.{}.{}", 1 + proximoEndereco / 250, 1 + proximoEndereco % 250);
    ++proximoEndereco;
    auto t0 = Cronometro::now();
    std::string r = pedir(origem, porta, postDeEntrar("ana", "certa", porta));
    f.entrar.push_back(ms(Cronometro::now() - t0));
    size_t c = r.find("zvl_sessao=");
    if (r.rfind("HTTP/1.1 303", 0) != 0 || c == std::string::npos) {
      ++f.falhas;
      continue;
    }
    std::string cookie = r.substr(c, r.find(';', c) - c);
    t0 = Cronometro::now();
    r = pedir(origem, porta,
              "GET /api/farm/estado HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(porta) + "\r\nCookie: " + cookie +
                  "\r\nConnection: close\r\n\r\n");
    f.estado.push_back(ms(Cronometro::now() - t0));
    if (r.rfind("HTTP/1.1 200", 0) != 0) ++f.falhas;
    std::this_thread::sleep_for(250ms);
  }
  parar = true;
  for (auto& t : inundacao) t.join();
  f.ruins = ruins;
  return f;
}

void imprimir(const char* nome, const Fase& f) {
  std::printf(
      "%-9s login p50 %7.1f  p95 %7.1f  worst %7.1f ms | estado p50 %7.1f  p95 %7.1f  worst %7.1f ms | "
      "%zu logins, %d failed, %ld flood answers\n",
      nome, percentil(f.entrar, 0.5), percentil(f.entrar, 0.95), percentil(f.entrar, 1), percentil(f.estado, 0.5),
      percentil(f.estado, 0.95), percentil(f.estado, 1), f.entrar.size(), f.falhas, f.ruins);
}

// Five tries: an account that keeps failing then waits, and its refusals cost nothing.
double mediana(int porta, const std::string& usuario, int& proximoEndereco) {
  std::vector<double> v;
  for (int i = 0; i < 5; ++i) {
    const std::string origem = fmt::format("127.0.{}.{}", 1 + proximoEndereco / 250, 1 + proximoEndereco % 250);
    ++proximoEndereco;
    auto t0 = Cronometro::now();
    (void)pedir(origem, porta,
                postDeEntrar(usuario == "ninguem" ? usuario + std::to_string(i) : usuario, "errada", porta));
    v.push_back(ms(Cronometro::now() - t0));
  }
  return percentil(v, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  const auto duracao = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 10);
  teste::Ambiente amb;
  // A farm of 20 printers that are never read: `estado` lists them all.
  std::vector<ImpressoraCfg> farm(20);
  for (size_t i = 0; i < farm.size(); ++i) {
    farm[i].chave = fmt::format("p{}", i);
    farm[i].marca = "klipper";
    farm[i].nome = farm[i].chave;
    farm[i].ip = "10.0.0.1";
  }
  (void)mudarConfig([&](Config& c) {
    c.papel = "servidor";
    c.impressoras = farm;
  });
  bancoLocal banco(amb.dados() + "/farm.db");
  // The portal's usual rounds: the flood's unknown names cost the same.
  if (!banco.guardarAcessos(
          {teste::contaLocal("ana", "certa", 10000, "Ana"), teste::contaLocal("bia", "dela", 10000, "Bia")}))
    return 1;
  SessoesDaRede logins(banco);
  TelaDaRede tela(logins, 0);
  if (tela.checar(); !tela.aberta()) return 1;

  int endereco = 0;
  Fase calma = fase(tela.porta(), duracao, false, endereco);
  imprimir("no flood", calma);
  Fase cheia = fase(tela.porta(), duracao, true, endereco);
  imprimir("flood", cheia);
  auto razao = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("ratio flood / no flood: login p95 %.3g worst %.3g | estado p95 %.3g worst %.3g\n",
              razao(percentil(cheia.entrar, 0.95), percentil(calma.entrar, 0.95)),
              razao(percentil(cheia.entrar, 1), percentil(calma.entrar, 1)),
              razao(percentil(cheia.estado, 0.95), percentil(calma.estado, 0.95)),
              razao(percentil(cheia.estado, 1), percentil(calma.estado, 1)));

  std::this_thread::sleep_for(61s);  // the flood's minute of login checks is over
  const double desconhecido = mediana(tela.porta(), "ninguem", endereco);
  const double conhecido = mediana(tela.porta(), "ana", endereco);
  std::printf("wrong login, median of 5: unknown name %.2f ms, known name %.2f ms, ratio %.3g\n", desconhecido,
              conhecido, razao(desconhecido, conhecido));
  return 0;
}
