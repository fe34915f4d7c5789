#pragma once
// The one shape of a shared session with a device that pushes its state over a
// long-lived link (a printer's MQTT broker, a printer's WebSocket):
//
// - keyed: `SessoesDeAparelho` maps a key to its session under its own lock,
//   and every caller of that key shares the one session and its one link;
// - reconnected while used: each session has a keeper thread that runs the
//   brand's `conectar` (one link, from dial to end) again and again, with a
//   pause between attempts, for as long as someone used it within `ocioso`;
// - state merged into one map (`estado`) that survives reconnections, of the
//   keys the brand's reading uses only, each text in it cut short, so a device
//   that keeps sending new keys or huge texts cannot grow it;
// - paced: past a named number of messages or bytes a second the link's
//   reading waits and the rest stays in the kernel's buffer, so a device that
//   floods costs a bounded share of a core;
// - stale state served: after a drop, `foto` still gives the last state for
//   `velho` after the last message, then the drop's error;
// - dropped after being idle: the keeper leaves the map and ends, and the
//   link's keep-alive thread closes a live link at its first tick past
//   `ocioso`, so no thread of the session is left.
//
// Each brand gives its constants, its texts, its `conectar` and its merge.
// Lock order: the map's lock, then a session's `mu`. The link is held by
// shared pointer: whoever uses it (the read loop, the keep-alive, a command)
// holds a reference, and it is closed when the last one lets go; other
// threads only ever wake it (`acordarLigacao`, a shutdown), never close it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "zarvelo/core/erro.h"
#include "zarvelo/core/prazo.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/tls.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/core/websocket.h"
#include "zarvelo/printers/valores_do_estado.h"

namespace zarvelo {

// The most a link is read in one second; past it the reading waits for the
// next second. A device pushes a few messages a second.
struct CompassoDaSessao {
  int mensagens = 50;
  size_t bytes = 1u << 20;
};

// Keeps a link's reading within its `CompassoDaSessao`.
class Compasso {
 public:
  explicit Compasso(CompassoDaSessao c) : c_(c) {}
  // Counts one message of `bytes`; when the second's budget is spent, sleeps
  // until a new second starts, or for as long as the bytes read cost at the
  // budget's rate when that is longer (large messages are read no faster than
  // the budget, however they fall across seconds). False when `st` stopped
  // the wait.
  bool contar(size_t bytes, std::stop_token st) {
    const auto agora = relogio().monotono();
    if (agora - inicio_ >= std::chrono::seconds(1)) {
      inicio_ = agora;
      mensagens_ = 0;
      bytes_ = 0;
    }
    ++mensagens_;
    bytes_ += bytes;
    if (mensagens_ < c_.mensagens && bytes_ < c_.bytes) return true;
    const auto custo = std::chrono::duration_cast<Monotono::duration>(std::chrono::duration<double>(
        static_cast<double>(bytes_) / static_cast<double>(std::max<size_t>(1, c_.bytes))));
    const auto fim = inicio_ + std::max<Monotono::duration>(std::chrono::seconds(1), custo);
    inicio_ = fim;
    mensagens_ = 0;
    bytes_ = 0;
    if (fim <= agora) return !st.stop_requested();
    return relogio().dormir(fim - agora, st);
  }

