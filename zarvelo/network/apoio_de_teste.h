#pragma once
// What the network tests share: the captured DNS messages, scripted answers
// of the fake HTTP server and a device the fingerprints could not place.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/portal_falso.h"
#include "zarvelo/network/achada.h"

namespace zarvelo::teste {

inline std::string pastaDasMensagensDNS() {
  const char* fontes = std::getenv("ZARVELO_FONTES");
  return std::string(fontes ? fontes : ".") + "/zarvelo/network/testdata/dns";
}

inline std::vector<uint8_t> mensagemDNS(const std::string& nome) {
  std::ifstream f(pastaDasMensagensDNS() + "/" + nome, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline RespostaFalsa resposta(int status, std::string corpo, std::string tipo) {
  RespostaFalsa r;
  r.status = status;
  r.corpo = std::move(corpo);
  r.tipo = std::move(tipo);
  return r;
}

inline Achada achadaDesconhecida(std::string ip) {
  Achada a;
  a.ip = std::move(ip);
  a.marca = marcaDesconhecida;
  a.marca_nome = nomeDeMarcaDesconhecida;
  return a;
}

}  // namespace zarvelo::teste
