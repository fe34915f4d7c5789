/*
 * Converts between instants and written times by shifting an instant by a zone's offset east of
 * UTC and doing calendar arithmetic on the result. Writing adds the offset and reading subtracts
 * it. The short form carries no zone and is read as Brasília time; the RFC 3339 form names its own
 * offset. Both readers return nullopt for malformed text instead of guessing.
 */
#include "zarvelo/core/fuso.h"

#include <fmt/format.h>

namespace zarvelo {

using namespace std::chrono;

HoraNoFuso noFuso(Parede::time_point t, const Fuso& f) {
  // Calendar arithmetic on the shifted instant: the computer's zone never enters.
  auto local = floor<seconds>(t) + f.leste;
  // floor rounds towards the past, so the time of day is not negative even before 1970: one second
  // before the epoch is 23:59:59 of the previous day.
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
    // '0' stands for "any digit here"; the other values must match exactly.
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
  // The digits alone would let through 2025-02-30 or 24:00:00; a leap second (60) is refused here
  // too.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  auto local = sys_days(ymd) + hours(h) + minutes(m) + seconds(s);
  return Parede::time_point(local - fusoBrasilia.leste);
}

// The first 13 characters run through the hour, as in "2025-03-07T14".
std::string horaDoFuso(Parede::time_point t) { return quando(t).substr(0, 13); }

// The result is strictly later than `t`: 14:05 gives 15:00, and exactly 14:00 also gives 15:00.
Parede::time_point proximaHora(Parede::time_point t) {
  auto local = t + fusoBrasilia.leste;
  return floor<hours>(local) + hours(1) - fusoBrasilia.leste;
}

std::string rfc3339(Parede::time_point t, const Fuso& f) {
  auto h = noFuso(t, f);
  // Measured from the floored second, so the fraction stays between 0 and 999999999 for instants
  // before 1970 as well.
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch() - floor<seconds>(t).time_since_epoch()).count();
  auto minutosLeste = duration_cast<minutes>(f.leste).count();
  char sinal = minutosLeste < 0 ? '-' : '+';
  // The sign is already kept apart, so the division works on a positive number: -180 minutes
  // prints as "-03:00".
  if (minutosLeste < 0) minutosLeste = -minutosLeste;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:09}{}{:02}:{:02}", h.ano, h.mes, h.dia, h.hora, h.minuto,
                     h.segundo, ns, sinal, minutosLeste / 60, minutosLeste % 60);
}

std::optional<Parede::time_point> lerRfc3339(std::string_view t) {
  auto digitos = [&](size_t de, size_t n, int& v) {
    if (de + n > t.size()) return false;
    v = 0;
    for (size_t i = de; i < de + n; i++) {
      if (t[i] < '0' || t[i] > '9') return false;
      v = v * 10 + (t[i] - '0');
    }
    return true;
  };
  int a, me, d, h, mi, s;
  // The length test comes before the first direct index; digitos checks its own bounds.
  if (!digitos(0, 4, a) || t.size() < 19 || t[4] != '-' || !digitos(5, 2, me) || t[7] != '-' || !digitos(8, 2, d) ||
      (t[10] != 'T' && t[10] != 't') || !digitos(11, 2, h) || t[13] != ':' || !digitos(14, 2, mi) || t[16] != ':' ||
      !digitos(17, 2, s))
    return std::nullopt;
  year_month_day ymd{year(a), month(unsigned(me)), day(unsigned(d))};
  // The clock counts nanoseconds in 64 bits: it holds the years 1678 to 2262 only.
  if (!ymd.ok() || a < 1700 || a > 2200 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  size_t i = 19;
  nanoseconds fracao{0};
  if (i < t.size() && t[i] == '.') {
    size_t j = ++i;
    int64_t ns = 0, peso = 100000000;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      // Each digit weighs a tenth of the one before: ".25" gives 200000000 + 50000000 ns. From the
      // tenth digit on the weight is 0, so extra digits are accepted but dropped.
      if (peso > 0) ns += (t[i] - '0') * peso;
      peso /= 10;
      i++;
    }
    if (i == j) return std::nullopt;
    fracao = nanoseconds(ns);
  }
  seconds leste{0};
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    i++;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    int oh, om;
    if (!digitos(i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digitos(i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    leste = hours(oh) + minutes(om);
    if (t[i] == '-') leste = -leste;
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
  // Local time minus its offset is UTC: 14:00-03:00 becomes 17:00. A second of 60 simply rolls
  // into the next minute.
  return time_point_cast<Parede::duration>(local - leste + fracao);
}

}  // namespace zarvelo
