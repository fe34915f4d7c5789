#pragma once
// The record layer: every JSON the program reads or writes goes through here.
//
// A record declares its fields, in the order they are written:
//
//   struct Modo {
//     int baud = 0; ...
//     static constexpr auto camposJson() {
//       return std::tuple{campo("baud", &Modo::baud), ...};
//     }
//   };
//
// Reading matches keys without regard to case (an exact match first), takes
// null as empty, leaves a field of the wrong type at its zero value and goes
// on with the other keys, reporting the first such error. Writing follows the
// declared order, sorts map keys, escapes "<", ">" and "&" and replaces
// invalid UTF-8. Nothing here throws.

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/texto.h"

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

namespace json_detalhe {

// A tree into the other kind (keys in byte order or as written), and a raw
// field's text into a tree (null when it is not JSON). Out of line: the
// library's parser is instantiated once, not in every file that writes a record.
void converter(const Json& de, JsonOrdenado& para);
void converter(const JsonOrdenado& de, Json& para);
void deTextoCru(const std::string& texto, Json& para);
void deTextoCru(const std::string& texto, JsonOrdenado& para);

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

// A value's kind in the words of the program's sentences.
inline std::string_view nomeDoTipo(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "nulo";
    case Json::value_t::boolean:
      return "verdadeiro ou falso";
    case Json::value_t::object:
      return "objeto";
    case Json::value_t::array:
      return "lista";
    case Json::value_t::string:
      return "texto";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "número";
    default:
      return "outra coisa";
  }
}

// What a map's entry costs beyond its key's and value's own records: the
// tree node's links and the heap's own words around the block.
inline constexpr size_t custoDoNoDoMapa = 48;

struct Leitura {
  std::string primeiro;
  size_t erros = 0;
  size_t restante = bytesMaximosDasEntradasDoJson;  // what more entries may cost
  // An entry of `custo` bytes may go in; false (and the list reported) when the entries' budget is spent.
  bool cabe(size_t custo, std::string_view caminho) {
    if (custo <= restante) {
      restante -= custo;
      return true;
    }
    cortada(caminho);
    return false;
  }
  void cortada(std::string_view caminho) {
    ++erros;
    if (primeiro.empty()) primeiro = textoDeEntradasDemais(caminho);
  }
  static std::string textoDeEntradasDemais(std::string_view caminho) {
    std::string r = "o campo ";
    r += caminho.empty() ? std::string_view("raiz") : caminho;
    r += " tem entradas demais: as que passaram do limite ficaram de fora";
    return r;
  }
  void anotar(std::string_view caminho, std::string_view esperado, const Json& veio) {
    anotarComo(caminho, esperado, nomeDoTipo(veio));
  }
  void anotarComo(std::string_view caminho, std::string_view esperado, std::string_view veio) {
    ++erros;
    if (!primeiro.empty()) return;
    primeiro = "o campo ";
    primeiro += caminho.empty() ? std::string_view("raiz") : caminho;
    primeiro += " devia ser ";
    primeiro += esperado;
    primeiro += " e veio ";
    primeiro += veio;
  }
};

// Whether an optional of V takes a '{' or a '[' as its own value (what it holds
// may still be partly of the wrong type).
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

inline const Json* acharChave(const Json& obj, std::string_view nome) {
  auto it = obj.find(std::string(nome));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (iguaisSemCaixa(i.key(), nome)) return &*i;
  return nullptr;
}

inline std::string sub(std::string_view caminho, std::string_view nome) {
  if (caminho.empty()) return std::string(nome);
  std::string r(caminho);
  r += '.';
  r += nome;
  return r;
}

template <class T>
void ler(const Json& j, T& v, Leitura& l, std::string_view caminho);

