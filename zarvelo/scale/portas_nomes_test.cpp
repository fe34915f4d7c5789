/*
 * Checks how ports are ordered, labelled, described in errors and opened, using pseudo-terminals
 * and a made-up device folder instead of hardware. The list tests feed montarPortas by hand or
 * fill the fake folder that listarPortas reads. The opening tests first put a name in
 * BALANCA_PORTA_TESTE, because abrirPorta refuses names that are not listed, and then look at the
 * line or at the kind of error. The deadline test runs the waiting half on another thread and
 * moves a fake clock, so a limit of seconds passes at once.
 */
#include "zarvelo/scale/portas_nomes.h"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "testing/ambiente.h"
#include "testing/balanca_falsa.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/formas.h"
#include "zarvelo/core/relogio.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::BalancaFalsa;
using teste::PortasFalsas;
using teste::Variavel;

std::vector<std::string> nomes(const std::vector<Porta>& ps) {
  std::vector<std::string> r;
  for (const auto& p : ps) r.push_back(p.porta);
  return r;
}

TEST(Portas, OrdemDeBusca) {
  std::map<std::string, PortaInfo> det = {{"COM7", {"USB-SERIAL CH340 (COM7)", true}},
                                          {"COM4", {"Link serial padrão por Bluetooth (COM4)", false}}};
  // The USB port leads whatever its number, the plain ones follow by number rather than as text
  // (COM3 before COM10), and Bluetooth closes the list although COM4 is lower than COM10.
  auto ps = montarPortas({"COM10", "COM3", "COM7", "COM4"}, det);
  EXPECT_EQ(nomes(ps), (std::vector<std::string>{"COM7", "COM3", "COM10", "COM4"}));
  EXPECT_TRUE(ps[0].usb);
  EXPECT_TRUE(ps[3].bt);

  // The test port goes in front and is listed once; among its equals it stays first.
  EXPECT_EQ(nomes(montarPortas({"COM3", "COM1", "COM3", "COMX"}, {})),
            (std::vector<std::string>{"COMX", "COM1", "COM3"}));
  // No details come with the names here, so the name alone has to place /dev/ttyUSB0 ahead of
  // COM1.
  EXPECT_EQ(nomes(montarPortas({"/dev/ttyUSB0", "COM1", "/dev/ttyUSB0"}, {})),
            (std::vector<std::string>{"/dev/ttyUSB0", "COM1"}));
  EXPECT_EQ(nomes(montarPortas({"/dev/pts/3", "/dev/ttyS0"}, {})),
            (std::vector<std::string>{"/dev/pts/3", "/dev/ttyS0"}));
}

TEST(Portas, Pesos) {
  // The lowest weight is tried first. USB gives 0 and wins even over Bluetooth; a COM name in
  // either case gives 10 plus its number, so COM12 is 22 and COMX, with no number, is 10;
  // /dev/ttyS0 gets 500 and Bluetooth 1000.
  struct {
    Porta p;
    int peso;
  } casos[] = {
      {{"COM1", "", false, false}, 11},        {{"COM12", "", false, false}, 22},
      {{"COMX", "", false, false}, 10},        {{"com3", "", false, false}, 13},
      {{"/dev/ttyS0", "", false, false}, 500}, {{"/dev/rfcomm0", "", false, true}, 1000},
      {{"/dev/rfcomm0", "", true, true}, 0},   {{"COM5", "", true, false}, 0},
  };
  for (const auto& c : casos) EXPECT_EQ(pesoDaPorta(c.p), c.peso) << c.p.porta;
  EXPECT_TRUE(ehBluetooth("/dev/RFCOMM1"));
  EXPECT_TRUE(ehBluetooth("Standard Serial over Bluetooth link"));
  EXPECT_FALSE(ehBluetooth("/dev/ttyUSB0"));
}

