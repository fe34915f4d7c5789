/*
 * Pins what the brands table, the reading record and the shared map of current readings promise.
 * The first tests walk the rows, ports and dial addresses through a small printer builder; the
 * next checks the JSON form of a reading, both ways; the last one works the map from several
 * threads. That map belongs to the process, so its test empties it before and after use.
 */
#include "zarvelo/printers/conectores.h"

#include <gtest/gtest.h>

#include <thread>

#include "zarvelo/core/json.h"
#include "zarvelo/printers/agora.h"
#include "zarvelo/printers/octoprint.h"

namespace zarvelo {
namespace {

// A p of 0 leaves the port to the brand's row or to one written in ip.
ImpressoraCfg impressora(std::string marca, int p = 0, std::string ip = "192.168.0.20") {
  ImpressoraCfg i;
  i.chave = "0123456789abcdef";
  i.marca = std::move(marca);
  i.ip = std::move(ip);
  i.porta = p;
  return i;
}

TEST(Marcas, RowsInOrderAndTheirWrittenForm) {
  std::vector<std::string> chaves;
  for (const auto& m : marcas) chaves.push_back(m.chave);
  EXPECT_EQ(chaves, (std::vector<std::string>{"klipper", "bambu", "creality", "flashforge", "octoprint"}));

  // Parsing into Json sorts the keys, so this copy serves for values only; key order is checked on
  // paraJson's result below.
  Json j = Json::parse(paraTexto(marcas));
  ASSERT_EQ(j.size(), 5u);
  for (const auto& linha : paraJson(marcas)) {
    std::vector<std::string> chavesDaLinha;
    for (const auto& [k, v] : linha.items()) chavesDaLinha.push_back(k);
    EXPECT_EQ(chavesDaLinha,
              (std::vector<std::string>{"chave", "nome", "ajuda", "porta", "pede_serie", "pede_senha", "exemplos"}));
  }
  EXPECT_EQ(j[2]["pede_senha"], "");
  EXPECT_EQ(j[0]["porta"], 7125);
  EXPECT_EQ(j[1]["pede_serie"], true);
  EXPECT_EQ(j[4]["nome"], "OctoPrint");
  EXPECT_EQ(j[3]["exemplos"], Json::array({"Adventurer 5M, 5M Pro", "AD5X"}));
  // Written escaped, read back as the same text.
  EXPECT_NE(paraTexto(marcas).find("Configura\xC3\xA7\xC3\xB5"
                                   "es \xE2\x80\xBA Rede"),
            std::string::npos);

  EXPECT_EQ(acharMarca("octoprint")->conector, marcas[4].conector);
  // The row must point at a connector of the right class, which comparing pointers alone would not
  // show.
  EXPECT_NE(dynamic_cast<const octoprint*>(marcas[4].conector), nullptr);
  EXPECT_EQ(acharMarca("Klipper"), nullptr);  // case matters
  EXPECT_EQ(acharMarca(""), nullptr);
}

TEST(Marcas, PortOfAPrinter) {
  struct Caso {
    ImpressoraCfg i;
    int porta;
  };
  // "Klipper" with a capital finds no row and gives 0, while "outra" with 81 keeps its own port
  // without any row.
  for (const Caso& k :
       {Caso{impressora("octoprint"), 80}, Caso{impressora("klipper"), 7125}, Caso{impressora("bambu"), 8883},
        Caso{impressora("creality"), 9999}, Caso{impressora("flashforge"), 8898},
        Caso{impressora("octoprint", 5000), 5000}, Caso{impressora("Klipper"), 0}, Caso{impressora("outra"), 0},
        Caso{impressora("outra", 81), 81}}) {
    EXPECT_EQ(porta(k.i), k.porta) << k.i.marca << " " << k.i.porta;
  }
}

TEST(Marcas, WhereToDialAPrinter) {
  struct Caso {
    std::string ip;
    int porta;
    std::string host;
    int esperada;
  };
  // A port inside the address wins over the record: 8080 beats 9000. The colons of a bare fe80::1
  // are not taken for a port, so it gets 7125.
  for (const Caso& k :
       {Caso{"192.168.0.20", 0, "192.168.0.20", 7125}, Caso{"192.168.0.20:8080", 0, "192.168.0.20", 8080},
        Caso{"192.168.0.20:8080", 9000, "192.168.0.20", 8080}, Caso{"impressora.local", 9000, "impressora.local", 9000},
        Caso{"fe80::1", 0, "fe80::1", 7125}, Caso{"[fe80::1]", 0, "fe80::1", 7125},
        Caso{"[fe80::1]:81", 0, "fe80::1", 81}}) {
    auto hp = hostEPorta(impressora("klipper", k.porta, k.ip));
    ASSERT_TRUE(hp) << k.ip;
    EXPECT_EQ(hp->host, k.host) << k.ip;
    EXPECT_EQ(hp->porta, k.esperada) << k.ip;
  }
  // 0, 70000 and 80a are no ports; an unclosed bracket or text after a closed one fails as well,
  // instead of falling back to 7125.
  for (std::string ruim : {"", "10.0.0.5:", "10.0.0.5:0", "10.0.0.5:70000", "10.0.0.5:80a", "[fe80::1", "[fe80::1]x"})
    EXPECT_FALSE(hostEPorta(impressora("klipper", 0, ruim))) << ruim;
  EXPECT_EQ(juntarHostPorta("fe80::1", 80), "[fe80::1]:80");
  EXPECT_EQ(juntarHostPorta("10.0.0.5", 80), "10.0.0.5:80");
}

TEST(Leitura, EveryKeyInOrderWithLightAndSlotsAsNull) {
  LeituraDaImpressora vazia;
  EXPECT_EQ(paraTexto(vazia),
            R"({"sinal":"","etapa":"","progresso":0.0,"restante_s":0,"decorrido_s":0,"arquivo":"","bico":0.0,)"
            R"("bico_alvo":0.0,"mesa":0.0,"mesa_alvo":0.0,"camara":0.0,"camada":0,"camadas":0,"erro":"","modelo":"",)"
            R"("tem_peca":false,"tem_camera":false,"luz":null,"rolos":null})");

  LeituraDaImpressora l;
  l.luz = false;
  l.rolos = std::vector<Rolo>{{"#FF0000", "PLA", "Marca", true}};
  Json j = Json::parse(paraTexto(l));
  EXPECT_EQ(j["luz"], false);
  EXPECT_EQ(j["rolos"], Json::parse(R"([{"cor":"#FF0000","tipo":"PLA","marca":"Marca","ativa":true}])"));
  // An empty list and null stay distinct in the written form.
  l.rolos = std::vector<Rolo>{};
  EXPECT_EQ(Json::parse(paraTexto(l))["rolos"], Json::array());

  // Printer texts are outside input: bytes that are not UTF-8 never stop the writing.
  l.arquivo =
      "pe\xE7"
      "a.gcode";
  l.erro = std::string("\xFF\xFE", 2);
  std::string texto;
  EXPECT_NO_THROW(texto = paraTexto(l));
  // The lone byte E7 comes out as U+FFFD, the three bytes EF BF BD. The literals are split because
  // the "a" would otherwise be read as part of the hex escape.
  EXPECT_EQ(Json::parse(texto)["arquivo"],
            "pe\xEF\xBF\xBD"
            "a.gcode");

  LeituraDaImpressora ida, volta;
  ida.sinal = "pronta";
  ida.luz = true;
  ASSERT_TRUE(lerDeTexto(paraTexto(ida), volta));
  EXPECT_EQ(volta.sinal, "pronta");
  EXPECT_EQ(volta.luz, std::optional<bool>(true));
  EXPECT_FALSE(volta.rolos.has_value());
}

TEST(Agora, OneMapUnderItsLockReadByCopies) {
  auto& agora = agoraDasImpressoras();
  agora.esquecer();
  EXPECT_FALSE(agora.de("a").has_value());
  std::vector<std::jthread> escritores;
  // Each writer adds 1000 to the same entry, so an increment lost between threads would leave
  // falhas below 4 x 1000 = 4000.
  for (int t = 0; t < 4; ++t)
    escritores.emplace_back([&] {
      for (int n = 0; n < 1000; ++n)
        agora.comTrava([](AgoraDasImpressoras::Mapa& m) {
          auto& e = m["a"];
          e.falhas++;
          e.leitura.sinal = "desligada";
        });
    });
  for (int n = 0; n < 1000; ++n) (void)agora.copia();
  // Destroying the jthreads joins them, so the count read next is final.
  escritores.clear();
  auto a = agora.de("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->falhas, 4000);
  EXPECT_EQ(agora.comTrava([](const AgoraDasImpressoras::Mapa& m) { return m.size(); }), 1u);
  agora.esquecer();
  EXPECT_TRUE(agora.copia().empty());
}

}  // namespace
}  // namespace zarvelo
