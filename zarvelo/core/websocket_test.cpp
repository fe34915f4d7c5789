#include "zarvelo/core/websocket.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "testing/esperar.h"
#include "testing/servidor_ws.h"
#include "testing/tomada.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

using teste::ServidorWs;

// A server that writes its whole answer to the opening request, frames
// included, in one send, as a device's small stack does; then it waits for
// the client to leave.
class ServidorCru {
 public:
  using Resposta = std::function<std::string(const std::string& aceite)>;
  // `resetar`: the connection is reset right after the answer (SO_LINGER 0).
  explicit ServidorCru(Resposta r, bool resetar = false) : resposta_(std::move(r)), resetar_(resetar) {
    auto o = ouvirTcp("127.0.0.1", 0);
    if (o) ouvinte_ = std::move(*o);
    fio_ = std::thread([this] { servir(); });
  }
  ~ServidorCru() {
    ouvinte_.acordar();
    fio_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(ouvinte_.porta()) + "/"; }
  std::string recebido() {
    std::lock_guard g(m_);
    return recebido_;
  }

  // The answer that a WebSocket server gives, then `quadros`.
  static std::string aceita(const std::string& aceite, const std::string& quadros) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           aceite + "\r\n\r\n" + quadros;
  }

 private:
  void servir() {
    for (;;) {
      auto s = ouvinte_.aceitar(Prazo());
      if (!s) return;
      std::string pedido;
      char b[4096];
      while (pedido.find("\r\n\r\n") == std::string::npos) {
        auto n = s->lerAlgum(b, sizeof b, Prazo::em(3s));
        if (!n || *n == 0) break;
        pedido.append(b, *n);
      }
      const std::string nome = "Sec-WebSocket-Key: ";
      const size_t i = pedido.find(nome);
      if (i == std::string::npos) continue;
      const size_t de = i + nome.size();
      std::string chave = pedido.substr(de, pedido.find("\r\n", de) - de) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      uint8_t resumo[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(chave.data()), chave.size(), resumo);
      if (!s->escrever(resposta_(base64(resumo)), Prazo::em(3s))) continue;
      if (resetar_) {
        linger l{1, 0};
        ::setsockopt(s->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        continue;  // closed as it goes out of scope
      }
      while (true) {
        auto n = s->lerAlgum(b, sizeof b, Prazo::em(3s));
        if (!n || *n == 0) break;
        std::lock_guard g(m_);
        recebido_.append(b, *n);
      }
    }
  }

  Resposta resposta_;
  const bool resetar_;
  std::mutex m_;
  std::string recebido_;  // what came after the opening request
  OuvinteTcp ouvinte_;
  std::thread fio_;
};

TEST(WebSocket, EcoDeTextoComOrigemECabecalhos) {
  ServidorWs srv(ServidorWs::eco);
  OpcoesWs o;
  o.origem = "http://127.0.0.1/";
  o.cabecalhos = {{"X-Api-Key", "segredo"}};
  auto l = abrirWs(srv.url("/websocket"), Prazo::em(3s), o);
  ASSERT_TRUE(l) << l.error().texto;
  auto req = srv.pedido();
  EXPECT_EQ(req.alvo, "/websocket");
  EXPECT_EQ(req.cabecalho("Origin"), "http://127.0.0.1/");
  EXPECT_EQ(req.cabecalho("X-Api-Key"), "segredo");
  EXPECT_EQ(req.cabecalho("Host"), "127.0.0.1:" + std::to_string(srv.porta()));
  EXPECT_FALSE(req.temCabecalho("User-Agent"));

  for (std::string m : {std::string(R"({"ModeCode":"heart_beat"})"), std::string("olá"), std::string(100000, 'x')}) {
    ASSERT_TRUE(l->escrever(m, Prazo::em(2s)));
    auto r = l->ler(Prazo::em(2s));
    ASSERT_TRUE(r) << r.error().texto;
    EXPECT_EQ(*r, m);
  }

  // A reader waiting on the link does not keep another thread from writing.
  auto leitura = std::async(std::launch::async, [&] { return l->ler(Prazo::em(5s)); });
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(l->escrever("enquanto lê", Prazo::em(2s)));
  auto r = leitura.get();
  ASSERT_TRUE(r) << r.error().texto;
  EXPECT_EQ(*r, "enquanto lê");
}

