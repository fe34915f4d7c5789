/*
 * Reads a camera's video and audio over one RTSP connection and shares it among its subscribers,
 * through a bounded queue for each. The first `entrar` starts a thread that runs `rodar` and
 * `conectar`; later ones join that run, and `entrar` waits until the stream plays or the run has
 * failed. Packets become access units, and the delivery methods pick the receivers under `mu` but
 * fill their queues without it. The run ends on an error, on `parar`, or once nobody has been
 * subscribed for a while. The registry keeps one source per camera key and replaces it when the
 * address changes.
 */
#include "zarvelo/cameras/fonte.h"

#include <atomic>

#include "zarvelo/cameras/cameras.h"
#include "zarvelo/cameras/ponte_rtsp.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

using namespace std::chrono_literals;

// ---- errors ----

namespace {
// A constant, never destroyed: camera threads still compare against it while
// the process ends.
constexpr std::string_view textoDePoucas =
    "a câmera não mandou imagem: ela aceita poucas conexões de vídeo ao mesmo tempo. Feche o vídeo dela no app Tapo "
    "(celular ou computador) e tente de novo em alguns segundos";
bool tem(const std::string& t, std::string_view s) { return t.find(s) != std::string::npos; }
}  // namespace

const Erro& erroDePoucasConexoes() {
  // Never destroyed: a camera's receiving thread may still copy it while the
  // process ends and runs its static destructors.
  static const Erro* e = new Erro(TipoDeErro::ocupado, std::string(textoDePoucas));
  return *e;
}
// The kind alone is not enough: `ocupado` is also used for a camera whose talk slots are full.
bool ePoucasConexoes(const Erro& e) { return e.tipo == TipoDeErro::ocupado && e.texto == textoDePoucas; }

Erro erroDeCredenciais() {
  return Erro(
      "a câmera recusou o usuário e a senha: use a Conta da câmera (app Tapo › Configurações avançadas › Conta da "
      "câmera), não o login do app");
}
Erro erroDeCaminho() { return Erro("a câmera não tem esse caminho de vídeo: use stream1 ou stream2"); }
Erro erroDeConexaoRecusada(int porta) {
  return Erro("a câmera recusou a conexão na porta do vídeo (" + std::to_string(porta) + "): confira o IP");
}
Erro erroSemResposta() { return Erro("a câmera não respondeu: confira se está ligada e o IP"); }

std::string semEnderecoDaCamera(std::string_view texto) {
  std::string baixo = minusculas(texto);
  // `npos` is the largest `size_t`, so `min` gives the earlier of the two addresses, or the only
  // one found. Everything from there on is dropped, words after the address included.
  size_t p = std::min(baixo.find("rtsp://"), baixo.find("rtsps://"));
  if (p == std::string::npos) return mascararCredenciais(texto);
  return mascararCredenciais(texto.substr(0, p)) + "(endereço da câmera)";
}

// The `true` sets these errors apart from the known sentences, which turn into an `ErroDaFonte`
// without it.
ErroDaFonte erroEstranhoDaFonte(Erro e) { return ErroDaFonte(std::move(e), true); }

ErroDaFonte erroDaFonte(const Erro& e, int porta) {
  // The kind first: the text names the address, and a port such as 34015 holds "401".
  if (e.tipo == TipoDeErro::recusado) return erroDeConexaoRecusada(porta);
  if (e.tipo == TipoDeErro::prazo) return erroSemResposta();
  // A connection the camera closed or reset: the system's words for it are the program's own, so by its kind.
  if (e.tipo == TipoDeErro::fechado) return erroDePoucasConexoes();
  // A redirect is never followed, by any road: nothing else will read this camera.
  if (e.tipo == TipoDeErro::status && e.status >= 300 && e.status < 400) return erroDeRedirecionamentoDaCamera();
  // Only errors whose kind settled nothing are read by their words, and the first match wins: a
  // status 401 passes the redirect range above and becomes the credentials sentence here.
  std::string t = minusculas(e.texto);
  if (tem(t, "401") || tem(t, "unauthorized")) return erroDeCredenciais();
  if (tem(t, "404") || tem(t, "not found")) return erroDeCaminho();
  if (tem(t, "refused")) return erroDeConexaoRecusada(porta);
  if (tem(t, "timeout") || tem(t, "deadline")) return erroSemResposta();
  if (tem(t, "eof") || tem(t, "reset") || tem(t, "453") || tem(t, "503")) return erroDePoucasConexoes();
  return erroEstranhoDaFonte(Erro("a câmera não abriu o vídeo: " + utf8Valido(semEnderecoDaCamera(e.texto))));
}

