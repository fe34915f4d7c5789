/*
 * Tests the cameras from the plain functions outwards: address building, error sentences and
 * ffmpeg's argument lists, then the TCP probe, then whole stills and live views against cameras
 * served on loopback addresses. Which ffmpeg runs is decided by PATH: some fixtures put a script
 * first in it, steered by environment variables and leaving its record as files in the test's
 * temporary folder, while the last tests use the ffmpeg already installed. The fixtures build on
 * one another, and a derived SetUp calls its parent's first because it needs the folder and the
 * saved PATH. The environment belongs to the whole process, so fixtures change it through por,
 * which lets TearDown put it back.
 */
#include "zarvelo/cameras/cameras.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/ambiente.h"
#include "testing/camera_falsa.h"
#include "testing/camera_gst.h"
#include "testing/esperar.h"
#include "testing/relogio_rapido.h"
#include "testing/tomada.h"
#include "zarvelo/cameras/aovivo.h"
#include "zarvelo/cameras/fonte.h"
#include "zarvelo/cameras/ponte_rtsp.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;

// The cases pin the rules of endereco: a port of 0 or below becomes 554 (-3 here), blanks around
// the path and extra leading slashes go, and an empty path or a lone slash becomes /stream1. An
// IPv6 host gains brackets. A password without a user is dropped, while a user without a password
// keeps the colon.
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
  // In the user and password, characters such as @ : / ? # are escaped so that they cannot be read
  // as the address's own separators, while $&+,;= stay as they are. The path keeps its inner
  // slashes. Escaping goes byte by byte over UTF-8, so the one letter ç becomes %C3%A7.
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

// What ffmpeg wrote is looked at before the time limit: the 404 case also has tempo set, and still
// gives the path sentence. Only with nothing written does the limit decide.
TEST(ErroDoFfmpeg, FrasesNaOrdem) {
  struct Caso {
    const char* saida;
    bool tempo;
    std::optional<Erro> execucao;
    int porta;
    std::string esperado;
  };
  const std::string foto = "não consegui tirar a foto: ";
  // The later cases cover the fallback. The last line with text is quoted, and an rtsp address in
  // it, in either letter case, is replaced together with the rest of that line, which hides the
  // password. When the output is blank, the run's own error is quoted instead, with the user and
  // password of its address masked as ***.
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
  // No output, no time-out and no run error together mean too few connections; a single written
  // character is enough to leave that case.
  EXPECT_TRUE(ePoucasConexoes(erroDoFfmpeg("", false, std::nullopt, 554)));
  EXPECT_FALSE(ePoucasConexoes(erroDoFfmpeg("x", false, std::nullopt, 554)));
  // The sentences keep a kind that the portal's wording lets through.
  EXPECT_EQ(textoDoErro(erroDoFfmpeg("", true, std::nullopt, 554)), erroSemResposta().texto);
}

// A temporary folder, and the environment put back as it was at the end.
class ComAmbiente : public ::testing::Test {
 protected:
  // The test's name and the process id go into the folder's name, so test processes running side
  // by side do not share files.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("cameras-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    caminho_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  }
  // A variable that did not exist before is removed rather than set to an empty text, because
  // getenv tells the two apart.
  void TearDown() override {
    for (const auto& [v, antes] : antes_) {
      if (antes)
        ::setenv(v.c_str(), antes->c_str(), 1);
      else
        ::unsetenv(v.c_str());
    }
    std::filesystem::remove_all(dir_);
  }
  // Only the value from before the first change is kept. A test that sets the same variable twice
  // would otherwise save its own first value and leave it behind after TearDown.
  void por(const std::string& v, const std::string& valor) {
    if (!antes_.count(v))
      antes_[v] = std::getenv(v.c_str()) ? std::optional<std::string>(std::getenv(v.c_str())) : std::nullopt;
    ::setenv(v.c_str(), valor.c_str(), 1);
  }
  // An empty optional means that the variable was not set at all.
  std::map<std::string, std::optional<std::string>> antes_;
  std::filesystem::path dir_;
  std::string caminho_;  // PATH as the test found it
};

