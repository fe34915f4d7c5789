#include "zarvelo/core/websocket.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>

#include "zarvelo/core/quadros_ws.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

using namespace std::chrono_literals;

constexpr uint8_t opTexto = 1, opFim = 8, opPong = 10;
constexpr size_t leituraDoWs = 32 * 1024;  // bytes taken from the socket at a time

// What the server must send back for our key.
std::string aceiteDe(std::string_view chave) {
  std::string s(chave);
  s += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  uint8_t resumo[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), resumo);
  return base64(resumo);
}

// Why an answer to the opening request is not a WebSocket's; empty when it is.
std::string porqueNaoEhWs(std::string_view cabeca, std::string_view aceite) {
  const auto linhas = dividir(cabeca, '\n');
  std::string_view status = aparar(linhas.empty() ? std::string_view() : std::string_view(linhas[0]));
  if (!comecaCom(status, "HTTP/1.1 ")) return "a resposta não é HTTP/1.1";
  if (std::string_view codigo = status.substr(9, 3); codigo != "101") return "a resposta foi " + textoDeFora(codigo);
  bool upgrade = false, conexao = false, aceita = false;
  for (size_t i = 1; i < linhas.size(); ++i) {
    std::string_view l = linhas[i];
    const auto dois = l.find(':');
    if (dois == std::string_view::npos) continue;
    const std::string_view nome = aparar(l.substr(0, dois)), valor = aparar(l.substr(dois + 1));
    if (iguaisSemCaixa(nome, "upgrade")) {
      upgrade = iguaisSemCaixa(valor, "websocket");
    } else if (iguaisSemCaixa(nome, "connection")) {
      for (const auto& t : dividir(valor, ','))
        if (iguaisSemCaixa(aparar(t), "upgrade")) conexao = true;
    } else if (iguaisSemCaixa(nome, "sec-websocket-accept")) {
      aceita = valor == aceite;
    }
  }
  if (!upgrade) return "sem Upgrade: websocket";
  if (!conexao) return "sem Connection: Upgrade";
  if (!aceita) return "a chave não foi aceita";
  return {};
}

// Controls of one kind in the current second.
struct Contagem {
  std::chrono::steady_clock::time_point segundo{};
  int n = 0;
};

}  // namespace

struct LigacaoWs::Estado {
  Estado(Soquete sq, const OpcoesWs& o)
      : s(std::move(sq)),
        nome(s.nome()),
        maximo(o.mensagemMaxima),
        pingsPorSegundo(o.pingsPorSegundo),
        sorteio(std::random_device{}()),
        leitor(o.mensagemMaxima),
        entrada(std::make_unique<char[]>(leituraDoWs)) {}

  Soquete s;
  const std::string nome;  // host:porta, for the errors' texts
  const size_t maximo;
  const int pingsPorSegundo;

  // Shared with the callers' threads.
  Mutex m;
  bool fechada GUARDED_BY(m) = false;
  Erro motivo GUARDED_BY(m);           // why the link ended
  bool lendo GUARDED_BY(m) = false;    // a caller waits in ler
  std::mt19937 sorteio GUARDED_BY(m);  // the frames' masks

  // Only the reader's.
  LeitorDeQuadrosWs leitor;
  std::unique_ptr<char[]> entrada;  // read ahead, from `inicio` to `fim`
  size_t inicio = 0, fim = 0;
  Contagem pings, pongs;

  // The first reason to end the link is the one kept, and returned to
  // whoever ends it later; the socket is shut so every wait on it ends.
  Erro terminar(Erro porque) {
    {
      Trava g(m);
      if (fechada) return motivo;
      fechada = true;
      motivo = porque;
    }
    s.acordar();
    return porque;
  }

  // A wait that ran out of its Prazo says which operation, on which link.
  Erro doFio(Erro e, const Prazo& p, std::string_view oque) const {
    if ((e.tipo == TipoDeErro::prazo || e.tipo == TipoDeErro::cancelado) && p.passou())
      return p.erro(std::string(oque) + " " + nome);
    return e;
  }

  Feito mandar(uint8_t opcode, std::string_view carga, const Prazo& p) {
    uint8_t mascara[4];
    {
      Trava g(m);
      const uint32_t x = sorteio();
      std::memcpy(mascara, &x, sizeof mascara);
    }
    return s.escrever(quadroDoCliente(opcode, carga, mascara), p);
  }

