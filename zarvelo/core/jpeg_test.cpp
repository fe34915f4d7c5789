/*
 * Builds small synthetic pictures in memory and checks decoding, encoding, turning and shrinking
 * without any image files. Most tests encode a picture, pass it through the function under test
 * and decode the result to look at sizes and a few pixels. Since the encoding is lossy, decoded
 * colours are compared with margins; exact equality is kept for plain pixel arithmetic and for
 * inputs that must come back untouched.
 */
#include "zarvelo/core/jpeg.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>

namespace zarvelo {
namespace {

Pixels liso(int w, int h, std::array<std::uint8_t, 3> cor) {
  Pixels p{w, h, {}};
  for (int i = 0; i < w * h; ++i) p.rgb.insert(p.rgb.end(), cor.begin(), cor.end());
  return p;
}

// A blue picture with one red 16 x 16 block in its top-left corner: where the
// block lands shows the turn.
std::string comCantoVermelho(int w, int h) {
  Pixels p = liso(w, h, {0, 0, 255});
  // 16 x 16 is one whole coding block under 4:2:0, so halving the chroma averages no red with the
  // blue around it.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      std::uint8_t* px = p.rgb.data() + (y * w + x) * 3;
      px[0] = 255;
      px[2] = 0;
    }
  return codificarJPEG(p, 95).value();
}

// Thresholds leave room for coding loss; pure blue fails both.
bool vermelho(const Pixels& p, int x, int y) {
  const std::uint8_t* px = p.rgb.data() + (y * p.largura + x) * 3;
  return px[0] > 200 && px[2] < 60;
}

TEST(Jpeg, YcbcrParaRgb) {
  struct Caso {
    std::uint8_t y, cb, cr;
    std::array<std::uint8_t, 3> rgb;
  } casos[] = {
      {255, 128, 128, {255, 255, 255}}, {0, 128, 128, {0, 0, 0}},
      {0, 128, 255, {178, 0, 0}},       {255, 255, 255, {255, 121, 255}},  // clamped at both ends
      {76, 85, 255, {254, 0, 0}},
  };
  // For {0, 128, 255}: red is 1.402 * 127 = 178, green about -91 and so clamped to 0.
  for (const auto& c : casos) EXPECT_EQ(ycbcrParaRGB(c.y, c.cb, c.cr), c.rgb) << int(c.y) << "," << int(c.cb);
}

TEST(Jpeg, GirarLevaOCantoParaOLugarCerto) {
  const std::string jpeg = comCantoVermelho(1280, 720);
  struct Caso {
    int angulo, largura, altura, x, y;  // where the former top-left pixel now is
  } casos[] = {
      {90, 720, 1280, 719, 0},
      {180, 1280, 720, 1279, 719},
      {270, 720, 1280, 0, 1279},
  };
  // Clockwise by 90, (x, y) lands at (height - 1 - y, x), so (0, 0) goes to (719, 0).
  for (const auto& c : casos) {
    auto p = decodificarJPEG(girarJPEG(jpeg, c.angulo));
    ASSERT_TRUE(p) << c.angulo;
    EXPECT_EQ(p->largura, c.largura) << c.angulo;
    EXPECT_EQ(p->altura, c.altura) << c.angulo;
    EXPECT_TRUE(vermelho(*p, c.x, c.y)) << c.angulo;
    EXPECT_FALSE(vermelho(*p, 0, 0) && c.x != 0) << c.angulo;
    EXPECT_FALSE(vermelho(*p, p->largura / 2, p->altura / 2)) << c.angulo;
  }
}

TEST(Jpeg, GirarDevolveOsMesmosBytes) {
  const std::string jpeg = comCantoVermelho(64, 32);
  // Angles are not normalised: -90 and 360 count as unsupported, and the bytes must match exactly,
  // with no re-encoding.
  for (int angulo : {0, 45, -90, 360, 91}) EXPECT_EQ(girarJPEG(jpeg, angulo), jpeg) << angulo;
  for (std::string lixo : {std::string(), std::string("isto nao e um jpeg"), jpeg.substr(0, 40)})
    EXPECT_EQ(girarJPEG(lixo, 90), lixo);
}

TEST(Jpeg, CinzaGiradoSaiColoridoComCanaisIguais) {
  std::vector<std::uint8_t> cinza(32 * 16);
  for (int i = 0; i < 32 * 16; ++i) cinza[i] = static_cast<std::uint8_t>(i % 32 * 8);
  tjhandle h = tjInitCompress();
  unsigned char* saida = nullptr;
  unsigned long tamanho = 0;
  // The null buffer makes the library allocate the output, so it is copied into a string before
  // tjFree. Pitch 0 means rows without padding.
  ASSERT_EQ(tjCompress2(h, cinza.data(), 32, 0, 16, TJPF_GRAY, &saida, &tamanho, TJSAMP_GRAY, 95, 0), 0);
  const std::string jpeg(reinterpret_cast<char*>(saida), tamanho);
  tjFree(saida);
  tjDestroy(h);

  const std::string girado = girarJPEG(jpeg, 180);
  // A failed turn returns its input, which would leave the grey original under test below.
  ASSERT_NE(girado, jpeg);
  tjhandle d = tjInitDecompress();
  int w, hh, sub, cores;
  ASSERT_EQ(tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(girado.data()), girado.size(), &w, &hh, &sub,
                                &cores),
            0);
  tjDestroy(d);
  EXPECT_EQ(cores, TJCS_YCbCr);
  EXPECT_EQ(sub, TJSAMP_420);
  auto p = decodificarJPEG(girado);
  ASSERT_TRUE(p);
  for (int i = 0; i < p->largura * p->altura; ++i) {
    EXPECT_NEAR(p->rgb[i * 3], p->rgb[i * 3 + 1], 2);
    EXPECT_NEAR(p->rgb[i * 3 + 1], p->rgb[i * 3 + 2], 2);
  }
  // The dark left edge is now on the right.
  EXPECT_GT(p->rgb[0], 200);
  // The ramp ran from 0 in column 0 to 248 in column 31.
  EXPECT_LT(p->rgb[(p->largura - 1) * 3], 40);
}

