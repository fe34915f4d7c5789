#pragma once
// A fake of the portal's HTTP API on 127.0.0.1. It answers the pairing, the
// long poll, the device presentation, the reading posts, the saved device list,
// the cloud list and the Bambu login tickets the way the portal does,
// lets a test script any method and path, records every request, and can hold
// requests open (a long poll with no news) until the test releases them.
//
// Paths that need a paired computer answer 401 unless `X-Estacao` carries a
// key the fake issued (by a confirmed code) or was told to accept.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/servidor_falso.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/relogio.h"

namespace zarvelo::teste {

struct RespostaFalsa {
  int status = 200;
  std::string corpo;
  std::string tipo = "application/json";
  std::vector<std::pair<std::string, std::string>> cabecalhos;
  bool segurar = false;     // wait for soltar() before answering
  bool pelaMetade = false;  // send the headers and half the body, then wait for soltar() for the rest
  bool cortado = false;     // announce the whole length, send half the body, then drop the connection

  static RespostaFalsa json(int status, const Json& corpo);
  static RespostaFalsa redirecionar(int status, std::string destino);
  // A hostile 200: `antes` + `chave` nested `fundo` deep + `depois` (see json_hostil.h).
  static RespostaFalsa fundo(std::string_view antes, std::string_view chave, size_t fundo, std::string_view depois);
};

using Roteiro = std::function<RespostaFalsa(const PedidoRecebido&)>;

class PortalFalso : public ServidorFalso {
 public:
  explicit PortalFalso(int porta = 0);  // 0: a free port
  // Over TLS with that certificate and key (PEM files).
  PortalFalso(int porta, const std::string& certificado, const std::string& chave);
  ~PortalFalso();
  PortalFalso(const PortalFalso&) = delete;
  PortalFalso& operator=(const PortalFalso&) = delete;

  // --- scripts: they win over the portal's own answers --------------------------
  void responder(const std::string& metodo, const std::string& caminho, RespostaFalsa r);
  void responder(const std::string& metodo, const std::string& caminho, Roteiro f);
  void esquecerRoteiros();

  // The record of requests: pedidos(), esperarPedidos(), limparPedidos().

  // --- holding ---------------------------------------------------------------
  // Every request to this method and path waits until soltar().
  void segurar(const std::string& metodo, const std::string& caminho);
  void naoSegurar(const std::string& metodo, const std::string& caminho);
  size_t segurados() const;
  bool esperarSegurados(size_t n, std::chrono::milliseconds limite = std::chrono::milliseconds(5000)) const;
  // Lets every held request go on: with `r` they get it, else their usual answer.
  void soltar(std::optional<RespostaFalsa> r = std::nullopt);

