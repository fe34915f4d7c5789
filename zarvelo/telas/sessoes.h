#pragma once
// The farm screen's local logins: passwords checked against the accounts the
// portal issued (copied into the store by the farm sync), at most five login
// attempts per address a minute, and 12-hour sessions kept in memory behind the
// cookie "zvl_sessao". The same handlers serve the LAN screen and the farm
// pages of the local screen.

#include <httplib.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvelo/core/json.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/store/banco.h"

namespace zarvelo {

struct sessaoLocal {
  AcessoLocal Acesso;        // as it was at login
  Parede::time_point Vence;  // login time + 12 h
};

inline constexpr std::string_view cookieDaSessao = "zvl_sessao";

class SessoesDaRede {
 public:
  explicit SessoesDaRede(bancoLocal& b);

  // The account when the user name and local password match it (the bool).
  std::pair<AcessoLocal, bool> conferirSenha(std::string_view usuario, std::string_view senha);
  // Counts one login attempt of `endereco`; false once it used up its five a minute.
  bool podeTentar(const std::string& endereco);
  // The attempts of `endereco` in the last minute, without counting one.
  size_t tentativasRecentes(const std::string& endereco);
  // The account of the request's session, when it has a live one.
  std::optional<AcessoLocal> sessaoDoPedido(const httplib::Request& req);

  // POST: checks the form and starts a session; anything else goes to `alvo`.
  void entrarNaTela(const httplib::Request& req, httplib::Response& res, const std::string& base,
                    const std::string& alvo, const std::string& lugar);
  void sairDaTela(const httplib::Request& req, httplib::Response& res, const std::string& alvo);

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
  void varrerComTrava(Parede::time_point parede, Monotono::time_point t);

  bancoLocal& banco_;
  std::mutex m_;  // guards both maps
  std::map<std::string, sessaoLocal> sessoes_;
  std::map<std::string, std::vector<Monotono::time_point>> tentativas_;
};

// The process's one set of sessions, on the process's store.
SessoesDaRede& sessoesDaRede();

// What the screens and the farm API see of an account: never its salt or hash.
Json contaParaATela(const AcessoLocal& a);

}  // namespace zarvelo
