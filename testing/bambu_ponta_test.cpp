// A Bambu printer behind a real broker, reached the way the portal's commands
// and images reach it: through the farm's one reading, one command and one
// image of a configured printer, with the real brands table.

#include <gtest/gtest.h>

#include <mutex>

#include "testing/ambiente.h"
#include "testing/bambu_falsa.h"
#include "testing/esperar.h"
#include "testing/mosquitto.h"
#include "testing/tls_falso.h"
#include "zarvelo/core/config.h"
#include "zarvelo/farm/farm_local.h"
#include "zarvelo/printers/bambu_sessao.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;

const std::string serie = "01P00A000000042";  // a P1S: it serves stills on port 6000
const std::string codigo = "87654321";

class BambuPelaFarm : public ::testing::Test {
 protected:
  void SetUp() override {
    reiniciarConfig();
    pinosTls().limpar();
    ASSERT_TRUE(broker_.pronto()) << broker_.registro();
    ImpressoraCfg i;
    i.chave = "bambu1";
    i.marca = "bambu";
    i.nome = "P1S da oficina";
    i.ip = "192.168.77.20";  // as configured; every dial lands on loopback through the seam
    i.serie = serie;
    i.senha = codigo;
    EXPECT_TRUE(mudarConfig([&](Config& c) {
      c.papel = "servidor";
      c.impressoras = {i};
    }));
    // The broker's certificate also stands for the camera's port, as on the printer.
    usarDiscagemDaBambuParaTeste([this](std::string_view, int porta, const Prazo& p) {
      return discar("127.0.0.1", porta == 6000 ? camera_.porta() : broker_.porta(), p);
    });
  }
  void TearDown() override {
    sessoesBambu().esquecer();
    usarDiscagemDaBambuParaTeste({});
    pinosTls().limpar();
    reiniciarConfig();
  }

  teste::Ambiente amb_;
  teste::Mosquitto broker_{serie, "bblp", codigo};
  teste::ServidorTls camera_{broker_.certificado(), [](teste::ConexaoTlsFalsa& c) {
                               std::string login;
                               if (!c.lerExato(login, 80) || login.compare(48, 8, codigo) != 0) return;
                               std::string quadro(16, '\0');
                               quadro[0] = 4;
                               c.escrever(quadro + "\xFF\xD8\xFF\xD9");
                             }};
};

TEST_F(BambuPelaFarm, LidaComandadaAcesaEFotografada) {
  teste::ImpressoraBambuFalsa impressora(broker_.porta(), serie, codigo,
                                         Json{{"gcode_state", "RUNNING"}, {"nozzle_temper", 221}});
  ASSERT_TRUE(impressora.pronta());
  auto cfg = copiaDaConfig().impressoras.at(0);
  auto sinal = [&] { return lerImpressora(cfg).sinal; };
  EXPECT_TRUE(teste::esperarQue([&] { return sinal() == "imprimindo"; }));
  EXPECT_EQ(lerImpressora(cfg).bico, 221);

  const std::string quem = "Ana pelo portal";
  ASSERT_TRUE(comandarImpressora("bambu1", "pausar", quem));
  EXPECT_TRUE(teste::esperarQue([&] { return sinal() == "pausada"; }));
  ASSERT_TRUE(comandarImpressora("bambu1", "continuar", quem));
  EXPECT_TRUE(teste::esperarQue([&] { return sinal() == "imprimindo"; }));
  ASSERT_TRUE(comandarImpressora("bambu1", "luz_acende", quem));
  EXPECT_TRUE(teste::esperarQue([&] { return lerImpressora(cfg).luz == std::optional<bool>(true); }));
  ASSERT_TRUE(comandarImpressora("bambu1", "parar", quem));
  EXPECT_TRUE(teste::esperarQue([&] { return sinal() == "erro"; }));

  auto foto = imagemDaImpressora("bambu1", "camera");
  ASSERT_TRUE(foto) << foto.error().texto;
  EXPECT_EQ(foto->bytes, "\xFF\xD8\xFF\xD9");
  EXPECT_EQ(foto->tipo, "image/jpeg");
  auto peca = imagemDaImpressora("bambu1", "peca");
  ASSERT_FALSE(peca);
  EXPECT_EQ(peca.error().texto, "a imagem da peça da Bambu vem pelo portal");
}

}  // namespace
}  // namespace zarvelo
