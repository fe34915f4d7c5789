#include "zarvelo/cameras/rtp.h"

#include <gtest/gtest.h>

#include "testing/camera_falsa.h"

namespace zarvelo {
namespace {

std::vector<uint8_t> rtp(uint16_t seq, uint32_t ts, bool marcador, std::vector<uint8_t> carga) {
  return teste::pacoteRtp(96, seq, ts, marcador, carga);
}

std::vector<Nal> nalsDe(const UnidadeDeAcesso& au) {
  std::vector<Nal> r;
  for (auto n : au.nals()) r.emplace_back(n.begin(), n.end());
  return r;
}

std::vector<UnidadeDeAcesso> dar(Despacotador& d, const std::vector<uint8_t>& bytes) {
  auto p = lerRtp(bytes);
  EXPECT_TRUE(p);
  return p ? d.receber(*p) : std::vector<UnidadeDeAcesso>{};
}

TEST(Rtp, CabecalhoComCsrcExtensaoEEnchimento) {
  // Two CSRCs, a one-word extension, two bytes of padding around a 3-byte payload.
  std::vector<uint8_t> p = {0xB2, 0xE0, 0x00, 0x07, 0,   0, 0x03, 0xE8, 9, 9, 9, 9,  // header
                            1,    1,    1,    1,    2,   2, 2,    2,                 // CSRCs
                            0xBE, 0xDE, 0x00, 0x01, 7,   7, 7,    7,                 // extension
                            0x65, 0xAA, 0xBB, 0x00, 0x02};
  auto r = lerRtp(p);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->marcador);
  EXPECT_EQ(r->tipo, 96);
  EXPECT_EQ(r->sequencia, 7);
  EXPECT_EQ(r->tempo, 1000u);
  EXPECT_EQ(std::vector<uint8_t>(r->carga.begin(), r->carga.end()), (std::vector<uint8_t>{0x65, 0xAA, 0xBB}));

