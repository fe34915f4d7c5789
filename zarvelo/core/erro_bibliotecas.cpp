// The errors of the libraries, apart from erro.cpp: a program that only needs
// errno's errors (the guardian) does not link libcurl and OpenSSL for them.
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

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

namespace {

// OpenSSL's own texts are English: the ones a device or the portal can cause
// get a sentence of ours, and the rest the library's code, which tells a
// developer which one it was.
std::string textoDoOpenssl(unsigned long e) {
  if (ERR_GET_LIB(e) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(e)) {
      case SSL_R_CERTIFICATE_VERIFY_FAILED:
        return "o certificado não foi aceito";
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        return "o outro lado não fala uma versão do TLS que eu aceite";
      case SSL_R_NO_SHARED_CIPHER:
      case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
      case SSL_R_NO_CIPHERS_AVAILABLE:
        return "o outro lado recusou o começo do TLS (não há cifra em comum)";
      case SSL_R_PACKET_LENGTH_TOO_LONG:
      case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
      case SSL_R_BAD_RECORD_TYPE:
      case SSL_R_UNEXPECTED_MESSAGE:
      case SSL_R_UNEXPECTED_RECORD:
        return "o outro lado mandou algo que não é TLS";
      case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        return "o outro lado fechou a conexão no meio do TLS";
      case SSL_R_CA_MD_TOO_WEAK:
      case SSL_R_EE_KEY_TOO_SMALL:
      case SSL_R_CA_KEY_TOO_SMALL:
      case SSL_R_DH_KEY_TOO_SMALL:
        return "o certificado do outro lado usa uma chave fraca demais";
      case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
      case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
      case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        return "o outro lado não aceitou o certificado";
      default:
        break;
    }
  }
  return fmt::format("a biblioteca de TLS falhou (código {:08x})", e);
}

}  // namespace

Erro Erro::deOpenssl(unsigned long e, std::string_view contexto) {
  std::string txt(contexto);
  if (!txt.empty()) txt += ": ";
  txt += textoDoOpenssl(e);
  TipoDeErro t = TipoDeErro::outro;
  if (ERR_GET_LIB(e) == ERR_LIB_SSL || ERR_GET_LIB(e) == ERR_LIB_X509) t = TipoDeErro::certificado;
  return Erro(t, std::move(txt), static_cast<int>(e & 0x7fffffff));
}

}  // namespace zarvelo
