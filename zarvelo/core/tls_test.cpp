#include "zarvelo/core/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <future>
#include <thread>

#include "testing/tls_falso.h"
#include "testing/tomada.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using Relogio = std::chrono::steady_clock;

using teste::Certificado;
using teste::ServidorTls;

// Leaves certificates out of the tests that are about time or protocol versions.
OpcoesTls semConferir(VersaoTls minimo = VersaoTls::padrao) {
  OpcoesTls o;
  o.conferir = ConferenciaTls::nenhuma();
  o.minimo = minimo;
  return o;
}

// Relies on the server sending back what it receives. A failure comes back as text in parentheses,
// so the caller's EXPECT_EQ prints the reason in place of the echo.
std::string eco(LigacaoTls& l, const std::string& texto) {
  if (!l.escrever(texto, Prazo::em(2s))) return "(não escreveu)";
  auto r = l.lerExato(texto.size(), Prazo::em(2s));
  return r ? *r : "(" + r.error().texto + ")";
}

TEST(Tls, ACadeiaRecusaOAutoassinadoEConfereONome) {
  Certificado cert("SERIE0001");
  ServidorTls srv(cert);

  // Default options use the system's trust store, which does not hold this self-signed
  // certificate.
  auto sistema = discarTls("127.0.0.1", srv.porta(), Prazo::em(3s));
  ASSERT_FALSE(sistema);
  EXPECT_EQ(sistema.error().tipo, TipoDeErro::certificado);
  EXPECT_NE(sistema.error().texto.find("o certificado não foi aceito (é assinado por ele mesmo)"), std::string::npos)
      << sistema.error().texto;

  const std::string ca = cert.gravar();
  OpcoesTls comCa;
  comCa.conferir = ConferenciaTls::cadeiaENome(ca);
  auto l = discarTls("127.0.0.1", srv.porta(), Prazo::em(3s), comCa);
  ASSERT_TRUE(l) << l.error().texto;
  EXPECT_EQ(eco(*l, "oi"), "oi");
  l->fechar();

  // The same trusted certificate under a name it does not carry.
  auto s = discar("127.0.0.1", srv.porta(), Prazo::em(3s));
  ASSERT_TRUE(s);
  // Dialling and handshake are separate here so that the address reached and the name checked can
  // differ.
  auto outroNome = abrirTls(std::move(*s), "portal.exemplo", Prazo::em(3s), comCa);
  ASSERT_FALSE(outroNome);
  EXPECT_EQ(outroNome.error().tipo, TipoDeErro::certificado);
  ASSERT_TRUE(srv.esperarFim());
  EXPECT_EQ(srv.recebidos(), 2u);  // only the one echo that was allowed

  OpcoesTls semArquivo;
  // The missing file fails while the context is being set up, before any handshake, and is still
  // reported as a certificate error.
  semArquivo.conferir = ConferenciaTls::cadeiaENome(::testing::TempDir() + "nao-existe.pem");
  auto semCa = discarTls("127.0.0.1", srv.porta(), Prazo::em(3s), semArquivo);
  ASSERT_FALSE(semCa);
  EXPECT_EQ(semCa.error().tipo, TipoDeErro::certificado);
  std::remove(ca.c_str());
}

TEST(Tls, OPinoAceitaOPrimeiroERecusaUmaChaveTrocada) {
  PinosTls pinos;
  OpcoesTls o;
  o.conferir = ConferenciaTls::nomeEPino("SERIE0001", "impressora-1", &pinos);
  std::string chave;
  {
    Certificado cert("SERIE0001");
    ServidorTls srv(cert);
    // The first turn pins the key and the second has to match it.
    for (int i = 0; i < 2; ++i) {
      auto l = discarTls("127.0.0.1", srv.porta(), Prazo::em(3s), o);
      ASSERT_TRUE(l) << l.error().texto;
      EXPECT_EQ(eco(*l, "ping"), "ping");
      chave = l->certificado().chavePublica;
    }
    // 32 bytes of SHA-256, two hex digits each.
    EXPECT_EQ(chave.size(), 64u);
  }
  Certificado outra("SERIE0001");  // same name, new key: someone else answers at that address
  ServidorTls srv(outra);
  auto l = discarTls("127.0.0.1", srv.porta(), Prazo::em(3s), o);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().tipo, TipoDeErro::certificado);
  EXPECT_NE(l.error().texto.find("mudou"), std::string::npos) << l.error().texto;
  // The server's counters are read only after it has finished with the connection.
  ASSERT_TRUE(srv.esperarFim());
  // The handshake itself completed: the key was refused after it, and before any application byte
  // went out, as the zero below shows.
  EXPECT_EQ(srv.apertos(), 1);
  EXPECT_EQ(srv.recebidos(), 0u);

  // Once forgotten, the entry is open again and the new key takes it.
  pinos.esquecer("impressora-1");
  auto depois = discarTls("127.0.0.1", srv.porta(), Prazo::em(3s), o);
  ASSERT_TRUE(depois) << depois.error().texto;
  EXPECT_NE(depois->certificado().chavePublica, chave);
}

