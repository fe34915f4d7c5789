#include "zarvelo/cameras/cameras.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "zarvelo/cameras/fonte.h"

namespace zarvelo {
namespace {

TEST(Endereco, CadaParteDoEndereco) {
  struct Caso {
    CameraCfg cam;
    const char* esperado;
  };
  auto cam = [](std::string ip, int porta, std::string usuario, std::string senha, std::string caminho) {
    CameraCfg c;
    c.ip = std::move(ip);
    c.porta = porta;
    c.usuario = std::move(usuario);
    c.senha = std::move(senha);
    c.caminho = std::move(caminho);
    return c;
  };
  const Caso casos[] = {
      {cam("192.168.0.50", 0, "admin", "", "  /stream2 "), "rtsp://admin:@192.168.0.50:554/stream2"},
      {cam("10.0.0.2", -3, "", "segredo", ""), "rtsp://10.0.0.2:554/stream1"},
      {cam("10.0.0.2", 8554, "", "", " / "), "rtsp://10.0.0.2:8554/stream1"},
      {cam("10.0.0.2", 0, "", "", "//stream2"), "rtsp://10.0.0.2:554/stream2"},
      {cam("fe80::1", 0, "", "", "a"), "rtsp://[fe80::1]:554/a"},
      {cam("h", 0, "u@x", "p@:/?#% $&+,;=!", "s"), "rtsp://u%40x:p%40%3A%2F%3F%23%25%20$&+,;=%21@h:554/s"},
      {cam("h", 0, "joão", "ç", "c/â m?x"), "rtsp://jo%C3%A3o:%C3%A7@h:554/c/%C3%A2%20m%3Fx"},
  };
  for (const auto& c : casos) EXPECT_EQ(endereco(c.cam), c.esperado);
}

TEST(ErroDoFfmpeg, FrasesNaOrdem) {
  struct Caso {
    const char* saida;
    bool tempo;
    std::optional<Erro> execucao;
    int porta;
    std::string esperado;
  };
  const std::string foto = "não consegui tirar a foto: ";
  const Caso casos[] = {
      {"[rtsp @ 0x1] method DESCRIBE failed: 401 Unauthorized", false, {}, 554, erroDeCredenciais().texto},
      {"Server returned 404 Not Found", true, {}, 554, erroDeCaminho().texto},
      {"rtsp://h:8554/x: Connection refused",
       false,
       {},
       8554,
       "a câmera recusou a conexão na porta do vídeo (8554): confira o IP"},
      {"", true, {}, 554, erroSemResposta().texto},
      {"Connection timed out", false, {}, 554, erroSemResposta().texto},
      {"[rtsp @ 0x1] linha\n rtsp://admin:pw@10.0.0.1/s: Invalid data found \n",
       false,
       {},
       554,
       foto + "(endereço da câmera)"},
      {"algo\nErro lendo RTSP://admin:pw@10.0.0.1/s: Invalid data",
       false,
       {},
       554,
       foto + "Erro lendo (endereço da câmera)"},
      {"  \n", false, Erro("exit status 1"), 554, foto + "exit status 1"},
      {"", false, Erro("falhou com http://u:senha@h/"), 554, foto + "falhou com http://***@h/"},
  };
  for (const auto& c : casos)
    EXPECT_EQ(erroDoFfmpeg(c.saida, c.tempo, c.execucao, c.porta).texto, c.esperado) << c.saida;
  EXPECT_TRUE(ePoucasConexoes(erroDoFfmpeg("", false, std::nullopt, 554)));
  EXPECT_FALSE(ePoucasConexoes(erroDoFfmpeg("x", false, std::nullopt, 554)));
  // The sentences keep a kind that the portal's wording lets through.
  EXPECT_EQ(textoDoErro(erroDoFfmpeg("", true, std::nullopt, 554)), erroSemResposta().texto);
}

class Caminho : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* p = std::getenv("PATH");
    path_ = p ? p : "";
    dir_ = std::filesystem::temp_directory_path() / ("ffmpeg-caminho-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "dados" / "Zarvelo");
    for (auto pasta : {dir_ / "bin", dir_ / "dados" / "Zarvelo"}) {
      std::ofstream(pasta / "ffmpeg") << "#!/bin/sh\n";
      ::chmod((pasta / "ffmpeg").c_str(), 0755);
    }
    for (const char* v : {"LOCALAPPDATA", "ProgramData"})
      if (const char* x = std::getenv(v)) antes_[v] = x;
    ::setenv("ProgramData", (dir_ / "comum").c_str(), 1);
    ::setenv("LOCALAPPDATA", (dir_ / "dados").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    for (const char* v : {"LOCALAPPDATA", "ProgramData"}) {
      if (antes_.count(v))
        ::setenv(v, antes_[v].c_str(), 1);
      else
        ::unsetenv(v);
    }
    std::filesystem::remove_all(dir_);
  }
  std::string path_;
  std::map<std::string, std::string> antes_;
  std::filesystem::path dir_;
};

TEST_F(Caminho, AchaNoPathMasNuncaNaPastaDeDados) {
  ::setenv("PATH", ("bin:" + (dir_ / "dados" / "Zarvelo").string() + ":" + (dir_ / "bin").string()).c_str(), 1);
  auto c = caminhoDoFfmpeg();
  ASSERT_TRUE(c) << c.error().texto;
  EXPECT_EQ(*c, (dir_ / "bin" / "ffmpeg").string());
  ::setenv("PATH", (dir_ / "nada").c_str(), 1);
  EXPECT_FALSE(caminhoDoFfmpeg());
}

TEST(Argumentos, ListasDoFfmpeg) {
  auto foto = argumentosDaFoto("rtsp://h/s");
  const std::vector<std::string> esperada = {"-hide_banner",
                                             "-loglevel",
                                             "error",
                                             "-nostdin",
                                             "-rtsp_transport",
                                             "tcp",
                                             "-timeout",
                                             "6000000",
                                             "-protocol_whitelist",
                                             "tcp",
                                             "-i",
                                             "rtsp://h/s",
                                             "-an",
                                             "-frames:v",
                                             "1",
                                             "-vf",
                                             "scale='min(1280,iw)':-2",
                                             "-f",
                                             "image2pipe",
                                             "-c:v",
                                             "mjpeg",
                                             "-q:v",
                                             "5",
                                             "pipe:1"};
  EXPECT_EQ(foto, esperada);
  auto tls = argumentosDaFoto("RTSPS://h/s");
  EXPECT_EQ(tls[9], "tcp,tls");
  auto vivo = argumentosAoVivoDaFonte("h265");
  EXPECT_EQ(std::vector<std::string>(vivo.begin() + 3, vivo.begin() + 11),
            (std::vector<std::string>{"-f", "hevc", "-use_wallclock_as_timestamps", "1", "-fflags", "nobuffer", "-i",
                                      "pipe:0"}));
  EXPECT_EQ(vivo.back(), "pipe:1");
  EXPECT_EQ(argumentosDaFotoInteira("h264")[4], "h264");
}

TEST(NoAr, CameraNuncaOlhadaFicaIndecisa) {
  NoArDasCameras n;
  EXPECT_FALSE(n.ler("c1"));
  n.anotar("c1", false);
  n.anotar("c1", true);
  EXPECT_EQ(n.ler("c1"), true);
}

}  // namespace
}  // namespace zarvelo
