#pragma once
// The farm server's printer polling: every configured printer read every 5 s,
// the accepted readings kept in the live state `agoraDasImpressoras` and fed
// to the store and the temperature watch; and the three ways the rest of the
// program reaches a printer's connector: one reading, one command, one image.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/tarefas.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/printers/agora.h"
#include "zarvelo/printers/conectores.h"  // ImagemTirada
#include "zarvelo/printers/conectores.h"
#include "zarvelo/store/banco.h"

namespace zarvelo {

// One reading through the printer's brand (4 s limit). Never fails: a printer
// that cannot be read comes back "desligada" with the reason in `erro`.
LeituraDaImpressora lerImpressora(const ImpressoraCfg& impressora);
// One command word to the configured printer `chave` (30 s limit); `quem` goes
// only into the log line. Errors are finished sentences.
Feito comandarImpressora(const std::string& chave, const std::string& palavra, const std::string& quem);
// Kind "cam": a still of the configured camera `chave`; "camera": the printer's
// camera; anything else: the picture of the part being printed (8 s limit).
Resultado<ImagemTirada> imagemDaImpressora(const std::string& chave, const std::string& tipo);

// The brands table these three use: `marcas`, unless a test put its own (nullptr puts it back).
void usarMarcasParaTeste(const std::vector<Marca>* tabela);

class PassosDeLeitura;
class PedidosHttp;

// The polling loop. The loop's own thread runs `rodar`; each cycle sends
// every HTTP printer's requests at once and reads their answers as they come,
// on that thread, so a silent printer costs the cycle only its own read limit
// and holds no thread. A worker of a small bounded pool hands the readings to
// the store and the watch meanwhile, in the order they came, and writes the
// cycle's hour totals and samples after them, while the loop sleeps; readings
// that block (a raw socket, a session's lookup) go to that pool too.
class LacoDaFarm {
 public:
  using Vigiar = std::function<void(const std::string& chave, Parede::time_point quando, const std::string& anterior,
                                    const LeituraDaImpressora& leitura, std::optional<int64_t> impressaoFechada)>;

  // `espera`: how long a cycle waits for its tasks, the read limit and a margin.
  // `limiteDaLeitura`: each reading's whole limit.
  LacoDaFarm(bancoLocal& banco, AgoraDasImpressoras& estado, Vigiar vigiar,
             std::chrono::milliseconds espera = std::chrono::milliseconds(5000),
             std::chrono::milliseconds limiteDaLeitura = std::chrono::milliseconds(4000));
  // Waits for the tasks still running and writes what they left.
  ~LacoDaFarm();
  LacoDaFarm(const LacoDaFarm&) = delete;
  LacoDaFarm& operator=(const LacoDaFarm&) = delete;

  // Forever until stopped: sleep 5 s, then `lerTodas`. The store and the
  // watch take each cycle's readings while the loop sleeps.
  void rodar(std::stop_token st);
  // A cycle's readings: every printer of the configuration read at once, the
  // live state pruned of printers that left it, and its readings handed to the
  // worker (the store's write of the cycle behind them). Nothing while the
  // role is not "servidor".
  void lerTodas();
  // One whole cycle: `lerTodas`, then until the store and the watch have taken
  // what it read (at most `espera`).
  void ciclo();

 private:
  struct Vez;
  struct Pendentes;
  struct Vaga;
  // `leitura` is made on the worker.
  void aceitarDepois(const ImpressoraCfg& impressora, const std::shared_ptr<Vez>& vez,
                     std::function<LeituraDaImpressora()> leitura);
  // To the worker that goes through the queue, after what is already in it.
  void entregar(std::function<void()> f);
  void seguir(const ImpressoraCfg& impressora, const std::shared_ptr<Vez>& vez,
              const std::shared_ptr<Pendentes>& pendentes, std::unique_ptr<PassosDeLeitura> passos);
  void aUmFio(const ImpressoraCfg& impressora, const std::shared_ptr<Vez>& vez,
              const std::shared_ptr<Pendentes>& pendentes, std::function<Resultado<LeituraDaImpressora>()> ler);
  // A reading came back: it goes to the live state, unless it came too late.
  void terminar(const ImpressoraCfg& impressora, const std::shared_ptr<Vez>& vez, const LeituraDaImpressora& leitura);
  // The two halves of `terminar`: whether the reading is taken (the printer
  // then marked as being written), and the writing.
  bool segue(const std::shared_ptr<Vez>& vez);
  void seguido(const ImpressoraCfg& impressora, const std::shared_ptr<Vez>& vez, const LeituraDaImpressora& leitura);
  void aceitar(const std::string& chave, const LeituraDaImpressora& leitura);
  void gravarSeguimentos();

  bancoLocal& banco_;
  AgoraDasImpressoras& estado_;
  Vigiar vigiar_;
  std::chrono::milliseconds espera_;
  std::chrono::milliseconds limiteDaLeitura_;
  std::unique_ptr<PedidosHttp> pedidos_;  // only the cycle's thread uses it
  Mutex m_;
  std::map<std::string, std::shared_ptr<Vez>> vezes_ GUARDED_BY(m_);
  // Read and written only under the live state's lock.
  std::map<std::string, Monotono::time_point> ultimaAmostra_;
  // Status changes the store did not take (a full disk, a file it could not
  // open), oldest first, per printer: each is written before the printer's
  // next one, at its later readings, until it is stored.
  struct TrocaDevida {
    std::string anterior;
    Parede::time_point quando;
    MudancaDeSinal leitura;
  };
  Mutex mDevidas_;
  std::map<std::string, std::deque<TrocaDevida>> devidas_ GUARDED_BY(mDevidas_);
  // The hour totals and samples of the readings so far, written at the cycle's end.
  Mutex mSeguimentos_;
  std::vector<TempoParaSomar> tempos_ GUARDED_BY(mSeguimentos_);
  std::vector<AmostraParaGuardar> amostras_ GUARDED_BY(mSeguimentos_);
  // Readings waiting for the store and the watch, and the cycles' writes
  // among them, taken in turn by one worker.
  Mutex mAceites_;
  std::condition_variable aceitesVazios_;
  std::deque<std::function<void()>> aceites_ GUARDED_BY(mAceites_);
  bool aceitando_ GUARDED_BY(mAceites_) = false;
  bool gravacaoNaFila_ GUARDED_BY(mAceites_) = false;
  Tarefas tarefas_;  // last: destroyed first, so no task outlives the members
};

// The process's polling loop on the store `banco` and the live state `agoraDasImpressoras`.
void farmLocal(std::stop_token st);

}  // namespace zarvelo