// Holds back the first two "few connections" errors in a row and lets the third and later ones
// through. A different error is let through at once and restarts the count: few, few, other, few
// gives false, false, true, false.
bool PoucasConexoesSeguidas::publicar(const Erro& r) {
  if (!ePoucasConexoes(r)) {
    seguidas_ = 0;
    return true;
  }
  return ++seguidas_ >= 3;
}

// ---- pure pieces of the video path ----

FaixasEscolhidas escolherFaixas(const Sdp& sdp) {
  FaixasEscolhidas f;
  // The codec is the outer loop, so H.264 anywhere beats an H.265 listed before it: with media 0
  // in H265 and media 1 in H264, `video` becomes 1. An index still below zero afterwards means
  // that no such track exists.
  for (const char* nome : {"H264", "H265"}) {
    for (size_t m = 0; m < sdp.midias.size() && f.video < 0; ++m)
      for (size_t i = 0; i < sdp.midias[m].formatos.size(); ++i)
        if (sdp.midias[m].formatos[i].nome == nome) {
          f.video = static_cast<int>(m);
          f.formatoVideo = static_cast<int>(i);
          break;
        }
    if (f.video >= 0) break;
  }
  for (size_t m = 0; m < sdp.midias.size() && f.audio < 0; ++m)
    for (size_t i = 0; i < sdp.midias[m].formatos.size(); ++i) {
      const auto& n = sdp.midias[m].formatos[i].nome;
      if (n == "PCMA" || n == "PCMU") {
        f.audio = static_cast<int>(m);
        f.formatoAudio = static_cast<int>(i);
        break;
      }
    }
  return f;
}

// How long a frame lasts, taken from the distance to the one before on the 90 kHz clock: 3600
// ticks give 40 ms. The first frame (`ultimo` below zero), a time that did not advance and a gap
// of a second or more (90000 ticks) get 66 ms instead. `ultimo` moves on in all these cases, so
// one odd time does not spoil the frames that follow it.
std::chrono::nanoseconds duracaoDoVideo(int64_t tempo, int64_t& ultimo) {
  std::chrono::nanoseconds d = 66ms;
  if (ultimo >= 0 && ultimo < tempo) {
    int64_t ns = (tempo - ultimo) * 1'000'000'000 / 90000;
    if (ns >= 1 && ns <= 999'999'999) d = std::chrono::nanoseconds(ns);
  }
  ultimo = tempo;
  return d;
}

