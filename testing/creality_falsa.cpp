#include "testing/creality_falsa.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <random>

#include "testing/json_hostil.h"

namespace zarvelo::teste {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

size_t tamanhoDoTexto(CrealityFalsa::Inundacao jeito) {
  return jeito == CrealityFalsa::Inundacao::textos ? 7'000'000 : 1'000'000;
}

}  // namespace

std::string loopbackProprio() {
  std::random_device r;
  std::uniform_int_distribution<int> d(1, 254);
  return "127." + std::to_string(d(r)) + "." + std::to_string(d(r)) + "." + std::to_string(d(r));
}

// One link, run on the accepting thread by its own io_context; other threads
// only post to it, so the stream has one I/O owner.
struct CrealityFalsa::Ligacao {
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> ws{io};
  beast::flat_buffer buf;
  std::deque<std::string> fila;
  std::function<void(std::string)> recebeu;
  // The flood under way: each message written brings the next one.
  std::function<std::string()> jorro;

  void ler() {
    ws.async_read(buf, [this](beast::error_code ec, size_t) {
      if (ec) return fechar();
      recebeu(beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
      ler();
    });
  }
  void escrever(std::string texto) {
    fila.push_back(std::move(texto));
    if (fila.size() == 1) proxima();
  }
  void proxima() {
    ws.text(true);
    ws.async_write(net::buffer(fila.front()), [this](beast::error_code ec, size_t) {
      fila.pop_front();
      if (ec) return fechar();
      if (fila.empty() && jorro) fila.push_back(jorro());
      if (!fila.empty()) proxima();
    });
  }
  void jorrar(std::function<std::string()> j) {
    jorro = std::move(j);
    if (jorro && fila.empty()) escrever(jorro());
  }
  void fechar() {
    beast::error_code ec;
    ws.next_layer().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    ws.next_layer().close(ec);
  }
};

CrealityFalsa::CrealityFalsa(const std::string& endereco, int porta) : endereco_(endereco) {
  auto o = ouvirTcp(endereco, porta);
  if (o) ouvinte_ = std::move(*o);
  fio_ = std::thread([this] { servir(); });
}

CrealityFalsa::~CrealityFalsa() {
  ouvinte_.acordar();
  derrubar();
  fio_.join();
}

void CrealityFalsa::aoConectar(std::vector<std::string> mensagens) {
  std::lock_guard g(m_);
  aoConectar_ = std::move(mensagens);
}

bool CrealityFalsa::mandar(const std::string& texto) {
  std::lock_guard g(m_);
  if (!atual_) return false;
  Ligacao* l = atual_;
  net::post(l->io, [l, texto] { l->escrever(texto); });
  return true;
}

std::string CrealityFalsa::mensagemDaInundacao(Inundacao jeito, uint64_t n) {
  const std::string k = std::to_string(n);
  switch (jeito) {
    case Inundacao::chaves: {
      std::string m = "{";
      for (int i = 0; i < 50; ++i) m += fmt::format(R"({}"chave_{}_{}": {})", i ? "," : "", k, i, i);
      return m + "}";
    }
    case Inundacao::textos:
    case Inundacao::textosNoTeto:
      return R"({"texto_)" + k + R"(": ")" + std::string(tamanhoDoTexto(jeito), 'a') + R"("})";
    case Inundacao::estados:
      return R"({"nozzleTemp": )" + k + "}";
    case Inundacao::batidas:
      return R"({"ModeCode": "heart_beat", "msg": ")" + k + R"("})";
    case Inundacao::latin1:
      return R"({"nozzleTemp": )" + k + R"(, "printFileName": "/usr/data/printer_data/gcodes/)" + nomeLatin1() +
             R"("})";
  }
  return "{}";
}

namespace {

std::function<std::string()> geradorDe(CrealityFalsa::Inundacao jeito,
                                       std::shared_ptr<std::atomic<uint64_t>> contadas) {
  // The text is made once; only its key changes.
  if (jeito == CrealityFalsa::Inundacao::textos || jeito == CrealityFalsa::Inundacao::textosNoTeto) {
    auto base = std::make_shared<std::string>(std::string(tamanhoDoTexto(jeito), 'a') + R"("})");
    return [base, contadas] { return R"({"texto_)" + std::to_string((*contadas)++) + R"(": ")" + *base; };
  }
  return [jeito, contadas] { return CrealityFalsa::mensagemDaInundacao(jeito, (*contadas)++); };
}

}  // namespace

