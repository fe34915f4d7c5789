#include "zarvelo/cameras/tapo_fala.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <map>

#include "zarvelo/cameras/rtp.h"
#include "zarvelo/cameras/rtsp.h"
#include "zarvelo/cameras/tapo_controle.h"
#include "zarvelo/core/chaves.h"
#include "zarvelo/core/formas.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {

namespace {

using namespace std::chrono_literals;

constexpr auto limiteDaConexao = 5s;
std::atomic<std::chrono::milliseconds::rep> esperaDaFala{5000};

Prazo prazoDaResposta(const std::stop_token& st) {
  return Prazo::em(std::chrono::milliseconds(esperaDaFala.load()), st);
}

constexpr std::string_view nossaFronteira = "----client-stream-boundary--";
constexpr std::string_view fronteiraDaCamera = "----device-stream-boundary--";
constexpr std::string_view pedidoDeConversa =
    R"({"params":{"talk":{"mode":"aec"},"method":"get"},"seq":3,"type":"request"})";
static_assert(pedidoDeConversa.size() == 74);
constexpr std::string_view agente = "Zarvelo";
constexpr size_t corpoMaximo = 1u << 20;    // a login answer's body, read and thrown away
constexpr size_t antesDaParte = 64 * 1024;  // what the camera may say before its reply part
constexpr size_t linhasNoMaximo = 100;      // header lines of one answer or part

// --- the transport stream --------------------------------------------------------

constexpr uint16_t pidDoAudio = 0x0100;
constexpr size_t tamanhoTS = 188;

uint32_t crcMpeg(std::string_view dados) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : dados) {
    crc ^= uint32_t(c) << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// One PSI table in its own packet: pointer field, section, CRC, zero padding.
std::string pacoteDeTabela(uint16_t pid, uint8_t tabela, std::string_view proprio) {
  std::string secao;
  const size_t comprimento = proprio.size() + 9;
  secao += static_cast<char>(tabela);
  secao += static_cast<char>(0xB0 | ((comprimento >> 8) & 0x03));
  secao += static_cast<char>(comprimento & 0xFF);
  secao += std::string("\x00\x01\xC1\x00\x00", 5);
  secao += proprio;
  const uint32_t crc = crcMpeg(secao);
  for (int s = 24; s >= 0; s -= 8) secao += static_cast<char>((crc >> s) & 0xFF);
  std::string p;
  p += '\x47';
  p += static_cast<char>(0x40 | ((pid >> 8) & 0x1F));
  p += static_cast<char>(pid & 0xFF);
  p += '\x10';
  p += '\x00';
  p += secao;
  p.resize(tamanhoTS, '\0');
  return p;
}

void porPts(std::string& s, uint32_t pts) {
  const uint64_t v = pts;  // the 33rd bit stays 0
  s += static_cast<char>(0x20 | ((v >> 29) & 0x0E) | 1);
  s += static_cast<char>((v >> 22) & 0xFF);
  s += static_cast<char>(((v >> 14) & 0xFE) | 1);
  s += static_cast<char>((v >> 7) & 0xFF);
  s += static_cast<char>(((v << 1) & 0xFE) | 1);
}

// --- HTTP on the raw link ----------------------------------------------------------

struct Resposta {
  int status = 0;
  std::string textoDoStatus;  // "401 Unauthorized"
  std::vector<std::pair<std::string, std::string>> cabecalhos;

  const std::string* cabecalho(std::string_view nome) const {
    for (const auto& [n, v] : cabecalhos)
      if (iguaisSemCaixa(n, nome)) return &v;
    return nullptr;
  }
};

std::string semCr(std::string linha) {
  if (!linha.empty() && linha.back() == '\r') linha.pop_back();
  return linha;
}

Resultado<size_t> tamanhoDeclarado(const std::string* valor) {
  if (!valor) return size_t{0};
  const std::string_view v = aparar(*valor);
  size_t n = 0;
  auto [fim, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || fim != v.data() + v.size())
    return falha(Erro(TipoDeErro::formato, "tapo: tamanho que não entendi: " + std::string(v)));
  return n;
}

Feito lerCabecalhos(Fluxo& s, const Prazo& p, std::vector<std::pair<std::string, std::string>>& saida) {
  for (size_t i = 0;; ++i) {
    if (i > linhasNoMaximo) return falha(Erro(TipoDeErro::formato, "tapo: cabeçalhos demais na resposta"));
    auto linha = s.lerLinha(p, 8192);
    if (!linha) return falha(linha.error());
    std::string l = semCr(std::move(*linha));
    if (l.empty()) return {};
    auto dois = l.find(':');
    if (dois == std::string::npos) continue;
    saida.emplace_back(std::string(aparar(std::string_view(l).substr(0, dois))),
                       std::string(aparar(std::string_view(l).substr(dois + 1))));
  }
}

Resultado<Resposta> lerResposta(Fluxo& s, const Prazo& p) {
  auto linha = s.lerLinha(p, 8192);
  if (!linha) return falha(linha.error());
  const std::string l = semCr(std::move(*linha));
  Resposta r;
  auto espaco = l.find(' ');
  if (!comecaCom(l, "HTTP/") || espaco == std::string::npos)
    return falha(Erro(TipoDeErro::formato, "tapo: resposta que não é HTTP"));
  r.textoDoStatus = l.substr(espaco + 1);
  auto [fim, ec] = std::from_chars(r.textoDoStatus.data(), r.textoDoStatus.data() + r.textoDoStatus.size(), r.status);
  if (ec != std::errc()) return falha(Erro(TipoDeErro::formato, "tapo: resposta sem status"));
  if (auto c = lerCabecalhos(s, p, r.cabecalhos); !c) return falha(c.error());
  return r;
}

// Reads and throws away a body of the declared length.
Feito jogarCorpo(Fluxo& s, const Resposta& r, const Prazo& p) {
  auto n = tamanhoDeclarado(r.cabecalho("Content-Length"));
  if (!n) return falha(n.error());
  if (*n > corpoMaximo) return falha(Erro(TipoDeErro::formato, "tapo: resposta grande demais"));
  char buf[4096];
  for (size_t falta = *n; falta > 0;) {
    auto k = s.lerAlgum(buf, std::min(falta, sizeof buf), p);
    if (!k) return falha(k.error());
    if (*k == 0) return falha(erroDeFimDaConexao("tapo: ler"));
    falta -= *k;
  }
  return {};
}

std::string pedidoDoStream(std::string_view host, std::string_view autorizacao) {
  std::string r = "POST /stream HTTP/1.1\r\nHost: ";
  r += host;
  r += "\r\nUser-Agent: ";
  r += agente;
  r += "\r\nContent-Length: 0\r\n";
  if (!autorizacao.empty()) {
    r += "Authorization: ";
    r += autorizacao;
    r += "\r\n";
  }
  r += "Content-Type: multipart/mixed; boundary=--client-stream-boundary--\r\n\r\n";
  return r;
}

std::string md5(std::string_view t) { return minusculas(hashTapo(t, false)); }

std::string cnonceNovo() {
  static constexpr std::string_view letras = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
  std::string r;
  for (uint8_t b : bytesAleatorios(32)) r += letras[b & 63];
  return r;
}

using Desafio = std::map<std::string, std::string>;

std::string autorizacao(Desafio& desafio, const std::string& usuario, const std::string& senha) {
  const std::string &realm = desafio["realm"], &nonce = desafio["nonce"], &qop = desafio["qop"],
                    &opaque = desafio["opaque"];
  const std::string cnonce = cnonceNovo();
  const std::string ha1 = md5(usuario + ":" + realm + ":" + senha);
  const std::string ha2 = md5("POST:/stream");
  const std::string resposta = md5(ha1 + ":" + nonce + ":00000001:" + cnonce + ":" + qop + ":" + ha2);
  std::string r = fmt::format(
      R"(Digest username="{}", realm="{}", nonce="{}", uri="{}", qop={}, nc={}, cnonce="{}", response="{}")", usuario,
      realm, nonce, "/stream", qop, "00000001", cnonce, resposta);
  if (!opaque.empty()) r += fmt::format(R"(, opaque="{}", algorithm=MD5)", opaque);
  return r;
}

struct ParamsDaConversa {
  std::string session_id;
  static constexpr auto camposJson() { return std::tuple{campo("session_id", &ParamsDaConversa::session_id)}; }
};
struct RespostaDaConversa {
  ParamsDaConversa params;
  static constexpr auto camposJson() { return std::tuple{campo("params", &RespostaDaConversa::params)}; }
};

std::string parteDeAudio(std::string_view sessao, std::string_view ts) {
  std::string r;
  r.reserve(ts.size() + 160);
  r += nossaFronteira;
  r += "\r\nContent-Type: audio/mp2t\r\nX-If-Encrypt: 0\r\nX-Session-Id: ";
  r += sessao;
  r += "\r\nContent-Length: ";
  r += std::to_string(ts.size());
  r += "\r\n\r\n";
  r += ts;
  return r;
}

// The camera's address stays out of the error's words: an error without a
// status is read by its text, where a host name or an IPv6 address with
// "401" in it would read as a refused password.
Erro tirarEndereco(Erro e, std::string_view host, int porta) {
  auto trocar = [&](const std::string& de, std::string_view por) {
    if (de.empty()) return;
    for (auto i = e.texto.find(de); i != std::string::npos; i = e.texto.find(de, i + por.size()))
      e.texto.replace(i, de.size(), por);
  };
  trocar(juntarHostPorta(host, porta), "porta 8800");
  trocar(std::string(host), "câmera");
  return e;
}

// The session the camera gives in its reply to the talk request: the first
// part of its own multipart stream. Read and link errors go through `semEndereco`.
template <class F>
Resultado<std::string> lerRespostaDaConversa(Fluxo& s, const Prazo& p, F semEndereco) {
  for (size_t lido = 0;;) {
    auto linha = s.lerLinha(p, 8192);
    if (!linha) return falha(semEndereco(linha.error()));
    lido += linha->size() + 1;
    if (semCr(std::move(*linha)) == fronteiraDaCamera) break;
    if (lido > antesDaParte)
      return falha(Erro(TipoDeErro::formato, "tapo: a câmera não mandou a resposta da conversa"));
  }
  std::vector<std::pair<std::string, std::string>> cabecalhos;
  if (auto c = lerCabecalhos(s, p, cabecalhos); !c) return falha(semEndereco(c.error()));
  const std::string* tamanho = nullptr;
  for (const auto& [n, v] : cabecalhos)
    if (iguaisSemCaixa(n, "Content-Length")) tamanho = &v;
  auto n = tamanhoDeclarado(tamanho);
  if (!n) return falha(n.error());
  if (*n > antesDaParte) return falha(Erro(TipoDeErro::formato, "tapo: resposta da conversa grande demais"));
  auto corpo = s.lerExato(*n, p);
  if (!corpo) return falha(semEndereco(corpo.error()));
  RespostaDaConversa resposta;
  if (!lerObjetoDeTexto(*corpo, resposta))
    return falha(Erro(TipoDeErro::formato, "tapo: a resposta da conversa não é um objeto JSON"));
  return resposta.params.session_id;
}

}  // namespace

