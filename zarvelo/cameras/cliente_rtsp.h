#pragma once
// The program's own RTSP client: one TCP connection to the camera, RTP and
// RTCP interleaved on it (never UDP), Basic or Digest answers to the camera's
// challenge, and the session kept alive while it plays.
//
// The address's user information never goes into a request line: requests name
// the address without it, and the decoded user and password only answer a
// challenge of the host the connection went to (there is no other connection
// and no redirect is followed).
//
// Threads: one owner (the thread that calls everything but `parar`) does all
// the I/O; `parar` may come from any thread and makes the owner's current wait
// end with an error whose text holds "terminated".
//
// The hub sorts errors by their kind first (refused, time limit, a connection
// the camera closed or reset), then by the words its own texts carry: an
// answer's status number ("401", "404", "453", "503"), "timeout" or "EOF".

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "zarvelo/cameras/rtsp.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/prazo.h"
#include "zarvelo/core/soquete.h"

namespace zarvelo {

// What the client keeps of a camera's unread bytes: one head and one body at
// their caps, with room for the frame or read behind them.
inline constexpr size_t guardadoMaximoRtsp = cabecaMaximaRtsp + corpoMaximoRtsp + 128 * 1024;
// What a request may read while its answer has not come: the largest answer
// and as much again.
inline constexpr size_t antesDaRespostaMaximoRtsp = 2 * (cabecaMaximaRtsp + corpoMaximoRtsp);
// What a playing connection may read with no media among it.
inline constexpr size_t semMidiaMaximoRtsp = antesDaRespostaMaximoRtsp;

// A camera streams a few megabits a second. One that sends faster is read no
// faster than this once it has spent its burst, so that whatever it sends
// costs a bounded share of a core: the rest waits in the connection.
inline constexpr size_t bytesPorSegundoMaximoRtsp = 8 * 1024 * 1024;
inline constexpr size_t rajadaMaximaRtsp = 4 * 1024 * 1024;

struct AjustesRtsp {
  std::chrono::milliseconds leitura{10000};  // also the connect limit
  std::chrono::milliseconds escrita{6000};
  std::string agente = "Zarvelo/1.12.28";
  size_t bytesPorSegundo = bytesPorSegundoMaximoRtsp;  // while it plays
  size_t rajada = rajadaMaximaRtsp;
};

class ClienteRtsp {
 public:
  explicit ClienteRtsp(UrlRtsp url, AjustesRtsp a = {});
  ~ClienteRtsp();
  ClienteRtsp(const ClienteRtsp&) = delete;
  ClienteRtsp& operator=(const ClienteRtsp&) = delete;

  Feito ligar();
  // OPTIONS (to learn the keep-alive the camera takes), then DESCRIBE.
  Resultado<Sdp> descrever();
  // The base address of the description's tracks (known after `descrever`).
  const std::string& base() const { return base_; }
  // SETUP of one track on the interleaved channels `canal` and `canal`+1; the
  // RTP channel the camera took.
  Resultado<int> preparar(const std::string& urlDaFaixa, int canal);
  Feito tocar();
  // Hands over each interleaved frame (channel, bytes) until the camera, the
  // read limit or `parar` ends it, or `seguir` (asked every 200 ms) says no:
  // that end is the one without an error. Reads keep to the byte rate of the
  // settings.
  Feito receber(const std::function<void(int, std::span<const uint8_t>)>& quadro, const std::function<bool()>& seguir);
  // Any thread.
  void parar();
  // TEARDOWN when a session is open, then close. The owner only.
  void fechar();

  // For tests: how many keep-alive requests went out, and the bytes kept
  // unread (never above `guardadoMaximoRtsp` plus one read).
  int vivos() const { return vivos_; }
  size_t guardados() const { return buf_.size() - ini_; }

 private:
  Resultado<MensagemRtsp> pedir(std::string_view metodo, const std::string& uri,
                                std::vector<std::pair<std::string, std::string>> extras);
  Feito mandar(std::string_view texto);
  Resultado<MensagemRtsp> resposta(int cseq, const Prazo& p);
  // Reads what the camera sent (up to the limit); false with the error when the read failed.
  Feito lerMais(const Prazo& p);
  // Takes the complete frames and messages at the front of the buffer, until
  // `mensagem` asks to stop after one.
  Feito tirar(const std::function<void(int, std::span<const uint8_t>)>& quadro,
              const std::function<bool(MensagemRtsp&)>& mensagem);
  Erro erroDaLeitura(const Erro& e) const;
  Erro parado() const;
  Prazo prazo(std::chrono::nanoseconds d) const { return Prazo::em(d, parar_.get_token()); }

  UrlRtsp url_;
  AjustesRtsp aj_;
  std::optional<Soquete> s_;
  std::stop_source parar_;
  std::string buf_;
  size_t ini_ = 0;
  LeitorRtsp leitor_;
  std::vector<int> canaisDeMidia_;  // the RTP channels the camera took at SETUP
  size_t lidos_ = 0;                // bytes read on this connection
  int cseq_ = 0;
  Autenticador auth_;
  bool respondido_ = false;  // a challenge was answered once already
  std::optional<SessaoRtsp> sessao_;
  std::string base_;
  bool getParameter_ = false;
  int vivos_ = 0;
};

}  // namespace zarvelo
