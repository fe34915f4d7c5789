#include "zarvelo/cameras/aovivo.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <utility>
#include <vector>

#include "zarvelo/cameras/cameras.h"
#include "zarvelo/cameras/fonte.h"
#include "zarvelo/cameras/ponte_rtsp.h"
#include "zarvelo/cameras/vistas_ao_vivo.h"
#include "zarvelo/core/jpeg.h"
#include "zarvelo/core/servidor.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

constexpr auto largadaMaxima = 5s;         // a relay nobody watches stops after this
constexpr auto semQuadroMaximo = 15s;      // an ffmpeg run without a frame for this long is stopped
constexpr auto antesDeMatar = 3s;          // from the stop step to the kill
constexpr auto recenteAte = 1s;            // a frame this young counts as current
constexpr size_t quadroMaximo = 4u << 20;  // a bigger image is dropped
constexpr size_t bufferDaLeitura = 256u << 10;

struct RegistroDasTransmissoes {
  Mutex m;
  std::map<std::string, std::shared_ptr<transmissao>> t GUARDED_BY(m);
  std::vector<std::weak_ptr<transmissao>> todas GUARDED_BY(m);  // replaced ones too, for tests
  // Relay loops whose thread has not ended yet (its own lock: a loop starts under the relay's).
  Mutex mLacos;
  std::condition_variable fimDeLaco;
  int lacos GUARDED_BY(mLacos) = 0;
};
// Counts a relay loop's thread from its start to its very end, however it ends.
class LacoVivo {
 public:
  LacoVivo();
  LacoVivo(LacoVivo&& o) noexcept : dono_(std::exchange(o.dono_, false)) {}
  LacoVivo& operator=(LacoVivo&&) = delete;
  ~LacoVivo();

 private:
  bool dono_ = true;
};

// Never destroyed: relay loops may still run while the process exits.
RegistroDasTransmissoes& transmissoes() {
  static RegistroDasTransmissoes* r = new RegistroDasTransmissoes;
  return *r;
}

// Everything but `girar`: a turn shows in the next frame, anything else needs a new run.
bool mesmaCamera(const CameraCfg& a, const CameraCfg& b) {
  CameraCfg x = a, y = b;
  x.girar = y.girar = 0;
  return x == y;
}

LacoVivo::LacoVivo() {
  auto& r = transmissoes();
  Trava g(r.mLacos);
  ++r.lacos;
}

LacoVivo::~LacoVivo() {
  if (!dono_) return;
  auto& r = transmissoes();
  {
    Trava g(r.mLacos);
    --r.lacos;
  }
  r.fimDeLaco.notify_all();
}

Erro semImagemATempo() { return Erro("a câmera não mandou imagem a tempo"); }

}  // namespace

// ---- cutting frames ----

void CortadorDeQuadros::comer(const char* p, size_t n) {
  const char* fim = p + n;
  while (p < fim) {
    if (!dentro_) {
      // Outside an image only FF D8 matters.
      for (; p < fim; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (ff_ && c == 0xD8) {
          dentro_ = true;
          ff_ = false;
          atual_.assign("\xFF\xD8", 2);
          ++p;
          break;
        }
        ff_ = c == 0xFF;
      }
      continue;
    }
    // Inside: copy up to the next FF at once, then look at the byte after it.
    if (!ff_) {
      const void* achou = std::memchr(p, 0xFF, static_cast<size_t>(fim - p));
      const char* ate = achou ? static_cast<const char*>(achou) + 1 : fim;
      atual_.append(p, static_cast<size_t>(ate - p));
      ff_ = achou != nullptr;
      p = ate;
    } else {
      const auto c = static_cast<unsigned char>(*p++);
      atual_ += static_cast<char>(c);
      ff_ = c == 0xFF;
      if (c == 0xD9) {
        dentro_ = false;
        ff_ = false;
        std::string q;
        q.swap(atual_);
        quadro_(std::move(q));
        continue;
      }
    }
    if (atual_.size() > quadroMaximo) {
      // Given up; the last byte read does not count as FF for the next search.
      dentro_ = false;
      ff_ = false;
      atual_.clear();
      atual_.shrink_to_fit();
    }
  }
}

// ---- the relay ----

transmissao::transmissao(CameraCfg c) : cam(std::move(c)), novo_(std::make_shared<Sinal>()) {}
transmissao::~transmissao() = default;