template <class T>
void ler(const Json& j, T& v, Leitura& l, std::string_view caminho) {
  if (j.is_null()) return;  // null counts as empty: the field keeps its zero value
  if constexpr (std::is_same_v<T, bool>) {
    if (j.is_boolean())
      v = j.get<bool>();
    else
      l.anotar(caminho, "verdadeiro ou falso", j);
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_integer() || j.is_number_unsigned()) {
      if (j.is_number_unsigned()) {
        auto u = j.get<uint64_t>();
        if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max()))
          v = static_cast<T>(u);
        else
          l.anotarComo(caminho, "número menor", "número grande demais");
      } else {
        auto s = j.get<int64_t>();
        if (s >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
            (s < 0 || static_cast<uint64_t>(s) <= static_cast<uint64_t>(std::numeric_limits<T>::max())))
          v = static_cast<T>(s);
        else
          l.anotarComo(caminho, "número menor", "número grande demais");
      }
    } else if (j.is_number_float()) {
      double d = j.get<double>();
      if (std::isfinite(d) && d == std::floor(d) && d >= static_cast<double>(std::numeric_limits<T>::min()) &&
          d <= static_cast<double>(std::numeric_limits<T>::max()))
        v = static_cast<T>(d);
      else
        l.anotarComo(caminho, "número inteiro", "número não inteiro");
    } else {
      l.anotar(caminho, "número", j);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_number())
      v = j.get<T>();
    else
      l.anotar(caminho, "número", j);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_string())
      v = j.get<std::string>();
    else
      l.anotar(caminho, "texto", j);
  } else if constexpr (std::is_same_v<T, Json>) {
    v = j;
  } else if constexpr (std::is_same_v<T, JsonOrdenado>) {
    converter(j, v);
  } else if constexpr (std::is_same_v<T, JsonCru>) {
    v.texto = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  } else if constexpr (ehOpcional<T>::value) {
    // A value of the wrong type (an integer out of range among them) leaves the
    // field absent, never present with a zero.
    using V = typename T::value_type;
    if ((j.is_object() && aceitaObjeto<V>()) || (j.is_array() && aceitaLista<V>())) {
      v.emplace();
      ler(j, *v, l, caminho);
      return;
    }
    V x{};
    const size_t antes = l.erros;
    ler(j, x, l, caminho);
    if (l.erros == antes) v = std::move(x);
  } else if constexpr (ehVetor<T>::value) {
    if (!j.is_array()) {
      l.anotar(caminho, "lista", j);
      return;
    }
    using E = typename T::value_type;
    v.clear();
    // The room is the cost: taken once, as much of it as the budget has.
    const size_t cabem = std::min(j.size(), l.restante / sizeof(E));
    v.reserve(cabem);
    l.restante -= cabem * sizeof(E);
    size_t i = 0;
    for (const auto& e : j) {
      if (i == cabem) {
        l.cortada(caminho);
        break;
      }
      v.emplace_back();
      ler(e, v.back(), l, sub(caminho, std::to_string(i++)));
    }
  } else if constexpr (ehMapa<T>::value) {
    if (!j.is_object()) {
      l.anotar(caminho, "objeto", j);
      return;
    }
    v.clear();
    // An entry is named by its place, not its key: keys are the file's own content.
    size_t i = 0;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!l.cabe(sizeof(typename T::value_type) + custoDoNoDoMapa, caminho)) break;
      ler(it.value(), v[it.key()], l, sub(caminho, std::to_string(i++)));
    }
  } else if constexpr (Registro<T>) {
    if (!j.is_object()) {
      l.anotar(caminho, "objeto", j);
      return;
    }
    std::apply(
        [&](const auto&... c) {
          (
              [&] {
                if (const Json* x = acharChave(j, c.nome)) ler(*x, v.*(c.membro), l, sub(caminho, c.nome));
              }(),
              ...);
        },
        T::camposJson());
  } else {
    static_assert(sizeof(T) == 0, "tipo sem forma JSON");
  }
}

template <class T>
bool vazio(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == T{};
  else if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, JsonOrdenado>)
    return v.is_null() || v.empty();
  else if constexpr (std::is_same_v<T, JsonCru>)
    return v.texto.empty();
  else if constexpr (ehOpcional<T>::value)
    return !v.has_value();
  else if constexpr (ehVetor<T>::value || ehMapa<T>::value)
    return v.empty();
  else
    return false;
}

