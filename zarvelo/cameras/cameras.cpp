// The camera address, the ffmpeg runner and the reachability probe.
#include "zarvelo/cameras/cameras.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <thread>

#include "zarvelo/cameras/fonte.h"
#include "zarvelo/cameras/ponte_rtsp.h"
#include "zarvelo/cameras/rtsp.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/soquete.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {
bool letraOuDigito(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Every byte but letters, digits and `ficam` becomes %XX (upper-case hexadecimal).
std::string codificar(std::string_view s, std::string_view ficam) {
  static const char hex[] = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    if (letraOuDigito(c) || ficam.find(static_cast<char>(c)) != std::string_view::npos) {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    }
  }
  return r;
}
}  // namespace

int portaDaCamera(const CameraCfg& cam) { return cam.porta > 0 ? cam.porta : 554; }

std::string endereco(const CameraCfg& cam) {
  std::string_view caminho = aparar(cam.caminho);
  while (!caminho.empty() && caminho.front() == '/') caminho.remove_prefix(1);
  if (caminho.empty()) caminho = "stream1";
  std::string usuario;
  if (!cam.usuario.empty()) {
    constexpr std::string_view ficam = "$&+,-.;=_~";
    usuario = codificar(cam.usuario, ficam) + ":" + codificar(cam.senha, ficam) + "@";
  }
  return "rtsp://" + usuario + juntarHostPorta(cam.ip, portaDaCamera(cam)) + "/" + codificar(caminho, "$&+,-./:;=@_~");
}