bool transmissao::ninguem() const { return encerrada_ || (olhando_ <= 0 && monotono() - largou_ > largadaMaxima); }

void transmissao::avisar(TravaMovel& lk) NO_THREAD_SAFETY_ANALYSIS {
  auto velho = std::move(novo_);
  novo_ = std::make_shared<Sinal>();
  lk.unlock();
  velho->disparar();
}

void transmissao::entrar() {
  Trava g(mu);
  ++olhando_;
  if (rodando_) return;
  rodando_ = true;
  erro_.reset();
  try {
    // The loop holds the relay: a relay replaced in the registry lives on while its viewers watch.
    std::thread([self = shared_from_this(), vivo = LacoVivo()]() mutable {
      self->rodar();
      self.reset();  // the relay's last owner may be this thread: it ends before `vivo` does
    }).detach();
  } catch (const std::system_error&) {
    rodando_ = false;
    erro_ = Erro("não consegui começar o vídeo da câmera");
  }
}

void transmissao::sair() {
  Trava g(mu);
  if (--olhando_ <= 0) largou_ = monotono();
}

uint64_t transmissao::num() const {
  Trava g(mu);
  return num_;
}

Quadro transmissao::recente() const {
  Trava g(mu);
  if (quadro_ && monotono() - quando_ < recenteAte) return quadro_;
  return nullptr;
}

int transmissao::olhando() const {
  Trava g(mu);
  return olhando_;
}
bool transmissao::rodando() const {
  Trava g(mu);
  return rodando_;
}
uint64_t transmissao::rodadas() const {
  Trava g(mu);
  return rodadas_;
}
bool transmissao::diretoNaUltima() const {
  Trava g(mu);
  return direto_;
}

QuadroEsperado transmissao::proximo(const Prazo& contexto, uint64_t visto, std::chrono::nanoseconds limite,
                                    const std::function<bool()>& seguir) {
  const Prazo meu = contexto.noMaximo(limite);
  for (;;) {
    std::shared_ptr<Sinal> s;
    uint64_t n;
    {
      Trava g(mu);
      n = num_;
      if (visto < num_ && quadro_) return {quadro_, num_, std::nullopt};
      if (erro_ && visto == num_) return {nullptr, num_, erro_};
      s = novo_;
    }
    if (contexto.passou()) return {nullptr, n, contexto.erro()};
    if (meu.passou()) return {nullptr, n, semImagemATempo()};
    s->esperar(seguir ? meu.noMaximo(200ms) : meu);
    if (seguir && !seguir()) return {nullptr, n, Erro(TipoDeErro::cancelado, "quem olhava saiu")};
  }
}

void transmissao::entregar(std::string jpeg) {
  // The current turn of the camera, so a change shows in the next frame.
  const Config c = copiaDaConfig();
  auto k = std::find_if(c.cameras.begin(), c.cameras.end(), [&](const CameraCfg& x) { return x.chave == cam.chave; });
  if (k != c.cameras.end() && k->girar != 0) jpeg = girarJPEG(std::move(jpeg), k->girar);
  auto q = std::make_shared<const std::string>(std::move(jpeg));
  TravaMovel lk(mu);
  quadro_ = std::move(q);
  quando_ = monotono();
  erro_.reset();
  ++num_;
  avisar(lk);
}

void transmissao::rodar() {
  PoucasConexoesSeguidas poucas;
  for (;;) {
    {
      Trava g(mu);
      if (ninguem()) {
        rodando_ = false;
        return;
      }
    }
    Feito r = umFfmpeg();
    bool publicar = false;
    if (r)
      poucas.semErro();
    else
      publicar = poucas.publicar(r.error());
    {
      TravaMovel lk(mu);
      if (publicar) erro_ = r.error();
      avisar(lk);
    }
    for (int i = 0; i < 6; ++i) {
      {
        Trava g(mu);
        if (ninguem()) break;
      }
      dormir(500ms, fim_.get_token());
    }
  }
}

