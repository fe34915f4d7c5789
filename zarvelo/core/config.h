#pragma once
// The configuration: one live Config per process, read from balanca.json at
// start and written back whole after every change. Read it only through
// copiaDaConfig; change it only through mudarConfig.

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/erro.h"

namespace zarvelo {

// A serial mode of the scale; one stop bit is implied.
struct Modo {
  int baud = 0;
  int bits = 0;
  std::string paridade;   // "E" even, "O" odd, anything else none
  bool continuo = false;  // the scale sends by itself and is only listened to
  static constexpr auto camposJson() {
    return std::tuple{campo("baud", &Modo::baud), campo("bits", &Modo::bits), campo("paridade", &Modo::paridade),
                      campo("continuo", &Modo::continuo)};
  }
  bool operator==(const Modo&) const = default;
};

struct ImpressoraCfg {
  std::string chave;
  std::string marca;
  std::string nome;
  std::string ip;
  int porta = 0;
  std::string serie;
  std::string senha;
  std::string camera;
  std::string mac;
  static constexpr auto camposJson() {
    return std::tuple{campo("chave", &ImpressoraCfg::chave), campo("marca", &ImpressoraCfg::marca),
                      campo("nome", &ImpressoraCfg::nome),   campo("ip", &ImpressoraCfg::ip),
                      campo("porta", &ImpressoraCfg::porta), campo("serie", &ImpressoraCfg::serie),
                      campo("senha", &ImpressoraCfg::senha), campo("camera", &ImpressoraCfg::camera),
                      campo("mac", &ImpressoraCfg::mac)};
  }
  bool operator==(const ImpressoraCfg&) const = default;
};

struct CameraCfg {
  std::string chave;
  std::string nome;
  std::string ip;
  int porta = 0;
  std::string usuario;
  std::string senha;
  std::string caminho;
  std::string mac;
  int girar = 0;
  std::string senha_tapo;
  static constexpr auto camposJson() {
    return std::tuple{campo("chave", &CameraCfg::chave),     campo("nome", &CameraCfg::nome),
                      campo("ip", &CameraCfg::ip),           campo("porta", &CameraCfg::porta),
                      campo("usuario", &CameraCfg::usuario), campo("senha", &CameraCfg::senha),
                      campo("caminho", &CameraCfg::caminho), campo("mac", &CameraCfg::mac),
                      campo("girar", &CameraCfg::girar),     campoOmitido("senha_tapo", &CameraCfg::senha_tapo)};
  }
  bool operator==(const CameraCfg&) const = default;
};

struct SegCfg {
  std::string ip;
  int porta = 0;
  std::string usuario;
  std::string senha;
  static constexpr auto camposJson() {
    return std::tuple{campo("ip", &SegCfg::ip), campo("porta", &SegCfg::porta), campo("usuario", &SegCfg::usuario),
                      campo("senha", &SegCfg::senha)};
  }
  bool operator==(const SegCfg&) const = default;
};

struct BambuDaConta {
  std::string serie;
  std::string nome;
  std::string codigo;
  static constexpr auto camposJson() {
    return std::tuple{campo("serie", &BambuDaConta::serie), campo("nome", &BambuDaConta::nome),
                      campo("codigo", &BambuDaConta::codigo)};
  }
  bool operator==(const BambuDaConta&) const = default;
};

struct RedeRegistrada {
  std::string ip;
  std::string mac;
  static constexpr auto camposJson() {
    return std::tuple{campo("ip", &RedeRegistrada::ip), campo("mac", &RedeRegistrada::mac)};
  }
  bool operator==(const RedeRegistrada&) const = default;
};

struct Config {
  std::string segredo;
  std::string porta;
  Modo modo;
  int casas = 0;
  std::string chave;
  std::string nome;
  std::string conta;
  int64_t balanca_id = 0;
  std::string balanca_nome;
  std::string balanca_ficha;
  bool balanca_tirada = false;
  std::string papel;
  std::vector<ImpressoraCfg> impressoras;
  bool farm_religar = false;
  std::string farm_desligada_em;
  std::vector<BambuDaConta> bambu_nuvem;
  std::vector<std::string> bambu_fora;
  int dias_de_detalhe = 0;
  std::map<std::string, std::string> localizacoes;
  std::map<std::string, std::string> nomes;
  std::vector<CameraCfg> cameras;
  std::vector<SegCfg> seguranca;
  std::map<std::string, RedeRegistrada> rede_da_nuvem;