Resultado<std::string> caminhoDoFfmpeg() {
  Erro semFfmpeg("não achei o ffmpeg neste computador: instale o pacote ffmpeg");
  const char* path = std::getenv("PATH");
  if (!path) return falha(semFfmpeg);
  // A program in the data folder is never run, even when PATH names that folder.
  char dados[PATH_MAX];
  std::string pastaReal = ::realpath(pastaDados().c_str(), dados) ? std::string(dados) + "/" : std::string();
  for (const auto& pasta : dividir(path, ':')) {
    if (pasta.empty() || pasta[0] != '/') continue;  // a relative entry would be the current folder
    std::string c = pasta + "/ffmpeg";
    struct stat st;
    if (::stat(c.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(c.c_str(), X_OK) != 0) continue;
    char real[PATH_MAX];
    if (!::realpath(c.c_str(), real)) continue;
    if (!pastaReal.empty() && comecaCom(real, pastaReal)) continue;
    return c;
  }
  return falha(semFfmpeg);
}

Erro erroDoFfmpeg(std::string_view saidaDeErro, bool tempoEsgotado, const std::optional<Erro>& erroDaExecucao,
                  int porta) {
  const std::string t = minusculas(saidaDeErro);
  auto tem = [&](std::string_view s) { return t.find(s) != std::string::npos; };
  if (tem("401") || tem("unauthorized")) return erroDeCredenciais();
  if (tem("404") || tem("not found")) return erroDeCaminho();
  if (tem("connection refused")) return erroDeConexaoRecusada(porta);
  if (tempoEsgotado || tem("timed out") || tem("timeout")) return erroSemResposta();
  std::string_view linha = aparar(saidaDeErro);
  if (size_t p = linha.find_last_of("\r\n"); p != std::string_view::npos) linha = aparar(linha.substr(p + 1));
  std::string fim = semEnderecoDaCamera(linha);
  if (fim.empty() && erroDaExecucao) fim = semEnderecoDaCamera(erroDaExecucao->texto);
  if (fim.empty()) return erroDePoucasConexoes();
  return Erro("não consegui tirar a foto: " + utf8Valido(fim));
}

namespace {
const std::vector<std::string> comeco = {"-hide_banner", "-loglevel", "error"};
const std::string escala = "scale='min(1280,iw)':-2";

std::vector<std::string> juntar(std::initializer_list<std::vector<std::string>> partes) {
  std::vector<std::string> r;
  for (const auto& p : partes) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// ffmpeg reads an RTSP address over TCP (interleaved) with a 6 s socket
// limit, and may open nothing but the connection RTSP needs.
std::vector<std::string> entradaRtsp(const std::string& url) {
  std::string permitidos = comecaComSemCaixa(url, "rtsps://") ? "tcp,tls" : "tcp";
  return {"-rtsp_transport", "tcp", "-timeout", "6000000", "-protocol_whitelist", permitidos, "-i", url};
}
std::string formato(std::string_view codec) { return codec == "h265" || codec == "hevc" ? "hevc" : "h264"; }
const std::vector<std::string> saidaDaFoto = {"-an",        "-frames:v", "1",     "-vf",  escala, "-f",
                                              "image2pipe", "-c:v",      "mjpeg", "-q:v", "5",    "pipe:1"};
const std::vector<std::string> saidaAoVivo = {"-an",        "-r",   "8",     "-vf",  escala, "-f",
                                              "image2pipe", "-c:v", "mjpeg", "-q:v", "6",    "pipe:1"};
}  // namespace

std::vector<std::string> argumentosDaFoto(const std::string& url) {
  return juntar({comeco, {"-nostdin"}, entradaRtsp(url), saidaDaFoto});
}
std::vector<std::string> argumentosDaFotoDaFonte(std::string_view codec) {
  return juntar({comeco, {"-f", formato(codec), "-i", "pipe:0"}, saidaDaFoto});
}
// The hub starts every run at a key frame with its parameter sets in front, so
// the first unit tells ffmpeg all it needs: a longer probe only delays the
// first frame by seconds.
std::vector<std::string> argumentosAoVivoDaFonte(std::string_view codec) {
  return juntar({comeco,
                 {"-f", formato(codec), "-probesize", "32", "-use_wallclock_as_timestamps", "1", "-fflags", "nobuffer",
                  "-i", "pipe:0"},
                 saidaAoVivo});
}
std::vector<std::string> argumentosAoVivoDireto(const std::string& url) {
  return juntar({comeco, entradaRtsp(url), saidaAoVivo});
}
std::vector<std::string> argumentosDaFotoInteira(std::string_view codec) {
  return juntar({comeco,
                 {"-f", formato(codec), "-i", "pipe:0"},
                 {"-frames:v", "1", "-q:v", "2", "-f", "image2pipe", "-c:v", "mjpeg", "pipe:1"}});
}

bool cameraNoAr(const CameraCfg& cam) {
  std::string_view host = cam.ip;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return false;
  auto s = discar(host, portaDaCamera(cam), Prazo::em(std::chrono::seconds(2)));
  if (!s) return false;
  s->fechar();
  return true;
}

void NoArDasCameras::anotar(const std::string& chave, bool noAr) {
  Trava g(mu_);
  mapa_[chave] = noAr;
}
std::optional<bool> NoArDasCameras::ler(const std::string& chave) const {
  Trava g(mu_);
  auto i = mapa_.find(chave);
  if (i == mapa_.end()) return std::nullopt;
  return i->second;
}
void NoArDasCameras::esquecer() {
  Trava g(mu_);
  mapa_.clear();
}
NoArDasCameras& noArDasCameras() {
  static NoArDasCameras n;
  return n;
}

Resultado<Processo> comecarFfmpeg(const std::vector<std::string>& args, bool comEntrada) {
  auto exe = caminhoDoFfmpeg();
  if (!exe) return falha(exe.error());
  OpcoesDoProcesso o;
  o.argv = {"ffmpeg"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.programa = *exe;
  o.entrada = comEntrada ? Ponta::cano() : Ponta::nada();
  o.saida = Ponta::cano();
  o.erros = Ponta::cano();
  o.grupo = Grupo::proprio;
  return Processo::abrir(o);
}

RodadaDoFfmpeg rodarFfmpeg(const std::vector<std::string>& args, const std::optional<std::string_view>& entrada,
                           const Prazo& prazo) {
  RodadaDoFfmpeg r;
  auto p = comecarFfmpeg(args, entrada.has_value());
  if (!p) {
    r.erro = p.error();
    return r;
  }
  {
    // Both output streams are read at once, so that a full pipe never stops the child.
    std::jthread erros([&] {
      char b[4096];
      for (;;) {
        auto n = p->lerErros(b, prazo);
        if (!n || *n == 0) return;
        r.erros.append(b, *n);
        if (r.erros.size() > 128 * 1024) r.erros.erase(0, r.erros.size() - 64 * 1024);
      }
    });
    std::jthread escritor;
    if (entrada)
      escritor = std::jthread([&] {
        (void)p->escrever(*entrada, prazo);
        p->fecharEntrada();
      });
    if (auto s = p->lerTudo(prazo, 32u << 20)) r.saida = std::move(*s);
    FimDoProcesso fim = p->esperarOuMatar(prazo);
    if (!fim.limpo()) r.erro = Erro(fim.texto());
    r.tempoEsgotado = prazo.passou();
  }
  if (r.erros.size() > 64 * 1024) r.erros.erase(0, r.erros.size() - 64 * 1024);
  return r;
}

namespace {

// The still of a finished run: the JPEG, or the user's sentence.
Resultado<std::vector<uint8_t>> fotoDaRodada(const RodadaDoFfmpeg& r, int porta) {
  if (!r.erro && r.saida.size() >= 100) return std::vector<uint8_t>(r.saida.begin(), r.saida.end());
  return falha(erroDoFfmpeg(r.erros, r.tempoEsgotado, r.erro, porta));
}

// The still through the program's own client: the first key frame, with its
// parameter sets, goes to ffmpeg on its standard input, so that the password
// never shows on ffmpeg's command line. An error of no known class lets the
// caller hand the address to ffmpeg instead.
std::expected<std::vector<uint8_t>, ErroDaFonte> fotoPeloCliente(const UrlRtsp& url, const Prazo& prazo) {
  auto fonte = std::make_shared<fonteDaCamera>(url, conexoesRtsp());
  std::optional<PedacoDaFonte> chave;
  std::optional<ErroDaFonte> erro;
  std::string codec;
  {
    auto s = fonte->entrar({.video = true, .audio = false, .fila = 2}, prazo);
    if (s) {
      chave = s->proximo(prazo);
      if (!chave) erro = s->erroDoFim();
      codec = fonte->info().codec;
    } else {
      erro = s.error();
    }
  }
  fonte->encerrar();
  if (!chave) {
    if (prazo.passou() || !erro) return std::unexpected(ErroDaFonte(erroSemResposta()));
    return std::unexpected(*erro);
  }
  auto r =
      rodarFfmpeg(argumentosDaFotoDaFonte(codec),
                  std::string_view(reinterpret_cast<const char*>(chave->bytes->data()), chave->bytes->size()), prazo);
  auto foto = fotoDaRodada(r, url.porta);
  if (foto) return std::move(*foto);
  if (r.tempoEsgotado) return std::unexpected(ErroDaFonte(foto.error()));
  return std::unexpected(erroEstranhoDaFonte(foto.error()));
}

}  // namespace

Resultado<std::vector<uint8_t>> quadroDoRTSP(const Prazo& prazo, const std::string& url) {
  Erro invalido("endereço da câmera inválido");
  // Nothing but an RTSP address ever reaches ffmpeg.
  if (!comecaComSemCaixa(url, "rtsp://") && !comecaComSemCaixa(url, "rtsps://")) return falha(invalido);
  auto u = lerUrlRtsp(url);
  if (!u) return falha(invalido);
  if (auto exe = caminhoDoFfmpeg(); !exe) return falha(exe.error());
  if (u->esquema == "rtsp") {
    auto f = fotoPeloCliente(*u, prazo);
    if (f) return std::move(*f);
    if (!f.error().estranho) return falha(f.error());
  }
  // ffmpeg reads the camera through the program's own door: the user and the
  // password never reach its arguments.
  auto ponte = PonteRtsp::abrir(*u);
  if (!ponte) return falha(ponte.error());
  auto foto = fotoDaRodada(rodarFfmpeg(argumentosDaFoto((*ponte)->endereco()), std::nullopt, prazo), u->porta);
  if (foto) return foto;
  if (auto e = (*ponte)->erro()) return falha(Erro(*e));
  return foto;
}

}  // namespace zarvelo