void mudarEsperaDaFala(std::chrono::milliseconds espera) { esperaDaFala = espera.count(); }

// --- empacotadorTS ---------------------------------------------------------------------

std::string empacotadorTS::cabecalho() {
  static const std::string pronto =
      pacoteDeTabela(0x0000, 0x00, std::string_view("\x00\x01\xF0\x00", 4)) +
      pacoteDeTabela(0x1000, 0x02, std::string_view("\xFF\xFF\xF0\x00\x90\xE1\x00\xF0\x00", 9));
  return pronto;
}

std::string empacotadorTS::pacote(uint32_t tempoRtp, std::span<const uint8_t> carga) {
  if (temUltimo_) {
    resto_ += 90000ull * uint32_t(tempoRtp - ultimoTempo_);
    pts_ += static_cast<uint32_t>(resto_ / taxa_);
    resto_ %= taxa_;
  }
  ultimoTempo_ = tempoRtp;
  temUltimo_ = true;

  std::string pes("\x00\x00\x01\xC0", 4);
  const size_t comprimento = carga.size() + 8;
  pes += static_cast<char>((comprimento >> 8) & 0xFF);
  pes += static_cast<char>(comprimento & 0xFF);
  pes += "\x80\x80\x05";
  porPts(pes, pts_);
  pes.append(reinterpret_cast<const char*>(carga.data()), carga.size());

  std::string saida;
  saida.reserve((pes.size() / 184 + 1) * tamanhoTS);
  std::string_view falta(pes);
  for (bool primeiro = true; !falta.empty(); primeiro = false) {
    const uint16_t pid = pidDoAudio | (primeiro ? 0x4000 : 0);
    saida += '\x47';
    saida += static_cast<char>(pid >> 8);
    saida += static_cast<char>(pid & 0xFF);
    if (falta.size() > 183) {
      saida += static_cast<char>(0x10 | continuidade_);
      saida += falta.substr(0, 184);
      falta.remove_prefix(184);
    } else {
      const size_t enchimento = 183 - falta.size();
      saida += static_cast<char>(0x30 | continuidade_);
      saida += static_cast<char>(enchimento);
      saida.append(enchimento, '\0');
      saida += falta;
      falta = {};
    }
    continuidade_ = (continuidade_ + 1) & 0x0F;
  }
  return saida;
}

