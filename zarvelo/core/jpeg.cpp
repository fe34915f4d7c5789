/*
 * Recognises JPEG and PNG by their first bytes, and decodes, encodes, turns and shrinks JPEG
 * pictures through TurboJPEG. Decoding checks the header first, and the size found there sizes
 * every buffer that follows. Shrinking decodes with the library's own colour conversion, while
 * turning a YCbCr picture reads the raw planes and converts each pixel with ycbcrParaRGB, so the
 * two paths can give slightly different colours. Each operation makes its own TurboJPEG handle and
 * keeps no state between calls. Failed allocations inside the decoding, turning, encoding and
 * shrinking steps come back as an error result, not as an exception.
 */
#include "zarvelo/core/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <new>

#include "zarvelo/core/texto.h"

namespace zarvelo {

// Looks only at the signature, so a truncated or damaged picture still gets its type. Input
// shorter than a signature simply doesn't match, and anything unknown gives an empty view.
std::string_view tipoDaImagem(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (bytes.substr(0, 2) == "\xFF\xD8"sv) return "image/jpeg";
  if (bytes.substr(0, 8) == "\x89PNG\r\n\x1A\n"sv) return "image/png";
  return {};
}

namespace {

// 67,108,864 pixels, or 192 MiB once decoded to RGB. A picture of 8192 x 8192 is exactly at the
// limit and passes.
constexpr long long kPixelsNoMaximo = 64LL * 1024 * 1024;

struct FecharTj {
  void operator()(void* h) const { tjDestroy(h); }
};
using Alca = std::unique_ptr<void, FecharTj>;

struct LiberarTj {
  void operator()(unsigned char* p) const { tjFree(p); }
};

// Running out of memory is reported with the same error type as a bad picture; only the text tells
// them apart.
Erro erroDoJpeg(std::string_view contexto) { return Erro(TipoDeErro::formato, std::string(contexto)); }

struct Cabecalho {
  int largura = 0, altura = 0, subamostragem = 0, cores = 0;
};

Resultado<Cabecalho> lerCabecalho(tjhandle h, std::string_view jpeg) {
  Cabecalho c;
  if (jpeg.empty() ||
      tjDecompressHeader3(h, bytesDe(jpeg).data(), jpeg.size(), &c.largura, &c.altura, &c.subamostragem, &c.cores) != 0)
    return falha(erroDoJpeg("A imagem não é um JPEG legível."));
  // The product is taken in 64 bits, since two large int sides could overflow before the
  // comparison. This must come before any buffer is sized from the header.
  if (c.largura <= 0 || c.altura <= 0 || static_cast<long long>(c.largura) * c.altura > kPixelsNoMaximo)
    return falha(erroDoJpeg("A imagem é grande demais."));
  return c;
}

// CMYK as the usual naive conversion does it, in 16 bits and then its upper 8.
void cmykParaRgb(const std::vector<std::uint8_t>& cmyk, Pixels& p) {
  const std::size_t n = static_cast<std::size_t>(p.largura) * p.altura;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t c = cmyk[i * 4], m = cmyk[i * 4 + 1], y = cmyk[i * 4 + 2], k = cmyk[i * 4 + 3];
    // Multiplying by 0x101 stretches 0..255 to exactly 0..65535. The largest product below, 65535
    // * 65535, still fits in 32 unsigned bits. With c = 0 and k = 128, w is 32639 and red becomes
    // 32639 >> 8 = 127.
    const std::uint32_t w = 0xffff - k * 0x101;
    p.rgb[i * 3] = static_cast<std::uint8_t>(((0xffff - c * 0x101) * w / 0xffff) >> 8);
    p.rgb[i * 3 + 1] = static_cast<std::uint8_t>(((0xffff - m * 0x101) * w / 0xffff) >> 8);
    p.rgb[i * 3 + 2] = static_cast<std::uint8_t>(((0xffff - y * 0x101) * w / 0xffff) >> 8);
  }
}

// The library's own conversion to RGB (and CMYK by hand, which it cannot turn into RGB).
Resultado<Pixels> decodificarCom(tjhandle h, std::string_view jpeg, const Cabecalho& c) {
  Pixels p;
  p.largura = c.largura;
  p.altura = c.altura;
  p.rgb.resize(static_cast<std::size_t>(c.largura) * c.altura * 3);
  // YCCK is also asked for as CMYK, so both four-channel kinds share the conversion by hand.
  if (c.cores == TJCS_CMYK || c.cores == TJCS_YCCK) {
    std::vector<std::uint8_t> cmyk(static_cast<std::size_t>(c.largura) * c.altura * 4);
    if (tjDecompress2(h, bytesDe(jpeg).data(), jpeg.size(), cmyk.data(), c.largura, 0, c.altura, TJPF_CMYK, 0) != 0)
      return falha(erroDoJpeg("A imagem JPEG está corrompida."));
    cmykParaRgb(cmyk, p);
    return p;
  }
  if (tjDecompress2(h, bytesDe(jpeg).data(), jpeg.size(), p.rgb.data(), c.largura, 0, c.altura, TJPF_RGB, 0) != 0)
    return falha(erroDoJpeg("A imagem JPEG está corrompida."));
  return p;
}

// Y, Cb and Cr straight from the decoder's planes, each pixel converted by
// ycbcrParaRGB under the picture's own chroma subsampling and handed to
// `escrever`(x, y, rgb) in source order, rows top to bottom.
template <class Escrever>
Feito percorrerYcbcr(tjhandle h, std::string_view jpeg, const Cabecalho& c, Escrever escrever) {
  const int s = c.subamostragem;
  int larguras[3], alturas[3];
  std::vector<std::uint8_t> planos[3];
  for (int i = 0; i < 3; ++i) {
    // Planes can be wider and taller than the picture, padded to whole chroma samples: 5 x 3 at
    // 4:2:0 gives a 6 x 4 luma plane and 3 x 2 chroma planes. Rows must therefore be stepped by
    // these widths, not by the picture's.
    larguras[i] = tjPlaneWidth(i, c.largura, s);
    alturas[i] = tjPlaneHeight(i, c.altura, s);
    if (larguras[i] <= 0 || alturas[i] <= 0) return falha(erroDoJpeg("A imagem JPEG está corrompida."));
    planos[i].resize(static_cast<std::size_t>(larguras[i]) * alturas[i]);
  }
  unsigned char* ponteiros[3] = {planos[0].data(), planos[1].data(), planos[2].data()};
  if (tjDecompressToYUVPlanes(h, bytesDe(jpeg).data(), jpeg.size(), ponteiros, c.largura, larguras, c.altura, 0) != 0)
    return falha(erroDoJpeg("A imagem JPEG está corrompida."));
  // One chroma sample covers this many luma pixels in each direction.
  const int fx = tjMCUWidth[s] / 8, fy = tjMCUHeight[s] / 8;
  for (int y = 0; y < c.altura; ++y) {
    const std::uint8_t* ly = planos[0].data() + static_cast<std::size_t>(y) * larguras[0];
    const std::size_t linhaC = static_cast<std::size_t>(y / fy) * larguras[1];
    const std::uint8_t* lcb = planos[1].data() + linhaC;
    const std::uint8_t* lcr = planos[2].data() + linhaC;
    // Chroma is repeated, not interpolated: at 4:2:0, columns 0 and 1 both use chroma sample 0.
    for (int x = 0; x < c.largura; ++x) escrever(x, y, ycbcrParaRGB(ly[x], lcb[x / fx], lcr[x / fx]));
  }
  return {};
}

// Guards percorrerYcbcr, which indexes TurboJPEG's tables with the subsampling and needs two
// chroma planes, which a grey picture lacks.
bool ehYcbcr(const Cabecalho& c) {
  return c.cores == TJCS_YCbCr && c.subamostragem >= 0 && c.subamostragem < TJ_NUMSAMP &&
         c.subamostragem != TJSAMP_GRAY;
}

Resultado<Pixels> decodificar(std::string_view jpeg) {
  try {
    Alca h(tjInitDecompress());
    if (!h) return falha(erroDoJpeg("O decodificador JPEG não pôde ser iniciado."));
    auto c = lerCabecalho(h.get(), jpeg);
    if (!c) return falha(c.error());
    return decodificarCom(h.get(), jpeg, *c);
  } catch (const std::bad_alloc&) {
    return falha(erroDoJpeg("Sem memória para decodificar a imagem."));
  }
}

// Where the pixel at column x and row y of a w x h picture goes when turned.
struct Giro {
  int angulo, w, h;
  std::size_t indice(int x, int y) const {
    if (angulo == 90) return (static_cast<std::size_t>(x) * h + (h - 1 - y)) * 3;
    if (angulo == 180) return (static_cast<std::size_t>(h - 1 - y) * w + (w - 1 - x)) * 3;
    return (static_cast<std::size_t>(w - 1 - x) * h + y) * 3;
  }
};

// The turned picture, built straight from the decoder's output.
Resultado<Pixels> girado(std::string_view jpeg, int angulo) {
  try {
    Alca h(tjInitDecompress());
    if (!h) return falha(erroDoJpeg("O decodificador JPEG não pôde ser iniciado."));
    auto c = lerCabecalho(h.get(), jpeg);
    if (!c) return falha(c.error());
    const Giro giro{angulo, c->largura, c->altura};
    Pixels alvo;
    alvo.largura = angulo == 180 ? c->largura : c->altura;
    alvo.altura = angulo == 180 ? c->altura : c->largura;
    alvo.rgb.resize(static_cast<std::size_t>(c->largura) * c->altura * 3);
    std::uint8_t* para = alvo.rgb.data();
    auto escrever = [&](int x, int y, const std::array<std::uint8_t, 3>& rgb) {
      std::uint8_t* px = para + giro.indice(x, y);
      px[0] = rgb[0];
      px[1] = rgb[1];
      px[2] = rgb[2];
    };
    if (ehYcbcr(*c)) {
      if (auto f = percorrerYcbcr(h.get(), jpeg, *c, escrever); !f) return falha(f.error());
      return alvo;
    }
    // Grey, RGB and CMYK pictures take this path, which holds the source and the turned picture in
    // memory together.
    auto fonte = decodificarCom(h.get(), jpeg, *c);
    if (!fonte) return falha(fonte.error());
    const std::uint8_t* de = fonte->rgb.data();
    for (int y = 0; y < c->altura; ++y)
      for (int x = 0; x < c->largura; ++x, de += 3) escrever(x, y, {de[0], de[1], de[2]});
    return alvo;
  } catch (const std::bad_alloc&) {
    return falha(erroDoJpeg("Sem memória para girar a imagem."));
  }
}

// Takes a value with 16 fraction bits. A clear top byte means it lies within 0..255 after the
// shift; otherwise the sign tells which end to clamp to.
std::uint8_t limitar(std::int32_t v) {
  if ((v & static_cast<std::int32_t>(0xff000000)) == 0) return static_cast<std::uint8_t>(v >> 16);
  return v < 0 ? 0 : 255;
}

}  // namespace

