#include "zarvelo/telas/sessoes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

#include "zarvelo/core/chaves.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/fuso.h"
#include "zarvelo/core/texto.h"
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
  static constexpr auto camposJson() {
    return std::tuple{campo("Acesso", &sessaoNaTroca::Acesso), campo("Vence", &sessaoNaTroca::Vence)};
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

std::optional<std::string> tokenDoPedido(const httplib::Request& req) {
  auto [ini, fim] = req.headers.equal_range("Cookie");
  for (auto it = ini; it != fim; ++it) {
    for (const std::string& parte : dividir(it->second, ';')) {
      std::string_view p = aparar(parte);
      size_t igual = p.find('=');
      if (igual == std::string_view::npos || aparar(p.substr(0, igual)) != cookieDaSessao) continue;
      return std::string(aparar(p.substr(igual + 1)));
    }
  }
  return std::nullopt;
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

SessoesDaRede::SessoesDaRede(bancoLocal& b) : banco_(b) {}

std::pair<AcessoLocal, bool> SessoesDaRede::conferirSenha(std::string_view usuario, std::string_view senha) {
  std::string nome = minusculas(aparar(usuario));
  std::optional<AcessoLocal> a = banco_.acesso(nome);
  if (!a) {
    if (size_t arroba = nome.find('@'); arroba != std::string::npos) a = banco_.acesso(nome.substr(0, arroba));
  }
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
  std::lock_guard g(m_);
  auto it = tentativas_.find(endereco);
  if (it == tentativas_.end()) return 0;
  const auto t = monotono();
  return static_cast<size_t>(std::count_if(it->second.begin(), it->second.end(),
                                           [&](Monotono::time_point q) { return t - q < janelaDeTentativas; }));
}

bool SessoesDaRede::podeTentar(const std::string& endereco) {
  std::lock_guard g(m_);
  const auto t = monotono();
  auto& lista = tentativas_[endereco];
  std::erase_if(lista, [&](Monotono::time_point q) { return t - q >= janelaDeTentativas; });
  if (lista.size() >= tentativasPorJanela) return false;
  lista.push_back(t);
  return true;
}

std::optional<AcessoLocal> SessoesDaRede::sessaoDoPedido(const httplib::Request& req) {
  auto token = tokenDoPedido(req);
  if (!token) return std::nullopt;
  std::lock_guard g(m_);
  auto it = sessoes_.find(*token);
  if (it == sessoes_.end()) return std::nullopt;
  if (it->second.Vence < agora()) {
    sessoes_.erase(it);
    return std::nullopt;
  }
  // A new password on the portal ends the sessions of the old one.
  auto guardado = banco_.acesso(it->second.Acesso.usuario);
  if (!guardado || guardado->hash != it->second.Acesso.hash) {
    sessoes_.erase(it);
    return std::nullopt;
  }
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
    std::lock_guard g(m_);
    varrerComTrava(agora(), monotono());
  }
  if (!podeTentar(req.remote_addr)) return paginaDeEntrar(res, std::string(textoMuitas), base);
  auto campos = camposDoFormulario(req);
  auto [conta, ok] = conferirSenha(campoDoFormulario(campos, "usuario"), campoDoFormulario(campos, "senha"));
  if (!ok) return paginaDeEntrar(res, std::string(textoRecusa), base);

  std::string token = novaChave() + novaChave() + novaChave();
  {
    std::lock_guard g(m_);
    sessoes_[token] = sessaoLocal{conta, agora() + duracaoDaSessao};
  }
  // Plain HTTP on the LAN: no Secure flag, or the browser would never send it back.
  res.set_header("Set-Cookie",
                 std::string(cookieDaSessao) + "=" + token + "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  diz(conta.nome + " (" + conta.usuario + ") entrou na tela da farm " + lugar + ".");
  redirecionar(res, alvo);
}

void SessoesDaRede::sairDaTela(const httplib::Request& req, httplib::Response& res, const std::string& alvo) {
  if (auto token = tokenDoPedido(req)) {
    std::lock_guard g(m_);
    if (auto it = sessoes_.find(*token); it != sessoes_.end()) {
      diz(it->second.Acesso.nome + " saiu da tela da farm.");
      sessoes_.erase(it);
    }
  }
  res.set_header("Set-Cookie", std::string(cookieDaSessao) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  redirecionar(res, alvo);
}

void SessoesDaRede::varrerComTrava(Parede::time_point parede, Monotono::time_point t) {
  std::erase_if(sessoes_, [&](const auto& s) { return s.second.Vence < parede; });
  std::erase_if(tentativas_, [&](const auto& e) {
    return std::none_of(e.second.begin(), e.second.end(), [&](auto q) { return t - q < janelaDeTentativas; });
  });
}

void SessoesDaRede::varrer() {
  std::lock_guard g(m_);
  varrerComTrava(agora(), monotono());
}

size_t SessoesDaRede::quantas() {
  std::lock_guard g(m_);
  return sessoes_.size();
}

std::string SessoesDaRede::paraATroca() {
  std::map<std::string, sessaoNaTroca> fora;
  {
    std::lock_guard g(m_);
    for (const auto& [token, s] : sessoes_) fora[token] = sessaoNaTroca{s.Acesso, rfc3339(s.Vence)};
  }
  return paraTexto(fora);
}

bool SessoesDaRede::daTroca(std::string_view json) {
  auto j = analisarJson(json);
  if (!j || !j->is_object()) return false;
  std::map<std::string, sessaoNaTroca> dentro;
  (void)lerDeJson(*j, dentro);  // an entry of the wrong shape stays empty and is dropped below
  const auto t = agora();
  std::lock_guard g(m_);
  for (const auto& [token, s] : dentro) {
    auto vence = lerRfc3339(s.Vence);
    if (!tokenDeSessao(token) || !vence || *vence <= t || s.Acesso.usuario.empty()) continue;
    sessoes_[token] = sessaoLocal{s.Acesso, *vence};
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
