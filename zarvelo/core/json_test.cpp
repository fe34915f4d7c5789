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

struct Registro2 {
  Json corpo;  // any value, kept whole
  Registro1 r;
  std::vector<int64_t> ids;
  std::optional<Interno> talvez;
  std::map<std::string, Interno> porNome;
  static constexpr auto camposJson() {
    return std::tuple{campo("corpo", &Registro2::corpo), campo("r", &Registro2::r), campo("ids", &Registro2::ids),
                      campo("talvez", &Registro2::talvez), campo("porNome", &Registro2::porNome)};
  }
};

// A text read straight into a record gives what the same text read into a
// tree and then into the record gives, the first error included. (The first
// error is the first in the text; from a tree it is the first in the record's
// order: the texts here keep the two orders alike.)
TEST(Json, UmaPassadaDaOMesmoQueAArvore) {
  const char* textos[] = {
      R"({"r":{"nome":"a","NOME":"b","Nome":"c"}})",
      R"({"r":{"Nome":"c","NOME":"b","nOME":"d"}})",
      R"({"r":{"nome":"x","nome":"y"}})",
      R"({"r":{"dentro":{"n":1,"s":"s"},"Dentro":{"n":2}}})",
      R"({"r":{"Dentro":{"n":2,"s":"t"},"dentro":{"n":1}}})",
      R"({"corpo":{"a":[1,2,{"b":null}],"c":"d"},"ids":[1,-2,3.0],"talvez":null})",
      R"({"corpo":[true,1.5,"x",[[]]],"talvez":{"n":4},"porNome":{"k":{"n":1},"j":{"s":"z"}}})",
      R"({"corpo":"só um texto","CORPO":{"x":1}})",
      R"({"r":{"id":1.5,"peso":"x","lista":"não é lista","mapa":[1],"luz":3,"ativo":null}})",
      R"({"r":{"ativo":1,"dentro":[],"lista":[{"n":1},7,{"n":2}]}})",
      R"({"ids":[1,"dois",3],"porNome":{"a":{"n":"x"}}})",
      R"({"desconhecido":{"a":[{"b":[]}]},"r":{"nome":"depois"}})",
      R"({"r":{"id":18446744073709551615}})",
      R"({"r":{"id":-9223372036854775808,"peso":7}})",
      R"({"r":null,"ids":null,"porNome":null})",
      R"([1,2])",
      R"("texto")",
      R"(null)",
  };
  for (const char* t : textos) {
    Registro2 pelaArvore, direto;
    auto j = analisarJson(t);
    ASSERT_TRUE(j) << t;
    Feito a = lerDeJson(*j, pelaArvore);
    Feito b = lerDeTexto(t, direto);
    EXPECT_EQ(paraTexto(direto), paraTexto(pelaArvore)) << t;
    ASSERT_EQ(b.has_value(), a.has_value()) << t;
    if (!a) {
      EXPECT_EQ(b.error().texto, a.error().texto) << t;
    }
  }
  // Only an object counts as one.
  Registro2 r;
  EXPECT_TRUE(lerObjetoDeTexto(R"({"ids":[1]})", r));
  EXPECT_FALSE(lerObjetoDeTexto(R"([1])", r));
  EXPECT_FALSE(lerObjetoDeTexto(R"({"ids":)", r));
  EXPECT_EQ(r.ids, std::vector<int64_t>{1});
}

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

std::string aninhado(size_t fundo, std::string_view abre = "[", std::string_view fecha = "]") {
  std::string t;
  for (size_t i = 0; i < fundo; ++i) t += abre;
  for (size_t i = 0; i < fundo; ++i) t += fecha;
  return t;
}

// A list of `n` zeros: n - 1 commas and one '[', n pieces.
std::string zeros(size_t n) {
  std::string t = "[0";
  for (size_t i = 1; i < n; ++i) t += ",0";
  return t + "]";
}

