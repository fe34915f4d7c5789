#include "zarvelo/scale/balanca.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/scale/portas_nomes.h"

namespace zarvelo {

namespace {

constexpr char STX = 0x02, ETX = 0x03, ENQ = 0x05, CR = 0x0D, LF = 0x0A;

bool digito(char c) { return c >= '0' && c <= '9'; }
bool contem(std::string_view s, std::string_view parte) { return s.find(parte) != std::string_view::npos; }

// The text between the last ETX and the last STX before it, or else the line
// that is most likely whole.
std::string_view candidato(std::string_view b) {
  size_t etx = b.rfind(ETX);
  if (etx != std::string_view::npos && etx >= 1) {
    size_t stx = b.rfind(STX, etx - 1);
    if (stx != std::string_view::npos && etx - stx > 1) return b.substr(stx + 1, etx - stx - 1);
  }
  std::vector<std::string_view> campos;
  size_t i = 0;
  while (i < b.size()) {
    size_t j = b.find_first_of("\r\n", i);
    if (j == std::string_view::npos) j = b.size();
    if (j > i) campos.push_back(b.substr(i, j - i));
    i = j + 1;
  }
  if (campos.empty()) return {};
  if (campos.size() == 1) return campos[0];
  bool terminada = b.back() == LF || b.back() == CR;
  return terminada ? campos.back() : campos[campos.size() - 2];
}

// The weight as a decimal text rounded to 4 places, halves away from zero. Kept
// in decimal digits all the way, so that 2.00005 really is a half.
double arredondado(bool negativo, std::string digitos, int decimais) {
  if (decimais < 0) {
    digitos.append(static_cast<size_t>(-decimais), '0');
    decimais = 0;
  }
  if (digitos.size() <= static_cast<size_t>(decimais)) digitos.insert(0, decimais + 1 - digitos.size(), '0');
  if (decimais > 4) {
    size_t corte = digitos.size() - static_cast<size_t>(decimais - 4);
    bool sobe = digitos[corte] >= '5';
    digitos.resize(corte);
    decimais = 4;
    for (size_t k = digitos.size(); sobe && k-- > 0;) {
      if (digitos[k] == '9') {
        digitos[k] = '0';
      } else {
        ++digitos[k];
        sobe = false;
      }
    }
    if (sobe) digitos.insert(0, 1, '1');
  }
  std::string texto = negativo ? "-" : "";
  texto += digitos.substr(0, digitos.size() - decimais);
  texto += '.';
  texto += digitos.substr(digitos.size() - decimais);
  texto += '0';
  double v = 0;
  std::from_chars(texto.data(), texto.data() + texto.size(), v);
  return v == 0 ? 0.0 : v;  // no -0
}

// The first match of -?\d+(?:[.,]\d+)? in `t`; empty when none.
std::string_view primeiroNumero(std::string_view t) {
  for (size_t i = 0; i < t.size(); ++i) {
    size_t inicio = i;
    if (t[i] == '-' && i + 1 < t.size() && digito(t[i + 1])) ++i;
    if (!digito(t[i])) continue;
    size_t j = i;
    while (j < t.size() && digito(t[j])) ++j;
    if (j + 1 < t.size() && (t[j] == '.' || t[j] == ',') && digito(t[j + 1])) {
      j += 1;
      while (j < t.size() && digito(t[j])) ++j;
    }
    return t.substr(inicio, j - inicio);
  }
  return {};
}

bool completa(std::string_view b, bool continuo) {
  if (continuo) return std::count(b.begin(), b.end(), LF) + std::count(b.begin(), b.end(), ETX) >= 2;
  size_t stx = b.find(STX), etx = b.find(ETX);
  return stx != std::string_view::npos && etx != std::string_view::npos && stx < etx;
}

}  // namespace

std::string textoDoModo(const Modo& m) {
  return fmt::format("{} {}{}1{}", m.baud, m.bits, m.paridade, m.continuo ? " contínuo" : " Toledo");
}

const std::array<Modo, 15> modos{{
    {2400, 8, "N", false},
    {9600, 8, "N", false},
    {4800, 8, "N", false},
    {19200, 8, "N", false},
    {2400, 7, "E", false},
    {9600, 7, "E", false},
    {4800, 7, "E", false},
    {2400, 8, "E", false},
    {9600, 8, "E", false},
    {2400, 7, "O", false},
    {9600, 7, "O", false},
    {2400, 8, "O", false},
    {9600, 8, "O", false},
    {1200, 8, "N", false},
    {38400, 8, "N", false},
}};

bool interpretar(std::string_view bytes, int casas, Leitura& s) {
  s = Leitura{};
  std::string_view c = candidato(bytes);
  std::string limpo;
  // Bytes of 0x80 and up (a degree sign, a stray parity bit) are dropped like
  // any other unprintable one; the search keeps a seven-bit scale from being
  // taken in an eight-bit mode.
  for (unsigned char x : c)
    if (x >= 32 && x <= 126) limpo += static_cast<char>(x);
  s.bruto = std::string(aparar(limpo));
  s.quando = agora();
  if (s.bruto.empty()) return false;

  const std::string alto = maiusculas(s.bruto);
  for (auto [marca, situacao] : {std::pair{"IIII", "instavel"}, {"NNNN", "negativo"}, {"SSSS", "sobrecarga"}}) {
    if (contem(alto, marca)) {
      s.situacao = situacao;
      return true;
    }
  }

  std::string_view n = primeiroNumero(alto);
  if (n.empty()) return false;
  const bool negativo = n[0] == '-';
  std::string digitos;
  int decimais = 0;
  size_t ponto = n.find_first_of(".,");
  if (ponto == std::string_view::npos) {
    int64_t inteiro = 0;
    auto [fim, ec] = std::from_chars(n.data(), n.data() + n.size(), inteiro);
    if (ec != std::errc() || fim != n.data() + n.size()) return false;
    digitos = std::string(n.substr(negativo ? 1 : 0));
    // A hand-edited configuration can hold any number; past these bounds the weight no longer changes.
    decimais = std::clamp(casas, -30, 40);
  } else {
    std::string texto(n);
    texto[ponto] = '.';
    double x = 0;
    auto [fim, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), x);
    if (ec != std::errc() || fim != texto.data() + texto.size()) return false;
    digitos = std::string(n.substr(negativo ? 1 : 0, ponto - (negativo ? 1 : 0))) + std::string(n.substr(ponto + 1));
    decimais = static_cast<int>(n.size() - ponto - 1);
    const std::string baixo = minusculas(s.bruto);
    if (contem(baixo, " g") && !contem(baixo, "kg")) decimais += 3;  // grams
  }
  s.peso = arredondado(negativo, std::move(digitos), decimais);
  s.situacao = "ok";
  s.estavel = true;
  return true;
}