Feito transmissao::umFfmpeg() {
  if (auto exe = caminhoDoFfmpeg(); !exe) return falha(exe.error());

  // The hub's own queue of 30 units stands between the camera and ffmpeg: its
  // receiving thread never waits for us.
  auto fonte = fonteDe(cam);
  auto assinatura = fonte->entrar({.video = true, .audio = false, .fila = 30}, Prazo::em(12s));
  const bool direto = !assinatura;
  if (direto && !assinatura.error().estranho) return falha(static_cast<const Erro&>(assinatura.error()));
  std::unique_ptr<PonteRtsp> ponte;  // outlives the run: ffmpeg reads the camera through it
  std::vector<std::string> args;
  if (direto) {
    auto aberta = ponteDaCamera(cam);
    if (!aberta) return falha(aberta.error());
    ponte = std::move(*aberta);
    args = argumentosAoVivoDireto(ponte->endereco());
  } else {
    args = argumentosAoVivoDaFonte(fonte->info().codec);
  }
  auto p = comecarFfmpeg(args, true);
  if (!p) return falha(p.error());
  {
    Trava g(mu);
    ++rodadas_;
    direto_ = direto;
  }

  std::stop_source cancelar;  // the child's end: the run is over
  std::stop_source parou;     // the hub's units stop going to ffmpeg
  UmaVez parado;
  const auto inicio = monotono();
  auto pararUmaVez = [&] {
    if (!parado.primeira()) return;
    if (direto) {
      // ffmpeg's own key for a clean end.
      (void)p->escrever("q", Prazo::em(1s, cancelar.get_token()));
      p->fecharEntrada();
    } else {
      parou.request_stop();
    }
  };

  // A test's reset ends the run at once, whatever clock it runs on.
  std::stop_callback aoFim(fim_.get_token(), [&] {
    parou.request_stop();
    cancelar.request_stop();
    p->matar();
  });

  std::string erros;
  std::thread leitorDeErros([&] {
    char b[4096];
    for (;;) {
      auto n = p->lerErros(b, Prazo(Prazo::Relogio::time_point::max(), cancelar.get_token()));
      if (!n || *n == 0) return;
      erros.append(b, *n);
      if (erros.size() > 128 * 1024) erros.erase(0, erros.size() - 64 * 1024);
    }
  });
  std::thread escritor;
  if (!direto)
    escritor = std::thread([&] {
      const Prazo ate(Prazo::Relogio::time_point::max(), parou.get_token());
      while (auto u = assinatura->proximo(ate)) {
        std::string_view b(reinterpret_cast<const char*>(u->bytes->data()), u->bytes->size());
        if (!p->escrever(b, Prazo::em(10s, parou.get_token()))) break;
      }
      // The hub's end, or ours: ffmpeg finishes what it has and exits.
      assinatura->sair();
      p->fecharEntrada();
    });
  std::thread vigia([&] {
    const auto st = cancelar.get_token();
    while (dormir(1s, st)) {
      bool parar;
      {
        Trava g(mu);
        parar = ninguem() || monotono() - std::max(quando_, inicio) > semQuadroMaximo;
      }
      if (!parar) continue;
      pararUmaVez();
      if (dormir(antesDeMatar, st)) p->matar();
      return;
    }
  });

  bool veio = false;
  std::optional<Erro> erroDaLeitura;
  const auto comecoDaLeitura = Prazo::Relogio::now();
  {
    CortadorDeQuadros cortador([&](std::string j) {
      veio = true;
      entregar(std::move(j));
    });
    std::vector<char> buf(bufferDaLeitura);
    const Prazo leitura(Prazo::Relogio::time_point::max(), cancelar.get_token());
    for (;;) {
      auto n = p->ler(buf, leitura);
      if (!n) {
        erroDaLeitura = n.error();
        break;
      }
      if (*n == 0) break;
      cortador.comer(buf.data(), *n);
    }
  }
  (void)p->esperarOuMatar(Prazo::em(antesDeMatar + 2s));
  const bool demorou = Prazo::Relogio::now() - comecoDaLeitura > 6s;
  parou.request_stop();
  cancelar.request_stop();
  if (escritor.joinable()) escritor.join();
  vigia.join();
  leitorDeErros.join();
  if (assinatura) assinatura->sair();

  {
    Trava g(mu);
    if (ninguem() || veio) return {};
  }
  if (ponte)
    if (auto e = ponte->erro()) return falha(Erro(*e));
  // ffmpeg's exit status is no sentence: an ffmpeg that died without a word is
  // a camera that sent nothing, which counts towards the few-connections rule.
  return falha(erroDoFfmpeg(erros, demorou, erroDaLeitura, portaDaCamera(cam)));
}

// ---- viewers ----

