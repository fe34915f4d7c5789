#pragma once
// The event service of the fake ONVIF camera (testing/onvif_falsa.h): it
// announces itself in GetCapabilities and answers CreatePullPointSubscription,
// PullMessages, Renew and Unsubscribe the way a PullPoint camera does.
//
// One subscription at a time. It lives until its termination time on the
// program's clock (relogio()), which Create and Renew set from the asked
// duration; a pull, renew or unsubscribe that names another address, or comes
// after the end, gets the ResourceUnknown fault. A pull takes every queued
// notification; with none queued it answers at once, or waits (really) up to
// `segurarPuxadas` for one.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/onvif_falsa.h"
#include "zarvelo/core/relogio.h"

namespace zarvelo::teste {

class EventosFalsos {
 public:
  // Announces the service at `xaddr` (by default the camera's own base and
  // "/onvif/event_service") and installs the four handlers.
  explicit EventosFalsos(OnvifFalsa& camera, std::string xaddr = "");
  ~EventosFalsos();
  EventosFalsos(const EventosFalsos&) = delete;
  EventosFalsos& operator=(const EventosFalsos&) = delete;

  // The address a new subscription announces, "%d" standing for its number
  // (by default the camera's base and "/onvif/assinatura/%d").
  void enderecoDaAssinatura(std::string modelo);
  // Queues one pull answer's worth of NotificationMessage elements.
  void avisar(std::string mensagens);
  // An empty pull waits this long (real time) for a notification; 0 answers at once.
  void segurarPuxadas(std::chrono::milliseconds quanto);
  // The hostile camera: every pull, however soon it comes, is answered at once
  // with these notifications (after what was queued); empty ends the mode.
  void responderSempre(std::string mensagens);
  int puxadas() const;  // pulls answered so far

  // One notification: its topic and its Data items (name, value), with a
  // Source item as cameras send them.
  static std::string aviso(const std::string& topico, const std::vector<std::pair<std::string, std::string>>& dados);

  int assinaturas() const;  // subscriptions created so far
  bool assinada() const;    // one is alive (created, not cancelled, not past its end)
  Monotono::time_point termina() const;
  std::string caminhoAtual() const;  // the live subscription's path

 private:
  // Shared with the handlers, which may still be running on the camera's
  // workers when this object goes away.
  struct Dados;
  OnvifFalsa& camera_;
  std::shared_ptr<Dados> d_;
};

}  // namespace zarvelo::teste