std::string hexDe(std::string_view bytes) {
  if (bytes.size() > 40) bytes = bytes.substr(bytes.size() - 40);
  std::string r;
  for (unsigned char c : bytes) {
    if (!r.empty()) r += ' ';
    r += fmt::format("{:02X}", c);
  }
  return r;
}

bool ehSemResposta(const Erro& e) { return e.tipo == TipoDeErro::semResposta; }

Troca perguntar(PortaSerial& porta, const Modo& modo, int casas, std::chrono::milliseconds janela, std::stop_token st) {
  Troca t;
  if (!modo.continuo) {
    (void)porta.limparEntrada();
    if (auto w = porta.escrever(std::string_view(&ENQ, 1)); !w) {
      t.resultado = falha(w.error());
      return t;
    }
  }
  auto prazo = monotono() + janela;
  // A scale still sending moves the deadline on, but one that never stops must not hold the exchange.
  const auto teto = prazo + folgaDaTroca;
  std::array<char, 128> pedaco{};
  while (monotono() < prazo && !st.stop_requested()) {
    auto n = porta.ler(pedaco);
    if (!n) {
      t.resultado = falha(n.error());
      return t;
    }
    if (*n == 0) continue;
    t.bytes.append(pedaco.data(), *n);
    if (t.bytes.size() > 512) t.bytes.erase(0, t.bytes.size() - 256);
    char u = t.bytes.back();
    if (u != ETX && u != CR && u != LF)
      prazo = std::max(prazo, std::min(monotono() + std::chrono::milliseconds(250), teto));
    if (completa(t.bytes, modo.continuo)) break;
  }
  if (!interpretar(t.bytes, casas, t.leitura)) t.resultado = falha(Erro(TipoDeErro::semResposta, "sem resposta"));
  return t;
}

// ---- the reader ----

void Leitor::usar(std::string porta, Modo modo, int casas) {
  {
    Trava g(mu_);
    porta_ = std::move(porta);
    modo_ = std::move(modo);
    casas_ = casas;
    erro_.clear();
    ultima_ = Leitura{};
    ++geracao_;
  }
  trocar_.acordar();
}

void Leitor::rapido(std::chrono::nanoseconds d) {
  Trava g(mu_);
  auto ate = relogio().monotono() + std::chrono::duration_cast<Monotono::duration>(d);
  if (ate > rapidoAte_) rapidoAte_ = ate;
}

RetratoDaBalanca Leitor::agora() const {
  Trava g(mu_);
  return {ultima_, cru_, erro_, porta_, modo_};
}

int Leitor::aberturas() const {
  Trava g(mu_);
  return aberturas_;
}

bool Leitor::soltarPorta(int casas, std::chrono::milliseconds limite) {
  TravaMovel lk(mu_);
  porta_.clear();
  modo_ = Modo{};
  casas_ = casas;
  erro_.clear();
  ultima_ = Leitura{};
  const uint64_t g = ++geracao_;
  trocar_.acordar();
  return relogio().esperarAte(lk, mudouPorta_, relogio().monotono() + limite, {},
                              [&]() REQUIRES(mu_) { return !aberta_ && (!rodando_ || soltaNaGeracao_ >= g); });
}

void Leitor::marcarSolta(uint64_t geracao) {
  {
    Trava g(mu_);
    aberta_ = false;
    soltaNaGeracao_ = std::max(soltaNaGeracao_, geracao);
  }
  mudouPorta_.notify_all();
}

