#pragma once
// A Bambu printer for tests, as a client of a real broker (testing/mosquitto.h):
// it logs in as the printer does, listens on "device/<serie>/request" and
// answers on "device/<serie>/report": the full state for "pushall", pause,
// resume and stop with their answers (or a refusal the test sets), and the
// chamber light. It speaks through the program's own MQTT packets, so the
// broker in between checks both sides' bytes.
//
// Header only: the tests and benchmarks that use it link the printers' folder.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zarvelo/core/json.h"
#include "zarvelo/core/tls.h"
#include "zarvelo/printers/bambu_mqtt.h"

namespace zarvelo::teste {

class ImpressoraBambuFalsa {
 public:
  ImpressoraBambuFalsa(int portaDoBroker, std::string serie, std::string codigo, Json print)
      : serie_(std::move(serie)), print_(std::move(print)) {
    OpcoesTls o;
    o.conferir = ConferenciaTls::nenhuma();
    auto l = discarTls("127.0.0.1", portaDoBroker, Prazo::em(std::chrono::seconds(5)), o);
    if (!l) return;
    ligacao_ = std::make_unique<LigacaoTls>(std::move(*l));
    const auto p = Prazo::em(std::chrono::seconds(5));
    if (!ligacao_->escrever(pacoteConnect("impressora-" + serie_, "bblp", codigo, 60), p)) return;
    leitor_ = std::make_unique<LeitorMqtt>(*ligacao_);
    auto ack = leitor_->ler(p);
    if (!ack || ack->classe() != mqttConnack || ack->corpo.size() < 2 || ack->corpo[1] != 0) return;
    if (!ligacao_->escrever(pacoteSubscribe(1, "device/" + serie_ + "/request"), p)) return;
    auto sub = leitor_->ler(p);  // SUBACK: from here on requests reach us
    if (!sub || sub->classe() != mqttSuback) return;
    pronta_ = true;
    fio_ = std::jthread([this](std::stop_token st) { servir(st); });
  }
  ~ImpressoraBambuFalsa() {
    fio_.request_stop();
    if (ligacao_) ligacao_->acordar();
  }

  bool pronta() const { return pronta_; }

  // The answer to a print command: `result` and `reason` ("success" and none by default).
  void responder(const std::string& comando, std::string resultado, std::string motivo = {}) {
    std::lock_guard g(m_);
    respostas_[comando] = {std::move(resultado), std::move(motivo)};
  }
  // A command answered with these bytes as they stand (a hostile printer's answer).
  void responderCru(const std::string& comando, std::string carga) {
    std::lock_guard g(m_);
    crus_[comando] = std::move(carga);
  }
  // Commands the printer takes and never answers.
  void calar(const std::string& comando) {
    std::lock_guard g(m_);
    calados_.push_back(comando);
  }
  // Merges members into the printer's own state and pushes them as a report.
  bool mudar(const Json& membros) {
    Json r;
    {
      std::lock_guard g(m_);
      for (auto it = membros.begin(); it != membros.end(); ++it) print_[it.key()] = it.value();
      r = membros;
    }
    r["command"] = "push_status";
    return publicar(Json{{"print", r}});
  }
  bool publicar(const Json& mensagem) { return publicarCru(mensagem.dump()); }
  // A report of any bytes: not JSON, not UTF-8, nested without end.
  bool publicarCru(const std::string& carga) {
    return ligacao_ &&
           ligacao_->escrever(pacotePublish("device/" + serie_ + "/report", carga), Prazo::em(std::chrono::seconds(5)));
  }
  // What a hostile printer floods its reports with:
  enum class Inundacao {
    chaves,        // `print` objects of 50 keys never seen before
    textos,        // a 7 MB text under a new key
    textosNoTeto,  // a 1 MB text under a new key: just under the link's cap
    relatorios,    // small valid reports: {"nozzle_temper": n}
  };
  static Json relatorioDaInundacao(Inundacao jeito, uint64_t n) {
    Json p = Json::object();
    const std::string k = std::to_string(n);
    if (jeito == Inundacao::chaves)
      for (int i = 0; i < 50; ++i) p["chave_" + k + "_" + std::to_string(i)] = i;
    else if (jeito == Inundacao::textos || jeito == Inundacao::textosNoTeto)
      p["texto_" + k] = std::string(jeito == Inundacao::textos ? 7'000'000 : 1'000'000, 'a');
    else
      p["nozzle_temper"] = n;
    p["command"] = "push_status";
    return Json{{"print", p}};
  }
  // Publishes `quantos` flood reports as fast as the broker takes them; false
  // at the first that could not be written.
  bool inundar(Inundacao jeito, uint64_t quantos) {
    for (uint64_t n = 0; n < quantos; ++n)
      if (!publicar(relatorioDaInundacao(jeito, n))) return false;
    return true;
  }
  // Every request received, in order.
  std::vector<Json> pedidos() {
    std::lock_guard g(m_);
    return pedidos_;
  }
  Json estado() {
    std::lock_guard g(m_);
    return print_;
  }

