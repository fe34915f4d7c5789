#pragma once
// The shape of a record, and reading and writing records as JSON text,
// without nlohmann's header. A record declares its fields (zarvelo/core/campos.h);
// from that declaration each type gets one constant `Forma`, a table of what
// it is and how to reach its parts, and the one walker in json.cpp reads and
// writes every type through its table. A file that reads or writes records
// as text needs only this header; trees (Json) are zarvelo/core/json.h's.
//
// Reading matches keys without regard to case (an exact match first), takes
// null as empty, leaves a field of the wrong type at its zero value and goes
// on with the other keys, reporting the first such error. Writing follows the
// declared order, sorts map keys, escapes "<", ">" and "&" and replaces
// invalid UTF-8. Nothing here throws.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/erro.h"

namespace zarvelo {

// What the records read from one JSON value may cost in their lists' and
// maps' entries, all of them together, each entry at its record's size: a
// list's "{}" is three bytes of text and may be a record of half a kilobyte,
// so bounding the text's pieces does not bound its records. Read from a text,
// they may also cost no more than `multiploDasEntradasDoJson` times its bytes,
// though always `pisoDasEntradasDoJson` (a real entry is seldom more than a
// few times its text, and a real list of sparse entries fits in the floor).
// Entries past it are left out, and the reading reports the first list cut.
// A list grows by moving into a larger block, so while it grows it may hold
// half as much again as this.
inline constexpr size_t bytesMaximosDasEntradasDoJson = 6 * 1024 * 1024;
inline constexpr size_t multiploDasEntradasDoJson = 32;
inline constexpr size_t pisoDasEntradasDoJson = 2 * 1024 * 1024;

// What a JSON text from outside may hold. Real peers nest fewer than 20 levels;
// the pieces (every '[', '{' and ',' outside a string) bound the values a tree
// gets, so that a tree stays a few MiB however its bytes are arranged, and no
// copy, dump or destruction of it recurses deep.
inline constexpr size_t profundidadeMaximaDoJson = 64;
inline constexpr size_t pecasMaximasDoJson = 100'000;
struct LimitesDoJson {
  size_t profundidade = profundidadeMaximaDoJson;
  size_t pecas = pecasMaximasDoJson;
  size_t entradas = bytesMaximosDasEntradasDoJson;  // of the records read from it
  size_t porByte = multiploDasEntradasDoJson;       // ... and per byte of its text
};

namespace json_detalhe {

// What a map's entry costs beyond its key's and value's own records: the
// tree node's links and the heap's own words around the block.
inline constexpr size_t custoDoNoDoMapa = 48;

enum class Especie : uint8_t {
  booleano,
  comSinal,  // an integer of `bytes` bytes
  semSinal,
  real,  // float or double, by `bytes`
  texto,
  arvore,          // Json
  arvoreOrdenada,  // JsonOrdenado
  cru,             // JsonCru
  opcional,        // std::optional of `elemento`
  lista,           // std::vector of `elemento`
  mapa,            // std::map from std::string to `elemento`
  registro,        // `campos`
};

struct Forma;

struct CampoDaForma {
  std::string_view nome;
  const Forma* forma;
  bool omitirVazio;
  bool chaveSimples;  // the name needs no escape in JSON text
};

// Reads into a fresh value of an optional's type: `ler` says whether it was
// of the right type, and only then is the value kept.
using LerProvisorio = bool (*)(void* contexto, void* valor);
using VerEntrada = void (*)(void* contexto, const std::string& chave, const void* valor);

struct Forma {
  Especie especie;
  uint8_t bytes = 0;  // an integer's or a real's size
  // An optional's own value takes a '{' or a '[' (what it holds may still be
  // partly of the wrong type).
  bool aceitaObjeto = false;
  bool aceitaLista = false;
  std::string_view esperado;  // its kind in the program's sentences
  int64_t minimo = 0;         // an integer's bounds
  uint64_t maximo = 0;
  const Forma* elemento = nullptr;  // an optional's, a list's or a map's value
  size_t custo = 0;                 // a list's element, a map's entry

  bool (*tem)(const void*) = nullptr;  // optional
  void* (*valor)(void*) = nullptr;
  void* (*criar)(void*) = nullptr;  // emplaces a fresh value
  void (*provisorio)(void*, void* contexto, LerProvisorio) = nullptr;

  size_t (*tamanho)(const void*) = nullptr;  // list and map
  void (*limpar)(void*) = nullptr;
  size_t (*capacidade)(const void*) = nullptr;  // list
  void (*reservar)(void*, size_t) = nullptr;
  void* (*item)(void*, size_t) = nullptr;
  void* (*acrescentar)(void*) = nullptr;
  void* (*entrada)(void*, std::string&& chave) = nullptr;  // map
  void (*percorrer)(const void*, void* contexto, VerEntrada) = nullptr;

