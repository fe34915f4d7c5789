#include "zarvelo/core/json.h"

#include <gtest/gtest.h>

namespace zarvelo {
namespace {

struct Interno {
  int n = 0;
  std::string s;
  static constexpr auto camposJson() { return std::tuple{campo("n", &Interno::n), campo("s", &Interno::s)}; }
};

struct Registro1 {
  std::string nome;
  int64_t id = 0;
  bool ativo = false;
  double peso = 0;
  Interno dentro;
  std::vector<Interno> lista;
  std::map<std::string, std::string> mapa;
  std::optional<bool> luz;
  std::string opcional;
  static constexpr auto camposJson() {
    return std::tuple{campo("nome", &Registro1::nome),
                      campo("id", &Registro1::id),
                      campo("ativo", &Registro1::ativo),
                      campo("peso", &Registro1::peso),
                      campo("dentro", &Registro1::dentro),
                      campo("lista", &Registro1::lista),
                      campo("mapa", &Registro1::mapa),
                      campo("luz", &Registro1::luz),
                      campoOmitido("opcional", &Registro1::opcional)};
  }
};

TEST(Json, LeChavesSemCaixaPreferindoAExata) {
  Registro1 r;
  ASSERT_TRUE(lerDeTexto(R"({"NOME":"errado","nome":"certo","ID":7,"Dentro":{"N":3}})", r));
  EXPECT_EQ(r.nome, "certo");
  EXPECT_EQ(r.id, 7);
  EXPECT_EQ(r.dentro.n, 3);
}

TEST(Json, TipoErradoFicaZeroEOsOutrosSaoLidos) {
  Registro1 r;
  auto f = lerDeTexto(R"({"nome":5,"id":"x","ativo":true,"lista":[{"n":1},{"n":"y"},{"n":3}]})", r);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().texto.find("nome"), std::string::npos) << f.error().texto;  // the first error
  EXPECT_EQ(r.nome, "");
  EXPECT_EQ(r.id, 0);
  EXPECT_TRUE(r.ativo);
  ASSERT_EQ(r.lista.size(), 3u);
  EXPECT_EQ(r.lista[1].n, 0);
  EXPECT_EQ(r.lista[2].n, 3);
}

TEST(Json, NuloContaComoVazio) {
  Registro1 r;
  EXPECT_TRUE(lerDeTexto(R"({"nome":null,"lista":null,"mapa":null,"luz":null})", r));
  EXPECT_TRUE(r.lista.empty());
  EXPECT_FALSE(r.luz.has_value());
}

TEST(Json, TextoInvalidoNaoLancaENaoMexe) {
  Registro1 r;
  r.nome = "antes";
  for (const char* t : {"", "   ", "{", "[1,2", "nao e json", "{\"nome\":\"x\"} lixo"}) {
    EXPECT_FALSE(lerDeTexto(t, r)) << t;
    EXPECT_EQ(r.nome, "antes") << t;
  }
  // The error names the place only, never the text it stopped at.
  auto e = lerDeTexto(R"({"nome":"senha-secreta-cor)", r);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().texto.find("senha"), std::string::npos) << e.error().texto;
  EXPECT_TRUE(comecaCom(e.error().texto, "JSON inválido perto do byte ")) << e.error().texto;
}

TEST(Json, EscreveNaOrdemDeclaradaComMapaOrdenadoEEscapes) {
  Registro1 r;
  r.nome = "a<b>&c";
  r.mapa = {{"z", "1"}, {"a", "2"}, {"M", "3"}};
  r.luz = true;
  EXPECT_EQ(paraTexto(r), R"({"nome":"a\u003cb\u003e\u0026c","id":0,"ativo":false,"peso":0.0,"dentro":{"n":0,"s":""},)"
                          R"("lista":[],"mapa":{"M":"3","a":"2","z":"1"},"luz":true})");
  r.opcional = "x";
  EXPECT_NE(paraTexto(r).find(R"("opcional":"x")"), std::string::npos);
}

TEST(Json, Utf8InvalidoViraSubstituto) {
  Registro1 r;
  r.nome = std::string("ok\xff\xfe fim");
  EXPECT_NE(paraTexto(r).find("\"ok\xEF\xBF\xBD"), std::string::npos) << paraTexto(r);
  Registro1 l;
  EXPECT_TRUE(lerDeTexto(std::string("{\"nome\":\"a\xc3\"}"), l));
  EXPECT_EQ(l.nome, "a\xEF\xBF\xBD");
  EXPECT_EQ(escreverJson(Json(std::string("\xc3"))), "\"\xEF\xBF\xBD\"");
}

TEST(Json, InteirosForaDoAlcanceOuFracionarios) {
  struct P {
    int i = 0;
    static constexpr auto camposJson() { return std::tuple{campo("i", &P::i)}; }
  };
  P p;
  EXPECT_FALSE(lerDeTexto(R"({"i":99999999999})", p));
  EXPECT_EQ(p.i, 0);
  EXPECT_FALSE(lerDeTexto(R"({"i":1.5})", p));
  EXPECT_TRUE(lerDeTexto(R"({"i":2.0})", p));
  EXPECT_EQ(p.i, 2);
}

}  // namespace
}  // namespace zarvelo
