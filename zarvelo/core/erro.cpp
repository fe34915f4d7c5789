#include "zarvelo/core/erro.h"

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

Erro Erro::deStatus(int st, std::string txt) {
  Erro e(TipoDeErro::status, std::move(txt));
  e.status = st;
  return e;
}

Erro Erro::comFrase(TipoDeErro t, std::string txt) {
  Erro e(t, std::move(txt));
  e.frase = true;
  return e;
}

std::string textoDoErro(const Erro& e) {
  if (e.frase) return e.texto;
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