Espectador& Espectador::operator=(Espectador&& o) noexcept {
  if (this != &o) {
    sair();
    t_ = std::move(o.t_);
  }
  return *this;
}

void Espectador::sair() {
  if (auto t = std::move(t_)) t->sair();
}

Espectador assistir(const CameraCfg& cam) {
  std::shared_ptr<transmissao> t;
  {
    auto& r = transmissoes();
    Trava g(r.m);
    auto& lugar = r.t[cam.chave];
    if (!lugar || !mesmaCamera(lugar->cam, cam)) {
      lugar = std::make_shared<transmissao>(cam);
      std::erase_if(r.todas, [](const auto& w) { return w.expired(); });
      r.todas.push_back(lugar);
    }
    t = lugar;
  }
  t->entrar();
  return Espectador(std::move(t));
}

std::shared_ptr<transmissao> transmissaoDe(const std::string& chave) {
  auto& r = transmissoes();
  Trava g(r.m);
  auto i = r.t.find(chave);
  return i == r.t.end() ? nullptr : i->second;
}

void esquecerTransmissoes() {
  encerrarEnviosAoVivo();
  std::vector<std::shared_ptr<transmissao>> todas;
  {
    auto& r = transmissoes();
    Trava g(r.m);
    for (auto& w : r.todas)
      if (auto t = w.lock()) todas.push_back(std::move(t));
    r.todas.clear();
    r.t.clear();
  }
  for (auto& t : todas) {
    TravaMovel lk(t->mu);
    t->encerrada_ = true;
    t->erro_ = Erro(TipoDeErro::cancelado, "encerrada");
    t->avisar(lk);
    t->fim_.request_stop();
  }
  todas.clear();
  // Every loop's thread to its very end, not only past its last look at the relay.
  auto& r = transmissoes();
  TravaMovel lk(r.mLacos);
  r.fimDeLaco.wait_for(lk, 15s, [&]() REQUIRES(r.mLacos) { return r.lacos == 0; });
  lk.unlock();
  encerrarEnviosAoVivo();
}

Quadro quadroRecente(const std::string& chave) {
  auto t = transmissaoDe(chave);
  return t ? t->recente() : nullptr;
}

// ---- the farm screen's live view ----

void camAoVivoNaTela(httplib::Response& res, const httplib::Request& req, const CameraCfg& camera) {
  // A login is told apart by its cookie, which the farm API already checked.
  std::shared_ptr<VagaDeVista> vaga = pegarVaga(req.get_header_value("Cookie"), req.remote_addr);
  if (!vaga) {
    res.status = 429;
    res.set_content(std::string(vistasDemais) + "\n", "text/plain; charset=utf-8");
    return;
  }
  auto olhar = std::make_shared<Espectador>(assistir(camera));
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  struct Estado {
    uint64_t visto = 0;
    bool levada = false;  // the views' writer has it: the worker's end leaves nothing
  };
  auto estado = std::make_shared<Estado>();
  res.set_chunked_content_provider(
      "multipart/x-mixed-replace; boundary=quadro-da-farm",
      [olhar, estado, vaga](size_t, httplib::DataSink& sink) mutable {
        // The views' writer takes the socket with the head unsent, waits for
        // the first frame and writes the head with it (or the camera's failure
        // in its place), and this worker goes back to requests at once.
        if (vaga && levarConexao([olhar, vaga](int fd, std::stop_token parada, std::string cabeca) {
              escreverVista(fd, std::move(parada), olhar, std::move(cabeca), vaga);
            })) {
          estado->levada = true;
          vaga.reset();
          return false;
        }
        // Outside the program's server the worker writes the stream itself.
        auto r = (*olhar)->proximo(Prazo(), estado->visto, estado->visto ? 12s : 15s, [] { return !clienteSaiu(); });
        if (r.erro) return false;  // ends the stream without a closing boundary
        estado->visto = r.num;
        std::string parte =
            "--quadro-da-farm\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(r.quadro->size()) +
            "\r\n\r\n";
        parte.reserve(parte.size() + r.quadro->size() + 2);
        parte += *r.quadro;
        parte += "\r\n";
        if (!sink.write(parte.data(), parte.size())) return false;
        return !clienteSaiu();
      },
      [olhar, estado](bool) {
        if (!estado->levada) olhar->sair();
      });
}

}  // namespace zarvelo
