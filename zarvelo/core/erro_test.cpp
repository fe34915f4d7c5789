/*
 * Checks that errors from errno, libcurl and OpenSSL get the expected kind and the program's own
 * sentence, with no English from the system or OpenSSL in it. Tables of fixed cases drive Erro's
 * conversions and textoDoErro directly. The last test provokes real failures on loopback: a silent
 * or closed listener meets a curl request and a raw socket, and both routes must end in the same
 * sentence.
 */
#include "zarvelo/core/erro.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zarvelo {
namespace {

TEST(TextoDoErro, PeloTipoEPeloTexto) {
  const std::string prazo = "não respondeu em 4 segundos (desligada ou IP errado)";
  const std::string recusa = "recusou a conexão (porta errada ou o serviço da impressora desligado)";
  const std::string longe = "não achei este IP na rede";
  // The semResposta row expects the timeout wording although its text says something else. Rows
  // built from text alone must be recognised by their words, in either letter case ("Connection
  // Refused"), and the x509 text, which matches nothing, comes back unchanged.
  struct Caso {
    Erro e;
    std::string esperado;
  } casos[] = {
      {Erro::deErrno(ETIMEDOUT, "dial"), prazo},
      {Erro(TipoDeErro::semResposta, "sem resposta"), prazo},
      {Erro::deErrno(ECONNREFUSED), recusa},
      {Erro::deErrno(EHOSTUNREACH), longe},
      {Erro::deErrno(ENETUNREACH), longe},
      {Erro::deCurl(CURLE_OPERATION_TIMEDOUT, "Timeout was reached"), prazo},
      {Erro::deCurl(CURLE_COULDNT_CONNECT, "Couldn't connect to server"), recusa},
      {Erro("read tcp: i/o timeout"), prazo},
      {Erro("Connection timed out"), prazo},
      {Erro("dial tcp 10.0.0.9:80: connect: Connection Refused"), recusa},
      {Erro("network is unreachable"), longe},
      {Erro("No route to host"), longe},
      {Erro("x509: certificate signed by unknown authority"), "x509: certificate signed by unknown authority"},
  };
  for (const auto& c : casos) EXPECT_EQ(textoDoErro(c.e), c.esperado) << c.e.texto;
}

// The system's words are English: an errno value gives its kind and the
// program's own sentence after the caller's context.
TEST(Erro, DoErrnoOTipoEAFraseDoPrograma) {
  struct Caso {
    int numero;
    TipoDeErro tipo;
    std::string frase;
  } casos[] = {
      {ETIMEDOUT, TipoDeErro::prazo, "o tempo de espera acabou"},
      {EAGAIN, TipoDeErro::prazo, "nada chegou a tempo"},
      {ECONNREFUSED, TipoDeErro::recusado, "a conexão foi recusada"},
      {EHOSTUNREACH, TipoDeErro::inalcancavel, "não há caminho até esse endereço"},
      {ENETUNREACH, TipoDeErro::inalcancavel, "a rede não alcança esse endereço"},
      {ECONNRESET, TipoDeErro::fechado, "a conexão foi interrompida do outro lado"},
      {EPIPE, TipoDeErro::fechado, "a conexão já tinha sido fechada do outro lado"},
      {ECONNABORTED, TipoDeErro::fechado, "a conexão caiu"},
      {ENOENT, TipoDeErro::naoExiste, "o arquivo ou a pasta não existe"},
      {EACCES, TipoDeErro::proibido, "sem permissão"},
      {EPERM, TipoDeErro::proibido, "operação não permitida"},
      {EBUSY, TipoDeErro::ocupado, "está em uso por outro programa"},
      {ECANCELED, TipoDeErro::cancelado, "a operação foi cancelada"},
      {ENOSPC, TipoDeErro::outro, "o disco está cheio"},
      {EADDRINUSE, TipoDeErro::outro, "o endereço ou a porta já está em uso"},
      {4242, TipoDeErro::outro, "erro do sistema número 4242"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.numero);
    const Erro e = Erro::deErrno(c.numero, "ler de 10.0.0.7:554");
    EXPECT_EQ(e.tipo, c.tipo);
    EXPECT_EQ(e.codigo, c.numero);
    EXPECT_EQ(e.texto, "ler de 10.0.0.7:554: " + c.frase);
    EXPECT_EQ(Erro::deErrno(c.numero).texto, c.frase);
  }
  // No value of the system's table comes out in its English words.
  for (int n = 1; n < 134; ++n) {
    // Linux numbers its errors up to 133. Gaps in the numbering do no harm: strerror gives an
    // English "Unknown error" text for those.
    const std::string ingles = std::strerror(n);
    EXPECT_EQ(Erro::deErrno(n, "x").texto.find(ingles), std::string::npos) << n << " " << ingles;
  }
}

// A listening socket on loopback: `aceitar` false leaves every connection in
// the backlog, unanswered.
struct Escuta {
  // -1 marks a closed descriptor, so fecharJa can run early and again from the destructor without
  // closing twice.
  int fd = -1;
  int porta = 0;
  Escuta() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `a` is still zero, so bind lets the kernel pick a free one; getsockname then
    // writes the chosen port back into `a`.
    socklen_t n = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), n);
    ::listen(fd, 8);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    porta = ntohs(a.sin_port);
  }
  ~Escuta() { fecharJa(); }
  void fecharJa() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// With a silent listener the kernel completes the connection from the backlog, so curl connects,
