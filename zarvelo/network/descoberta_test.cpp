/*
 * Checks the request builders and reply readers on fixed data, and the UPnP fetch against a fake
 * HTTP server. The mDNS question is decoded again before it is compared, while the NetBIOS request
 * is compared byte by byte. The functions that open UDP sockets are not called, so no test depends
 * on devices in the network.
 */
#include "zarvelo/network/descoberta.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "testing/portal_falso.h"
#include "zarvelo/network/apoio_de_teste.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::RespostaFalsa;

using teste::resposta;

TEST(ServicosMDNS, APerguntaDos14Tipos) {
  auto b = perguntaDosServicos();
  auto m = decodificarDNS(b);
  ASSERT_TRUE(m);
  // perguntaDosServicos sets neither field, so these two lines pin the defaults of MensagemDNS.
  EXPECT_EQ(m->id, 0);
  EXPECT_EQ(m->flags, 0);
  ASSERT_EQ(m->perguntas.size(), 14u);
  EXPECT_EQ(m->perguntas.front(), (PerguntaDNS{"_services._dns-sd._udp.local.", tipoDNS::PTR, 0x8001}));
  EXPECT_EQ(m->perguntas[1].nome, "_moonraker._tcp.local.");
  EXPECT_EQ(m->perguntas.back(), (PerguntaDNS{"_mqtt._tcp.local.", tipoDNS::PTR, 0x8001}));
  EXPECT_LT(b.size(), 14u * 30);  // "_tcp.local." is written once
}

TEST(ServicosMDNS, TextosDeUmaResposta) {
  auto m = decodificarDNS(teste::mensagemDNS("mdns-moonraker.bin"));
  ASSERT_TRUE(m);
  std::vector<std::string> lista, vistos;
  // Both lists go through every call together: `lista` is the result, `vistos` the memory that
  // makes the second call below a no-op.
  juntarTextosDoMDNS(lista, vistos, textosDoMDNS(*m));
  std::vector<std::string> esperado = {
      "serviço Printer._moonraker._tcp",  // ".local." off the PTR target
      "em printer.local:7125",            // the SRV target keeps ".local"
      "texto a=1 · b=2",
      "texto",                    // a TXT without strings
      "serviço impressora.lan.",  // not under .local: the final dot stays
  };
  EXPECT_EQ(lista, esperado);                           // the repeated PTR of the additional section counted once
  juntarTextosDoMDNS(lista, vistos, textosDoMDNS(*m));  // a second datagram adds nothing
  EXPECT_EQ(lista, esperado);
}

TEST(ServicosMDNS, VinteTextosNoMaximoCurtos) {
  std::vector<std::string> lista, vistos, novos;
  // Texts 0 to 19 fill the list; the other five and the long one after them are never reached.
  for (int i = 0; i < 25; ++i) novos.push_back("texto " + std::to_string(i));
  novos.push_back("texto " + std::string(300, 'x'));
  juntarTextosDoMDNS(lista, vistos, novos);
  ASSERT_EQ(lista.size(), 20u);
  EXPECT_EQ(lista.back(), "texto 19");
  std::vector<std::string> l2, v2;
  juntarTextosDoMDNS(l2, v2, {"serviço \xff" + std::string(300, 'y')});
  ASSERT_EQ(l2.size(), 1u);
  // The 310-byte input comes out at 203 bytes, so the limit of 200 is not the final size of a text
  // that was cut.
  EXPECT_EQ(l2[0].size(), 200u + 3);
  // "serviço " takes 9 bytes because of the ç, and the invalid 0xff becomes the 3-byte replacement
  // character, 12 in all.
  EXPECT_EQ(l2[0].substr(0, 12), "serviço \xef\xbf\xbd");
}

