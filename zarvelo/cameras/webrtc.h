#pragma once
// Live view and talk for browsers over WebRTC.

#include <string>

namespace zarvelo {

// How many live-view connections of the camera hold a viewer slot now.
int espectadoresDe(const std::string& chave);

}  // namespace zarvelo
