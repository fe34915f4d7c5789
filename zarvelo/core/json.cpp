#include "zarvelo/core/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace zarvelo {

Erro erroDeAnalise(size_t byte) {
  // Only the position: the parser's own message quotes the text it stopped at,
  // which can be a secret (a plain password in an old file, a relay's request).
  return Erro(TipoDeErro::formato, fmt::format("JSON inválido perto do byte {}", byte));
}

Feito formaDoJson(std::string_view t, const LimitesDoJson& limites) {
  size_t fundo = 0, pecas = 0;
  const size_t n = t.size();
  for (size_t i = 0; i < n; ++i) {
    switch (t[i]) {
      case '"':
        // A string: an escape takes the byte after it, whatever it is.
        for (++i; i < n && t[i] != '"'; ++i)
          if (t[i] == '\\') ++i;
        break;
      case '[':
      case '{':
        if (++fundo > limites.profundidade || ++pecas > limites.pecas) return falha(erroDeAnalise(i));
        break;
      case ']':
      case '}':
        if (fundo) --fundo;
        break;
      case ',':
        if (++pecas > limites.pecas) return falha(erroDeAnalise(i));
        break;
      default:
        break;
    }
  }
  return {};
}

size_t entradasParaTexto(size_t bytes, const LimitesDoJson& limites) {
  const size_t proporcional =
      bytes && limites.porByte > SIZE_MAX / bytes ? SIZE_MAX : bytes * limites.porByte;  // saturated
  return std::min(limites.entradas, std::max(pisoDasEntradasDoJson, proporcional));
}

Resultado<Json> analisarJson(std::string_view texto, const LimitesDoJson& limites) {
  if (auto f = formaDoJson(texto, limites); !f) return falha(std::move(f.error()));
  try {
    if (utf8EhValido(texto)) return Json::parse(texto);
    return Json::parse(utf8Valido(texto));
  } catch (const Json::parse_error& e) {
    return falha(erroDeAnalise(e.byte));
  } catch (const std::exception&) {
    return falha(Erro(TipoDeErro::formato, "JSON inválido"));
  }
}

namespace {

std::string escapar(std::string s) {
  size_t i = s.find_first_of("<>&");
  if (i == std::string::npos) return s;  // the usual case: the text as it is, not copied
  std::string r;
  r.reserve(s.size() + 32);
  size_t de = 0;
  for (; i != std::string::npos; i = s.find_first_of("<>&", de)) {
    r.append(s, de, i - de);
    r += s[i] == '<' ? "\\u003c" : s[i] == '>' ? "\\u003e" : "\\u0026";
    de = i + 1;
  }
  r.append(s, de);
  return r;
}

}  // namespace

// "<", ">" and "&" can only stand inside strings in JSON text, so escaping them
// over the whole text is exact.
std::string escreverJson(const JsonOrdenado& j, int recuo) {
  try {
    return escapar(j.dump(recuo, ' ', false, JsonOrdenado::error_handler_t::replace));
  } catch (...) {
    return "null";
  }
}

std::string escreverJson(const Json& j, int recuo) {
  try {
    return escapar(j.dump(recuo, ' ', false, Json::error_handler_t::replace));
  } catch (...) {
    return "null";
  }
}