class Caminho : public ComAmbiente {
 protected:
  void SetUp() override {
    ComAmbiente::SetUp();
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "dados" / "Zarvelo");
    for (auto pasta : {dir_ / "bin", dir_ / "dados" / "Zarvelo"}) {
      // The temporary stream closes at the end of its statement, so the file is already written
      // when chmod makes it executable.
      std::ofstream(pasta / "ffmpeg") << "#!/bin/sh\n";
      ::chmod((pasta / "ffmpeg").c_str(), 0755);
    }
    por("ProgramData", (dir_ / "comum").string());
    por("LOCALAPPDATA", (dir_ / "dados").string());
  }
};

TEST_F(Caminho, AchaNoPathMasNuncaNaPastaDeDados) {
  // The order is the point: the data folder comes before the accepted one, so a search that took
  // the first executable it met would fail here. The relative "bin" must not be returned either;
  // the answer has to be the absolute path.
  por("PATH", "bin:" + (dir_ / "dados" / "Zarvelo").string() + ":" + (dir_ / "bin").string());
  auto c = caminhoDoFfmpeg();
  ASSERT_TRUE(c) << c.error().texto;
  EXPECT_EQ(*c, (dir_ / "bin" / "ffmpeg").string());
  // The copy in the data folder is still on disk and LOCALAPPDATA still leads to it, so this also
  // shows that there is no fallback outside PATH.
  por("PATH", (dir_ / "nada").string());
  EXPECT_FALSE(caminhoDoFfmpeg());
}

TEST(Argumentos, ListasDoFfmpeg) {
  auto foto = argumentosDaFoto("rtsp://h/s");
  // The whole list is compared, so an argument added, dropped or moved fails the test. The
  // time-out is in microseconds, 6 s here. The scale caps the width without enlarging and keeps
  // the height even: 1920x1080 becomes 1280x720, and a picture 320 wide stays so.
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
  // Entry 9 is the value after -protocol_whitelist. TLS is let in only for the secure scheme,
  // which is recognised in capitals too.
  EXPECT_EQ(tls[9], "tcp,tls");
  auto vivo = argumentosAoVivoDaFonte("h265");
  // Entries 3 to 12 are the input side of the live list. ffmpeg's name for the H.265 raw format is
  // hevc, and a raw stream carries no time stamps, so the arrival clock supplies them.
  EXPECT_EQ(std::vector<std::string>(vivo.begin() + 3, vivo.begin() + 13),
            (std::vector<std::string>{"-f", "hevc", "-probesize", "32", "-use_wallclock_as_timestamps", "1", "-fflags",
                                      "nobuffer", "-i", "pipe:0"}));
  EXPECT_EQ(vivo.back(), "pipe:1");
  EXPECT_EQ(argumentosDaFotoInteira("h264")[4], "h264");
}

