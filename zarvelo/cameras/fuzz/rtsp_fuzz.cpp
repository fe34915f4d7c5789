// libFuzzer driver of the RTSP texts a camera sends: the bytes are messages
// one after another. Each message read goes through the header readers the
// client uses (challenge, session, transport, the tracks' addresses), and an
// SDP body through the session description reader.
//
// Checked: a message uses bytes it was given, none before its last is enough
// to complete it, and its body is within the cap.

#include <cstdint>
#include <string>
#include <string_view>

#include "zarvelo/cameras/rtsp.h"
#include "zarvelo/fuzz/exigir.h"

namespace {

using namespace zarvelo;

// What the client reads of one message; the one place a signature change touches.
void lerCampos(const MensagemRtsp& m) {
  for (const auto& v : m.todos("WWW-Authenticate")) {
    (void)lerDesafio(v);
    Autenticador a("usuario", "senha");
    a.fixarCnonce("0a4f113b");
    MensagemRtsp r401 = m;
    r401.status = 401;
    if (a.aprender(r401)) (void)a.cabecalho("DESCRIBE", "rtsp://192.0.2.7/stream1");
  }
  (void)lerSessao(m.cabecalho("Session"));
  (void)canaisIntercalados(m.cabecalho("Transport"));
  std::string base = m.cabecalho("Content-Base");
  if (base.empty()) base = "rtsp://192.0.2.7:554/stream1/";
  (void)lerUrlRtsp(base);
  (void)portaDoRtsp(base);
  const Sdp sdp = lerSdp(m.corpo);
  (void)urlDaFaixa(base, sdp.controle);
  for (const auto& midia : sdp.midias) (void)urlDaFaixa(base, midia.controle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  std::string_view buf(reinterpret_cast<const char*>(dados), n);
  for (int mensagens = 0; mensagens < 8 && !buf.empty(); ++mensagens) {
    MensagemRtsp m;
    size_t usados = 0;
    if (lerMensagem(buf, m, usados) != Leitura::completa) return 0;
    EXIGIR(usados > 0 && usados <= buf.size() && m.corpo.size() <= 1024 * 1024);
    MensagemRtsp antes;
    size_t k = 0;
    EXIGIR(lerMensagem(buf.substr(0, usados - 1), antes, k) != Leitura::completa);
    lerCampos(m);
    buf.remove_prefix(usados);
  }
  return 0;
}