// Into `J`: JsonOrdenado keeps the record's field order; Json (keys in byte
// order) is built directly, without an ordered tree to convert.
template <class J = JsonOrdenado, class T>
J escrever(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return J(v);
  } else if constexpr (std::is_same_v<T, J>) {
    return v;
  } else if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, JsonOrdenado>) {
    J r;
    converter(v, r);
    return r;
  } else if constexpr (std::is_same_v<T, JsonCru>) {
    if (v.texto.empty()) return J(nullptr);
    J r;
    deTextoCru(v.texto, r);
    return r;
  } else if constexpr (ehOpcional<T>::value) {
    if (!v) return J(nullptr);
    return escrever<J>(*v);
  } else if constexpr (ehVetor<T>::value) {
    J a = J::array();
    for (const auto& e : v) a.push_back(escrever<J>(e));
    return a;
  } else if constexpr (ehMapa<T>::value) {
    // The map's keys are unique, so each entry goes straight in: o[k] would look
    // each key up first, which the ordered form does by walking its whole list.
    J o = J::object();
    auto& campos = o.template get_ref<typename J::object_t&>();
    if constexpr (std::is_same_v<J, JsonOrdenado>) {
      campos.reserve(v.size());
      for (const auto& [k, e] : v) campos.emplace_back(k, escrever<J>(e));
    } else {
      for (const auto& [k, e] : v) campos.emplace_hint(campos.end(), k, escrever<J>(e));
    }
    return o;
  } else if constexpr (Registro<T>) {
    J o = J::object();
    std::apply(
        [&](const auto&... c) {
          (
              [&] {
                const auto& m = v.*(c.membro);
                if (c.omitirVazio && vazio(m)) return;
                o[std::string(c.nome)] = escrever<J>(m);
              }(),
              ...);
        },
        T::camposJson());
    return o;
  } else {
    static_assert(sizeof(T) == 0, "tipo sem forma JSON");
  }
}

// ---- writing straight to text ----------------------------------------------
//
// The bytes that escreverJson(paraJson<Json>(v)) gives, with no tree built:
// keys in byte order (a record's fields are sorted once per type), the same
// escapes and the same numbers. A large answer costs its text and nothing more.

class Escritor {
 public:
  explicit Escritor(std::string& saida) : s_(saida) {}
  void nulo() { s_ += "null"; }
  void booleano(bool b) { s_ += b ? "true" : "false"; }
  void inteiro(int64_t n);
  void semSinal(uint64_t n);
  void real(double x);
  void texto(std::string_view t);  // with its quotes
  void arvore(const Json& j);
  void bruto(std::string_view t) { s_ += t; }  // text already in JSON form
  void caractere(char c) { s_ += c; }

 private:
  std::string& s_;
};

template <class T>
void escreverDireto(Escritor& e, const T& v);

template <class T>
struct CamposEmOrdem {
  struct Entrada {
    std::string_view nome;
    std::string chave;           // `"nome":`, escaped
    bool (*presente)(const T&);  // false: left out, being empty
    void (*escrever)(Escritor&, const T&);
  };
  template <size_t I>
  static bool presente(const T& v) {
    constexpr auto c = std::get<I>(T::camposJson());
    return !(c.omitirVazio && vazio(v.*(c.membro)));
  }
  template <size_t I>
  static void escreverCampo(Escritor& e, const T& v) {
    constexpr auto c = std::get<I>(T::camposJson());
    escreverDireto(e, v.*(c.membro));
  }
  static constexpr size_t n = std::tuple_size_v<decltype(T::camposJson())>;
  static const std::array<Entrada, n>& lista() {
    static const std::array<Entrada, n> l = [] {
      auto a = []<size_t... I>(std::index_sequence<I...>) {
        return std::array<Entrada, n>{
            Entrada{std::get<I>(T::camposJson()).nome, {}, &presente<I>, &escreverCampo<I>}...};
      }
      (std::make_index_sequence<n>{});
      // Stable: of fields sharing a key, the declared order is kept.
      std::stable_sort(a.begin(), a.end(), [](const Entrada& x, const Entrada& y) { return x.nome < y.nome; });
      for (Entrada& x : a) {
        Escritor(x.chave).texto(x.nome);
        x.chave += ':';
      }
      return a;
    }();
    return l;
  }
};