TEST(NoAr, SondaConectaNaPortaDaCameraENadaManda) {
  // Port 0 lets the system pick a free one, read back through porta() below, so the test does not
  // depend on a fixed port.
  auto ouvinte = ouvirTcp("127.0.0.46", 0);
  ASSERT_TRUE(ouvinte);
  CameraCfg c;
  c.ip = "127.0.0.46";
  c.porta = ouvinte->porta();
  EXPECT_TRUE(cameraNoAr(c));
  // The probe has already returned by now; its connection waited in the listener's queue.
  auto s = ouvinte->aceitar(Prazo::em(1s));
  ASSERT_TRUE(s);
  char b[8];
  // A read of zero bytes is the other side's orderly close. Bytes sent by the probe would give a
  // count above zero, and a connection left open would run into the limit.
  auto n = s->lerAlgum(b, sizeof b, Prazo::em(1s));
  EXPECT_TRUE(n && *n == 0);  // closed at once, nothing sent

  teste::Tomada recusa(teste::Tomada::recusa);
  c.ip = "127.0.0.1";
  c.porta = recusa.porta();
  EXPECT_FALSE(cameraNoAr(c));
  c.ip = "";
  EXPECT_FALSE(cameraNoAr(c));
  // Skipped on a machine without IPv6. The address has to work both bare and in brackets, as a
  // user may type either.
  if (auto v6 = ouvirTcp("::1", 0)) {
    c.porta = v6->porta();
    for (const char* ip : {"::1", "[::1]"}) {
      c.ip = ip;
      EXPECT_TRUE(cameraNoAr(c)) << ip;
    }
  }
  // Port 0 or below is 554 (binding it needs the rights a test may lack).
  if (auto p554 = ouvirTcp("127.0.0.46", 554)) {
    c.ip = "127.0.0.46";
    for (int porta : {0, -1}) {
      c.porta = porta;
      EXPECT_TRUE(cameraNoAr(c)) << porta;
    }
  }
}

TEST(NoAr, CameraNuncaOlhadaFicaIndecisa) {
  NoArDasCameras n;
  // This checks the optional and not the bool inside it: no value is a different answer from a
  // stored false. The last check then shows that a later note replaces the earlier one.
  EXPECT_FALSE(n.ler("c1"));
  n.anotar("c1", false);
  n.anotar("c1", true);
  EXPECT_EQ(n.ler("c1"), true);
}

// ---- the runner, with a stand-in ffmpeg first on PATH ----

std::filesystem::path fontes() {
  // A variable that is set but empty counts as not set.
  if (const char* f = std::getenv("ZARVELO_FONTES"); f && *f) return f;
  return teste::fontes();
}