// Counts one byte per sample and channel, as PCMA and PCMU have: 160 bytes of mono at 8000 Hz last
// 20 ms. The two corrections keep a missing channel count or rate from dividing by zero.
std::chrono::nanoseconds duracaoDoAudio(size_t bytes, int canais, int taxa) {
  if (canais < 1) canais = 1;
  if (taxa <= 0) taxa = 8000;
  return std::chrono::nanoseconds(static_cast<int64_t>(bytes / static_cast<size_t>(canais)) * 1'000'000'000 / taxa);
}

namespace {

// A part that does not decode, or decodes to nothing, is skipped without failing the rest; the
// caller checks whether what is left is enough.
std::vector<Nal> deBase64s(const std::string& lista) {
  std::vector<Nal> r;
  for (auto& parte : dividir(lista, ',')) {
    Nal n;
    if (deBase64(aparar(parte), n) && !n.empty()) r.push_back(std::move(n));
  }
  return r;
}

// The description's own parameter sets, when all of them are there.
std::vector<Nal> conjuntosDoSdp(CodecDeVideo codec, const std::map<std::string, std::string>& fmtp) {
  auto valor = [&](const char* k) {
    auto i = fmtp.find(k);
    return i == fmtp.end() ? std::string() : i->second;
  };
  // In H.264, NAL type 7 is the SPS and 8 the PPS. A decoder needs both, so a list with only one
  // of them counts as none.
  if (codec == CodecDeVideo::h264) {
    auto nals = deBase64s(valor("sprop-parameter-sets"));
    bool sps = false, pps = false;
    for (const auto& n : nals) {
      sps |= tipoDoNal(codec, n) == 7;
      pps |= tipoDoNal(codec, n) == 8;
    }
    return sps && pps && tamanhoNoAnexoB(nals) <= bytesMaximosDosConjuntos ? nals : std::vector<Nal>{};
  }
  std::vector<Nal> r;
  for (const char* k : {"sprop-vps", "sprop-sps", "sprop-pps"}) {
    auto nals = deBase64s(valor(k));
    if (nals.empty()) return {};
    for (auto& n : nals) r.push_back(std::move(n));
  }
  // Measured in Annex B form because that is how `entregarVideo` puts the sets before a key frame.
  return tamanhoNoAnexoB(r) <= bytesMaximosDosConjuntos ? r : std::vector<Nal>{};
}

// A run's thread, started out of line so that the thread's creation stack
// names the source (scripts/tsan.supp matches this frame).
[[gnu::noinline]] std::thread fioDaRodada(std::function<void()> rodada) { return std::thread(std::move(rodada)); }

}  // namespace

// ---- subscribers ----

struct Assinante {
  explicit Assinante(const assinanteDaFonte& p) : pedido(p), fila(p.fila, p.bytes) {}
  // The first end given is the one kept. It is stored before the queue closes, so a reader who
  // finds the queue closed can already read the reason.
  void terminar(std::optional<ErroDaFonte> e) {
    {
      Trava g(m);
      if (!fimDado) fim = std::move(e);
      fimDado = true;
    }
    fila.fechar();
  }

  const assinanteDaFonte pedido;
  FilaLimitada<PedacoDaFonte> fila;
  bool viuChave = false;                 // under the source's lock
  std::atomic<bool> esperaChave{false};  // a video unit was dropped: resume at a key frame
  std::atomic<uint64_t> perdidos{0};
  // Lets only the first `Assinatura::sair` reach the source, however often it is called.
  UmaVez saiu;
  Mutex m;
  // A flag of its own, because a clean end is stored as an empty `fim` and would otherwise look
  // like no end at all.
  bool fimDado GUARDED_BY(m) = false;
  std::optional<ErroDaFonte> fim GUARDED_BY(m);
};

Assinatura::Assinatura(std::shared_ptr<fonteDaCamera> fonte, uint64_t id, std::shared_ptr<Assinante> a)
    : fonte_(std::move(fonte)), id_(id), a_(std::move(a)) {}

Assinatura& Assinatura::operator=(Assinatura&& o) noexcept {
  if (this != &o) {
    // The subscription held until now is given up first; overwriting `a_` and `id_` without this
    // would leave it registered and keep the source running.
    sair();
    fonte_ = std::move(o.fonte_);
    id_ = o.id_;
    a_ = std::move(o.a_);
  }
  return *this;
}

std::optional<PedacoDaFonte> Assinatura::proximo(const Prazo& p) {
  if (!a_) return std::nullopt;
  return a_->fila.tirar(p);
}

// A closed queue may still hold pieces, so the end is reached only when it is empty too.
bool Assinatura::acabou() const { return !a_ || (a_->fila.fechada() && a_->fila.tamanho() == 0); }

// Empty while the run goes on as well as after a clean end, so it tells something only once
// `acabou` is true.
std::optional<ErroDaFonte> Assinatura::erroDoFim() const {
  if (!a_) return std::nullopt;
  Trava g(a_->m);
  return a_->fim;
}

uint64_t Assinatura::perdidos() const { return a_ ? a_->perdidos.load() : 0; }
size_t Assinatura::bytesNaFila() const { return a_ ? a_->fila.peso() : 0; }

void Assinatura::sair() {
  if (a_ && fonte_ && a_->saiu.primeira()) fonte_->sair(id_);
}

// ---- the source ----

fonteDaCamera::fonteDaCamera(CameraCfg c, FabricaDeConexoes fabrica)
    : cam(std::move(c)), fabrica_(std::move(fabrica)) {}
// With a URL given, `cam` keeps its defaults and `conectar` uses the URL in place of the camera's
// address.
fonteDaCamera::fonteDaCamera(UrlRtsp url, FabricaDeConexoes fabrica)
    : fabrica_(std::move(fabrica)), url_(std::move(url)) {}

fonteDaCamera::~fonteDaCamera() {
  if (!fio_.joinable()) return;
  // The run's thread may hold the last reference to us.
  if (fio_.get_id() == std::this_thread::get_id())
    fio_.detach();
  else
    fio_.join();
}

std::expected<Assinatura, ErroDaFonte> fonteDaCamera::entrar(assinanteDaFonte pedido, const Prazo& limite) {
  auto a = std::make_shared<Assinante>(pedido);
  uint64_t id;
  std::shared_ptr<Sinal> pronta;
  std::thread velho;
  {
    Trava g(mu);
    id = ++proximoId_;
    assinantes_[id] = a;
    // Only the first subscriber after a stop starts a run. The others share its `pronta_`, which
    // has already fired if the stream is playing, so they return without waiting for the camera.
    if (!ligada_) {
      ligada_ = true;
      erro_.reset();
      pararPedido_ = false;
      // A new signal for each run, since the old one has fired. Whoever waits keeps a copy of the
      // pointer and so stays with the run it joined.
      pronta_ = std::make_shared<Sinal>();
      uint64_t n = ++geracao_;
      // Moved out first: assigning over a `std::thread` that is still joinable ends the process.
      velho = std::move(fio_);
      fio_ = fioDaRodada([self = shared_from_this(), n] { self->rodar(n); });
    }
    pronta = pronta_;
  }
  // The previous run had already let go of everything; its thread is at its very end.
  if (velho.joinable()) velho.join();
  Assinatura s(shared_from_this(), id, a);
  if (!pronta->esperar(limite)) {
    // Giving up removes only this subscriber. The run may go on for others, or for the grace time
    // in `seguir`.
    s.sair();
    if (limite.cancelado()) return std::unexpected(ErroDaFonte(limite.erro()));
    return std::unexpected(ErroDaFonte(Erro("a câmera não respondeu a tempo")));
  }
  std::optional<ErroDaFonte> e;
  {
    // The signal fires for a failed run as well as for a playing one; `erro_` tells them apart,
    // and `rodar` sets it before firing.
    Trava g(mu);
    e = erro_;
  }
  if (e) {
    s.sair();
    return std::unexpected(*e);
  }
  return s;
}

void fonteDaCamera::sair(uint64_t id) {
  std::shared_ptr<Assinante> a;
  {
    Trava g(mu);
    auto i = assinantes_.find(id);
    // The run has ended and already took its subscribers out, so there is nothing left to do.
    if (i == assinantes_.end()) return;
    a = std::move(i->second);
    assinantes_.erase(i);
    if (assinantes_.empty()) largouEm_ = monotono();
  }
  a->terminar(std::nullopt);
}

InfoDaFonte fonteDaCamera::info() const {
  Trava g(mu);
  return {codec_, audio_, taxaAudio_};
}

bool fonteDaCamera::ligada() const {
  Trava g(mu);
  return ligada_;
}
uint64_t fonteDaCamera::geracao() const {
  Trava g(mu);
  return geracao_;
}
size_t fonteDaCamera::assinantes() const {
  Trava g(mu);
  return assinantes_.size();
}

// Stops the current run. If its connection is already in `cliente_`, it is stopped and the call
// waits until it is closed; if the run has not got that far, `pararPedido_` leaves the request for
// `conectar` and the call returns without waiting.
void fonteDaCamera::parar() {
  std::shared_ptr<ConexaoDeCamera> c;
  std::shared_ptr<Sinal> fim;
  bool doProprioFio;
  {
    Trava g(mu);
    c = std::move(cliente_);
    fim = std::move(terminou_);
    doProprioFio = fio_.get_id() == std::this_thread::get_id();
    if (!c && ligada_) pararPedido_ = true;
  }
  if (!c) return;
  c->parar();
  // The run's own thread must not wait here: it is the one that fires this signal.
  if (!doProprioFio && fim) fim->esperar(Prazo());
}

void fonteDaCamera::encerrar() {
  parar();
  std::thread t;
  {
    Trava g(mu);
    // Taking the thread out under the lock leaves it to one caller to join. The join itself is
    // done without `mu`, which the run needs in order to finish.
    t = std::move(fio_);
  }
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id())
    t.detach();
  else
    t.join();
}

