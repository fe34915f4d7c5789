#pragma once
// The RTSP 1.0 texts a camera and the program exchange (RFC 2326): addresses,
// requests and answers, the password challenges (Basic and Digest, RFC 7616),
// the session description (SDP, RFC 4566) and the Transport and Session
// headers. Pure: the client that speaks them over TCP is cliente_rtsp.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvelo/core/erro.h"

namespace zarvelo {

// An rtsp:// or rtsps:// address taken apart. The user and the password are
// percent-decoded; they never go back into a request line.
struct UrlRtsp {
  std::string esquema;      // "rtsp" or "rtsps", lower case
  std::string usuario;      // decoded
  std::string senha;        // decoded
  bool temUsuario = false;  // the address carried user information (maybe empty)
  std::string host;         // without brackets
  int porta = 0;            // the one written, else 554 (rtsps: 322)
  std::string autoridade;   // host and port as written, brackets kept, without the user information
  std::string caminho;      // path and query, starting with "/"

  // The address as it goes into a request line: no user information.
  std::string semCredenciais() const { return esquema + "://" + autoridade + caminho; }
};

// Addresses with blanks or control bytes are refused: they would end up inside a request line.
Resultado<UrlRtsp> lerUrlRtsp(std::string_view texto);
// The port a sentence about this address should name: the written one, else the scheme's default.
int portaDoRtsp(std::string_view texto);

struct MensagemRtsp {
  bool resposta = false;
  int status = 0;      // answers
  std::string motivo;  // answers: the reason phrase
  std::string metodo;  // requests
  std::string uri;     // requests
  std::vector<std::pair<std::string, std::string>> cabecalhos;
  std::string corpo;

  // The first value of a header, matched without regard to case; "" when absent.
  std::string cabecalho(std::string_view nome) const;
  std::vector<std::string> todos(std::string_view nome) const;
};

enum class Leitura { completa, falta, invalida };

// The caps on one message a camera sends: its head and its body.
inline constexpr size_t cabecaMaximaRtsp = 16 * 1024;
inline constexpr size_t corpoMaximoRtsp = 1024 * 1024;
// Bytes in a row that are neither a frame nor a message, past which the peer
// is taken for something that does not speak RTSP.
inline constexpr size_t lixoMaximoRtsp = 64 * 1024;

// Reads one message from the start of `buf`. On `completa`, `usados` is its
// length in bytes. Heads over `cabecaMaximaRtsp` and bodies over
// `corpoMaximoRtsp` are `invalida`; no more than the head's cap is searched.
Leitura lerMensagem(std::string_view buf, MensagemRtsp& m, size_t& usados);

// Reads what a camera sends on its connection: answers and requests,
// interleaved "$" frames and junk between them, looking at each byte about
// once whatever comes. The search for a head's end goes on from where the
// last one stopped, a head already read waits for its body without being read
// again, and junk is passed over up to the next "$" or "R" without looking
// for a message at every byte. What it says does not depend on how the bytes
// were cut into reads. Pure: the caller keeps the bytes.
class LeitorRtsp {
 public:
  struct Passo {
    enum Tipo {
      falta,     // more bytes are needed
      quadro,    // an interleaved frame: `canal` and `dados` (inside the bytes given)
      mensagem,  // `m`, complete
      lixo,      // `usados` bytes that are neither, to drop
      invalido,  // like `lixo`, and the run of junk passed `lixoMaximoRtsp`
    } tipo = falta;
    size_t usados = 0;  // bytes at the front that this step took
    int canal = -1;
    std::span<const uint8_t> dados;
    MensagemRtsp m;
  };
  // The next step over `buf`, which begins where the previous step's
  // `usados` ended (the same bytes again after `falta`, with more behind them).
  Passo proximo(std::string_view buf);

 private:
  Passo passo(std::string_view buf);
  size_t olhado_ = 0;  // no head ends before this offset of the front
  std::optional<MensagemRtsp> pendente_;
  size_t inicioCorpo_ = 0, corpo_ = 0;
  size_t lixoSeguido_ = 0;    // junk since the last frame or message
  bool lixoAteOFim_ = false;  // the last step was junk that found no "$" or "R" behind it
};

// A request with its CSeq first. Header values lose any line break, so that an
// outside text can never add a header.
std::string montarPedido(std::string_view metodo, std::string_view uri, int cseq,
                         const std::vector<std::pair<std::string, std::string>>& cabecalhos);

// Answers the camera's password challenges: Digest when it offers it, else
// Basic; nothing before the first challenge.
class Autenticador {
 public:
  Autenticador(std::string usuario, std::string senha) : usuario_(std::move(usuario)), senha_(std::move(senha)) {}
  // Learns the challenges of a 401 answer; false when none can be answered.
  bool aprender(const MensagemRtsp& resposta401);
  // The Authorization value for a request; "" before any challenge.
  std::string cabecalho(std::string_view metodo, std::string_view uri);
  // A Digest challenge whose nonce went stale: trying again is worth it.
  bool velho() const { return velho_; }

  // For tests: the client nonce of the next Digest answer.
  void fixarCnonce(std::string c) { cnonceFixo_ = std::move(c); }

 private:
  std::string usuario_, senha_;
  enum { nada, basico, digest } esquema_ = nada;
  std::map<std::string, std::string> param_;
  bool qop_ = false, velho_ = false;
  unsigned nc_ = 0;
  std::string cnonceFixo_;
};

// The parameters of one WWW-Authenticate value: the scheme (lower case) and its
// name=value pairs (names lower case, quotes taken off).
std::pair<std::string, std::map<std::string, std::string>> lerDesafio(std::string_view valor);

struct FormatoSdp {
  int tipo = -1;                            // RTP payload type
  std::string nome;                         // encoding name, upper case: "H264", "H265", "PCMA", "PCMU"...
  int taxa = 0;                             // clock rate
  int canais = 0;                           // 0 when not given
  std::map<std::string, std::string> fmtp;  // names lower case
};

struct MidiaSdp {
  std::string tipo;  // "video", "audio"...
  std::vector<FormatoSdp> formatos;
  std::string controle;
};

struct Sdp {
  std::string controle;
  std::vector<MidiaSdp> midias;
};

// The shape a description may take, past which the rest is passed over: the
// media sections, the formats of one media (a payload type named twice counts
// once) and the fmtp parameters of one format. Cameras use a few of each.
inline constexpr size_t midiasMaximasSdp = 16;
inline constexpr size_t formatosMaximosPorMidiaSdp = 32;
inline constexpr size_t parametrosMaximosPorFormatoSdp = 32;

// Each byte is looked at a bounded number of times, and a format's attributes
// are found by its payload type at once, whatever the description holds.
Sdp lerSdp(std::string_view texto);

// The address a track's SETUP goes to: its control attribute against the base.
std::string urlDaFaixa(std::string_view base, std::string_view controle);

// The channels of "interleaved=a-b"; nothing when the value does not give them.
std::optional<std::pair<int, int>> canaisIntercalados(std::string_view transporte);

struct SessaoRtsp {
  std::string id;
  int expira = 60;  // seconds
};
SessaoRtsp lerSessao(std::string_view valor);

}  // namespace zarvelo
