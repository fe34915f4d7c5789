#pragma once
// What every printer brand gives the rest of the program: the `Conector`
// interface, the brands table `marcas` that picks a printer's connector by its
// `marca`, and the one reading record all brands turn their state into.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/config.h"  // ImpressoraCfg
#include "zarvelo/core/erro.h"
#include "zarvelo/core/prazo.h"
#include "zarvelo/core/soquete.h"

namespace zarvelo {

// An image as the printer side hands it over: the bytes and their content type.
struct ImagemTirada {
  std::string bytes;
  std::string tipo;  // "image/jpeg"...
};

// One filament slot.
struct Rolo {
  std::string cor;  // "#RRGGBB"; empty when unknown
  std::string tipo;
  std::string marca;
  bool ativa = false;
  static constexpr auto camposJson() {
    return std::tuple{campo("cor", &Rolo::cor), campo("tipo", &Rolo::tipo), campo("marca", &Rolo::marca),
                      campo("ativa", &Rolo::ativa)};
  }
  bool operator==(const Rolo&) const = default;
};

// One reading of one printer. Every key is always written; `luz` and `rolos`
// as null while the printer reports no light or no slots.
struct LeituraDaImpressora {
  std::string sinal;  // imprimindo, pausada, pronta, terminada, erro, desligada
  std::string etapa;
  double progresso = 0;
  int64_t restante_s = 0;
  int64_t decorrido_s = 0;
  std::string arquivo;
  double bico = 0;
  double bico_alvo = 0;
  double mesa = 0;
  double mesa_alvo = 0;
  double camara = 0;
  int64_t camada = 0;
  int64_t camadas = 0;
  std::string erro;
  std::string modelo;
  bool tem_peca = false;
  bool tem_camera = false;
  std::optional<bool> luz;
  std::optional<std::vector<Rolo>> rolos;
  static constexpr auto camposJson() {
    using L = LeituraDaImpressora;
    return std::tuple{campo("sinal", &L::sinal),
                      campo("etapa", &L::etapa),
                      campo("progresso", &L::progresso),
                      campo("restante_s", &L::restante_s),
                      campo("decorrido_s", &L::decorrido_s),
                      campo("arquivo", &L::arquivo),
                      campo("bico", &L::bico),
                      campo("bico_alvo", &L::bico_alvo),
                      campo("mesa", &L::mesa),
                      campo("mesa_alvo", &L::mesa_alvo),
                      campo("camara", &L::camara),
                      campo("camada", &L::camada),
                      campo("camadas", &L::camadas),
                      campo("erro", &L::erro),
                      campo("modelo", &L::modelo),
                      campo("tem_peca", &L::tem_peca),
                      campo("tem_camera", &L::tem_camera),
                      campo("luz", &L::luz),
                      campo("rolos", &L::rolos)};
  }
  bool operator==(const LeituraDaImpressora&) const = default;
};

// Every text of a reading as the program keeps, shows and sends it (core's
// `textoDeFora`): a printer's file name, state or fault is cut at
// `maiorTextoDeFora` bytes on a character's end, without control characters.
void limparLeitura(LeituraDaImpressora& leitura);

class PassosDeLeitura;  // http_das_impressoras.h

// One brand's protocol. Each operation runs its requests under the caller's
// limit and receives its own copy of the printer's record. Implementations
// hold no state of their own: any number of threads call them at once.
class Conector {
 public:
  virtual ~Conector() = default;
  // A still from the printer's own camera.
  virtual Resultado<ImagemTirada> Camera(const Prazo& prazo, ImpressoraCfg impressora) const = 0;
  // pausar, continuar, parar, luz_acende, luz_apaga.
  virtual Feito Comandar(const Prazo& prazo, ImpressoraCfg impressora, const std::string& palavra) const = 0;
  // The printer's state now. A printer that answers and reports a fault is a
  // reading with `sinal` erro, not an error.
  virtual Resultado<LeituraDaImpressora> Ler(const Prazo& prazo, ImpressoraCfg impressora) const = 0;
  // The same reading as HTTP requests for a caller that runs many readings
  // at once, so that a silent printer holds no thread; null where this brand
  // or this printer is read some other way (a session of its own, a raw
  // socket), and then `Ler` is the way.
  virtual std::unique_ptr<PassosDeLeitura> LerEmPassos(const Prazo& prazo, ImpressoraCfg impressora) const;
  // The thumbnail the slicer put into the file being printed.
  virtual Resultado<ImagemTirada> Peca(const Prazo& prazo, ImpressoraCfg impressora) const = 0;
};

// One row of the brands table; `conector` is not part of its written form.
struct Marca {
  std::string chave;
  std::string nome;
  std::string ajuda;
  int porta = 0;
  bool pede_serie = false;
  std::string pede_senha;
  std::vector<std::string> exemplos;
  const Conector* conector = nullptr;
  static constexpr auto camposJson() {
    return std::tuple{campo("chave", &Marca::chave),           campo("nome", &Marca::nome),
                      campo("ajuda", &Marca::ajuda),           campo("porta", &Marca::porta),
                      campo("pede_serie", &Marca::pede_serie), campo("pede_senha", &Marca::pede_senha),
                      campo("exemplos", &Marca::exemplos)};
  }
};

// klipper, bambu, creality, flashforge, octoprint: fixed, never changed.
extern const std::vector<Marca> marcas;

// The first row whose key equals `chave` exactly (case matters); null when none.
const Marca* acharMarca(std::string_view chave);

// The port of the printer's main protocol: its own `porta` when above 0, else
// its brand's default; 0 when the brand is unknown.
int porta(const ImpressoraCfg& impressora);

// Where to dial the printer: a port written into `ip` ("10.0.0.5:8080")
// comes before `porta`.
Resultado<HostPorta> hostEPorta(const ImpressoraCfg& impressora);

}  // namespace zarvelo
