#include "zarvelo/core/erro.h"

#include <curl/curl.h>
#include <openssl/err.h>

#include <cerrno>
#include <cstring>

#include "zarvelo/core/texto.h"

namespace zarvelo {

namespace {

TipoDeErro tipoDoErrno(int e) {
  switch (e) {
    case ETIMEDOUT:
    case EAGAIN:
      return TipoDeErro::prazo;
    case ECONNREFUSED:
      return TipoDeErro::recusado;
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
      return TipoDeErro::inalcancavel;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return TipoDeErro::naoExiste;
    case EACCES:
    case EPERM:
      return TipoDeErro::proibido;
    case EBUSY:
      return TipoDeErro::ocupado;
    case ECANCELED:
      return TipoDeErro::cancelado;
    default:
      return TipoDeErro::outro;
  }
}

}  // namespace

Erro Erro::deErrno(int e, std::string_view contexto) {
  std::string txt(contexto);
  if (!txt.empty()) txt += ": ";
  txt += std::strerror(e);
  return Erro(tipoDoErrno(e), std::move(txt), e);
}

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
  std::string txt(mensagem);
  if (txt.empty()) txt = curl_easy_strerror(static_cast<CURLcode>(codigoCurl));
  return Erro(t, std::move(txt), codigoCurl);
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

Erro Erro::deStatus(int st, std::string txt) {
  Erro e(TipoDeErro::status, std::move(txt));
  e.status = st;
  return e;
}

std::string textoDoErro(const Erro& e) {
  static const std::string prazo = "não respondeu em 4 segundos (desligada ou IP errado)";
  static const std::string recusou = "recusou a conexão (porta errada ou o serviço da impressora desligado)";
  static const std::string longe = "não achei este IP na rede";
  switch (e.tipo) {
    case TipoDeErro::prazo:
    case TipoDeErro::semResposta:
      return prazo;
    case TipoDeErro::recusado:
      return recusou;
    case TipoDeErro::inalcancavel:
      return longe;
    default:
      break;
  }
  const std::string t = minusculas(e.texto);
  if (t.find("timeout") != std::string::npos || t.find("timed out") != std::string::npos ||
      t.find("deadline exceeded") != std::string::npos)
    return prazo;
  if (t.find("connection refused") != std::string::npos || t.find("couldn't connect") != std::string::npos)
    return recusou;
  if (t.find("no route to host") != std::string::npos || t.find("unreachable") != std::string::npos) return longe;
  return e.texto;
}

}  // namespace zarvelo
