#include "zarvelo/network/alarme.h"

#include <fmt/format.h>

#include <mutex>
#include <span>

#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/network/reles.h"
#include "zarvelo/network/seguranca.h"

namespace zarvelo {

const std::set<std::string> comandosDeAlarmePermitidos = {"0b4a", "401e", "4019", "4013", "401f", "401a"};

namespace {

constexpr size_t maxDados = 64;
constexpr size_t minL = 2, maxL = 4096;

Mutex mLimites;
LimitesDaCentral limites GUARDED_BY(mLimites);

std::string hexDe(std::string_view s) {
  return hexMinusculo(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Exactly `n` bytes, counting what arrived even when the read fails.
Feito lerContando(Fluxo& f, char* destino, size_t n, const Prazo& p, size_t& chegou) {
  size_t lidos = 0;
  while (lidos < n) {
    auto r = f.lerAlgum(destino + lidos, n - lidos, p);
    if (!r) return falha(r.error());
    if (*r == 0) return falha(erroDeFimDaConexao("ler"));
    lidos += *r;
    chegou += *r;
  }
  return {};
}

}  // namespace

void usarLimitesDaCentralParaTeste(const LimitesDaCentral& l) {
  Trava g(mLimites);
  limites = l;
}

LimitesDaCentral limitesDaCentral() {
  Trava g(mLimites);
  return limites;
}

Resultado<std::array<uint8_t, 6>> segSenhaDoAlarme(std::string_view senha) {
  senha = aparar(senha);
  bool digitos = senha.size() == 4 || senha.size() == 6;
  for (char c : senha) digitos = digitos && c >= '0' && c <= '9';
  if (!digitos) return falha(Erro("a senha do alarme tem de ter 4 ou 6 números"));
  std::array<uint8_t, 6> r{0x0A, 0x0A, 0, 0, 0, 0};
  size_t i = 6 - senha.size();
  for (char c : senha) r[i++] = c == '0' ? 0x0A : static_cast<uint8_t>(c - '0');
  return r;
}

std::string quadroDoAlarme(uint8_t c1, uint8_t c2, std::string_view payload) {
  const size_t l = 2 + payload.size();
  std::string q = {'\x00',
                   '\x00',
                   '\x8F',
                   '\xFF',
                   static_cast<char>(l >> 8),
                   static_cast<char>(l & 0xFF),
                   static_cast<char>(c1),
                   static_cast<char>(c2)};
  q.append(payload);
  uint8_t x = 0;
  for (char c : q) x ^= static_cast<uint8_t>(c);
  q.push_back(static_cast<char>(static_cast<uint8_t>(~x)));
  return q;
}

std::string quadroDeEntrada(const std::array<uint8_t, 6>& senha) {
  std::string payload(1, '\x02');
  for (uint8_t b : senha) payload.push_back(static_cast<char>(b));
  payload.push_back('\x10');
  return quadroDoAlarme(0xF0, 0xF0, payload);
}

std::string quadroDeSaida() { return quadroDoAlarme(0xF0, 0xF1, {}); }

Resultado<std::string> segLerQuadro(Fluxo& conexao, size_t* chegou) {
  size_t contados = 0;
  size_t& n = chegou ? *chegou : contados;
  n = 0;
  const Prazo p = Prazo::em(limitesDaCentral().resposta);
  std::string q(6, '\0');
  if (auto e = lerContando(conexao, q.data(), 6, p, n); !e) return falha(e.error());
  const size_t l = static_cast<uint8_t>(q[4]) * 256u + static_cast<uint8_t>(q[5]);
  if (l < minL || l > maxL)
    return falha(Erro(TipoDeErro::formato, fmt::format("resposta estranha da central (tamanho {})", l)));
  q.resize(6 + l + 1);
  if (auto e = lerContando(conexao, q.data() + 6, l + 1, p, n); !e) return falha(e.error());
  return q;
}

ConversaDoAlarme segAlarmeFazer(const segPedido& p) {
  ConversaDoAlarme r;
  auto erro = [&r](Erro e) {
    r.erro = std::move(e);
    return r;
  };

  auto login = segLoginDe(p.ip, p.porta);
  if (!login) return erro(Erro("este servidor da farm ainda não tem a senha da central " + p.ip));
  auto senha = segSenhaDoAlarme(login->senha);
  if (!senha) return erro(senha.error());

  // Nothing is sent unless every command passes.
  if (p.comandos.size() > maxComandosDeAlarme)
    return erro(Erro(fmt::format("a central recebe no máximo {} comandos por pedido", maxComandosDeAlarme)));
  std::vector<std::string> quadros;
  for (const auto& c : p.comandos) {
    std::string codigo, dados;
    if (!deHex(c.cmd, codigo) || codigo.size() != 2 || !deHex(c.dados, dados) || dados.size() > maxDados ||
        !comandosDeAlarmePermitidos.count(minusculas(c.cmd)))
      return erro(Erro("comando de alarme não aceito: " + c.cmd));
    quadros.push_back(quadroDoAlarme(static_cast<uint8_t>(codigo[0]), static_cast<uint8_t>(codigo[1]), dados));
  }

  const auto lim = limitesDaCentral();
  // The address as parsed, not as the portal wrote it (the dispatch checked it).
  auto ip = lerEnderecoIp(p.ip);
  const std::string naoRespondeu = fmt::format("a central não respondeu em {}:{}", p.ip, p.porta);
  if (!ip) return erro(Erro(naoRespondeu));
  auto conexao = discar(ip->canonico, p.porta, Prazo::em(lim.conectar));
  if (!conexao) return erro(Erro(naoRespondeu));
  const Prazo escritas = Prazo::em(lim.escritas);

  // The login frame carries the password: it goes nowhere but to the panel.
  if (auto e = conexao->escrever(quadroDeEntrada(*senha), escritas); !e) return erro(e.error());
  auto entrada = segLerQuadro(*conexao);
  if (!entrada) return erro(Erro("a central não respondeu à entrada: " + entrada.error().texto));
  const std::string& q = *entrada;
  if (q.size() < 9 || static_cast<uint8_t>(q[6]) != 0xF0 || static_cast<uint8_t>(q[7]) != 0xF0)
    return erro(Erro("resposta estranha da central à entrada: " + hexDe(q)));
  switch (const int codigo = static_cast<uint8_t>(q[8])) {
    case 0:
      break;
    case 1:
      return erro(Erro("a central recusou a senha de acesso remoto"));
    case 2:
      return erro(Erro("a central não aceitou a versão do programa"));
    case 4:
      return erro(Erro("a central está esperando a permissão do usuário"));
    default:
      return erro(Erro(fmt::format("a central recusou a entrada (código {})", codigo)));
  }

  for (const auto& quadro : quadros) {
    if (auto e = conexao->escrever(quadro, escritas); !e) return erro(e.error());
    size_t chegou = 0;
    auto resposta = segLerQuadro(*conexao, &chegou);
    if (resposta) {
      r.respostas.push_back(hexDe(*resposta));
    } else if (chegou > 0) {
      // Part of a frame came: whatever follows would be read out of step.
      return erro(Erro("a central parou de responder no meio de uma resposta"));
    } else {
      r.respostas.emplace_back();
    }
  }
  (void)conexao->escrever(quadroDeSaida(), escritas);
  return r;
}

}  // namespace zarvelo
