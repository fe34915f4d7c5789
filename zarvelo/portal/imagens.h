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

// Kinds "camera", "peca" and "cam"; anything else is ignored. The live flag is
// taken as the request brings it: one image is sent either way. Returns at once.
void mandarImagemAoPortal(const std::string& chave, const std::string& tipo, bool aoVivo);

// For tests: waits until no image is being taken or sent; a time limit of the
// upload in place of the portal client's 15 s (nullopt puts it back).
void esperarAsImagens();
void limiteDasImagens(std::optional<std::chrono::milliseconds> limite);

}  // namespace zarvelo
