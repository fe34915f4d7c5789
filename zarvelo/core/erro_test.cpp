#include "zarvelo/core/erro.h"

#include <cerrno>

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace zarvelo {
namespace {

TEST(TextoDoErro, PeloTipoEPeloTexto) {
  const std::string prazo = "não respondeu em 4 segundos (desligada ou IP errado)";
  const std::string recusa = "recusou a conexão (porta errada ou o serviço da impressora desligado)";
  const std::string longe = "não achei este IP na rede";
  struct Caso {
    Erro e;
    std::string esperado;
  } casos[] = {
      {Erro::deErrno(ETIMEDOUT, "dial"), prazo},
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

}  // namespace
}  // namespace zarvelo
