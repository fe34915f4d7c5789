/*
 * Lists the portal's equipment and links or unlinks one local device. Both functions check the
 * configuration's key before calling the portal, so an unpaired computer sends no request. Linking
 * also requires the device to be in the local configuration, and only an accepted answer changes
 * `nomes`. Failures come back as sentences for the page, with their kind taken from the failed
 * call or the HTTP status.
 */
#include "zarvelo/portal/equipamentos.h"

#include "zarvelo/core/config.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {

namespace {

// The defaults make a body that cannot be decoded read as a refusal, since `Ok` stays false.
struct RespostaDaLigacao {
  bool Ok = false;
  std::string Texto;
  std::string Nome;
  std::string Erro;
  static constexpr auto camposJson() {
    return std::tuple{campo("ok", &RespostaDaLigacao::Ok), campo("texto", &RespostaDaLigacao::Texto),
                      campo("nome", &RespostaDaLigacao::Nome), campo("erro", &RespostaDaLigacao::Erro)};
  }
};

struct PedidoDeLigacao {
  std::string chave;
  int64_t equipamento = 0;
  std::string quem;
  static constexpr auto camposJson() {
    return std::tuple{campo("chave", &PedidoDeLigacao::chave), campo("equipamento", &PedidoDeLigacao::equipamento),
                      campo("quem", &PedidoDeLigacao::quem)};
  }
};

bool cadastrado(const Config& c, const std::string& chave) {
  for (const auto& i : c.impressoras)
    if (i.chave == chave) return true;
  for (const auto& k : c.cameras)
    if (k.chave == chave) return true;
  return false;
}

}  // namespace

ListaDeEquipamentos listarEquipamentosDoPortal() {
  ListaDeEquipamentos r;
  if (copiaDaConfig().chave.empty()) {
    r.erro = Erro(TipoDeErro::proibido,
                  "este computador não está ligado ao portal: ligue em Este computador › Ligar ao portal");
    return r;
  }
  auto st = chamar(clienteDoPortal(), "GET", "/farm-api/equipamentos", std::nullopt, &r.lista);
  if (!st) {
    r.erro =
        Erro(st.error().tipo, "sem internet agora: a associação é feita no portal, tente quando a internet voltar");
    return r;
  }
  // The decoded parts stay in `r.lista` beside the error, so a 500 can still bring some equipment
  // along.
  if (*st != 200) r.erro = Erro::deStatus(*st, "o portal não aceitou (" + std::to_string(*st) + ") " + r.lista.Erro);
  return r;
}

Resultado<std::string> ligarEquipamentoNoPortal(const std::string& chave, int64_t equipamento,
                                                const std::string& quem) {
  const Config c = copiaDaConfig();
  if (c.chave.empty()) return falha(Erro(TipoDeErro::proibido, "este computador não está ligado ao portal"));
  // Only our own devices: the key also names an entry of `nomes`.
  if (!cadastrado(c, chave)) return falha(Erro(TipoDeErro::naoExiste, "não achei esse cadastro (atualize a tela)"));
  RespostaDaLigacao resp;
  auto st = chamar(clienteDoPortal(), "POST", "/farm-api/ligar-equipamento", PedidoDeLigacao{chave, equipamento, quem},
                   &resp);
  if (!st) return falha(Erro(st.error().tipo, "sem internet agora: tente quando a internet voltar"));
  // A 200 alone is not acceptance: with `Ok` false, `nomes` stays as it was and the answer's texts
  // become the error.
  if (*st == 200 && resp.Ok) {
    (void)mudarConfig([&](Config& cfg) {
      // An accepted link without a name in the answer leaves any earlier name in place.
      if (equipamento == 0)
        cfg.nomes.erase(chave);
      else if (!resp.Nome.empty())
        cfg.nomes[chave] = resp.Nome;
    });
    return resp.Texto;
  }
  // Trimming removes the joining space when one text is empty: "" and "já ligada" give "já
  // ligada".
  std::string texto(aparar(resp.Texto + " " + resp.Erro));
  if (texto.empty()) texto = "o portal não aceitou (" + std::to_string(*st) + ")";
  return falha(Erro::deStatus(*st, std::move(texto)));
}

}  // namespace zarvelo
