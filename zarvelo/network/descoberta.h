#pragma once
// Three discovery exchanges of identification: the mDNS service browse (what
// each device announces about itself), the NetBIOS node-status query (a
// computer's NetBIOS name) and the reader of a UPnP description. Each gives
// short texts, valid UTF-8, that identification turns into facts and names.
//
// Nothing here reports an error: whatever fails only leaves its result empty.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zarvelo/core/prazo.h"
#include "zarvelo/network/mensagem_dns.h"

namespace zarvelo {

// IPv4 address of each device that answered → its service texts, at most 20
// distinct ones in the order received. Reads for 2.5 s.
std::map<std::string, std::vector<std::string>> servicosMDNS(const Prazo& prazo = {});

// The device's NetBIOS name, or empty; at most about 2.2 s, never past `prazo`.
std::string nomeNetBIOS(const std::string& ip, const Prazo& prazo = {});

// The one-line text of the UPnP description at `url` ("nome … · fabricante …"),
// or empty. The fetch is bounded by `prazo` and by the probe fetch's own 3 s.
std::string fichaUPnP(const Prazo& prazo, const std::string& url);

// --- the messages, for the exchanges above and their tests ----------------------

// The one browse message: 14 PTR questions, class IN with the unicast bit.
std::vector<uint8_t> perguntaDosServicos();
// The texts one mDNS message gives, answers first, then additional records.
std::vector<std::string> textosDoMDNS(const MensagemDNS& m);
// Adds the texts of one sender's message to its list: new texts only, at most
// 20, each shortened to 200 bytes.
void juntarTextosDoMDNS(std::vector<std::string>& lista, std::vector<std::string>& vistos,
                        const std::vector<std::string>& novos);

// The 50-byte node-status request for the name "*".
std::vector<uint8_t> pedidoNetBIOS();
// The first name of a node-status answer (bytes 57 to 71, trimmed), or empty
// when the answer holds fewer than 75 bytes.
std::string nomeDaRespostaNetBIOS(std::string_view resposta);

// The one-line text of a UPnP description document, or empty.
std::string lerFichaUPnP(std::string_view xml);

}  // namespace zarvelo