std::array<std::uint8_t, 3> ycbcrParaRGB(std::uint8_t y, std::uint8_t cb, std::uint8_t cr) {
  // 65793 is 0x10101, so y = 255 gives 0xffffff, which still shifts down to 255. With y = 128, cb
  // = 128 and cr = 255, red overshoots and clamps to 255, green is 37 and blue 128.
  const std::int32_t y1 = static_cast<std::int32_t>(y) * 65793;
  const std::int32_t cb1 = static_cast<std::int32_t>(cb) - 128;
  const std::int32_t cr1 = static_cast<std::int32_t>(cr) - 128;
  return {limitar(y1 + 91881 * cr1), limitar(y1 - 22554 * cb1 - 46802 * cr1), limitar(y1 + 116130 * cb1)};
}

Resultado<Pixels> decodificarJPEG(std::string_view jpeg) { return decodificar(jpeg); }

Resultado<std::string> codificarJPEG(const Pixels& p, int qualidade) {
  if (p.largura <= 0 || p.altura <= 0 || p.rgb.size() < static_cast<std::size_t>(p.largura) * p.altura * 3)
    return falha(erroDoJpeg("Imagem vazia para codificar."));
  try {
    Alca h(tjInitCompress());
    if (!h) return falha(erroDoJpeg("O codificador JPEG não pôde ser iniciado."));
    unsigned char* saida = nullptr;
    unsigned long tamanho = 0;
    const int r = tjCompress2(h.get(), p.rgb.data(), p.largura, 0, p.altura, TJPF_RGB, &saida, &tamanho, TJSAMP_420,
                              std::clamp(qualidade, 1, 100), 0);
    // Takes ownership before the result is checked, so the library's buffer is freed on failure
    // too, and also if the copy into the string throws.
    std::unique_ptr<unsigned char, LiberarTj> dono(saida);
    if (r != 0 || !saida) return falha(erroDoJpeg("A imagem não pôde ser codificada em JPEG."));
    return std::string(reinterpret_cast<const char*>(saida), tamanho);
  } catch (const std::bad_alloc&) {
    return falha(erroDoJpeg("Sem memória para codificar a imagem."));
  }
}

