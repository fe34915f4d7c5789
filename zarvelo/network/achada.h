#pragma once
// The records every stage of the network scan shares: one found device and
// the labelled facts about it that the screens show.

#include <string>
#include <tuple>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {

struct Fato {
  std::string rotulo;
  std::string valor;
  static constexpr auto camposJson() {
    return std::tuple{campo("rotulo", &Fato::rotulo), campo("valor", &Fato::valor)};
  }
  bool operator==(const Fato&) const = default;
};

struct Achada {
  std::string ip;
  std::string marca;       // a key of the brands table, or camera, elegoo_sdcp, desconhecida
  std::string marca_nome;  // the brand's display name
  std::string nome;
  std::string modelo;
  std::string serie;
  int porta = 0;
  std::string nota;
  std::string cadastrada;
  bool na_nuvem = false;
  std::string nome_nuvem;
  std::string conta;
  std::string mac;
  std::string fabricante;
  std::string nome_na_rede;
  std::string anuncia;
  std::vector<int> portas;
  std::vector<Fato> detalhes;
  static constexpr auto camposJson() {
    return std::tuple{campo("ip", &Achada::ip),
                      campo("marca", &Achada::marca),
                      campo("marca_nome", &Achada::marca_nome),
                      campo("nome", &Achada::nome),
                      campo("modelo", &Achada::modelo),
                      campo("serie", &Achada::serie),
                      campo("porta", &Achada::porta),
                      campo("nota", &Achada::nota),
                      campo("cadastrada", &Achada::cadastrada),
                      campo("na_nuvem", &Achada::na_nuvem),
                      campo("nome_nuvem", &Achada::nome_nuvem),
                      campo("conta", &Achada::conta),
                      campo("mac", &Achada::mac),
                      campo("fabricante", &Achada::fabricante),
                      campo("nome_na_rede", &Achada::nome_na_rede),
                      campo("anuncia", &Achada::anuncia),
                      campo("portas", &Achada::portas),
                      campo("detalhes", &Achada::detalhes)};
  }
};

// Every text of a finding as the screens, the store and the portal take it
// (core's `textoDeFora`): whatever a device answered, cut short and without
// control characters.
inline void limparAchada(Achada& a) {
  for (std::string* t : {&a.ip, &a.marca, &a.marca_nome, &a.nome, &a.modelo, &a.serie, &a.nota, &a.cadastrada,
                         &a.nome_nuvem, &a.conta, &a.mac, &a.fabricante, &a.nome_na_rede, &a.anuncia})
    limparTextoDeFora(*t);
  for (Fato& f : a.detalhes) {
    limparTextoDeFora(f.rotulo);
    limparTextoDeFora(f.valor);
  }
}

// What the fingerprints give a device they cannot place.
inline constexpr const char* marcaDesconhecida = "desconhecida";
inline constexpr const char* nomeDeMarcaDesconhecida = "Não reconhecida";

}  // namespace zarvelo
