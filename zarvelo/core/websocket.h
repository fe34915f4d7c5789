#pragma once
// A WebSocket client (ws://) on Boost.Beast, for printers that push their
// state over one long-lived link. Text messages only, with a size cap, an
// Origin header, and a Prazo on opening, on every read and on every write.
//
// How the deadlines are kept: Beast's synchronous calls ignore expires_after,
// so a link runs Beast's asynchronous calls on an io_context of its own,
// driven by one thread of the link, which is the only thread that ever touches
// the stream (its one I/O owner). `ler` and `escrever` hand their operation to
// that thread and wait for it on a condition variable under their Prazo, stop
// token included. When the Prazo passes or the stop comes first, the link is
// closed (Beast cannot resume a stream whose operation was cut short) and the
// caller gets `prazo` or `cancelado`.
//
// Threads: one reader at a time; any thread may write, and its message goes
// out whole after the ones before it; any thread may `fechar`, which wakes a
// waiting reader and writers at once. The TCP connection comes from soquete.h
// (close-on-exec, keepalive, the system's own time-outs).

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

struct OpcoesWs {
  std::string origem;                                           // the Origin header; empty: none
  std::vector<std::pair<std::string, std::string>> cabecalhos;  // more headers of the opening request
  size_t mensagemMaxima = 1u << 20;                             // a larger message ends the link, like a read error
  int pingsPorSegundo = 20;  // more pings than this in one second end the link: each one costs an answer
  OpcoesTcp tcp;
};

class LigacaoWs {
 public:
  LigacaoWs();
  ~LigacaoWs();
  LigacaoWs(LigacaoWs&&) noexcept;
  LigacaoWs& operator=(LigacaoWs&&) noexcept;

  // The next text message. A binary message, or one above the cap, ends the link.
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