// sends its request and gives up after 300 ms with CURLE_OPERATION_TIMEDOUT. With a closed port it
// gets CURLE_COULDNT_CONNECT.
Erro pelaCurl(int porta) {
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(porta) + "/";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 300L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  char msg[CURL_ERROR_SIZE] = {};
  // curl writes here during the transfer, so the buffer has to outlive the handle's use; deCurl
  // then copies the text into its own string before `msg` goes away.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, msg);
  CURLcode r = curl_easy_perform(c);
  curl_easy_cleanup(c);
  return Erro::deCurl(r, msg);
}

Erro peloSocket(int porta) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // 200000 microseconds: recv gives up after 0.2 s with EAGAIN, which deErrno maps to prazo.
  timeval t{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(porta));
  Erro e;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // errno is taken here, before close can overwrite it.
    e = Erro::deErrno(errno, "conectar");
  } else {
    char b;
    if (::recv(fd, &b, 1, 0) < 0) e = Erro::deErrno(errno, "ler");
  }
  ::close(fd);
  return e;
}

TEST(Erro, DoOpensslAFraseDoPrograma) {
  // The library part of each packed code picks the kind: the SSL rows become certificado even for
  // a version mismatch, and the EVP row stays outro.
  struct Caso {
    unsigned long codigo;
    TipoDeErro tipo;
    std::string frase;
  } casos[] = {
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER), TipoDeErro::certificado,
       "o outro lado não fala uma versão do TLS que eu aceite"},
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED), TipoDeErro::certificado,
       "o certificado não foi aceito"},
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_PACKET_LENGTH_TOO_LONG), TipoDeErro::certificado,
       "o outro lado mandou algo que não é TLS"},
      {ERR_PACK(ERR_LIB_EVP, 0, EVP_R_BAD_DECRYPT), TipoDeErro::outro, "a biblioteca de TLS falhou (código "},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.frase);
    const Erro e = Erro::deOpenssl(c.codigo, "TLS com 10.0.0.7:990");
    EXPECT_EQ(e.tipo, c.tipo);
    // Only the start is compared, because the fallback row's sentence goes on with the code in
    // hexadecimal.
    EXPECT_TRUE(e.texto.starts_with("TLS com 10.0.0.7:990: " + c.frase)) << e.texto;
    // The library's own English never reaches the sentence.
    char ingles[256];
    ERR_error_string_n(c.codigo, ingles, sizeof ingles);
    EXPECT_EQ(e.texto.find("routines"), std::string::npos) << ingles;
    EXPECT_EQ(e.texto.find("error:"), std::string::npos) << ingles;
  }
}

TEST(TextoDoErro, EmSocketsDeVerdade) {
  const std::string prazo = "não respondeu em 4 segundos (desligada ou IP errado)";
  const std::string recusa = "recusou a conexão (porta errada ou o serviço da impressora desligado)";
  Escuta calada;  // listens, never accepts, never answers
  // The 4 seconds are fixed wording: the waits here are 300 ms and 200 ms.
  EXPECT_EQ(textoDoErro(pelaCurl(calada.porta)), prazo);
  EXPECT_EQ(textoDoErro(peloSocket(calada.porta)), prazo);

  Escuta fechada;
  const int porta = fechada.porta;
  // Closing the listener leaves nobody on the port the kernel just gave out, so connections to it
  // are refused.
  fechada.fecharJa();
  EXPECT_EQ(textoDoErro(pelaCurl(porta)), recusa);
  EXPECT_EQ(textoDoErro(peloSocket(porta)), recusa);
}

}  // namespace
}  // namespace zarvelo