  // Each control costs an answer or at least a look: a peer that floods them is let go.
  std::optional<Erro> demais(Contagem& c, std::string_view oque) {
    if (pingsPorSegundo <= 0) return std::nullopt;
    const auto agora = std::chrono::steady_clock::now();
    if (agora - c.segundo >= 1s) {
      c.segundo = agora;
      c.n = 0;
    }
    if (++c.n <= pingsPorSegundo) return std::nullopt;
    return Erro(TipoDeErro::formato, fmt::format("ler de {}: mais de {} {} num segundo", nome, pingsPorSegundo, oque));
  }

  Resultado<std::string> lerMensagem(const Prazo& p) {
    using T = LeitorDeQuadrosWs::Tipo;
    for (;;) {
      while (inicio < fim) {
        LeitorDeQuadrosWs::Evento ev;
        inicio += leitor.ler(std::string_view(entrada.get() + inicio, fim - inicio), ev);
        switch (ev.tipo) {
          case T::nada:
            break;
          case T::texto:
            return std::move(ev.dados);
          case T::ping:
            if (auto d = demais(pings, "pings")) return falha(terminar(std::move(*d)));
            if (auto f = mandar(opPong, ev.dados, p); !f) return falha(terminar(doFio(f.error(), p, "ler de")));
            break;
          case T::pong:
            if (auto d = demais(pongs, "pongs")) return falha(terminar(std::move(*d)));
            break;
          case T::fim:
            // Answered with its code, as the protocol asks; a failed answer
            // changes nothing, since the link ends either way.
            (void)mandar(opFim, ev.dados.size() >= 2 ? std::string_view(ev.dados).substr(0, 2) : std::string_view(),
                         p.noMaximo(1s));
            return falha(terminar(erroDeFimDaConexao("ler de " + nome)));
          case T::grande:
            return falha(terminar(
                Erro(TipoDeErro::formato, fmt::format("ler de {}: a mensagem passou de {} bytes", nome, maximo))));
          case T::binaria:
            return falha(
                terminar(Erro(TipoDeErro::formato, "ler de " + nome + ": veio uma mensagem binária, não texto")));
          case T::quebrado:
            return falha(terminar(
                Erro(TipoDeErro::formato, "ler de " + nome + ": não respondeu como WebSocket (" + ev.dados + ")")));
        }
      }
      auto n = s.lerAlgum(entrada.get(), leituraDoWs, p);
      if (!n) return falha(terminar(doFio(n.error(), p, "ler de")));
      if (*n == 0) return falha(terminar(erroDeFimDaConexao("ler de " + nome)));
      inicio = 0;
      fim = *n;
    }
  }

  // The opening request, and the answer's head up to its blank line; what
  // came after it is the first frames, kept for the reader.
  Feito abrir(const std::string& pedido, std::string_view aceite, const Prazo& p) {
    const std::string oque = "abrir a WebSocket de " + nome;
    auto falhou = [&](const Erro& e) {
      if ((e.tipo == TipoDeErro::prazo || e.tipo == TipoDeErro::cancelado) && p.passou()) return falha(p.erro(oque));
      return falha(e);
    };
    if (auto w = s.escrever(pedido, p); !w) return falhou(w.error());
    std::string cabeca;
    size_t fimDaCabeca = std::string::npos;
    while (fimDaCabeca == std::string::npos) {
      if (cabeca.size() > aberturaMaximaDoWs)
        return falha(Erro(TipoDeErro::formato,
                          fmt::format("{}: não respondeu como WebSocket (a resposta passou de {} bytes sem acabar)",
                                      oque, aberturaMaximaDoWs)));
      char buf[4096];
      auto n = s.lerAlgum(buf, sizeof buf, p);
      if (!n) return falhou(n.error());
      if (*n == 0) return falha(erroDeFimDaConexao(oque));
      const size_t olhado = cabeca.size() < 3 ? 0 : cabeca.size() - 3;
      cabeca.append(buf, *n);
      fimDaCabeca = cabeca.find("\r\n\r\n", olhado);
    }
    // At most one read's worth came after the head.
    fim = cabeca.size() - (fimDaCabeca + 4);
    std::memcpy(entrada.get(), cabeca.data() + fimDaCabeca + 4, fim);
    cabeca.resize(fimDaCabeca);
    if (std::string porque = porqueNaoEhWs(cabeca, aceite); !porque.empty())
      return falha(Erro(TipoDeErro::formato, oque + ": não respondeu como WebSocket (" + porque + ")"));
    return {};
  }
};