TEST(Portas, Rotulos) {
  EXPECT_EQ(rotuloDaPorta({"COM3", "USB-SERIAL CH340 (COM3)", true, false}), "USB-SERIAL CH340 (COM3)");
  EXPECT_EQ(rotuloDaPorta({"COM3", "Porta de comunicação", false, false}), "COM3 (Porta de comunicação)");
  EXPECT_EQ(rotuloDaPorta({"COM3", "", false, false}), "COM3");
  EXPECT_EQ(paraTexto(Porta{"COM3", "x", true, false}), R"({"porta":"COM3","nome":"x","usb":true,"bt":false})");
}

TEST(Portas, ErrosNasPalavrasDoUsuario) {
  // The sentence is chosen by the kind of error, so the raw text "busy" never shows. An error made
  // from text alone keeps that text after the label, as in the last check.
  EXPECT_EQ(descreverErro("COM3", Erro(TipoDeErro::ocupado, "busy")),
            "COM3 está em uso por outro programa (o PDV, outro leitor?). Feche ele ou escolha a porta à mão.");
  EXPECT_EQ(descreverErro("COM3", Erro::deErrno(ENOENT)), "COM3 sumiu (o cabo saiu?).");
  EXPECT_EQ(descreverErro("COM3", Erro::deErrno(EACCES)), "COM3: sem permissão para abrir a porta.");
  EXPECT_EQ(descreverErro("COM3", Erro::deErrno(EPERM)), "COM3: sem permissão para abrir a porta.");
  EXPECT_EQ(descreverErro("COM3 (X)", Erro("não abriu em 6 segundos")), "COM3 (X): não abriu em 6 segundos");
}

TEST(Portas, ListaDoSistema) {
  PortasFalsas pf;
  pf.serial("ttyS0", 4);
  pf.serial("ttyS1", 0);  // a slot with no UART behind it
  pf.serial("ttyS10", 4);
  pf.serial("ttyS2", 4);
  pf.ligar("ttyUSB1", "", PortasFalsas::Usb{"USB2.0-Serial", "wch.cn"});
  pf.ligar("ttyUSB0", "", PortasFalsas::Usb{"", "FTDI"});
  pf.ligar("ttyACM0", "", PortasFalsas::Usb{"Balança", ""});
  pf.ligar("rfcomm0");
  // These three must stay out of the list: tty0 and console are not serial names, and ttyUSBx has
  // no number after its prefix.
  pf.ligar("tty0");
  pf.ligar("ttyUSBx");
  pf.ligar("console");
  const std::string d = pf.dev() + "/";

  // Names sort by their number within a prefix: ttyS2 comes before ttyS10, which plain text order
  // would reverse.
  EXPECT_EQ(portasDoSistema(), (std::vector<std::string>{d + "rfcomm0", d + "ttyACM0", d + "ttyS0", d + "ttyS2",
                                                         d + "ttyS10", d + "ttyUSB0", d + "ttyUSB1"}));
  Variavel teste("BALANCA_PORTA_TESTE", "/dev/pts/77");
  auto ps = listarPortas();
  // The weights reorder the system's list: the USB ports move to the front, the test port leads
  // the ones that are neither USB nor Bluetooth, and rfcomm0 goes from first to last.
  EXPECT_EQ(nomes(ps), (std::vector<std::string>{d + "ttyACM0", d + "ttyUSB0", d + "ttyUSB1", "/dev/pts/77",
                                                 d + "ttyS0", d + "ttyS2", d + "ttyS10", d + "rfcomm0"}));
  EXPECT_EQ(ps[0].nome, "Balança");
  EXPECT_EQ(ps[1].nome, "FTDI");  // no product text: the maker's
  EXPECT_EQ(rotuloDaPorta(ps[2]), d + "ttyUSB1 (USB2.0-Serial)");
  EXPECT_TRUE(ps[2].usb);
  EXPECT_FALSE(ps[4].usb);
  EXPECT_EQ(ps[4].nome, "");
  EXPECT_TRUE(ps[7].bt);
  EXPECT_FALSE(ps[7].usb);
}

// ---- opening ----

