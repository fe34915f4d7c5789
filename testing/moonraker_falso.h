#pragma once
// A Moonraker server in front of a Klipper printer, as its web API answers,
// HTTP and its WebSocket on one port:
//   GET  /printer/objects/query?a&b+c   the asked objects that exist
//   GET  /printer/objects/list          the objects' names (or the list set)
//   GET  /server/files/metadata?filename=...
//   GET  /server/files/gcodes/<path>    the files set (thumbnails)
//   GET  /server/webcams/list
//   POST /printer/print/pause|resume|cancel   print_stats.state follows
//   POST /printer/gcode/script          SET_PIN and SET_LED change their object
//   GET  /websocket                     JSON-RPC 2.0 over a WebSocket
// With an API key set, every request needs it in X-Api-Key (401 otherwise).
// Everything received is on record: the HTTP requests through http(), the
// WebSocket openings and messages here.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/impressora_falsa.h"
#include "zarvelo/core/json.h"

namespace zarvelo::teste {

class MoonrakerFalso {
 public:
  enum class Ws {
    responde,  // answers each request with its id and "ok"
    mudo,      // takes the opening, then never answers
    semAbrir,  // takes the connection and never answers its opening
    recusa,    // 404 to the opening
  };

  explicit MoonrakerFalso(std::string chave = "", size_t trabalhadores = 16);
  ~MoonrakerFalso();

  ImpressoraFalsa& http() { return http_; }
  std::string ip() const { return http_.ip(); }
  int porta() const { return http_.porta(); }

  // Klipper objects by full name ("print_stats", "output_pin caselight").
  void objeto(const std::string& nome, Json estado);
  void semObjetos();
  // What the object list answers; without it, the names of the objects set.
  void lista(std::optional<std::vector<std::string>> nomes);
  // The metadata of a file (the `result` object); unknown files answer 404.
  void metadados(const std::string& arquivo, Json result);
  // A file under the gcodes folder, by its path there (unescaped).
  void arquivo(const std::string& caminho, std::string bytes, std::string tipo = "image/png");
  // The `webcams` list.
  void webcams(Json lista);
  void websocket(Ws jeito);

  // The G-code lines received, in order.
  std::vector<std::string> scripts() const;
  // The WebSocket openings received, and the messages that came over them.
  std::vector<PedidoRecebido> aberturasDoWs() const;
  std::vector<Json> mensagensDoWs() const;

 private:
  std::optional<RespostaDaImpressora> semChave(const PedidoRecebido& p) const;
  void atenderWs(int fd, const PedidoRecebido& p);
  void executar(const std::string& linha);

  std::string chave_;
  mutable std::mutex m_;
  std::map<std::string, Json> objetos_;
  std::optional<std::vector<std::string>> lista_;
  std::map<std::string, Json> metadados_;
  Json webcams_ = Json::array();
  Ws ws_ = Ws::responde;
  std::vector<PedidoRecebido> aberturas_;
  std::vector<Json> mensagens_;
  ImpressoraFalsa http_;  // last: it stops before the state its answers read goes away
};

}  // namespace zarvelo::teste