// ---- writing straight to text ----------------------------------------------
namespace json_detalhe {

namespace {

// ---- the values behind a shape -------------------------------------------

void converter(const Json& de, JsonOrdenado& para) {
  para = JsonOrdenado::parse(de.dump(-1, ' ', false, Json::error_handler_t::replace), nullptr, false);
}
void converter(const JsonOrdenado& de, Json& para) {
  para = Json::parse(de.dump(-1, ' ', false, JsonOrdenado::error_handler_t::replace), nullptr, false);
}

// A raw field's text into a tree (null when it is not JSON).
template <class J>
void deTextoCru(const std::string& texto, J& para) {
  para = J::parse(texto, nullptr, false);
  if (para.is_discarded()) para = nullptr;
}

template <class P>
P& como(void* p) {
  return *static_cast<P*>(p);
}
template <class P>
const P& como(const void* p) {
  return *static_cast<const P*>(p);
}

template <class N>
void guardar(void* p, N n) {
  std::memcpy(p, &n, sizeof n);
}
// An integer into a field of `f`'s size; the value is within the field's bounds.
void porComSinal(void* p, const Forma& f, int64_t n) {
  switch (f.bytes) {
    case 1:
      return guardar(p, static_cast<int8_t>(n));
    case 2:
      return guardar(p, static_cast<int16_t>(n));
    case 4:
      return guardar(p, static_cast<int32_t>(n));
    default:
      return guardar(p, n);
  }
}
void porSemSinal(void* p, const Forma& f, uint64_t n) {
  switch (f.bytes) {
    case 1:
      return guardar(p, static_cast<uint8_t>(n));
    case 2:
      return guardar(p, static_cast<uint16_t>(n));
    case 4:
      return guardar(p, static_cast<uint32_t>(n));
    default:
      return guardar(p, n);
  }
}
template <class N>
N ler(const void* p) {
  N n;
  std::memcpy(&n, p, sizeof n);
  return n;
}
int64_t comSinal(const void* p, const Forma& f) {
  switch (f.bytes) {
    case 1:
      return ler<int8_t>(p);
    case 2:
      return ler<int16_t>(p);
    case 4:
      return ler<int32_t>(p);
    default:
      return ler<int64_t>(p);
  }
}
uint64_t semSinal(const void* p, const Forma& f) {
  switch (f.bytes) {
    case 1:
      return ler<uint8_t>(p);
    case 2:
      return ler<uint16_t>(p);
    case 4:
      return ler<uint32_t>(p);
    default:
      return ler<uint64_t>(p);
  }
}
double real(const void* p, const Forma& f) { return f.bytes == 4 ? como<float>(p) : como<double>(p); }
template <class N>
void porReal(void* p, const Forma& f, N x) {
  if (f.bytes == 4)
    como<float>(p) = static_cast<float>(x);
  else
    como<double>(p) = static_cast<double>(x);
}

// An integer-valued real that fits an integer field of `f`. The upper bound is
// one past the largest value, a power of two that a double holds exactly.
bool realCabeNoInteiro(double x, const Forma& f) {
  return std::isfinite(x) && x == std::floor(x) && x >= static_cast<double>(f.minimo) &&
         x < static_cast<double>(f.maximo / 2 + 1) * 2.0;
}
void porRealNoInteiro(void* p, const Forma& f, double x) {
  if (f.especie == Especie::comSinal)
    porComSinal(p, f, static_cast<int64_t>(x));
  else
    porSemSinal(p, f, static_cast<uint64_t>(x));
}
// An integer of the text (signed or not) that fits an integer field of `f`.
bool cabeNoInteiro(int64_t n, const Forma& f) {
  return n >= f.minimo && (n < 0 || static_cast<uint64_t>(n) <= f.maximo);
}
bool cabeNoInteiro(uint64_t n, const Forma& f) { return n <= f.maximo; }
void porInteiro(void* p, const Forma& f, int64_t n) {
  if (f.especie == Especie::comSinal)
    porComSinal(p, f, n);
  else
    porSemSinal(p, f, static_cast<uint64_t>(n));
}
void porInteiro(void* p, const Forma& f, uint64_t n) {
  if (f.especie == Especie::comSinal)
    porComSinal(p, f, static_cast<int64_t>(n));
  else
    porSemSinal(p, f, n);
}

// Empty: zero, false, "", [], {} or null.
bool vazio(const void* v, const Forma& f) {
  switch (f.especie) {
    case Especie::booleano:
      return !como<bool>(v);
    case Especie::comSinal:
      return comSinal(v, f) == 0;
    case Especie::semSinal:
      return semSinal(v, f) == 0;
    case Especie::real:
      return real(v, f) == 0.0;
    case Especie::texto:
      return como<std::string>(v).empty();
    case Especie::arvore:
      return como<Json>(v).is_null() || como<Json>(v).empty();
    case Especie::arvoreOrdenada:
      return como<JsonOrdenado>(v).is_null() || como<JsonOrdenado>(v).empty();
    case Especie::cru:
      return como<JsonCru>(v).texto.empty();
    case Especie::opcional:
      return !f.tem(v);
    case Especie::lista:
    case Especie::mapa:
      return f.tamanho(v) == 0;
    case Especie::registro:
      break;
  }
  return false;
}

std::string sub(std::string_view caminho, std::string_view nome) {
  if (caminho.empty()) return std::string(nome);
  std::string r(caminho);
  r += '.';
  r += nome;
  return r;
}

std::string textoDeEntradasDemais(std::string_view caminho) {
  std::string r = "o campo ";
  r += caminho.empty() ? std::string_view("raiz") : caminho;
  r += " tem entradas demais: as que passaram do limite ficaram de fora";
  return r;
}

std::string textoDoCampoErrado(std::string_view caminho, std::string_view esperado, std::string_view veio) {
  std::string r = "o campo ";
  r += caminho.empty() ? std::string_view("raiz") : caminho;
  r += " devia ser ";
  r += esperado;
  r += " e veio ";
  r += veio;
  return r;
}

// ---- reading a tree into a value -------------------------------------------

// A value's kind in the words of the program's sentences.
std::string_view nomeDoTipo(const Json& j) {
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
  void anotar(std::string_view caminho, std::string_view esperado, const Json& veio) {
    anotarComo(caminho, esperado, nomeDoTipo(veio));
  }
  void anotarComo(std::string_view caminho, std::string_view esperado, std::string_view veio) {
    ++erros;
    if (primeiro.empty()) primeiro = textoDoCampoErrado(caminho, esperado, veio);
  }
};

void lerArvore(const Json& j, void* v, const Forma& f, Leitura& l, std::string_view caminho) {
  if (j.is_null()) return;  // null counts as empty: the field keeps its zero value
  switch (f.especie) {
    case Especie::booleano:
      if (j.is_boolean())
        como<bool>(v) = j.get<bool>();
      else
        l.anotar(caminho, "verdadeiro ou falso", j);
      return;
    case Especie::comSinal:
    case Especie::semSinal:
      if (j.is_number_unsigned()) {
        const auto u = j.get<uint64_t>();
        if (cabeNoInteiro(u, f))
          porInteiro(v, f, u);
        else
          l.anotarComo(caminho, "número menor", "número grande demais");
      } else if (j.is_number_integer()) {
        const auto s = j.get<int64_t>();
        if (cabeNoInteiro(s, f))
          porInteiro(v, f, s);
        else
          l.anotarComo(caminho, "número menor", "número grande demais");
      } else if (j.is_number_float()) {
        const double d = j.get<double>();
        if (realCabeNoInteiro(d, f))
          porRealNoInteiro(v, f, d);
        else
          l.anotarComo(caminho, "número inteiro", "número não inteiro");
      } else {
        l.anotar(caminho, "número", j);
      }
      return;
    case Especie::real:
      if (!j.is_number())
        l.anotar(caminho, "número", j);
      else if (f.bytes == 4)
        como<float>(v) = j.get<float>();
      else
        como<double>(v) = j.get<double>();
      return;
    case Especie::texto:
      if (j.is_string())
        como<std::string>(v) = j.get<std::string>();
      else
        l.anotar(caminho, "texto", j);
      return;
    case Especie::arvore:
      como<Json>(v) = j;
      return;
    case Especie::arvoreOrdenada:
      converter(j, como<JsonOrdenado>(v));
      return;
    case Especie::cru:
      como<JsonCru>(v).texto = j.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
    case Especie::opcional: {
      // A value of the wrong type (an integer out of range among them) leaves the
      // field absent, never present with a zero.
      if ((j.is_object() && f.aceitaObjeto) || (j.is_array() && f.aceitaLista)) {
        lerArvore(j, f.criar(v), *f.elemento, l, caminho);
        return;
      }
      struct Contexto {
        const Json& j;
        const Forma& elemento;
        Leitura& l;
        std::string_view caminho;
      } c{j, *f.elemento, l, caminho};
      f.provisorio(v, &c, [](void* contexto, void* x) {
        auto& c = *static_cast<Contexto*>(contexto);
        const size_t antes = c.l.erros;
        lerArvore(c.j, x, c.elemento, c.l, c.caminho);
        return c.l.erros == antes;
      });
      return;
    }
    case Especie::lista: {
      if (!j.is_array()) {
        l.anotar(caminho, "lista", j);
        return;
      }
      f.limpar(v);
      // The room is the cost: taken once, as much of it as the budget has.
      const size_t cabem = std::min(j.size(), l.restante / f.custo);
      f.reservar(v, cabem);
      l.restante -= cabem * f.custo;
      size_t i = 0;
      for (const auto& e : j) {
        if (i == cabem) {
          l.cortada(caminho);
          break;
        }
        lerArvore(e, f.acrescentar(v), *f.elemento, l, sub(caminho, std::to_string(i++)));
      }
      return;
    }
    case Especie::mapa: {
      if (!j.is_object()) {
        l.anotar(caminho, "objeto", j);
        return;
      }
      f.limpar(v);
      // An entry is named by its place, not its key: keys are the file's own content.
      size_t i = 0;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!l.cabe(f.custo, caminho)) break;
        lerArvore(it.value(), f.entrada(v, std::string(it.key())), *f.elemento, l, sub(caminho, std::to_string(i++)));
      }
      return;
    }
    case Especie::registro:
      if (!j.is_object()) {
        l.anotar(caminho, "objeto", j);
        return;
      }
      for (size_t i = 0; i < f.n; ++i) {
        const CampoDaForma& c = f.campos[i];
        if (const Json* x = acharChave(j, c.nome)) lerArvore(*x, f.membro(v, i), *c.forma, l, sub(caminho, c.nome));
      }
      return;
  }
}

