#pragma once
// Printers with Klipper firmware behind Moonraker's web API (port 7125 by
// default), and what that connector adds on top of it: the camera wake-up of
// Snapmaker printers over Moonraker's WebSocket, the filament slots those
// printers report, and the printer's light found among its Klipper objects.
//
// What outlives a call sits in three maps keyed by the printer's host and
// Moonraker port, since several printers often share one host
// (klipper_estado.h).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/relogio.h"
#include "zarvelo/printers/conectores.h"
#include "zarvelo/printers/http_das_impressoras.h"

namespace zarvelo {

// The light found on one printer. An empty `objeto` records that the printer
// has no light that can be found.
struct luzDoKlipper {
  std::string objeto;            // the Klipper object's full name: type, a blank, name
  std::string tipo;              // before the first blank
  std::string nome;              // after it
  Monotono::time_point visto{};  // when the object list was read
};

// Name keywords of a light, the best first.
inline const std::vector<std::string> palavrasDaLuz = {"light", "luz", "lamp", "cavity", "chamber", "case", "led"};

class klipper final : public Conector {
 public:
  Resultado<ImagemTirada> Camera(const Prazo& prazo, ImpressoraCfg impressora) const override;
  Feito Comandar(const Prazo& prazo, ImpressoraCfg impressora, const std::string& palavra) const override;
  Resultado<LeituraDaImpressora> Ler(const Prazo& prazo, ImpressoraCfg impressora) const override;
  std::unique_ptr<PassosDeLeitura> LerEmPassos(const Prazo& prazo, ImpressoraCfg impressora) const override;
  Resultado<ImagemTirada> Peca(const Prazo& prazo, ImpressoraCfg impressora) const override;

  // X-Api-Key with the printer's `senha` when it has one; no header at all otherwise.
  static CabecalhosHttp cab(const ImpressoraCfg& impressora);

  // The light among the printer's Klipper objects (the list is read at most
  // once per 30 minutes while it answers); false when there is none.
  std::pair<luzDoKlipper, bool> acharLuz(const Prazo& prazo, const ImpressoraCfg& impressora) const;
  // For a reading in steps: `depois` gets whether the light is on, unset when
  // there is none or it could not be read.
  void luzEmPassos(PassosDeLeitura& passos, const Prazo& prazo, const ImpressoraCfg& impressora,
                   std::function<void(PassosDeLeitura&, std::optional<bool>)> depois) const;
  Feito mudarLuz(const Prazo& prazo, bool ligar, const ImpressoraCfg& impressora) const;

  // Where `Camera` looks for a camera besides the addresses Moonraker lists:
  // 80 (written without a port), 4408, 4409, 8080.
  static std::vector<int> portasDaCamera();
  // For tests: other ports in their place (loopback fakes); nullopt puts the
  // real ones back.
  static void trocarPortasDaCamera(std::optional<std::vector<int>> portas);
  // For tests: forgets the remembered cameras, lights and wake-ups.
  static void esquecerTudo();
};

// A text as a query value: a blank becomes +, every byte but letters, digits
// and - _ . ~ becomes %XX (the slash included).
std::string valorDeConsulta(std::string_view texto);

// The longest text kept of the objects query's answer as it arrives: a file
// name of megabytes is cut there before any copy or parse of it (what the
// reading keeps is cut shorter still, at `maiorTextoDeFora`).
inline constexpr size_t maiorTextoDoEstadoDoKlipper = 4u << 10;

// Moonraker's answer to the objects query as a reading (file, temperatures,
// progress, layers, signal, rolls); the light and the time left come from
// requests of their own. A text that is not JSON is an error, as is a field of
// the wrong type (the rest still read).
Resultado<LeituraDaImpressora> leituraDoKlipper(std::string_view objetos);

// A slash path with each segment escaped as an address path segment: letters,
// digits, - _ . ~ : @ & = + $ stay, every other byte becomes %XX.
std::string pedacos(std::string_view caminho);

// Asks a Snapmaker printer's Moonraker over its WebSocket to start the camera,
// at most once per 10 s per printer; silent about the outcome. Blocks for at
// most about 4.3 s: 2 s to open, 2 s for the exchange, 300 ms for the camera.
void acordarCameraDaSnapmaker(const ImpressoraCfg& impressora);

// The filament slots of `print_task_config` (at most 8), `ativa` on the slot
// of the active extruder; unset when no slot is present.
std::optional<std::vector<Rolo>> rolosDaSnapmaker(const std::vector<std::string>& cores,
                                                  const std::vector<std::string>& tipos,
                                                  const std::vector<std::string>& fabricantes,
                                                  const std::vector<bool>& presentes, std::string_view extrusora);

}  // namespace zarvelo