// --- clienteFalaTapo ------------------------------------------------------------------

clienteFalaTapo::clienteFalaTapo(Soquete s, HostPorta host, std::stop_token st)
    : soquete_(std::move(s)), host_(std::move(host)), parar_(std::move(st)) {}

clienteFalaTapo::~clienteFalaTapo() { encerrar(); }

Resultado<std::unique_ptr<clienteFalaTapo>> conectarFala(const std::string& host, const std::string& usuario,
                                                         const std::string& senha, std::stop_token st) {
  auto hp = separarHostPorta(host, portaDaFala);
  if (!hp) return falha(Erro(TipoDeErro::formato, "tapo: endereço da câmera que não entendi"));
  auto semEndereco = [&](const Erro& e) { return tirarEndereco(e, hp->host, hp->porta); };
  auto s = discar(hp->host, hp->porta, Prazo::em(limiteDaConexao, st));
  if (!s) return falha(semEndereco(s.error()));
  std::unique_ptr<clienteFalaTapo> c(new clienteFalaTapo(std::move(*s), *hp, st));
  Soquete& so = c->soquete_;

  if (auto w = so.escrever(pedidoDoStream(host, {}), prazoDaResposta(st)); !w) return falha(semEndereco(w.error()));
  auto r = lerResposta(so, prazoDaResposta(st));
  if (!r) return falha(semEndereco(r.error()));
  const std::string* desafio = r->cabecalho("WWW-Authenticate");
  if (r->status != 401 || !desafio || !comecaCom(*desafio, "Digest"))
    return falha(Erro::deStatus(r->status, "tapo: wrond status: " + r->textoDoStatus));
  if (auto b = jogarCorpo(so, *r, prazoDaResposta(st)); !b) return falha(semEndereco(b.error()));

  auto params = lerDesafio(*desafio).second;
  std::string u = usuario, p = senha;
  if (p.empty()) {
    u = "admin";
    p = hashTapo(usuario, params["encrypt_type"] == "3");
  }
  if (auto w = so.escrever(pedidoDoStream(host, autorizacao(params, u, p)), prazoDaResposta(st)); !w)
    return falha(semEndereco(w.error()));
  auto r2 = lerResposta(so, prazoDaResposta(st));
  if (!r2) return falha(semEndereco(r2.error()));
  if (r2->status != 200) return falha(Erro::deStatus(r2->status, r2->textoDoStatus));
  return c;
}

