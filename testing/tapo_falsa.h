#pragma once
// A fake Tapo camera's control API: HTTPS with a test certificate on a
// loopback address of the test's choice (127.0.0.N), speaking the camera's
// login (the secure one with `device_confirm` and the encrypted passthrough,
// or the plain one), its sessions and the settings the program changes. It
// keeps the settings it was given and records every login and every inner
// request, decrypted, so a test sees what the camera was asked.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/servidor_falso.h"
#include "testing/tls_falso.h"
#include "zarvelo/core/json.h"

namespace zarvelo::teste {

enum class LoginDaTapo {
  seguroSha256,  // device_confirm built from the SHA-256 form of the password
  seguroMd5,     // ... from the MD5 form
  seguroErrado,  // a device_confirm that matches no form
  simples,       // no nonce in the first answer: the plain login
};

class TapoFalsa : public ServidorFalso {
 public:
  // Listens on `endereco` (127.0.0.N) and `porta` (0: a free one, which the
  // test dials in place of 443). The certificate is the test's, so a test can change it.
  TapoFalsa(const std::string& endereco, const Certificado& cert, std::string senha,
            LoginDaTapo forma = LoginDaTapo::seguroSha256, int porta = 0);
  ~TapoFalsa();

  // The settings the camera reports, by method group: "led" → "config" →
  // "enabled", ... Settings left out (say "target_track") are not supported:
  // their get and set answer -40210.
  void semControle(const std::string& grupo);
  Json estado() const;
  // The next batch on the current session is refused with this code, as an
  // expired session is (-40401); `vezes` batches in a row.
  void recusarLote(int codigo, int vezes = 1);
  // The first login answer carries this `error_code` and no stok is given (a locked camera).
  void travar(int codigo);
  // The secure batch's `responses` keep only the first `n` answers.
  void cortarRespostas(size_t n);
  // Every secure batch answered with this text in `result.response` instead of the real one.
  void respostaCifrada(std::string base64);
  // Every request answered with this raw body and status.
  void respostaCrua(int status, std::string corpo);

  int logins() const;                  // login requests of any step
  int sessoes() const;                 // stok given out
  std::vector<Json> internos() const;  // each inner request (method, params), in order
  std::vector<std::string> metodos() const;
  std::vector<int64_t> seqs() const;  // Seq header of each secure batch
  std::vector<std::string> caminhos() const;
  std::string stok() const;  // the session the camera takes now

 private:
  Json tratar(const PedidoRecebido& p);
  Json login(const Json& params);
  Json lote(const Json& interno);
  Json umPedido(const Json& pedido);

  std::string senha_;
  LoginDaTapo forma_;
  Json estado_;
  std::string stok_, nonce_, cnonce_, h_;
  std::string lsk_, ivb_;
  int64_t seq_ = 0;
  int logins_ = 0, sessoes_ = 0;
  int recusa_ = 0, recusas_ = 0, trava_ = 0;
  std::optional<size_t> corte_;
  std::optional<std::string> cifradaFixa_;
  std::optional<std::pair<int, std::string>> crua_;
  std::vector<Json> internos_;
  std::vector<int64_t> seqs_;
};

}  // namespace zarvelo::teste
