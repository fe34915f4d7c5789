#pragma once
// The temperature watch: every accepted reading of a printer passes through
// `vigiar`, after its status change is in the store. It sums the readings of
// each printer into 5-minute blocks, keeps a temperature row about every 10 s,
// times the nozzle's heat-ups and raises alerts (an error stop, a sudden drop,
// a temperature out of its band while printing, a slow heat-up). Alerts and
// print ends get a small photo from the printer's camera, then wake the
// telemetry upload.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "zarvelo/core/canal.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/tarefas.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/printers/conectores.h"
#include "zarvelo/store/banco.h"

namespace zarvelo {

// Every time the watch measures from is on the monotonic clock: a wall clock
// that steps never lengthens or shortens a wait. Wall time names the slots
// and the rows.

// One point of the 20 s window.
struct pontoTemp {
  Monotono::time_point t{};
  double bico = 0;
  double mesa = 0;
};

// The band of one temperature. Times are zero when unset.
struct faixaTemp {
  double alvo = 0;                     // the target last recorded
  Monotono::time_point alvoDesde{};    // when it was recorded
  Monotono::time_point foraDesde{};    // out of band (while firm) since
  Monotono::time_point voltou{};       // back in band after an alert since
  bool avisou = false;                 // alerted and not re-armed yet
  bool chegou = false;                 // inside the band of this target at least once
  Monotono::time_point ultimaQueda{};  // the last drop alert
};

// The watch state of one printer.
struct vigiaDaImpressora {
  Parede::time_point ultimaLeitura{};     // also as stored with the open block by a program before this one
  Monotono::time_point ultimaLeituraM{};  // zero until this program reads the printer
  Monotono::time_point ultimaGravada{};   // the last row of `temperaturas`
  std::optional<blocoTemp> bloco;         // the open block
  Monotono::time_point blocoCopiado{};    // when the open block was last stored as it stood
  std::deque<pontoTemp> recentes;         // the last 20 s
  faixaTemp bico;
  faixaTemp mesa;
  Monotono::time_point aquecendoDesde{};  // zero: no heat-up timed
  double aquecendoDe = 0;
  double aquecendoPara = 0;
};

// The start of the 5-minute slot of `t` in fusoBrasilia.
Parede::time_point inicioDoBloco(Parede::time_point t);

// The telemetry upload's one-slot wake-up: senders never wait.
Despertador& acordarTelemetria();

// Decodes an image (JPEG or PNG), reduces it to at most 640 px wide and gives
// it as JPEG at quality 70; nothing when the bytes are not an image.
std::optional<std::string> fotoPequena(const std::string& imagem);
// A small JPEG from the printer's camera, or nothing (no camera, no image).
std::optional<std::string> fotoPequenaDaCamera(const std::string& chave);

class Vigia {
 public:
  using Foto = std::function<std::optional<std::string>(const std::string& chave)>;

  // `antesDoFim`: the wait before an end-of-print photo, for the part to be
  // seen once the head moved away.
  Vigia(bancoLocal& banco, Despertador& acordar, Foto foto, std::chrono::milliseconds antesDoFim = 3s);
  // Stops the photos still waiting and waits for the running ones.
  ~Vigia();
  Vigia(const Vigia&) = delete;
  Vigia& operator=(const Vigia&) = delete;

  // `anterior` is empty at the printer's first reading. `impressaoFechada`:
  // the print record this very reading ended (or a change stored late
  // ended), the one its photo belongs to. The reading is taken as made just
  // now: its monotonic time is the clock's, moved by how far `quando` lies
  // from the wall clock's now.
  void vigiar(const std::string& chave, Parede::time_point quando, const std::string& anterior,
              const LeituraDaImpressora& leitura, std::optional<int64_t> impressaoFechada);
  // Stores every open block whose slot is over (a printer no longer read),
  // and closes the open ones a program before this one left in the store.
  void fecharBlocosParados();
  // Stores every open block as it stands, for an orderly stop: the next start
  // goes on from it.
  void guardarAbertos();
  // Stores the alert and starts its photo.
  void novoAlerta(const std::string& chave, const std::string& tipo, const std::string& texto,
                  Parede::time_point quando, double valor);

  // For tests: a copy of a printer's state; waits until no photo is pending.
  std::optional<vigiaDaImpressora> estado(const std::string& chave) const;
  void esperarFotos();

 private:
  struct Alerta {
    std::string tipo;
    std::string texto;
    double valor = 0;
  };
  void aquecimento(const std::string& chave, vigiaDaImpressora& v, Parede::time_point t, Monotono::time_point m,
                   const LeituraDaImpressora& l, std::vector<Alerta>& alertas);
  void fotoDoFimDaImpressao(const std::string& chave, int64_t impressao);

  bancoLocal& banco_;
  Despertador& acordar_;
  Foto foto_;
  std::chrono::milliseconds antesDoFim_;
  mutable Mutex m_;
  std::map<std::string, vigiaDaImpressora> vigias_ GUARDED_BY(m_);
  std::stop_source parar_;
  Tarefas fotos_;  // last: destroyed first, so no photo outlives the members
};

// The process's watch, on the store `banco`.
Vigia& vigia();
void vigiar(const std::string& chave, Parede::time_point quando, const std::string& anterior,
            const LeituraDaImpressora& leitura, std::optional<int64_t> impressaoFechada);
void fecharBlocosParados();
void guardarBlocosAbertos();

}  // namespace zarvelo
