#include "zarvelo/cameras/cliente_rtsp.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "zarvelo/cameras/fonte.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

using namespace std::chrono_literals;

namespace {
constexpr auto fatia = 200ms;  // how often a blocked read looks up (stop, keep-alive, `seguir`)

// An outside text shown inside ours: valid UTF-8, one line, not too long.
std::string curto(std::string_view s) {
  std::string r = utf8Valido(s.substr(0, 120));
  std::replace_if(
      r.begin(), r.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return r;
}
}  // namespace

ClienteRtsp::ClienteRtsp(UrlRtsp url, AjustesRtsp a)
    : url_(std::move(url)), aj_(std::move(a)), auth_(url_.usuario, url_.senha) {}

ClienteRtsp::~ClienteRtsp() {
  if (s_) s_->fechar();
}

Erro ClienteRtsp::parado() const { return Erro(TipoDeErro::cancelado, "conexão encerrada pelo programa (terminated)"); }

void ClienteRtsp::parar() { parar_.request_stop(); }

Feito ClienteRtsp::ligar() {
  if (parar_.stop_requested()) return falha(parado());
  auto s = discar(url_.host, url_.porta, prazo(aj_.leitura));
  if (!s) return falha(parar_.stop_requested() ? parado() : s.error());
  s_.emplace(std::move(*s));
  // A new connection reads from its own first byte.
  buf_.clear();
  ini_ = 0;
  leitor_ = LeitorRtsp{};
  canaisDeMidia_.clear();
  return {};
}

Feito ClienteRtsp::mandar(std::string_view texto) {
  if (!s_) return falha(parado());
  if (auto r = s_->escrever(texto, prazo(aj_.escrita)); !r) return falha(erroDaLeitura(r.error()));
  return {};
}

Erro ClienteRtsp::erroDaLeitura(const Erro& e) const {
  if (parar_.stop_requested()) return parado();
  if (e.tipo == TipoDeErro::prazo) return Erro(TipoDeErro::prazo, "a câmera não respondeu (timeout)");
  return e;
}

Feito ClienteRtsp::lerMais(const Prazo& p) {
  if (!s_) return falha(parado());
  if (ini_ > 0 && ini_ * 2 >= buf_.size()) {
    buf_.erase(0, ini_);
    ini_ = 0;
  }
  // The reader never waits on more than one message or frame, so this is
  // only reached by a camera that sends what no parse can take.
  if (buf_.size() - ini_ > guardadoMaximoRtsp) return falha(Erro("a câmera mandou algo que não é RTSP"));
  char pedaco[64 * 1024];
  auto n = s_->lerAlgum(pedaco, sizeof pedaco, p);
  if (!n) return falha(n.error());
  if (*n == 0) return falha(Erro(TipoDeErro::fechado, "a câmera fechou a conexão (EOF)"));
  buf_.append(pedaco, *n);
  lidos_ += *n;
  return {};
}

Feito ClienteRtsp::tirar(const std::function<void(int, std::span<const uint8_t>)>& quadro,
                         const std::function<bool(MensagemRtsp&)>& mensagem) {
  for (;;) {
    auto passo = leitor_.proximo(std::string_view(buf_).substr(ini_));
    switch (passo.tipo) {
      case LeitorRtsp::Passo::falta:
        return {};
      case LeitorRtsp::Passo::invalido:
        ini_ += passo.usados;
        return falha(Erro("a câmera mandou algo que não é RTSP"));
      case LeitorRtsp::Passo::lixo:
        ini_ += passo.usados;
        continue;
      case LeitorRtsp::Passo::quadro:
        ini_ += passo.usados;
        quadro(passo.canal, passo.dados);
        continue;
      case LeitorRtsp::Passo::mensagem:
        ini_ += passo.usados;
        if (mensagem(passo.m)) return {};
        continue;
    }
  }
}

Resultado<MensagemRtsp> ClienteRtsp::resposta(int cseq, const Prazo& p) {
  std::optional<MensagemRtsp> achada;
  const size_t lidosAntes = lidos_;
  for (;;) {
    auto r = tirar([](int, std::span<const uint8_t>) {},
                   [&](MensagemRtsp& m) {
                     // What follows the answer (media right after PLAY) stays for the reader.
                     if (m.resposta && m.cabecalho("CSeq") == std::to_string(cseq)) achada = std::move(m);
                     return achada.has_value();
                   });
    if (!r) return std::unexpected(r.error());
    if (achada) return std::move(*achada);
    // A camera sends nothing but the answer before it plays: one that keeps
    // sending something else is not answering, and reading it only costs.
    if (lidos_ - lidosAntes > antesDaRespostaMaximoRtsp)
      return std::unexpected(Erro("a câmera mandou algo que não é RTSP"));
    if (auto l = lerMais(p); !l) return std::unexpected(erroDaLeitura(l.error()));
  }
}

Resultado<MensagemRtsp> ClienteRtsp::pedir(std::string_view metodo, const std::string& uri,
                                           std::vector<std::pair<std::string, std::string>> extras) {
  for (int tentativa = 0;; ++tentativa) {
    std::vector<std::pair<std::string, std::string>> h = extras;
    h.emplace_back("User-Agent", aj_.agente);
    if (sessao_) h.emplace_back("Session", sessao_->id);
    if (std::string a = auth_.cabecalho(metodo, uri); !a.empty()) h.emplace_back("Authorization", a);
    int cseq = ++cseq_;
    if (auto r = mandar(montarPedido(metodo, uri, cseq, h)); !r) return std::unexpected(r.error());
    auto r = resposta(cseq, prazo(aj_.leitura));
    if (!r) return r;
    if (r->status == 401 && url_.temUsuario && tentativa < 2) {
      bool jaRespondido = respondido_;
      // The same password is tried again only on a fresh nonce of a stale one.
      if (auth_.aprender(*r) && (!jaRespondido || auth_.velho())) {
        respondido_ = true;
        continue;
      }
    }
    if (r->status < 200 || r->status > 299) {
      Erro e(TipoDeErro::status,
             "a câmera respondeu " + std::to_string(r->status) + " " + curto(r->motivo) + " ao " + std::string(metodo));
      e.status = r->status;
      return std::unexpected(std::move(e));
    }
    return r;
  }
}

Resultado<Sdp> ClienteRtsp::descrever() {
  const std::string url = url_.semCredenciais();
  auto op = pedir("OPTIONS", url, {});
  if (!op) {
    // Only a failed connection or a refused password end it here; some cameras answer OPTIONS badly.
    if (op.error().tipo != TipoDeErro::status || op.error().status == 401) return std::unexpected(op.error());
  } else {
    for (auto& m : dividir(op->cabecalho("Public"), ','))
      if (iguaisSemCaixa(aparar(m), "GET_PARAMETER")) getParameter_ = true;
  }
  auto r = pedir("DESCRIBE", url, {{"Accept", "application/sdp"}});
  if (!r) return std::unexpected(r.error());
  std::string b = r->cabecalho("Content-Base");
  if (b.empty()) b = r->cabecalho("Content-Location");
  if (b.empty()) b = url;
  auto ub = lerUrlRtsp(b);
  base_ = ub ? ub->semCredenciais() : url;
  return lerSdp(r->corpo);
}

Resultado<int> ClienteRtsp::preparar(const std::string& urlDaFaixa, int canal) {
  auto r = pedir(
      "SETUP", urlDaFaixa,
      {{"Transport", "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(canal) + "-" + std::to_string(canal + 1)}});
  if (!r) return std::unexpected(r.error());
  auto canais = canaisIntercalados(r->cabecalho("Transport"));
  if (!canais)
    return std::unexpected(
        Erro("a câmera não aceitou o vídeo pela conexão TCP (Transport: " + curto(r->cabecalho("Transport")) + ")"));
  if (!sessao_) {
    auto s = lerSessao(r->cabecalho("Session"));
    if (!s.id.empty()) sessao_ = s;
  }
  canaisDeMidia_.push_back(canais->first);
  return canais->first;
}

Feito ClienteRtsp::tocar() {
  auto r = pedir("PLAY", base_.empty() ? url_.semCredenciais() : base_, {{"Range", "npt=0.000-"}});
  if (!r) return std::unexpected(r.error());
  return {};
}

Feito ClienteRtsp::receber(const std::function<void(int, std::span<const uint8_t>)>& quadro,
                           const std::function<bool()>& seguir) {
  using Relogio = std::chrono::steady_clock;
  const auto intervalo =
      std::max<std::chrono::milliseconds>(500ms, std::chrono::seconds(sessao_ ? sessao_->expira : 60) / 2);
  auto ultimoDado = Relogio::now(), proximoVivo = ultimoDado + intervalo, proximaOlhada = ultimoDado;
  // Only media counts as a sign of life: answers to our keep-alives do not.
  bool veio = false;
  // The byte budget: it fills at the settings' rate up to the burst, and each read spends from it.
  double credito = static_cast<double>(aj_.rajada);
  auto contadoEm = ultimoDado;
  size_t contados = lidos_;
  Mutex esperaMu;
  std::condition_variable_any espera;
  size_t lidosNaMidia = lidos_;
  auto recebido = [&](int canal, std::span<const uint8_t> b) {
    // A frame on a channel no SETUP gave is not media: a camera sending junk
    // that looks like frames must still run out of its read limit.
    if (std::find(canaisDeMidia_.begin(), canaisDeMidia_.end(), canal) != canaisDeMidia_.end()) {
      veio = true;
      lidosNaMidia = lidos_;
    }
    quadro(canal, b);
  };
  for (;;) {
    if (parar_.stop_requested()) return falha(parado());
    if (auto r = tirar(recebido, [](MensagemRtsp&) { return false; }); !r) return r;
    // A flood of anything but media ends long before the read limit would.
    if (lidos_ - lidosNaMidia > semMidiaMaximoRtsp) return falha(Erro("a câmera mandou algo que não é RTSP"));
    auto agora = Relogio::now();
    if (veio) {
      ultimoDado = agora;
      veio = false;
    }
    if (agora >= proximaOlhada) {
      if (!seguir()) return {};
      proximaOlhada = agora + fatia;
    }
    if (agora - ultimoDado > aj_.leitura)
      return falha(Erro(TipoDeErro::prazo, "a câmera parou de mandar vídeo (timeout)"));
    if (agora >= proximoVivo) {
      // Answers to it come in the stream and are passed over.
      std::vector<std::pair<std::string, std::string>> h = {{"User-Agent", aj_.agente}};
      if (sessao_) h.emplace_back("Session", sessao_->id);
      std::string metodo = getParameter_ ? "GET_PARAMETER" : "OPTIONS";
      std::string uri = base_.empty() ? url_.semCredenciais() : base_;
      if (std::string a = auth_.cabecalho(metodo, uri); !a.empty()) h.emplace_back("Authorization", a);
      if (auto r = mandar(montarPedido(metodo, uri, ++cseq_, h)); !r) return r;
      ++vivos_;
      proximoVivo = agora + intervalo;
    }
    const double taxa = static_cast<double>(std::max<size_t>(aj_.bytesPorSegundo, 1));
    credito = std::min(static_cast<double>(aj_.rajada),
                       credito + taxa * std::chrono::duration<double>(agora - contadoEm).count()) -
              static_cast<double>(lidos_ - contados);
    contadoEm = agora;
    contados = lidos_;
    if (credito < 0) {
      // Nothing read while the budget is spent; the stop still ends the wait at once.
      const auto falta = std::chrono::duration<double>(-credito / taxa);
      TravaMovel lk(esperaMu);
      espera.wait_for(
          lk, parar_.get_token(),
          std::min<std::chrono::nanoseconds>(std::chrono::duration_cast<std::chrono::nanoseconds>(falta), fatia),
          [] { return false; });
      continue;
    }
    auto l = lerMais(prazo(fatia));
    if (!l && (parar_.stop_requested() || l.error().tipo != TipoDeErro::prazo)) return falha(erroDaLeitura(l.error()));
  }
}

void ClienteRtsp::fechar() {
  if (!s_) return;
  if (sessao_ && !s_->acordado()) {
    // Best effort, briefly: the camera frees its connection slot sooner.
    std::vector<std::pair<std::string, std::string>> h = {{"User-Agent", aj_.agente}, {"Session", sessao_->id}};
    std::string uri = base_.empty() ? url_.semCredenciais() : base_;
    if (std::string a = auth_.cabecalho("TEARDOWN", uri); !a.empty()) h.emplace_back("Authorization", a);
    (void)s_->escrever(montarPedido("TEARDOWN", uri, ++cseq_, h), Prazo::em(500ms));
  }
  s_->fechar();
  s_.reset();
  sessao_.reset();
}

// ---- the hub's connection on this client ----

namespace {

class ConexaoRtsp : public ConexaoDeCamera {
 public:
  ConexaoRtsp(const UrlRtsp& url, const AjustesRtsp& a) : c_(url, a) {}
  Feito ligar() override { return c_.ligar(); }
  Resultado<Sdp> descrever() override { return c_.descrever(); }
  Feito preparar(const MidiaSdp& m, const FormatoSdp& f, Faixa faixa) override {
    auto canal = c_.preparar(urlDaFaixa(c_.base(), m.controle), proximo_);
    if (!canal) return std::unexpected(canal.error());
    proximo_ += 2;
    (faixa == Faixa::video ? video_ : audio_) = {*canal, f.tipo};
    return {};
  }
  Feito tocar() override { return c_.tocar(); }
  Feito receber(const std::function<void(Faixa, const PacoteRtp&)>& pacote,
                const std::function<bool()>& seguir) override {
    return c_.receber(
        [&](int canal, std::span<const uint8_t> b) {
          Faixa f;
          if (canal == video_.first)
            f = Faixa::video;
          else if (canal == audio_.first)
            f = Faixa::audio;
          else
            return;  // RTCP and tracks we did not ask for
          auto p = lerRtp(b);
          if (p && p->tipo == (f == Faixa::video ? video_ : audio_).second) pacote(f, *p);
        },
        seguir);
  }
  void parar() override { c_.parar(); }
  void fechar() override { c_.fechar(); }

 private:
  ClienteRtsp c_;
  int proximo_ = 0;
  std::pair<int, int> video_{-1, -1}, audio_{-1, -1};  // channel, payload type
};

}  // namespace

FabricaDeConexoes conexoesRtsp(AjustesRtsp a) {
  return [a](const UrlRtsp& url) { return std::make_unique<ConexaoRtsp>(url, a); };
}

}  // namespace zarvelo
