#pragma once
// The announcements that Bambu printers broadcast on UDP port 2021: each names
// the printer's serial (USN) and usually its address (Location). The listener
// feeds them to anotarIPDaBambu.
//
// The port is bound with SO_REUSEADDR (never SO_REUSEPORT): a slicer on this
// computer that listens on 2021 too still gets every broadcast, and no other
// program can take our unicast share of the port behind our back.

#include <stop_token>
#include <string>
#include <string_view>

namespace zarvelo {

inline constexpr int portaDosAnunciosDaBambu = 2021;

struct AnuncioDaBambu {
  std::string serie;     // empty: not an announcement we can use
  std::string endereco;  // the Location as sent, or the sender's IP without one
  bool operator==(const AnuncioDaBambu&) const = default;
};

// Reads one datagram: "key: value" lines, the key trimmed and lower-cased, the
// value trimmed, a later line replacing an earlier one of the same key.
AnuncioDaBambu lerAnuncioDaBambu(std::string_view datagrama, std::string_view remetente);

// The listener: on every IPv4 address at `porta`, tried again every 60 s
// while the port cannot be had; returns only when `parar` is asked.
void ouvirAnunciosDaBambu(std::stop_token parar = {}, int porta = portaDosAnunciosDaBambu);

}  // namespace zarvelo