 private:
  CompassoDaSessao c_;
  Monotono::time_point inicio_{};
  int mensagens_ = 0;
  size_t bytes_ = 0;
};

struct TemposDaSessao {
  std::chrono::milliseconds ocioso{120'000};   // unused this long: the session is dropped
  std::chrono::milliseconds silencio{90'000};  // a link silent this long is ended
  std::chrono::milliseconds batida{30'000};    // keep-alive tick of a live link
  std::chrono::milliseconds velho{30'000};     // a dropped link's state is served this long after its last message
  std::chrono::milliseconds pausa{5'000};      // between the end of one attempt and the next
  std::chrono::milliseconds escrita{5'000};    // each write on the link
  std::chrono::milliseconds discagem{5'000};   // TCP connection and handshake together
  CompassoDaSessao compasso;                   // how much of the link is read a second
};

// The longest text kept in a device's state: room for a file's whole path.
inline constexpr size_t maiorTextoNoEstado = 4096;

// Wakes every wait on a link from any thread (a shutdown; the last holder closes it).
inline void acordarLigacao(LigacaoTls& l) { l.acordar(); }
// A WebSocket's `fechar` only shuts its socket down (the last holder closes it), so any thread may end it.
inline void acordarLigacao(LigacaoWs& l) { l.fechar(); }

template <class S>
class SessoesDeAparelho;

template <class Ligacao>
class SessaoDeAparelho {
 public:
  struct Textos {
    std::string semEstado;  // the link came up but no state arrived in the caller's time
    std::string caiu;       // the link is down, the state too old, and no error was kept
  };

  // `chaves`: the keys the brand's reading uses, the only ones `estado` keeps
  // (a static table: the session keeps a view of it).
  SessaoDeAparelho(const TemposDaSessao& t, Textos x, std::span<const std::string_view> chaves)
      : tempos_(t), textos_(std::move(x)), chaves_(chaves) {
    ultimoUso = relogio().monotono();
  }
  virtual ~SessaoDeAparelho() = default;
  SessaoDeAparelho(const SessaoDeAparelho&) = delete;
  SessaoDeAparelho& operator=(const SessaoDeAparelho&) = delete;

  // Waits within `p` for the first state, then gives a copy of the merged state,
  // or the error that explains why there is none to give.
  Resultado<EstadoDoAparelho> foto(const Prazo& p) {
    TravaMovel lk(mu);
    bool veio = p.esperar(mudou, lk, [&]() REQUIRES(mu) { return chegou; });
    if (veio) {
      if (!conn && relogio().monotono() - ultimaMsg > tempos_.velho) return falha(erro ? *erro : Erro(textos_.caiu));
      return estado;
    }
    return falha(erro ? *erro : Erro(textos_.semEstado));
  }

  // The live link, or null while there is none.
  std::shared_ptr<Ligacao> ligacao() {
    Trava g(mu);
    return conn;
  }

  // What ended the last attempt or link, if one has ended.
  std::optional<Erro> ultimoErro() {
    Trava g(mu);
    return erro;
  }

  const TemposDaSessao& tempos() const { return tempos_; }

 protected:
  // One link from dial to end; returns what ended it. Every wait inside honours `st`.
  virtual Erro conectar(std::stop_token st) = 0;
  // Under `mu`, after a link or an attempt ended.
  virtual void caiu(Erro e) REQUIRES(mu) {
    conn.reset();
    erro = std::move(e);
  }

  // Under `mu`: one member of a message into `estado`, whole and replacing,
  // when it is one of the brand's keys; its texts are cut short first.
  void guardar(const std::string& chave, Json&& valor) REQUIRES(mu) {
    bool lida = false;
    for (std::string_view c : chaves_) lida = lida || c == chave;
    if (!lida) return;
    cortarTextos(valor, maiorTextoNoEstado);
    estado[chave] = std::make_shared<const Json>(std::move(valor));
  }

  // Under `mu`, after a message was merged into `estado`.
  void chegouMensagem() REQUIRES(mu) {
    ultimaMsg = relogio().monotono();
    chegou = true;
    mudou.notify_all();
  }

  // The keep-alive of one live link, on a thread of its own: every `batida` it
  // wakes the link (ending the read loop) once the session has been unused
  // for more than `ocioso`, else it calls `bater`. Stops when the returned
  // thread is stopped (its destructor does that and waits for it).
  std::jthread manterVivo(std::shared_ptr<Ligacao> l, std::function<void()> bater) {
    return std::jthread([this, l = std::move(l), bater = std::move(bater)](std::stop_token st) {
      while (relogio().dormir(tempos_.batida, st)) {
        bool ociosa;
        {
          Trava g(mu);
          ociosa = relogio().monotono() - ultimoUso > tempos_.ocioso;
        }
        if (ociosa) {
          acordarLigacao(*l);
          return;
        }
        bater();
      }
    });
  }

  Mutex mu;                                      // guards every field below
  std::condition_variable_any mudou;             // a message arrived (the first state, a reply)
  EstadoDoAparelho estado GUARDED_BY(mu);        // the brand's keys only; never cleared, kept across reconnections
  std::shared_ptr<Ligacao> conn GUARDED_BY(mu);  // the live link; null while connecting, between attempts, after a drop
  Monotono::time_point ultimaMsg GUARDED_BY(mu){};  // the last merged message
  Monotono::time_point ultimoUso GUARDED_BY(mu);    // made, and every lookup
  std::optional<Erro> erro GUARDED_BY(mu);          // what ended the last attempt or link
  bool chegou GUARDED_BY(mu) = false;               // the first state arrived; never lowered

 private:
  template <class S>
  friend class SessoesDeAparelho;
  // The keeper's calls, through the base so the brand's overrides stay protected.
  Erro umaLigacao(std::stop_token st) { return conectar(st); }
  void terminou(Erro e) {
    Trava g(mu);
    caiu(std::move(e));
  }
  TemposDaSessao tempos_;
  Textos textos_;
  std::span<const std::string_view> chaves_;
  std::stop_source parar_;  // the keeper's, for `esquecer`
};

template <class S>
class SessoesDeAparelho {
 public:
  // The session of `chave`, made by `fazer()` and started when there is none,
  // marked used. The whole lookup holds the map's lock, so the keeper's
  // decision to drop a session and a caller's lookup never cross.
  template <class F>
  std::shared_ptr<S> pegar(const std::string& chave, F&& fazer) {
    Trava g(m_);
    auto& s = mapa_[chave];
    if (!s) {
      s = fazer();
      ++guardas_;
      std::thread([this, chave, s = s, st = s->parar_.get_token()]() mutable {
        manter(chave, std::move(s), st);
      }).detach();
    }
    Trava h(s->mu);
    s->ultimoUso = relogio().monotono();
    return s;
  }

  size_t quantas() {
    Trava g(m_);
    return mapa_.size();
  }
  // Keepers still running, dropped sessions' included until they end.
  int guardas() {
    Trava g(m_);
    return guardas_;
  }
  // Waits (really, at most `limite`) until no keeper runs.
  bool esperarGuardas(std::chrono::milliseconds limite) {
    TravaMovel lk(m_);
    return fim_.wait_for(lk, limite, [&]() REQUIRES(m_) { return guardas_ == 0; });
  }
  // For tests: stops every keeper, wakes every link, waits for them to end
  // and leaves the map empty.
  void esquecer() {
    std::vector<std::shared_ptr<S>> todas;
    {
      Trava g(m_);
      for (auto& [k, s] : mapa_) todas.push_back(s);
      mapa_.clear();
    }
    for (auto& s : todas) {
      s->parar_.request_stop();
      Trava g(s->mu);
      if (s->conn) acordarLigacao(*s->conn);
    }
    todas.clear();
    TravaMovel lk(m_);
    fim_.wait(lk, [&]() REQUIRES(m_) { return guardas_ == 0; });
  }

 private:
  void manter(const std::string& chave, std::shared_ptr<S> s, std::stop_token st) {
    for (;;) {
      {
        Trava g(m_);
        bool acabou = st.stop_requested();
        if (!acabou) {
          Trava h(s->mu);
          acabou = relogio().monotono() - s->ultimoUso > s->tempos_.ocioso;
        }
        if (acabou) {
          auto it = mapa_.find(chave);
          if (it != mapa_.end() && it->second == s) mapa_.erase(it);
          break;
        }
      }
      s->terminou(s->umaLigacao(st));
      relogio().dormir(s->tempos_.pausa, st);
    }
    // The session goes before the count does, so nothing of it outlives `esquecer`.
    s.reset();
    {
      Trava g(m_);
      --guardas_;
    }
    fim_.notify_all();
  }

  Mutex m_;
  std::condition_variable fim_;
  std::map<std::string, std::shared_ptr<S>> mapa_ GUARDED_BY(m_);
  int guardas_ GUARDED_BY(m_) = 0;
};

}  // namespace zarvelo