// A link to `srv` with a cap of 1000 bytes, so that the cap is reached.
Resultado<LigacaoWs> abrirComTeto(const ServidorWs& srv) {
  OpcoesWs o;
  o.mensagemMaxima = 1000;
  return abrirWs(srv.url(), Prazo::em(3s), o);
}

TEST(WebSocket, MensagemGrandeOuBinariaEncerraALigacao) {
  for (auto jeito : {ServidorWs::grande, ServidorWs::binaria}) {
    ServidorWs srv(jeito);
    auto l = abrirComTeto(srv);
    ASSERT_TRUE(l) << l.error().texto;
    auto r = l->ler(Prazo::em(2s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().tipo, TipoDeErro::formato) << r.error().texto;
    EXPECT_FALSE(l->aberta());
    EXPECT_FALSE(l->escrever("mais", Prazo::em(1s)));
  }
}

TEST(WebSocket, QuadroQuebradoEncerraComACausa) {
  // Each broken frame is already waiting when the read starts, so the read
  // fails at once, often before its caller even waits: the cause must still
  // be the frame, never the read's deadline. Repeated, since which thread
  // gets there first is up to the scheduler.
  const struct {
    const char* nome;
    std::string bytes;
  } casos[] = {
      {"pong fragmentado com bit reservado", std::string("\x2a\x22\x61\x22\x22\x00\x80\x02", 8)},
      {"quadro mascarado vindo do servidor", std::string("\x81\x82\x00\x00\x00\x00"
                                                         "ab",
                                                         8)},
      {"continuação sem mensagem", std::string("\x80\x01x", 3)},
      {"opcode reservado", std::string("\x83\x00", 2)},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    teste::JeitoDoWs jeito;
    jeito.crus = caso.bytes;
    ServidorWs srv(jeito);
    for (int i = 0; i < 25; ++i) {
      auto l = abrirWs(srv.url(), Prazo::em(3s));
      ASSERT_TRUE(l) << l.error().texto;
      std::this_thread::sleep_for(2ms);
      auto r = l->ler(Prazo::em(5s));
      ASSERT_FALSE(r);
      ASSERT_EQ(r.error().tipo, TipoDeErro::formato) << i << ": " << r.error().texto;
      EXPECT_NE(r.error().texto.find("não respondeu como WebSocket"), std::string::npos) << r.error().texto;
      EXPECT_FALSE(l->aberta());
    }
  }
}

// Each ping is answered inside a read: a few pass, a flood ends the link
// with its cause.
TEST(WebSocket, EnxurradaDePingsEncerraALigacao) {
  const std::string ping("\x89\x00", 2), texto("\x81\x02oi", 4);
  for (const auto& [pings, passa] : {std::pair{5, true}, std::pair{5000, false}}) {
    teste::JeitoDoWs jeito;
    for (int i = 0; i < pings; ++i) jeito.crus += ping;
    jeito.crus += texto;
    ServidorWs srv(jeito);
    auto l = abrirWs(srv.url(), Prazo::em(3s));
    ASSERT_TRUE(l) << l.error().texto;
    auto r = l->ler(Prazo::em(5s));
    if (passa) {
      ASSERT_TRUE(r) << r.error().texto;
      EXPECT_EQ(*r, "oi");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().tipo, TipoDeErro::formato);
      EXPECT_NE(r.error().texto.find("mais de 20 pings num segundo"), std::string::npos) << r.error().texto;
    }
  }
}

