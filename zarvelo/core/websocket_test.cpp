#include "zarvelo/core/websocket.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/servidor_ws.h"
#include "testing/tomada.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

using teste::ServidorWs;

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

TEST(WebSocket, MensagemGrandeOuBinariaEncerraALigacao) {
  for (auto jeito : {ServidorWs::grande, ServidorWs::binaria}) {
    ServidorWs srv(jeito);
    OpcoesWs o;
    o.mensagemMaxima = 1000;
    auto l = abrirWs(srv.url(), Prazo::em(3s), o);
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

// Beast answers each ping inside a read: a few pass, a flood ends the link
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
