#pragma once
// The farm's fixed time zone. The store's texts, its hour keys and its "today"
// are in Brasília time (UTC−3, no daylight saving) whatever zone the computer
// is set to, so that two computers of one workshop agree on the same hour.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "zarvelo/core/relogio.h"

namespace zarvelo {

struct Fuso {
  std::string_view nome;
  std::chrono::seconds leste;  // offset east of UTC (negative to the west)
};

inline constexpr Fuso fusoBrasilia{"Brasília", std::chrono::seconds(-10800)};

// Calendar fields of `t` in zone `f`.
struct HoraNoFuso {
  int ano = 0, mes = 0, dia = 0, hora = 0, minuto = 0, segundo = 0;
};
HoraNoFuso noFuso(Parede::time_point t, const Fuso& f = fusoBrasilia);

// The store's time text: 2025-03-07T14:05:09 in fusoBrasilia. Such texts sort in time order.
std::string quando(Parede::time_point t);
// Reads a time text back (exactly that layout, in fusoBrasilia); nothing when it is not one.
std::optional<Parede::time_point> lerQuando(std::string_view texto);
// The hour key of the hour totals: the time text cut after the hour (2025-03-07T14).
std::string horaDoFuso(Parede::time_point t);
// The first instant of the next full hour of fusoBrasilia after `t`.
Parede::time_point proximaHora(Parede::time_point t);

// RFC 3339 with nanoseconds and the zone's offset: 2025-03-07T14:05:09.123456789-03:00.
std::string rfc3339(Parede::time_point t, const Fuso& f = fusoBrasilia);
// Reads RFC 3339 back: any fraction (or none), "Z" or an offset; nothing when it is not one.
std::optional<Parede::time_point> lerRfc3339(std::string_view texto);

}  // namespace zarvelo