// ---- writing a value into a tree -------------------------------------------

// Into `J`: JsonOrdenado keeps the record's field order; Json (keys in byte
// order) is built directly, without an ordered tree to convert.
template <class J>
J escrever(const void* v, const Forma& f) {
  switch (f.especie) {
    case Especie::booleano:
      return J(como<bool>(v));
    case Especie::comSinal:
      return J(comSinal(v, f));
    case Especie::semSinal:
      return J(semSinal(v, f));
    case Especie::real:
      return J(real(v, f));
    case Especie::texto:
      return J(como<std::string>(v));
    case Especie::arvore:
    case Especie::arvoreOrdenada: {
      const bool mesma = (f.especie == Especie::arvore) == std::is_same_v<J, Json>;
      if (mesma) return como<J>(v);
      J r;
      if (f.especie == Especie::arvore)
        converter(como<Json>(v), r);
      else
        converter(como<JsonOrdenado>(v), r);
      return r;
    }
    case Especie::cru: {
      const std::string& t = como<JsonCru>(v).texto;
      if (t.empty()) return J(nullptr);
      J r;
      deTextoCru(t, r);
      return r;
    }
    case Especie::opcional:
      if (!f.tem(v)) return J(nullptr);
      return escrever<J>(f.valor(const_cast<void*>(v)), *f.elemento);
    case Especie::lista: {
      J a = J::array();
      void* lista = const_cast<void*>(v);
      const size_t n = f.tamanho(v);
      for (size_t i = 0; i < n; ++i) a.push_back(escrever<J>(f.item(lista, i), *f.elemento));
      return a;
    }
    case Especie::mapa: {
      // The map's keys are unique, so each entry goes straight in: o[k] would look
      // each key up first, which the ordered form does by walking its whole list.
      J o = J::object();
      struct Contexto {
        typename J::object_t& campos;
        const Forma& elemento;
      } c{o.template get_ref<typename J::object_t&>(), *f.elemento};
      if constexpr (std::is_same_v<J, JsonOrdenado>) c.campos.reserve(f.tamanho(v));
      f.percorrer(v, &c, [](void* contexto, const std::string& k, const void* x) {
        auto& c = *static_cast<Contexto*>(contexto);
        if constexpr (std::is_same_v<J, JsonOrdenado>)
          c.campos.emplace_back(k, escrever<J>(x, c.elemento));
        else
          c.campos.emplace_hint(c.campos.end(), k, escrever<J>(x, c.elemento));
      });
      return o;
    }
    case Especie::registro: {
      J o = J::object();
      for (size_t i = 0; i < f.n; ++i) {
        const CampoDaForma& c = f.campos[i];
        const void* m = f.membro(const_cast<void*>(v), i);
        if (c.omitirVazio && vazio(m, *c.forma)) continue;
        o[std::string(c.nome)] = escrever<J>(m, *c.forma);
      }
      return o;
    }
  }
  return J(nullptr);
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

void Escritor::inteiro(int64_t n) {
  char b[24];
  s_.append(b, std::to_chars(b, b + sizeof b, n).ptr);
}

void Escritor::semSinal(uint64_t n) {
  char b[24];
  s_.append(b, std::to_chars(b, b + sizeof b, n).ptr);
}

void Escritor::real(double x) {
  if (!std::isfinite(x)) return nulo();
  // The tree's own shortest form ("1.0", "1e+300", "-0.0"), not the C library's.
  char b[64];
  s_.append(b, nlohmann::detail::to_chars(b, b + sizeof b, x));
}

void Escritor::texto(std::string_view t) {
  // Invalid UTF-8 is rare: the tree's own replacement of it, through the tree.
  if (!utf8EhValido(t)) {
    s_ += escreverJson(Json(std::string(t)));
    return;
  }
  static constexpr char hexa[] = "0123456789abcdef";
  s_ += '"';
  size_t de = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') continue;
    s_.append(t, de, i - de);
    de = i + 1;
    switch (c) {
      case '"':
        s_ += "\\\"";
        break;
      case '\\':
        s_ += "\\\\";
        break;
      case '\b':
        s_ += "\\b";
        break;
      case '\f':
        s_ += "\\f";
        break;
      case '\n':
        s_ += "\\n";
        break;
      case '\r':
        s_ += "\\r";
        break;
      case '\t':
        s_ += "\\t";
        break;
      case '<':
        s_ += "\\u003c";
        break;
      case '>':
        s_ += "\\u003e";
        break;
      case '&':
        s_ += "\\u0026";
        break;
      default:
        s_ += "\\u00";
        s_ += hexa[c >> 4];
        s_ += hexa[c & 15];
    }
  }
  s_.append(t, de);
  s_ += '"';
}