// Depth and size are bounded before any tree exists, on every road that reads
// a text: what is past them reads as a text that is not JSON, and changes nothing.
TEST(Json, FormaAlemDosLimitesNaoEhJson) {
  std::string detalhe;  // a printer's answer nesting its key 100,000 deep
  for (int i = 0; i < 100'000; ++i) detalhe += R"({"detail":)";
  detalhe += "0";
  for (int i = 0; i < 100'000; ++i) detalhe += "}";
  auto objetos = [](size_t fundo) {
    std::string t;
    for (size_t i = 0; i < fundo; ++i) t += R"({"a":)";
    return t + "0" + std::string(fundo, '}');
  };
  struct Caso {
    std::string nome, texto;
    bool aceito;
    bool aceitoDentro;  // as the value of a field: one level deeper
  };
  const Caso casos[] = {
      {"no limite da profundidade", aninhado(profundidadeMaximaDoJson), true, false},
      {"um nível aquém", aninhado(profundidadeMaximaDoJson - 1), true, true},
      {"um nível além", aninhado(profundidadeMaximaDoJson + 1), false, false},
      {"objetos no limite", objetos(profundidadeMaximaDoJson), true, false},
      {"objetos além", objetos(profundidadeMaximaDoJson + 1), false, false},
      {"chave aninhada 100.000 vezes", detalhe, false, false},
      {"4 MiB de [", std::string(4u << 20, '['), false, false},
      {"colchetes dentro de um texto", "[\"" + std::string(10'000, '[') + "\\\"" + std::string(10'000, '{') + "\"]",
       true, true},
      {"peças no limite", zeros(pecasMaximasDoJson), true, false},
      {"uma peça além", zeros(pecasMaximasDoJson + 1), false, false},
      {"listas vazias além",
       "[" +
           [] {
             std::string t = "[]";
             for (size_t i = 1; i < pecasMaximasDoJson / 2 + 1; ++i) t += ",[]";
             return t;
           }() +
           "]",
       false, false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    auto j = analisarJson(c.texto);
    EXPECT_EQ(j.has_value(), c.aceito);
    if (!j) {
      EXPECT_EQ(j.error().tipo, TipoDeErro::formato);
      EXPECT_TRUE(comecaCom(j.error().texto, "JSON inválido perto do byte ")) << j.error().texto;
    }
    Registro2 r;
    r.r.nome = "antes";
    const std::string comCorpo = R"({"corpo":)" + c.texto + "}";
    const Feito f = lerDeTexto(comCorpo, r);
    if (!c.aceitoDentro) {
      EXPECT_FALSE(f);
      EXPECT_EQ(r.r.nome, "antes");
      EXPECT_TRUE(r.corpo.is_null());
      EXPECT_FALSE(lerObjetoDeTexto(comCorpo, r));
    } else {
      EXPECT_TRUE(f) << f.error().texto;
    }
  }
  // Other limits for a text that needs them.
  EXPECT_TRUE(analisarJson(aninhado(100), LimitesDoJson{.profundidade = 100}));
  EXPECT_FALSE(analisarJson(zeros(10), LimitesDoJson{.pecas = 9}));
}

// An entry of a few bytes of text can be a record of half a kilobyte: what
// the entries of one reading cost is bounded, on both roads, whatever shape
// the lists take. The first entries stay, the rest are left out, and the
// reading names the list.
struct Pesada {
  std::string a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p;
  static constexpr auto camposJson() {
    return std::tuple{campo("a", &Pesada::a), campo("b", &Pesada::b), campo("c", &Pesada::c), campo("d", &Pesada::d),
                      campo("e", &Pesada::e), campo("f", &Pesada::f), campo("g", &Pesada::g), campo("h", &Pesada::h),
                      campo("i", &Pesada::i), campo("j", &Pesada::j), campo("k", &Pesada::k), campo("l", &Pesada::l),
                      campo("m", &Pesada::m), campo("n", &Pesada::n), campo("o", &Pesada::o), campo("p", &Pesada::p)};
  }
};
struct ComListas {
  std::vector<Pesada> lista;
  std::map<std::string, Pesada> mapa;
  std::vector<std::vector<Pesada>> listas;
  std::string depois;
  static constexpr auto camposJson() {
    return std::tuple{campo("lista", &ComListas::lista), campo("mapa", &ComListas::mapa),
                      campo("listas", &ComListas::listas), campo("depois", &ComListas::depois)};
  }
};

// What the reading made, counted as the cap counts it: the room of each list, each map entry with its node.
size_t custoDasEntradas(const ComListas& r) {
  size_t t = r.lista.capacity() * sizeof(Pesada) + r.listas.capacity() * sizeof(std::vector<Pesada>);
  t += r.mapa.size() * (sizeof(std::pair<const std::string, Pesada>) + json_detalhe::custoDoNoDoMapa);
  for (const auto& l : r.listas) t += l.capacity() * sizeof(Pesada);
  return t;
}

TEST(Json, ListasHostisNaoPassamDoCustoDasEntradas) {
  auto repetir = [](std::string_view um, size_t n, char abre, char fecha, bool comChave = false) {
    std::string t(1, abre);
    for (size_t i = 0; i < n; ++i) {
      if (i) t += ',';
      if (comChave) t += "\"" + std::to_string(i) + "\":";
      t += um;
    }
    return t + fecha;
  };
  struct Caso {
    std::string nome, texto, lista;
    bool soEla = true;  // the list named is that one itself, not one inside it
  };
  const Caso casos[] = {
      {"lista de 49.000 objetos vazios", R"({"lista":)" + repetir("{}", 49000, '[', ']') + R"(,"depois":"sim"})",
       "lista"},
      {"lista de 99.000 nulos", R"({"lista":)" + repetir("null", 99000, '[', ']') + R"(,"depois":"sim"})", "lista"},
      {"mapa de 49.000 chaves", R"({"mapa":)" + repetir("{}", 49000, '{', '}', true) + R"(,"depois":"sim"})", "mapa"},
      {"33.000 listas de um objeto", R"({"listas":)" + repetir("[{}]", 33000, '[', ']') + R"(,"depois":"sim"})",
       "listas", false},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    ASSERT_TRUE(formaDoJson(c.texto));
    // Of lists inside a list, the one cut is named by its place.
    auto nomeiaALista = [&](const std::string& t) {
      const std::string fim = " tem entradas demais: as que passaram do limite ficaram de fora";
      return comecaCom(t, "o campo " + c.lista) && t.ends_with(fim) &&
             (!c.soEla || t.size() == 8 + c.lista.size() + fim.size());
    };
    ComListas direto;
    const Feito f = lerDeTexto(c.texto, direto);
    ASSERT_FALSE(f);
    EXPECT_TRUE(nomeiaALista(f.error().texto)) << f.error().texto;
    // From the text: a multiple of its bytes, within the cap.
    const size_t verba = entradasParaTexto(c.texto.size(), {});
    EXPECT_LE(verba, std::min(bytesMaximosDasEntradasDoJson, multiploDasEntradasDoJson * c.texto.size()));
    EXPECT_LE(custoDasEntradas(direto), verba);
    EXPECT_GT(custoDasEntradas(direto), verba / 2);
    EXPECT_EQ(direto.depois, "sim");  // what follows the list is still read

    auto j = analisarJson(c.texto);
    ASSERT_TRUE(j);
    ComListas pelaArvore;
    const Feito g = lerDeJson(*j, pelaArvore);
    ASSERT_FALSE(g);
    EXPECT_TRUE(nomeiaALista(g.error().texto)) << g.error().texto;
    EXPECT_LE(custoDasEntradas(pelaArvore), bytesMaximosDasEntradasDoJson);
    EXPECT_GT(custoDasEntradas(pelaArvore), bytesMaximosDasEntradasDoJson / 2);
    EXPECT_EQ(pelaArvore.depois, "sim");
  }

  // A real list, even a long one, is read whole.
  std::string real = R"({"lista":[)";
  for (int i = 0; i < 5000; ++i)
    real += std::string(i ? "," : "") + R"({"a":"impressora )" + std::to_string(i) + R"("})";
  real += "]}";
  ComListas r;
  ASSERT_TRUE(lerDeTexto(real, r));
  ASSERT_EQ(r.lista.size(), 5000u);
  EXPECT_EQ(r.lista[4999].a, "impressora 4999");
  ASSERT_TRUE(lerDeJson(*analisarJson(real), r));
  EXPECT_EQ(r.lista.size(), 5000u);

  // The floor and the cap of a text's share.
  EXPECT_EQ(entradasParaTexto(10, {}), pisoDasEntradasDoJson);
  EXPECT_EQ(entradasParaTexto(100'000, {}), 100'000 * multiploDasEntradasDoJson);
  EXPECT_EQ(entradasParaTexto(1'000'000, {}), bytesMaximosDasEntradasDoJson);
  EXPECT_EQ(entradasParaTexto(SIZE_MAX / 2, LimitesDoJson{.entradas = SIZE_MAX, .porByte = SIZE_MAX}), SIZE_MAX);

  // A road may set its own budget.
  ComListas pouco;
  const LimitesDoJson doisPorLeitura{.entradas = 2 * sizeof(Pesada)};
  EXPECT_FALSE(lerDeTexto(R"({"lista":[{"a":"1"},{"a":"2"},{"a":"3"}]})", pouco, doisPorLeitura));
  ASSERT_EQ(pouco.lista.size(), 2u);
  EXPECT_EQ(pouco.lista[1].a, "2");
  EXPECT_FALSE(lerDeJson(*analisarJson(R"([{},{},{}])"), pouco.lista, doisPorLeitura));
  EXPECT_EQ(pouco.lista.size(), 2u);
}

// A type named in a sentence is named in the program's words.
TEST(Json, TipoErradoDitoEmPortugues) {
  struct Caso {
    const char* texto;
    const char* frase;
  };
  for (const Caso& c :
       {Caso{R"({"nome":5})", "o campo nome devia ser texto e veio número"},
        Caso{R"({"id":"x"})", "o campo id devia ser número e veio texto"},
        Caso{R"({"ativo":[1]})", "o campo ativo devia ser verdadeiro ou falso e veio lista"},
        Caso{R"({"lista":{"a":1}})", "o campo lista devia ser lista e veio objeto"},
        Caso{R"({"dentro":true})", "o campo dentro devia ser objeto e veio verdadeiro ou falso"},
        Caso{R"({"id":1.5})", "o campo id devia ser número inteiro e veio número não inteiro"},
        Caso{R"({"id":18446744073709551615})", "o campo id devia ser número menor e veio número grande demais"}}) {
    Registro1 r;
    auto f = lerDeTexto(c.texto, r);
    ASSERT_FALSE(f) << c.texto;
    EXPECT_EQ(f.error().texto, c.frase);
    auto j = analisarJson(c.texto);
    ASSERT_TRUE(j);
    Registro1 pelaArvore;
    auto g = lerDeJson(*j, pelaArvore);
    ASSERT_FALSE(g) << c.texto;
    EXPECT_EQ(g.error().texto, c.frase);
  }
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
  EXPECT_TRUE(utf8EhValido("plain ascii text, longer than eight bytes, então com acento"));
  EXPECT_FALSE(utf8EhValido(std::string("0123456789\xc3")));
  EXPECT_FALSE(utf8EhValido(std::string("\xed\xa0\x80")));  // a surrogate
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

// A whole number that does not fit its field is of the wrong type: an optional
// stays absent (never present with 0) and a plain field keeps what it held,
// from a text and from a tree alike.
TEST(Json, InteiroForaDoAlcanceNuncaViraZero) {
  struct Campos {
    int i = 5;
    int64_t l = 5;
    std::optional<int> oi;
    std::optional<int64_t> ol;
    std::optional<uint16_t> ou;
    std::optional<bool> ob;
    std::optional<std::string> os;
    static constexpr auto camposJson() {
      return std::tuple{campo("i", &Campos::i),   campo("l", &Campos::l),   campo("oi", &Campos::oi),
                        campo("ol", &Campos::ol), campo("ou", &Campos::ou), campo("ob", &Campos::ob),
                        campo("os", &Campos::os)};
    }
  };
  struct Caso {
    const char* valor;
    bool cabeEmInt, cabeEmInt64, cabeEmU16;
  };
  const Caso casos[] = {
      {"4294967296", false, true, false},
      {"2147483648", false, true, false},
      {"-2147483649", false, true, false},
      {"9223372036854775808", false, false, false},
      {"18446744073709551615", false, false, false},
      {"18446744073709551616", false, false, false},   // past uint64: a float to the parser
      {"-9223372036854777856", false, false, false},   // the first double below the int64 range
      {"9223372036854775808.0", false, false, false},  // 2^63 as a real: one past the int64 range
      {"9223372036854775807.0", false, false, false},  // the same double
      {"-9223372036854775808.0", false, true, false},  // -2^63, the range's first value
      {"4294967296.0", false, true, false},
      {"65535.0", true, true, true},
      {"1e300", false, false, false},
      {"65536", true, true, false},
      {"-1", true, true, false},
      {"3650", true, true, true},
      {"0", true, true, true},
  };
  for (const Caso& c : casos) {
    const std::string v = c.valor;
    const std::string texto = R"({"i":)" + v + R"(,"l":)" + v + R"(,"oi":)" + v + R"(,"ol":)" + v + R"(,"ou":)" + v +
                              R"(,"ob":)" + v + R"(,"os":)" + v + "}";
    auto arvore = analisarJson(texto);
    ASSERT_TRUE(arvore) << texto;
    Campos doTexto, daArvore;
    EXPECT_FALSE(lerDeTexto(texto, doTexto)) << texto;  // "ob" and "os" are never numbers
    EXPECT_FALSE(lerDeJson(*arvore, daArvore)) << texto;
    for (const Campos* r : {&doTexto, &daArvore}) {
      SCOPED_TRACE(texto + (r == &doTexto ? " do texto" : " da árvore"));
      const int64_t n = c.cabeEmInt64 ? arvore->at("l").get<int64_t>() : 0;
      EXPECT_EQ(r->i, c.cabeEmInt ? n : 5);
      EXPECT_EQ(r->l, c.cabeEmInt64 ? n : 5);
      EXPECT_EQ(r->oi, c.cabeEmInt ? std::optional<int>(static_cast<int>(n)) : std::nullopt);
      EXPECT_EQ(r->ol, c.cabeEmInt64 ? std::optional<int64_t>(n) : std::nullopt);
      EXPECT_EQ(r->ou, c.cabeEmU16 ? std::optional<uint16_t>(static_cast<uint16_t>(n)) : std::nullopt);
      EXPECT_FALSE(r->ob.has_value());
      EXPECT_FALSE(r->os.has_value());
    }
  }
  // Other values of the wrong type leave an optional absent too; an object or a
  // list it can hold is taken even when a field inside is wrong.
  Registro2 r;
  ASSERT_FALSE(lerDeTexto(R"({"talvez":[1],"r":{"luz":{"a":1}}})", r));
  EXPECT_FALSE(r.talvez.has_value());
  EXPECT_FALSE(r.r.luz.has_value());
  ASSERT_FALSE(lerDeTexto(R"({"talvez":{"n":4294967296,"s":"fica"}})", r));
  ASSERT_TRUE(r.talvez.has_value());
  EXPECT_EQ(r.talvez->n, 0);
  EXPECT_EQ(r.talvez->s, "fica");
}

// A raw field keeps the bytes of an object or a list as the text had them,
// wherever it stands; a bare value is written anew; null is empty.
TEST(Json, CampoCruGuardaOsBytes) {
  struct Cru {
    int64_t id = 0;
    JsonCru corpo;
    std::vector<JsonCru> varios;
    std::string depois;
    static constexpr auto camposJson() {
      return std::tuple{campo("id", &Cru::id), campo("corpo", &Cru::corpo), campo("varios", &Cru::varios),
                        campo("depois", &Cru::depois)};
    }
  };
  struct Caso {
    std::string valor, guardado;
  };
  const Caso casos[] = {
      {R"({"z":1,"a":2})", R"({"z":1,"a":2})"},
      {R"({ "nome" : "Oficina \u00e9",  "n":[1, 2.50, -0e1] })",
       R"({ "nome" : "Oficina \u00e9",  "n":[1, 2.50, -0e1] })"},
      {R"([{"b":{"c":[[]]}},"}",{"a":"]"}])", R"([{"b":{"c":[[]]}},"}",{"a":"]"}])"},
      {R"({})", R"({})"},
      {R"([])", R"([])"},
      {R"("texto \"x\"")", R"("texto \"x\"")"},
      {R"(1.50)", R"(1.5)"},
      {R"(-7)", R"(-7)"},
      {R"(true)", R"(true)"},
      {R"(null)", ""},
  };
  for (const Caso& c : casos) {
    for (const std::string& antes : {std::string(R"("id":7,)"), std::string(R"("id":7.0,)"), std::string()}) {
      const std::string texto =
          "{" + antes + R"("corpo":)" + c.valor + R"(,"varios":[)" + c.valor + "," + c.valor + R"(],"depois":"sim"})";
      SCOPED_TRACE(texto);
      Cru r;
      ASSERT_TRUE(lerDeTexto(texto, r));
      EXPECT_EQ(r.corpo.texto, c.guardado);
      EXPECT_EQ(r.varios, (std::vector<JsonCru>{{c.guardado}, {c.guardado}}));
      EXPECT_EQ(r.depois, "sim");
      EXPECT_EQ(r.id, antes.empty() ? 0 : 7);
    }
  }
  // At the root and in other cases of its key; from a tree, written anew.
  JsonCru raiz;
  ASSERT_TRUE(lerDeTexto(R"( {"b":1, "a":[2]} )", raiz));
  EXPECT_EQ(raiz.texto, R"({"b":1, "a":[2]})");
  Cru r;
  ASSERT_TRUE(lerDeTexto(R"({"CORPO":{"y":1,"x":2}})", r));
  EXPECT_EQ(r.corpo.texto, R"({"y":1,"x":2})");
  ASSERT_TRUE(lerDeJson(Json::parse(R"({"corpo":{"y":1,"x":2}})"), r));
  EXPECT_EQ(r.corpo.texto, R"({"x":2,"y":1})");
  EXPECT_EQ(paraTexto(r), R"({"id":0,"corpo":{"x":2,"y":1},"varios":[],"depois":""})");
}

// Written straight to text, a value gives the bytes of its tree written out:
// the same escapes, replacement of bad UTF-8, numbers and key order.
TEST(Json, EscritaDiretaDaOMesmoQueAArvore) {
  struct Estranho {
    std::string z;
    int64_t a = 0;
    uint64_t u = 0;
    double d = 0;
    float f = 0;
    bool b = false;
    std::optional<double> o;
    std::vector<std::string> v;
    std::map<std::string, double> m;
    Json j;
    JsonCru cru;
    JsonOrdenado ord;
    std::optional<Interno> talvez;
    std::vector<Interno> lista;
    std::string omitido;
    std::string x;
    int x2 = 0;
    static constexpr auto camposJson() {
      using E = Estranho;
      // Out of byte order on purpose, "A" before the lower case keys, and two
      // fields on one key (the last one written wins; an empty omitted one is not written).
      return std::tuple{campo("z", &E::z),           campo("a", &E::a),         campo("A", &E::u),
                        campo("d", &E::d),           campo("f", &E::f),         campo("b", &E::b),
                        campo("o", &E::o),           campo("v", &E::v),         campo("m", &E::m),
                        campo("j", &E::j),           campo("cru", &E::cru),     campo("ord", &E::ord),
                        campo("talvez", &E::talvez), campo("lista", &E::lista), campoOmitido("omitido", &E::omitido),
                        campo("x", &E::x),           campoOmitido("x", &E::x2)};
    }
  };
  const std::string textos[] = {
      "",
      "plain",
      "a<b>&c \"q\" \\ /",
      std::string("\x01\x07\b\f\n\r\t\x1f\x7f", 9),
      std::string("nul\0meio", 8),
      "São Paulo, câmera ℃ 🖨",
      "\xff",
      "ok\xff\xfe fim",
      "\xc3",              // cut at the end
      "\xe2\x82z",         // cut before an ASCII byte
      "\x80\xbf",          // continuation bytes alone
      "\xc0\xaf",          // overlong
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\xf0\x9f\x96",      // a 4-byte sequence cut
      "\xc3\xa7<\xe9>&",
  };
  using L = std::numeric_limits<double>;
  const double numeros[] = {
      0.1,        1.0,  0.0,  -0.0,      1e300, -1e-300, L::denorm_min(), L::max(),      1e15,          1e16,
      123456.789, 1e-4, 1e-5, 0.1 + 0.2, -2.5,  3.0e-7,  L::quiet_NaN(),  L::infinity(), -L::infinity()};
  const int64_t inteiros[] = {0, -1, 42, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  const uint64_t semSinal[] = {0, 1, std::numeric_limits<uint64_t>::max()};
  const std::string crus[] = {"", R"({"b":1,"a":[1.0,"x<"]})", "[]", "{}", "nao json", R"("só")", "12.50"};
  const size_t n = std::size(textos) * 2;
  for (size_t k = 0; k < n; ++k) {
    const std::string& t = textos[k % std::size(textos)];
    const double x = numeros[k % std::size(numeros)];
    Estranho e;
    e.z = t;
    e.a = inteiros[k % std::size(inteiros)];
    e.u = semSinal[k % std::size(semSinal)];
    e.d = x;
    e.f = static_cast<float>(x);
    e.b = k % 2;
    if (k % 3) e.o = x;
    if (k % 4) e.v = {t, "", t + t};
    if (k % 5) e.m = {{t, x}, {"", -x}, {"Z" + t, 1.0}};
    if (k % 2)
      e.j =
          Json{{t, Json::array({x, t, nullptr, Json::object(), Json::array(), e.a, e.u, true})}, {"k", Json{{"<", t}}}};
    else if (k % 4 == 2)
      e.j = Json::array();
    e.cru.texto = crus[k % std::size(crus)];
    e.ord = JsonOrdenado{{"z", t}, {"a", x}};
    if (k % 3 == 1) e.talvez = Interno{static_cast<int>(k), t};
    if (k % 2) e.lista = {Interno{-1, t}, Interno{}};
    if (k % 3 == 2) e.omitido = t;
    e.x = t;
    e.x2 = static_cast<int>(k % 2);
    SCOPED_TRACE(k);
    EXPECT_EQ(paraTextoOrdenado(e), escreverJson(paraJson<Json>(e)));
    EXPECT_EQ(paraTextoOrdenado(e.j), escreverJson(e.j));
  }
  // Appended to what the text already holds.
  std::string saida = "[";
  escreverOrdenado(saida, std::vector<Interno>{});
  EXPECT_EQ(saida, "[[]");
}

}  // namespace
}  // namespace zarvelo
