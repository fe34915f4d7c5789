#pragma once
// The session with a Tapo camera's local HTTPS API on port 443: the login
// (secure, with the encrypted passthrough, or plain), one session per camera,
// the batches of commands and the camera's error codes in words. The commands
// of the Tapo panels are in tapo_comandos.h.
//
// The camera's certificate is self-signed: its public key is pinned on first
// use per camera and address for the life of the process, and a link whose key
// changed is refused before anything is written to it, so no password digest
// ever reaches a stand-in.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"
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

// Reading an answer: its `error_code` (0 when it has none), and the text at a
// path of objects (empty when the path or the text is not there).
int codigoDe(const Json& resposta);
std::string textoEm(const Json& j, std::initializer_list<std::string_view> caminho);

// How the control links reach a camera's host and port. Tests put a loopback
// port in place of 443; the certificate is still pinned per camera.
using DiscagemDaTapo = std::function<Resultado<Soquete>(std::string_view host, int porta, const Prazo& p)>;
void usarDiscagemDaTapoParaTeste(DiscagemDaTapo d);  // empty: the real one
// The camera's session is dropped (it restarts); the next batch logs in again.
void esquecerSessaoTapo(const std::string& chave);
// For tests: every session and refusal forgotten.
void esquecerSessoesTapo();

}  // namespace zarvelo
