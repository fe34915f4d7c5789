// libFuzzer driver of the MQTT packet reader of a printer's link: the bytes
// are what the printer's broker sends, arriving in segments of 1 to 16 bytes
// (the first byte picks the size) through a small buffer.
//
// Checked: every packet read stays under the packet cap; a PUBLISH's topic
// and payload lie inside its body; the link ends with an error, never a hang.

#include <cstdint>
#include <string_view>

#include "zarvelo/fuzz/exigir.h"
#include "zarvelo/fuzz/fluxo_de_bytes.h"
#include "zarvelo/printers/bambu_mqtt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  using namespace zarvelo;
  if (n == 0) return 0;
  fuzz::FluxoDeBytes fluxo(std::string_view(reinterpret_cast<const char*>(dados + 1), n - 1), 1 + dados[0] % 16);
  LeitorMqtt leitor(fluxo, 32);
  const Prazo prazo = Prazo::em(std::chrono::seconds(5));
  for (size_t lidos = 0;; ++lidos) {
    EXIGIR(lidos <= n);
    auto p = leitor.ler(prazo);
    if (!p) {
      EXIGIR(!p.error().texto.empty());
      return 0;
    }
    EXIGIR(p->corpo.size() <= maiorPacoteMqtt);
    if (p->classe() != mqttPublish) continue;
    if (auto pub = lerPublish(*p)) {
      const char* ini = p->corpo.data();
      const char* fim = ini + p->corpo.size();
      EXIGIR(pub->topico.data() >= ini && pub->topico.data() + pub->topico.size() <= fim);
      EXIGIR(pub->carga.data() >= ini && pub->carga.data() + pub->carga.size() <= fim);
    }
  }
}