TEST(Jpeg, ReduzirMedeACelula) {
  // 4 x 2 down to 2 x 1: each cell is 2 x 2, averaged over its first row and column only.
  Pixels p{4, 2, {10, 10, 10, 99, 99, 99, 30, 30, 30, 99, 99, 99,  //
                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99}};
  Pixels r = reduzir(p, 2);
  EXPECT_EQ(r.largura, 2);
  EXPECT_EQ(r.altura, 1);
  EXPECT_EQ(r.rgb, (std::vector<std::uint8_t>{10, 10, 10, 30, 30, 30}));
  // Narrow enough already, and a tall strip that keeps at least one row.
  EXPECT_EQ(reduzir(p, 4).rgb, p.rgb);
  // 640 / 3000 of one row would round down to zero rows.
  EXPECT_EQ(reduzir(liso(3000, 1, {1, 2, 3}), 640).altura, 1);
}

TEST(Jpeg, ReduzirJpeg) {
  auto pequeno = reduzirJPEG(comCantoVermelho(1280, 720), 640, 70);
  ASSERT_TRUE(pequeno);
  auto p = decodificarJPEG(*pequeno);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->largura, 640);
  EXPECT_EQ(p->altura, 360);
  // Halved, the red block covers 8 x 8, so (2, 2) is well inside it.
  EXPECT_TRUE(vermelho(*p, 2, 2));

  for (std::string lixo : {std::string(), std::string("\xff\xd8\xff\xe0 quebrado"), std::string(5000, 'x')}) {
    auto r = reduzirJPEG(lixo, 640, 70);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().tipo, TipoDeErro::formato);
  }
}

TEST(Jpeg, CabecalhoGiganteERecusado) {
  // A valid start whose frame header claims 60000 x 60000 pixels.
  std::string jpeg = comCantoVermelho(16, 16);
  const auto sof = jpeg.find("\xff\xc0", 0, 2);
  ASSERT_NE(sof, std::string::npos);
  // After the two marker bytes come a two-byte length and one of precision, so height starts at 5
  // and width at 7. 0xEA60 is 60000, high byte first; the product, 3.6 billion pixels, exceeds the
  // 64 megapixel limit.
  for (std::size_t i : {sof + 5, sof + 7}) {
    jpeg[i] = static_cast<char>(0xEA);
    jpeg[i + 1] = static_cast<char>(0x60);
  }
  EXPECT_FALSE(decodificarJPEG(jpeg));
  EXPECT_EQ(girarJPEG(jpeg, 90), jpeg);
}

}  // namespace
}  // namespace zarvelo