  const CampoDaForma* campos = nullptr;  // record, in declared order
  const uint8_t* emOrdem = nullptr;      // the fields' places by name, stable
  size_t n = 0;
  void* (*membro)(void*, size_t) = nullptr;
  void (*zerar)(void*, size_t) = nullptr;  // a field back to a fresh record's value
};

template <class T>
struct ehVetor : std::false_type {};
template <class T, class A>
struct ehVetor<std::vector<T, A>> : std::true_type {};
template <class T>
struct ehMapa : std::false_type {};
template <class T, class C, class A>
struct ehMapa<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct ehOpcional : std::false_type {};
template <class T>
struct ehOpcional<std::optional<T>> : std::true_type {};

template <class T>
struct Formas;
template <class T>
inline constexpr Forma formaDe = Formas<T>::forma();

template <class T>
constexpr std::string_view esperadoDe() {
  if constexpr (ehOpcional<T>::value)
    return esperadoDe<typename T::value_type>();
  else if constexpr (std::is_same_v<T, bool>)
    return "verdadeiro ou falso";
  else if constexpr (std::is_arithmetic_v<T>)
    return "número";
  else if constexpr (std::is_same_v<T, std::string>)
    return "texto";
  else if constexpr (ehVetor<T>::value)
    return "lista";
  else
    return "objeto";
}

template <class V>
constexpr bool aceitaObjeto() {
  if constexpr (ehOpcional<V>::value)
    return aceitaObjeto<typename V::value_type>();
  else
    return std::is_same_v<V, Json> || std::is_same_v<V, JsonOrdenado> || std::is_same_v<V, JsonCru> ||
           ehMapa<V>::value || Registro<V>;
}
template <class V>
constexpr bool aceitaLista() {
  if constexpr (ehOpcional<V>::value)
    return aceitaLista<typename V::value_type>();
  else
    return std::is_same_v<V, Json> || std::is_same_v<V, JsonOrdenado> || std::is_same_v<V, JsonCru> ||
           ehVetor<V>::value;
}

constexpr bool ehChaveSimples(std::string_view nome) {
  for (char c : nome)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e || c == '"' || c == '\\' ||
        c == '<' || c == '>' || c == '&')
      return false;
  return true;
}

template <class T>
using TipoDoMembro = std::remove_cvref_t<T>;

template <class T>
struct CamposDe {
  static constexpr auto declarados = T::camposJson();
  static constexpr size_t n = std::tuple_size_v<decltype(declarados)>;
  static_assert(n <= 64, "registro com campos demais");
  static constexpr std::array<CampoDaForma, n> campos = std::apply(
      [](const auto&... c) {
        return std::array<CampoDaForma, n>{
            CampoDaForma{c.nome, &formaDe<TipoDoMembro<decltype(std::declval<T&>().*(c.membro))>>, c.omitirVazio,
                         ehChaveSimples(c.nome)}...};
      },
      declarados);
  // Stable: of fields sharing a name, the declared order is kept.
  static constexpr std::array<uint8_t, n> emOrdem = [] {
    std::array<uint8_t, n> o{};
    for (size_t i = 0; i < n; ++i) {
      size_t j = i;
      while (j > 0 && campos[i].nome < campos[o[j - 1]].nome) {
        o[j] = o[j - 1];
        --j;
      }
      o[j] = static_cast<uint8_t>(i);
    }
    return o;
  }();
  static void* membro(void* r, size_t i) {
    void* achado = nullptr;
    size_t k = 0;
    std::apply(
        [&](const auto&... c) { ((k++ == i ? (void)(achado = &(static_cast<T*>(r)->*(c.membro))) : (void)0), ...); },
        declarados);
    return achado;
  }
  static void zerar(void* r, size_t i) {
    static const T novo{};
    size_t k = 0;
    std::apply(
        [&](const auto&... c) {
          ((k++ == i ? (void)(static_cast<T*>(r)->*(c.membro) = novo.*(c.membro)) : (void)0), ...);
        },
        declarados);
  }
};

template <class T>
struct Formas {
  static T& de(void* p) { return *static_cast<T*>(p); }
  static const T& de(const void* p) { return *static_cast<const T*>(p); }