// A file that does not exist gives an empty text and no error. The check of a killed process
// counts on this, since its /proc entry may vanish at any moment.
std::string lerTudo(const std::filesystem::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class FfmpegFalso : public ComAmbiente {
 protected:
  void SetUp() override {
    ComAmbiente::SetUp();
    std::filesystem::copy_file(fontes() / "testing" / "ffmpeg_falso.sh", dir_ / "ffmpeg",
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod((dir_ / "ffmpeg").c_str(), 0755);
    // The script's folder goes in front so that it wins the search; the old PATH stays behind it
    // so that other programs are still found.
    por("PATH", dir_.string() + ":" + caminho_);
    por("ZARVELO_FFMPEG_ARGS", (dir_ / "args").string());
    por("ZARVELO_FFMPEG_ENTRADA", (dir_ / "entrada").string());
    por("ZARVELO_FFMPEG_NETO", (dir_ / "neto").string());
  }
  // The choice reaches the script through the environment it inherits, so it has to be made before
  // the run starts.
  void fazer(const char* o) { por("ZARVELO_FFMPEG_FALSO", o); }
  // One argument per line. Trimming first removes the final line break, which would otherwise add
  // an empty last entry and break the comparison with the expected lists.
  std::vector<std::string> args() { return dividir(aparar(lerTudo(dir_ / "args")), '\n'); }
};

TEST_F(FfmpegFalso, SaidasViramFrases) {
  // rtsps:// goes to ffmpeg itself, so these are ffmpeg's own outcomes.
  const std::string url = "rtsps://admin:pw@127.0.0.1:8443/s";
  struct Caso {
    const char* fazer;
    std::string esperado;
  };
  // The refused case names 8443, the camera's own port, although ffmpeg is given a loopback
  // address with another port, as the end of this test shows.
  const Caso casos[] = {
      {"401", erroDeCredenciais().texto},
      {"404", erroDeCaminho().texto},
      {"recusada", erroDeConexaoRecusada(8443).texto},
      {"ultima", "não consegui tirar a foto: (endereço da câmera)"},
      {"morre", "não consegui tirar a foto: signal: killed"},
      {"curto", erroDePoucasConexoes().texto},
      {"vazio", erroDePoucasConexoes().texto},
  };
  for (const auto& c : casos) {
    fazer(c.fazer);
    auto r = quadroDoRTSP(Prazo::em(5s), url);
    ASSERT_FALSE(r) << c.fazer;
    EXPECT_EQ(r.error().texto, c.esperado) << c.fazer;
    // None of the sentences may carry the password of the address.
    EXPECT_EQ(r.error().texto.find("pw"), std::string::npos);
  }
  fazer("jpeg");
  auto r = quadroDoRTSP(Prazo::em(5s), url);
  ASSERT_TRUE(r) << r.error().texto;
  EXPECT_EQ(r->size(), 200u);
  // ffmpeg reads the program's loopback door, over plain TCP only.
  auto a = args();
  // The loopback port is not known beforehand, so the address is taken from the recorded
  // arguments, checked by its beginning and end, and then used to build the list expected in full.
  auto i = std::find(a.begin(), a.end(), "-i");
  ASSERT_NE(i, a.end());
  ASSERT_NE(i + 1, a.end());
  EXPECT_TRUE(comecaCom(*(i + 1), "rtsp://127.0.0.1:")) << *(i + 1);
  EXPECT_TRUE(terminaCom(*(i + 1), "/s")) << *(i + 1);
  EXPECT_EQ(a, argumentosDaFoto(*(i + 1)));
  EXPECT_EQ(aparar(lerTudo(dir_ / "args")).find("pw"), std::string::npos);
  // Standard error and output drained together: a chatty ffmpeg never stalls.
  fazer("muito");
  EXPECT_TRUE(quadroDoRTSP(Prazo::em(5s), url));
}

TEST_F(FfmpegFalso, OAoVivoDeUmFfmpegQueMorreCalado) {
  // Live runs fed by the real camera through the hub; ffmpeg gives up on them at once.
  teste::CameraGst gst({.endereco = "127.0.0.47"});
  ASSERT_TRUE(gst.pronta()) << gst.saida();
  teste::depressa(5);  // the relay may still sleep on it after the test
  struct Caso {
    const char* fazer;
    std::string esperado;
    uint64_t rodadas;  // runs at least, when the sentence is published
  };
  // An ffmpeg that ends without a word is started again, at least three runs before the sentence
  // comes out. One that writes a reason is believed on its first run, and its own line becomes the
  // sentence.
  const Caso casos[] = {
      {"calado", erroDePoucasConexoes().texto, 3},
      {"abatido", erroDePoucasConexoes().texto, 3},
      {"frase", "não consegui tirar a foto: pipe:0: Invalid data found when processing input", 1},
  };
  for (const auto& c : casos) {
    fazer(c.fazer);
    const CameraCfg cam = teste::cameraDoGst(gst, std::string("calado-") + c.fazer);
    Espectador e = assistir(cam);
    auto r = e->proximo(Prazo(), 0, 60s);
    // Read right after the answer, since the relay may go on starting runs; the comparison below
    // therefore sets only a minimum.
    const uint64_t rodadas = e->rodadas();
    ASSERT_TRUE(r.erro) << c.fazer;
    EXPECT_EQ(r.erro->texto, c.esperado) << c.fazer;
    EXPECT_GE(rodadas, c.rodadas) << c.fazer;
    // False means that the last run was fed from the hub, not by ffmpeg opening the camera itself.
    EXPECT_FALSE(e->diretoNaUltima()) << c.fazer;
  }
  // The relays are dropped before the clock is put back, because they may still be using the fast
  // one.
  esquecerTransmissoes();
  usarRelogioParaTeste(nullptr);
}

// The bad addresses try another scheme, a text shaped like command-line options, a local file, a
// scheme that merely begins with rtsp, and a space inside the address.
TEST_F(FfmpegFalso, SoEnderecoRtspChegaAoFfmpeg) {
  fazer("jpeg");
  for (const char* ruim :
       {"http://10.0.0.1/x", "-i /etc/passwd", "file:///etc/passwd", "rtspx://h/", "rtsps://h/a b"}) {
    auto r = quadroDoRTSP(Prazo::em(5s), ruim);
    ASSERT_FALSE(r) << ruim;
    EXPECT_EQ(r.error().texto, "endereço da câmera inválido");
  }
  // The script writes this file when it runs, so its absence proves that ffmpeg was not started.
  // The check has to come before the accepted address below, whose run creates the file.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "args"));
  EXPECT_TRUE(quadroDoRTSP(Prazo::em(5s), "RTSPS://h:1/x"));
}

TEST_F(FfmpegFalso, PrazoMataOGrupoInteiro) {
  fazer("pendura");
  auto inicio = std::chrono::steady_clock::now();
  auto r = quadroDoRTSP(Prazo::em(300ms), "rtsps://127.0.0.1:8443/s");
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, erroSemResposta().texto);
  // The script leaves the process id of a child it started. A missing or empty file reads as 0,
  // which the next check stops before it is used to build a /proc path.
  int neto = std::atoi(lerTudo(dir_ / "neto").c_str());
  ASSERT_GT(neto, 0);
  // Gone, or a zombie waiting for whoever adopted it.
  auto vivo = [&] {
    std::string st = lerTudo("/proc/" + std::to_string(neto) + "/stat");
    // The state letter follows the program's name, which stands in parentheses and may itself
    // contain spaces or parentheses, so the last one is searched for. In "123 (sleep) S 1" it is
    // at 10 and the state at 12.
    size_t p = st.rfind(')');
    return p != std::string::npos && p + 2 < st.size() && st[p + 2] != 'Z';
  };
  // The kill takes effect a moment after the call returns, and reaping the orphan is up to another
  // process, so the check is repeated for up to a second.
  EXPECT_TRUE(teste::esperarQue([&] { return !vivo(); }, 1s));
}

TEST_F(FfmpegFalso, ComOProprioClienteASenhaNaoVaiParaOFfmpeg) {
  const std::vector<uint8_t> idr = {0x65, 0x88, 0x84, 0x00};
  teste::CameraFalsa::Roteiro roteiro;
  // Each of the two sets is eight base64 characters ending in ==, so four bytes, the same length
  // as idr. The 24 bytes expected on ffmpeg's input are these three units of four, each with a
  // four-byte start code ahead of it.
  roteiro.sdp =
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "a=fmtp:96 sprop-parameter-sets=Z0LAHg==,aM48gA==\r\na=control:trackID=0\r\n";
  roteiro.usuario = "admin";
  roteiro.senha = "segredo";
  roteiro.depoisDoPlay.emplace_back(0, teste::pacoteRtp(96, 0, 0, true, idr));
  teste::CameraFalsa cam("127.0.0.41", roteiro);
  fazer("jpeg");
  auto r = quadroDoRTSP(Prazo::em(5s), cam.url("admin:segredo"));
  ASSERT_TRUE(r) << r.error().texto;
  // This list reads from standard input and holds no address, so the password has no way into
  // ffmpeg's arguments.
  EXPECT_EQ(args(), argumentosDaFotoDaFonte("h264"));
  // The key frame with the description's two sets in front.
  EXPECT_EQ(std::atoi(lerTudo(dir_ / "entrada").c_str()), 4 + 4 + 4 + 4 + 4 + 4);
  // The session must also be closed in RTSP, not just by dropping the connection.
  EXPECT_TRUE(cam.esperarPedidos("TEARDOWN", 1, 2s));
  // A password the camera refuses: its sentence, and ffmpeg is not run.
  std::filesystem::remove(dir_ / "args");
  auto e = quadroDoRTSP(Prazo::em(5s), cam.url("admin:errada"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().texto, erroDeCredenciais().texto);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "args"));
}