TEST(NetBIOS, PedidoDe50Bytes) {
  auto p = pedidoNetBIOS();
  ASSERT_EQ(p.size(), 50u);
  std::vector<uint8_t> inicio = {0x13, 0x37, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x20, 'C', 'K'};
  EXPECT_TRUE(std::equal(inicio.begin(), inicio.end(), p.begin()));
  // The 15 zeros that pad the name give 30 letters, at bytes 15 to 44, which leaves five bytes for
  // the end of the question.
  EXPECT_EQ(std::string(p.begin() + 15, p.begin() + 45), std::string(30, 'A'));
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 45, p.end()), (std::vector<uint8_t>{0, 0, 0x21, 0, 1}));
}

TEST(NetBIOS, NomeDaResposta) {
  // The reader checks only the size and takes the name by position, so zeros can fill everything
  // before byte 57.
  std::string r(57, '\0');
  r += "OFICINA-PC     ";  // padded with blanks to 15
  r += std::string(3, '\0');
  EXPECT_EQ(r.size(), 75u);
  EXPECT_EQ(nomeDaRespostaNetBIOS(r), "OFICINA-PC");
  // One byte below the minimum is refused, although the name itself would be complete.
  EXPECT_EQ(nomeDaRespostaNetBIOS(r.substr(0, 74)), "");
  EXPECT_EQ(nomeDaRespostaNetBIOS(""), "");
  std::string estranho(57, '\0');
  estranho += std::string("PC\xe7\xe3o") + std::string(10, ' ');  // Latin-1 bytes: stored as valid UTF-8
  estranho += std::string(3, '\0');
  EXPECT_EQ(nomeDaRespostaNetBIOS(estranho),
            "PC\xef\xbf\xbd\xef\xbf\xbd"
            "o");
}

TEST(FichaUPnP, CamposDoAparelho) {
  // The double blank in the name must survive: field texts are not collapsed.
  EXPECT_EQ(lerFichaUPnP(R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><device>
  <friendlyName>Impressora  da Sala</friendlyName><manufacturer>Fabricante</manufacturer>
</device></root>)"),
            "nome Impressora  da Sala · fabricante Fabricante");
  // Any root, prefixed names, every field in the labels' order.
  EXPECT_EQ(lerFichaUPnP(R"(<u:qualquer xmlns:u="x"><u:device><u:serialNumber>S1</u:serialNumber>)"
                         R"(<u:modelDescription>Câmera</u:modelDescription><u:modelNumber>7</u:modelNumber>)"
                         R"(<u:modelName>M</u:modelName></u:device></u:qualquer>)"),
            "modelo M · número 7 · descrição Câmera · série S1");
  // Four ways to an empty text: mismatched tags that fail the parse, no element at all, a device
  // with none of the known fields, and a device that is not a direct child of the root.
  EXPECT_EQ(lerFichaUPnP("<html><head><title>x</title></head><body><p>oi</body></html>"), "");
  EXPECT_EQ(lerFichaUPnP("não é xml"), "");
  EXPECT_EQ(lerFichaUPnP("<root><device><deviceType>x</deviceType></device></root>"), "");
  EXPECT_EQ(lerFichaUPnP("<root><outro><device><friendlyName>longe</friendlyName></device></outro></root>"), "");
}

TEST(FichaUPnP, BuscaQualquerStatus) {
  teste::PortalFalso f;
  f.responder("GET", "/desc.xml",
              resposta(404, "<root><device><friendlyName>Mesmo assim</friendlyName></device></root>", "text/xml"));
  // This page is well-formed XML, so its empty result comes from the lack of a device element, not
  // from a parse error.
  f.responder("GET", "/pagina", resposta(200, "<html><body>oi</body></html>", "text/html"));
  EXPECT_EQ(fichaUPnP(Prazo::em(3s), f.url() + "/desc.xml"), "nome Mesmo assim");
  EXPECT_EQ(fichaUPnP(Prazo::em(3s), f.url() + "/pagina"), "");
  EXPECT_EQ(f.pedidos("GET", "/desc.xml").at(0).cabecalho("User-Agent"), "Zarvelo");
}

}  // namespace
}  // namespace zarvelo
