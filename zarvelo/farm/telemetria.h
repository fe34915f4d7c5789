#pragma once
// The telemetry upload of the farm server: closed 5-minute blocks, alerts with
// their photos and print records with their summaries, in batches to the
// portal, each row marked only once the portal said `ok`; and the temperature
// curves the portal asks for.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "zarvelo/core/canal.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/tarefas.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/store/banco.h"

namespace zarvelo {

class Vigia;

// One block as sent: the stored JSON embedded as an object.
struct blocoIndo {
  std::string chave;
  std::string inicio;
  JsonOrdenado dados;
  static constexpr auto camposJson() {
    return std::tuple{campo("chave", &blocoIndo::chave), campo("inicio", &blocoIndo::inicio),
                      campo("dados", &blocoIndo::dados)};
  }
};

struct alertaParaEnviar {
  int64_t id = 0;
  std::string chave, quando, tipo, texto;
  double valor = 0;
  std::string foto;  // Base64; empty when none
  static constexpr auto camposJson() {
    using A = alertaParaEnviar;
    return std::tuple{campo("id", &A::id),     campo("chave", &A::chave), campo("quando", &A::quando),
                      campo("tipo", &A::tipo), campo("texto", &A::texto), campo("valor", &A::valor),
                      campo("foto", &A::foto)};
  }
};

struct impressaoParaEnviar {
  int64_t id = 0;
  std::string chave, arquivo, inicio, fim, resultado;
  int64_t versao = 0;
  JsonOrdenado dados;  // the print's summary
  std::string foto;    // Base64; empty when none
  static constexpr auto camposJson() {
    using I = impressaoParaEnviar;
    return std::tuple{campo("id", &I::id),         campo("chave", &I::chave), campo("arquivo", &I::arquivo),
                      campo("inicio", &I::inicio), campo("fim", &I::fim),     campo("resultado", &I::resultado),
                      campo("versao", &I::versao), campo("dados", &I::dados), campo("foto", &I::foto)};
  }
};

// The body of one batch; a list without entries goes as null.
struct telemetriaIndo {
  std::optional<std::vector<blocoIndo>> blocos;
  std::optional<std::vector<alertaParaEnviar>> alertas;
  std::optional<std::vector<impressaoParaEnviar>> impressoes;
  static constexpr auto camposJson() {
    return std::tuple{campo("blocos", &telemetriaIndo::blocos), campo("alertas", &telemetriaIndo::alertas),
                      campo("impressoes", &telemetriaIndo::impressoes)};
  }
};

// One batch from `banco` to the portal: whether more may be waiting, or the
// error that stopped it (nothing is then marked).
Resultado<bool> enviarTelemetria(bancoLocal& banco);
Resultado<bool> enviarTelemetria();

// The loop: once a minute, at once when woken, 120 s after a failed batch;
// only on the paired farm server. Runs until stopped.
void rodarTelemetria(bancoLocal& banco, Vigia& vigia, Despertador& acordar, std::stop_token st);
void envioDaTelemetria(std::stop_token st);

// Curve requests. At most one of each (key, start, end) at a time, spans of at
// most 8 days; each built and posted on a task of its own.
class Curvas {
 public:
  explicit Curvas(bancoLocal& banco);
  ~Curvas();  // waits for the uploads under way
  Curvas(const Curvas&) = delete;
  Curvas& operator=(const Curvas&) = delete;

  // Returns at once; false when the request was ignored.
  bool pedir(const std::string& chave, int64_t desde, int64_t ate);
  void esperar();  // for tests: until no upload is under way

 private:
  bancoLocal& banco_;
  Mutex m_;
  std::set<std::string> curvasEmCurso_ GUARDED_BY(m_);
  Tarefas tarefas_;  // last: destroyed first
};

// The process's curves, on the store `banco`.
void mandarCurvaAoPortal(const std::string& chave, int64_t desde, int64_t ate);

}  // namespace zarvelo