bool CrealityFalsa::inundar(Inundacao jeito) {
  std::lock_guard g(m_);
  inundacao_ = jeito;
  if (!atual_) return false;
  Ligacao* l = atual_;
  net::post(l->io, [l, j = geradorDe(jeito, inundadas_)] { l->jorrar(j); });
  return true;
}

void CrealityFalsa::pararInundacao() {
  std::lock_guard g(m_);
  inundacao_.reset();
  if (!atual_) return;
  Ligacao* l = atual_;
  net::post(l->io, [l] { l->jorrar(nullptr); });
}

uint64_t CrealityFalsa::inundadas() const { return *inundadas_; }

void CrealityFalsa::derrubar() {
  std::lock_guard g(m_);
  if (!atual_) return;
  Ligacao* l = atual_;
  net::post(l->io, [l] { l->fechar(); });
}

int CrealityFalsa::conexoes() const {
  std::lock_guard g(m_);
  return conexoes_;
}

bool CrealityFalsa::ligada() const {
  std::lock_guard g(m_);
  return atual_ != nullptr;
}

bool CrealityFalsa::esperarConexoes(int n, std::chrono::milliseconds limite) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limite, [&] { return conexoes_ >= n; });
}

bool CrealityFalsa::esperarDesligada(std::chrono::milliseconds limite) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limite, [&] { return atual_ == nullptr; });
}

std::vector<std::string> CrealityFalsa::recebidas() const {
  std::lock_guard g(m_);
  return recebidas_;
}

bool CrealityFalsa::esperarRecebida(const std::function<bool(const std::string&)>& qual,
                                    std::chrono::milliseconds limite) const {
  std::unique_lock lk(m_);
  return cv_.wait_for(lk, limite, [&] {
    for (const auto& r : recebidas_)
      if (qual(r)) return true;
    return false;
  });
}

PedidoRecebido CrealityFalsa::abertura() const {
  std::lock_guard g(m_);
  return abertura_;
}

void CrealityFalsa::servir() {
  if (!ouvinte_.aberto()) return;
  for (;;) {
    auto s = ouvinte_.aceitar(Prazo());
    if (!s) return;
    int fd = s->soltar();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval espera{5, 0};  // the blocking opening never outlasts this
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &espera, sizeof espera);
    Ligacao l;
    l.recebeu = [this](std::string t) {
      {
        std::lock_guard g(m_);
        recebidas_.push_back(std::move(t));
      }
      cv_.notify_all();
    };
    beast::error_code ec;
    l.ws.next_layer().assign(endereco_.find(':') != std::string::npos ? net::ip::tcp::v6() : net::ip::tcp::v4(), fd,
                             ec);
    if (ec) continue;
    beast::flat_buffer b;
    http::request<http::string_body> req;
    http::read(l.ws.next_layer(), b, req, ec);
    if (ec) continue;
    l.ws.accept(req, ec);
    if (ec) continue;
    std::vector<std::string> primeiras;
    std::optional<Inundacao> inundacao;
    {
      std::lock_guard g(m_);
      PedidoRecebido p;
      p.metodo = std::string(req.method_string());
      p.alvo = p.caminho = std::string(req.target());
      for (const auto& h : req) p.cabecalhos.emplace_back(std::string(h.name_string()), std::string(h.value()));
      abertura_ = p;
      ++conexoes_;
      atual_ = &l;
      primeiras = aoConectar_;
      inundacao = inundacao_;
    }
    cv_.notify_all();
    for (auto& m : primeiras) l.escrever(std::move(m));
    if (inundacao) l.jorrar(geradorDe(*inundacao, inundadas_));
    l.ler();
    l.io.run();
    {
      std::lock_guard g(m_);
      atual_ = nullptr;
    }
    cv_.notify_all();
  }
}

}  // namespace zarvelo::teste
