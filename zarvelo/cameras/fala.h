#pragma once
// Talking through a Tapo camera: the camera side of a talk call. The browser
// side (the peer connection that receives the voice) is in webrtc.h.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zarvelo/cameras/tapo_fala.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"

namespace zarvelo {

// A received audio track of a talk call: `lerRtp` blocks for the next RTP
// packet and gives nothing once the track ended or its connection closed.
struct FaixaDeVoz {
  virtual ~FaixaDeVoz() = default;
  virtual std::optional<std::vector<uint8_t>> lerRtp() = 0;
};

// A talk call that may go on: the camera as it was when the offer came, and
// its talk slot. `liberarVaga` gives the slot back once, whoever calls it first
// and however often it is called; a call whose every copy of `liberarVaga` is
// gone gives it back too.
struct ChamadaDeFala {
  CameraCfg camera;
  std::function<void()> liberarVaga;
};

// Finds the camera, checks its Tapo password, takes a talk slot and probes the
// camera; an error is the person's sentence, and then no slot is held.
Resultado<ChamadaDeFala> comecarFala(const std::string& chave);

// Carries one received track to the camera until the track ends.
void levarAVoz(FaixaDeVoz& faixa, const CameraCfg& camera);

// One way of logging in to a camera's talk port: what conectarFala takes, and
// its place (0, 1 or 2) in the fixed order. Place 0 lets the client derive the
// password from the account's as the camera's challenge asks; 1 and 2 give
// its SHA-256 and MD5 forms as "admin".
struct FormaDeLogin {
  int lugar = 0;
  std::string host;  // "ip:8800"
  std::string usuario;
  std::string senha;
};

// The three forms in the order to try them: the one the camera took last goes first.
std::vector<FormaDeLogin> enderecosDaFala(const CameraCfg& camera);
// A talk connection to the camera with its back channel open. A refused
// password is remembered for 60 s per camera and password: meanwhile every
// opening fails at once and the camera sees no login (it locks itself after
// several wrong ones).
Resultado<std::unique_ptr<clienteFalaTapo>> abrirFala(const CameraCfg& camera);
// The person's sentence for an error of the talk client.
Erro erroDaFala(const Erro& e);

// How many talk calls of the camera hold a slot now (at most 3).
int falantesDe(const std::string& chave);
// For tests: slots, remembered forms and refusals forgotten.
void esquecerFalas();

}  // namespace zarvelo
