#include "zarvelo/cameras/ponte_rtsp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>

#include "zarvelo/cameras/cameras.h"
#include "zarvelo/cameras/cliente_rtsp.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/tls.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

using namespace std::chrono_literals;

namespace {

// Requests of one connection still waiting for their answer, kept to be sent
// again with the password; ffmpeg waits for each answer, so a few are plenty.
constexpr size_t pendentesMaximos = 32;

const std::string laco = "127.0.0.1";

Prazo semFim(std::stop_token st) { return Prazo(Prazo::Relogio::time_point::max(), std::move(st)); }

std::optional<int> numero(std::string_view s) {
  s = aparar(s);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "0100007F:1F90": an IPv4 address and port as the kernel's TCP table writes them.
std::string naTabela(const sockaddr_in& a) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(a.sin_port)));
  return b;
}

}  // namespace

Erro erroDeRedirecionamentoDaCamera() {
  return Erro(TipoDeErro::outro,
              "a câmera mandou o vídeo para outro endereço, que não sigo: cadastre o endereço de onde ela manda o "
              "vídeo");
}

bool doMesmoUsuario(const Soquete& s) {
  sockaddr_in dele{}, meu{};
  socklen_t n = sizeof dele, m = sizeof meu;
  if (::getpeername(s.fd(), reinterpret_cast<sockaddr*>(&dele), &n) != 0 || dele.sin_family != AF_INET) return false;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&meu), &m) != 0 || meu.sin_family != AF_INET) return false;
  // The caller's own socket: its local end is our peer, its far end is us.
  const std::string local = naTabela(dele), remoto = naTabela(meu);
  std::ifstream tabela("/proc/self/net/tcp");
  std::string linha;
  std::getline(tabela, linha);  // the titles
  while (std::getline(tabela, linha)) {
    const auto partes = dividir(linha, ' ');
    std::vector<std::string_view> campos;
    for (const auto& c : partes)
      if (!aparar(c).empty()) campos.push_back(aparar(c));
    if (campos.size() < 8 || campos[1] != local || campos[2] != remoto) continue;
    unsigned long uid = 0;
    auto [p, ec] = std::from_chars(campos[7].data(), campos[7].data() + campos[7].size(), uid);
    return ec == std::errc() && p == campos[7].data() + campos[7].size() && uid == ::geteuid();
  }
  return false;
}

// ---- one carried connection ----

struct PonteRtsp::Conexao {
  Conexao(const UrlRtsp& u, Soquete& f) : camera(u), ffmpeg(f), auth(u.usuario, u.senha) {}

  struct Pendente {
    MensagemRtsp pedido;  // its address already the camera's
    int tentativas = 0;
  };

  const UrlRtsp& camera;
  Soquete& ffmpeg;
  std::unique_ptr<Fluxo> cam;
  Mutex m;  // everything below
  Autenticador auth GUARDED_BY(m);
  bool respondido GUARDED_BY(m) = false;  // a challenge was answered once already
  std::map<int, Pendente> pendentes GUARDED_BY(m);

  void acordar() {
    ffmpeg.acordar();
    if (cam) cam->acordar();
  }

  // The request as it goes to the camera, with the password's answer once a
  // challenge came. Under `m`.
  std::string montar(const MensagemRtsp& p, int cseq) REQUIRES(m) {
    std::vector<std::pair<std::string, std::string>> h;
    for (const auto& [k, v] : p.cabecalhos)
      if (!iguaisSemCaixa(k, "CSeq") && !iguaisSemCaixa(k, "Authorization")) h.emplace_back(k, v);
    if (std::string a = auth.cabecalho(p.metodo, p.uri); !a.empty()) h.emplace_back("Authorization", a);
    return montarPedido(p.metodo, p.uri, cseq, h) + p.corpo;
  }
};

namespace {

// Reads `de` until it ends, hands every frame and message to `passo` with its
// raw bytes, and writes what `passo` put in `saida` to `para` after each read.
// The buffer holds at most one message at its caps and one read.
template <class F>
void bombear(Fluxo& de, Fluxo& para, const std::stop_token& st, F&& passo) {
  LeitorRtsp leitor;
  std::string buf;
  size_t ini = 0;
  std::vector<char> pedaco(64 * 1024);
  for (;;) {
    if (ini > 0 && ini * 2 >= buf.size()) {
      buf.erase(0, ini);
      ini = 0;
    }
    if (buf.size() - ini > guardadoMaximoRtsp) return;
    auto n = de.lerAlgum(pedaco.data(), pedaco.size(), semFim(st));
    if (!n || *n == 0) return;
    buf.append(pedaco.data(), *n);
    std::string saida;
    for (;;) {
      auto p = leitor.proximo(std::string_view(buf).substr(ini));
      if (p.tipo == LeitorRtsp::Passo::falta) break;
      if (p.tipo == LeitorRtsp::Passo::invalido) return;
      std::string_view cru = std::string_view(buf).substr(ini, p.usados);
      ini += p.usados;
      if (p.tipo == LeitorRtsp::Passo::lixo) continue;
      if (!passo(p, cru, saida)) {
        if (!saida.empty()) (void)para.escrever(saida, Prazo::em(6s, st));
        return;
      }
    }
    if (!saida.empty() && !para.escrever(saida, Prazo::em(6s, st))) return;
  }
}

}  // namespace

// ---- the door ----

PonteRtsp::PonteRtsp(UrlRtsp camera, OuvinteTcp ouvinte) : camera_(std::move(camera)), ouvinte_(std::move(ouvinte)) {}

