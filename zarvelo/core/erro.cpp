#include "zarvelo/core/erro.h"

#include <cerrno>

#include "zarvelo/core/texto.h"

namespace zarvelo {

namespace {

struct PalavrasDoErrno {
  int numero;
  TipoDeErro tipo;
  std::string_view frase;
};

// EAGAIN and EWOULDBLOCK are one value on Linux.
constexpr PalavrasDoErrno palavrasDoErrno[] = {
    {ETIMEDOUT, TipoDeErro::prazo, "o tempo de espera acabou"},
    {EAGAIN, TipoDeErro::prazo, "nada chegou a tempo"},
    {ECONNREFUSED, TipoDeErro::recusado, "a conexão foi recusada"},
    {EHOSTUNREACH, TipoDeErro::inalcancavel, "não há caminho até esse endereço"},
    {ENETUNREACH, TipoDeErro::inalcancavel, "a rede não alcança esse endereço"},
    {EHOSTDOWN, TipoDeErro::inalcancavel, "o aparelho não está na rede"},
    {ENETDOWN, TipoDeErro::inalcancavel, "a rede está desligada"},
    {ECONNRESET, TipoDeErro::fechado, "a conexão foi interrompida do outro lado"},
    {EPIPE, TipoDeErro::fechado, "a conexão já tinha sido fechada do outro lado"},
    {ECONNABORTED, TipoDeErro::fechado, "a conexão caiu"},
    {ENOTCONN, TipoDeErro::fechado, "não há conexão"},
    {ENOENT, TipoDeErro::naoExiste, "o arquivo ou a pasta não existe"},
    {ENODEV, TipoDeErro::naoExiste, "o aparelho não existe"},
    {ENXIO, TipoDeErro::naoExiste, "o aparelho não está ligado"},
    {EACCES, TipoDeErro::proibido, "sem permissão"},
    {EPERM, TipoDeErro::proibido, "operação não permitida"},
    {EBUSY, TipoDeErro::ocupado, "está em uso por outro programa"},
    {ECANCELED, TipoDeErro::cancelado, "a operação foi cancelada"},
    {EADDRINUSE, TipoDeErro::outro, "o endereço ou a porta já está em uso"},
    {EADDRNOTAVAIL, TipoDeErro::outro, "esse endereço não é deste computador"},
    {EAFNOSUPPORT, TipoDeErro::outro, "esse tipo de endereço não é aceito"},
    {EMFILE, TipoDeErro::outro, "o programa tem arquivos abertos demais"},
    {ENFILE, TipoDeErro::outro, "o sistema tem arquivos abertos demais"},
    {ENOBUFS, TipoDeErro::outro, "faltou memória para a rede"},
    {ENOMEM, TipoDeErro::outro, "faltou memória"},
    {ENOSPC, TipoDeErro::outro, "o disco está cheio"},
    {EDQUOT, TipoDeErro::outro, "a cota do disco acabou"},
    {EROFS, TipoDeErro::outro, "o disco só permite leitura"},
    {EEXIST, TipoDeErro::outro, "já existe"},
    {ENOTDIR, TipoDeErro::outro, "não é uma pasta"},
    {EISDIR, TipoDeErro::outro, "é uma pasta"},
    {ENOTEMPTY, TipoDeErro::outro, "a pasta não está vazia"},
    {EXDEV, TipoDeErro::outro, "fica em outro disco"},
    {ENAMETOOLONG, TipoDeErro::outro, "o nome é longo demais"},
    {ELOOP, TipoDeErro::outro, "atalhos demais no caminho"},
    {ETXTBSY, TipoDeErro::outro, "o arquivo está em uso"},
    {EFBIG, TipoDeErro::outro, "o arquivo ficou grande demais"},
    {EIO, TipoDeErro::outro, "falha de leitura ou escrita no aparelho"},
    {EINVAL, TipoDeErro::outro, "valor inválido"},
    {EBADF, TipoDeErro::outro, "descritor inválido"},
    {EINTR, TipoDeErro::outro, "interrompido"},
    {ENOTTY, TipoDeErro::outro, "não é um terminal"},
    {ENOEXEC, TipoDeErro::outro, "não é um programa"},
    {E2BIG, TipoDeErro::outro, "argumentos longos demais"},
    {ESRCH, TipoDeErro::outro, "o processo não existe"},
    {ECHILD, TipoDeErro::outro, "não há processo filho"},
    {EPROTO, TipoDeErro::outro, "erro de protocolo"},
    {EMSGSIZE, TipoDeErro::outro, "mensagem grande demais"},
    {ENOSYS, TipoDeErro::outro, "o sistema não tem essa função"},
    {EOPNOTSUPP, TipoDeErro::outro, "operação não aceita"},
};

const PalavrasDoErrno* palavrasDe(int e) {
  for (const auto& p : palavrasDoErrno)
    if (p.numero == e) return &p;
  return nullptr;
}

}  // namespace

TipoDeErro tipoDoErrno(int e) {
  const PalavrasDoErrno* p = palavrasDe(e);
  return p ? p->tipo : TipoDeErro::outro;
}

std::string textoDoErrno(int e) {
  if (const PalavrasDoErrno* p = palavrasDe(e)) return std::string(p->frase);
  return "erro do sistema número " + std::to_string(e);
}

Erro Erro::deErrno(int e, std::string_view contexto) {
  std::string txt(contexto);
  if (!txt.empty()) txt += ": ";
  txt += textoDoErrno(e);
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