void Escritor::arvore(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return nulo();
    case Json::value_t::boolean:
      return booleano(j.get<bool>());
    case Json::value_t::number_integer:
      return inteiro(j.get<int64_t>());
    case Json::value_t::number_unsigned:
      return semSinal(j.get<uint64_t>());
    case Json::value_t::number_float:
      return real(j.get<double>());
    case Json::value_t::string:
      return texto(j.get_ref<const std::string&>());
    case Json::value_t::array: {
      s_ += '[';
      bool primeiro = true;
      for (const Json& x : j.get_ref<const Json::array_t&>()) {
        if (!primeiro) s_ += ',';
        primeiro = false;
        arvore(x);
      }
      s_ += ']';
      return;
    }
    case Json::value_t::object: {
      s_ += '{';
      bool primeiro = true;
      for (const auto& [k, x] : j.get_ref<const Json::object_t&>()) {
        if (!primeiro) s_ += ',';
        primeiro = false;
        texto(k);
        s_ += ':';
        arvore(x);
      }
      s_ += '}';
      return;
    }
    default:  // binary, discarded: never in an answer, written as the tree writes them
      s_ += escreverJson(j);
  }
}

void escreverDireto(Escritor& e, const void* v, const Forma& f) {
  switch (f.especie) {
    case Especie::booleano:
      return e.booleano(como<bool>(v));
    case Especie::comSinal:
      return e.inteiro(comSinal(v, f));
    case Especie::semSinal:
      return e.semSinal(semSinal(v, f));
    case Especie::real:
      return e.real(real(v, f));
    case Especie::texto:
      return e.texto(como<std::string>(v));
    case Especie::arvore:
      return e.arvore(como<Json>(v));
    case Especie::arvoreOrdenada:
    case Especie::cru:
      return e.arvore(escrever<Json>(v, f));  // rare in answers: through the tree, as the tree form has it
    case Especie::opcional:
      if (f.tem(v))
        escreverDireto(e, f.valor(const_cast<void*>(v)), *f.elemento);
      else
        e.nulo();
      return;
    case Especie::lista: {
      e.caractere('[');
      void* lista = const_cast<void*>(v);
      const size_t n = f.tamanho(v);
      for (size_t i = 0; i < n; ++i) {
        if (i) e.caractere(',');
        escreverDireto(e, f.item(lista, i), *f.elemento);
      }
      e.caractere(']');
      return;
    }
    case Especie::mapa: {
      struct Contexto {
        Escritor& e;
        const Forma& elemento;
        bool primeiro = true;
      } c{e, *f.elemento};
      e.caractere('{');
      f.percorrer(v, &c, [](void* contexto, const std::string& k, const void* x) {
        auto& c = *static_cast<Contexto*>(contexto);
        if (!c.primeiro) c.e.caractere(',');
        c.primeiro = false;
        c.e.texto(k);
        c.e.caractere(':');
        escreverDireto(c.e, x, c.elemento);
      });
      e.caractere('}');
      return;
    }
    case Especie::registro: {
      e.caractere('{');
      bool primeiro = true;
      void* r = const_cast<void*>(v);
      for (size_t i = 0; i < f.n;) {
        const std::string_view nome = f.campos[f.emOrdem[i]].nome;
        size_t fim = i + 1;
        while (fim < f.n && f.campos[f.emOrdem[fim]].nome == nome) ++fim;
        // Of fields sharing a key the last one written counts, as in a tree.
        for (size_t k = fim; k-- > i;) {
          const CampoDaForma& c = f.campos[f.emOrdem[k]];
          const void* m = f.membro(r, f.emOrdem[k]);
          if (c.omitirVazio && vazio(m, *c.forma)) continue;
          if (!primeiro) e.caractere(',');
          primeiro = false;
          if (c.chaveSimples) {
            e.caractere('"');
            e.bruto(c.nome);
            e.bruto("\":");
          } else {
            e.texto(c.nome);
            e.caractere(':');
          }
          escreverDireto(e, m, *c.forma);
          break;
        }
        i = fim;
      }
      e.caractere('}');
      return;
    }
  }
}

