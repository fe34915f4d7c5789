#include "testing/controlador_falso.h"

#include <httplib.h>

#include <optional>

#include "zarvelo/core/texto.h"

namespace zarvelo::teste {

ControladorFalso::ControladorFalso(OpcoesDoControlador o) : ServidorFalso(8, o.certificado, o.chave), o_(std::move(o)) {
  escutar(o_.endereco, o_.porta, [this](const httplib::Request& req, httplib::Response& res) {
    PedidoRecebido p = pedidoDe(req);
    auto responder = [&res](const RespostaFalsa& r) {
      res.status = r.status;
      for (const auto& [k, v] : r.cabecalhos) res.set_header(k, v);
      res.set_content(r.corpo, r.tipo.c_str());
    };
    auto json = [&](int status, const Json& j) { responder(RespostaFalsa::json(status, j)); };

    std::unique_lock lk(m_);
    pedidos_.push_back(p);
    cv_.notify_all();
    for (const auto& [chave, r] : roteiros_)
      if (chave.first == p.metodo && chave.second == p.caminho) {
        RespostaFalsa copia = r;
        lk.unlock();
        return responder(copia);
      }

    if (p.metodo == "GET" && p.caminho == "/api/info")
      return json(200, {{"errorCode", 0},
                        {"msg", "Success."},
                        {"result",
                         {{"omadacId", o_.omadacId},
                          {"controllerVer", "5.13.30"},
                          {"apiVer", "3"},
                          {"configured", true},
                          {"type", 1}}}});
    if (p.metodo == "POST" && p.caminho == "/openapi/authorize/token") {
      const Json b = p.json();
      if (p.parametro("grant_type") != "client_credentials" || !b.is_object() ||
          b.value("client_id", "") != o_.cliente || b.value("client_secret", "") != o_.segredo ||
          b.value("omadacId", "") != o_.omadacId)
        return json(200, {{"errorCode", -44106}, {"msg", "The client id or client secret is invalid."}});
      ++tokens_;
      return json(200, {{"errorCode", 0},
                        {"msg", "Open API Get Access Token successfully."},
                        {"result",
                         {{"accessToken", "AT-" + std::to_string(tokens_)},
                          {"tokenType", "bearer"},
                          {"expiresIn", o_.expiresIn},
                          {"refreshToken", "RT-" + std::to_string(tokens_)}}}});
    }
    if (comecaCom(p.caminho, "/openapi/")) {
      const std::string a = p.cabecalho("Authorization");
      int n = 0;
      if (comecaCom(a, "AccessToken=AT-")) n = std::atoi(a.c_str() + 15);
      if (sempre_ || n < validosDesde_ || n > tokens_) {
        if (recusa_ == Recusa::status401) return json(401, {{"errorCode", -44112}, {"msg", "token inválido"}});
        return json(200, {{"errorCode", -44112}, {"msg", "The access token has expired."}});
      }
      return json(200, {{"errorCode", 0}, {"msg", "Success."}, {"result", {{"alvo", p.alvo}, {"corpo", p.corpo}}}});
    }
    json(404, {{"errorCode", -1}, {"msg", "não há"}});
  });
}

ControladorFalso::~ControladorFalso() { parar(); }

void ControladorFalso::expirarTokens(Recusa comoRecusa) {
  std::lock_guard g(m_);
  validosDesde_ = tokens_ + 1;
  recusa_ = comoRecusa;
}

void ControladorFalso::recusarSempre(bool sim) {
  std::lock_guard g(m_);
  sempre_ = sim;
}

void ControladorFalso::expiresIn(int64_t segundos) {
  std::lock_guard g(m_);
  o_.expiresIn = segundos;
}

void ControladorFalso::responder(const std::string& metodo, const std::string& caminho, RespostaFalsa r) {
  std::lock_guard g(m_);
  roteiros_.push_back({{metodo, caminho}, std::move(r)});
}

int ControladorFalso::tokensDados() const {
  std::lock_guard g(m_);
  return tokens_;
}

}  // namespace zarvelo::teste
