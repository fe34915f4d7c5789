#pragma once
// A fake network controller's open API: /api/info with its id, the token
// request with client credentials, and /openapi/ calls that need a live
// token ("AccessToken=..."), answering a dead one with a 401 or with the
// error codes of an expired or unknown token. Scripts win over its own answers.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testing/portal_falso.h"  // RespostaFalsa
#include "testing/servidor_falso.h"

namespace zarvelo::teste {

struct OpcoesDoControlador {
  std::string endereco = "127.0.0.1";
  int porta = 0;
  std::string omadacId = "c0ffee0123";
  std::string cliente = "cliente-api";
  std::string segredo = "segredo-api";
  int64_t expiresIn = 7200;
  std::string certificado{}, chave{};  // TLS when given
};

class ControladorFalso : public ServidorFalso {
 public:
  explicit ControladorFalso(OpcoesDoControlador o = {});
  ~ControladorFalso();

  // The tokens handed out so far stop counting; a call with one then gets
  // `comoRecusa`: 401, or a 200 with errorCode -44112.
  enum class Recusa { status401, codigo44112 };
  void expirarTokens(Recusa comoRecusa = Recusa::status401);
  // Every token, old or new, is refused (a controller that lost its mind).
  void recusarSempre(bool sim);
  void expiresIn(int64_t segundos);
  // The answer for that method and (decoded) path, before any token check.
  void responder(const std::string& metodo, const std::string& caminho, RespostaFalsa r);
  int tokensDados() const;

 private:
  OpcoesDoControlador o_;
  int tokens_ = 0;        // m_ held
  int validosDesde_ = 1;  // tokens numbered below this are dead
  Recusa recusa_ = Recusa::status401;
  bool sempre_ = false;
  std::vector<std::pair<std::pair<std::string, std::string>, RespostaFalsa>> roteiros_;
};

}  // namespace zarvelo::teste
