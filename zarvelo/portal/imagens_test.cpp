/*
 * Drives the image sender from request to upload, with an installed taker in place of the printer
 * and a loopback server in place of the portal. Most tests use the fake portal; those that depend
 * on exact header bytes use a small raw listener. Uploads run on background tasks, so tests wait
 * for them to end before the final counts, and a gate can hold takers halfway. The teardown
 * releases whatever is held before it waits for the tasks.
 */
#include "zarvelo/portal/imagens.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "testing/ambiente.h"
#include "testing/portal_falso.h"
#include "testing/portao.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/portal/comandos_do_portal.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::PedidoRecebido;
using teste::PortalFalso;

using teste::Portao;

// A loopback HTTP peer that keeps each request's header block byte for byte
// (the fake portal's server decodes percent escapes in header values).
class CapturaCrua {
 public:
  CapturaCrua() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The port was left at 0, so the system picks a free one and getsockname reads it back. If
    // this fails no thread is started, which is why the destructor tests joinable.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) != 0 || ::listen(fd_, 16) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    porta_ = ntohs(a.sin_port);
    fio_ = std::thread([this] { atender(); });
  }
  // Shutting the socket down makes the blocked accept fail, which ends the thread. The descriptor
  // is closed only after the join, so the loop cannot accept on a number that has been reused.
  ~CapturaCrua() {
    ::shutdown(fd_, SHUT_RDWR);
    if (fio_.joinable()) fio_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(porta_); }
  struct Pedido {
    std::string cabecalhos, corpo;
  };
  // Returns a copy made under the lock, so a test can read it while the listener goes on adding.
  std::vector<Pedido> pedidos() {
    std::lock_guard g(m_);
    return pedidos_;
  }

 private:
  // Serves one connection at a time and reads one request from each, until accept fails.
  void atender() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string tudo;
      char buf[4096];
      size_t fim = std::string::npos, tamanho = 0;
      // TCP may split a request anywhere, so bytes gather until the blank line and then the whole
      // declared body have arrived.
      for (;;) {
        ssize_t k = ::recv(c, buf, sizeof buf, 0);
        if (k <= 0) break;
        tudo.append(buf, static_cast<size_t>(k));
        if (fim == std::string::npos && (fim = tudo.find("\r\n\r\n")) != std::string::npos) {
          std::string baixo = minusculas(tudo.substr(0, fim));
          auto p = baixo.find("\r\ncontent-length:");
          // The searched text is 17 characters long with its CRLF, and stoul skips the space
          // before the number. Without this header the size stays 0.
          if (p != std::string::npos) tamanho = std::stoul(baixo.substr(p + 17));
        }
        // The body starts 4 bytes after `fim`: with `fim` at 200 and a length of 20, reading ends
        // at 224 bytes.
        if (fim != std::string::npos && tudo.size() >= fim + 4 + tamanho) break;
      }
      if (fim != std::string::npos) {
        std::lock_guard g(m_);
        // The block keeps the CRLF of its last header, so a test can look for any header between
        // two CRLFs, wherever it stands.
        pedidos_.push_back({tudo.substr(0, fim + 2), tudo.substr(fim + 4)});
      }
      // The answer closes the connection, so the next upload arrives through a new accept.
      const char resposta[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(c, resposta, sizeof resposta - 1, MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  int porta_ = 0;
  std::thread fio_;
  std::mutex m_;
  std::vector<Pedido> pedidos_;
};

class Imagens : public ::testing::Test {
 protected:
  void SetUp() override {
    teste::parearNoFalso(f, "chave-da-farm");
    // The bytes name the key and kind, so a test can tell which request produced an upload.
    usarTirador([](const std::string& chave, const std::string& tipo) -> Resultado<ImagemTirada> {
      return ImagemTirada{"JPEG de " + chave + " " + tipo, "image/jpeg"};
    });
  }
  // The gate and the held requests are released before the wait, since a task stuck on either
  // would keep it from ending. The limit and the handlers are reset only when no task is using
  // them.
  void TearDown() override {
    portao.abrir();
    f.soltar();
    esperarAsImagens();
    limiteDasImagens(std::nullopt);
    reiniciarManipuladoresDoPortal();
  }
  void usarTirador(std::function<Resultado<ImagemTirada>(const std::string&, const std::string&)> t) {
    ManipuladoresDoPortal m;
    // Counting the calls tells a request that was dropped from one that took an image. The handler
    // holds `this`, so the teardown must remove it before the fixture is gone.
    m.imagemDaImpressora = [this, t](const std::string& chave, const std::string& tipo) {
      ++tiradas;
      return t(chave, tipo);
    };
    usarManipuladoresDoPortalParaTeste(std::move(m));
  }
  std::vector<PedidoRecebido> envios() { return f.pedidos("POST", "/farm-api/imagem"); }

  teste::Ambiente amb;
  PortalFalso f;
  teste::NoPortalFalso no{f};
  Portao portao;
  std::atomic<int> tiradas{0};
};

// Follows a good image all the way: the taker's bytes are the body, its type is the Content-Type,
// and there is no X-Erro.
TEST_F(Imagens, TheUploadCarriesTheImageAsItCame) {
  mandarImagemAoPortal("imp-1", "camera", false);
  esperarAsImagens();
  auto e = envios();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].corpo, "JPEG de imp-1 camera");
  EXPECT_EQ(e[0].cabecalho("Content-Type"), "image/jpeg");
  EXPECT_EQ(e[0].cabecalho("User-Agent"), "Zarvelo/1.12.28 (windows)");
  EXPECT_EQ(e[0].cabecalho("X-Estacao"), "chave-da-farm");
  EXPECT_EQ(e[0].cabecalho("X-Chave"), "imp-1");
  EXPECT_EQ(e[0].cabecalho("X-Tipo"), "camera");
  EXPECT_FALSE(e[0].temCabecalho("X-Erro"));
}

