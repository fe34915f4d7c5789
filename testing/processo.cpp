#include "testing/processo.h"

#include <signal.h>
#include <unistd.h>

namespace zarvelo::teste {

namespace {

constexpr const char* setpriv = "/usr/bin/setpriv";

}  // namespace

Processo::Processo(const std::string& exe, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env, const std::string& saida)
    : Processo([&] {
        OpcoesDoProcesso o;
        o.argv.push_back(exe);
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        for (const auto& [k, v] : env) o.ambiente[k] = v.empty() ? std::nullopt : std::optional<std::string>(v);
        o.saida = saida.empty() ? Ponta::nosso(1) : Ponta::arquivo(saida);
        o.erros = saida.empty() ? Ponta::nosso(2) : Ponta::comASaida();
        return o;
      }()) {}

Processo::Processo(OpcoesDoProcesso o) {
  o.grupo = Grupo::proprio;
  // setpriv sets the signal and executes the program in its place: same pid, same group.
  if (o.programa.empty() && ::access(setpriv, X_OK) == 0)
    o.argv.insert(o.argv.begin(), {setpriv, "--pdeathsig", "TERM", "--"});
  auto p = zarvelo::Processo::abrir(o);
  if (p)
    p_ = std::move(*p);
  else
    fim_ = FimDoProcesso{127, 0};  // as a shell tells a program that could not be run
}

Processo::~Processo() { matar(); }

int Processo::esperar(std::chrono::milliseconds limite) {
  if (!fim_) {
    auto f = p_.esperar(Prazo::em(limite));
    if (!f) return -1;
    fim_ = *f;
  }
  return fim_->sinal ? 128 + fim_->sinal : fim_->status;
}

bool Processo::rodando() { return esperar(std::chrono::milliseconds(0)) < 0; }

void Processo::matar() {
  if (p_.pid() <= 0) return;
  p_.matar();
  esperar(std::chrono::seconds(5));
}

}  // namespace zarvelo::teste
