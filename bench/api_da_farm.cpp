// The farm API's `estado` on the LAN screen with 100 printers, 20 cameras and
// a store holding a year of hour totals and status changes, under 20 pages
// asking it back to back on keep-alive connections; against a bare
// cpp-httplib server answering the same bytes to the same 20 clients, in the
// same run. Prints p50/p99 of both and their ratio, and, measured on a probe
// thread during the load, how long each `estado` holds the live-state lock (the
// pass over the 100 readings) and the store's lock (today's hours, the account
// count and the file size).
//
// Run: cmake --build build -j2 --target bench_api_da_farm && build/bench/bench_api_da_farm [seconds=10]

#include <fmt/format.h>
#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/farm_de_bancada.h"
#include "bench/medidas.h"
#include "testing/ambiente.h"
#include "testing/conta_local.h"
#include "testing/portal_falso.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/sistema.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/printers/agora.h"
#include "zarvelo/store/banco.h"
#include "zarvelo/telas/sessoes.h"
#include "zarvelo/telas/tela_da_rede.h"

using namespace zarvelo;
using bancada::percentil;
using Cronometro = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms(Cronometro::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A year of hour totals (two statuses an hour) and ten status changes a day per printer, written fast.
void umAnoDeBanco(const std::string& caminho, int impressoras) {
  sqlite3* db = nullptr;
  sqlite3_open(caminho.c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt *hora = nullptr, *troca = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT OR IGNORE INTO horas (chave, hora, sinal, segundos, enviada) VALUES (?1, ?2, ?3, 1800, 1)",
                     -1, &hora, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO trocas (chave, quando, de, para) VALUES (?1, ?2, 'pronta', 'imprimindo')", -1,
                     &troca, nullptr);
  const auto inicio = std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now()) - std::chrono::days(366);
  for (int p = 0; p < impressoras; ++p) {
    const std::string chave = fmt::format("imp{:03}", p);
    for (int h = 0; h < 365 * 24; ++h) {
      const auto t = std::chrono::system_clock::to_time_t(inicio + std::chrono::hours(h));
      std::tm tm{};
      gmtime_r(&t, &tm);
      char texto[32];
      std::strftime(texto, sizeof texto, "%Y-%m-%dT%H", &tm);
      for (const char* sinal : {"imprimindo", "pronta"}) {
        sqlite3_bind_text(hora, 1, chave.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(hora, 2, texto, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(hora, 3, sinal, -1, SQLITE_STATIC);
        sqlite3_step(hora);
        sqlite3_reset(hora);
      }
      if (h % 24 < 10) {
        sqlite3_bind_text(troca, 1, chave.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(troca, 2, texto, -1, SQLITE_TRANSIENT);
        sqlite3_step(troca);
        sqlite3_reset(troca);
      }
    }
  }
  sqlite3_finalize(hora);
  sqlite3_finalize(troca);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// 20 keep-alive clients asking `caminho` back to back until `fim`; the latencies in ms.
std::vector<double> carga(int porta, const std::string& caminho, const std::string& cookie, Cronometro::time_point fim,
                          int* falhas) {
  std::vector<double> tempos;
  std::mutex m;
  std::vector<std::thread> fios;
  for (int i = 0; i < 20; ++i)
    fios.emplace_back([&] {
      httplib::Client c("127.0.0.1", porta);
      c.set_keep_alive(true);
      c.set_read_timeout(10, 0);
      httplib::Headers h{{"Cookie", cookie}};
      std::vector<double> meus;
      int ruins = 0;
      while (Cronometro::now() < fim) {
        auto t0 = Cronometro::now();
        auto r = c.Get(caminho, h);
        if (r && r->status == 200)
          meus.push_back(ms(Cronometro::now() - t0));
        else
          ++ruins;
      }
      std::lock_guard g(m);
      tempos.insert(tempos.end(), meus.begin(), meus.end());
      *falhas += ruins;
    });
  for (auto& f : fios) f.join();
  return tempos;
}

}  // namespace

int main(int argc, char** argv) {
  const auto duracao = std::chrono::seconds(argc > 1 ? std::max(1, std::atoi(argv[1])) : 10);
  bancada::FarmDeBancada farm(100);
  if (!farm.pronta) return 1;
  const auto t0 = Cronometro::now();
  umAnoDeBanco(farm.amb.dados() + "/farm.db", 100);
  for (int p = 0; p < 100; ++p) banco().somarTempo(bancada::FarmDeBancada::chave(p), "imprimindo", agora() - 1h, 30min);
  std::printf("store: %.0f MB, filled in %.1f s\n", banco().tamanhoMB(), ms(Cronometro::now() - t0) / 1000);

  TelaDaRede tela(sessoesDaRede(), 0);
  tela.checar();
  httplib::Client c("127.0.0.1", tela.porta());
  auto r = c.Post("/entrar", "usuario=bancada&senha=certa", "application/x-www-form-urlencoded");
  if (!r || r->status != 303) return 1;
  const std::string sc = r->get_header_value("Set-Cookie"), cookie = sc.substr(0, sc.find(';'));
  auto um = c.Get("/api/farm/estado", httplib::Headers{{"Cookie", cookie}});
  if (!um || um->status != 200) return 1;
  const std::string corpo = um->body;

  // The locks `estado` takes, timed by a probe doing the same work while the pages load the screen.
  std::atomic<bool> parar{false};
  std::vector<double> vivo, loja;
  std::thread sonda([&] {
    while (!parar) {
      auto a = Cronometro::now();
      size_t n = agoraDasImpressoras().comTrava([](const AgoraDasImpressoras::Mapa& m) {
        std::vector<LeituraDaImpressora> copia;
        for (const auto& [k, v] : m) copia.push_back(v.leitura);
        return copia.size();
      });
      auto b = Cronometro::now();
      (void)banco().tempoDeHoje();
      (void)banco().quantosAcessos();
      (void)banco().tamanhoMB();
      auto d = Cronometro::now();
      if (n) {
        vivo.push_back(ms(b - a));
        loja.push_back(ms(d - b));
      }
      std::this_thread::sleep_for(20ms);
    }
  });
  int falhasTela = 0, falhasNua = 0;
  auto tTela = carga(tela.porta(), "/api/farm/estado", cookie, Cronometro::now() + duracao, &falhasTela);
  parar = true;
  sonda.join();

  httplib::Server nu;
  nu.Get("/api/farm/estado",
         [&](const httplib::Request&, httplib::Response& res) { res.set_content(corpo, "application/json"); });
  const int portaNua = nu.bind_to_any_port("127.0.0.1");
  std::thread fio([&] { nu.listen_after_bind(); });
  while (!nu.is_running()) std::this_thread::sleep_for(5ms);
  auto tNua = carga(portaNua, "/api/farm/estado", cookie, Cronometro::now() + duracao, &falhasNua);
  nu.stop();
  fio.join();

  std::printf("estado (%zu bytes): p50 %.2f ms  p99 %.2f ms  (%zu ok, %d failed)\n", corpo.size(),
              percentil(tTela, 0.5), percentil(tTela, 0.99), tTela.size(), falhasTela);
  std::printf("bare server, same bytes: p50 %.2f ms  p99 %.2f ms  (%zu ok, %d failed)\n", percentil(tNua, 0.5),
              percentil(tNua, 0.99), tNua.size(), falhasNua);
  std::printf("ratio estado / bare: p50 %.1f  p99 %.1f\n", percentil(tTela, 0.5) / percentil(tNua, 0.5),
              percentil(tTela, 0.99) / percentil(tNua, 0.99));
  std::printf("live-state lock per call: p50 %.3f ms  p99 %.3f ms; store lock per call: p50 %.3f ms  p99 %.3f ms\n",
              percentil(vivo, 0.5), percentil(vivo, 0.99), percentil(loja, 0.5), percentil(loja, 0.99));
  return 0;
}
