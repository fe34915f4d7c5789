#include "testing/moonraker_falso.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/servidor_ws.h"
#include "zarvelo/core/texto.h"

namespace zarvelo::teste {

namespace {

RespostaDaImpressora resultado(Json r) { return RespostaDaImpressora::json(200, Json{{"result", std::move(r)}}); }

void escreverTudo(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

MoonrakerFalso::MoonrakerFalso(std::string chave, size_t trabalhadores)
    : chave_(std::move(chave)), http_(trabalhadores) {
  http_.responder("GET", "/printer/objects/query", [this](const PedidoRecebido& p) {
    if (auto r = semChave(p)) return *r;
    Json status = Json::object();
    std::lock_guard g(m_);
    for (const auto& par : dividir(p.consulta, '&')) {
      std::string nome = httplib::detail::decode_url(par.substr(0, par.find('=')), true);
      if (auto it = objetos_.find(nome); it != objetos_.end()) status[nome] = it->second;
    }
    return resultado({{"eventtime", 5000.25}, {"status", status}});
  });
  http_.responder("GET", "/printer/objects/list", [this](const PedidoRecebido& p) {
    if (auto r = semChave(p)) return *r;
    std::lock_guard g(m_);
    std::vector<std::string> nomes;
    if (lista_)
      nomes = *lista_;
    else
      for (const auto& [k, v] : objetos_) nomes.push_back(k);
    return resultado({{"objects", nomes}});
  });
  http_.responder("GET", "/server/files/metadata", [this](const PedidoRecebido& p) {
    if (auto r = semChave(p)) return *r;
    std::string arquivo = p.parametro("filename");
    std::lock_guard g(m_);
    auto it = metadados_.find(arquivo);
    if (it == metadados_.end())
      return RespostaDaImpressora::json(
          404, {{"error", {{"code", 404}, {"message", "Metadata not available for <" + arquivo + ">"}}}});
    return resultado(it->second);
  });
  http_.responder("GET", "/server/webcams/list", [this](const PedidoRecebido& p) {
    if (auto r = semChave(p)) return *r;
    std::lock_guard g(m_);
    return resultado({{"webcams", webcams_}});
  });
  // The print's state follows the commands, as Klipper's would.
  for (auto [acao, estado] :
       {std::pair{"pause", "paused"}, std::pair{"resume", "printing"}, std::pair{"cancel", "cancelled"}})
    http_.responder("POST", std::string("/printer/print/") + acao, [this, estado](const PedidoRecebido& p) {
      if (auto r = semChave(p)) return *r;
      std::lock_guard g(m_);
      if (auto it = objetos_.find("print_stats"); it != objetos_.end() && it->second.is_object())
        it->second["state"] = estado;
      return resultado("ok");
    });
  http_.responder("POST", "/printer/gcode/script", [this](const PedidoRecebido& p) {
    if (auto r = semChave(p)) return *r;
    Json j = p.json();
    if (j.is_object() && j.contains("script") && j["script"].is_string()) executar(j["script"].get<std::string>());
    return resultado("ok");
  });
  http_.tomarConexao("GET", "/websocket", [this](int fd, const PedidoRecebido& p) { atenderWs(fd, p); });
}

MoonrakerFalso::~MoonrakerFalso() = default;

// httplib drops a header whose value is empty, so a missing key reads as the
// empty one here; EscutaCrua shows what really went out.
std::optional<RespostaDaImpressora> MoonrakerFalso::semChave(const PedidoRecebido& p) const {
  if (chave_.empty() || p.cabecalho("X-Api-Key") == chave_) return std::nullopt;
  return RespostaDaImpressora::json(401, {{"error", {{"code", 401}, {"message", "Unauthorized"}}}});
}

void MoonrakerFalso::atenderWs(int fd, const PedidoRecebido& p) {
  Ws jeito;
  {
    std::lock_guard g(m_);
    aberturas_.push_back(p);
    jeito = ws_;
  }
  if (semChave(p) || jeito == Ws::recusa) {
    escreverTudo(fd, semChave(p) ? "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                 : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(fd);
    return;
  }
  if (jeito == Ws::semAbrir) {
    // Until the client leaves or the fake stops (which shuts the socket).
    timeval espera{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &espera, sizeof espera);
    char buf[512];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
    return;
  }
  JeitoDoWs j;
  j.responder = [this, jeito](const std::string& m) -> std::optional<std::string> {
    auto lido = analisarJson(m);
    Json v = lido ? *lido : Json();
    {
      std::lock_guard g(m_);
      mensagens_.push_back(v);
    }
    if (jeito == Ws::mudo) return std::nullopt;
    Json id = v.is_object() && v.contains("id") ? v["id"] : Json();
    return escreverJson(Json{{"jsonrpc", "2.0"}, {"result", "ok"}, {"id", id}});
  };
  servirWs(fd, &p, j);
}

// SET_PIN PIN=<nome> VALUE=<v> and SET_LED LED=<nome> RED=<v> ... change
// the state of the object of that name; other lines change nothing.
void MoonrakerFalso::executar(const std::string& linha) {
  auto palavras = dividir(linha, ' ');
  if (palavras.size() < 3) return;
  auto valor = [&](const std::string& chave) -> std::optional<double> {
    for (const auto& w : palavras)
      if (comecaCom(w, chave + "=")) return std::atof(w.c_str() + chave.size() + 1);
    return std::nullopt;
  };
  std::lock_guard g(m_);
  if (palavras[0] == "SET_PIN" && comecaCom(palavras[1], "PIN=")) {
    if (auto v = valor("VALUE")) objetos_["output_pin " + palavras[1].substr(4)] = {{"value", *v}};
  } else if (palavras[0] == "SET_LED" && comecaCom(palavras[1], "LED=")) {
    const std::string nome = palavras[1].substr(4);
    for (auto& [k, v] : objetos_)
      if (terminaCom(k, " " + nome))
        v = {{"color_data",
              {{valor("RED").value_or(0), valor("GREEN").value_or(0), valor("BLUE").value_or(0),
                valor("WHITE").value_or(0)}}}};
  }
}

void MoonrakerFalso::objeto(const std::string& nome, Json estado) {
  std::lock_guard g(m_);
  objetos_[nome] = std::move(estado);
}

void MoonrakerFalso::semObjetos() {
  std::lock_guard g(m_);
  objetos_.clear();
}

void MoonrakerFalso::lista(std::optional<std::vector<std::string>> nomes) {
  std::lock_guard g(m_);
  lista_ = std::move(nomes);
}

void MoonrakerFalso::metadados(const std::string& arquivo, Json result) {
  std::lock_guard g(m_);
  metadados_[arquivo] = std::move(result);
}

void MoonrakerFalso::arquivo(const std::string& caminho, std::string bytes, std::string tipo) {
  http_.responder("GET", "/server/files/gcodes/" + caminho,
                  [this, bytes = std::move(bytes), tipo = std::move(tipo)](const PedidoRecebido& p) {
                    if (auto r = semChave(p)) return *r;
                    return RespostaDaImpressora::texto(200, bytes, tipo);
                  });
}

void MoonrakerFalso::webcams(Json lista) {
  std::lock_guard g(m_);
  webcams_ = std::move(lista);
}

void MoonrakerFalso::websocket(Ws jeito) {
  std::lock_guard g(m_);
  ws_ = jeito;
}

std::vector<std::string> MoonrakerFalso::scripts() const {
  std::vector<std::string> r;
  for (const auto& p : http_.pedidos("POST", "/printer/gcode/script")) {
    Json j = p.json();
    r.push_back(j.is_object() && j.contains("script") && j["script"].is_string() ? j["script"].get<std::string>() : "");
  }
  return r;
}

std::vector<PedidoRecebido> MoonrakerFalso::aberturasDoWs() const {
  std::lock_guard g(m_);
  return aberturas_;
}

std::vector<Json> MoonrakerFalso::mensagensDoWs() const {
  std::lock_guard g(m_);
  return mensagens_;
}

}  // namespace zarvelo::teste