  EXPECT_FALSE(lerRtp(std::vector<uint8_t>{0x80, 0x60, 0, 1}));                          // short
  EXPECT_FALSE(lerRtp(std::vector<uint8_t>{0x40, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));  // version 1
  auto enchimentoDemais = rtp(1, 0, false, {0x65, 9});
  enchimentoDemais[0] |= 0x20;
  EXPECT_FALSE(lerRtp(enchimentoDemais));
}

TEST(Rtp, H264UnicoAgregadoEFragmentado) {
  Despacotador d(CodecDeVideo::h264);
  // STAP-A with SPS and PPS, then an IDR in three FU-A pieces ending with the marker.
  EXPECT_TRUE(dar(d, rtp(1, 3000, false, {24, 0, 2, 0x67, 0x42, 0, 1, 0x68})).empty());
  EXPECT_TRUE(dar(d, rtp(2, 3000, false, {0x7C, 0x85, 1, 2})).empty());
  EXPECT_TRUE(dar(d, rtp(3, 3000, false, {0x7C, 0x05, 3})).empty());
  auto aus = dar(d, rtp(4, 3000, true, {0x7C, 0x45, 4, 5}));
  ASSERT_EQ(aus.size(), 1u);
  EXPECT_EQ(aus[0].tempo, 3000u);
  ASSERT_EQ(nalsDe(aus[0]).size(), 3u);
  EXPECT_EQ(nalsDe(aus[0])[0], (Nal{0x67, 0x42}));
  EXPECT_EQ(nalsDe(aus[0])[1], (Nal{0x68}));
  EXPECT_EQ(nalsDe(aus[0])[2], (Nal{0x65, 1, 2, 3, 4, 5}));  // header rebuilt from indicator and FU header
  EXPECT_TRUE(eQuadroChave(CodecDeVideo::h264, nalsDe(aus[0])));

  // A camera that never sets the marker: the next time stamp closes the unit.
  EXPECT_TRUE(dar(d, rtp(5, 6000, false, {0x41, 7})).empty());
  aus = dar(d, rtp(6, 9000, false, {0x41, 8}));
  ASSERT_EQ(aus.size(), 1u);
  EXPECT_EQ(aus[0].tempo, 6000u);
  EXPECT_FALSE(eQuadroChave(CodecDeVideo::h264, nalsDe(aus[0])));
  // A new time stamp with the marker closes two units at once.
  aus = dar(d, rtp(7, 12000, true, {0x41, 9}));
  ASSERT_EQ(aus.size(), 2u);
  EXPECT_EQ(aus[0].tempo, 9000u);
  EXPECT_EQ(aus[1].tempo, 12000u);
}

TEST(Rtp, PedacosPerdidosEAgregadosQuebradosSaoDescartados) {
  Despacotador d(CodecDeVideo::h264);
  // FU-A start, then a gap (seq 3 missing), then its end: that NAL is lost, the rest survives.
  dar(d, rtp(1, 100, false, {0x41, 1}));
  dar(d, rtp(2, 100, false, {0x7C, 0x85, 1}));
  auto aus = dar(d, rtp(4, 100, true, {0x7C, 0x45, 2}));
  ASSERT_EQ(aus.size(), 1u);
  EXPECT_EQ(nalsDe(aus[0]), (std::vector<Nal>{{0x41, 1}}));
  // A middle piece without a start, and an aggregate whose size runs past the packet.
  EXPECT_TRUE(dar(d, rtp(5, 200, true, {0x7C, 0x45, 9})).empty());
  EXPECT_TRUE(dar(d, rtp(6, 300, true, {24, 0, 9, 0x67})).empty());
  // STAP-B, MTAP and FU-B are not read.
  EXPECT_TRUE(dar(d, rtp(7, 400, true, {25, 0, 1, 0x41})).empty());
  // An empty aggregate member is no NAL unit.
  aus = dar(d, rtp(8, 500, true, {24, 0, 0, 0, 1, 0x41}));
  ASSERT_EQ(aus.size(), 1u);
  EXPECT_EQ(nalsDe(aus[0]), (std::vector<Nal>{{0x41}}));
}

TEST(Rtp, UnidadeGrandeDemaisEDescartada) {
  Despacotador d(CodecDeVideo::h264);
  std::vector<uint8_t> pedaco(60000, 0xAB);
  std::vector<uint8_t> inicio = {0x7C, 0x85};
  inicio.insert(inicio.end(), pedaco.begin(), pedaco.end());
  std::vector<uint8_t> meio = {0x7C, 0x05};
  meio.insert(meio.end(), pedaco.begin(), pedaco.end());
  dar(d, rtp(0, 1, false, inicio));
  uint16_t seq = 1;
  size_t pico = 0;
  for (size_t total = 0; total <= Despacotador::maximo; total += pedaco.size()) {
    dar(d, rtp(seq++, 1, false, meio));
    pico = std::max(pico, d.memoria());
  }
  // The fragment never grew past the cap, and what it held went back when it reached it.
  EXPECT_LE(pico, Despacotador::maximo);
  EXPECT_EQ(d.memoria(), 0u);
  EXPECT_TRUE(dar(d, rtp(seq++, 1, true, {0x7C, 0x45, 1})).empty());
  // The next unit comes through whole.
  EXPECT_EQ(dar(d, rtp(seq++, 2, true, {0x65, 1})).size(), 1u);
}

// A camera that packs tiny units into aggregates under one time stamp and
// never sets the marker: the unit is dropped at its caps, the memory it held
// goes back at once, and the next time stamp starts a good unit again.
TEST(Rtp, EnxurradaDeUnidadesMinusculasNaoFicaNaMemoria) {
  struct Caso {
    const char* nome;
    CodecDeVideo codec;
    std::vector<uint8_t> carga;  // of every packet of the flood
  };
  const Caso casos[] = {
      {"H.264 STAP-A of 21,000 one-byte units", CodecDeVideo::h264, teste::enxurradaStapA(21000)},
      {"H.265 AP of 21,000 one-byte units", CodecDeVideo::h265, teste::enxurradaApH265(21000)},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Despacotador d(c.codec);
    size_t pico = 0;
    uint16_t seq = 0;
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(dar(d, rtp(seq++, 1000, false, c.carga)).empty());
      pico = std::max(pico, d.memoria());
    }
    // Past the cap of units the first aggregate's records were given back, and nothing more was kept.
    EXPECT_EQ(d.memoria(), 0u);
    EXPECT_LE(pico, 2 * Despacotador::maximoDeNals * sizeof(Nal) + Despacotador::maximoDeNals);
    std::vector<uint8_t> bom =
        c.codec == CodecDeVideo::h264 ? std::vector<uint8_t>{0x65, 7} : std::vector<uint8_t>{19 << 1, 1, 7};
    auto aus = dar(d, rtp(seq++, 4000, true, bom));
    ASSERT_EQ(aus.size(), 1u);
    EXPECT_EQ(nalsDe(aus[0]), (std::vector<Nal>{bom}));
  }
}

// The caps hold at their edges: as many units as the cap passes, one more does not;
// a unit whose cost, not its payload, passes the byte cap is dropped too.
TEST(Rtp, LimitesDeUnidadesEDeBytesNaBorda) {
  struct Caso {
    const char* nome;
    size_t unidades, tamanho;
    bool passa;
  };
  const size_t n = Despacotador::maximoDeNals;
  // Units of this payload fill the byte cap exactly with their cost, at n / 2 of them.
  const size_t cheio = Despacotador::maximo / (n / 2) - Despacotador::custoDeUmNal;
  const Caso casos[] = {
      {"as many units as the cap", n, 1, true},
      {"one unit more", n + 1, 1, false},
      {"cost exactly the byte cap", n / 2, cheio, true},
      {"one byte more", n / 2, cheio + 1, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Despacotador d(CodecDeVideo::h264);
    std::vector<uint8_t> nal(c.tamanho, 0x41);
    nal[0] = 0x41;
    uint16_t seq = 0;
    std::vector<UnidadeDeAcesso> aus;
    for (size_t i = 0; i < c.unidades; ++i) aus = dar(d, rtp(seq++, 7, i + 1 == c.unidades, nal));
    ASSERT_EQ(aus.size(), c.passa ? 1u : 0u);
    if (c.passa) {
      EXPECT_EQ(nalsDe(aus[0]).size(), c.unidades);
    }
  }
}

TEST(Rtp, H265UnicoAgregadoEFragmentado) {
  Despacotador d(CodecDeVideo::h265);
  // AP (type 48) holding VPS (32), SPS (33), PPS (34).
  dar(d, rtp(1, 10, false, {0x60, 0x01, 0, 2, 0x40, 0x01, 0, 2, 0x42, 0x01, 0, 2, 0x44, 0x01}));
  // FU (type 49) of an IDR_W_RADL (19): start and end.
  dar(d, rtp(2, 10, false, {0x62, 0x01, 0x80 | 19, 0xAA}));
  auto aus = dar(d, rtp(3, 10, true, {0x62, 0x01, 0x40 | 19, 0xBB}));
  ASSERT_EQ(aus.size(), 1u);
  ASSERT_EQ(nalsDe(aus[0]).size(), 4u);
  EXPECT_EQ(tipoDoNal(CodecDeVideo::h265, nalsDe(aus[0])[0]), 32);
  EXPECT_EQ(nalsDe(aus[0])[3], (Nal{19 << 1, 0x01, 0xAA, 0xBB}));
  EXPECT_TRUE(eQuadroChave(CodecDeVideo::h265, nalsDe(aus[0])));
  // A single TRAIL_R (1) is no key frame; CRA (21) is.
  aus = dar(d, rtp(4, 20, true, {0x02, 0x01, 0xCC}));
  ASSERT_EQ(aus.size(), 1u);
  EXPECT_FALSE(eQuadroChave(CodecDeVideo::h265, nalsDe(aus[0])));
  EXPECT_TRUE(eQuadroChave(CodecDeVideo::h265, {{21 << 1, 1}}));
  EXPECT_FALSE(eQuadroChave(CodecDeVideo::h265, {{}}));
}

TEST(Rtp, QuadroChaveH264PeloPontoDeRecuperacao) {
  Nal seiRecuperacao = {0x06, 0x06, 0x01, 0x84, 0x80};             // payload type 6, size 1
  Nal seiOutro = {0x06, 0x05, 0x02, 0x00, 0x00, 0x03, 0x80};       // user data; its bytes hold 00 00 03
  Nal seiDois = {0x06, 0x01, 0x01, 0x00, 0x06, 0x01, 0x84, 0x80};  // pic timing, then a recovery point
  Nal seiLongo = {0x06, 0xFF, 0x07, 0x00, 0x80};                   // type 255 + 7 = 262, not 6
  Nal naoIdr = {0x41, 1}, idr = {0x65, 1};
  EXPECT_TRUE(eQuadroChave(CodecDeVideo::h264, {seiRecuperacao, naoIdr}));
  EXPECT_TRUE(eQuadroChave(CodecDeVideo::h264, {seiDois, naoIdr}));
  EXPECT_FALSE(eQuadroChave(CodecDeVideo::h264, {naoIdr, seiRecuperacao}));  // after the first slice
  EXPECT_FALSE(eQuadroChave(CodecDeVideo::h264, {seiOutro, naoIdr}));
  EXPECT_FALSE(eQuadroChave(CodecDeVideo::h264, {seiLongo, naoIdr}));
  EXPECT_TRUE(eQuadroChave(CodecDeVideo::h264, {naoIdr, idr}));
  EXPECT_FALSE(eQuadroChave(CodecDeVideo::h264, {{}, naoIdr}));
}

TEST(Rtp, ConjuntosEAnexoB) {
  Nal sps1 = {0x67, 1}, sps2 = {0x67, 2}, pps = {0x68, 3}, idr = {0x65, 4};
  EXPECT_FALSE(conjuntosDoH264({sps1, idr}));
  auto c = conjuntosDoH264({sps1, sps2, pps, idr});
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (std::vector<Nal>{sps2, pps}));
  EXPECT_EQ(anexoB({sps2}, {idr}), (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 2, 0, 0, 0, 1, 0x65, 4}));
  // Sets larger than the room kept for them in front of a frame are not kept.
  Nal spsEnorme(bytesMaximosDosConjuntos, 0xAB);
  spsEnorme[0] = 0x67;
  EXPECT_FALSE(conjuntosDoH264({spsEnorme, pps, idr}));
  spsEnorme.resize(bytesMaximosDosConjuntos - 8 - pps.size());
  EXPECT_TRUE(conjuntosDoH264({spsEnorme, pps, idr}));
}