// ---- reading a text straight into a value ----------------------------------
//
// One pass: the parser's events go straight into the value's fields, with no
// JSON tree in between. The rules are those of lerArvore above (keys without
// regard to case, an exact match first; null leaves the field; a field of the
// wrong type stays as it was and the first such field is reported).

// Walks the text for the parser and leaves where it stands in `*onde`, so that
// a raw field can take its own bytes.
struct Andador {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* p = nullptr;
  const char** onde = nullptr;
  reference operator*() const { return *p; }
  Andador& operator++() {
    ++p;
    if (onde) *onde = p;
    return *this;
  }
  Andador operator++(int) {
    Andador antes = *this;
    ++*this;
    return antes;
  }
  bool operator==(const Andador& o) const { return p == o.p; }
};

class Decodificador {
 public:
  // `lido`: where the parser stands in the text (just past the last byte it
  // took), kept up to date by the text's walker.
  // `entradas`: what the entries of every list and map may cost together.
  Decodificador(void* raiz, const Forma* forma, const char* const* lido, size_t entradas)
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

  bool raizEraObjeto() const { return raizObjeto_; }
  size_t posicaoDoErro() const { return posicao_; }
  const std::string& primeiroErro() const { return primeiro_; }

 private:
  struct Destino {
    void* p = nullptr;
    const Forma* forma = nullptr;  // none: the value is passed over
  };
  enum class Tipo : uint8_t { registro, lista, mapa, arvore, pulo, cru };
  struct Nivel {
    Nivel(Tipo t, void* ponteiro = nullptr, const Forma* f = nullptr) : tipo(t), p(ponteiro), forma(f) {}
    Tipo tipo;
    void* p = nullptr;
    const Forma* forma = nullptr;
    size_t pos = 0;                // a list's next index, a map's next place, a jump's or raw text's depth
    const char* comeco = nullptr;  // a raw text's first byte
    int campo = -1;                // a record's field under way
    uint64_t vistos = 0;           // a record's fields read so far
    uint64_t exatos = 0;           // ... of which by their exact key
    std::string chave;             // a tree's pending key
    std::vector<std::pair<int, std::string>> semCaixa;  // a record's fields taken by a key of another case
  };

  // What a slot of shape `f` does with each event of its value.
  void booleano(void* p, const Forma& f, bool b);
  template <class N>
  void inteiro(void* p, const Forma& f, N n);
  void real(void* p, const Forma& f, double x);
  void texto(void* p, const Forma& f, std::string& s);
  void objeto(void* p, const Forma& f);  // a '{' for this slot: opens its level
  void lista(void* p, const Forma& f);   // a '['
  // A scalar for an optional: read into a fresh value, kept only when it was
  // of the right type (an integer out of range is not).
  template <class F>
  void provisorio(void* p, const Forma& f, F&& ler);

