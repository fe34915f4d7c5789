#pragma once
// WebSocket peers for the tests, on Beast's synchronous server side: one
// session over a connected socket (also one whose opening request an HTTP
// fake already read, so a fake device serves HTTP and its WebSocket on one
// port), and a loopback server of its own that takes one connection at a time.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/servidor_falso.h"  // PedidoRecebido
#include "zarvelo/core/soquete.h"

namespace zarvelo::teste {

struct JeitoDoWs {
  std::vector<std::string> aoAbrir;  // sent right after the opening
  std::string crus;                  // then these bytes as they stand (frames a peer broke)
  bool binaria = false;              // ... as binary messages
  // The answer to each text message the client sends; none: silence.
  std::function<std::optional<std::string>(const std::string&)> responder;
};

// One session over `fd`, which is its own from now on and closed at the end.
// `abertura` is the opening request when an HTTP server already read it;
// without it the request is read here, and `aoAbrir` sees it. Returns when
// the client leaves, a read fails or the socket is shut from elsewhere.
void servirWs(int fd, const PedidoRecebido* abertura, const JeitoDoWs& jeito,
              const std::function<void(const PedidoRecebido&)>& aoAbrir = {});

// A WebSocket server on 127.0.0.1, one connection at a time; each ends when
// the client goes away.
class ServidorWs {
 public:
  enum Jeito {
    eco,      // answers each message with itself
    mudo,     // reads and never answers
    grande,   // sends a 2000-byte text at once
    binaria,  // sends a binary message at once
  };
  explicit ServidorWs(Jeito j);
  explicit ServidorWs(JeitoDoWs j);
  ~ServidorWs();
  ServidorWs(const ServidorWs&) = delete;
  ServidorWs& operator=(const ServidorWs&) = delete;

  int porta() const { return ouvinte_.porta(); }
  std::string url(std::string_view caminho = "/") const;
  // The last opening request.
  PedidoRecebido pedido();

 private:
  void servir();

  JeitoDoWs jeito_;
  OuvinteTcp ouvinte_;
  std::thread fio_;
  std::mutex m_;
  PedidoRecebido pedido_;
};

}  // namespace zarvelo::teste