// Small bytes stay on the heap; past it they move once into pages, where the
// room kept in front takes a key frame's sets without moving the frame.
TEST(Rtp, BytesDoQuadroCrescemEmPaginasComEspacoNaFrente) {
  const std::vector<uint8_t> conjuntos = {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2};
  struct Caso {
    const char* nome;
    size_t tamanho;
    bool emPaginas;
  };
  const Caso casos[] = {
      {"a P-frame", 3000, false},
      {"just over the heap's share", BytesDoQuadro::emPaginasDesde + 1, true},
      {"a key frame just under the unit cap", Despacotador::maximo - (1 << 20), true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    std::vector<uint8_t> esperado(c.tamanho);
    for (size_t i = 0; i < esperado.size(); ++i) esperado[i] = static_cast<uint8_t>(i * 7);
    BytesDoQuadro b;
    for (size_t i = 0; i < esperado.size(); i += 1400)
      b.juntar(std::span(esperado).subspan(i, std::min<size_t>(1400, esperado.size() - i)));
    EXPECT_EQ(b.emPaginas(), c.emPaginas);
    EXPECT_TRUE(b == esperado);
    const uint8_t* antes = b.data();
    b.naFrente(conjuntos);
    if (c.emPaginas) {
      EXPECT_EQ(b.data(), antes - conjuntos.size());  // in place: the frame did not move
    }
    esperado.insert(esperado.begin(), conjuntos.begin(), conjuntos.end());
    EXPECT_TRUE(b == esperado);
    // More than the room in front still goes in, by a copy.
    std::vector<uint8_t> grande(BytesDoQuadro::folgaNaFrente + 1, 9);
    b.naFrente(grande);
    esperado.insert(esperado.begin(), grande.begin(), grande.end());
    EXPECT_TRUE(b == esperado);
    b.encurtar(3);
    EXPECT_TRUE(b == (std::vector<uint8_t>{9, 9, 9}));
    BytesDoQuadro movido = std::move(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(movido.size(), 3u);
  }
}

// A key frame near the cap is gathered in one block of pages, handed over as
// it stands: the depacketiser keeps nothing of it, and the block never grew
// past the cap.
TEST(Rtp, QuadroGrandeSaiNumBlocoSo) {
  Despacotador d(CodecDeVideo::h264);
  const size_t tamanho = Despacotador::maximo - (1 << 20);
  std::vector<uint8_t> pedaco(60000, 0xCD);
  uint16_t seq = 0;
  std::vector<uint8_t> p = {0x7C, 0x85};
  p.insert(p.end(), pedaco.begin(), pedaco.end());
  EXPECT_TRUE(dar(d, rtp(seq++, 9, false, p)).empty());
  size_t enviado = pedaco.size();
  size_t pico = 0;
  std::vector<UnidadeDeAcesso> aus;
  while (aus.empty()) {
    const size_t n = std::min(pedaco.size(), tamanho - enviado);
    enviado += n;
    std::vector<uint8_t> q = {0x7C, static_cast<uint8_t>(enviado == tamanho ? 0x45 : 0x05)};
    q.insert(q.end(), pedaco.begin(), pedaco.begin() + static_cast<std::ptrdiff_t>(n));
    aus = dar(d, rtp(seq++, 9, enviado == tamanho, q));
    pico = std::max(pico, d.memoria());
  }
  ASSERT_EQ(aus.size(), 1u);
  EXPECT_LE(pico, Despacotador::maximo);
  EXPECT_EQ(d.memoria(), 0u);
  EXPECT_TRUE(aus[0].bytes.emPaginas());
  EXPECT_EQ(aus[0].bytes.size(), 4 + 1 + tamanho);
  ASSERT_EQ(aus[0].trechos.size(), 1u);
  EXPECT_EQ(aus[0].nals()[0].data(), aus[0].bytes.data() + 4);
  EXPECT_TRUE(eQuadroChave(CodecDeVideo::h264, aus[0].nals()));
}

// Fragments come in consecutive packets: one between two pieces breaks the
// fragment, and what came whole around it survives.
TEST(Rtp, FragmentoInterrompidoEDescartado) {
  Despacotador d(CodecDeVideo::h264);
  dar(d, rtp(1, 100, false, {0x7C, 0x85, 1, 2}));
  dar(d, rtp(2, 100, false, {0x41, 7}));
  auto aus = dar(d, rtp(3, 100, true, {0x7C, 0x45, 3}));
  ASSERT_EQ(aus.size(), 1u);
  EXPECT_EQ(nalsDe(aus[0]), (std::vector<Nal>{{0x41, 7}}));
  EXPECT_TRUE(aus[0].bytes == (std::vector<uint8_t>{0, 0, 0, 1, 0x41, 7}));
  // A fragment still open when its unit ends is lost with it.
  dar(d, rtp(4, 200, false, {0x41, 8}));
  aus = dar(d, rtp(5, 200, true, {0x7C, 0x85, 4}));
  ASSERT_EQ(aus.size(), 1u);
  EXPECT_TRUE(aus[0].bytes == (std::vector<uint8_t>{0, 0, 0, 1, 0x41, 8}));
}

TEST(Rtp, TempoPassaDaVolta) {
  TempoRtp t;
  EXPECT_EQ(t.ticks(0xFFFFF000u), 0);
  EXPECT_EQ(t.ticks(0xFFFFFF00u), 0xF00);
  EXPECT_EQ(t.ticks(0x00000100u), 0x1100);  // wrapped: still counting up
  EXPECT_EQ(t.ticks(0x00000000u), 0x1000);  // a step back gives a smaller count
  EXPECT_EQ(t.ticks(0x80000000u), 0x1000 + int64_t(0x80000000u) - 0x100000000LL);
}

}  // namespace
}  // namespace zarvelo
