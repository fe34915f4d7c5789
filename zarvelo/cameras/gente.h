#pragma once
// Watching the cameras for people through their ONVIF events, and the
// sightings told to the portal with photos of the camera.
//
// One watcher per camera with an address and a camera account keeps a
// PullPoint subscription and an on/off state; when the state goes on, a
// sighting starts: the portal is told, gets photos while it lasts, and is told
// again once nobody has been there for 20 s.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "zarvelo/cameras/onvif.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

// The people watcher's state word for a camera (empty when it has no watcher,
// or before its first subscription attempt ended) and whether the camera has
// been seen to report people, not only motion.
struct EstadoDaVigia {
  std::string estado;
  bool pessoa = false;
};
EstadoDaVigia estadoDaVigia(const std::string& chave);

// The error of a camera that offers no usable events; told apart by `semEventos`.
const Erro& erroSemEventos();
bool semEventos(const Erro& e);

// One event request through the ONVIF client: the body's first element gets
// the event prefixes, the header the addressing Action and To.
Resultado<std::string> chamarEvento(std::chrono::nanoseconds diferenca, const std::string& endereco,
                                    const std::string& acao, std::string corpo, std::chrono::milliseconds limite,
                                    const CameraCfg& cam, std::stop_token parar = {});

// What one pull answer says, read without acting on it: whether any of its
// notifications speaks of people, and each on/off item of a person or motion
// topic in the order it came.
struct ItemDeAviso {
  bool ligado = false;
  bool dePessoa = false;
};
struct AvisosDaPuxada {
  bool falaDeGente = false;
  std::vector<ItemDeAviso> itens;
};
AvisosDaPuxada lerPuxada(const noXML& resposta);

// Threads a loop starts and does not wait for: the finished ones are joined
// whenever another starts, the rest by `juntar` (and at the end).
class FiosSoltos {
 public:
  FiosSoltos() = default;
  FiosSoltos(const FiosSoltos&) = delete;
  FiosSoltos& operator=(const FiosSoltos&) = delete;
  ~FiosSoltos();
  void lancar(std::function<void()> f);
  void juntar();
  size_t vivos();

 private:
  struct Fio {
    std::atomic<bool> acabou{false};
    std::jthread fio;
  };
  Mutex mu_;
  std::list<std::unique_ptr<Fio>> fios_ GUARDED_BY(mu_);
};

// The watcher of one camera. Its fields are read and written under `mu`; no
// request runs with it held.
class vigiaDeGente {
 public:
  vigiaDeGente() = default;
  // Stops the watcher and waits for its sightings and their photos.
  ~vigiaDeGente();
  vigiaDeGente(const vigiaDeGente&) = delete;
  vigiaDeGente& operator=(const vigiaDeGente&) = delete;

  // The watcher's loop; returns once stopped or its camera is gone.
  void rodar(const std::string& chave);
  // Waits `d` or until stopped; true when stopped.
  bool parou(std::chrono::nanoseconds d);
  // One subscription, pulled until the watcher stops (no error) or something fails.
  Feito assinar(const CameraCfg& cam);
  // Records what the notifications of one pull answer say.
  void lerAvisos(const noXML& resposta, const CameraCfg& cam);

  // One on/off item at `quando`.
  void mudouPara(bool ligado, Monotono::time_point quando);
  // Nobody there, and more than 20 s since the last off.
  bool acabou();
  bool emVistaAgora();
  // Starts a sighting of the camera unless one runs.
  void comecarVista(const CameraCfg& cam);
  // Wait `d`, looking every 0.5 s (0.1 s) whether the sighting ended or the
  // watcher was stopped: true as soon as either happened, else `acabou` at the end.
  bool esperarOuAcabar(std::chrono::nanoseconds d);
  bool esperarPoucoOuAcabar(std::chrono::nanoseconds d);

  // The supervisor's stop; closed once.
  void fechar() { parar_.request_stop(); }
  bool fechado() const { return parar_.stop_requested(); }
  std::stop_token parada() const { return parar_.get_token(); }

  Mutex mu;
  std::string estado GUARDED_BY(mu);
  bool pessoa GUARDED_BY(mu) = false;
  bool ativo GUARDED_BY(mu) = false;
  Monotono::time_point saiuEm GUARDED_BY(mu){};
  bool emVista GUARDED_BY(mu) = false;

 private:
  bool esperarVendo(std::chrono::nanoseconds d, std::chrono::nanoseconds passo);
  void vista(const CameraCfg& cam, const std::string& tipo);

  std::stop_source parar_;
  FiosSoltos tarefas_;  // the sightings and their background photos
};

// The supervisor: from 20 s after start, every 60 s, one watcher for each
// camera with an `ip` and a `usuario`. Returns on a stop, after stopping
// every watcher and waiting for them.
void vigiarGente(std::stop_token st);
// The watcher of a camera now, if any (for tests).
std::shared_ptr<vigiaDeGente> vigiaDe(const std::string& chave);

// The configured camera of that key now, from a copy of the configuration.
std::optional<CameraCfg> cameraDaConfig(const std::string& chave);

// Someone watches the camera live now: a WebRTC viewer, or a frame of its
// MJPEG relay younger than 1 s.
bool alguemVendo(const std::string& chave);
// Sends one photo of a sighting to the portal; failures are ignored.
void postarRosto(const std::string& chave, int64_t vista, const std::string& jpeg, bool cheia);
// A full-size JPEG of the camera's next key frame, turned by its `girar`.
Resultado<std::string> fotoCheiaDaCamera(const CameraCfg& cam, std::stop_token st = {});

}  // namespace zarvelo