Resultado<std::unique_ptr<PonteRtsp>> PonteRtsp::abrir(const UrlRtsp& camera) {
  auto o = ouvirTcp(laco, 0, 4);
  if (!o) return falha(o.error());
  std::unique_ptr<PonteRtsp> p(new PonteRtsp(camera, std::move(*o)));
  p->fio_ = std::jthread([q = p.get()](std::stop_token st) { q->servir(st); });
  return p;
}

Resultado<std::unique_ptr<PonteRtsp>> ponteDaCamera(const CameraCfg& cam) {
  auto u = lerUrlRtsp(endereco(cam));
  if (!u) return falha(Erro("endereço da câmera inválido"));
  return PonteRtsp::abrir(*u);
}

PonteRtsp::~PonteRtsp() {
  fio_.request_stop();
  ouvinte_.acordar();
  {
    Trava g(mu_);
    if (atual_) atual_->acordar();
  }
  if (fio_.joinable()) fio_.join();
}

std::string PonteRtsp::endereco() const {
  return "rtsp://" + juntarHostPorta(laco, ouvinte_.porta()) + camera_.caminho;
}

std::optional<ErroDaFonte> PonteRtsp::erro() const {
  Trava g(mu_);
  return erro_;
}

void PonteRtsp::anotar(ErroDaFonte e) {
  Trava g(mu_);
  if (!erro_) erro_ = std::move(e);
}

void PonteRtsp::servir(std::stop_token st) {
  while (!st.stop_requested() && servidas_ < conexoesMaximasDaPonte) {
    auto s = ouvinte_.aceitar(semFim(st));
    if (!s) {
      if (st.stop_requested() || ouvinte_.acordado()) return;
      // Out of descriptors, say: the next connect may find some.
      std::this_thread::sleep_for(50ms);
      continue;
    }
    if (!doMesmoUsuario(*s)) {
      ++recusadas_;
      continue;  // closed unread
    }
    ++servidas_;
    carregar(*s, st);
  }
}

void PonteRtsp::carregar(Soquete& ffmpeg, std::stop_token st) {
  Conexao c(camera_, ffmpeg);
  const Prazo discagem = Prazo::em(discagemDaPonte, st);
  if (camera_.esquema == "rtsps") {
    // As unchecked as ffmpeg's own TLS was: cameras carry their own certificates.
    OpcoesTls o;
    o.conferir = ConferenciaTls::nenhuma();
    auto l = discarTls(camera_.host, camera_.porta, discagem, o);
    if (!l) return anotar(erroDaFonte(l.error(), camera_.porta));
    c.cam = std::make_unique<LigacaoTls>(std::move(*l));
  } else {
    auto s = discar(camera_.host, camera_.porta, discagem);
    if (!s) return anotar(erroDaFonte(s.error(), camera_.porta));
    c.cam = std::make_unique<Soquete>(std::move(*s));
  }
  {
    Trava g(mu_);
    if (st.stop_requested()) return;
    atual_ = &c;
  }
  const std::string daPonte = "rtsp://" + juntarHostPorta(laco, ouvinte_.porta());
  const std::string daCamera = camera_.esquema + "://" + camera_.autoridade;
  // ffmpeg names the door; the camera hears its own address.
  auto paraACamera = [&](const std::string& uri) {
    if (!comecaComSemCaixa(uri, daPonte)) return uri;
    std::string_view resto = std::string_view(uri).substr(daPonte.size());
    if (!resto.empty() && resto[0] != '/' && resto[0] != '?') return uri;
    return daCamera + std::string(resto);
  };

  std::jthread volta([&](std::stop_token) {
    bombear(*c.cam, ffmpeg, st, [&](LeitorRtsp::Passo& p, std::string_view cru, std::string& saida) {
      if (p.tipo != LeitorRtsp::Passo::mensagem || !p.m.resposta) {
        saida += cru;
        return true;
      }
      if (p.m.status >= 300 && p.m.status < 400) {
        anotar(erroDeRedirecionamentoDaCamera());
        return false;
      }
      auto cseq = numero(p.m.cabecalho("CSeq"));
      Trava g(c.m);
      auto i = cseq ? c.pendentes.find(*cseq) : c.pendentes.end();
      if (p.m.status == 401 && i != c.pendentes.end() && camera_.temUsuario && i->second.tentativas < 2) {
        const bool jaRespondido = c.respondido;
        // The same password goes again only on a fresh nonce of a stale one.
        if (c.auth.aprender(p.m) && (!jaRespondido || c.auth.velho())) {
          c.respondido = true;
          ++i->second.tentativas;
          if (!saida.empty() && !ffmpeg.escrever(saida, Prazo::em(6s, st))) return false;
          saida.clear();
          return c.cam->escrever(c.montar(i->second.pedido, *cseq), Prazo::em(6s, st)).has_value();
        }
      }
      if (i != c.pendentes.end()) c.pendentes.erase(i);
      saida += cru;
      return true;
    });
    c.acordar();
  });

  bombear(ffmpeg, *c.cam, st, [&](LeitorRtsp::Passo& p, std::string_view cru, std::string& saida) {
    if (p.tipo != LeitorRtsp::Passo::mensagem || p.m.resposta) {
      saida += cru;
      return true;
    }
    auto cseq = numero(p.m.cabecalho("CSeq"));
    if (!cseq) return false;
    p.m.uri = paraACamera(p.m.uri);
    Trava g(c.m);
    if (c.pendentes.size() >= pendentesMaximos) c.pendentes.erase(c.pendentes.begin());
    saida += c.montar(p.m, *cseq);
    c.pendentes[*cseq] = {std::move(p.m), 0};
    return true;
  });
  c.acordar();
  volta.join();
  Trava g(mu_);
  atual_ = nullptr;
}

}  // namespace zarvelo