TEST(Tls, NomeErradoRecusadoAntesDeQualquerByteENadaFicaFixado) {
  Certificado cert("SERIE0001");
  ServidorTls srv(cert);
  PinosTls pinos;
  OpcoesTls o;
  o.conferir = ConferenciaTls::nomeEPino("SERIE0002", "impressora-2", &pinos);
  auto l = discarTls("127.0.0.1", srv.porta(), Prazo::em(3s), o);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().tipo, TipoDeErro::certificado);
  // The message quotes the name the certificate carries, so a wrong device can be recognised.
  EXPECT_NE(l.error().texto.find("\"SERIE0001\""), std::string::npos) << l.error().texto;
  ASSERT_TRUE(srv.esperarFim());
  EXPECT_EQ(srv.apertos(), 1);  // the handshake happened; the check came after it
  EXPECT_EQ(srv.recebidos(), 0u);
  // A refused name pins nothing: the first key seen under that key is still open.
  EXPECT_TRUE(pinos.conferir("impressora-2", "outra"));
}

TEST(Tls, CertificadoLidoParaSondas) {
  Certificado cert("SERIE0003", "Fabricante X");
  ServidorTls srv(cert);
  auto c = lerCertificadoTls("127.0.0.1", srv.porta(), Prazo::em(3s));
  ASSERT_TRUE(c) << c.error().texto;
  EXPECT_EQ(c->nomeComum, "SERIE0003");
  // Self-signed, so issuer and subject are the same name.
  EXPECT_EQ(c->emissor, "SERIE0003");
  EXPECT_EQ(c->organizacoes, std::vector<std::string>{"Fabricante X"});
  EXPECT_EQ(c->nomesAlternativos, (std::vector<std::string>{"127.0.0.1", "impressora.local"}));
}

TEST(Tls, PrazosDoApertoEDaLeituraEOLeitorAcordado) {
  // A peer that accepts and never answers the handshake.
  teste::Tomada muda(teste::Tomada::muda);
  auto t0 = Relogio::now();
  auto h = discarTls("127.0.0.1", muda.porta(), Prazo::em(200ms), semConferir());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().tipo, TipoDeErro::prazo);
  // Far looser than the 200 ms deadline to tolerate a slow machine, yet well below a hang.
  EXPECT_LT(Relogio::now() - t0, 1s);

  Certificado cert("SERIE0001");
  ServidorTls srv(cert);
  auto l = discarTls("127.0.0.1", srv.porta(), Prazo::em(3s), semConferir());
  ASSERT_TRUE(l) << l.error().texto;
  char c;
  // The server has nothing to echo yet, so the deadline must end the read. The link stays usable:
  // the steps below keep using it.
  auto r = l->lerAlgum(&c, 1, Prazo::em(150ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErro::prazo);

  // A reader blocked on the link does not stop another thread from writing.
  auto leitura = std::async(std::launch::async, [&] { return l->lerExato(4, Prazo::em(5s)); });
  // Gives the reader time to reach its wait. If it held the link's mutex there, the write below
  // could not get through, and the echo the reader needs would never come.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(l->escrever("pong", Prazo::em(2s)));
  auto lido = leitura.get();
  ASSERT_TRUE(lido) << lido.error().texto;
  EXPECT_EQ(*lido, "pong");

  std::stop_source parar;
  // A stop request on the deadline's token ends the wait as `cancelado`, not `prazo`, and only
  // this read is affected, as the link is used again below.
  auto espera = std::async(std::launch::async, [&] { return l->lerAlgum(&c, 1, Prazo::em(10s, parar.get_token())); });
  std::this_thread::sleep_for(50ms);
  parar.request_stop();
  auto s = espera.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().tipo, TipoDeErro::cancelado);

  t0 = Relogio::now();
  auto bloqueada = std::async(std::launch::async, [&] { return l->lerAlgum(&c, 1, Prazo::em(10s)); });
  std::this_thread::sleep_for(50ms);
  // Unlike the stop token, this ends the link itself: the reader returns long before its 10 s, and
  // `aberta()` is false although nobody called `fechar`.
  l->acordar();
  auto a = bloqueada.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().tipo, TipoDeErro::cancelado);
  EXPECT_LT(Relogio::now() - t0, 2s);
  EXPECT_FALSE(l->aberta());
}

TEST(Tls, PisoBaixoSoNaLigacaoQuePede) {
  Certificado cert("CAMERA01");
  // A server limited to TLS 1.0, which the default floor does not accept.
  ServidorTls velho(cert, TLS1_VERSION);
  auto padrao = discarTls("127.0.0.1", velho.porta(), Prazo::em(3s), semConferir());
  ASSERT_FALSE(padrao);
  // The type is `certificado` even with checks off: here it stands for a handshake that failed,
  // not for a certificate that was judged.
  EXPECT_EQ(padrao.error().tipo, TipoDeErro::certificado) << padrao.error().texto;
  {
    // Asking for tls10 lowers both the version floor and the security level, and the echo shows
    // that data really flows over the old version.
    auto l = discarTls("127.0.0.1", velho.porta(), Prazo::em(3s), semConferir(VersaoTls::tls10));
    ASSERT_TRUE(l) << l.error().texto;
    EXPECT_EQ(l->versao(), "TLSv1");
    EXPECT_EQ(eco(*l, "oi"), "oi");
  }
  // The next link with the default floor is as strict as before.
  auto depois = discarTls("127.0.0.1", velho.porta(), Prazo::em(3s), semConferir());
  ASSERT_FALSE(depois);
  EXPECT_EQ(depois.error().tipo, TipoDeErro::certificado) << depois.error().texto;
}

}  // namespace
}  // namespace zarvelo
