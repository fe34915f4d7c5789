#include "zarvelo/printers/valores_do_estado.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "zarvelo/core/json.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {

EstadoDoAparelho estadoDe(const Json& objeto) {
  EstadoDoAparelho e;
  if (!objeto.is_object()) return e;
  for (auto it = objeto.begin(); it != objeto.end(); ++it) e[it.key()] = std::make_shared<const Json>(it.value());
  return e;
}

Json jsonDoEstado(const EstadoDoAparelho& estado) {
  Json j = Json::object();
  for (const auto& [k, v] : estado) j[k] = v ? *v : Json();
  return j;
}

namespace {

bool digito(char c) { return c >= '0' && c <= '9'; }

// Sign, digits with at most one point (at least one digit), optional exponent.
bool ehDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digitos = 0;
  bool ponto = false;
  for (; i < s.size(); ++i) {
    if (digito(s[i]))
      ++digitos;
    else if (s[i] == '.' && !ponto)
      ponto = true;
    else
      break;
  }
  if (digitos == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    for (; i < s.size() && digito(s[i]); ++i) ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

double finito(double v) { return std::isfinite(v) ? v : 0; }

const Json* achar(const EstadoDoAparelho& e, std::string_view k) {
  auto it = e.find(k);
  return it == e.end() ? nullptr : it->second.get();
}

const Json* achar(const Json& o, std::string_view k) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(std::string(k));
  return it == o.end() ? nullptr : &*it;
}

template <class Fonte>
double num(const Fonte& f, Chaves chaves) {
  for (auto k : chaves)
    if (const Json* v = achar(f, k))
      if (auto n = numeroDoValor(*v)) return *n;
  return 0;
}

template <class Fonte>
std::string txt(const Fonte& f, Chaves chaves) {
  for (auto k : chaves)
    if (const Json* v = achar(f, k))
      if (auto t = textoDoValor(*v)) return std::move(*t);
  return {};
}

}  // namespace

std::optional<double> numeroDoValor(const Json& v) {
  if (v.is_number()) return finito(v.get<double>());
  if (!v.is_string()) return std::nullopt;
  std::string_view s = aparar(v.get_ref<const std::string&>());
  if (!ehDecimal(s)) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  // A value beyond double's range is a decimal number all the same: too large reads as 0.
  if (r.ec == std::errc::result_out_of_range) return 0.0;
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return finito(d);
}

std::optional<std::string> textoDoValor(const Json& v) {
  if (v.is_string()) {
    std::string_view s = aparar(v.get_ref<const std::string&>());
    if (s.empty()) return std::nullopt;
    return std::string(s);
  }
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) {
    double d = finito(v.get<double>());
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (r.ec != std::errc()) return std::nullopt;
    return std::string(buf, r.ptr);
  }
  return std::nullopt;
}

double numCreality(const EstadoDoAparelho& estado, Chaves chaves) { return num(estado, chaves); }
double numCreality(const Json& objeto, Chaves chaves) { return num(objeto, chaves); }
std::string txtCreality(const EstadoDoAparelho& estado, Chaves chaves) { return txt(estado, chaves); }
std::string txtCreality(const Json& objeto, Chaves chaves) { return txt(objeto, chaves); }

void cortarTextos(Json& v, size_t maximo) {
  std::vector<Json*> pilha{&v};
  while (!pilha.empty()) {
    Json* j = pilha.back();
    pilha.pop_back();
    if (j->is_string())
      limparTextoDeFora(j->get_ref<std::string&>(), maximo);
    else if (j->is_structured())
      for (auto& f : *j) pilha.push_back(&f);
  }
}

int64_t inteiroCortado(double v) {
  if (!std::isfinite(v)) return 0;
  // 2^63 is exact in a double; anything at or past it is held at the ends.
  constexpr double teto = 9223372036854775808.0;
  if (v >= teto) return std::numeric_limits<int64_t>::max();
  if (v <= -teto) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(v));
}

}  // namespace zarvelo
