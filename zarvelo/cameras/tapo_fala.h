#pragma once
// The talk-back link of a Tapo camera, on TCP 8800: an HTTP digest login on one
// POST /stream, the talk request, then G.711 A-law sound wrapped in MPEG-2
// transport stream packets, each batch one part of a multipart body that never
// ends. We only send sound; after the talk reply nothing the camera says is read.
//
// Threads: the caller connects, logs in and opens the back channel; from then
// on one writer thread owns the writing, fed by `mandarVoz` through a queue of
// 128 packets that drops when full, so a stuck camera never holds the caller.
// The first write that fails ends the writer: the link is dead (`caiu`).
//
// Secrets: the password, its digests and the digest answer never appear in an
// error text or a log line.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zarvelo/cameras/sinais.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/soquete.h"

namespace zarvelo {

constexpr int portaDaFala = 8800;

// One elementary stream of G.711 A-law inside an MPEG-2 transport stream: the
// PAT and PMT once, then one PES packet per RTP packet, its PTS carried from the
// RTP time stamps. Fresh for every connection.
class empacotadorTS {
 public:
  explicit empacotadorTS(uint32_t taxa = 8000) : taxa_(taxa ? taxa : 8000) {}
  // The PAT and the PMT, 376 bytes.
  static std::string cabecalho();
  // The transport packets of one RTP packet's payload.
  std::string pacote(uint32_t tempoRtp, std::span<const uint8_t> carga);
  uint32_t pts() const { return pts_; }

 private:
  uint32_t taxa_;
  uint32_t pts_ = 0;
  uint32_t ultimoTempo_ = 0;
  bool temUltimo_ = false;
  uint64_t resto_ = 0;
  uint8_t continuidade_ = 0;
};

// The audio track the back channel carries.
struct FaixaDeSaida {
  std::string codec = "PCMA";
  uint32_t taxa = 8000;
  uint8_t tipo = 8;  // RTP payload type
};

class clienteFalaTapo {
 public:
  ~clienteFalaTapo();
  clienteFalaTapo(const clienteFalaTapo&) = delete;
  clienteFalaTapo& operator=(const clienteFalaTapo&) = delete;

  // Asks for the talk session, sends the stream header and starts the writer.
  // Once per client.
  Feito abrirCanalDeVolta(const FaixaDeSaida& faixa);
  // Queues one RTP packet without waiting; a full queue drops it.
  void mandarVoz(std::vector<uint8_t> rtp);
  // Closes the connection and ends the writer when one runs.
  void fecharFala();
  // Closes the queue and the connection; what is still queued is lost.
  void pararFala();

  const std::string& sessao() const { return sessao_; }
  // A write failed: nothing more reaches the camera on this connection.
  bool caiu() const { return caiu_; }

 private:
  friend Resultado<std::unique_ptr<clienteFalaTapo>> conectarFala(const std::string&, const std::string&,
                                                                  const std::string&, std::stop_token);
  clienteFalaTapo(Soquete s, HostPorta host, std::stop_token st);
  void escrever(std::stop_token st);
  void encerrar();

  Soquete soquete_;
  HostPorta host_;
  std::stop_token parar_;
  std::string sessao_;
  empacotadorTS ts_;
  FilaLimitada<std::vector<uint8_t>> fila_{128};
  std::jthread escritor_;
  std::atomic<bool> caiu_{false};
  bool aberto_ = false;
  bool encerrado_ = false;
};

// Connects to `host` ("ip:8800", an IPv6 address in brackets) within 5 s and
// logs in. An empty `senha` means: log in as "admin" with the password derived
// from `usuario` as the camera's challenge asks. A refused connection (nobody
// on 8800) is told by its kind; other errors by their words: "timeout" (no
// connection or no answer in time),
// "tapo: wrond status: <status>" (the first answer is no digest challenge) and
// the status text alone for a refused login ("401 Unauthorized").
Resultado<std::unique_ptr<clienteFalaTapo>> conectarFala(const std::string& host, const std::string& usuario,
                                                         const std::string& senha, std::stop_token st = {});

// How long each answer the camera owes is waited for once connected (5 s). Tests shorten it.
void mudarEsperaDaFala(std::chrono::milliseconds espera);

}  // namespace zarvelo