  static constexpr auto camposJson() {
    return std::tuple{campo("segredo", &Config::segredo),
                      campo("porta", &Config::porta),
                      campo("modo", &Config::modo),
                      campo("casas", &Config::casas),
                      campo("chave", &Config::chave),
                      campo("nome", &Config::nome),
                      campo("conta", &Config::conta),
                      campo("balanca_id", &Config::balanca_id),
                      campo("balanca_nome", &Config::balanca_nome),
                      campo("balanca_ficha", &Config::balanca_ficha),
                      campo("balanca_tirada", &Config::balanca_tirada),
                      campo("papel", &Config::papel),
                      campo("impressoras", &Config::impressoras),
                      campo("farm_religar", &Config::farm_religar),
                      campo("farm_desligada_em", &Config::farm_desligada_em),
                      campo("bambu_nuvem", &Config::bambu_nuvem),
                      campo("bambu_fora", &Config::bambu_fora),
                      campo("dias_de_detalhe", &Config::dias_de_detalhe),
                      campo("localizacoes", &Config::localizacoes),
                      campo("nomes", &Config::nomes),
                      campo("cameras", &Config::cameras),
                      campo("seguranca", &Config::seguranca),
                      campo("rede_da_nuvem", &Config::rede_da_nuvem)};
  }
  bool operator==(const Config&) const = default;
};

// --- the store ---------------------------------------------------------------

std::string arquivoDaConfig();  // balanca.json in the data folder, decided at every call
void lerConfig();               // once, at start, before any other task
// Writes the live configuration. A failed write is logged (once while writes
// keep failing) and returned; the live configuration keeps the change either
// way, and the next change writes again. While writes are blocked (the file
// could not be read at start) nothing is written and the error says so.
Feito gravarConfig();
// Applies `mudar` to the live configuration under the configuration lock, then
// writes the file; the result is the write's. `mudar` must not call
// copiaDaConfig or mudarConfig.
Feito mudarConfig(const std::function<void(Config&)>& mudar);
Config copiaDaConfig();
// A number that changes whenever the live configuration does: what is made
// from it can be kept while the number stays.
uint64_t geracaoDaConfig();

// Sealed credentials that did not open on this computer, by field ("chave",
// "impressoras/<chave>/senha", "cameras/<chave>/senha_tapo",
// "seguranca/<ip>:<porta>/senha", "bambu_nuvem/<serie>/codigo"...). In memory
// the field is empty; while it stays empty the sealed text is written back as
// it was, so nothing is lost.
using SelosFechados = std::map<std::string, std::string>;

// The written form of a configuration, credentials sealed (what gravarConfig
// writes); an empty text when they could not be sealed (no machine key).
std::string textoDaConfig(const Config& c, const SelosFechados& fechados = {});
// Reads a configuration text, opening sealed credentials (those that do not
// open are left empty and, when asked, kept in `fechados`). The error, when
// any, is the parse error or the first field of the wrong type; the record is
// filled as far as it goes.
Feito configDoTexto(std::string_view texto, Config& c, SelosFechados* fechados = nullptr);

// For tests: forget the live configuration and the write block.
void reiniciarConfig();
// Whether writes are blocked until the next start (the file could not be read).
bool configTravada();

// --- copies --------------------------------------------------------------------

// Security devices + cameras + printers that are not Bambu.
int pesoDaConfig(const Config& c);
// Reads and parses one configuration file; ok is false when it cannot be read,
// is empty or blank, or does not parse.
std::pair<Config, bool> lerConfigDoArquivo(const std::string& caminho);
// The daily and before-empty copies; called by gravarConfig before each write.
void guardarCopiasDaConfig(const Config& aGravar);
// Every place where a copy of the configuration may lie, oldest copies first.
std::vector<std::string> configsGuardadas();

}  // namespace zarvelo
