#pragma once
// A fake security device's web interface: it asks for its login with a Basic or
// a Digest challenge (with or without qop and opaque) and checks the answer
// itself, the Digest response and uri included, then serves scripted answers.
// Listens on loopback or on an address of the network bed's namespace, plain
// or over TLS.

#include <string>
#include <utility>
#include <vector>

#include "testing/portal_falso.h"  // RespostaFalsa
#include "testing/servidor_falso.h"

namespace zarvelo::teste {

enum class Desafio { nenhum, basic, digest, digestComQop };

struct OpcoesDoAparelho {
  std::string endereco = "127.0.0.1";
  int porta = 0;  // 0: a free one
  std::string usuario = "admin";
  std::string senha = "s3nha";
  Desafio desafio = Desafio::nenhum;
  bool semCabecalho = false;  // a 401 without WWW-Authenticate
  std::string opaque{};
  std::string certificado{}, chave{};  // TLS when given
};

class AparelhoDeSegurancaFalso : public ServidorFalso {
 public:
  explicit AparelhoDeSegurancaFalso(OpcoesDoAparelho o);
  ~AparelhoDeSegurancaFalso();

  // The answer for that (decoded) path once the login passed; by default 200
  // text/plain "alvo " followed by the request's target.
  void rota(const std::string& caminho, RespostaFalsa r);
  const OpcoesDoAparelho& opcoes() const { return o_; }
  static constexpr const char* realm = "Aparelho Teste";
  static constexpr const char* nonce = "5e6f1c0a9d";

 private:
  bool entrou(const PedidoRecebido& p) const;
  OpcoesDoAparelho o_;
  std::vector<std::pair<std::string, RespostaFalsa>> rotas_;  // m_ held
};

}  // namespace zarvelo::teste