void fonteDaCamera::rodar(uint64_t n) {
  std::optional<ErroDaFonte> r = conectar();
  std::vector<std::shared_ptr<Assinante>> todos;
  {
    Trava g(mu);
    // A run switches the source off only while it is still the current one.
    if (geracao_ == n) {
      ligada_ = false;
      if (r && !erro_) erro_ = r;
      // Wakes an `entrar` still waiting when the connection failed before playing.
      pronta_->disparar();
    }
    for (auto& [id, a] : assinantes_) todos.push_back(std::move(a));
    // Emptied under the same lock that clears `ligada_`: whoever enters after this starts a new
    // run, and nobody stays registered with a run that is over.
    assinantes_.clear();
  }
  for (auto& a : todos) a->terminar(r);
}

bool fonteDaCamera::seguir() {
  Trava g(mu);
  if (!assinantes_.empty()) return true;
  // For 15 s after the last subscriber leaves the connection is kept, so someone coming back at 10
  // s finds the stream playing and needs no new login.
  return largouEm_ && monotono() - *largouEm_ <= 15s;
}

std::optional<ErroDaFonte> fonteDaCamera::conectar() {
  auto url = url_ ? Resultado<UrlRtsp>(*url_) : lerUrlRtsp(endereco(cam));
  if (!url) return ErroDaFonte(Erro("endereço da câmera inválido"));
  const int porta = url->porta;
  std::shared_ptr<ConexaoDeCamera> con = fabrica_(*url);
  auto terminou = std::make_shared<Sinal>();
  bool jaParada;
  {
    Trava g(mu);
    // Reading the request and publishing the connection are one step under `mu`, so a `parar`
    // either finds `cliente_` or is seen here; it cannot fall between the two.
    jaParada = pararPedido_;
    if (!jaParada) {
      cliente_ = con;
      terminou_ = terminou;
    }
  }
  // From here on the connection is stopped and closed whichever way this ends.
  auto fim = [&](std::optional<ErroDaFonte> r) {
    con->fechar();
    {
      Trava g(mu);
      // `parar` may have taken both pointers already; then there is nothing to clear.
      if (cliente_ == con) {
        cliente_.reset();
        terminou_.reset();
      }
    }
    // Fired after closing, so that a waiting `parar` returns only when the connection is closed.
    terminou->disparar();
    return r;
  };
  if (jaParada) con->parar();
  if (auto r = con->ligar(); !r) return fim(erroDaFonte(r.error(), porta));
  auto sdp = con->descrever();
  if (!sdp) return fim(erroDaFonte(sdp.error(), porta));
  FaixasEscolhidas f = escolherFaixas(*sdp);
  if (f.video < 0) return fim(erroEstranhoDaFonte(Erro("a câmera não manda vídeo em H.264 nem H.265")));
  const MidiaSdp& mv = sdp->midias[f.video];
  const FormatoSdp& fv = mv.formatos[f.formatoVideo];
  if (auto r = con->preparar(mv, fv, ConexaoDeCamera::Faixa::video); !r) return fim(erroDaFonte(r.error(), porta));
  bool comAudio = f.audio >= 0;
  FormatoSdp fa;
  if (comAudio) {
    fa = sdp->midias[f.audio].formatos[f.formatoAudio];
    // Without audio the video still plays.
    comAudio = con->preparar(sdp->midias[f.audio], fa, ConexaoDeCamera::Faixa::audio).has_value();
  }
  const CodecDeVideo codec = fv.nome == "H264" ? CodecDeVideo::h264 : CodecDeVideo::h265;
  const int canais = std::max(1, fa.canais), taxa = fa.taxa > 0 ? fa.taxa : 8000;
  {
    // Filled in before `pronta_` fires, so `info` is right as soon as `entrar` succeeds.
    Trava g(mu);
    codec_ = codec == CodecDeVideo::h264 ? "h264" : "h265";
    audio_ = comAudio ? fa.nome : "";
    taxaAudio_ = comAudio ? taxa : 0;
  }
  // The sets from the description are the starting value. In H.264, newer ones found in the stream
  // replace them below; in H.265 these stay for the whole run.
  std::vector<Nal> conjuntos = conjuntosDoSdp(codec, fv.fmtp);
  Despacotador desp(codec);
  TempoRtp relogioRtp;
  int64_t ultimo = -1;
  if (auto r = con->tocar(); !r) return fim(erroDaFonte(r.error(), porta));
  {
    Trava g(mu);
    pronta_->disparar();
  }
  auto pacote = [&](ConexaoDeCamera::Faixa faixa, const PacoteRtp& p) {
    if (faixa == ConexaoDeCamera::Faixa::audio) {
      if (comAudio) entregarAudio(p, canais, taxa);
      return;
    }
    for (auto& au : desp.receber(p)) {
      int64_t tempo = relogioRtp.ticks(au.tempo);
      const Nals nals = au.nals();
      if (codec == CodecDeVideo::h264)
        if (auto c = conjuntosDoH264(nals)) conjuntos = std::move(*c);
      // Worked out before `au` is moved away in the next call.
      const bool chave = eQuadroChave(codec, nals);
      entregarVideo(std::move(au), chave, conjuntos, tempo, ultimo);
    }
  };
  auto r = con->receber(pacote, [this] { return seguir(); });
  // An error that says "terminated" counts as a clean end, as does nobody watching any more: the
  // subscribers' queues close with no error.
  if (r || tem(minusculas(r.error().texto), "terminated")) return fim(std::nullopt);
  return fim(erroDaFonte(r.error(), porta));
}

