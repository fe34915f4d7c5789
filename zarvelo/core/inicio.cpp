#include "zarvelo/core/inicio.h"

#include <cstdlib>

#include "zarvelo/core/http.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {

int portaDaTela() {
  if (const char* v = std::getenv("ZARVELO_PORTA_TELA")) {
    char* fim = nullptr;
    long p = std::strtol(v, &fim, 10);
    if (fim != v && *fim == '\0' && p > 0 && p < 65536) return static_cast<int>(p);
  }
  return 47820;
}

bool ehFilho() {
  const char* v = std::getenv("ZARVELO_FILHO");
  return v && std::string_view(v) == "1";
}

std::string enderecoDaTela(const Config& c) {
  return "http://127.0.0.1:" + std::to_string(portaDaTela()) + "/" + c.segredo + "/";
}

Resultado<std::string> pedirATela(std::string_view caminho, std::chrono::milliseconds limite, std::size_t maximo) {
  // The local port never redirects; each request brings its own limit.
  static const ClienteHttp cliente(OpcoesHttp{.redirecionar = Redirecionar::nunca});
  PedidoHttp p;
  p.url = "http://127.0.0.1:" + std::to_string(portaDaTela()) + std::string(caminho);
  p.limite = limite;
  std::string corpo;
  p.aoReceber = [&](std::string_view pedaco) {
    corpo.append(pedaco.substr(0, maximo - corpo.size()));
    return corpo.size() < maximo;  // enough read: the rest is not waited for
  };
  auto r = cliente.fazer(p);
  if (!r && !(r.error().tipo == TipoDeErro::cancelado && corpo.size() >= maximo)) return falha(r.error());
  return corpo;
}

bool vivo() {
  auto r = pedirATela("/vivo", 2s, 200);
  return r && comecaCom(*r, "zarvelo");
}

}  // namespace zarvelo
