#include "zarvelo/core/inicio.h"

#include <curl/curl.h>

#include <cstdlib>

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

namespace {

struct Corpo {
  std::string texto;
  std::size_t maximo;
};

size_t guardarCorpo(char* dados, size_t, size_t n, void* p) {
  auto* c = static_cast<Corpo*>(p);
  size_t cabe = c->maximo - c->texto.size();
  c->texto.append(dados, n < cabe ? n : cabe);
  // Enough read: ending the transfer here is not a failure of the request.
  return c->texto.size() >= c->maximo ? CURL_WRITEFUNC_ERROR : n;
}

}  // namespace

Resultado<std::string> pedirATela(std::string_view caminho, std::chrono::milliseconds limite, std::size_t maximo) {
  std::string url = "http://127.0.0.1:" + std::to_string(portaDaTela()) + std::string(caminho);
  CURL* h = curl_easy_init();
  if (!h) return falha("não consegui preparar o pedido à tela local");
  Corpo corpo{{}, maximo};
  char mensagem[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limite.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, guardarCorpo);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &corpo);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, mensagem);
  CURLcode c = curl_easy_perform(h);
  curl_easy_cleanup(h);
  if (c != CURLE_OK && !(c == CURLE_WRITE_ERROR && corpo.texto.size() >= maximo))
    return falha(Erro::deCurl(c, "GET " + url + ": " + (mensagem[0] ? mensagem : curl_easy_strerror(c))));
  return std::move(corpo.texto);
}

bool vivo() {
  auto r = pedirATela("/vivo", 2s, 200);
  return r && comecaCom(*r, "zarvelo");
}

}  // namespace zarvelo