  void errado(std::string_view esperado, std::string_view veio);
  void abrirArvore(Json* j);          // a Json field: the value is kept whole
  void abrirCru(std::string* texto);  // a JsonCru field: its bytes, from the '{' or '[' just read
  void pular();                       // a container whose value is of the wrong type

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
  uint64_t errados_ = 0;  // fields of the wrong type so far
  size_t posicao_ = 0;
  size_t restante_;  // what more entries may cost
};

template <class F>
void Decodificador::provisorio(void* p, const Forma& f, F&& ler) {
  struct Contexto {
    Decodificador& d;
    F& ler;
  } c{*this, ler};
  f.provisorio(p, &c, [](void* contexto, void* x) {
    auto& c = *static_cast<Contexto*>(contexto);
    const uint64_t antes = c.d.errados_;
    c.ler(x);
    return c.d.errados_ == antes;
  });
}

void Decodificador::booleano(void* p, const Forma& f, bool b) {
  switch (f.especie) {
    case Especie::booleano:
      como<bool>(p) = b;
      return;
    case Especie::arvore:
      como<Json>(p) = b;
      return;
    case Especie::cru:
      como<JsonCru>(p).texto = b ? "true" : "false";
      return;
    case Especie::opcional:
      return provisorio(p, f, [&](void* x) { booleano(x, *f.elemento, b); });
    default:
      return errado(f.esperado, "verdadeiro ou falso");
  }
}

template <class N>
void Decodificador::inteiro(void* p, const Forma& f, N n) {
  switch (f.especie) {
    case Especie::comSinal:
    case Especie::semSinal:
      if (cabeNoInteiro(n, f))
        porInteiro(p, f, n);
      else
        errado("número menor", "número grande demais");
      return;
    case Especie::real:
      return porReal(p, f, n);
    case Especie::arvore:
      como<Json>(p) = n;
      return;
    case Especie::cru:
      como<JsonCru>(p).texto = std::to_string(n);
      return;
    case Especie::opcional:
      return provisorio(p, f, [&](void* x) { inteiro(x, *f.elemento, n); });
    default:
      return errado(f.esperado, "número");
  }
}

void Decodificador::real(void* p, const Forma& f, double x) {
  switch (f.especie) {
    case Especie::comSinal:
    case Especie::semSinal:
      if (realCabeNoInteiro(x, f))
        porRealNoInteiro(p, f, x);
      else
        errado("número inteiro", "número não inteiro");
      return;
    case Especie::real:
      return porReal(p, f, x);
    case Especie::arvore:
      como<Json>(p) = x;
      return;
    case Especie::cru:
      como<JsonCru>(p).texto = Json(x).dump();
      return;
    case Especie::opcional:
      return provisorio(p, f, [&](void* o) { real(o, *f.elemento, x); });
    default:
      return errado(f.esperado, "número");
  }
}