// Never reports failure: an unsupported angle, an unreadable picture or a failed encoding gives
// back the original bytes. A successful turn re-encodes at quality 80.
std::string girarJPEG(std::string jpeg, int angulo) {
  if (angulo != 90 && angulo != 180 && angulo != 270) return jpeg;
  auto alvo = girado(jpeg, angulo);
  if (!alvo) return jpeg;
  auto saida = codificarJPEG(*alvo, 80);
  if (!saida) return jpeg;
  return std::move(*saida);
}

Pixels reduzir(const Pixels& p, int larguraMaxima) {
  const int W = p.largura, H = p.altura;
  // Never enlarges; a limit of zero or less also returns the picture as it is.
  if (W <= larguraMaxima || W <= 0 || H <= 0 || larguraMaxima <= 0) return p;
  const int w = larguraMaxima;
  // A very flat picture keeps at least one row: 1000 x 1 reduced to width 100 would otherwise get
  // height 0.
  const int h = std::max(1, static_cast<int>(static_cast<long long>(H) * w / W));
  Pixels r;
  r.largura = w;
  r.altura = h;
  r.rgb.resize(static_cast<std::size_t>(w) * h * 3);
  for (int i = 0; i < h; ++i) {
    const int y0 = static_cast<int>(static_cast<long long>(i) * H / h);
    const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<long long>(i + 1) * H / h));
    for (int j = 0; j < w; ++j) {
      // Neighbouring boxes meet without gap or overlap: from width 1000 to 300, the first three
      // cover columns 0-2, 3-5 and 6-9.
      const int x0 = static_cast<int>(static_cast<long long>(j) * W / w);
      const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<long long>(j + 1) * W / w));
      std::uint32_t soma[3] = {0, 0, 0}, n = 0;
      // Averages every second row and column, so a 4 x 4 box costs 4 reads. The first pixel of a
      // box is always read, which keeps n above zero for the division.
      for (int y = y0; y < y1; y += 2) {
        const std::uint8_t* linha = p.rgb.data() + static_cast<std::size_t>(y) * W * 3;
        for (int x = x0; x < x1; x += 2) {
          soma[0] += linha[x * 3];
          soma[1] += linha[x * 3 + 1];
          soma[2] += linha[x * 3 + 2];
          ++n;
        }
      }
      std::uint8_t* para = r.rgb.data() + (static_cast<std::size_t>(i) * w + j) * 3;
      for (int k = 0; k < 3; ++k) para[k] = static_cast<std::uint8_t>(soma[k] / n);
    }
  }
  return r;
}

Resultado<std::string> reduzirJPEG(std::string_view jpeg, int larguraMaxima, int qualidade) {
  auto p = decodificarJPEG(jpeg);
  if (!p) return falha(p.error());
  try {
    // Encodes again even when the picture was already narrow enough, so `qualidade` applies either
    // way.
    return codificarJPEG(reduzir(*p, larguraMaxima), qualidade);
  } catch (const std::bad_alloc&) {
    return falha(erroDoJpeg("Sem memória para reduzir a imagem."));
  }
}

}  // namespace zarvelo