TEST_F(Imagens, WithoutAnImageTheUploadCarriesTheEscapedSentence) {
  CapturaCrua crua;
  ::setenv("BALANCA_PORTAL", crua.url().c_str(), 1);
  lerEnderecoDoPortal();
  struct Caso {
    Erro erro;
    std::string xErro;
  };
  // The first case shows a timeout's own text replaced by a sentence for people. The last shows CR
  // and LF turned into %0D%0A, while "~", "_", "-" and "." pass as they are.
  const Caso casos[] = {
      {Erro(TipoDeErro::prazo, "Connection timed out"),
       "n%C3%A3o+respondeu+em+4+segundos+%28desligada+ou+IP+errado%29"},
      {Erro("impressora não encontrada"), "impressora+n%C3%A3o+encontrada"},
      {Erro("a/b?c=d&e+f 100%~ok_-.\r\nX-Injetado: 1"), "a%2Fb%3Fc%3Dd%26e%2Bf+100%25~ok_-.%0D%0AX-Injetado%3A+1"},
  };
  size_t n = 0;
  for (const Caso& k : casos) {
    // The taker refers to `k`, so the wait below must end before the loop moves on.
    usarTirador([&](const std::string&, const std::string&) -> Resultado<ImagemTirada> { return falha(k.erro); });
    mandarImagemAoPortal("cam-9", "cam", false);
    esperarAsImagens();
    auto e = crua.pedidos();
    // The listener keeps earlier requests, so the expected count grows by one per case and the
    // last entry is the new one.
    ASSERT_EQ(e.size(), ++n);
    const std::string& h = e.back().cabecalhos;
    EXPECT_TRUE(comecaCom(h, "POST /farm-api/imagem HTTP/1.1\r\n")) << h;
    EXPECT_NE(h.find("\r\nX-Erro: " + k.xErro + "\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("\r\nX-Chave: cam-9\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("\r\nX-Tipo: cam\r\n"), std::string::npos) << h;
    EXPECT_NE(h.find("\r\nX-Estacao: chave-da-farm\r\n"), std::string::npos) << h;
    // With no image there is neither a type nor a body, only the reason.
    EXPECT_EQ(minusculas(h).find("content-type"), std::string::npos) << h;
    EXPECT_EQ(h.find("\r\nX-Injetado"), std::string::npos) << h;  // escaped, never a header of its own
    EXPECT_EQ(e.back().corpo, "");
  }
}

TEST_F(Imagens, AnUnpairedComputerSendsAnEmptyStationKey) {
  CapturaCrua crua;  // the fake portal's server drops empty header values
  ::setenv("BALANCA_PORTAL", crua.url().c_str(), 1);
  lerEnderecoDoPortal();
  // The fixture has paired the computer, so the key is cleared here to reach the unpaired state.
  EXPECT_TRUE(mudarConfig([](Config& c) { c.chave.clear(); }));
  mandarImagemAoPortal("imp-1", "peca", false);
  esperarAsImagens();
  auto e = crua.pedidos();
  ASSERT_EQ(e.size(), 1u);
  const std::string& h = e[0].cabecalhos;
  // Either form is accepted, because the space after the colon carries no meaning in HTTP.
  EXPECT_TRUE(h.find("\r\nX-Estacao:\r\n") != std::string::npos || h.find("\r\nX-Estacao: \r\n") != std::string::npos)
      << h;
}

TEST_F(Imagens, OnlyTheThreeKindsAndHeaderSafeKeysAreServed) {
  // Kinds are compared exactly, so a capital letter or a trailing space is enough to be ignored.
  for (const char* tipo : {"foto", "", "Camera", "cam "}) mandarImagemAoPortal("imp-1", tipo, false);
  // The explicit length of 5 keeps the NUL and the "x" after it; built from the literal alone, the
  // string would end at "imp".
  const std::string chaves[] = {"imp\r\nX-Estacao: outra", "imp\n", std::string("imp\0x", 5), "imp\x7f"};
  for (const auto& chave : chaves) mandarImagemAoPortal(chave, "camera", false);
  mandarImagemAoPortal("imp-1", "peca", true);  // the live flag changes nothing: one still
  esperarAsImagens();
  auto e = envios();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].cabecalho("X-Tipo"), "peca");
  // The ignored requests did not reach the taker either, so no image was taken in vain.
  EXPECT_EQ(tiradas.load(), 1);
}

