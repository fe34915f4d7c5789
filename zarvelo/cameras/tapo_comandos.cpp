#include "zarvelo/cameras/tapo_comandos.h"

#include <httplib.h>

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "zarvelo/cameras/cameras.h"
#include "zarvelo/cameras/tapo_controle.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/respostas.h"

namespace zarvelo {

namespace {

struct ControleDaTapo {
  std::string_view nome;
  std::vector<std::string_view> valores;  // empty: any value, ignored
  std::function<Json(const std::string&)> pedido;
};

Json pedidoTapo(std::string_view metodo, Json params) {
  return Json{{"method", std::string(metodo)}, {"params", std::move(params)}};
}

const std::vector<ControleDaTapo>& controles() {
  static const std::vector<ControleDaTapo> t = {
      {"led",
       {"on", "off"},
       [](const std::string& v) {
         return pedidoTapo("setLedStatus", {{"led", {{"config", {{"enabled", v}}}}}});
       }},
      {"privacidade",
       {"on", "off"},
       [](const std::string& v) {
         return pedidoTapo("setLensMaskConfig", {{"lens_mask", {{"lens_mask_info", {{"enabled", v}}}}}});
       }},
      {"noturna",
       {"auto", "on", "off"},
       [](const std::string& v) {
         return pedidoTapo("setLightFrequencyInfo", {{"image", {{"common", {{"inf_type", v}}}}}});
       }},
      {"seguir",
       {"on", "off"},
       [](const std::string& v) {
         return pedidoTapo("setTargetTrackConfig", {{"target_track", {{"target_track_info", {{"enabled", v}}}}}});
       }},
      {"alarme",
       {"start", "stop"},
       [](const std::string& v) {
         return pedidoTapo("do", {{"msg_alarm", {{"manual_msg_alarm", {{"action", v}}}}}});
       }},
      {"reiniciar",
       {},
       [](const std::string&) {
         return pedidoTapo("rebootDevice", {{"system", {{"reboot", "null"}}}});
       }},
      {"ler", {}, nullptr},
  };
  return t;
}

struct LeituraDaTapo {
  std::string_view metodo, grupo, nome;  // params: grupo → name; the value at result → grupo → nome → campo
  bool lista;
  std::string_view campo, chave;
};
constexpr LeituraDaTapo leituras[] = {
    {"getLedStatus", "led", "config", true, "enabled", "led"},
    {"getLensMaskConfig", "lens_mask", "lens_mask_info", true, "enabled", "privacidade"},
    {"getLightFrequencyInfo", "image", "common", false, "inf_type", "noturna"},
    {"getTargetTrackConfig", "target_track", "target_track_info", true, "enabled", "seguir"},
};

Resultado<std::string> lerTapo(const CameraCfg& cam) {
  std::vector<Json> pedidos;
  for (const auto& l : leituras) {
    Json nome = l.lista ? Json::array({std::string(l.nome)}) : Json(std::string(l.nome));
    pedidos.push_back(pedidoTapo(l.metodo, {{std::string(l.grupo), {{"name", std::move(nome)}}}}));
  }
  auto r = conversarTapo(pedidos, cam);
  if (!r) return falha(r.error());
  Json estados = Json::object();
  for (size_t i = 0; i < std::size(leituras); ++i) {
    const Json& a = (*r)[i];
    if (codigoDe(a) != 0) continue;
    std::string v = textoEm(a, {"result", leituras[i].grupo, leituras[i].nome, leituras[i].campo});
    if (!v.empty()) estados[std::string(leituras[i].chave)] = std::move(v);
  }
  estados["alarme"] = "sim";
  return escreverJson(estados);
}

}  // namespace

Resultado<std::string> controlarTapo(const std::string& chave, const std::string& texto) {
  const Config cfg = copiaDaConfig();
  const CameraCfg* cam = nullptr;
  for (const auto& k : cfg.cameras)
    if (k.chave == chave) {
      cam = &k;
      break;
    }
  if (!cam) return falha("câmera não encontrada neste servidor");
  const size_t dp = texto.find(':');
  const std::string nome = texto.substr(0, dp);
  const std::string valor = dp == std::string::npos ? std::string() : texto.substr(dp + 1);
  const ControleDaTapo* c = nullptr;
  for (const auto& k : controles())
    if (k.nome == nome) c = &k;
  if (!c) return falha("controle da Tapo que o programa não conhece");
  if (!c->valores.empty() && std::find(c->valores.begin(), c->valores.end(), valor) == c->valores.end())
    return falha("valor que a câmera não conhece");
  if (!c->pedido) return lerTapo(*cam);
  auto r = conversarTapo({c->pedido(valor)}, *cam);
  if (!r) return falha(r.error());
  if (int cod = codigoDe(r->at(0)); cod != 0) return falha(erroDaTapo(cod));
  if (nome == "reiniciar") {
    esquecerSessaoTapo(chave);
    return std::string("a câmera está reiniciando: volta em cerca de 1 minuto");
  }
  return std::string("feito");
}

void camTapoNaTela(httplib::Response& res, const std::string& chave, const std::string& cmd, bool podeConfigurar) {
  // Refusals read like every other error of the farm API.
  if (cmd.substr(0, cmd.find(':')) != "ler" && !podeConfigurar)
    return responderErro(res, 403, "sem permissão para mexer na câmera");
  auto r = controlarTapo(chave, cmd);
  if (!r) return responderErro(res, 502, r.error().texto);
  res.status = 200;
  res.set_content(escreverJson(Json{{"texto", *r}}), "application/json; charset=utf-8");
}

}  // namespace zarvelo
