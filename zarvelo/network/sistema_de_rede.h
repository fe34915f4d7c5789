#pragma once
// What the operating system knows of this computer's networks: its
// interfaces and addresses, the ARP table, the default gateway, its own LAN
// address, the resolvers it asks, and the descriptor limit. The Linux form
// lives in sistema_de_rede_linux.cpp; each source can be replaced by a text
// or a path for tests.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zarvelo {

struct EnderecoDeInterface {
  std::string ip;   // "192.168.0.10", "fe80::1"
  int prefixo = 0;  // the mask's length in bits
  bool v6 = false;
  bool operator==(const EnderecoDeInterface&) const = default;
};

struct InterfaceDeRede {
  std::string nome;
  bool ativa = false;  // up and running
  bool loopback = false;
  std::vector<EnderecoDeInterface> enderecos;  // in the system's order
  bool operator==(const InterfaceDeRede&) const = default;
};

// Every interface with its IPv4 and IPv6 addresses, in the order the system
// lists them. Empty when the system cannot tell.
std::vector<InterfaceDeRede> interfacesDaRede();

// IPv4 address (dotted decimal) → MAC in the program's one form: six upper-case
// two-digit groups joined by ":". Incomplete and broadcast entries are left
// out; when an address shows twice the later line counts. Never fails: an
// unreadable table is empty.
std::map<std::string, std::string> tabelaARP();
std::map<std::string, std::string> tabelaARPDoArquivo(const std::string& caminho);
// The reading of the kernel's table text (/proc/net/arp).
std::map<std::string, std::string> lerTabelaARP(std::string_view texto);

// A MAC in the program's form from groups of one or two hex digits joined by
// ":" or "-"; empty when the text is not six such groups.
std::string macPadrao(std::string_view mac);

// The default IPv4 gateway, or empty when there is none. Of several default
// routes the one with the lowest metric counts (the one the kernel uses), the
// first listed among equals.
std::string gatewayPadrao();
std::string gatewayPadraoDoArquivo(const std::string& caminho);
// The reading of the kernel's routing table text (/proc/net/route), whose
// addresses are hexadecimal words in the machine's byte order.
std::string lerGatewayPadrao(std::string_view texto);

// This computer's address on the local network: the local end of a UDP
// socket aimed at a public address (nothing is sent), or "este-computador"
// when there is no route out.
std::string ipDaRede();

// The name servers this computer asks, in order (IPv4 and IPv6 texts).
std::vector<std::string> servidoresDeNomes();
std::vector<std::string> servidoresDeNomesDoArquivo(const std::string& caminho);
std::vector<std::string> lerServidoresDeNomes(std::string_view textoDoResolvConf);

// Raises the soft limit of open descriptors as far as the hard limit allows,
// so that a scan's many sockets do not run out. Returns the soft limit now.
long subirLimiteDeDescritores();

}  // namespace zarvelo