 private:
  void servir(std::stop_token st) {
    while (!st.stop_requested()) {
      // A printer left alone for a while keeps its link: the broker drops a
      // client silent for one and a half times its keep-alive (60 s).
      auto pk = leitor_->ler(Prazo::em(std::chrono::seconds(30), st));
      if (!pk && pk.error().tipo == TipoDeErro::prazo && !st.stop_requested() &&
          ligacao_->escrever(pacotePingreq(), Prazo::em(std::chrono::seconds(5))))
        continue;
      if (!pk) return;
      if (pk->classe() != mqttPublish) continue;
      auto pub = lerPublish(*pk);
      if (!pub) continue;
      Json j = Json::parse(pub->carga, nullptr, false);
      if (!j.is_object()) continue;
      {
        std::lock_guard g(m_);
        pedidos_.push_back(j);
      }
      atender(j);
    }
  }

  void atender(const Json& j) {
    if (j.contains("pushing") && j["pushing"].value("command", "") == "pushall") {
      Json tudo = estado();
      tudo["command"] = "push_status";
      publicar(Json{{"print", tudo}});
      return;
    }
    if (j.contains("system") && j["system"].value("command", "") == "ledctrl") {
      mudar(Json{
          {"lights_report", Json::array({{{"node", "chamber_light"}, {"mode", j["system"].value("led_mode", "")}}})}});
      return;
    }
    if (!j.contains("print")) return;
    const std::string comando = j["print"].value("command", "");
    std::pair<std::string, std::string> resposta{"success", ""};
    std::optional<std::string> cru;
    {
      std::lock_guard g(m_);
      for (const auto& c : calados_)
        if (c == comando) return;
      if (auto it = respostas_.find(comando); it != respostas_.end()) resposta = it->second;
      if (auto it = crus_.find(comando); it != crus_.end()) cru = it->second;
    }
    if (cru) {
      publicarCru(*cru);
      return;
    }
    Json r{{"command", comando}, {"result", resposta.first}, {"sequence_id", "0"}};
    if (!resposta.second.empty()) r["reason"] = resposta.second;
    publicar(Json{{"print", r}});
    if (resposta.first != "success") return;
    static const std::map<std::string, std::string> estados{
        {"pause", "PAUSE"}, {"resume", "RUNNING"}, {"stop", "FAILED"}};
    if (auto it = estados.find(comando); it != estados.end()) mudar(Json{{"gcode_state", it->second}});
  }

  std::string serie_;
  std::unique_ptr<LigacaoTls> ligacao_;
  std::unique_ptr<LeitorMqtt> leitor_;
  bool pronta_ = false;
  std::mutex m_;
  Json print_;
  std::map<std::string, std::pair<std::string, std::string>> respostas_;
  std::vector<std::string> calados_;
  std::map<std::string, std::string> crus_;
  std::vector<Json> pedidos_;
  std::jthread fio_;
};

}  // namespace zarvelo::teste
