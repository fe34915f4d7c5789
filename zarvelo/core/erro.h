#pragma once
// Errors are values: every operation that can fail returns Resultado<T>, whose
// error carries a kind (for decisions) and the finished sentence for the user.

#include <expected>
#include <string>
#include <string_view>

namespace zarvelo {

enum class TipoDeErro {
  outro,
  prazo,         // a deadline passed (ours or the peer's)
  semResposta,   // the device's own window passed with nothing readable from it (a silent scale)
  recusado,      // connection refused
  fechado,       // the peer closed or reset the connection (end of stream, ECONNRESET, EPIPE)
  inalcancavel,  // no route to host, network unreachable, host not found
  naoExiste,     // ENOENT and the like
  proibido,      // EACCES, EPERM
  ocupado,       // the resource is held by someone else
  certificado,   // TLS certificate or handshake failure
  formato,       // the peer answered something we could not read
  status,        // an HTTP status that the caller counts as failure (see `status`)
  cancelado,     // the caller's stop was requested
};

struct Erro {
  TipoDeErro tipo = TipoDeErro::outro;
  std::string texto;
  int status = 0;  // the HTTP status, when the error stands for one
  int codigo = 0;  // errno, curl or OpenSSL code that produced it; 0 when none
  // The text is already the user's sentence: every road above shows it as it is,
  // while the kind still drives decisions (retries, fallbacks).
  bool frase = false;

  Erro() = default;
  Erro(TipoDeErro t, std::string txt, int cod = 0) : tipo(t), texto(std::move(txt)), codigo(cod) {}
  explicit Erro(std::string txt) : texto(std::move(txt)) {}

  // From an errno value: `contexto`, then the program's own words for it
  // (textoDoErrno), never the system's English.
  static Erro deErrno(int e, std::string_view contexto = {});
  // From a CURLcode value and curl's message (the message only fills the text).
  static Erro deCurl(int codigoCurl, std::string_view mensagem);
  // From an OpenSSL error code (ERR_get_error).
  static Erro deOpenssl(unsigned long e, std::string_view contexto = {});
  static Erro deStatus(int status, std::string txt);
  // A finished sentence for the user that keeps the kind of what caused it.
  static Erro comFrase(TipoDeErro t, std::string txt);
};

// A result is read: ignoring one is a compile error (-Werror=unused-result).
// Where dropping it is right, say so with `(void)` and a comment giving the reason.
template <class T>
class [[nodiscard]] Resultado : public std::expected<T, Erro> {
  using Base = std::expected<T, Erro>;

 public:
  using Base::Base;
  constexpr Resultado() = default;
  constexpr Resultado(const Base& b) : Base(b) {}
  constexpr Resultado(Base&& b) : Base(std::move(b)) {}
};
using Feito = Resultado<void>;

inline std::unexpected<Erro> falha(Erro e) { return std::unexpected<Erro>(std::move(e)); }
inline std::unexpected<Erro> falha(std::string txt) { return std::unexpected<Erro>(Erro(std::move(txt))); }

// The kind of an errno value, and the program's words for it: the value's own
// sentence, chosen with its kind, or for a value without one a sentence that
// names its number.
TipoDeErro tipoDoErrno(int e);
std::string textoDoErrno(int e);

// The user's words for a device error: a sentence already made is kept; else the
// kind decides first, then the lower-cased text, so both our kinds and foreign
// texts land on the same sentences.
std::string textoDoErro(const Erro& e);

}  // namespace zarvelo
