#include "zarvelo/core/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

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

void converter(const Json& de, JsonOrdenado& para) {
  para = JsonOrdenado::parse(de.dump(-1, ' ', false, Json::error_handler_t::replace), nullptr, false);
}
void converter(const JsonOrdenado& de, Json& para) {
  para = Json::parse(de.dump(-1, ' ', false, JsonOrdenado::error_handler_t::replace), nullptr, false);
}

template <class J>
static void textoCruEmArvore(const std::string& texto, J& para) {
  para = J::parse(texto, nullptr, false);
  if (para.is_discarded()) para = nullptr;
}
void deTextoCru(const std::string& texto, Json& para) { textoCruEmArvore(texto, para); }
void deTextoCru(const std::string& texto, JsonOrdenado& para) { textoCruEmArvore(texto, para); }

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

}  // namespace json_detalhe

// ---- reading a text straight into a record ---------------------------------

namespace json_detalhe {

namespace {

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

}  // namespace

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
      const auto* f = static_cast<const FormaDeRegistro*>(n.forma);
      return {f->membro(n.p, static_cast<size_t>(n.campo)), f->campos[n.campo].forma};
    }
    case Tipo::lista: {
      const auto* f = static_cast<const FormaDeLista*>(n.forma);
      void* novo = f->novo(n.p, restante_);
      if (!novo) {
        cortada();
        return {};
      }
      ++n.pos;
      return {novo, f->elemento};
    }
    case Tipo::mapa: {
      const auto* f = static_cast<const FormaDeMapa*>(n.forma);
      if (!cabe(f->custo)) return {};
      ++n.pos;
      return {f->entrada(n.p, n.chave), f->elemento};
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
  return escalar([&](Destino& d) { d.forma->booleano(d.p, b, *this); }, [&] { return Json(b); });
}
bool Decodificador::number_integer(Json::number_integer_t n) {
  return escalar([&](Destino& d) { d.forma->inteiro(d.p, n, *this); }, [&] { return Json(n); });
}
bool Decodificador::number_unsigned(Json::number_unsigned_t n) {
  return escalar([&](Destino& d) { d.forma->semSinal(d.p, n, *this); }, [&] { return Json(n); });
}
bool Decodificador::number_float(Json::number_float_t n, const std::string&) {
  return escalar([&](Destino& d) { d.forma->real(d.p, n, *this); }, [&] { return Json(n); });
}
bool Decodificador::string(std::string& s) {
  return escalar([&](Destino& d) { d.forma->texto(d.p, s, *this); }, [&] { return Json(std::move(s)); });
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
    d.forma->objeto(d.p, *this);
  else
    d.forma->lista(d.p, *this);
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
  const auto* f = static_cast<const FormaDeRegistro*>(n.forma);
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

void Decodificador::abrirRegistro(void* p, const FormaDeRegistro* f) { pilha_.emplace_back(Tipo::registro, p, f); }
void Decodificador::abrirLista(void* p, const FormaDeLista* f) { pilha_.emplace_back(Tipo::lista, p, f); }
void Decodificador::abrirMapa(void* p, const FormaDeMapa* f) { pilha_.emplace_back(Tipo::mapa, p, f); }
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
  if (primeiro_.empty()) primeiro_ = Leitura::textoDeEntradasDemais(caminho(pilha_.size() - 1));
}

std::string Decodificador::caminho(size_t niveis) const {
  std::string r;
  for (size_t i = 0; i < std::min(niveis, pilha_.size()); ++i) {
    const Nivel& n = pilha_[i];
    std::string parte;
    if (n.tipo == Tipo::registro && n.campo >= 0)
      parte = static_cast<const FormaDeRegistro*>(n.forma)->campos[n.campo].nome;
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
  if (!primeiro_.empty()) return;
  const std::string c = caminho();
  primeiro_ = "o campo ";
  primeiro_ += c.empty() ? std::string_view("raiz") : std::string_view(c);
  primeiro_ += " devia ser ";
  primeiro_ += esperado;
  primeiro_ += " e veio ";
  primeiro_ += veio;
}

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

}  // namespace json_detalhe

}  // namespace zarvelo