// The link reads its frames itself: a text goes up with its bytes as they
// came (the JSON reader replaces what is not UTF-8), and every hostile shape
// ends the link with its cause.
TEST(WebSocket, QuadrosHostisPelaLigacao) {
  std::string semFim(
      "\x01\x01"
      "a",
      3);
  for (int i = 0; i < 200; ++i) semFim += std::string("\x00\x00", 2);
  struct Caso {
    const char* nome;
    std::string bytes;
    std::string mensagem;  // what the read gives; empty: it fails
    TipoDeErro tipo = TipoDeErro::formato;
    const char* texto = "";
  };
  const Caso casos[] = {
      {"Latin-1",
       std::string("\x81\x04pe\xe7"
                   "a",
                   6),
       "pe\xe7"
       "a"},
      {"fragmentos com ping no meio",
       std::string("\x01\x03"
                   "abc\x89\x00\x80\x02"
                   "de",
                   11),
       "abcde"},
      {"tamanho de 2^63", std::string("\x81\x7f\x80\0\0\0\0\0\0\0", 10), "", TipoDeErro::formato,
       "não respondeu como WebSocket"},
      {"continuações vazias sem fim", semFim, "", TipoDeErro::formato, "a mensagem passou de 1000 bytes"},
      {"controle de 126 bytes", std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'p'), "", TipoDeErro::formato,
       "não respondeu como WebSocket"},
      {"fim pelo servidor", std::string("\x88\x02\x03\xe8", 4), "", TipoDeErro::fechado, "fechada do outro lado"},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    teste::JeitoDoWs jeito;
    jeito.crus = c.bytes;
    ServidorWs srv(jeito);
    auto l = abrirComTeto(srv);
    ASSERT_TRUE(l) << l.error().texto;
    auto r = l->ler(Prazo::em(3s));
    if (!c.mensagem.empty()) {
      ASSERT_TRUE(r) << r.error().texto;
      EXPECT_EQ(*r, c.mensagem);
      EXPECT_TRUE(l->aberta());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().tipo, c.tipo) << r.error().texto;
    EXPECT_NE(r.error().texto.find(c.texto), std::string::npos) << r.error().texto;
    EXPECT_FALSE(l->aberta());
  }
}

// What the server sends right behind its answer, in the same segment, is
// the first frames; an answer that is not a WebSocket's fails the opening.
TEST(WebSocket, AberturaEQuadrosNumSoEnvio) {
  ServidorCru junto([](const std::string& aceite) {
    return ServidorCru::aceita(aceite, std::string("\x81\x02oi\x81\x04ol\xc3\xa1", 10));
  });
  auto l = abrirWs(junto.url(), Prazo::em(3s));
  ASSERT_TRUE(l) << l.error().texto;
  for (const char* m : {"oi", "olá"}) {
    auto r = l->ler(Prazo::em(2s));
    ASSERT_TRUE(r) << r.error().texto;
    EXPECT_EQ(*r, m);
  }

  // A reset in the middle of a frame ends the link at once, with the
  // system's reason, not at the read's deadline.
  ServidorCru reset([](const std::string& aceite) { return ServidorCru::aceita(aceite, "\x81\x7e\x10\x00meio"); },
                    true);
  auto cortada = abrirWs(reset.url(), Prazo::em(3s));
  if (cortada) {  // the reset may come before the answer is read
    const auto t0 = Relogio::now();
    auto r = cortada->ler(Prazo::em(5s));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().tipo, TipoDeErro::prazo) << r.error().texto;
    EXPECT_LT(Relogio::now() - t0, 2s);
    EXPECT_FALSE(cortada->aberta());
  } else {
    EXPECT_NE(cortada.error().tipo, TipoDeErro::prazo) << cortada.error().texto;
  }

  const struct {
    const char* nome;
    ServidorCru::Resposta resposta;
    const char* texto;
  } ruins[] = {
      {"200", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); },
       "(a resposta foi 200)"},
      {"chave errada", [](const std::string&) { return ServidorCru::aceita("errada", ""); }, "a chave não foi aceita"},
      {"sem Upgrade",
       [](const std::string& a) {
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + a + "\r\n\r\n";
       },
       "sem Upgrade"},
      {"cabeça sem fim", [](const std::string&) { return "HTTP/1.1 101 x\r\n" + std::string(64 * 1024, 'h'); },
       "passou de 16384 bytes"},
  };
  for (const auto& ruim : ruins) {
    SCOPED_TRACE(ruim.nome);
    ServidorCru srv(ruim.resposta);
    auto r = abrirWs(srv.url(), Prazo::em(3s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().tipo, TipoDeErro::formato) << r.error().texto;
    EXPECT_NE(r.error().texto.find(ruim.texto), std::string::npos) << r.error().texto;
  }
}