class Abrir : public ::testing::Test {
 protected:
  const Modo modo{9600, 8, "N", false};
};

TEST_F(Abrir, PtyDaListaAbreEOModoChegaNaLinha) {
  BalancaFalsa b(modo);
  Variavel teste("BALANCA_PORTA_TESTE", b.porta());
  // This mode differs in speed, data bits and parity from the one the fake scale was made with, so
  // a match below shows that the opening itself set the line.
  auto p = abrirPorta(b.porta(), {2400, 7, "O", false});
  ASSERT_TRUE(p) << p.error().texto;  // the pty's refusal of DTR and RTS does not count
  EXPECT_EQ(b.modoLido(), (Modo{2400, 7, "O", false}));
  ASSERT_TRUE(p->mudarAjuste(ajusteDoModo({4800, 8, "NE", false})));
  EXPECT_EQ(b.modoLido(), (Modo{4800, 8, "N", false}));  // two letters: no parity
}

TEST_F(Abrir, OcupadaSumidaForaDaLista) {
  BalancaFalsa b(modo);
  Variavel teste("BALANCA_PORTA_TESTE", b.porta());
  auto primeira = abrirPorta(b.porta(), modo);
  ASSERT_TRUE(primeira);
  auto segunda = abrirPorta(b.porta(), modo);
  ASSERT_FALSE(segunda);
  EXPECT_EQ(segunda.error().tipo, TipoDeErro::ocupado);
  primeira->fechar();
  // The result is a temporary that ends with this statement and gives the port back; the opening
  // through the link below needs it free.
  EXPECT_TRUE(abrirPorta(b.porta(), modo));  // the lock goes with the close

  PortasFalsas pf;
  const std::string usb = pf.ligar("ttyUSB0", b.porta());
  EXPECT_TRUE(abrirPorta(usb, modo)) << "a link in the device folder leads to the pty";
  pf.tirar("ttyUSB0");
  auto sumida = abrirPorta(usb, modo);
  ASSERT_FALSE(sumida);
  EXPECT_EQ(descreverErro(usb, sumida.error()), usb + " sumiu (o cabo saiu?).");

  // This takes the place of the pty as test port for the rest of the test, so b.porta() is no
  // longer listed. The last check depends on that.
  Variavel outra("BALANCA_PORTA_TESTE", "/dev/pts/999999");
  auto ausente = abrirPorta("/dev/pts/999999", modo);
  ASSERT_FALSE(ausente);
  EXPECT_EQ(ausente.error().tipo, TipoDeErro::naoExiste);

  // A pty that exists but that this computer did not list is not opened.
  auto naoListada = abrirPorta(b.porta(), modo);
  ASSERT_FALSE(naoListada);
  EXPECT_EQ(naoListada.error().tipo, TipoDeErro::naoExiste);
}

TEST_F(Abrir, ArquivoOuPastaNaoSaoPortas) {
  teste::Ambiente amb;
  const std::string arquivo = amb.escrever("balanca.json", "{\"porta\":\"x\"}");
  const auto antes = std::filesystem::last_write_time(arquivo);
  // Naming each path as the test port gets it past the list, so the refusal has to come from what
  // is behind the name: a regular file, a folder, and a device that is not a terminal.
  for (const std::string& nome : {arquivo, amb.raiz(), std::string("/dev/null")}) {
    SCOPED_TRACE(nome);
    Variavel teste("BALANCA_PORTA_TESTE", nome);
    auto p = abrirPorta(nome, modo);
    ASSERT_FALSE(p);
    EXPECT_EQ(descreverErro(nome, p.error()), nome + ": não é uma porta serial");
  }
  EXPECT_EQ(teste::Ambiente::ler(arquivo), "{\"porta\":\"x\"}");
  EXPECT_EQ(std::filesystem::last_write_time(arquivo), antes);

  Variavel teste("BALANCA_PORTA_TESTE", amb.raiz() + "/nova");
  EXPECT_FALSE(abrirPorta(amb.raiz() + "/nova", modo));
  EXPECT_FALSE(std::filesystem::exists(amb.raiz() + "/nova")) << "an opening never creates";
}

