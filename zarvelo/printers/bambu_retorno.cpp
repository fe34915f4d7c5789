#include "zarvelo/printers/bambu_retorno.h"

#include <fmt/format.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>

#include "zarvelo/core/config.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/servidor.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

constexpr auto esperaPelaPorta = std::chrono::seconds(30);

// A JavaScript string literal's inside, safe in a <script> block: no quote,
// backslash or line end closes it, and no "</script" or "<!--" can form.
std::string escaparJs(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // U+2028 and U+2029 (E2 80 A8/A9) end a line inside older engines' strings.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      r += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (c < 0x20 || c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 0x7F) {
      r += fmt::format("\\u{:04X}", c);
    } else {
      r += static_cast<char>(c);
    }
  }
  return r;
}

bool ehEnderecoWeb(std::string_view s) { return comecaComSemCaixa(s, "http://") || comecaComSemCaixa(s, "https://"); }

OpcoesDoServidor opcoesDoRetorno() {
  OpcoesDoServidor o;
  o.nome = "retorno da Bambu";
  // One browser at a time comes back here: small limits everywhere.
  o.maxFios = 4;
  o.maxFila = 16;
  o.maxConexoes = 32;
  o.maxCorpo = 1 << 10;
  o.maxCabecalhos = 50;
  o.maxCabeca = 8 << 10;
  o.maxCorposNaFrente = 16 << 10;
  o.limiteCabeca = std::chrono::seconds(5);
  o.limiteEscrita = std::chrono::seconds(5);
  o.ociosa = std::chrono::seconds(5);
  o.maxPedidosPorConexao = 10;
  return o;
}

void responderCurto(httplib::Response& res, int status, const char* texto) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(texto, "text/plain; charset=utf-8");
}

// One server for every address still missing; those it could not take are
// tried again later with another server.
std::unique_ptr<Servidor> servirRetorno(std::vector<std::string>& faltam, int porta) {
  auto s = std::make_unique<Servidor>(opcoesDoRetorno());
  rotearTudo(s->rotas(),
             [porta](const httplib::Request& req, httplib::Response& res) { retornoDaBambu(req, res, porta); });
  std::vector<std::string> ficaram;
  for (const auto& endereco : faltam)
    if (!s->ouvir(endereco, porta)) ficaram.push_back(endereco);
  const bool algum = ficaram.size() < faltam.size();
  faltam = std::move(ficaram);
  if (!algum) return nullptr;
  s->comecar();
  return s;
}

}  // namespace

ResultadoDoRetorno resultadoDoRetorno(const std::string& ticket) {
  ResultadoDoRetorno r;
  r.volta = enderecoDoPortal() + "/zarvelo/bambulab";
  if (ticket.empty()) {
    r.titulo = "Nada para ligar";
    r.texto = "Este endereço é o retorno do login da Bambu, e ele chegou sem a entrada.";
    return r;
  }
  if (copiaDaConfig().chave.empty()) {
    r.titulo = "Este computador ainda não está ligado ao portal";
    r.texto = "Abra o Zarvelo e clique em Ligar ao portal. Depois, ligue a conta Bambu de novo.";
    return r;
  }
  struct Corpo {
    std::string ticket;
    static constexpr auto camposJson() { return std::tuple{campo("ticket", &Corpo::ticket)}; }
  };
  RespostaDoTicket resposta;
  auto st = chamar(clienteDoPortal(), "POST", "/farm-api/bambu-ticket", Corpo{ticket}, &resposta);
  if (!st) {
    r.titulo = "Sem internet para falar com o portal";
    r.texto = st.error().texto;
    return r;
  }
  if (*st == 401) {
    r.titulo = "O portal não reconhece este computador";
    r.texto = "Abra o Zarvelo e ligue este computador ao portal de novo.";
    return r;
  }
  r.texto = resposta.texto;
  // Only a web address goes into the link and the script: never javascript: or data:.
  if (ehEnderecoWeb(resposta.volta)) r.volta = resposta.volta;
  r.ok = resposta.ok;
  if (r.ok) {
    r.titulo = "Conta Bambu ligada!";
    diz("Conta Bambu ligada pelo login da Bambu.");
  } else {
    r.titulo = "Não deu certo";
  }
  return r;
}

std::string paginaDoRetorno(const ResultadoDoRetorno& r) {
  std::string script;
  if (r.ok)
    script = fmt::format(
        "<script>setTimeout(function(){{window.close()}},900);"
        "setTimeout(function(){{location.href=\"{}\"}},1600);</script>\n",
        escaparJs(r.volta));
  return fmt::format(
      "<!doctype html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Zarvelo</title>\n"
      "<style>body{{font-family:system-ui,sans-serif;margin:0;min-height:100vh;display:flex;align-items:center;"
      "justify-content:center;background:#f4f5f7;color:#1d2330}}main{{max-width:28rem;margin:1rem;padding:1.5rem;"
      "background:#fff;border-radius:12px;box-shadow:0 2px 12px rgba(0,0,0,.08)}}a{{color:#0b63c5}}</style>\n"
      "</head>\n<body>\n<main>\n<p><b>{}</b></p>\n<p>{}</p>\n<p><a href=\"{}\">Voltar ao portal</a></p>\n</main>\n"
      "{}</body>\n</html>\n",
      htmlEscapar(r.titulo), htmlEscapar(r.texto), htmlEscapar(r.volta), script);
}

void retornoDaBambu(const httplib::Request& req, httplib::Response& res, int porta) {
  // Only this computer's own names: a page elsewhere that rebinds its name to
  // 127.0.0.1 must not drive the relay.
  const std::string host = req.get_header_value("Host");
  if (host != fmt::format("127.0.0.1:{}", porta) && host != fmt::format("[::1]:{}", porta) &&
      host != fmt::format("localhost:{}", porta))
    return responderCurto(res, 403, "não\n");
  // The browser's return is a GET: a HEAD or a form post never relays a ticket.
  if (req.method != "GET") {
    res.set_header("Allow", "GET");
    return responderCurto(res, 405, "só GET\n");
  }
  const std::string ticket = req.has_param("ticket") ? req.get_param_value("ticket") : "";
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_content(paginaDoRetorno(resultadoDoRetorno(ticket)), "text/html; charset=utf-8");
}

OuvintesDoRetorno::OuvintesDoRetorno(int porta) {
  // The task ends once every address is served, so an idle program keeps no
  // thread for it; the servers live as long as this object.
  tarefa_ = std::jthread([this, porta](std::stop_token st) {
    std::vector<std::string> faltam = {"127.0.0.1", "::1"};
    while (!faltam.empty()) {
      // Port taken (often another instance of ours): quietly, again later.
      if (auto s = servirRetorno(faltam, porta)) {
        Trava lk(mu_);
        servidores_.push_back(std::move(s));
      }
      if (!faltam.empty() && !dormir(esperaPelaPorta, st)) return;
    }
  });
}

OuvintesDoRetorno::~OuvintesDoRetorno() {
  tarefa_.request_stop();
  if (tarefa_.joinable()) tarefa_.join();
  Trava lk(mu_);
  for (auto& s : servidores_) s->parar();
}

std::unique_ptr<OuvintesDoRetorno> escutarRetornoDaBambu(int porta) {
  return std::make_unique<OuvintesDoRetorno>(porta);
}

}  // namespace zarvelo