void fonteDaCamera::entregarVideo(UnidadeDeAcesso&& au, bool chave, const std::vector<Nal>& conjuntos, int64_t tempo,
                                  int64_t& ultimo) {
  // Computed before looking for receivers, so `ultimo` follows the stream even while nobody takes
  // the frame.
  const auto duracao = duracaoDoVideo(tempo, ultimo);
  std::vector<std::shared_ptr<Assinante>> para;
  {
    Trava g(mu);
    for (auto& [id, a] : assinantes_) {
      // Comes before the check for `video` on purpose: an audio-only subscriber must also get
      // `viuChave` from a key frame, because `entregarAudio` sends nothing until it is set.
      if (!a->viuChave) {
        if (!chave) continue;
        a->viuChave = true;
      }
      if (!a->pedido.video) continue;
      // After a lost unit the following ones refer to a picture this subscriber never got, so they
      // are skipped until the next key frame.
      if (a->esperaChave.load(std::memory_order_relaxed)) {
        if (!chave) continue;
        a->esperaChave.store(false, std::memory_order_relaxed);
      }
      para.push_back(a);
    }
  }
  if (para.empty()) return;
  // The unit's own block goes to every subscriber: the sets go into the room
  // kept before it, and nothing of the frame is copied.
  if (chave && !conjuntos.empty()) au.bytes.naFrente(anexoB(conjuntos, {}));
  auto bytes = std::make_shared<const BytesDoQuadro>(std::move(au.bytes));
  for (auto& a : para) {
    // A full queue is not waited for: a slow reader loses its own frames and holds up neither the
    // camera nor the other subscribers. Each queue counts the block's full size, though they share
    // it.
    if (!a->fila.tentarPor(PedacoDaFonte{true, bytes, duracao, chave}, bytes->size())) {
      a->perdidos.fetch_add(1, std::memory_order_relaxed);
      a->esperaChave.store(true, std::memory_order_relaxed);
    }
  }
}

