#pragma once
// A WebSocket client (ws://), for printers that push their state over one
// long-lived link. Text messages only, with a size cap, an Origin header, and
// a Prazo on opening, on every read and on every write.
//
// The opening request and the frames are the link's own (quadros_ws.h): a
// text message reaches the caller with its bytes as they came, so a device
// that sends a Latin-1 name keeps its readings flowing (the JSON reader
// replaces what is not UTF-8), and every limit is kept by this code: the
// message cap, the opening answer's cap, the pings a second, the deadlines.
//
// Threads: one reader at a time; any thread may write, and its message goes
// out whole after the ones before it; any thread may `fechar`, which wakes a
// waiting reader and writers at once. The reader alone owns the frame reader
// and the bytes read ahead; a frame is written whole under the socket's write
// lock (soquete.h), so the reader's pongs never land inside a writer's
// message. Reading and writing share nothing but the descriptor, on which the
// system allows one reader and one writer at once. When a Prazo passes or its
// stop comes, the link ends and the caller gets `prazo` or `cancelado`.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvelo/core/erro.h"
#include "zarvelo/core/prazo.h"
#include "zarvelo/core/soquete.h"

namespace zarvelo {

// The longest opening answer (status line and headers) taken from a server.
inline constexpr size_t aberturaMaximaDoWs = 16 * 1024;

struct OpcoesWs {
  std::string origem;                                           // the Origin header; empty: none
  std::vector<std::pair<std::string, std::string>> cabecalhos;  // more headers of the opening request
  // A larger message ends the link, like a read error; known from a frame's
  // header, so none of its payload is kept. Each frame of a message after its
  // first counts custoDoQuadroWs bytes (quadros_ws.h) besides its payload.
  size_t mensagemMaxima = 1u << 20;
  int pingsPorSegundo = 20;  // more pings (or pongs) than this in one second end the link: each costs work
  OpcoesTcp tcp;
};

class LigacaoWs {
 public:
  LigacaoWs();
  ~LigacaoWs();
  LigacaoWs(LigacaoWs&&) noexcept;
  LigacaoWs& operator=(LigacaoWs&&) noexcept;

  // The next text message, its bytes as they came. A binary message, or one
  // above the cap, ends the link.
  Resultado<std::string> ler(const Prazo& p);
  // One text message.
  Feito escrever(std::string_view texto, const Prazo& p);
  // Any thread: ends the link at once; what waits on it returns `cancelado`.
  void fechar();
  bool aberta() const;

  struct Estado;

 private:
  friend Resultado<LigacaoWs> abrirWs(std::string_view, const Prazo&, const OpcoesWs&);
  std::unique_ptr<Estado> e_;
};

// Opens "ws://host[:porta][/caminho]" (port 80 and "/" when absent; an IPv6
// host in brackets): the TCP connection and the opening handshake together
// within `p`.
Resultado<LigacaoWs> abrirWs(std::string_view url, const Prazo& p, const OpcoesWs& o = {});

}  // namespace zarvelo
