#pragma once
// The farm screen's local logins: passwords checked against the accounts the
// portal issued (copied into the store by the farm sync), at most five login
// attempts per address a minute (an IPv6 address counts by its /64), a growing
// wait for an account that keeps failing, a ceiling for each screen, and
// 12-hour sessions kept in memory behind a cookie. The same handlers serve the
// LAN screen and the farm pages of the local screen; a session works only on
// the screen that made it, and each screen has its own cookie.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/httplib_fwd.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/servidor.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/store/banco.h"

namespace zarvelo {

// Which screen a session belongs to.
enum class TelaDaSessao { rede, local };

struct sessaoLocal {
  AcessoLocal Acesso;        // as it was at login
  Parede::time_point Vence;  // login time + 12 h
  TelaDaSessao tela = TelaDaSessao::rede;
  uint64_t conferida = 0;  // the store's `versaoDosAcessos` when the account was last found unchanged
};

inline constexpr std::string_view cookieDaSessao = "zvl_sessao";             // the LAN screen's, path "/"
inline constexpr std::string_view cookieDaSessaoLocal = "zvl_sessao_local";  // this computer's, under its secret

// The login limits beside the five a minute per address.
inline constexpr size_t falhasSemEspera = 5;                      // an account's failures in a row before it waits
inline constexpr auto primeiraEspera = std::chrono::seconds(30);  // doubled at each further failure
inline constexpr auto esperaMaxima = std::chrono::minutes(15);
inline constexpr size_t tentativasPorTela = 60;     // login attempts a minute on one screen, every address together
inline constexpr size_t maxContasVigiadas = 10000;  // accounts (or names) whose failures are kept

// What an address counts as for the attempt limit: an IPv4 address itself (an
// IPv4-mapped IPv6 one as the IPv4 address), an IPv6 address by its /64.
std::string chaveDoEndereco(std::string_view ip);

class SessoesDaRede {
 public:
  explicit SessoesDaRede(bancoLocal& b);

  // The account when the user name and local password match it (the bool).
  std::pair<AcessoLocal, bool> conferirSenha(std::string_view usuario, std::string_view senha);
  // Counts one login attempt of `endereco` (an address as the request gives it);
  // false once it used up its five a minute.
  bool podeTentar(const std::string& endereco);
  // The attempts of `endereco` in the last minute, without counting one.
  size_t tentativasRecentes(const std::string& endereco);
  // The account of the request's session on that screen, when it has a live one.
  std::optional<AcessoLocal> sessaoDoPedido(const httplib::Request& req, TelaDaSessao tela = TelaDaSessao::rede);
  // The same from a head the server's front read.
  std::optional<AcessoLocal> sessaoDosCabecalhos(const Cabecalhos& cabecalhos, TelaDaSessao tela);

  // POST: checks the form and starts a session; anything else goes to `alvo`.
  // An empty base is the LAN screen; this computer's screen passes its secret path.
  void entrarNaTela(const httplib::Request& req, httplib::Response& res, const std::string& base,
                    const std::string& alvo, const std::string& lugar);
  void sairDaTela(const httplib::Request& req, httplib::Response& res, const std::string& alvo,
                  const std::string& base = {});

  // Drops expired sessions and attempt lists with nothing younger than a minute.
  void varrer();
  size_t quantas();  // sessions held now (expired ones included until swept)

  // The whole map as compact JSON ({token: {Acesso, Vence}}, Vence in RFC 3339),
  // so that a self-update can hand the logins to the next process.
  std::string paraATroca();
  // Puts back every session of such a text whose expiry lies ahead (replacing a
  // session of the same token); false when the text is not such a map.
  bool daTroca(std::string_view json);

 private:
  struct FalhasDaConta {
    size_t seguidas = 0;
    Monotono::time_point liberada{};  // no attempt before this
    Monotono::time_point ultima{};
  };
  void varrerComTrava(Parede::time_point parede, Monotono::time_point t) REQUIRES(m_);
  std::optional<AcessoLocal> sessaoDoToken(const std::optional<std::string>& token, TelaDaSessao tela);
  // The stored account a typed name logs into (the part before "@" too), if any.
  std::optional<AcessoLocal> acharConta(std::string_view usuario);
  // What an account's failures are kept under: the account's name, or the typed name without one.
  std::string contaVigiada(std::string_view usuario);
  // The account's and the screen's limits, under the lock; counts the attempt when it may go.
  bool contaETelaPodem(const std::string& conta, TelaDaSessao tela) EXCLUDES(m_);
  void contaEntrou(const std::string& conta) EXCLUDES(m_);

  bancoLocal& banco_;
  Mutex m_;  // guards every map
  std::map<std::string, sessaoLocal> sessoes_ GUARDED_BY(m_);
  std::map<std::string, std::vector<Monotono::time_point>> tentativas_ GUARDED_BY(m_);
  std::map<std::string, FalhasDaConta> falhas_ GUARDED_BY(m_);
  std::map<TelaDaSessao, std::vector<Monotono::time_point>> daTela_ GUARDED_BY(m_);
};

// The process's one set of sessions, on the process's store.
SessoesDaRede& sessoesDaRede();

// What the screens and the farm API see of an account: never its salt or hash.
Json contaParaATela(const AcessoLocal& a);

}  // namespace zarvelo