TEST_F(Imagens, OneUploadInFlightPerKeyAndKind) {
  usarTirador([this](const std::string& chave, const std::string& tipo) -> Resultado<ImagemTirada> {
    // Every taker stops here, which keeps its mark held while the test asks again.
    portao.esperar();
    return ImagemTirada{chave + tipo, "image/png"};
  });
  mandarImagemAoPortal("imp-1", "camera", false);
  mandarImagemAoPortal("imp-1", "peca", false);
  ASSERT_TRUE(portao.esperarDentro(2));                                        // the two kinds are taken side by side
  for (int i = 0; i < 5; ++i) mandarImagemAoPortal("imp-1", "camera", false);  // the portal asking again
  mandarImagemAoPortal("imp-2", "camera", false);
  // The third arrival is the one for "imp-2", since the same kind for another key has a mark of
  // its own.
  ASSERT_TRUE(portao.esperarDentro(3));
  portao.abrir();
  esperarAsImagens();
  // Two kinds for "imp-1" and one for "imp-2" make three; the five repeats were dropped, not
  // queued for later.
  EXPECT_EQ(envios().size(), 3u);
  EXPECT_EQ(tiradas.load(), 3);

  mandarImagemAoPortal("imp-1", "camera", false);  // the entry left with its upload
  esperarAsImagens();
  EXPECT_EQ(envios().size(), 4u);
}

TEST_F(Imagens, AFailedTakerFreesTheKey) {
  usarTirador(
      [](const std::string&, const std::string&) -> Resultado<ImagemTirada> { throw std::runtime_error("quebrou"); });
  mandarImagemAoPortal("imp-1", "camera", false);
  esperarAsImagens();
  auto e = envios();
  ASSERT_EQ(e.size(), 1u);                                             // the upload still went out, with the reason
  EXPECT_EQ(e[0].cabecalho("X-Erro"), "não+consegui+tirar+a+imagem");  // as the fake decodes it
  // Goes through only if the exception in the first task still freed the mark.
  mandarImagemAoPortal("imp-1", "camera", false);
  esperarAsImagens();
  EXPECT_EQ(envios().size(), 2u);
}

TEST_F(Imagens, AnUploadThatTimesOutFreesTheKey) {
  limiteDasImagens(200ms);
  // The fake holds its answer back, so the first upload can end only through the 200 ms limit.
  f.segurar("POST", "/farm-api/imagem");
  mandarImagemAoPortal("imp-1", "camera", false);
  ASSERT_TRUE(f.esperarSegurados(1));
  mandarImagemAoPortal("imp-1", "camera", false);  // still in flight: dropped
  esperarAsImagens();                              // the upload gave up after its limit
  EXPECT_EQ(envios().size(), 1u);
  mandarImagemAoPortal("imp-1", "camera", false);
  ASSERT_TRUE(f.esperarPedidos("POST", "/farm-api/imagem", 2));
  // New requests stop being held before the waiting ones are released, so the second upload can
  // finish.
  f.naoSegurar("POST", "/farm-api/imagem");
  f.soltar();
  esperarAsImagens();
  // Three requests gave two images, as the one made during the first upload was dropped.
  EXPECT_EQ(tiradas.load(), 2);
}

}  // namespace
}  // namespace zarvelo
