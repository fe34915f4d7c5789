// The errors of the libraries, apart from erro.cpp: a program that only needs
// errno's errors (the guardian) does not link libcurl and OpenSSL for them.
#include <curl/curl.h>
#include <openssl/err.h>

#include <string>

#include "zarvelo/core/erro.h"

namespace zarvelo {

Erro Erro::deCurl(int codigoCurl, std::string_view mensagem) {
  TipoDeErro t = TipoDeErro::outro;
  switch (static_cast<CURLcode>(codigoCurl)) {
    case CURLE_OPERATION_TIMEDOUT:
      t = TipoDeErro::prazo;
      break;
    case CURLE_COULDNT_CONNECT:
      // curl folds refused and unreachable into one code; the OS error tells them apart
      // and is attached by the HTTP client when it knows it.
      t = TipoDeErro::recusado;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      t = TipoDeErro::inalcancavel;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      t = TipoDeErro::certificado;
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      t = TipoDeErro::cancelado;
      break;
    default:
      break;
  }
  return Erro(t, std::string(mensagem), codigoCurl);
}

Erro Erro::deOpenssl(unsigned long e, std::string_view contexto) {
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  std::string txt(contexto);
  if (!txt.empty()) txt += ": ";
  txt += buf;
  TipoDeErro t = TipoDeErro::outro;
  if (ERR_GET_LIB(e) == ERR_LIB_SSL || ERR_GET_LIB(e) == ERR_LIB_X509) t = TipoDeErro::certificado;
  return Erro(t, std::move(txt), static_cast<int>(e & 0x7fffffff));
}

}  // namespace zarvelo
