#include "zarvelo/core/inicio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "zarvelo/core/diario.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {

namespace {

// The port this process took, once it took one; 0 before.
std::atomic<int> portaTomada{0};

// -1 without the variable (the fixed port), else the port it names (0: any).
int portaDoAmbiente() {
  const char* v = std::getenv("ZARVELO_TELA_PORTA");
  if (!v || !*v) return -1;
  char* fim = nullptr;
  long p = std::strtol(v, &fim, 10);
  if (fim == v || *fim != '\0' || p < 0 || p > 65535) return -1;
  return static_cast<int>(p);
}

// The port a working instance wrote down; 0 when there is none to read. The
// file is ours, but a FIFO or a device put in its place must not hang a start.
int portaAnotada() {
  int fd = ::open(arquivoDaPortaDaTela().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  char buf[16] = {};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  std::string_view t = aparar(std::string_view(buf, static_cast<size_t>(n)));
  int p = 0;
  auto [fim, ec] = std::from_chars(t.data(), t.data() + t.size(), p);
  if (ec != std::errc() || fim != t.data() + t.size() || p <= 0 || p > 65535) return 0;
  return p;
}

}  // namespace

std::string arquivoDaPortaDaTela() { return pastaDados() + "/tela.porta"; }

int portaDaTela() {
  if (int p = portaTomada.load(); p > 0) return p;
  int e = portaDoAmbiente();
  if (e < 0) return portaFixaDaTela;
  if (e > 0) return e;
  return portaAnotada();
}

int portaParaOuvir() {
  if (portaDoAmbiente() == 0 && ehFilho()) return 0;
  return portaDaTela();
}

void anotarPortaDaTela(int porta) {
  portaTomada = porta;
  if (portaDoAmbiente() != 0) return;
  if (auto r = gravarArquivo(arquivoDaPortaDaTela(), std::to_string(porta) + "\n"); !r)
    anotarErro("não consegui anotar a porta da tela: " + r.error().texto);
}

std::chrono::milliseconds esperaPelaPortaDaTela() {
  if (const char* v = std::getenv("ZARVELO_TELA_ESPERA_MS"); v && *v) {
    long long ms = 0;
    auto [fim, ec] = std::from_chars(v, v + std::strlen(v), ms);
    if (ec == std::errc() && *fim == '\0' && ms >= 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(60);
}

bool ehFilho() {
  const char* v = std::getenv("ZARVELO_FILHO");
  return v && std::string_view(v) == "1";
}

std::string enderecoDaTela(const Config& c) {
  return "http://127.0.0.1:" + std::to_string(portaDaTela()) + "/" + c.segredo + "/";
}

Resultado<std::string> pedirATela(std::string_view caminho, std::chrono::milliseconds limite, std::size_t maximo) {
  // The guardian asks this, and it is all the HTTP the guardian speaks: one
  // loopback GET on the socket layer, read by Beast's parser, keeps the HTTP
  // client's libraries (and their resident pages) out of the guardian.
  namespace http = boost::beast::http;
  const Prazo prazo = Prazo::em(limite);
  const int porta = portaDaTela();
  auto s = discar("127.0.0.1", porta, prazo);
  if (!s) return falha(std::move(s.error()));
  const std::string pedido = "GET " + std::string(caminho) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(porta) +
                             "\r\nConnection: close\r\n\r\n";
  if (auto e = s->escrever(pedido, prazo); !e) return falha(std::move(e.error()));

  http::response_parser<http::string_body> leitor;
  leitor.eager(true);
  leitor.body_limit(boost::none);  // the cut is ours, at `maximo`
  auto bastante = [&] { return leitor.is_done() || (leitor.is_header_done() && leitor.get().body().size() >= maximo); };
  std::string pendente;
  char b[16384];
  boost::beast::error_code ec;
  while (!bastante()) {
    auto n = s->lerAlgum(b, sizeof b, prazo);
    if (!n) return falha(std::move(n.error()));
    if (*n == 0) {
      leitor.put_eof(ec);
      if (ec) return falha(erroDeFimDaConexao("a tela local"));
      break;
    }
    pendente.append(b, *n);
    while (!pendente.empty() && !bastante()) {
      size_t usados = leitor.put(boost::asio::buffer(pendente), ec);
      pendente.erase(0, usados);
      if (ec == http::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return falha(Erro(TipoDeErro::formato, "a tela local não respondeu como HTTP (" + ec.message() + ")"));
    }
  }
  std::string corpo = std::move(leitor.get().body());
  if (corpo.size() > maximo) corpo.resize(maximo);
  return corpo;
}

bool vivo() {
  auto r = pedirATela("/vivo", 2s, 200);
  return r && comecaCom(*r, "zarvelo");
}

}  // namespace zarvelo