void fonteDaCamera::entregarAudio(const PacoteRtp& p, int canais, int taxa) {
  if (p.carga.empty()) return;
  std::vector<std::shared_ptr<Assinante>> para;
  {
    Trava g(mu);
    for (auto& [id, a] : assinantes_)
      if (a->pedido.audio && a->viuChave) para.push_back(a);
  }
  if (para.empty()) return;
  auto bytes = std::make_shared<const BytesDoQuadro>(p.carga);
  const auto duracao = duracaoDoAudio(p.carga.size(), canais, taxa);
  // Lost audio is neither counted nor waited out: each packet of PCMA or PCMU decodes on its own.
  for (auto& a : para) a->fila.tentarPor(PedacoDaFonte{false, bytes, duracao, false}, bytes->size());
}

// ---- the registry ----

RegistroDeFontes::~RegistroDeFontes() {
  std::map<std::string, std::shared_ptr<fonteDaCamera>> fontes;
  std::list<Parada> paradas;
  {
    Trava g(mu_);
    fontes.swap(fontes_);
    paradas.swap(paradas_);
  }
  // Destroying the `jthread`s joins them, so replaced sources finish stopping before the current
  // ones are closed. Both lists were swapped out first, and `mu_` is not held during these waits.
  paradas.clear();
  for (auto& [chave, f] : fontes) f->encerrar();
}

std::shared_ptr<fonteDaCamera> RegistroDeFontes::fonteDe(const CameraCfg& cam) {
  Trava g(mu_);
  auto& f = fontes_[cam.chave];
  // Changes that leave the address the same, such as another name, keep the running source and its
  // subscribers; its `cam` then stays as it was.
  if (f && endereco(f->cam) == endereco(cam)) return f;
  // Only stops that are done are removed, since removing one joins its thread and an unfinished
  // one would block here under `mu_`.
  paradas_.remove_if([](const Parada& p) { return p.feita->feito(); });
  if (f) {
    // The old source stops on a task of its own: a client's end is never awaited under this lock.
    auto feita = std::make_shared<UmaVez>();
    paradas_.push_back({feita, std::jthread([velha = f, feita] {
                          velha->parar();
                          feita->primeira();
                        })});
  }
  f = std::make_shared<fonteDaCamera>(cam, fabrica_);
  return f;
}

RegistroDeFontes& fontesDasCameras() {
  // Never destroyed: sources may still run while the process ends.
  static auto* r = new RegistroDeFontes();
  return *r;
}

}  // namespace zarvelo