TEST_F(Abrir, SemPermissao) {
  BalancaFalsa b(modo);
  Variavel teste("BALANCA_PORTA_TESTE", b.porta());
  // Mode 0600 leaves the pty to its owner, so the thread below is refused once it has another
  // identity.
  ASSERT_EQ(::chmod(b.porta().c_str(), 0600), 0);
  // Root passes every permission check; a thread of its own takes another file
  // identity (per thread on Linux) so that the check applies.
  auto r = std::async(std::launch::async, [&] {
             ::setfsuid(65534);
             auto p = abrirPorta(b.porta(), modo);
             return p ? std::string("abriu") : descreverErro("PORTA", p.error());
           }).get();
  EXPECT_EQ(r, "PORTA: sem permissão para abrir a porta.");
}

TEST(AbrirComPrazo, DesisteEFechaAPortaAtrasada) {
  RelogioFalso relogio;
  teste::NoRelogio noRelogio(relogio);
  const Modo modo{9600, 8, "N", false};
  BalancaFalsa b(modo);
  Variavel teste("BALANCA_PORTA_TESTE", b.porta());

  // The opening blocks on this promise, so it cannot finish before the test has seen the limit
  // expire.
  std::promise<void> solta;
  auto liberada = solta.get_future().share();
  std::atomic<bool> abriu{false};
  auto f = std::async(std::launch::async, [&] {
    return esperarAbertura(
        [&, liberada] {
          liberada.wait();  // an opening that takes longer than its limit
          auto p = abrirPorta(b.porta(), modo);
          abriu = p.has_value();
          return p;
        },
        6s);
  });
  // The clock may move only once the waiter is on it; an earlier advance would be lost and the
  // limit would count from a later moment.
  ASSERT_TRUE(relogio.esperarOciosos(1));
  relogio.avancar(5900ms);
  // 5.9 s of fake time is still inside the limit. The 50 ms here are real time, given to a waiter
  // that might wrongly return.
  EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
  relogio.avancar(100ms);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().texto, "não abriu em 6 segundos");

  solta.set_value();
  // The late port is closed by the opener itself: it soon opens again for someone else.
  Resultado<PortaSerial> depois = falha("ainda não");
  // Tries for about one second. abriu is tested first because an early attempt could take the port
  // before the late opener, which would then find it busy. On success depois keeps the port open
  // to the end of the test.
  for (int i = 0; i < 200 && !(abriu && (depois = abrirPorta(b.porta(), modo))); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(abriu);
  EXPECT_TRUE(depois) << depois.error().texto;

  struct {
    std::chrono::milliseconds limite;
    std::string texto;
  } limites[] = {{15000ms, "não abriu em 15 segundos"}, {6900ms, "não abriu em 6 segundos"}};
  // The message counts whole seconds, cut and not rounded: 6900 ms reads as 6.
  for (const auto& c : limites) {
    // Sleeps in real time, so the fake clock passes the limit first. It captures nothing, since it
    // may still be running after the wait has given up.
    auto lento = [] {
      std::this_thread::sleep_for(300ms);
      return Resultado<PortaSerial>(falha("x"));
    };
    auto g = std::async(std::launch::async, [&] { return esperarAbertura(lento, c.limite); });
    ASSERT_TRUE(relogio.esperarOciosos(1));
    relogio.avancar(c.limite);
    EXPECT_EQ(g.get().error().texto, c.texto);
  }
  // Within its limit the opening's own result comes back.
  auto g = std::async(std::launch::async, [&] { return abrirComPrazo(b.porta(), modo, 8s); });
  // The clock is not moved here: the opening fails at once, and its own error arrives instead of
  // the time-out text.
  auto pronto = g.get();
  EXPECT_FALSE(pronto) << "the port is still held above";
  EXPECT_EQ(pronto.error().tipo, TipoDeErro::ocupado);
}

}  // namespace
}  // namespace zarvelo