void Decodificador::texto(void* p, const Forma& f, std::string& s) {
  switch (f.especie) {
    case Especie::texto:
      como<std::string>(p) = std::move(s);
      return;
    case Especie::arvore:
      como<Json>(p) = std::move(s);
      return;
    case Especie::cru:
      como<JsonCru>(p).texto = Json(std::move(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
    case Especie::opcional:
      return provisorio(p, f, [&](void* x) { texto(x, *f.elemento, s); });
    default:
      return errado(f.esperado, "texto");
  }
}

void Decodificador::objeto(void* p, const Forma& f) {
  switch (f.especie) {
    case Especie::arvore:
      como<Json>(p) = Json::object();
      return abrirArvore(&como<Json>(p));
    case Especie::cru:
      return abrirCru(&como<JsonCru>(p).texto);
    case Especie::opcional:
      if (!f.aceitaObjeto) break;
      return objeto(f.criar(p), *f.elemento);
    case Especie::mapa:
      f.limpar(p);
      pilha_.emplace_back(Tipo::mapa, p, &f);
      return;
    case Especie::registro:
      pilha_.emplace_back(Tipo::registro, p, &f);
      return;
    default:
      break;
  }
  errado(f.esperado, "objeto");
  pular();
}

void Decodificador::lista(void* p, const Forma& f) {
  switch (f.especie) {
    case Especie::arvore:
      como<Json>(p) = Json::array();
      return abrirArvore(&como<Json>(p));
    case Especie::cru:
      return abrirCru(&como<JsonCru>(p).texto);
    case Especie::opcional:
      if (!f.aceitaLista) break;
      return lista(f.criar(p), *f.elemento);
    case Especie::lista:
      f.limpar(p);
      pilha_.emplace_back(Tipo::lista, p, &f);
      return;
    default:
      break;
  }
  errado(f.esperado, "lista");
  pular();
}

Decodificador::Destino Decodificador::destino() {
  if (pilha_.empty()) {
    if (raizUsada_) return {};
    raizUsada_ = true;
    return raiz_;
  }
  Nivel& n = pilha_.back();
  switch (n.tipo) {
    case Tipo::registro: {
      if (n.campo < 0) return {};
      const Forma& f = *n.forma;
      return {f.membro(n.p, static_cast<size_t>(n.campo)), f.campos[n.campo].forma};
    }
    case Tipo::lista: {
      const Forma& f = *n.forma;
      // Grown as a vector grows, but only as far as the budget pays for.
      const size_t capacidade = f.capacidade(n.p);
      if (f.tamanho(n.p) == capacidade) {
        const size_t mais = std::min(std::max<size_t>(capacidade, 1), restante_ / f.custo);
        if (mais == 0) {
          cortada();
          return {};
        }
        f.reservar(n.p, capacidade + mais);
        restante_ -= mais * f.custo;
      }
      ++n.pos;
      return {f.acrescentar(n.p), f.elemento};
    }
    case Tipo::mapa: {
      const Forma& f = *n.forma;
      if (!cabe(f.custo)) return {};
      ++n.pos;
      return {f.entrada(n.p, std::move(n.chave)), f.elemento};
    }
    default:
      return {};
  }
}

// A value inside a Json field goes into its tree; inside a jump it is passed over.
template <class F, class G>
bool Decodificador::escalar(F&& naForma, G&& naArvore) {
  if (!pilha_.empty()) {
    Nivel& n = pilha_.back();
    if (n.tipo == Tipo::pulo || n.tipo == Tipo::cru) return true;
    if (n.tipo == Tipo::arvore) {
      Json* j = static_cast<Json*>(n.p);
      if (j->is_object())
        (*j)[n.chave] = naArvore();
      else
        j->push_back(naArvore());
      return true;
    }
  }
  Destino d = destino();
  if (d.forma) naForma(d);
  return true;
}

bool Decodificador::null() {
  return escalar([](Destino&) {}, [] { return Json(); });
}
bool Decodificador::boolean(bool b) {
  return escalar([&](Destino& d) { booleano(d.p, *d.forma, b); }, [&] { return Json(b); });
}
bool Decodificador::number_integer(Json::number_integer_t n) {
  return escalar([&](Destino& d) { inteiro(d.p, *d.forma, n); }, [&] { return Json(n); });
}
bool Decodificador::number_unsigned(Json::number_unsigned_t n) {
  return escalar([&](Destino& d) { inteiro(d.p, *d.forma, n); }, [&] { return Json(n); });
}
bool Decodificador::number_float(Json::number_float_t n, const std::string&) {
  return escalar([&](Destino& d) { real(d.p, *d.forma, n); }, [&] { return Json(n); });
}
bool Decodificador::string(std::string& s) {
  return escalar([&](Destino& d) { texto(d.p, *d.forma, s); }, [&] { return Json(std::move(s)); });
}

void Decodificador::abrir(bool objeto) {
  if (!pilha_.empty()) {
    Nivel& n = pilha_.back();
    if (n.tipo == Tipo::pulo || n.tipo == Tipo::cru) {
      ++n.pos;
      return;
    }
    if (n.tipo == Tipo::arvore) {
      Json* j = static_cast<Json*>(n.p);
      Json novo = objeto ? Json::object() : Json::array();
      Json* filho;
      if (j->is_object()) {
        filho = &((*j)[n.chave] = std::move(novo));
      } else {
        j->push_back(std::move(novo));
        filho = &j->back();
      }
      abrirArvore(filho);
      return;
    }
  } else if (!raizUsada_) {
    raizObjeto_ = objeto;
  }
  Destino d = destino();
  if (!d.forma) return pular();
  if (objeto)
    this->objeto(d.p, *d.forma);
  else
    lista(d.p, *d.forma);
}

void Decodificador::fechar() {
  if (pilha_.empty()) return;
  Nivel& n = pilha_.back();
  if ((n.tipo == Tipo::pulo || n.tipo == Tipo::cru) && --n.pos > 0) return;
  if (n.tipo == Tipo::cru && n.comeco && lido_ && *lido_ >= n.comeco)
    static_cast<std::string*>(n.p)->assign(n.comeco, *lido_);
  pilha_.pop_back();
}

bool Decodificador::start_object(std::size_t) {
  abrir(true);
  return true;
}
bool Decodificador::start_array(std::size_t) {
  abrir(false);
  return true;
}
bool Decodificador::end_object() {
  fechar();
  return true;
}
bool Decodificador::end_array() {
  fechar();
  return true;
}

bool Decodificador::key(std::string& k) {
  if (pilha_.empty()) return true;
  Nivel& n = pilha_.back();
  if (n.tipo == Tipo::mapa || n.tipo == Tipo::arvore) {
    n.chave = std::move(k);
    return true;
  }
  if (n.tipo != Tipo::registro) return true;
  const Forma* f = n.forma;
  int exato = -1, parecido = -1;
  for (size_t i = 0; i < f->n; ++i) {
    std::string_view nome = f->campos[i].nome;
    if (nome.size() != k.size()) continue;
    if (nome == k) {
      exato = static_cast<int>(i);
      break;
    }
    if (parecido < 0 && iguaisSemCaixa(nome, k)) parecido = static_cast<int>(i);
  }
  n.campo = -1;
  if (exato >= 0) {
    const uint64_t bit = uint64_t{1} << exato;
    if (n.vistos & bit) f->zerar(n.p, static_cast<size_t>(exato));  // the last exact key wins, alone
    n.vistos |= bit;
    n.exatos |= bit;
    n.campo = exato;
    return true;
  }
  if (parecido < 0) return true;  // an unknown key: its value is passed over
  const uint64_t bit = uint64_t{1} << parecido;
  if (n.exatos & bit) return true;  // the exact key is there: it wins
  auto it = std::find_if(n.semCaixa.begin(), n.semCaixa.end(), [&](const auto& e) { return e.first == parecido; });
  if (it != n.semCaixa.end()) {
    // Of two keys in other cases the one first in byte order counts, as a tree would give it.
    if (k > it->second) return true;
    it->second = k;
    f->zerar(n.p, static_cast<size_t>(parecido));
  } else {
    n.semCaixa.emplace_back(parecido, k);
  }
  n.vistos |= bit;
  n.campo = parecido;
  return true;
}

bool Decodificador::parse_error(std::size_t posicao, const std::string&, const nlohmann::detail::exception&) {
  posicao_ = posicao;
  return false;
}

void Decodificador::abrirArvore(Json* j) { pilha_.emplace_back(Tipo::arvore, j); }
void Decodificador::pular() { pilha_.emplace_back(Tipo::pulo).pos = 1; }
void Decodificador::abrirCru(std::string* texto) {
  Nivel& n = pilha_.emplace_back(Tipo::cru, texto);
  n.pos = 1;
  // The parser has just taken the '{' or '[': the value's first byte.
  if (lido_ && *lido_) n.comeco = *lido_ - 1;
}

bool Decodificador::cabe(size_t custo) {
  if (custo <= restante_) {
    restante_ -= custo;
    return true;
  }
  cortada();
  return false;
}

void Decodificador::cortada() {
  // The entry is passed over like a field nobody reads; the first list cut is reported.
  ++errados_;
  if (primeiro_.empty()) primeiro_ = textoDeEntradasDemais(caminho(pilha_.size() - 1));
}

std::string Decodificador::caminho(size_t niveis) const {
  std::string r;
  for (size_t i = 0; i < std::min(niveis, pilha_.size()); ++i) {
    const Nivel& n = pilha_[i];
    std::string parte;
    if (n.tipo == Tipo::registro && n.campo >= 0)
      parte = n.forma->campos[n.campo].nome;
    else if (n.tipo == Tipo::lista || n.tipo == Tipo::mapa)
      parte = std::to_string(n.pos - 1);  // a map's entry by its place: keys are the text's own content
    else
      continue;
    r = sub(r, parte);
  }
  return r;
}

void Decodificador::errado(std::string_view esperado, std::string_view veio) {
  ++errados_;
  if (primeiro_.empty()) primeiro_ = textoDoCampoErrado(caminho(), esperado, veio);
}

}  // namespace

Decodificacao decodificar(std::string_view texto, void* v, const Forma& forma, const LimitesDoJson& limites) {
  Decodificacao r;
  if (auto f = formaDoJson(texto, limites); !f) {
    r.resultado = falha(std::move(f.error()));
    return r;
  }
  std::string limpo;
  if (!utf8EhValido(texto)) {
    limpo = utf8Valido(texto);
    texto = limpo;
  }
  const char* lido = texto.data();
  Decodificador d(v, &forma, &lido, entradasParaTexto(texto.size(), limites));
  try {
    r.analisou = Json::sax_parse(Andador{texto.data(), &lido}, Andador{texto.data() + texto.size(), nullptr}, &d);
  } catch (const std::exception&) {
    r.analisou = false;
  }
  if (!r.analisou) {
    r.resultado = falha(erroDeAnalise(d.posicaoDoErro()));
    return r;
  }
  r.objeto = d.raizEraObjeto();
  if (!d.primeiroErro().empty()) r.resultado = falha(Erro(TipoDeErro::formato, d.primeiroErro()));
  return r;
}

Feito lerDeJson(const Json& j, void* v, const Forma& forma, const LimitesDoJson& limites) {
  Leitura l;
  l.restante = limites.entradas;
  try {
    lerArvore(j, v, forma, l, "");
  } catch (const std::exception&) {
    // The library's own words are English: the program says what it could not do.
    if (l.primeiro.empty()) l.primeiro = "um valor que não consegui ler";
  }
  if (!l.primeiro.empty()) return falha(Erro(TipoDeErro::formato, l.primeiro));
  return {};
}

template <class J>
static void paraArvore(const void* v, const Forma& forma, J& saida) {
  try {
    saida = escrever<J>(v, forma);
  } catch (...) {
    saida = J(nullptr);
  }
}
void paraJson(const void* v, const Forma& forma, Json& saida) { paraArvore(v, forma, saida); }
void paraJson(const void* v, const Forma& forma, JsonOrdenado& saida) { paraArvore(v, forma, saida); }

std::string paraTexto(const void* v, const Forma& forma, int recuo) {
  JsonOrdenado j;
  paraArvore(v, forma, j);
  return escreverJson(j, recuo);
}

void escreverOrdenado(std::string& saida, const void* v, const Forma& forma) {
  const size_t antes = saida.size();
  try {
    Escritor e(saida);
    escreverDireto(e, v, forma);
  } catch (...) {
    saida.resize(antes);
    saida += "null";
  }
}

}  // namespace json_detalhe

}  // namespace zarvelo
