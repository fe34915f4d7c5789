#pragma once
// Live view and talk for browsers over WebRTC. The portal's offers come in
// through `atenderWebRTC`; live view sends the camera's own H.264 (and its
// G.711) from the RTSP hub, talk receives the browser's microphone and hands
// it to the camera's speaker (fala.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zarvelo/cameras/fala.h"
#include "zarvelo/cameras/fonte.h"
#include "zarvelo/cameras/rtc.h"
#include "zarvelo/core/erro.h"

namespace zarvelo {

// How many live-view connections of the camera hold a viewer slot now.
int espectadoresDe(const std::string& chave);

// Answers a live-view offer: the answer's SDP, or the person's sentence.
Resultado<std::string> responderWebRTC(int64_t id, const std::string& chave, const std::string& oferta, bool fala);

// The two shared APIs, made on first use: live view with the standard codecs,
// talk with PCMA at 8000 Hz alone. Both keep to the media ports 47830-47849.
ApiRtc& apiDoWebRTC();
ApiRtc& apiDaFala();

// The STUN server of every connection: ZARVELO_STUN when set (empty: none),
// else a public default.
std::string servidorStun();

// What the services use of the rest, replaced by tests. An empty field keeps
// the program's own.
struct PecasDoWebRTC {
  std::function<ApiRtc&()> apiAoVivo, apiFala;
  std::function<std::shared_ptr<fonteDaCamera>(const CameraCfg&)> fonte;
  std::function<Resultado<ChamadaDeFala>(const std::string& chave)> comecarFala;
  std::function<void(FaixaDeVoz&, const CameraCfg&)> levarAVoz;
};
void usarPecasDoWebRTCParaTeste(PecasDoWebRTC p);
// For tests: closes every open call, waits for every thread of this unit,
// forgets the answered ids and puts the program's own functions back.
void reiniciarWebRTC();
// For tests: waits until no call of this unit is open and no thread runs.
void esperarWebRTCParado();

}  // namespace zarvelo
