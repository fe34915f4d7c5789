/*
 * Holds the one table that ties a brand key to its texts, default port and connector, plus the
 * lookups built on it. A printer's record names its brand: acharMarca finds the row, porta falls
 * back to that row's port, and hostEPorta hands the result to the address parser as the default.
 * limparLeitura stands apart and cleans a reading's texts in place.
 */
#include "zarvelo/printers/conectores.h"

#include "zarvelo/core/texto.h"
#include "zarvelo/printers/bambu_local.h"
#include "zarvelo/printers/creality.h"
#include "zarvelo/printers/flashforge.h"
#include "zarvelo/printers/klipper.h"
#include "zarvelo/printers/octoprint.h"

namespace zarvelo {

namespace {

// Declared before marcas, which keeps their addresses; they live as long as the process, so nobody
// frees a row's conector.
const klipper oKlipper;
const bambuLocal oBambu;
const creality oCreality;
const flashforge oFlashforge;
const octoprint oOctoprint;

}  // namespace

// The tests pin both the order and the positions of these rows, so a change here needs them
// updated.
const std::vector<Marca> marcas = {
    Marca{"klipper",
          "Klipper (Moonraker)",
          "Impressoras com Klipper e Moonraker: a mesma que abre o Fluidd ou o Mainsail.",
          7125,
          false,
          "Chave da API (se tiver)",
          {"Creality K1, K1 Max, K1C (com root)", "Creality K2 Plus", "Snapmaker U1", "Elegoo Neptune 4",
           "Voron, Sovol SV08, Qidi"},
          &oKlipper},
    Marca{"bambu",
          "Bambu Lab (rede local)",
          "Entra sozinha quando a conta Bambu está ligada no portal. À mão: a série e o código de acesso ficam na "
          "tela da impressora (Configurações › Rede). Não precisa do Modo LAN.",
          8883,
          true,
          "Código de acesso",
          {"A1, A1 mini", "P1S, P1P", "X1 Carbon, X1E", "H2D, H2S, P2S"},
          &oBambu},
    Marca{"creality",
          "Creality (sistema de fábrica)",
          "Creality com o sistema que vem de fábrica, sem root. Basta o IP: não pede senha nem chave.",
          9999,
          false,
          "",
          {"Creality K1, K1C, K1 Max, K1 SE", "Creality K2 Plus", "Creality Hi", "Ender-3 V3, V3 KE, V3 Plus"},
          &oCreality},
    Marca{"flashforge",
          "Flashforge",
          "Sem o Modo só na LAN (app Flash Maker ligado): deixe o código vazio - a Farm acompanha e pausa, continua e "
          "para pela porta 8899. Com o Modo só na LAN (Configurações › Rede), o código dali libera também mandar "
          "arquivo pela Fila.",
          8898,
          true,
          "Código de verificação",
          {"Adventurer 5M, 5M Pro", "AD5X"},
          &oFlashforge},
    Marca{"octoprint",
          "OctoPrint",
          "Qualquer impressora ligada a um OctoPrint (Raspberry). A chave fica em Configurações › API.",
          80,
          false,
          "Chave da API",
          {"Wondermaker, Ender, Anycubic Mega e outras Marlin pelo OctoPrint"},
          &oOctoprint},
};

// The text fields are listed by hand: a new string in LeituraDaImpressora or Rolo must be added
// here or it stays uncleaned.
void limparLeitura(LeituraDaImpressora& l) {
  for (std::string* t : {&l.sinal, &l.etapa, &l.arquivo, &l.erro, &l.modelo}) limparTextoDeFora(*t);
  if (l.rolos)
    for (Rolo& r : *l.rolos)
      for (std::string* t : {&r.cor, &r.tipo, &r.marca}) limparTextoDeFora(*t);
}

const Marca* acharMarca(std::string_view chave) {
  for (const Marca& m : marcas)
    if (m.chave == chave) return &m;
  return nullptr;
}

int porta(const ImpressoraCfg& impressora) {
  // With porta 0, octoprint gives 80; an unknown brand with porta 81 still gives 81, because the
  // table is not consulted.
  if (impressora.porta > 0) return impressora.porta;
  const Marca* m = acharMarca(impressora.marca);
  return m ? m->porta : 0;
}

Resultado<HostPorta> hostEPorta(const ImpressoraCfg& impressora) {
  return separarHostPorta(impressora.ip, porta(impressora));
}

}  // namespace zarvelo
