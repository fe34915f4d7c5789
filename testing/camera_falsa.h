#pragma once
// A scripted RTSP camera on a loopback address, for what a real server will not
// send: a chosen status to any request, a password it checks itself (Digest or
// Basic), a Transport answer of its choosing, and after PLAY whatever
// interleaved frames a test hands it (broken packets, aggregates, fragments,
// a time-stamp wrap), silence, or a close in the middle of the stream.
//
// Connections are served one after the other; every request is recorded.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "zarvelo/core/soquete.h"

namespace zarvelo::teste {

// One RTP packet (version 2, no CSRC) for the fakes.
std::vector<uint8_t> pacoteRtp(uint8_t tipo, uint16_t seq, uint32_t tempo, bool marcador,
                               std::span<const uint8_t> carga);
// Cuts a NAL unit into H.264 FU-A payloads of at most `maximo` bytes each.
std::vector<std::vector<uint8_t>> fuA(std::span<const uint8_t> nal, size_t maximo);
// An H.264 STAP-A payload.
std::vector<uint8_t> stapA(const std::vector<std::vector<uint8_t>>& nals);
// H.265 aggregation (AP) and fragmentation (FU) payloads.
std::vector<uint8_t> apH265(const std::vector<std::vector<uint8_t>>& nals);
std::vector<std::vector<uint8_t>> fuH265(std::span<const uint8_t> nal, size_t maximo);

// Hostile payloads: one aggregate of `n` one-byte NAL units, as a camera
// that floods a frame with units sends it (21,000 fill one interleaved frame).
std::vector<uint8_t> enxurradaStapA(size_t n);
std::vector<uint8_t> enxurradaApH265(size_t n);

struct PedidoVisto {
  std::string linha;  // the request line as sent
  std::string metodo, uri;
  std::map<std::string, std::string> cabecalhos;  // names in lower case
};

class CameraFalsa {
 public:
  struct Roteiro {
    std::string sdp;
    std::map<std::string, int> respostas;  // method -> status to answer instead of 200
    std::string destino;                   // the Location of those answers, when set
    std::string usuario, senha;            // when `usuario` is set, every request needs it
    bool basico = false;                   // Basic instead of Digest
    int expira = 60;                       // the session's timeout
    std::string transporte;                // SETUP's Transport answer; empty: the request's own
    std::vector<std::pair<int, std::vector<uint8_t>>> depoisDoPlay;  // frames (channel, bytes) right after PLAY
    bool fecharDepois = false;                                       // close once they are out
  };

  CameraFalsa(const std::string& endereco, Roteiro r);
  ~CameraFalsa();
  CameraFalsa(const CameraFalsa&) = delete;
  CameraFalsa& operator=(const CameraFalsa&) = delete;

  int porta() const { return porta_; }
  // rtsp://<credenciais@>endereco:porta<caminho>
  std::string url(const std::string& credenciais = "", const std::string& caminho = "/stream1") const;

  // One more interleaved frame on the playing connection; false when none plays.
  bool mandar(int canal, std::span<const uint8_t> bytes);
  // One H.264 NAL unit as a whole access unit on channel 0: FU-A pieces of
  // at most 60,000 bytes (a single packet when it fits), the marker on the
  // last. `seq` moves on. False when none plays.
  bool mandarUnidade(uint16_t& seq, uint32_t tempo, std::span<const uint8_t> nal);
  // Closes the current connection from the camera's side.
  void derrubar();
  // Resets it instead (an RST, as a camera that drops a viewer abruptly
  // sends), within about 100 ms.
  void resetar();

  std::vector<PedidoVisto> pedidos();
  int conexoes();
  // Waits (really, up to `limite`) until `n` requests of `metodo` came.
  bool esperarPedidos(const std::string& metodo, int n, std::chrono::milliseconds limite = std::chrono::seconds(5));
  bool esperarTocando(std::chrono::milliseconds limite = std::chrono::seconds(5));

 private:
  void servir(std::stop_token st);
  void atender(Soquete& s, std::stop_token st);
  std::string responder(const PedidoVisto& p, bool& tocou);
  bool autorizado(const PedidoVisto& p);

  const std::string endereco_;
  const Roteiro r_;
  OuvinteTcp ouvinte_;
  int porta_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<PedidoVisto> pedidos_;
  int conexoes_ = 0;
  Soquete* atual_ = nullptr;  // the connection that plays, under m_
  std::atomic<bool> resetar_{false};
  std::jthread fio_;
};

}  // namespace zarvelo::teste
