/*
 * Turns DNS messages into structures and back. decodificarDNS runs one Leitor over the bytes in
 * wire order, header, questions and then the three record sections, and any read that returns
 * false ends in an empty result. codificarDNS does the reverse with one Escritor, whose map of
 * written suffixes lasts for the whole message so that later names can point to earlier ones.
 * lerDados and escreverRegistro both choose the data layout by record type and have to agree for a
 * message to survive a round trip.
 */
#include "zarvelo/network/mensagem_dns.h"

#include <map>
#include <string_view>

namespace zarvelo {

namespace {

constexpr size_t nomeMaximo = 255;  // wire bytes of a name, lengths and the final zero included
constexpr size_t rotuloMaximo = 63;
// A compression pointer has 14 bits for the offset, so a name starting further on cannot be a
// target.
constexpr uint16_t ponteiroMaximo = 0x3FFF;

// ---- reading -----------------------------------------------------------------

class Leitor {
 public:
  explicit Leitor(std::span<const uint8_t> b) : b_(b) {}

  size_t pos() const { return pos_; }
  // Unsigned: it relies on pos_ staying within b_, which the reads keep by checking before they
  // advance.
  size_t resta() const { return b_.size() - pos_; }

  bool u8(uint8_t& v) {
    if (resta() < 1) return false;
    v = b_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (resta() < 2) return false;
    v = static_cast<uint16_t>(b_[pos_] << 8 | b_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    if (resta() < 4) return false;
    v = static_cast<uint32_t>(b_[pos_]) << 24 | static_cast<uint32_t>(b_[pos_ + 1]) << 16 |
        static_cast<uint32_t>(b_[pos_ + 2]) << 8 | b_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool bytes(size_t n, std::vector<uint8_t>& v) {
    if (resta() < n) return false;
    v.assign(b_.begin() + static_cast<std::ptrdiff_t>(pos_), b_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }

  // A name at the current position, following compression pointers. Each
  // pointer must lead before the stretch of labels it ends, so every jump goes
  // strictly backwards and a loop of pointers cannot exist.
  bool nome(std::string& saida) {
    saida.clear();
    size_t p = pos_;
    // A pointer target must be below this. It moves down to the target at each jump, so the limit
    // shrinks every time and the walk has to end.
    size_t inicioDoTrecho = p;
    size_t depois = 0;  // where reading resumes after the first pointer
    bool pulou = false;
    // Counts wire bytes across all jumps, since pointers let a short message spell a long name.
    // Three labels of 63 bytes make 1 + 3 * 64 = 193; a fourth makes 257 and is refused.
    size_t comprimento = 1;  // the final zero
    for (;;) {
      if (p >= b_.size()) return false;
      uint8_t n = b_[p];
      if (n == 0) {
        ++p;
        break;
      }
      if ((n & 0xC0) == 0xC0) {
        if (p + 1 >= b_.size()) return false;
        // The low six bits of the first byte are the high part of the offset: C0 0C gives 0 << 8 |
        // 12 = 12, the first byte after the header.
        size_t alvo = static_cast<size_t>(n & 0x3F) << 8 | b_[p + 1];
        if (alvo >= inicioDoTrecho) return false;
        // Only the first pointer sits in the record being read; later ones are met elsewhere in
        // the message and must not change where reading resumes.
        if (!pulou) depois = p + 2;
        pulou = true;
        p = alvo;
        inicioDoTrecho = alvo;
        continue;
      }
      if (n & 0xC0) return false;  // the extended label kinds are not in use
      if (p + 1 + n > b_.size()) return false;
      comprimento += 1u + n;
      if (comprimento > nomeMaximo) return false;
      saida.append(reinterpret_cast<const char*>(b_.data() + p + 1), n);
      saida += '.';
      p += 1u + n;
    }
    if (saida.empty()) saida.push_back('.');  // the root
    // The position moves only on success; a refused name leaves it where it was.
    pos_ = pulou ? depois : p;
    return true;
  }

  // A sub-reader bounded to the next `n` bytes, that still sees the whole
  // message for compression pointers.
  bool limitar(size_t n, size_t& fim) const {
    if (resta() < n) return false;
    fim = pos_ + n;
    return true;
  }
  void irPara(size_t p) { pos_ = p; }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

bool lerCabecalho(Leitor& l, CabecalhoDNS& c) {
  return l.u16(c.id) && l.u16(c.flags) && l.u16(c.perguntas) && l.u16(c.respostas) && l.u16(c.autoridade) &&
         l.u16(c.adicionais);
}

bool lerPergunta(Leitor& l, PerguntaDNS& q) { return l.nome(q.nome) && l.u16(q.tipo) && l.u16(q.classe); }

bool lerDados(Leitor& l, size_t fim, RegistroDNS& r) {
  switch (r.tipo) {
    case tipoDNS::PTR:
    case tipoDNS::CNAME:
    case tipoDNS::NS:
      // The name may be spelled through pointers outside the data, but the cursor resumes after
      // the first pointer, so comparing it with `fim` still proves that the data was filled
      // exactly.
      return l.nome(r.alvo) && l.pos() == fim;
    case tipoDNS::SRV:
      return l.u16(r.prioridade) && l.u16(r.peso) && l.u16(r.porta) && l.nome(r.alvo) && l.pos() == fim;
    case tipoDNS::TXT:
      while (l.pos() < fim) {
        uint8_t n = 0;
        std::vector<uint8_t> s;
        // The string is checked against the end of the record as well as the end of the message;
        // otherwise a long length byte could swallow the next record.
        if (!l.u8(n) || l.pos() + n > fim || !l.bytes(n, s)) return false;
        r.textos.emplace_back(s.begin(), s.end());
      }
      return true;
    default:
      return l.bytes(fim - l.pos(), r.dados);
  }
}

bool lerRegistro(Leitor& l, RegistroDNS& r) {
  uint16_t tamanho = 0;
  size_t fim = 0;
  // The `||` chain fixes the wire order of the fields, and `fim` is set only after the length was
  // read and found to fit in what remains.
  if (!l.nome(r.nome) || !l.u16(r.tipo) || !l.u16(r.classe) || !l.u32(r.ttl) || !l.u16(tamanho) ||
      !l.limitar(tamanho, fim))
    return false;
  return lerDados(l, fim, r);
}

// ---- writing -----------------------------------------------------------------

class Escritor {
 public:
  std::vector<uint8_t> b;

  void u8(uint8_t v) { b.push_back(v); }
  void u16(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  }
  void u32(uint32_t v) {
    u16(static_cast<uint16_t>(v >> 16));
    u16(static_cast<uint16_t>(v));
  }

  // Writes a name; with `comprimir`, a suffix already written becomes a
  // pointer to it, and the suffixes written now are offered to later names.
  bool nome(std::string_view texto, bool comprimir) {
    // The final dot is optional on input, and "." becomes empty, so the root is written as the
    // single zero byte.
    if (!texto.empty() && texto.back() == '.') texto.remove_suffix(1);
    std::vector<std::string_view> rotulos;
    size_t total = 1;
    while (!texto.empty()) {
      size_t ponto = texto.find('.');
      std::string_view r = texto.substr(0, ponto);
      if (r.empty() || r.size() > rotuloMaximo) return false;
      rotulos.push_back(r);
      total += 1 + r.size();
      texto = ponto == std::string_view::npos ? std::string_view() : texto.substr(ponto + 1);
      if (ponto != std::string_view::npos && texto.empty()) return false;  // "a..": an empty label
    }
    if (total > nomeMaximo) return false;
    for (size_t i = 0; i < rotulos.size(); ++i) {
      // The key always ends in a dot, so "sala.local" and "sala.local." find the same entry. For
      // "a.b." the keys tried are "a.b." and then "b.".
      std::string sufixo;
      for (size_t k = i; k < rotulos.size(); ++k) {
        sufixo.append(rotulos[k]);
        sufixo += '.';
      }
      if (comprimir) {
        auto achou = sufixos_.find(sufixo);
        if (achou != sufixos_.end()) {
          // A pointer ends the name, so no zero byte follows it.
          u16(static_cast<uint16_t>(0xC000 | achou->second));
          return true;
        }
        // The offset is taken before the label is written, so it points to the label's length
        // byte. Names written without compression are not recorded at all.
        if (b.size() <= ponteiroMaximo) sufixos_.emplace(std::move(sufixo), static_cast<uint16_t>(b.size()));
      }
      u8(static_cast<uint8_t>(rotulos[i].size()));
      b.insert(b.end(), rotulos[i].begin(), rotulos[i].end());
    }
    u8(0);
    return true;
  }

 private:
  std::map<std::string, uint16_t> sufixos_;
};

bool escreverRegistro(Escritor& e, const RegistroDNS& r) {
  if (!e.nome(r.nome, true)) return false;
  e.u16(r.tipo);
  e.u16(r.classe);
  e.u32(r.ttl);
  // The length is unknown until the data is written, since compression changes its size; the place
  // is kept as an index because growing `b` may move its bytes.
  const size_t lugar = e.b.size();
  e.u16(0);  // the length, filled in below
  switch (r.tipo) {
    case tipoDNS::PTR:
    case tipoDNS::CNAME:
    case tipoDNS::NS:
      if (!e.nome(r.alvo, true)) return false;
      break;
    case tipoDNS::SRV:
      // The SRV target is never compressed (RFC 2782): some readers cannot follow it.
      e.u16(r.prioridade);
      e.u16(r.peso);
      e.u16(r.porta);
      if (!e.nome(r.alvo, false)) return false;
      break;
    case tipoDNS::TXT:
      for (const auto& s : r.textos) {
        if (s.size() > 255) return false;
        e.u8(static_cast<uint8_t>(s.size()));
        e.b.insert(e.b.end(), s.begin(), s.end());
      }
      break;
    default:
      e.b.insert(e.b.end(), r.dados.begin(), r.dados.end());
      break;
  }
  // The 2 leaves out the length field itself: a PTR whose target is just a pointer gives 2, an A
  // record with four address bytes gives 4.
  const size_t tamanho = e.b.size() - lugar - 2;
  if (tamanho > 0xFFFF) return false;
  e.b[lugar] = static_cast<uint8_t>(tamanho >> 8);
  e.b[lugar + 1] = static_cast<uint8_t>(tamanho);
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> codificarDNS(const MensagemDNS& m) {
  // The header has 16 bits for each count; a larger one would be cut by the casts below and
  // disagree with what follows.
  for (size_t n : {m.perguntas.size(), m.respostas.size(), m.autoridade.size(), m.adicionais.size()})
    if (n > 0xFFFF) return std::nullopt;
  Escritor e;
  e.u16(m.id);
  e.u16(m.flags);
  e.u16(static_cast<uint16_t>(m.perguntas.size()));
  e.u16(static_cast<uint16_t>(m.respostas.size()));
  e.u16(static_cast<uint16_t>(m.autoridade.size()));
  e.u16(static_cast<uint16_t>(m.adicionais.size()));
  for (const auto& q : m.perguntas) {
    if (!e.nome(q.nome, true)) return std::nullopt;
    e.u16(q.tipo);
    e.u16(q.classe);
  }
  for (const auto* secao : {&m.respostas, &m.autoridade, &m.adicionais})
    for (const auto& r : *secao)
      if (!escreverRegistro(e, r)) return std::nullopt;
  return std::move(e.b);
}

std::optional<MensagemDNS> decodificarDNS(std::span<const uint8_t> bytes) {
  Leitor l(bytes);
  CabecalhoDNS c;
  if (!lerCabecalho(l, c)) return std::nullopt;
  MensagemDNS m;
  m.id = c.id;
  m.flags = c.flags;
  // Each question takes at least 5 bytes and each record 11: a count that the
  // bytes cannot hold is refused before anything is reserved for it.
  const size_t minimo = size_t{c.perguntas} * 5 + (size_t{c.respostas} + c.autoridade + c.adicionais) * 11;
  if (minimo > l.resta()) return std::nullopt;
  m.perguntas.resize(c.perguntas);
  for (auto& q : m.perguntas)
    if (!lerPergunta(l, q)) return std::nullopt;
  auto secao = [&](std::vector<RegistroDNS>& v, uint16_t n) {
    v.resize(n);
    for (auto& r : v)
      if (!lerRegistro(l, r)) return false;
    return true;
  };
  // The sections share one reader, so they must be read in this order; `||` stops at the first
  // that fails.
  if (!secao(m.respostas, c.respostas) || !secao(m.autoridade, c.autoridade) || !secao(m.adicionais, c.adicionais))
    return std::nullopt;
  return m;
}

std::optional<PrimeiraPerguntaDNS> primeiraPerguntaDNS(std::span<const uint8_t> bytes) {
  Leitor l(bytes);
  PrimeiraPerguntaDNS r;
  // The record counts are not weighed against the size here, so a message cut after its first
  // question still gives a result.
  if (!lerCabecalho(l, r.cabecalho) || r.cabecalho.perguntas == 0 || !lerPergunta(l, r.pergunta)) return std::nullopt;
  return r;
}

}  // namespace zarvelo