void Leitor::registrarFalhaAoAbrir(uint64_t geracao, const std::string& porta, const Erro& e) {
  Trava g(mu_);
  if (geracao != geracao_) return;
  erro_ = descreverErro(porta, e);
  ultima_ = Leitura{};
  ultima_.situacao = "sem_porta";
  ultima_.quando = zarvelo::agora();
}

bool Leitor::registrarTroca(uint64_t geracao, const std::string& porta, const Modo& modo, const Troca& t, int& falhas) {
  Trava g(mu_);
  // usar came while the exchange ran: its result belongs to a setting that is gone.
  if (geracao != geracao_) return false;
  cru_ = hexDe(t.bytes);
  const auto agoraM = relogio().monotono();
  auto desde = [&](std::chrono::milliseconds d) REQUIRES(mu_) { return !ultimoPeso_ || agoraM - *ultimoPeso_ > d; };
  if (!t.resultado) {
    if (modo.continuo) {
      if (desde(std::chrono::milliseconds(1500))) {
        ultima_ = Leitura{};
        ultima_.situacao = "aguardando";
        ultima_.quando = zarvelo::agora();
      }
      erro_.clear();
      // Silence is the scale waiting for its key; a port error is a pulled cable,
      // and only a new opening brings a replugged scale back.
      if (ehSemResposta(t.resultado.error())) return false;
      return ++falhas >= 3;
    }
    ultima_ = Leitura{};
    ultima_.situacao = "sem_resposta";
    ultima_.quando = zarvelo::agora();
    ultima_.bruto = t.leitura.bruto;
    erro_ = "A balança não respondeu na " + porta + ".";
    return ++falhas >= 3;
  }
  erro_.clear();
  Leitura l = t.leitura;
  if (l.situacao == "ok") {
    if (modo.continuo) {
      iguais_ = l.peso == anterior_ ? iguais_ + 1 : 0;
      anterior_ = l.peso;
      l.estavel = desde(std::chrono::milliseconds(1000)) || iguais_ >= 2;
    }
    ultimoPeso_ = agoraM;
  }
  ultima_ = std::move(l);
  falhas = 0;
  return false;
}

void Leitor::rodar(std::stop_token st) {
  {
    Trava g(mu_);
    rodando_ = true;
  }
  // A usar from before the start is served by the first cycle; its signal would only cut the first pause short.
  trocar_.tentar();
  PortaSerial porta;
  std::string nomeAberto;
  Modo modoAberto;
  int falhas = 0;
  auto fechar = [&] {
    porta.fechar();
    nomeAberto.clear();
    modoAberto = Modo{};
    Trava g(mu_);
    aberta_ = false;
  };

  while (!st.stop_requested()) {
    bool rapido = false;
    std::string p;
    Modo m;
    int casas = 0;
    uint64_t geracao = 0;
    {
      Trava g(mu_);
      rapido = relogio().monotono() < rapidoAte_;
      p = porta_;
      m = modo_;
      casas = casas_;
      geracao = geracao_;
    }
    if (p.empty()) {
      fechar();
      marcarSolta(geracao);
      trocar_.esperar(std::chrono::seconds(2), st);
      continue;
    }
    if (!porta.aberta() || nomeAberto != p || !(modoAberto == m)) {
      fechar();
      {
        Trava g(mu_);
        ++aberturas_;
      }
      auto r = abrirPorta(p, m);
      if (!r) {
        registrarFalhaAoAbrir(geracao, p, r.error());
        trocar_.esperar(std::chrono::seconds(5), st);
        continue;
      }
      porta = std::move(*r);
      nomeAberto = p;
      modoAberto = m;
      Trava g(mu_);
      aberta_ = true;
    }
    Troca t = perguntar(porta, m, casas, std::chrono::milliseconds(400), st);
    if (registrarTroca(geracao, p, m, t, falhas)) fechar();
    trocar_.esperar(rapido ? std::chrono::milliseconds(150) : std::chrono::milliseconds(2000), st);
  }
  fechar();
  {
    Trava g(mu_);
    rodando_ = false;
  }
  mudouPorta_.notify_all();
}

Leitor& leitorDaBalanca() {
  static Leitor leitor;
  return leitor;
}

VistaDoLeitor vistaDoLeitor(Leitor& leitor) {
  return {[&leitor] {
            RetratoDaBalanca r = leitor.agora();
            BalancaLida b;
            b.peso = r.leitura.peso;
            b.estavel = r.leitura.estavel;
            b.situacao = std::move(r.leitura.situacao);
            b.bruto = std::move(r.leitura.bruto);
            b.quando = r.leitura.quando;
            b.cru = std::move(r.cru);
            b.erro = std::move(r.erro);
            if (!r.porta.empty()) b.ajuste = textoDoModo(r.modo);
            b.porta = std::move(r.porta);
            b.modo = std::move(r.modo);
            return b;
          },
          [&leitor](std::chrono::nanoseconds d) { leitor.rapido(d); }};
}

}  // namespace zarvelo
