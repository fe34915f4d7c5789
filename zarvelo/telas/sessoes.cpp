#include "zarvelo/telas/sessoes.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

#include "zarvelo/core/chaves.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/fuso.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/telas/paginas_da_farm.h"

namespace zarvelo {

namespace {

constexpr int64_t voltasMinimas = 10000;
constexpr int64_t voltasMaximas = 10000000;  // beyond this a login would hold a core for minutes
constexpr size_t maxFormulario = 8 << 10;
constexpr auto duracaoDaSessao = std::chrono::hours(12);
constexpr auto janelaDeTentativas = std::chrono::seconds(60);
constexpr size_t tentativasPorJanela = 5;

constexpr std::string_view textoRecusa =
    "Usuário ou senha local não confere. A senha local é gerada no portal, em Meu perfil › Senha do local.";
constexpr std::string_view textoMuitas = "Muitas tentativas. Espere um minuto.";

// A session as the self-update's file holds it.
struct sessaoNaTroca {
  AcessoLocal Acesso;
  std::string Vence;
  bool Local = false;  // made on this computer's screen
  static constexpr auto camposJson() {
    return std::tuple{campo("Acesso", &sessaoNaTroca::Acesso), campo("Vence", &sessaoNaTroca::Vence),
                      campo("Local", &sessaoNaTroca::Local)};
  }
};

bool tokenDeSessao(std::string_view t) {
  return t.size() == 48 &&
         std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool derivar(std::string_view senha, const std::vector<uint8_t>& sal, int voltas, std::vector<uint8_t>& saida) {
  return PKCS5_PBKDF2_HMAC(senha.data(), static_cast<int>(senha.size()), sal.data(), static_cast<int>(sal.size()),
                           voltas, EVP_sha256(), static_cast<int>(saida.size()), saida.data()) == 1;
}

// An unknown name costs what a known one does (the stored accounts' rounds),
// so timing tells nothing, and a flood of unknown names costs no more than one
// of wrong passwords.
void derivacaoFalsa(bancoLocal& banco, std::string_view senha) {
  static const std::string sal = std::string("zarvelo") + '-' + std::string("sal");
  std::vector<uint8_t> s(sal.begin(), sal.end()), saida(32);
  int64_t voltas = banco.voltasDosAcessos(voltasMinimas, voltasMaximas);
  (void)derivar(senha, s, static_cast<int>(voltas > 0 ? voltas : voltasMinimas), saida);
}

std::string_view nomeDoCookie(TelaDaSessao tela) {
  return tela == TelaDaSessao::local ? cookieDaSessaoLocal : cookieDaSessao;
}

// cpp-httplib's headers or the front's: both are multimaps without regard to case.
template <class Mapa>
std::optional<std::string> tokenDoPedido(const Mapa& cabecalhos, TelaDaSessao tela) {
  auto [ini, fim] = cabecalhos.equal_range("Cookie");
  for (auto it = ini; it != fim; ++it) {
    for (const std::string& parte : dividir(it->second, ';')) {
      std::string_view p = aparar(parte);
      size_t igual = p.find('=');
      if (igual == std::string_view::npos || aparar(p.substr(0, igual)) != nomeDoCookie(tela)) continue;
      return std::string(aparar(p.substr(igual + 1)));
    }
  }
  return std::nullopt;
}

// The LAN screen's cookie goes to the whole site; this computer's only under
// its secret path, so that no other page of 127.0.0.1 (cookies ignore ports) gets it.
std::string cookie(TelaDaSessao tela, const std::string& base, std::string_view valor, std::string_view idade) {
  const std::string caminho = tela == TelaDaSessao::local ? base + "/" : "/";
  return fmt::format("{}={}; Path={}; Max-Age={}; HttpOnly; SameSite=Strict", nomeDoCookie(tela), valor, caminho,
                     idade);
}

void redirecionar(httplib::Response& res, const std::string& alvo) {
  res.status = 303;
  res.set_header("Location", alvo);
  res.set_header("Cache-Control", "no-store");
}

// Only the urlencoded body counts: a field in the address never stands for the form's.
httplib::Params camposDoFormulario(const httplib::Request& req) {
  httplib::Params campos;
  if (comecaComSemCaixa(req.get_header_value("Content-Type"), "application/x-www-form-urlencoded"))
    httplib::detail::parse_query_text(req.body, campos);
  return campos;
}

std::string campoDoFormulario(const httplib::Params& campos, const std::string& nome) {
  auto it = campos.find(nome);
  return it == campos.end() ? std::string() : it->second;
}

}  // namespace

std::string chaveDoEndereco(std::string_view ip) {
  std::string texto(ip);
  unsigned char b[16];
  if (texto.find(':') == std::string::npos || ::inet_pton(AF_INET6, texto.c_str(), b) != 1) return texto;
  static constexpr unsigned char mapeado[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(mapeado), std::end(mapeado), b))
    return fmt::format("{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  // One subscriber holds a whole /64: its addresses are one for the limit.
  std::fill(b + 8, b + 16, 0);
  char saida[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, b, saida, sizeof saida);
  return std::string(saida) + "/64";
}

SessoesDaRede::SessoesDaRede(bancoLocal& b) : banco_(b) {}

std::optional<AcessoLocal> SessoesDaRede::acharConta(std::string_view usuario) {
  std::string nome = minusculas(aparar(usuario));
  std::optional<AcessoLocal> a = banco_.acesso(nome);
  if (!a) {
    if (size_t arroba = nome.find('@'); arroba != std::string::npos) a = banco_.acesso(nome.substr(0, arroba));
  }
  return a;
}

std::string SessoesDaRede::contaVigiada(std::string_view usuario) {
  if (auto a = acharConta(usuario)) return a->usuario;
  return minusculas(aparar(usuario));
}

std::pair<AcessoLocal, bool> SessoesDaRede::conferirSenha(std::string_view usuario, std::string_view senha) {
  std::optional<AcessoLocal> a = acharConta(usuario);
  if (!a || a->voltas < voltasMinimas || a->voltas > voltasMaximas) {
    derivacaoFalsa(banco_, senha);
    return {{}, false};
  }
  std::vector<uint8_t> sal, hash;
  if (!deHex(a->sal, sal) || !deHex(a->hash, hash)) {
    derivacaoFalsa(banco_, senha);
    return {{}, false};
  }
  // A short key or no salt would make a guess cheap: such an account never logs in.
  if (sal.empty() || hash.size() < 16) {
    derivacaoFalsa(banco_, senha);
    return {{}, false};
  }
  std::vector<uint8_t> feito(hash.size());
  if (!derivar(senha, sal, static_cast<int>(a->voltas), feito)) return {{}, false};
  if (CRYPTO_memcmp(feito.data(), hash.data(), hash.size()) != 0) return {{}, false};
  return {*a, true};
}

size_t SessoesDaRede::tentativasRecentes(const std::string& endereco) {
  const std::string chave = chaveDoEndereco(endereco);
  Trava g(m_);
  auto it = tentativas_.find(chave);
  if (it == tentativas_.end()) return 0;
  const auto t = monotono();
  return static_cast<size_t>(std::count_if(it->second.begin(), it->second.end(),
                                           [&](Monotono::time_point q) { return t - q < janelaDeTentativas; }));
}

bool SessoesDaRede::podeTentar(const std::string& endereco) {
  const std::string chave = chaveDoEndereco(endereco);
  Trava g(m_);
  const auto t = monotono();
  auto& lista = tentativas_[chave];
  std::erase_if(lista, [&](Monotono::time_point q) { return t - q >= janelaDeTentativas; });
  if (lista.size() >= tentativasPorJanela) return false;
  lista.push_back(t);
  return true;
}

bool SessoesDaRede::contaETelaPodem(const std::string& conta, TelaDaSessao tela) {
  Trava g(m_);
  const auto t = monotono();
  auto& daTela = daTela_[tela];
  std::erase_if(daTela, [&](Monotono::time_point q) { return t - q >= janelaDeTentativas; });
  if (daTela.size() >= tentativasPorTela) return false;
  auto it = falhas_.find(conta);
  if (it != falhas_.end() && t < it->second.liberada) return false;
  if (it == falhas_.end()) {
    if (falhas_.size() >= maxContasVigiadas) {
      auto velha = std::min_element(falhas_.begin(), falhas_.end(),
                                    [](const auto& a, const auto& b) { return a.second.ultima < b.second.ultima; });
      falhas_.erase(velha);
    }
    it = falhas_.emplace(conta, FalhasDaConta{}).first;
  }
  // Counted as a failure until it succeeds: two attempts at once cannot both slip past the wait.
  FalhasDaConta& f = it->second;
  ++f.seguidas;
  f.ultima = t;
  if (f.seguidas >= falhasSemEspera) {
    const size_t dobras = std::min<size_t>(f.seguidas - falhasSemEspera, 10);
    f.liberada = t + std::min<Monotono::duration>(primeiraEspera * (size_t{1} << dobras), esperaMaxima);
  }
  daTela.push_back(t);
  return true;
}

void SessoesDaRede::contaEntrou(const std::string& conta) {
  Trava g(m_);
  falhas_.erase(conta);
}

std::optional<AcessoLocal> SessoesDaRede::sessaoDoPedido(const httplib::Request& req, TelaDaSessao tela) {
  return sessaoDoToken(tokenDoPedido(req.headers, tela), tela);
}

std::optional<AcessoLocal> SessoesDaRede::sessaoDosCabecalhos(const Cabecalhos& cabecalhos, TelaDaSessao tela) {
  return sessaoDoToken(tokenDoPedido(cabecalhos, tela), tela);
}

std::optional<AcessoLocal> SessoesDaRede::sessaoDoToken(const std::optional<std::string>& token, TelaDaSessao tela) {
  if (!token) return std::nullopt;
  // Read before the account: a change meanwhile makes the next request ask again.
  const uint64_t versao = banco_.versaoDosAcessos();
  std::string usuario;
  {
    Trava g(m_);
    auto it = sessoes_.find(*token);
    if (it == sessoes_.end()) return std::nullopt;
    // A session of the other screen is not this one's, and stays for its own.
    if (it->second.tela != tela) return std::nullopt;
    if (it->second.Vence < agora()) {
      sessoes_.erase(it);
      return std::nullopt;
    }
    // The store is asked once after each change of the accounts, not at every request.
    if (it->second.conferida == versao) return it->second.Acesso;
    usuario = it->second.Acesso.usuario;
  }
  // A new password on the portal ends the sessions of the old one. The store
  // is asked outside the sessions' lock, so requests never queue behind it.
  auto guardado = banco_.acesso(usuario);
  Trava g(m_);
  auto it = sessoes_.find(*token);
  if (it == sessoes_.end()) return std::nullopt;
  if (!guardado || guardado->hash != it->second.Acesso.hash) {
    sessoes_.erase(it);
    return std::nullopt;
  }
  it->second.conferida = versao;
  return it->second.Acesso;
}

void SessoesDaRede::entrarNaTela(const httplib::Request& req, httplib::Response& res, const std::string& base,
                                 const std::string& alvo, const std::string& lugar) {
  if (req.method != "POST") return redirecionar(res, alvo);
  if (req.body.size() > maxFormulario) {
    res.status = 413;
    res.set_content("o corpo do pedido é grande demais\n", "text/plain; charset=utf-8");
    return;
  }
  {
    Trava g(m_);
    varrerComTrava(agora(), monotono());
  }
  if (!podeTentar(req.remote_addr)) return paginaDeEntrar(res, std::string(textoMuitas), base);
  const TelaDaSessao tela = base.empty() ? TelaDaSessao::rede : TelaDaSessao::local;
  auto campos = camposDoFormulario(req);
  const std::string usuario = campoDoFormulario(campos, "usuario");
  // Guesses from many addresses still meet at the account they aim at.
  const std::string alvoDaConta = contaVigiada(usuario);
  if (!contaETelaPodem(alvoDaConta, tela)) return paginaDeEntrar(res, std::string(textoMuitas), base);
  auto [conta, ok] = conferirSenha(usuario, campoDoFormulario(campos, "senha"));
  if (!ok) return paginaDeEntrar(res, std::string(textoRecusa), base);
  contaEntrou(alvoDaConta);

  std::string token = novaChave() + novaChave() + novaChave();
  {
    Trava g(m_);
    sessoes_[token] = sessaoLocal{conta, agora() + duracaoDaSessao, tela, 0};
  }
  // Plain HTTP on the LAN: no Secure flag, or the browser would never send it back.
  res.set_header("Set-Cookie", cookie(tela, base, token, "43200"));
  diz(conta.nome + " (" + conta.usuario + ") entrou na tela da farm " + lugar + ".");
  redirecionar(res, alvo);
}

void SessoesDaRede::sairDaTela(const httplib::Request& req, httplib::Response& res, const std::string& alvo,
                               const std::string& base) {
  const TelaDaSessao tela = base.empty() ? TelaDaSessao::rede : TelaDaSessao::local;
  if (auto token = tokenDoPedido(req.headers, tela)) {
    Trava g(m_);
    if (auto it = sessoes_.find(*token); it != sessoes_.end() && it->second.tela == tela) {
      diz(it->second.Acesso.nome + " saiu da tela da farm.");
      sessoes_.erase(it);
    }
  }
  res.set_header("Set-Cookie", cookie(tela, base, "", "0"));
  redirecionar(res, alvo);
}

void SessoesDaRede::varrerComTrava(Parede::time_point parede, Monotono::time_point t) {
  std::erase_if(sessoes_, [&](const auto& s) { return s.second.Vence < parede; });
  std::erase_if(tentativas_, [&](const auto& e) {
    return std::none_of(e.second.begin(), e.second.end(), [&](auto q) { return t - q < janelaDeTentativas; });
  });
  // A run of failures is forgotten after an hour of quiet.
  std::erase_if(falhas_, [&](const auto& f) { return t - f.second.ultima >= std::chrono::hours(1); });
}

void SessoesDaRede::varrer() {
  Trava g(m_);
  varrerComTrava(agora(), monotono());
}

size_t SessoesDaRede::quantas() {
  Trava g(m_);
  return sessoes_.size();
}

std::string SessoesDaRede::paraATroca() {
  std::map<std::string, sessaoNaTroca> fora;
  {
    Trava g(m_);
    for (const auto& [token, s] : sessoes_)
      fora[token] = sessaoNaTroca{s.Acesso, rfc3339(s.Vence), s.tela == TelaDaSessao::local};
  }
  return paraTexto(fora);
}

bool SessoesDaRede::daTroca(std::string_view json) {
  auto j = analisarJson(json);
  if (!j || !j->is_object()) return false;
  std::map<std::string, sessaoNaTroca> dentro;
  (void)lerDeJson(*j, dentro);  // an entry of the wrong shape stays empty and is dropped below
  const auto t = agora();
  Trava g(m_);
  for (const auto& [token, s] : dentro) {
    auto vence = lerRfc3339(s.Vence);
    if (!tokenDeSessao(token) || !vence || *vence <= t || s.Acesso.usuario.empty()) continue;
    sessoes_[token] = sessaoLocal{s.Acesso, *vence, s.Local ? TelaDaSessao::local : TelaDaSessao::rede, 0};
  }
  return true;
}

SessoesDaRede& sessoesDaRede() {
  static SessoesDaRede s(banco());
  return s;
}

Json contaParaATela(const AcessoLocal& a) {
  return Json{{"usuario", a.usuario}, {"nome", a.nome}, {"pode_configurar", a.pode_configurar}, {"foto", a.foto}};
}

}  // namespace zarvelo