LigacaoWs::LigacaoWs() = default;
LigacaoWs::~LigacaoWs() = default;
LigacaoWs::LigacaoWs(LigacaoWs&&) noexcept = default;
LigacaoWs& LigacaoWs::operator=(LigacaoWs&&) noexcept = default;

bool LigacaoWs::aberta() const {
  if (!e_) return false;
  Trava g(e_->m);
  return !e_->fechada;
}

void LigacaoWs::fechar() {
  if (e_) (void)e_->terminar(Erro(TipoDeErro::cancelado, "a conexão com " + e_->nome + " foi fechada"));
}

Resultado<std::string> LigacaoWs::ler(const Prazo& p) {
  if (!e_) return falha(Erro("ler: a WebSocket não está aberta"));
  Estado* e = e_.get();
  {
    Trava g(e->m);
    if (e->fechada) return falha(e->motivo);
    if (e->lendo) return falha(Erro(TipoDeErro::ocupado, "ler de " + e->nome + ": outra leitura já espera"));
    e->lendo = true;
  }
  auto r = e->lerMensagem(p);
  Trava g(e->m);
  e->lendo = false;
  return r;
}

Feito LigacaoWs::escrever(std::string_view texto, const Prazo& p) {
  if (!e_) return falha(Erro("escrever: a WebSocket não está aberta"));
  Estado* e = e_.get();
  {
    Trava g(e->m);
    if (e->fechada) return falha(e->motivo);
  }
  if (auto f = e->mandar(opTexto, texto, p); !f) return falha(e->terminar(e->doFio(f.error(), p, "escrever para")));
  return {};
}

Resultado<LigacaoWs> abrirWs(std::string_view url, const Prazo& p, const OpcoesWs& o) {
  auto ruim = [&](std::string_view porque) {
    return falha(Erro(TipoDeErro::formato, "endereço de WebSocket " + std::string(porque) + ": " + std::string(url)));
  };
  if (!comecaComSemCaixa(url, "ws://"))
    return ruim(comecaComSemCaixa(url, "wss://") ? "com TLS, que não uso" : "errado");
  std::string_view resto = url.substr(5);
  auto barra = resto.find('/');
  std::string caminho = barra == std::string_view::npos ? "/" : std::string(resto.substr(barra));
  auto hp = separarHostPorta(resto.substr(0, barra), 80);
  if (!hp || temControle(caminho) || caminho.find(' ') != std::string::npos) return ruim("errado");

  // The Host header carries the port unless it is the default one.
  std::string host = juntarHostPorta(hp->host, hp->porta);
  if (hp->porta == 80) host.erase(host.rfind(':'));
  uint8_t bytes[16];
  std::random_device r;
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(r());
  const std::string chave = base64(bytes);
  std::vector<std::pair<std::string, std::string>> campos = {{"Host", host},
                                                             {"Upgrade", "websocket"},
                                                             {"Connection", "Upgrade"},
                                                             {"Sec-WebSocket-Key", chave},
                                                             {"Sec-WebSocket-Version", "13"}};
  if (!o.origem.empty()) campos.emplace_back("Origin", o.origem);
  // A header given by the caller takes the place of one of the same name.
  for (const auto& dado : o.cabecalhos) {
    auto igual =
        std::find_if(campos.begin(), campos.end(), [&](const auto& c) { return iguaisSemCaixa(c.first, dado.first); });
    if (igual != campos.end())
      igual->second = dado.second;
    else
      campos.push_back(dado);
  }
  std::string pedido = "GET " + caminho + " HTTP/1.1\r\n";
  for (const auto& [k, v] : campos) {
    // A line break in a value would end the request early: none goes out.
    if (k.empty() || temControle(k) || k.find(':') != std::string::npos || temControle(v))
      return falha(Erro(TipoDeErro::formato, "cabeçalho impróprio para a WebSocket: " + textoDeFora(k, 64)));
    pedido += k + ": " + v + "\r\n";
  }
  pedido += "\r\n";

  auto s = discar(hp->host, hp->porta, p, o.tcp);
  if (!s) return falha(s.error());
  LigacaoWs l;
  l.e_ = std::make_unique<LigacaoWs::Estado>(std::move(*s), o);
  if (auto f = l.e_->abrir(pedido, aceiteDe(chave), p); !f) return falha(f.error());
  return l;
}

}  // namespace zarvelo