  static constexpr Forma forma() {
    Forma f{};
    f.esperado = esperadoDe<T>();
    if constexpr (std::is_same_v<T, bool>) {
      f.especie = Especie::booleano;
    } else if constexpr (std::is_integral_v<T>) {
      f.especie = std::is_signed_v<T> ? Especie::comSinal : Especie::semSinal;
      f.bytes = sizeof(T);
      f.minimo = static_cast<int64_t>(std::numeric_limits<T>::min());
      f.maximo = static_cast<uint64_t>(std::numeric_limits<T>::max());
      static_assert(sizeof(T) <= 8);
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
      f.especie = Especie::real;
      f.bytes = sizeof(T);
    } else if constexpr (std::is_same_v<T, std::string>) {
      f.especie = Especie::texto;
    } else if constexpr (std::is_same_v<T, Json>) {
      f.especie = Especie::arvore;
    } else if constexpr (std::is_same_v<T, JsonOrdenado>) {
      f.especie = Especie::arvoreOrdenada;
    } else if constexpr (std::is_same_v<T, JsonCru>) {
      f.especie = Especie::cru;
    } else if constexpr (ehOpcional<T>::value) {
      using V = typename T::value_type;
      f.especie = Especie::opcional;
      f.aceitaObjeto = aceitaObjeto<V>();
      f.aceitaLista = aceitaLista<V>();
      f.elemento = &formaDe<V>;
      f.tem = [](const void* p) { return de(p).has_value(); };
      f.valor = [](void* p) -> void* { return &*de(p); };
      f.criar = [](void* p) -> void* { return &de(p).emplace(); };
      f.provisorio = [](void* p, void* contexto, LerProvisorio ler) {
        V x{};
        if (ler(contexto, &x)) de(p) = std::move(x);
      };
    } else if constexpr (ehVetor<T>::value) {
      using E = typename T::value_type;
      f.especie = Especie::lista;
      f.elemento = &formaDe<E>;
      f.custo = sizeof(E);
      f.tamanho = [](const void* p) { return de(p).size(); };
      f.limpar = [](void* p) { de(p).clear(); };
      f.capacidade = [](const void* p) { return de(p).capacity(); };
      f.reservar = [](void* p, size_t n) { de(p).reserve(n); };
      f.item = [](void* p, size_t i) -> void* { return &de(p)[i]; };
      f.acrescentar = [](void* p) -> void* { return &de(p).emplace_back(); };
    } else if constexpr (ehMapa<T>::value) {
      static_assert(std::is_same_v<typename T::key_compare, std::less<>> ||
                        std::is_same_v<typename T::key_compare, std::less<std::string>>,
                    "um mapa que não segue a ordem dos bytes");
      f.especie = Especie::mapa;
      f.elemento = &formaDe<typename T::mapped_type>;
      f.custo = sizeof(typename T::value_type) + custoDoNoDoMapa;
      f.tamanho = [](const void* p) { return de(p).size(); };
      f.limpar = [](void* p) { de(p).clear(); };
      f.entrada = [](void* p, std::string&& chave) -> void* { return &de(p)[std::move(chave)]; };
      f.percorrer = [](const void* p, void* contexto, VerEntrada ver) {
        for (const auto& [k, v] : de(p)) ver(contexto, k, &v);
      };
    } else if constexpr (Registro<T>) {
      f.especie = Especie::registro;
      f.campos = CamposDe<T>::campos.data();
      f.emOrdem = CamposDe<T>::emOrdem.data();
      f.n = CamposDe<T>::n;
      f.membro = &CamposDe<T>::membro;
      f.zerar = &CamposDe<T>::zerar;
    } else {
      static_assert(sizeof(T) == 0, "tipo sem forma JSON");
    }
    return f;
  }
};

// One pass of `texto` into `v`. `analisou` false: not JSON (v then holds what
// came before the break; callers decode into a copy).
struct Decodificacao {
  bool analisou = false;
  bool objeto = false;  // the text was one JSON object
  Feito resultado;
};
Decodificacao decodificar(std::string_view texto, void* v, const Forma& forma, const LimitesDoJson& limites);

std::string paraTexto(const void* v, const Forma& forma, int recuo);
void escreverOrdenado(std::string& saida, const void* v, const Forma& forma);

}  // namespace json_detalhe

// Parses a text and reads it into a record in one pass, with no tree in
// between; a parse failure leaves the record untouched.
template <class T>
Feito lerDeTexto(std::string_view texto, T& v, const LimitesDoJson& limites = {}) {
  T copia = v;
  auto r = json_detalhe::decodificar(texto, &copia, json_detalhe::formaDe<T>, limites);
  if (r.analisou) v = std::move(copia);
  return r.resultado;
}

// The same for a text that must be one JSON object: false (and the record
// untouched) when it is not; a field of the wrong type is left empty and the
// rest is still read.
template <Registro T>
bool lerObjetoDeTexto(std::string_view texto, T& v, const LimitesDoJson& limites = {}) {
  T copia = v;
  auto r = json_detalhe::decodificar(texto, &copia, json_detalhe::formaDe<T>, limites);
  if (!r.analisou || !r.objeto) return false;
  v = std::move(copia);
  return true;
}

// The record's text in its declared order (`recuo` blanks per level, -1: one line).
template <class T>
std::string paraTexto(const T& v, int recuo = -1) {
  return json_detalhe::paraTexto(&v, json_detalhe::formaDe<T>, recuo);
}

// The text of paraJson<Json>(v) as escreverJson writes it (keys in byte order,
// one line), appended to `saida` straight from the value, with no tree.
template <class T>
void escreverOrdenado(std::string& saida, const T& v) {
  json_detalhe::escreverOrdenado(saida, &v, json_detalhe::formaDe<T>);
}
template <class T>
std::string paraTextoOrdenado(const T& v) {
  std::string s;
  escreverOrdenado(s, v);
  return s;
}

}  // namespace zarvelo