TEST_F(FfmpegFalso, RedirecionamentoDaCameraNaoLevaASenha) {
  // A listener at the place the redirect points to, so that a connection there would be noticed.
  auto outro = ouvirTcp("127.0.0.2", 0);
  ASSERT_TRUE(outro);
  teste::CameraFalsa::Roteiro roteiro;
  roteiro.sdp = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n";
  roteiro.usuario = "admin";
  roteiro.senha = "segredo";
  roteiro.respostas = {{"DESCRIBE", 302}};
  roteiro.destino = "rtsp://127.0.0.2:" + std::to_string(outro->porta()) + "/stream1";
  teste::CameraFalsa cam("127.0.0.48", roteiro);
  fazer("jpeg");
  auto r = quadroDoRTSP(Prazo::em(5s), cam.url("admin:segredo"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, erroDeRedirecionamentoDaCamera().texto);
  // ffmpeg must not be tried as a second road after the redirect, since it could follow the
  // redirect by itself.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "args"));
  // Success here means that accept runs out of time: nobody connected to the other address.
  EXPECT_FALSE(outro->aceitar(Prazo::em(200ms)));
}

bool eJpeg(std::string_view b);

// Debian's ffmpeg behind the stand-in, which records every run's arguments and environment.
class FfmpegEspiado : public FfmpegFalso {
 protected:
  void SetUp() override {
    FfmpegFalso::SetUp();
    // The search goes over the PATH saved before the script's folder was put in front. Searching
    // the current one would find the script itself, which would then call itself as the real
    // program.
    for (const auto& pasta : dividir(caminho_, ':'))
      if (!pasta.empty() && ::access((pasta + "/ffmpeg").c_str(), X_OK) == 0) {
        por("ZARVELO_FFMPEG_REAL", pasta + "/ffmpeg");
        break;
      }
    por("ZARVELO_FFMPEG_AMBIENTE", (dir_ / "ambiente").string());
    fazer("real");
  }
  // What every ffmpeg run was given, arguments and environment.
  std::string visto() { return lerTudo(dir_ / "args.todos") + lerTudo(dir_ / "ambiente"); }
};

TEST_F(FfmpegEspiado, CameraComSenhaTocaSemASenhaNoFfmpeg) {
  // Motion JPEG is read by ffmpeg itself: the road that used to carry the password.
  for (const char* auth : {"digest", "basic"}) {
    teste::CameraGst gst({.endereco = "127.0.0.49",
                          .codec = "jpeg",
                          .audio = "nenhum",
                          .usuario = "vigia",
                          .senha = "Pw-9ZQx",
                          .auth = auth});
    ASSERT_TRUE(gst.pronta()) << gst.saida();
    auto foto = quadroDoRTSP(Prazo::em(10s), gst.url("vigia:Pw-9ZQx"));
    ASSERT_TRUE(foto) << auth << ": " << foto.error().texto;
    EXPECT_TRUE(eJpeg(std::string_view(reinterpret_cast<const char*>(foto->data()), foto->size())));
    // A refused password is tried as well, because its text must stay out of the record too; it is
    // among the words searched for at the end.
    auto errada = quadroDoRTSP(Prazo::em(10s), gst.url("vigia:outra"));
    ASSERT_FALSE(errada);
    EXPECT_EQ(errada.error().texto, erroDeCredenciais().texto) << auth;
    // Live, on the same door.
    CameraCfg cam = teste::cameraDoGst(gst, std::string("espiada-") + auth);
    cam.usuario = "vigia";
    cam.senha = "Pw-9ZQx";
    {
      // The viewer lives only in this inner block, so it is gone before the relay is forgotten,
      // and both happen while the camera is still running.
      Espectador e = assistir(cam);
      auto q = e->proximo(Prazo(), 0, 20s);
      ASSERT_FALSE(q.erro) << auth << ": " << q.erro->texto;
      EXPECT_TRUE(eJpeg(*q.quadro));
      EXPECT_TRUE(e->diretoNaUltima());
    }
    esquecerTransmissoes();
  }
  // The two positive checks come first for a reason: with an empty record, the search for secrets
  // would pass without having looked at anything.
  const std::string v = visto();
  EXPECT_NE(v.find("rtsp://127.0.0.1:"), std::string::npos);
  EXPECT_NE(v.find("PATH="), std::string::npos);  // the environment was recorded
  for (const char* segredo : {"Pw-9ZQx", "vigia", "outra"}) EXPECT_EQ(v.find(segredo), std::string::npos) << segredo;
}

// ---- Debian's ffmpeg against the real test camera ----

bool eJpeg(std::string_view b) {
  // Starts with the start-of-image marker and ends with the end-of-image one. The length test
  // comes first, as it also keeps the indexes in range, and the casts are needed because a signed
  // char would never equal 0xFF.
  return b.size() >= 100 && uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xD8 && uint8_t(b[b.size() - 2]) == 0xFF &&
         uint8_t(b.back()) == 0xD9;
}

// The width in a JPEG's start-of-frame segment.
int larguraDoJpeg(std::string_view b) {
  // Walks from segment to segment, starting after the two-byte start marker. The bound keeps the
  // furthest byte read, i + 8, inside the data. The result is -1 when a marker is not where one
  // must be or no frame segment is found.
  for (size_t i = 2; i + 9 < b.size();) {
    if (uint8_t(b[i]) != 0xFF) return -1;
    uint8_t m = b[i + 1];
    size_t n = size_t(uint8_t(b[i + 2])) << 8 | uint8_t(b[i + 3]);
    // After the marker and the length come one byte of precision, two of height and two of width,
    // so the width is at i + 7, high byte first: 0x01 0x40 is 320.
    if (m >= 0xC0 && m <= 0xC2) return uint8_t(b[i + 7]) << 8 | uint8_t(b[i + 8]);
    // The stored length counts its own two bytes but not the two of the marker.
    i += 2 + n;
  }
  return -1;
}

// The first units of the camera through the hub, from its first key frame.
std::vector<PedacoDaFonte> unidades(const std::string& ip, int porta, size_t n) {
  RegistroDeFontes reg;
  CameraCfg c;
  c.chave = ip;
  c.ip = ip;
  c.porta = porta;
  auto s = reg.fonteDe(c)->entrar({.fila = 100}, Prazo::em(12s));
  std::vector<PedacoDaFonte> r;
  // A failed connection gives an empty list; the callers check the size before they touch the
  // first unit.
  if (!s) return r;
  // One limit for all the units together, so a slow camera can give fewer than n.
  auto prazo = Prazo::em(10s);
  while (r.size() < n)
    if (auto p = s->proximo(prazo))
      r.push_back(*p);
    else
      break;
  return r;
}

TEST(FfmpegReal, FotoDeUmaCameraDeVerdadePeloProprioCliente) {
  // The password holds an @, which has to be written %40 in the address below or it would end the
  // user part early.
  teste::CameraGst gst({.endereco = "127.0.0.42", .usuario = "admin", .senha = "s@nha"});
  ASSERT_TRUE(gst.pronta()) << gst.saida();
  auto r = quadroDoRTSP(Prazo::em(8s), gst.url("admin:s%40nha"));
  ASSERT_TRUE(r) << r.error().texto;
  std::string_view b(reinterpret_cast<const char*>(r->data()), r->size());
  EXPECT_TRUE(eJpeg(b));
  // Below the cap of 1280, so the still keeps its width.
  EXPECT_EQ(larguraDoJpeg(b), 320);
  auto e = quadroDoRTSP(Prazo::em(8s), gst.url("admin:errada"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().texto, erroDeCredenciais().texto);
}

TEST(FfmpegReal, AsListasValemNoFfmpegDoDebian) {
  teste::CameraGst gst({.endereco = "127.0.0.43"});
  ASSERT_TRUE(gst.pronta()) << gst.saida();
  // The still with ffmpeg reading the camera itself (TCP only, the protocol list cut down).
  auto foto = rodarFfmpeg(argumentosDaFoto(gst.url()), std::nullopt, Prazo::em(8s));
  EXPECT_FALSE(foto.erro) << foto.erros;
  EXPECT_TRUE(eJpeg(foto.saida)) << foto.erros;
  // Live, reading the camera itself: the first image within a few seconds.
  auto vivo = comecarFfmpeg(argumentosAoVivoDireto(gst.url()), true);
  ASSERT_TRUE(vivo);
  std::string saida;
  char b[65536];
  auto prazo = Prazo::em(8s);
  // Within a JPEG's picture data a 0xFF is followed by a zero byte or a restart marker, so this
  // pair marks the image's end. The loop also stops when ffmpeg closes its output or the limit
  // passes, and the check of the first two bytes then fails if nothing came.
  while (saida.find("\xFF\xD9") == std::string::npos)
    if (auto n = vivo->ler(b, prazo); n && *n > 0)
      saida.append(b, *n);
    else
      break;
  (void)vivo->escrever("q", Prazo::em(1s));
  // ffmpeg takes a q on its input as the request to quit; closing the input and waiting up to 3 s
  // give it time to end by itself before it is killed.
  vivo->fecharEntrada();
  vivo->esperarOuMatar(Prazo::em(3s));
  EXPECT_EQ(saida.substr(0, 2), "\xFF\xD8");
  // The hub's access units on standard input: one key frame for the full photo, a run of them live.
  auto aus = unidades("127.0.0.43", gst.porta(), 10);
  ASSERT_EQ(aus.size(), 10u);
  // The full photo is made from this unit alone, which can be decoded only if it is a key frame.
  ASSERT_TRUE(aus[0].chave);
  std::string chave(aus[0].bytes->begin(), aus[0].bytes->end()), todas;
  for (auto& u : aus) todas.append(u.bytes->begin(), u.bytes->end());
  auto inteira = rodarFfmpeg(argumentosDaFotoInteira("h264"), chave, Prazo::em(8s));
  EXPECT_TRUE(eJpeg(inteira.saida)) << inteira.erros;
  // The live list takes its time stamps from the arrival: ten units at once are
  // a burst it may drop whole, so only that ffmpeg takes the list is checked here.
  auto daFonte = rodarFfmpeg(argumentosAoVivoDaFonte("h264"), todas, Prazo::em(8s));
  EXPECT_FALSE(daFonte.erro) << daFonte.erros;
  EXPECT_EQ(daFonte.erros, "");
}

TEST(FfmpegReal, H265PeloCaminhoDaFonte) {
  teste::CameraGst gst({.endereco = "127.0.0.44", .codec = "h265"});
  ASSERT_TRUE(gst.pronta()) << gst.saida();
  // One unit is enough, since the list starts at a key frame.
  auto aus = unidades("127.0.0.44", gst.porta(), 1);
  ASSERT_EQ(aus.size(), 1u);
  auto r = rodarFfmpeg(argumentosDaFotoInteira("h265"),
                       std::string_view(reinterpret_cast<const char*>(aus[0].bytes->data()), aus[0].bytes->size()),
                       Prazo::em(8s));
  EXPECT_TRUE(eJpeg(r.saida)) << r.erros;
  // The same camera once more through the public call, which has to find out the codec by itself.
  auto q = quadroDoRTSP(Prazo::em(8s), gst.url());
  EXPECT_TRUE(q) << q.error().texto;
}

}  // namespace
}  // namespace zarvelo
