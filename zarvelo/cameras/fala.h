#pragma once
// Talking through a Tapo camera: the camera side of a talk call. The browser
// side (the peer connection that receives the voice) is in webrtc.h.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
// and however often it is called.
struct ChamadaDeFala {
  CameraCfg camera;
  std::function<void()> liberarVaga;
};

// Finds the camera, checks its Tapo password, takes a talk slot and probes the
// camera; an error is the person's sentence, and then no slot is held.
Resultado<ChamadaDeFala> comecarFala(const std::string& chave);

// Carries one received track to the camera until the track ends.
void levarAVoz(FaixaDeVoz& faixa, const CameraCfg& camera);

}  // namespace zarvelo