  // --- the portal's own state ------------------------------------------------
  struct Codigo {
    std::string codigo, segredo, link;
    int64_t valeMin = 15;
    bool confirmado = false;
    std::string chave, nome, conta;
  };
  // The next code answer uses this secret and validity (by default a random
  // secret and 15 minutes).
  void proximoSegredo(std::string segredo);
  void proximoValeMin(int64_t minutos);
  std::vector<Codigo> codigos() const;
  // The user confirms a code in the portal: it gets a key (or `chave`, as given).
  bool confirmar(const std::string& codigo, std::string nome = "Balcão", std::string conta = "Oficina Teste",
                 std::optional<std::string> chave = std::nullopt);
  void aceitarChave(const std::string& chave);
  void revogarChave(const std::string& chave);
  // The computer's devices as the portal lists them (confirmation and long poll).
  // A presented device that the list lacks is added to it with a new id.
  void aparelhos(Json lista);
  Json aparelhos() const;
  // The portal ids someone watches now (long poll and reading-post answers).
  void olhando(Json ids);
  void nomeDoComputador(std::string nome);
  // GET /farm-api/guardadas: the saved list; null answers 404.
  void listaGuardada(Json lista);
  // GET /farm-api/nuvem: the `bambu` list.
  void nuvem(Json lista);
  // POST /farm-api/bambu-ticket: a ticket accepted here links the account once
  // ({ok: true, texto, volta}); any other ticket answers ok false.
  void aceitarTicketDaBambu(const std::string& ticket, std::string volta = "");
  // GET /farm-api/comandos hands out the queued work, one answer per poll, and
  // an answer with nothing to do once the queue is empty. Command results
  // (/farm-api/comando-feito), images (/farm-api/imagem), telemetry batches
  // (/farm-api/telemetria) and curves (/farm-api/curva) are taken with 200 and `ok`.
  void trabalho(Json resposta);
  static Json semTrabalho();
  // One poll answer whose `webrtc` list holds this live-view or talk offer
  // ({id, chave, oferta, fala}); queued like any other work.
  void ofertaWebRTC(Json pedido);
  // POST /farm-api/webrtc-resposta is taken with 200; the bodies as they
  // came, and a wait (really, up to `limite`) for the one of request `id`.
  std::vector<Json> respostasWebRTC() const;
  std::optional<Json> esperarRespostaWebRTC(int64_t id,
                                            std::chrono::milliseconds limite = std::chrono::milliseconds(20000)) const;
  // POST /farm-api/impressoras (the farm sync) gets this answer; {"ok": true} by default.
  void respostaDaFarm(Json resposta);
  // GET /farm-api/acessos: the `acessos` list of local farm-screen accounts.
  void acessos(Json lista);
  // GET /downloads/brontel/versao.json: this version file (null answers 404);
  // GET /downloads/brontel/baixar: these bytes (none answers 404). Both need no key.
  void versaoPublicada(Json versao);
  void instalador(std::optional<std::string> bytes);
  // GET /farm-api/equipamentos: the account's equipment (objects with `id` and
  // `nome`) and the links made so far; POST /farm-api/ligar-equipamento links a
  // key to one of them (0 undoes the link) and answers `ok`, `texto` and `nome`.
  void equipamentos(Json lista);
  Json ligadas() const;

 private:
  RespostaFalsa atender(const PedidoRecebido& p);
  void comecar(int porta);
  RespostaFalsa proprio(const PedidoRecebido& p);
  bool pago(const PedidoRecebido& p) const;         // X-Estacao is a known key (m_ held)
  RespostaFalsa apresentado(const Json& aparelho);  // m_ held
  bool esperarSoltura(std::unique_lock<std::mutex>& lk);
  bool confirmarJaTravado(const std::string& codigo, std::string nome, std::string conta,
                          std::optional<std::string> chave);

  std::map<std::pair<std::string, std::string>, Roteiro> roteiros_;
  std::set<std::pair<std::string, std::string>> segurar_;
  size_t segurados_ = 0;
  uint64_t solturas_ = 0;
  std::optional<RespostaFalsa> respostaDaSoltura_;

  std::vector<Codigo> codigos_;
  std::string proximoSegredo_;
  int64_t proximoValeMin_ = 15;
  std::set<std::string> chaves_;
  Json aparelhos_ = Json::array();
  Json olhando_ = Json::array();
  int64_t proximoAparelho_ = 101;
  std::string nomeDoComputador_ = "Balcão";
  Json guardada_;
  Json nuvem_ = Json::array();
  std::map<std::string, std::string> ticketsDaBambu_;  // ticket → volta
  std::deque<Json> trabalho_;
  Json respostaDaFarm_ = Json{{"ok", true}};
  Json acessos_ = Json::array();
  Json versao_;
  std::optional<std::string> instalador_;
  Json equipamentos_ = Json::array();
  Json ligadas_ = Json::object();
};

// What a test of the portal link stands on: BALANCA_PORTAL at the fake, the
// configuration read afresh from the test's folder, an empty screen log; all
// undone at the end. Make it after the test's Ambiente.
class NoPortalFalso {
 public:
  explicit NoPortalFalso(const PortalFalso& f);
  ~NoPortalFalso();
  NoPortalFalso(const NoPortalFalso&) = delete;
  NoPortalFalso& operator=(const NoPortalFalso&) = delete;
};

// Pairs this computer with the fake under `chave`, as a confirmed code would.
void parearNoFalso(PortalFalso& f, const std::string& chave);

}  // namespace zarvelo::teste
