// The telemetry upload, the curves, the print summary and the small photo,
// each against the bare work it cannot avoid, measured in the same run.
//
// 1. Draining a backlog of 12,000 blocks and 200 alerts (each with a 640 px
//    photo) through `enviarTelemetria` against the fake portal on loopback,
//    against posting the very same batch bodies again with the portal client
//    alone (no store reads, no JSON building, no marking). Prints the time,
//    the batches, the bytes per batch and the ratio drain / bare posts.
// 2. `curva` over 8 days of one printer (a row every 10 s), against one plain
//    SQLite connection reading every row of that span; and `resumoDaImpressao`
//    over a 24 h print, against the same plain read of its rows. Prints each
//    time (the goal: well under 1 s) and the ratio against the plain read.
// 3. `fotoPequena` of a 1920x1080 JPEG (decode, reduce to 640, encode at 70),
//    against decoding the same JPEG alone. Prints the time per photo (the
//    goal: under 50 ms) and the ratio against the decode.
//
// Run: scripts/build && build/bench/bench_telemetria

#include "zarvelo/farm/telemetria.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "testing/ambiente.h"
#include "testing/exigir.h"
#include "testing/portal_falso.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/fuso.h"
#include "zarvelo/core/jpeg.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/farm/vigia.h"
#include "zarvelo/store/banco.h"

using namespace zarvelo;
using namespace std::chrono;
using Cronometro = steady_clock;

namespace {

double segundos(Cronometro::duration d) { return duration<double>(d).count(); }

template <class F>
double medir(F&& f) {
  auto t = Cronometro::now();
  f();
  return segundos(Cronometro::now() - t);
}

// A camera-like picture: smooth gradients with some texture, so JPEG has work to do.
Pixels quadro(int largura, int altura) {
  Pixels p{largura, altura, std::vector<uint8_t>(size_t(largura) * altura * 3)};
  for (int y = 0; y < altura; y++)
    for (int x = 0; x < largura; x++) {
      uint8_t* px = &p.rgb[(size_t(y) * largura + x) * 3];
      px[0] = uint8_t(x * 255 / largura);
      px[1] = uint8_t(y * 255 / altura);
      px[2] = uint8_t((x * 7 + y * 13) ^ (x >> 3));
    }
  return p;
}

const Parede::time_point dia{seconds(1741132800 + 10800)};  // 2025-03-05T00:00 in Brasília
const std::string blocoJson =
    R"({"bico":{"n":60,"soma":12918.0,"soma2":2781255.1,"min":214.1,"max":216.0},)"
    R"("mesa":{"n":60,"soma":3606.0,"soma2":216720.4,"min":59.8,"max":60.3},)"
    R"("camara":{"n":60,"soma":1884.0,"soma2":59160.2,"min":31.0,"max":31.6},"bico_alvo":215.0,)"
    R"("mesa_alvo":60.0,"fora_bico_s":0.0,"fora_mesa_s":0.0,"sinais":{"imprimindo":300.0},"alertas":0,)"
    R"("sinal":"imprimindo"})";

void esvaziar(bancoLocal& banco, teste::PortalFalso& portal) {
  const std::string foto = codificarJPEG(quadro(640, 360), 70).value();
  (void)banco.transacao([&](Conexao& c) -> Feito {
    for (int i = 0; i < 12000; i++)
      (void)c.exec("INSERT INTO blocos (chave, inicio, dados) VALUES (?,?,?)",
                   {fmt::format("imp-{}", i % 40), quando(dia + minutes(5 * (i / 40))).substr(0, 16), blocoJson});
    for (int i = 0; i < 200; i++)
      (void)c.exec(
          "INSERT INTO alertas (chave, quando, tipo, texto, valor, foto, foto_pronta) VALUES (?,?,?,?,?,?,1)",
          {fmt::format("imp-{}", i % 40), quando(dia + minutes(i)), "queda_bico", "Queda brusca", 15.0, Blob{foto}});
    return {};
  });

  int lotes = 0;
  bool erro = false;
  double drenar = medir([&] {
    for (;;) {
      auto r = enviarTelemetria(banco);
      if (!r) {
        erro = true;
        std::printf("lote falhou: %s\n", r.error().texto.c_str());
        break;
      }
      lotes++;
      if (!*r) break;
    }
  });
  auto corpos = portal.pedidos("POST", "/farm-api/telemetria");
  size_t bytes = 0;
  for (const auto& p : corpos) bytes += p.corpo.size();
  double nu = medir([&] {
    for (const auto& p : corpos)
      (void)chamarPortal(clienteDoPortal(), "POST", "/farm-api/telemetria", &p.corpo, nullptr);
  });
  int64_t faltam = -1;
  (void)banco.usar([&](Conexao& c) {
    return c.consultar(
        "SELECT (SELECT count(*) FROM blocos WHERE enviado = 0) + "
        "(SELECT count(*) FROM alertas WHERE enviado = 0)",
        {}, [&](const Linha& l) { faltam = l.inteiro(0); });
  });
  std::printf(
      "1. backlog of 12000 blocks + 200 alerts: %.3f s in %zu batches (%d calls%s), %.0f kB per batch, "
      "%lld rows left\n",
      drenar, corpos.size(), lotes, erro ? ", one failed" : "", corpos.empty() ? 0.0 : bytes / 1024.0 / corpos.size(),
      static_cast<long long>(faltam));
  std::printf("   bare posts of the same bodies: %.3f s; ratio drain / bare = %.2f\n", nu, nu > 0 ? drenar / nu : 0);
}

// Every row of `temperaturas` of a printer in a span, through a plain connection.
double lerCru(const std::string& arquivo, int64_t de, int64_t ate, int64_t& linhas) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(arquivo.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT t, sinal, bico, bico_alvo, mesa, mesa_alvo, camara FROM temperaturas "
                     "WHERE chave = 'imp-0' AND t BETWEEN ? AND ?",
                     -1, &st, nullptr);
  sqlite3_bind_int64(st, 1, de);
  sqlite3_bind_int64(st, 2, ate);
  linhas = 0;
  double soma = 0;
  double s = medir([&] {
    while (sqlite3_step(st) == SQLITE_ROW) {
      soma += sqlite3_column_double(st, 2) + sqlite3_column_double(st, 4);
      linhas++;
    }
  });
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (soma < 0) std::printf("?");
  return s;
}

