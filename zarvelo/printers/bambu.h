#pragma once
// Where the Bambu printers of the network are: serial to address, learned from
// their announcements and from the network scan. At most `bambusNoMaximo`
// serials are kept; past that the one heard longest ago goes.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace zarvelo {

inline constexpr size_t bambusNoMaximo = 512;
inline constexpr size_t serieMaximaDaBambu = 64;  // longer serials are not kept

// Records serial → address when the serial is not empty nor longer than
// `serieMaximaDaBambu` and the address is an IPv4 or IPv6 literal, replacing
// an earlier address; otherwise does nothing.
// The address is stored as given.
void anotarIPDaBambu(std::string_view serie, std::string_view ip);

// A copy of the whole map, taken under its lock.
std::map<std::string, std::string> ipsDasBambus();

// For tests: back to the empty map of the start.
void esquecerIPsDasBambus();

}  // namespace zarvelo
