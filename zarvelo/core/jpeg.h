#pragma once
// JPEG in and out over libturbojpeg: decoding to plain pixels, encoding at a
// quality with 4:2:0 chroma, turning a camera's frame upright and shrinking a
// photo for upload. Bad bytes are an error (or, for turning, the input back),
// never a crash.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/erro.h"

namespace zarvelo {

// An opaque picture, three bytes a pixel (red, green, blue), rows top to
// bottom with no padding.
struct Pixels {
  int largura = 0;
  int altura = 0;
  std::vector<std::uint8_t> rgb;
};

// What a device's image is by its first bytes: "image/jpeg" (FF D8, its start marker),
// "image/png" (its 8-byte signature), or "" for anything else. The type a
// device names is never taken on its word: an SVG or an HTML page passed on
// under the screens' origin runs as the screens.
std::string_view tipoDaImagem(std::string_view bytes);

// Any JPEG the library reads (colour, grey, CMYK) as RGB pixels. Pictures over
// 64 megapixels are refused before anything is allocated: a frame's header
// comes from the network.
Resultado<Pixels> decodificarJPEG(std::string_view jpeg);

// Baseline JPEG at `qualidade` (1-100) with 4:2:0 chroma.
Resultado<std::string> codificarJPEG(const Pixels& p, int qualidade);

// One pixel's JFIF full-range conversion in 16.16 fixed point.
std::array<std::uint8_t, 3> ycbcrParaRGB(std::uint8_t y, std::uint8_t cb, std::uint8_t cr);

// The frame turned clockwise by 90, 180 or 270 degrees and encoded at quality
// 80. Any other angle, a frame that does not decode and an encoder failure
// give the input back untouched (a frame seen sideways beats no frame).
std::string girarJPEG(std::string jpeg, int angulo);

// At most `larguraMaxima` wide, the height in proportion (at least 1): each
// output pixel averages every second row and column of its source cell. A
// picture already narrow enough comes back as it is.
Pixels reduzir(const Pixels& p, int larguraMaxima);

// Decoded, reduced as above and encoded at `qualidade`.
Resultado<std::string> reduzirJPEG(std::string_view jpeg, int larguraMaxima, int qualidade);

}  // namespace zarvelo
