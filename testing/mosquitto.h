#pragma once
// A real MQTT broker for tests: Debian's mosquitto on a free loopback port,
// with one TLS listener whose certificate is made at test time (common name
// and loopback IP chosen by the test) and one account in a password file made
// with mosquitto_passwd. Nothing listens on the broker's usual ports.

#include <memory>
#include <string>

#include "testing/processo.h"
#include "testing/tls_falso.h"

namespace zarvelo::teste {

class Mosquitto {
 public:
  // `cn` names the listener's certificate; `usuario` and `senha` are the one account.
  Mosquitto(const std::string& cn, const std::string& usuario, const std::string& senha);
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  // Whether the broker took its port and answers connections on it.
  bool pronto() const { return pronto_; }
  int porta() const { return porta_; }
  // What the broker wrote so far (its log), for failure messages.
  std::string registro() const;
  // The listener's public key, as the program pins it.
  const Certificado& certificado() const { return *cert_; }

 private:
  std::unique_ptr<Certificado> cert_;
  std::string pasta_, saida_;
  std::unique_ptr<Processo> processo_;
  int porta_ = 0;
  bool pronto_ = false;
};

}  // namespace zarvelo::teste
