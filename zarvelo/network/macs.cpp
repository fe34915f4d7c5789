/*
 * Joins the ARP view with the configuration to show which entries use each network card, and ties
 * an entry to a card chosen by hand. macsNaRede first calls acordarJunto, then reads the view and
 * a copy of the configuration and passes both to vizinhosDaVista. associarMAC goes the other way:
 * it normalizes the MAC, looks for its current address in the view and writes both inside
 * mudarConfig, with one path for cloud keys and another for printers and cameras.
 */
#include "zarvelo/network/macs.h"

#include <arpa/inet.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>

#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/network/identificar.h"
#include "zarvelo/network/rede.h"
#include "zarvelo/network/varredura.h"
#include "zarvelo/printers/nuvem_do_portal.h"

namespace zarvelo {

namespace {

const char* const macInvalido = "MAC inválido: são 12 letras e números, como 3C:52:A1:07:9E:B4";
const char* const semCadastro = "não achei esse cadastro (atualize a tela)";
const std::string prefixoDaNuvem = "nuvem-";

bool ehIPv4(const std::string& s) {
  in_addr a{};
  return ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// Screens that ask at the same time wait for the one sweep already running.
void acordarJunto() {
  static Mutex m;
  static std::shared_future<void> rodando GUARDED_BY(m);
  std::shared_future<void> minha;
  std::shared_ptr<std::promise<void>> eu;
  {
    Trava g(m);
    // The zero wait only polls: a new promise is made when no sweep was started yet or the last
    // one has finished. Its maker keeps it in `eu` and sweeps after the lock is released, so
    // callers arriving meanwhile can take the lock and share the future.
    if (!rodando.valid() || rodando.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      eu = std::make_shared<std::promise<void>>();
      rodando = eu->get_future().share();
    }
    minha = rodando;
  }
  if (eu) {
    acordarARP();
    eu->set_value();
  }
  minha.wait();
}

}  // namespace

Json vizinhosDaVista(const VistaARP& arp, const Config& config) {
  if (arp.empty()) return nullptr;
  std::map<std::string, std::vector<std::string>> nomes;
  for (const auto& p : config.impressoras)
    if (!p.mac.empty()) nomes[p.mac].push_back(p.nome);
  for (const auto& c : config.cameras)
    if (!c.mac.empty()) nomes[c.mac].push_back(c.nome);
  for (const auto& n : nuvemDoPortal()) {
    // Cloud printers keep their MAC under the prefixed key: `chave` "7" is looked up as "nuvem-7".
    auto it = config.rede_da_nuvem.find(prefixoDaNuvem + n.chave);
    if (it != config.rede_da_nuvem.end() && !it->second.mac.empty()) nomes[it->second.mac].push_back(n.nome);
  }
  std::vector<std::string> ips;
  for (const auto& [ip, mac] : arp) ips.push_back(ip);
  std::sort(ips.begin(), ips.end(), [](const std::string& a, const std::string& b) { return ipMenor(a, b); });
  Json lista = Json::array();
  for (const auto& ip : ips) {
    const std::string& mac = arp.at(ip);
    auto it = nomes.find(mac);
    lista.push_back({{"ip", ip},
                     {"mac", mac},
                     {"fabricante", fabricanteDoMAC(mac)},
                     {"usado_por", it == nomes.end() ? Json(nullptr) : Json(it->second)}});
  }
  return lista;
}

Json macsNaRede() {
  acordarJunto();
  const VistaARP arp = lerVistaARP();
  return vizinhosDaVista(arp, copiaDaConfig());
}

Resultado<std::string> associarMAC(const std::string& tipo, const std::string& chave, const std::string& mac,
                                   const std::string& ip) {
  std::string guardar;
  // A blank MAC is accepted and leaves `guardar` empty, which clears the stored one; text that is
  // not blank must normalize.
  if (!aparar(mac).empty()) {
    guardar = normalizarMAC(mac);
    if (guardar.empty()) return falha(macInvalido);
  }
  std::string achado;
  if (!guardar.empty()) {
    const auto redes = redesDoMAC();
    for (const auto& [onde, m] : lerVistaARP())
      if (m == guardar && naRede(onde, redes)) {
        achado = onde;
        break;
      }
  }

  if (comecaCom(chave, prefixoDaNuvem)) {
    std::string endereco = achado;
    if (endereco.empty()) {
      const std::string dado(aparar(ip));
      if (ehIPv4(dado)) endereco = dado;
    }
    const bool remover = guardar.empty() && endereco.empty();
    if (!remover) {
      // Only a record of a printer the portal lists: a made-up key would
      // grow the configuration with records nobody can see.
      const std::string resto = chave.substr(prefixoDaNuvem.size());
      const auto nuvem = nuvemDoPortal();
      if (std::none_of(nuvem.begin(), nuvem.end(), [&](const DaNuvem& n) { return n.chave == resto; }))
        return falha(semCadastro);
    }
    (void)mudarConfig([&](Config& c) {
      if (remover) {
        c.rede_da_nuvem.erase(chave);
        return;
      }
      auto& r = c.rede_da_nuvem[chave];
      r.mac = guardar;
      // With no address found or given, the one already stored stays.
      if (!endereco.empty()) r.ip = endereco;
    });
    return endereco;
  }

  const bool camera = tipo == "camera";
  bool achou = false;
  (void)mudarConfig([&](Config& c) {
    auto aplicar = [&](auto& lista) {
      for (auto& e : lista) {
        // There is no break after a match, so entries sharing a key all get the same MAC.
        if (e.chave != chave) continue;
        achou = true;
        e.mac = guardar;
        if (!achado.empty()) e.ip = achado;
      }
    };
    if (camera)
      aplicar(c.cameras);
    else
      aplicar(c.impressoras);
  });
  if (!achou) return falha(semCadastro);
  return achado;
}

}  // namespace zarvelo