void curvas(bancoLocal& banco, const std::string& arquivo) {
  const int64_t u0 = duration_cast<seconds>(dia.time_since_epoch()).count();
  const int64_t oitoDias = 691200;
  (void)banco.transacao([&](Conexao& c) -> Feito {
    for (int p = 0; p < 3; p++)  // two more printers beside the one asked for
      for (int64_t t = u0; t <= u0 + oitoDias; t += 10)
        (void)c.exec("INSERT INTO temperaturas VALUES (?, ?, 'imprimindo', ?, 215, ?, 60, 31)",
                     {fmt::format("imp-{}", p), t, 214.0 + double(t % 30) / 10, 59.5 + double(t % 10) / 10});
    return {};
  });
  size_t pontos = 0;
  double curva = medir([&] { pontos = banco.curva("imp-0", u0, u0 + oitoDias, 2000).size(); });
  int64_t linhas = 0;
  double cru = lerCru(arquivo, u0, u0 + oitoDias, linhas);
  std::printf("2. curva of 8 days (%lld rows, %zu points): %.3f s; plain read of the rows %.3f s; ratio %.2f\n",
              static_cast<long long>(linhas), pontos, curva, cru, cru > 0 ? curva / cru : 0);

  const std::string inicio = quando(dia + hours(24)), fim = quando(dia + hours(48));
  JsonOrdenado resumo;
  double r = medir([&] { resumo = banco.resumoDaImpressao("imp-0", inicio, fim); });
  cru = lerCru(arquivo, u0 + 86400, u0 + 2 * 86400, linhas);
  std::printf("   resumoDaImpressao of 24 h (%lld rows, %s readings): %.3f s; plain read %.3f s; ratio %.2f\n",
              static_cast<long long>(linhas), resumo.value("leituras", JsonOrdenado(0)).dump().c_str(), r, cru,
              cru > 0 ? r / cru : 0);
}

void fotos() {
  const std::string jpeg = codificarJPEG(quadro(1920, 1080), 85).value();
  constexpr int vezes = 20;
  size_t tamanho = 0;
  double foto = medir([&] {
    for (int i = 0; i < vezes; i++) tamanho = fotoPequena(jpeg).value_or("").size();
  });
  double decodificar = medir([&] {
    for (int i = 0; i < vezes; i++) (void)decodificarJPEG(jpeg);
  });
  std::printf("3. photo of 1920x1080 (%zu kB) to 640 px (%zu kB): %.1f ms each; decode alone %.1f ms; ratio %.2f\n",
              jpeg.size() / 1024, tamanho / 1024, foto / vezes * 1000, decodificar / vezes * 1000,
              decodificar > 0 ? foto / decodificar : 0);
}

}  // namespace

int main() {
  teste::Ambiente amb;
  teste::PortalFalso portal;
  teste::NoPortalFalso no(portal);
  teste::parearNoFalso(portal, "estacao-bench");
  teste::exigir(mudarConfig([](Config& c) { c.papel = "servidor"; }), "a configuração não foi gravada");
  const std::string arquivo = amb.dados() + "/farm.db";
  bancoLocal banco(arquivo);
  if (auto r = banco.abrir(); !r) {
    std::printf("o banco não abriu: %s\n", r.error().texto.c_str());
    return 1;
  }
  esvaziar(banco, portal);
  curvas(banco, arquivo);
  fotos();
  return 0;
}
