#pragma once
// The image sender: one still of a printer's camera, of the part being
// printed or of a configured camera, taken on a task and uploaded raw to the
// portal. One upload per key and kind at a time, so a portal that repeats its
// request every poll never piles up uploads for a slow camera.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zarvelo {

// An image as the printer side hands it over: the bytes and their content type.
struct ImagemTirada {
  std::string bytes;
  std::string tipo;  // "image/jpeg"...
};

// Kinds "camera", "peca" and "cam"; anything else is ignored. The live flag is
// taken as the request brings it: one image is sent either way. Returns at once.
void mandarImagemAoPortal(const std::string& chave, const std::string& tipo, bool aoVivo);

// A URL query component: a blank becomes "+", every byte but letters, digits
// and "-", "_", ".", "~" becomes "%" and two upper-case hexadecimal digits.
std::string escaparConsulta(std::string_view s);
// Control characters (below 0x20, and 0x7F) would break or split a header line.
bool temControle(std::string_view s);

// For tests: waits until no image is being taken or sent; a time limit of the
// upload in place of the portal client's 15 s (nullopt puts it back).
void esperarAsImagens();
void limiteDasImagens(std::optional<std::chrono::milliseconds> limite);

}  // namespace zarvelo