// The client's own frames, as the server reads them: masked, a ping's
// payload back in its pong, a close answered with its code.
TEST(WebSocket, PongEFimVoltamMascaradosComACarga) {
  ServidorCru srv([](const std::string& aceite) {
    return ServidorCru::aceita(aceite, std::string("\x89\x03"
                                                   "abc\x81\x02oi\x88\x02\x03\xe8",
                                                   13));
  });
  auto l = abrirWs(srv.url(), Prazo::em(3s));
  ASSERT_TRUE(l) << l.error().texto;
  auto r = l->ler(Prazo::em(2s));
  ASSERT_TRUE(r) << r.error().texto;
  EXPECT_EQ(*r, "oi");
  auto f = l->ler(Prazo::em(2s));
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().texto.find("fechada do outro lado"), std::string::npos) << f.error().texto;

  // Each frame: opcode, the mask bit with the length, the mask, the payload under it.
  auto abrir = [](std::string_view q) {
    std::string carga(q.substr(6, static_cast<uint8_t>(q[1]) & 0x7f));
    for (size_t i = 0; i < carga.size(); ++i) carga[i] = static_cast<char>(carga[i] ^ q[2 + (i & 3)]);
    return carga;
  };
  std::string veio;
  ASSERT_TRUE(teste::esperarQue([&] {
    veio = srv.recebido();
    return veio.size() >= 9 + 8;
  }));
  ASSERT_EQ(veio.size(), 9u + 8u);
  EXPECT_EQ(static_cast<uint8_t>(veio[0]), 0x8a);
  EXPECT_EQ(static_cast<uint8_t>(veio[1]), 0x83);
  EXPECT_EQ(abrir(veio), "abc");
  EXPECT_EQ(static_cast<uint8_t>(veio[9]), 0x88);
  EXPECT_EQ(static_cast<uint8_t>(veio[10]), 0x82);
  EXPECT_EQ(abrir(std::string_view(veio).substr(9)), "\x03\xe8");
}

TEST(WebSocket, PrazosEFecharDeOutraThread) {
  ServidorWs srv(ServidorWs::mudo);
  auto l = abrirWs(srv.url(), Prazo::em(3s));
  ASSERT_TRUE(l) << l.error().texto;
  auto t0 = Relogio::now();
  auto r = l->ler(Prazo::em(150ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErro::prazo);
  EXPECT_LT(Relogio::now() - t0, 1s);
  EXPECT_FALSE(l->aberta());  // a read cut short ends the link

  auto l2 = abrirWs(srv.url(), Prazo::em(3s));
  ASSERT_TRUE(l2) << l2.error().texto;
  t0 = Relogio::now();
  auto leitura = std::async(std::launch::async, [&] { return l2->ler(Prazo::em(10s)); });
  std::this_thread::sleep_for(50ms);
  l2->fechar();
  auto w = leitura.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().tipo, TipoDeErro::cancelado);
  EXPECT_LT(Relogio::now() - t0, 2s);

  auto l3 = abrirWs(srv.url(), Prazo::em(3s));
  ASSERT_TRUE(l3) << l3.error().texto;
  std::stop_source parar;
  auto espera = std::async(std::launch::async, [&] { return l3->ler(Prazo::em(10s, parar.get_token())); });
  std::this_thread::sleep_for(50ms);
  parar.request_stop();
  auto s = espera.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().tipo, TipoDeErro::cancelado);
}

TEST(WebSocket, AbrirFalhaComOErroCerto) {
  // Accepts the connection and never answers the opening request.
  teste::Tomada muda(teste::Tomada::muda);
  auto t0 = Relogio::now();
  auto r = abrirWs("ws://127.0.0.1:" + std::to_string(muda.porta()) + "/", Prazo::em(200ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErro::prazo);
  EXPECT_LT(Relogio::now() - t0, 1s);

  teste::Tomada recusa(teste::Tomada::recusa);
  auto f = abrirWs("ws://127.0.0.1:" + std::to_string(recusa.porta()), Prazo::em(1s));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().tipo, TipoDeErro::recusado);

  for (const char* url : {"wss://127.0.0.1/", "http://127.0.0.1/", "ws://127.0.0.1:99999/"}) {
    auto e = abrirWs(url, Prazo::em(1s));
    ASSERT_FALSE(e) << url;
    EXPECT_EQ(e.error().tipo, TipoDeErro::formato) << url;
  }
}

}  // namespace
}  // namespace zarvelo