Feito clienteFalaTapo::abrirCanalDeVolta(const FaixaDeSaida& faixa) {
  if (aberto_ || encerrado_) return falha(Erro("tapo: o canal de volta já foi aberto"));
  auto semEndereco = [this](const Erro& e) { return tirarEndereco(e, host_.host, host_.porta); };
  std::string pedido(nossaFronteira);
  pedido += "\r\nContent-Type: application/json\r\nContent-Length: 74\r\n\r\n";
  pedido += pedidoDeConversa;
  pedido += "\r\n";
  if (auto w = soquete_.escrever(pedido, prazoDaResposta(parar_)); !w) return falha(semEndereco(w.error()));

  // The reply is the first part of the camera's own multipart stream.
  auto sessao = lerRespostaDaConversa(soquete_, prazoDaResposta(parar_), semEndereco);
  if (!sessao) return falha(sessao.error());
  sessao_ = std::move(*sessao);

  ts_ = empacotadorTS(faixa.taxa);
  if (auto w = soquete_.escrever(parteDeAudio(sessao_, empacotadorTS::cabecalho()), prazoDaResposta(parar_)); !w)
    return falha(semEndereco(w.error()));
  aberto_ = true;
  escritor_ = std::jthread([this](std::stop_token st) { escrever(std::move(st)); });
  return {};
}

void clienteFalaTapo::escrever(std::stop_token st) {
  for (;;) {
    auto rtp = fila_.tirar(Prazo(Prazo::Relogio::time_point::max(), st));
    if (!rtp) return;
    auto pacote = lerRtp(*rtp);
    if (!pacote || pacote->carga.size() > 0xFFFF - 8) continue;
    // A part cut short leaves the stream unreadable, and a reset link stays dead.
    if (!soquete_.escrever(parteDeAudio(sessao_, ts_.pacote(pacote->tempo, pacote->carga)), prazoDaResposta(st))) {
      caiu_ = true;
      return;
    }
  }
}

void clienteFalaTapo::mandarVoz(std::vector<uint8_t> rtp) { fila_.tentarPor(std::move(rtp)); }

void clienteFalaTapo::encerrar() {
  if (encerrado_) return;
  encerrado_ = true;
  fila_.fechar();
  if (escritor_.joinable()) escritor_.request_stop();
  soquete_.acordar();
  if (escritor_.joinable()) escritor_.join();
  soquete_.fechar();
}

void clienteFalaTapo::fecharFala() { encerrar(); }
void clienteFalaTapo::pararFala() { encerrar(); }

}  // namespace zarvelo
