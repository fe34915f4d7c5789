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

std::string horaDoFuso(Parede::time_point t) { return quando(t).substr(0, 13); }

Parede::time_point proximaHora(Parede::time_point t) {
  auto local = t + fusoBrasilia.leste;
  return floor<hours>(local) + hours(1) - fusoBrasilia.leste;
}

}  // namespace zarvelo
