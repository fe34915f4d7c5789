#include "zarvelo/store/fuso.h"

#include <fmt/format.h>

namespace zarvelo {

using namespace std::chrono;

HoraNoFuso noFuso(Parede::time_point t, const Fuso& f) {
  // Calendar arithmetic on the shifted instant: the computer's zone never enters.
  auto local = floor<seconds>(t) + f.leste;
  auto dia = floor<days>(local);
  year_month_day ymd{dia};
  hh_mm_ss hms{local - dia};
  return {int(ymd.year()),          int(unsigned(ymd.month())), int(unsigned(ymd.day())),
          int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count())};
}

std::string quando(Parede::time_point t) {
  auto h = noFuso(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", h.ano, h.mes, h.dia, h.hora, h.minuto, h.segundo);
}

std::optional<Parede::time_point> lerQuando(std::string_view t) {
  // 2025-03-07T14:05:09: digits where digits go, the separators in place.
  if (t.size() != 19) return std::nullopt;
  for (size_t i = 0; i < t.size(); i++) {
    char esperado = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : '0';
    if (esperado == '0' ? (t[i] < '0' || t[i] > '9') : t[i] != esperado) return std::nullopt;
  }
  auto num = [&](size_t de, size_t n) {
    int v = 0;
    for (size_t i = de; i < de + n; i++) v = v * 10 + (t[i] - '0');
    return v;
  };
  year_month_day ymd{year(num(0, 4)), month(unsigned(num(5, 2))), day(unsigned(num(8, 2)))};
  int h = num(11, 2), m = num(14, 2), s = num(17, 2);
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  auto local = sys_days(ymd) + hours(h) + minutes(m) + seconds(s);
  return Parede::time_point(local - fusoBrasilia.leste);
}

std::string horaDoFuso(Parede::time_point t) { return quando(t).substr(0, 13); }

Parede::time_point proximaHora(Parede::time_point t) {
  auto local = t + fusoBrasilia.leste;
  return floor<hours>(local) + hours(1) - fusoBrasilia.leste;
}

}  // namespace zarvelo
