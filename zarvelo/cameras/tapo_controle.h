#pragma once
// Settings of Tapo cameras through their local HTTPS API on port 443: the
// login (secure, with the encrypted passthrough, or plain), one session per
// camera, the batches of commands and the camera's error codes in words, and
// the commands of the farm screen's and the portal's Tapo panels.
//
// The camera's certificate is self-signed: its public key is pinned on first
// use per camera and address for the life of the process, and a link whose key
// changed is refused before anything is written to it, so no password digest
// ever reaches a stand-in.

#include <httplib.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/prazo.h"
#include "zarvelo/core/soquete.h"

namespace zarvelo {

// The camera refused the Tapo account's password (also a session the camera
// no longer takes). Recognised by `ehErroSenhaTapo`.
Erro erroSenhaTapo();
bool ehErroSenhaTapo(const Erro& e);
// The sentence of a camera's `error_code`.
Erro erroDaTapo(int codigo);
// Upper-case hexadecimal SHA-256 (`sha256`) or MD5 of the text.
std::string hashTapo(std::string_view texto, bool sha256);

// Sends the commands ({method, params}) as one batch on the camera's session,
// logging in first when needed; one answer object per command, in order.
Resultado<std::vector<Json>> conversarTapo(const std::vector<Json>& comandos, const CameraCfg& cam);

// The farm API's `cam-tapo`: "ler" for everyone, the other commands only for
// who may configure the farm (403 otherwise, the camera untouched); an error
// is 502 with its sentence, a result 200 with {"texto": ...}.
void camTapoNaTela(httplib::Response& res, const std::string& chave, const std::string& cmd, bool podeConfigurar);

// How the control links reach a camera's host and port. Tests put a loopback
// port in place of 443; the certificate is still pinned per camera.
using DiscagemDaTapo = std::function<Resultado<Soquete>(std::string_view host, int porta, const Prazo& p)>;
void usarDiscagemDaTapo(DiscagemDaTapo d);  // empty: the real one
// For tests: every session and refusal forgotten.
void esquecerSessoesTapo();

}  // namespace zarvelo