template <class T>
void escreverDireto(Escritor& e, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    e.booleano(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    e.inteiro(v);
  } else if constexpr (std::is_integral_v<T>) {
    e.semSinal(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    e.real(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    e.texto(v);
  } else if constexpr (std::is_same_v<T, Json>) {
    e.arvore(v);
  } else if constexpr (std::is_same_v<T, JsonOrdenado> || std::is_same_v<T, JsonCru>) {
    e.arvore(escrever<Json>(v));  // rare in answers: through the tree, as the tree form has it
  } else if constexpr (ehOpcional<T>::value) {
    if (v)
      escreverDireto(e, *v);
    else
      e.nulo();
  } else if constexpr (ehVetor<T>::value) {
    e.caractere('[');
    bool primeiro = true;
    for (const auto& x : v) {
      if (!primeiro) e.caractere(',');
      primeiro = false;
      escreverDireto(e, x);
    }
    e.caractere(']');
  } else if constexpr (ehMapa<T>::value) {
    static_assert(std::is_same_v<typename T::key_compare, std::less<>> ||
                      std::is_same_v<typename T::key_compare, std::less<std::string>>,
                  "um mapa que não segue a ordem dos bytes");
    e.caractere('{');
    bool primeiro = true;
    for (const auto& [k, x] : v) {
      if (!primeiro) e.caractere(',');
      primeiro = false;
      e.texto(k);
      e.caractere(':');
      escreverDireto(e, x);
    }
    e.caractere('}');
  } else if constexpr (Registro<T>) {
    const auto& l = CamposEmOrdem<T>::lista();
    e.caractere('{');
    bool primeiro = true;
    for (size_t i = 0; i < l.size();) {
      size_t fim = i + 1;
      while (fim < l.size() && l[fim].nome == l[i].nome) ++fim;
      // Of fields sharing a key the last one written counts, as in a tree.
      for (size_t k = fim; k-- > i;) {
        if (!l[k].presente(v)) continue;
        if (!primeiro) e.caractere(',');
        primeiro = false;
        e.bruto(l[k].chave);
        l[k].escrever(e, v);
        break;
      }
      i = fim;
    }
    e.caractere('}');
  } else {
    static_assert(sizeof(T) == 0, "tipo sem forma JSON");
  }
}

}  // namespace json_detalhe

struct LimitesDoJson;

namespace json_detalhe {

// ---- reading a text straight into a record ---------------------------------
//
// One pass: the parser's events go straight into the record's fields, with no
// JSON tree in between. The rules are those of `ler` above (keys without regard
// to case, an exact match first; null leaves the field; a field of the wrong
// type stays as it was and the first such field is reported).

class Decodificador;

// What a slot of a given type does with each event of its value.
struct Forma {
  void (*booleano)(void*, bool, Decodificador&);
  void (*inteiro)(void*, int64_t, Decodificador&);
  void (*semSinal)(void*, uint64_t, Decodificador&);
  void (*real)(void*, double, Decodificador&);
  void (*texto)(void*, std::string&, Decodificador&);
  void (*objeto)(void*, Decodificador&);  // a '{' for this slot: opens its level
  void (*lista)(void*, Decodificador&);   // a '['
};

struct CampoDaForma {
  std::string_view nome;
  const Forma* forma;
};
struct FormaDeRegistro {
  const CampoDaForma* campos;
  size_t n;
  void* (*membro)(void* registro, size_t i);
  void (*zerar)(void* registro, size_t i);  // back to a fresh record's value
};
struct FormaDeLista {
  // Appends an element and returns it, or nothing when the list has no room
  // and `restante` cannot pay for more: the room it makes is taken from it.
  void* (*novo)(void* lista, size_t& restante);
  const Forma* elemento;
};
struct FormaDeMapa {
  void* (*entrada)(void* mapa, std::string& chave);
  const Forma* elemento;
  size_t custo;  // of one entry
};

class Decodificador {
 public:
  // `lido`: where the parser stands in the text (just past the last byte it
  // took), kept up to date by the text's walker.
  // `entradas`: what the entries of every list and map may cost together (bytesMaximosDasEntradasDoJson).
  Decodificador(void* raiz, const Forma* forma, const char* const* lido = nullptr,
                size_t entradas = bytesMaximosDasEntradasDoJson)
      : raiz_{raiz, forma}, lido_(lido), restante_(entradas) {}

  // The SAX interface of nlohmann::json.
  bool null();
  bool boolean(bool b);
  bool number_integer(Json::number_integer_t n);
  bool number_unsigned(Json::number_unsigned_t n);
  bool number_float(Json::number_float_t n, const std::string&);
  bool string(std::string& s);
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t);
  bool key(std::string& k);
  bool end_object();
  bool start_array(std::size_t);
  bool end_array();
  bool parse_error(std::size_t posicao, const std::string&, const nlohmann::detail::exception&);

  // Called by the forms.
  void errado(std::string_view esperado, std::string_view veio);
  void abrirRegistro(void* p, const FormaDeRegistro* f);
  void abrirLista(void* p, const FormaDeLista* f);
  void abrirMapa(void* p, const FormaDeMapa* f);
  void abrirArvore(Json* j);          // a Json field: the value is kept whole
  void abrirCru(std::string* texto);  // a JsonCru field: its bytes, from the '{' or '[' just read
  void pular();                       // a container whose value is of the wrong type

  bool raizEraObjeto() const { return raizObjeto_; }
  size_t posicaoDoErro() const { return posicao_; }
  const std::string& primeiroErro() const { return primeiro_; }
  uint64_t errados() const { return errados_; }  // fields of the wrong type so far

 private:
  struct Destino {
    void* p = nullptr;
    const Forma* forma = nullptr;  // none: the value is passed over
  };
  enum class Tipo : uint8_t { registro, lista, mapa, arvore, pulo, cru };
  struct Nivel {
    Nivel(Tipo t, void* ponteiro = nullptr, const void* f = nullptr) : tipo(t), p(ponteiro), forma(f) {}
    Tipo tipo;
    void* p = nullptr;
    const void* forma = nullptr;
    size_t pos = 0;                // a list's next index, a map's next place, a jump's or raw text's depth
    const char* comeco = nullptr;  // a raw text's first byte
    int campo = -1;                // a record's field under way
    uint64_t vistos = 0;           // a record's fields read so far
    uint64_t exatos = 0;           // ... of which by their exact key
    std::string chave;             // a tree's pending key
    std::vector<std::pair<int, std::string>> semCaixa;  // a record's fields taken by a key of another case
  };
  Destino destino();
  template <class F, class G>
  bool escalar(F&& naForma, G&& naArvore);
  void abrir(bool objeto);
  void fechar();
  bool cabe(size_t custo);
  void cortada();  // the list or map under way: its further entries are left out
  std::string caminho(size_t niveis = SIZE_MAX) const;

  Destino raiz_;
  bool raizUsada_ = false, raizObjeto_ = false;
  std::vector<Nivel> pilha_;
  const char* const* lido_ = nullptr;
  std::string primeiro_;
  uint64_t errados_ = 0;
  size_t posicao_ = 0;
  size_t restante_;  // what more entries may cost
};

template <class T>
const Forma& formaDe();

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

template <class T>
struct Formas {
  static T& de(void* p) { return *static_cast<T*>(p); }

  // A scalar for an optional: read into a fresh value, kept only when it was of
  // the right type (an integer out of range is not).
  template <class F>
  static void opcional(void* p, Decodificador& d, F&& ler) {
    typename T::value_type x{};
    const uint64_t antes = d.errados();
    ler(&x);
    if (d.errados() == antes) de(p) = std::move(x);
  }

  static void booleano(void* p, bool b, Decodificador& d) {
    if constexpr (std::is_same_v<T, bool>)
      de(p) = b;
    else if constexpr (std::is_same_v<T, Json>)
      de(p) = b;
    else if constexpr (std::is_same_v<T, JsonCru>)
      de(p).texto = b ? "true" : "false";
    else if constexpr (ehOpcional<T>::value)
      opcional(p, d, [&](void* x) { formaDe<typename T::value_type>().booleano(x, b, d); });
    else
      d.errado(esperadoDe<T>(), "verdadeiro ou falso");
  }
  template <class N>
  static void inteiro(void* p, N n, Decodificador& d) {
    if constexpr (std::is_same_v<T, bool>) {
      d.errado(esperadoDe<T>(), "número");
    } else if constexpr (std::is_integral_v<T>) {
      if constexpr (std::is_unsigned_v<N>) {
        if (n <= static_cast<uint64_t>(std::numeric_limits<T>::max()))
          de(p) = static_cast<T>(n);
        else
          d.errado("número menor", "número grande demais");
      } else {
        if (n >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
            (n < 0 || static_cast<uint64_t>(n) <= static_cast<uint64_t>(std::numeric_limits<T>::max())))
          de(p) = static_cast<T>(n);
        else
          d.errado("número menor", "número grande demais");
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      de(p) = static_cast<T>(n);
    } else if constexpr (std::is_same_v<T, Json>) {
      de(p) = n;
    } else if constexpr (std::is_same_v<T, JsonCru>) {
      de(p).texto = std::to_string(n);
    } else if constexpr (ehOpcional<T>::value) {
      opcional(p, d, [&](void* x) { Formas<typename T::value_type>::inteiro(x, n, d); });
    } else {
      d.errado(esperadoDe<T>(), "número");
    }
  }
  static void comSinal(void* p, int64_t n, Decodificador& d) { inteiro(p, n, d); }
  static void semSinal(void* p, uint64_t n, Decodificador& d) { inteiro(p, n, d); }
  static void real(void* p, double x, Decodificador& d) {
    if constexpr (std::is_same_v<T, bool>) {
      d.errado(esperadoDe<T>(), "número");
    } else if constexpr (std::is_integral_v<T>) {
      if (std::isfinite(x) && x == std::floor(x) && x >= static_cast<double>(std::numeric_limits<T>::min()) &&
          x <= static_cast<double>(std::numeric_limits<T>::max()))
        de(p) = static_cast<T>(x);
      else
        d.errado("número inteiro", "número não inteiro");
    } else if constexpr (std::is_floating_point_v<T>) {
      de(p) = static_cast<T>(x);
    } else if constexpr (std::is_same_v<T, Json>) {
      de(p) = x;
    } else if constexpr (std::is_same_v<T, JsonCru>) {
      de(p).texto = Json(x).dump();
    } else if constexpr (ehOpcional<T>::value) {
      opcional(p, d, [&](void* o) { formaDe<typename T::value_type>().real(o, x, d); });
    } else {
      d.errado(esperadoDe<T>(), "número");
    }
  }
  static void texto(void* p, std::string& s, Decodificador& d) {
    if constexpr (std::is_same_v<T, std::string>)
      de(p) = std::move(s);
    else if constexpr (std::is_same_v<T, Json>)
      de(p) = std::move(s);
    else if constexpr (std::is_same_v<T, JsonCru>)
      de(p).texto = Json(std::move(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
    else if constexpr (ehOpcional<T>::value)
      opcional(p, d, [&](void* x) { formaDe<typename T::value_type>().texto(x, s, d); });
    else
      d.errado(esperadoDe<T>(), "texto");
  }
  static void objeto(void* p, Decodificador& d) {
    if constexpr (std::is_same_v<T, Json>) {
      de(p) = Json::object();
      d.abrirArvore(&de(p));
    } else if constexpr (std::is_same_v<T, JsonCru>) {
      d.abrirCru(&de(p).texto);
    } else if constexpr (ehOpcional<T>::value && aceitaObjeto<T>()) {
      formaDe<typename T::value_type>().objeto(&de(p).emplace(), d);
    } else if constexpr (ehMapa<T>::value) {
      de(p).clear();
      d.abrirMapa(p, &formaDeMapa());
    } else if constexpr (Registro<T>) {
      d.abrirRegistro(p, &formaDeRegistro());
    } else {
      d.errado(esperadoDe<T>(), "objeto");
      d.pular();
    }
  }
  static void lista(void* p, Decodificador& d) {
    if constexpr (std::is_same_v<T, Json>) {
      de(p) = Json::array();
      d.abrirArvore(&de(p));
    } else if constexpr (std::is_same_v<T, JsonCru>) {
      d.abrirCru(&de(p).texto);
    } else if constexpr (ehOpcional<T>::value && aceitaLista<T>()) {
      formaDe<typename T::value_type>().lista(&de(p).emplace(), d);
    } else if constexpr (ehVetor<T>::value) {
      de(p).clear();
      d.abrirLista(p, &formaDeLista());
    } else {
      d.errado(esperadoDe<T>(), "lista");
      d.pular();
    }
  }

  static const FormaDeLista& formaDeLista() {
    static const FormaDeLista f{[](void* v, size_t& restante) -> void* {
                                  // Grown as a vector grows, but only as far as the budget pays for.
                                  using E = typename T::value_type;
                                  auto& l = de(v);
                                  if (l.size() == l.capacity()) {
                                    const size_t mais =
                                        std::min(std::max<size_t>(l.capacity(), 1), restante / sizeof(E));
                                    if (mais == 0) return nullptr;
                                    l.reserve(l.capacity() + mais);
                                    restante -= mais * sizeof(E);
                                  }
                                  return &l.emplace_back();
                                },
                                &formaDe<typename T::value_type>()};
    return f;
  }
  static const FormaDeMapa& formaDeMapa() {
    static const FormaDeMapa f{[](void* m, std::string& k) -> void* { return &de(m)[std::move(k)]; },
                               &formaDe<typename T::mapped_type>(), sizeof(typename T::value_type) + custoDoNoDoMapa};
    return f;
  }
  static const FormaDeRegistro& formaDeRegistro() {
    static const auto campos = std::apply(
        [](const auto&... c) {
          return std::array<CampoDaForma, sizeof...(c)>{
              CampoDaForma{c.nome, &formaDe<std::remove_cvref_t<decltype(std::declval<T&>().*(c.membro))>>()}...};
        },
        T::camposJson());
    static_assert(std::tuple_size_v<decltype(T::camposJson())> <= 64, "registro com campos demais");
    static const FormaDeRegistro f{campos.data(), campos.size(), &membro, &zerar};
    return f;
  }
  static void* membro(void* r, size_t i) {
    void* achado = nullptr;
    size_t k = 0;
    std::apply([&](const auto&... c) { ((k++ == i ? (void)(achado = &(de(r).*(c.membro))) : (void)0), ...); },
               T::camposJson());
    return achado;
  }
  static void zerar(void* r, size_t i) {
    static const T novo{};
    size_t k = 0;
    std::apply([&](const auto&... c) { ((k++ == i ? (void)(de(r).*(c.membro) = novo.*(c.membro)) : (void)0), ...); },
               T::camposJson());
  }

  static constexpr Forma forma{&booleano, &comSinal, &semSinal, &real, &texto, &objeto, &lista};
};

template <class T>
const Forma& formaDe() {
  return Formas<T>::forma;
}

// One pass of `texto` into `v`. `analisou` false: not JSON (v then holds what
// came before the break; callers decode into a copy).
struct Decodificacao {
  bool analisou = false;
  bool objeto = false;  // the text was one JSON object
  Feito resultado;
};
Decodificacao decodificar(std::string_view texto, void* v, const Forma& forma, const LimitesDoJson& limites);

}  // namespace json_detalhe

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

// What the entries read from a text of `bytes` bytes may cost under `limites`.
size_t entradasParaTexto(size_t bytes, const LimitesDoJson& limites);

// Checks a text's shape against the limits in one pass over its bytes, before
// any tree exists; a text past them is refused as one that is not JSON.
Feito formaDoJson(std::string_view texto, const LimitesDoJson& limites = {});

// The one way a JSON text is parsed: the shape first, then invalid UTF-8
// replaced by U+FFFD, as devices send it. A failure names the byte where the
// text stopped parsing, never the text.
Resultado<Json> analisarJson(std::string_view texto, const LimitesDoJson& limites = {});
Erro erroDeAnalise(size_t byte);

// Writes a JSON value: `recuo` blanks per level (-1: one line), "<", ">" and
// "&" as \u003c, \u003e and \u0026, invalid UTF-8 replaced.
std::string escreverJson(const JsonOrdenado& j, int recuo = -1);
std::string escreverJson(const Json& j, int recuo = -1);

// Reads a JSON value into a record (or any supported type). The record is filled
// as far as it goes; the error, when any, is the first field of the wrong type
// in the record's order (from a text, lerDeTexto reports the first in the text).
template <class T>
Feito lerDeJson(const Json& j, T& v, const LimitesDoJson& limites = {}) {
  json_detalhe::Leitura l;
  l.restante = limites.entradas;
  try {
    json_detalhe::ler(j, v, l, "");
  } catch (const std::exception&) {
    // The library's own words are English: the program says what it could not do.
    if (l.primeiro.empty()) l.primeiro = "um valor que não consegui ler";
  }
  if (!l.primeiro.empty()) return falha(Erro(TipoDeErro::formato, l.primeiro));
  return {};
}

// Parses a text and reads it into a record in one pass, with no tree in
// between; a parse failure leaves the record untouched.
template <class T>
Feito lerDeTexto(std::string_view texto, T& v, const LimitesDoJson& limites = {}) {
  T copia = v;
  auto r = json_detalhe::decodificar(texto, &copia, json_detalhe::formaDe<T>(), limites);
  if (r.analisou) v = std::move(copia);
  return r.resultado;
}

// The same for a text that must be one JSON object: false (and the record
// untouched) when it is not; a field of the wrong type is left empty and the
// rest is still read.
template <Registro T>
bool lerObjetoDeTexto(std::string_view texto, T& v, const LimitesDoJson& limites = {}) {
  T copia = v;
  auto r = json_detalhe::decodificar(texto, &copia, json_detalhe::formaDe<T>(), limites);
  if (!r.analisou || !r.objeto) return false;
  v = std::move(copia);
  return true;
}

// `J` = Json for a tree whose keys sort in byte order, as a Json built by hand does.
template <class J = JsonOrdenado, class T>
J paraJson(const T& v) {
  try {
    return json_detalhe::escrever<J>(v);
  } catch (...) {
    return J(nullptr);
  }
}

template <class T>
std::string paraTexto(const T& v, int recuo = -1) {
  return escreverJson(paraJson(v), recuo);
}

// The text of paraJson<Json>(v) as escreverJson writes it (keys in byte order,
// one line), appended to `saida` straight from the value, with no tree.
template <class T>
void escreverOrdenado(std::string& saida, const T& v) {
  const size_t antes = saida.size();
  try {
    json_detalhe::Escritor e(saida);
    json_detalhe::escreverDireto(e, v);
  } catch (...) {
    saida.resize(antes);
    saida += "null";
  }
}
template <class T>
std::string paraTextoOrdenado(const T& v) {
  std::string s;
  escreverOrdenado(s, v);
  return s;
}

}  // namespace zarvelo
