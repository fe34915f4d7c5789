// The network monitor on loopback: its forwarder in front of fake resolvers,
// what it records and how the writer stores it. The resolvers, the gateway and
// the interfaces are the test's own: nothing leaves this computer.

#include "zarvelo/network/dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <latch>
#include <optional>
#include <set>
#include <thread>

#include "testing/ambiente.h"
#include "testing/dns_falso.h"
#include "testing/esperar.h"
#include "testing/relogio_falso.h"
#include "testing/tomada.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/soquete.h"

namespace zarvelo {
namespace {

using namespace std::chrono_literals;
using teste::consultaDNS;
using teste::DnsFalso;
using teste::enderecoDaResposta;
using teste::idDe;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// What a client gets back within `limite`: the answer, or "" for none.
std::string perguntarUdp(int porta, const std::string& q, std::chrono::milliseconds limite = 2s) {
  auto u = conectarUdp("127.0.0.1", porta, Prazo::em(1s));
  if (!u || !u->enviar(q, Prazo::em(1s))) return "erro";
  auto r = u->receber(Prazo::em(limite));
  return r ? r->dados : "";
}

std::string quadro(std::string_view m) {
  std::string r;
  r += static_cast<char>(m.size() >> 8);
  r += static_cast<char>(m.size() & 0xFF);
  return r + std::string(m);
}

std::string perguntarTcp(Soquete& s, const std::string& q, std::chrono::milliseconds limite = 3s) {
  Prazo p = Prazo::em(limite);
  if (!s.escrever(quadro(q), p)) return "erro";
  auto n = s.lerExato(2, p);
  if (!n) return "";
  auto r = s.lerExato(static_cast<size_t>(static_cast<uint8_t>((*n)[0]) << 8 | static_cast<uint8_t>((*n)[1])), p);
  return r ? *r : "";
}

// A client socket bound to `de` (any address when empty) and connected to
// `para`: a UDP one only sees datagrams from the very address it asked.
class Cliente {
 public:
  Cliente(int tipo, const std::string& de, const std::string& para, int porta) {
    sockaddr_storage alvo{}, origem{};
    socklen_t n = 0, m = 0;
    if (!endereco(para, porta, alvo, n)) return;
    fd_ = ::socket(alvo.ss_family, tipo | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (!de.empty() && (!endereco(de, 0, origem, m) || ::bind(fd_, reinterpret_cast<sockaddr*>(&origem), m) != 0))
      fechar();
    else if (::connect(fd_, reinterpret_cast<sockaddr*>(&alvo), n) != 0)
      fechar();
  }
  ~Cliente() { fechar(); }
  Cliente(const Cliente&) = delete;
  Cliente& operator=(const Cliente&) = delete;
  bool aberto() const { return fd_ >= 0; }
  bool mandar(std::string_view dados) { return aberto() && ::send(fd_, dados.data(), dados.size(), MSG_NOSIGNAL) > 0; }
  // What came within `limite`: "" for nothing, "fim" for an orderly end, "erro" for a reset.
  std::string receber(std::chrono::milliseconds limite) {
    pollfd p{fd_, POLLIN, 0};
    if (!aberto() || ::poll(&p, 1, static_cast<int>(limite.count())) != 1) return "";
    char b[65536];
    ssize_t r = ::recv(fd_, b, sizeof b, 0);
    if (r == 0) return "fim";
    if (r < 0) return "erro";
    return std::string(b, static_cast<size_t>(r));
  }
  void fechar() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static bool endereco(const std::string& ip, int porta, sockaddr_storage& s, socklen_t& n) {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    auto* b = reinterpret_cast<sockaddr_in6*>(&s);
    if (inet_pton(AF_INET, ip.c_str(), &a->sin_addr) == 1) {
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(porta));
      n = sizeof *a;
      return true;
    }
    if (inet_pton(AF_INET6, ip.c_str(), &b->sin6_addr) == 1) {
      b->sin6_family = AF_INET6;
      b->sin6_port = htons(static_cast<uint16_t>(porta));
      n = sizeof *b;
      return true;
    }
    return false;
  }
  int fd_ = -1;
};

// Waits (really) until `cond` holds, at most `limite`.
template <class F>
bool ate(F cond, std::chrono::milliseconds limite = 3s) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (!cond())
    if (std::chrono::steady_clock::now() >= fim)
      return false;
    else
      std::this_thread::sleep_for(2ms);
  return true;
}

bool noDiario(std::string_view texto) {
  for (const auto& l : linhasDoDiario())
    if (l.find(texto) != std::string::npos) return true;
  return false;
}

class DNS : public ::testing::Test {
 protected:
  void SetUp() override {
    reiniciarODNS();
    limparDiario();
    usarRelogioParaTeste(&relogio);
    acima.nome("loja.exemplo.com.br", "10.1.2.3");
    acima.nome("video.exemplo.com", "10.1.2.4");
    ajustar([](AjustesDoDNS&) {});
  }
  void TearDown() override {
    reiniciarODNS();
    usarRelogioParaTeste(nullptr);
  }
  void ajustar(const std::function<void(AjustesDoDNS&)>& mudar) {
    AjustesDoDNS a;
    a.porta = porta;
    a.publicos = {acima.endereco()};
    a.gateway = [] { return std::string(); };
    a.eu = [] { return std::string("10.9.9.9"); };
    a.interfaces = [] { return std::vector<InterfaceDeRede>{}; };
    a.arp = [this] {
      std::lock_guard g(m);
      leiturasDoARP++;
      return arp;
    };
    a.liberar = [this] { liberacoes++; };
    a.banco = &loja;
    a.esperaUdp = 700ms;
    mudar(a);
    usarAjustesDoDNSParaTeste(std::move(a));
  }
  int64_t linhas(const std::string& onde = "1") {
    int64_t n = -1;
    (void)loja.usar([&](Conexao& c) {
      return c.consultar("SELECT count(*) FROM dns WHERE " + onde, {}, [&](const Linha& l) { n = l.inteiro(0); });
    });
    return n;
  }
  // Waits (really) until the store holds `n` rows.
  bool esperarLinhas(int64_t n, std::chrono::milliseconds limite = 5s) {
    const auto fim = std::chrono::steady_clock::now() + limite;
    while (linhas() != n)
      if (std::chrono::steady_clock::now() >= fim)
        return false;
      else
        std::this_thread::sleep_for(10ms);
    return true;
  }
  // The writer on this test's clock; the tick comes with relogio.avancar(2s).
  void escrever() {
    criarTabelasDNS();
    escritor = std::jthread([](std::stop_token st) { gravarDNS(st); });
    ASSERT_TRUE(relogio.esperarOciosos(1));
  }

  RelogioFalso relogio;
  teste::Ambiente ambiente;
  bancoLocal loja{ambiente.raiz() + "/farm.db"};
  DnsFalso acima;
  int porta = teste::portaLivre();
  std::mutex m;
  std::map<std::string, std::string> arp;
  int leiturasDoARP = 0;
  std::atomic<int> liberacoes{0};
  std::jthread escritor;
};

TEST(SiteDoNome, AsDuasOuTresUltimas) {
  struct Caso {
    const char* nome;
    const char* site;
  } casos[] = {
      {"exemplo.com", "exemplo.com"},
      {"www.exemplo.com", "exemplo.com"},
      {"a.b.exemplo.com", "exemplo.com"},
      {"www.loja.com.br", "loja.com.br"},
      {"com.br", "com.br"},
      {"x.y.bbc.co.uk", "bbc.co.uk"},
      {"www.exemplo.br", "exemplo.br"},
      {"cdn.app.br", "cdn.app.br"},
      {"a.b\\.c.exemplo.com", "exemplo.com"},
      {"a.tem\\.ponto.com", "tem\\.ponto.com"},
  };
  for (const auto& c : casos) EXPECT_EQ(siteDoNome(c.nome), c.site) << c.nome;
}

TEST(NomeDaConsulta, MinusculasSemPontoFinalComEscapes) {
  EXPECT_EQ(nomeDaConsulta(bytes(consultaDNS(1, "WWW.Exemplo.COM."))), "www.exemplo.com");
  // A label holding a dot, a backslash, a blank and a control byte.
  std::string q = consultaDNS(1, "x.com");
  std::string rotulo = std::string("a.b\\c d") + '\x07';
  q = q.substr(0, 12) + static_cast<char>(rotulo.size()) + rotulo + q.substr(12);
  EXPECT_EQ(nomeDaConsulta(bytes(q)), "a\\.b\\\\c\\032d\\007.x.com");
  // A compressed first name points into the header: not a name we record.
  std::string comprimida = consultaDNS(1, "x.com").substr(0, 12) + "\xC0\x04" + std::string("\0\x01\0\x01", 4);
  EXPECT_EQ(nomeDaConsulta(bytes(comprimida)), "");
  EXPECT_EQ(nomeDaConsulta(bytes(std::string("\x01\x02", 2))), "");
}

TEST(ClienteDaRedeLocal, LoopbackEAsRedesDasInterfaces) {
  std::vector<InterfaceDeRede> ifs = {
      {"eth0", true, false, {{"192.168.0.10", 24, false}, {"fd00:1::5", 64, true}}},
      {"wg0", true, false, {{"10.8.0.1", 30, false}}},
  };
  struct Caso {
    const char* ip;
    bool local;
  } casos[] = {
      {"127.0.0.1", true},          {"127.9.9.9", true},    {"::1", true},      {"192.168.0.200", true},
      {"::ffff:192.168.0.7", true}, {"192.168.1.7", false}, {"10.8.0.2", true}, {"10.8.0.5", false},
      {"fd00:1::abcd", true},       {"fd00:2::1", false},   {"8.8.8.8", false}, {"não é ip", false},
  };
  for (const auto& c : casos) EXPECT_EQ(clienteDaRedeLocal(c.ip, ifs), c.local) << c.ip;
}

TEST_F(DNS, OsResolvedoresDeCadaConsulta) {
  std::string gw;
  ajustar([&](AjustesDoDNS& a) {
    a.publicos = {"1.1.1.1", "[2606:4700::1111]:53", "127.0.0.1:5353"};
    a.gateway = [&] { return gw; };
  });
  EXPECT_EQ(dnsDeVerdade(), (std::vector<std::string>{"1.1.1.1:53", "[2606:4700::1111]:53", "127.0.0.1:5353"}));
  gw = "10.9.9.9";  // the gateway is this computer itself
  EXPECT_EQ(dnsDeVerdade().size(), 3u);
  gw = "10.9.9.1";
  EXPECT_EQ(dnsDeVerdade().front(), "10.9.9.1:53");
  gw = "fe80::1";
  EXPECT_EQ(dnsDeVerdade().front(), "[fe80::1]:53");
}

TEST(AjustesDoDNS, ResolvedoresPublicosDoAmbiente) {
  ::setenv("ZARVELO_DNS_PUBLICOS", " 10.77.0.1 ,127.0.0.1:5353,,", 1);
  reiniciarODNS();
  EXPECT_EQ(ajustesDoDNS().publicos, (std::vector<std::string>{"10.77.0.1", "127.0.0.1:5353"}));
  ::unsetenv("ZARVELO_DNS_PUBLICOS");
  reiniciarODNS();
  EXPECT_EQ(ajustesDoDNS().publicos.size(), 2u);
  EXPECT_EQ(ajustesDoDNS().porta, 53);
}

TEST_F(DNS, OQueSeAnota) {
  struct Caso {
    const char* nome;
    uint16_t tipo;
    bool anota;
  } casos[] = {
      {"exemplo.com", 1, true},    {"exemplo.com", 28, true},
      {"exemplo.com", 65, true},   {"exemplo.com", 15, false},
      {"impressora", 1, false},    {"k1.local", 1, false},
      {"pc.lan", 1, false},        {"roteador.home", 1, false},
      {"x.localdomain", 1, false}, {"4.3.2.1.in-addr.arpa", 1, false},
  };
  int n = 0;
  for (const auto& c : casos) {
    std::string cliente = "10.0.0." + std::to_string(++n) + ":5353";
    EXPECT_EQ(anotarDNS(cliente, bytes(consultaDNS(7, c.nome, c.tipo))), c.anota) << c.nome << " " << c.tipo;
  }
  EXPECT_EQ(totalDeConsultas(), 3);
  EXPECT_EQ(consultasNaFila(), 3u);
  EXPECT_FALSE(anotarDNS("10.0.0.1", bytes("lixo")));
}

TEST_F(DNS, UmRegistroPorMinutoPorClienteENome) {
  const std::string consulta = consultaDNS(1, "Loja.Exemplo.com.br.");
  auto q = bytes(consulta);
  EXPECT_TRUE(anotarDNS("10.0.0.5:1000", q));
  relogio.avancar(30s);
  EXPECT_FALSE(anotarDNS("10.0.0.5:1001", q));
  EXPECT_TRUE(anotarDNS("[fd00::5]:1001", q));  // another client
  relogio.avancar(40s);
  EXPECT_TRUE(anotarDNS("10.0.0.5:1002", q));  // 70 s after the first record
  EXPECT_EQ(totalDeConsultas(), 3);
}

TEST_F(DNS, EncaminhaPorUDPEPorTCP) {
  ligarDNS();
  ASSERT_TRUE(dnsLigado());
  EXPECT_EQ(liberacoes, 1);
  EXPECT_EQ(enderecoDaResposta(perguntarUdp(porta, consultaDNS(0x1234, "loja.exemplo.com.br"))), "10.1.2.3");

  auto s = discar("127.0.0.1", porta, Prazo::em(1s));
  ASSERT_TRUE(s);
  EXPECT_EQ(enderecoDaResposta(perguntarTcp(*s, consultaDNS(0x2345, "video.exemplo.com"))), "10.1.2.4");
  // One query per connection: the second is never read, and the connection ends.
  EXPECT_EQ(perguntarTcp(*s, consultaDNS(0x2346, "loja.exemplo.com.br")), "");
  EXPECT_EQ(acima.consultasUdp(), 1);
  EXPECT_EQ(acima.consultasTcp(), 1);
  EXPECT_EQ(totalDeConsultas(), 2);
  EXPECT_TRUE(noDiario("Monitor da rede ligado: este computador responde como DNS (porta 53)."));
}

TEST_F(DNS, RespostaDeOutraConsultaNaoPassa) {
  DnsFalso segundo;
  segundo.nome("loja.exemplo.com.br", "10.5.5.5");
  ajustar([&](AjustesDoDNS& a) { a.publicos = {acima.endereco(), segundo.endereco()}; });
  ligarDNS();
  ASSERT_TRUE(dnsLigado());
  // The wrong id and the wrong question come first; the real answer after them is taken.
  acima.jeito(DnsFalso::Jeito::falsifica);
  EXPECT_EQ(enderecoDaResposta(perguntarUdp(porta, consultaDNS(0x0101, "loja.exemplo.com.br"))), "10.1.2.3");
  // Only wrong answers: they are waited out and the next resolver answers.
  acima.jeito(DnsFalso::Jeito::so_falsifica);
  EXPECT_EQ(enderecoDaResposta(perguntarUdp(porta, consultaDNS(0x0202, "loja.exemplo.com.br"))), "10.5.5.5");
  EXPECT_EQ(segundo.consultasUdp(), 1);
}

TEST_F(DNS, NenhumResolvedorRespondeENadaVolta) {
  teste::Tomada recusa(teste::Tomada::recusa);
  ajustar([&](AjustesDoDNS& a) { a.publicos = {"127.0.0.1:" + std::to_string(recusa.porta())}; });
  ligarDNS();
  ASSERT_TRUE(dnsLigado());
  EXPECT_EQ(perguntarUdp(porta, consultaDNS(9, "loja.exemplo.com.br"), 1500ms), "");
  auto s = discar("127.0.0.1", porta, Prazo::em(1s));
  ASSERT_TRUE(s);
  EXPECT_EQ(perguntarTcp(*s, consultaDNS(10, "video.exemplo.com")), "");
  EXPECT_EQ(totalDeConsultas(), 2);  // recorded before forwarding, answered or not
}

TEST_F(DNS, PortaOcupadaDeixaDesligadoETentaDeNovo) {
  auto outro = abrirUdp("", porta);
  ASSERT_TRUE(outro);
  monitorAtender(true, {});
  ASSERT_TRUE(esperarConsultasDoDNS());
  EXPECT_FALSE(dnsLigado());
  auto e = estadoDoMonitor();
  EXPECT_EQ(e.erro.rfind("A porta 53 (DNS) está ocupada neste computador: ", 0), 0u) << e.erro;
  EXPECT_EQ(e.desde, Parede::time_point{});
  EXPECT_TRUE(noDiario("  Monitor da rede: A porta 53 (DNS) está ocupada neste computador: "));
  outro->fechar();
  monitorAtender(true, {});
  ASSERT_TRUE(esperarConsultasDoDNS());
  EXPECT_TRUE(dnsLigado());
  EXPECT_EQ(liberacoes, 2);
  EXPECT_EQ(estadoDoMonitor().erro, "");
  EXPECT_NE(estadoDoMonitor().desde, Parede::time_point{});
}

TEST_F(DNS, ParadaComConsultasNoAr) {
  ligarDNS();
  ASSERT_TRUE(dnsLigado());
  acima.jeito(DnsFalso::Jeito::segura);
  std::vector<std::thread> clientes;
  std::atomic<int> respondidas{0};
  for (int i = 0; i < 6; i++)
    clientes.emplace_back([&, i] {
      auto r = perguntarUdp(porta, consultaDNS(static_cast<uint16_t>(100 + i), "loja.exemplo.com.br"), 1500ms);
      if (!r.empty()) respondidas++;
    });
  ASSERT_TRUE(acima.esperarConsultas(6));
  const auto antes = std::chrono::steady_clock::now();
  monitorAtender(false, {});
  EXPECT_LT(std::chrono::steady_clock::now() - antes, 1s);
  EXPECT_FALSE(dnsLigado());
  EXPECT_TRUE(noDiario("  Monitor da rede desligado."));
  // The answers arrive after the stop: the tasks end without answering through the woken socket.
  acima.soltar();
  for (auto& c : clientes) c.join();
  EXPECT_EQ(respondidas, 0);
  EXPECT_TRUE(esperarConsultasDoDNS());
  // The port is free again once the last task let go.
  acima.jeito(DnsFalso::Jeito::responde);
  ligarDNS();
  ASSERT_TRUE(dnsLigado());
  EXPECT_EQ(enderecoDaResposta(perguntarUdp(porta, consultaDNS(0x77, "video.exemplo.com"))), "10.1.2.4");
}

// The answer that comes back on a connection whose query was already written.
std::string respostaTcp(Soquete& s, std::chrono::milliseconds limite = 3s) {
  Prazo p = Prazo::em(limite);
  auto n = s.lerExato(2, p);
  if (!n) return "";
  auto r = s.lerExato(static_cast<size_t>(static_cast<uint8_t>((*n)[0]) << 8 | static_cast<uint8_t>((*n)[1])), p);
  return r ? *r : "";
}

TEST_F(DNS, ParadaDeixaAsConsultasTcpTerminarem) {
  ligarDNS();
  ASSERT_TRUE(dnsLigado());
  acima.jeito(DnsFalso::Jeito::segura);
  // One query on its way to the upstream, and one connection that has not sent its query yet.
  auto perguntou = discar("127.0.0.1", porta, Prazo::em(1s));
  auto depois = discar("127.0.0.1", porta, Prazo::em(1s));
  ASSERT_TRUE(perguntou && depois);
  ASSERT_TRUE(perguntou->escrever(quadro(consultaDNS(0x0606, "loja.exemplo.com.br")), Prazo::em(1s)));
  ASSERT_TRUE(acima.esperarConsultas(1));
  ASSERT_TRUE(ate([] { return lugaresDoDNS().tcp == 2; }));

  desligarDNS();
  EXPECT_FALSE(dnsLigado());
  // Port 53 is let go at once: no new connection, and a start right away binds it again.
  EXPECT_FALSE(discar("127.0.0.1", porta, Prazo::em(1s)));
  ligarDNS();
  ASSERT_TRUE(dnsLigado());
  desligarDNS();

  acima.soltar();
  EXPECT_EQ(enderecoDaResposta(respostaTcp(*perguntou)), "10.1.2.3");
  EXPECT_EQ(enderecoDaResposta(perguntarTcp(*depois, consultaDNS(0x0707, "video.exemplo.com"))), "10.1.2.4");
  EXPECT_TRUE(esperarConsultasDoDNS());
  EXPECT_EQ(lugaresDoDNS(), LugaresDoDNS{});
}

TEST_F(DNS, RecusaSoComOCabecalhoPassaNaHora) {
  DnsFalso publico;
  publico.nome("loja.exemplo.com.br", "10.5.5.5");
  publico.nome("video.exemplo.com", "10.5.5.6");
  // Waits far longer than the clients do: only an answer taken at once reaches them.
  ajustar([&](AjustesDoDNS& a) {
    a.publicos = {acima.endereco(), publico.endereco()};
    a.esperaUdp = 30s;
    a.esperaTcp = 30s;
  });
  ligarDNS();
  ASSERT_TRUE(dnsLigado());
  acima.jeito(DnsFalso::Jeito::recusa_seca);
  const std::string udp = perguntarUdp(porta, consultaDNS(0x0303, "loja.exemplo.com.br"));
  auto s = discar("127.0.0.1", porta, Prazo::em(1s));
  ASSERT_TRUE(s);
  const std::string tcp = perguntarTcp(*s, consultaDNS(0x0404, "video.exemplo.com"));
  for (const auto& [r, id] : {std::pair{udp, 0x0303}, std::pair{tcp, 0x0404}}) {
    ASSERT_EQ(r.size(), 12u);
    EXPECT_EQ(idDe(r), id);
    EXPECT_EQ(r[3] & 0x0F, 5);  // REFUSED, as the router said it
  }
  EXPECT_EQ(publico.consultasUdp() + publico.consultasTcp(), 0);

  // The same bare header without an error code answers nothing: the next resolver does.
  ajustar([&](AjustesDoDNS& a) { a.publicos = {acima.endereco(), publico.endereco()}; });
  acima.jeito(DnsFalso::Jeito::vazio_seco);
  EXPECT_EQ(enderecoDaResposta(perguntarUdp(porta, consultaDNS(0x0505, "loja.exemplo.com.br"))), "10.5.5.5");
}

TEST_F(DNS, DesligarNaoEsperaPeloFirewall) {
  std::latch firewall(1), entrou(1);
  ajustar([&](AjustesDoDNS& a) {
    a.liberar = [&] {
      entrou.count_down();
      firewall.wait();
    };
  });
  monitorAtender(true, {});
  entrou.wait();
  monitorAtender(true, {});  // a start is running: no second one
  const auto antes = std::chrono::steady_clock::now();
  desligarDNS();
  (void)estadoDoMonitor();
  EXPECT_LT(std::chrono::steady_clock::now() - antes, 500ms);
  firewall.count_down();
  ASSERT_TRUE(esperarConsultasDoDNS());
  EXPECT_TRUE(dnsLigado());
}

TEST_F(DNS, EscritorGravaEmLotesComOMAC) {
  arp = {{"10.0.0.5", "3C:52:A1:07:9E:B4"}};
  escrever();
  // 500 queries are written at once, before any tick.
  for (int i = 0; i < 500; i++)
    ASSERT_TRUE(anotarDNS("10.0.0.5", bytes(consultaDNS(1, "n" + std::to_string(i) + ".Exemplo.com.br"))));
  ASSERT_TRUE(esperarLinhas(500));
  EXPECT_EQ(linhas("mac = '3C-52-A1-07-9E-B4' AND site = 'exemplo.com.br' AND ip = '10.0.0.5'"), 500);
  EXPECT_EQ(leiturasDoARP, 1);  // once per distinct client of the batch
  // A single query waits for the tick.
  ASSERT_TRUE(anotarDNS("10.0.0.6", bytes(consultaDNS(1, "www.video.exemplo.com"))));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(linhas(), 500);
  relogio.avancar(2s);
  ASSERT_TRUE(esperarLinhas(501));
  // 2025-03-05 17:07:09 UTC is 14:07:09 in the farm's zone.
  EXPECT_EQ(
      linhas("ip = '10.0.0.6' AND mac = '' AND dia = '2025-03-05' AND site = 'exemplo.com' AND "
             "nome = 'www.video.exemplo.com' AND t = " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(agora().time_since_epoch()).count() - 2)),
      1);
}

TEST_F(DNS, LojaCheiaNaoPrendeOEscritor) {
  escrever();
  ASSERT_TRUE(loja.usar([](Conexao& c) { return c.exec("PRAGMA max_page_count = 1"); }));
  // Hold the page count where it is now: inserts fail with SQLITE_FULL.
  int64_t paginas = 0;
  ASSERT_TRUE(loja.usar([&](Conexao& c) {
    return c.consultar("PRAGMA page_count", {}, [&](const Linha& l) { paginas = l.inteiro(0); });
  }));
  ASSERT_TRUE(loja.usar([&](Conexao& c) { return c.exec("PRAGMA max_page_count = " + std::to_string(paginas)); }));
  for (int i = 0; i < 1500; i++)
    anotarDNS("10.0.0.5", bytes(consultaDNS(1, "um-nome-bem-comprido-para-encher-" + std::to_string(i) + ".com")));
  for (int i = 0; i < 3; i++) {
    relogio.avancar(2s);
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_LT(linhas(), 1500);
  bool dentro = true;
  ASSERT_TRUE(loja.usar([&](Conexao& c) {
    dentro = c.emTransacao();
    return c.exec("PRAGMA max_page_count = 100000");
  }));
  EXPECT_FALSE(dentro);
  // The writer asleep again first: a tick that comes while it still writes is not one it waits for.
  ASSERT_TRUE(relogio.esperarOciosos(1));
  const int64_t antes = linhas();
  anotarDNS("10.0.0.9", bytes(consultaDNS(1, "depois.exemplo.com")));
  relogio.avancar(2s);
  EXPECT_TRUE(esperarLinhas(antes + 1));
}

TEST_F(DNS, LoteQueNaoEntraFicaContadoENoDiario) {
  escrever();
  // A deferred foreign key that the rows break makes the commit itself fail, once.
  for (const char* sql : {"PRAGMA foreign_keys = ON", "CREATE TABLE pai (id INTEGER PRIMARY KEY)",
                          "CREATE TABLE filho (p INTEGER REFERENCES pai (id) DEFERRABLE INITIALLY DEFERRED)",
                          "CREATE TRIGGER quebra AFTER INSERT ON dns BEGIN INSERT INTO filho VALUES (1); END"})
    ASSERT_TRUE(loja.usar([&](Conexao& c) { return c.exec(sql); })) << sql;
  for (int i = 0; i < 3; i++) anotarDNS("10.0.0.5", bytes(consultaDNS(1, "n" + std::to_string(i) + ".exemplo.com")));
  relogio.avancar(2s);
  const auto fim = std::chrono::steady_clock::now() + 5s;
  while (consultasPerdidas() == 0 && std::chrono::steady_clock::now() < fim) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(consultasPerdidas(), 3);
  // The count goes up before the journal line is written.
  EXPECT_TRUE(teste::esperarQue([] { return noDiario("  Banco local: "); }));
  EXPECT_FALSE(noDiario("Monitor da rede: "));
  EXPECT_EQ(linhas(), 0);
  // The next batch goes in as usual.
  ASSERT_TRUE(loja.usar([](Conexao& c) { return c.exec("DROP TRIGGER quebra"); }));
  ASSERT_TRUE(relogio.esperarOciosos(1));
  anotarDNS("10.0.0.5", bytes(consultaDNS(1, "depois.exemplo.com")));
  relogio.avancar(2s);
  EXPECT_TRUE(esperarLinhas(1));
  EXPECT_EQ(consultasPerdidas(), 3);
}

TEST_F(DNS, OEscritorDoProcessoComecaNaPrimeiraConsulta) {
  criarTabelasDNS();
  {
    std::stop_source parar;
    std::optional<EscritorDoDNS> e(std::in_place, parar.get_token());
    EXPECT_FALSE(EscritorDoDNS::rodando());
    EXPECT_TRUE(anotarDNS("10.0.0.5", bytes(consultaDNS(1, "loja.exemplo.com.br"))));
    EXPECT_TRUE(EscritorDoDNS::rodando());
    ASSERT_TRUE(relogio.esperarOciosos(1));
    relogio.avancar(2s);
    EXPECT_TRUE(esperarLinhas(1));
    parar.request_stop();
    e.reset();
    EXPECT_FALSE(EscritorDoDNS::rodando());
  }
  // With none, a query waits in the queue; the next writer starts for it at once.
  EXPECT_TRUE(anotarDNS("10.0.0.6", bytes(consultaDNS(2, "loja.exemplo.com.br"))));
  EXPECT_FALSE(EscritorDoDNS::rodando());
  EXPECT_EQ(consultasNaFila(), 1u);
  std::stop_source parar;
  EscritorDoDNS e(parar.get_token());
  EXPECT_TRUE(EscritorDoDNS::rodando());
  ASSERT_TRUE(relogio.esperarOciosos(1));
  relogio.avancar(2s);
  EXPECT_TRUE(esperarLinhas(2));
  parar.request_stop();
}

TEST_F(DNS, LoteDaLojaFechadaTemTeto) {
  // A store whose folder does not exist yet cannot open.
  bancoLocal fechada(ambiente.raiz() + "/ainda-nao/farm.db");
  ajustar([&](AjustesDoDNS& a) { a.banco = &fechada; });
  escritor = std::jthread([](std::stop_token st) { gravarDNS(st); });
  ASSERT_TRUE(relogio.esperarOciosos(1));
  auto encher = [&](int de, int ate) {
    for (int i = de; i < ate; i++)
      anotarDNS("10.0.0." + std::to_string(i % 200), bytes(consultaDNS(1, "n" + std::to_string(i) + ".com")));
  };
  encher(0, 15000);
  relogio.avancar(2s);
  ASSERT_TRUE(relogio.esperarOciosos(1));
  while (consultasNaFila() > 0) std::this_thread::sleep_for(5ms);
  encher(15000, 30000);
  relogio.avancar(2s);
  ASSERT_TRUE(relogio.esperarOciosos(1));
  while (consultasNaFila() > 0) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(consultasPerdidas(), 10000);
  EXPECT_EQ(totalDeConsultas(), 30000);
  // The store opens: the 20,000 newest go in, batch after batch, and only
  // then does the writer sleep again, however long the batches take on a
  // busy machine (the limit is only against a hang).
  std::filesystem::create_directories(ambiente.raiz() + "/ainda-nao");
  relogio.avancar(2s);
  ASSERT_TRUE(relogio.esperarOciosos(1, 120s));
  int64_t n = 0;
  (void)fechada.usar([&](Conexao& c) {
    return c.consultar("SELECT count(*) FROM dns", {}, [&](const Linha& l) { n = l.inteiro(0); });
  });
  EXPECT_EQ(n, 20000);
  int64_t antigos = -1;
  (void)fechada.usar([&](Conexao& c) {
    return c.consultar("SELECT count(*) FROM dns WHERE nome = 'n9999.com'", {},
                       [&](const Linha& l) { antigos = l.inteiro(0); });
  });
  EXPECT_EQ(antigos, 0);
  escritor = {};
  ajustar([](AjustesDoDNS&) {});
}

// Short upstream waits, so that a failure's time-out passes within the test.
void esperasCurtas(AjustesDoDNS& a) {
  a.esperaUdp = 100ms;
  a.conectarTcp = 100ms;
  a.esperaTcp = 100ms;
}

TEST_F(DNS, OsLugaresVoltamDepoisDeCadaFalha) {
  teste::Tomada recusa(teste::Tomada::recusa);
  struct Caso {
    const char* nome;
    DnsFalso::Jeito jeito;
    std::function<void(AjustesDoDNS&)> mudar;
  } casos[] = {
      {"resolvedor mudo", DnsFalso::Jeito::mudo, {}},
      {"resolvedor recusa", DnsFalso::Jeito::responde,
       [&](AjustesDoDNS& a) { a.publicos = {"127.0.0.1:" + std::to_string(recusa.porta())}; }},
      {"resolvedor manda lixo", DnsFalso::Jeito::lixo, {}},
      {"resolvedor reseta", DnsFalso::Jeito::reseta, {}},
      {"exceção dentro da consulta", DnsFalso::Jeito::responde,
       [](AjustesDoDNS& a) { a.gateway = []() -> std::string { throw std::runtime_error("rota ilegível"); }; }},
  };
  ligarDNS();
  ASSERT_TRUE(dnsLigado());
  uint16_t id = 0x500;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    ajustar([&](AjustesDoDNS& a) {
      esperasCurtas(a);
      if (c.mudar) c.mudar(a);
    });
    acima.jeito(c.jeito);
    EXPECT_EQ(perguntarUdp(porta, consultaDNS(++id, "loja.exemplo.com.br"), 400ms), "");
    auto s = discar("127.0.0.1", porta, Prazo::em(1s));
    ASSERT_TRUE(s);
    EXPECT_EQ(perguntarTcp(*s, consultaDNS(++id, "video.exemplo.com"), 2s), "");
    EXPECT_TRUE(esperarConsultasDoDNS(2s));
    EXPECT_EQ(lugaresDoDNS(), LugaresDoDNS{});
    // And the monitor still serves.
    acima.jeito(DnsFalso::Jeito::responde);
    ajustar([](AjustesDoDNS&) {});
    EXPECT_EQ(enderecoDaResposta(perguntarUdp(porta, consultaDNS(++id, "loja.exemplo.com.br"))), "10.1.2.3");
  }
  EXPECT_TRUE(noDiario("Monitor da rede: uma consulta falhou: rota ilegível"));
  EXPECT_EQ(lugaresDoDNS(), LugaresDoDNS{});
}

TEST_F(DNS, ListaTrocadaNoMeioDaConsulta) {
  ligarDNS();
  ASSERT_TRUE(dnsLigado());
  acima.jeito(DnsFalso::Jeito::segura);
  std::string udp, tcp;
  std::thread u([&] { udp = perguntarUdp(porta, consultaDNS(0x601, "loja.exemplo.com.br"), 3s); });
  std::thread t([&] {
    auto s = discar("127.0.0.1", porta, Prazo::em(1s));
    if (s) tcp = perguntarTcp(*s, consultaDNS(0x602, "video.exemplo.com"), 3s);
  });
  ASSERT_TRUE(acima.esperarConsultas(2));
  // Another upstream list while both wait on the first: the next query takes the new one.
  DnsFalso outro;
  outro.nome("loja.exemplo.com.br", "10.5.5.5");
  ajustar([&](AjustesDoDNS& a) { a.publicos = {outro.endereco()}; });
  EXPECT_EQ(enderecoDaResposta(perguntarUdp(porta, consultaDNS(0x603, "loja.exemplo.com.br"))), "10.5.5.5");
  EXPECT_EQ(lugaresDoDNS(), (LugaresDoDNS{1, 1}));
  acima.soltar();
  u.join();
  t.join();
  EXPECT_EQ(enderecoDaResposta(udp), "10.1.2.3");
  EXPECT_EQ(enderecoDaResposta(tcp), "10.1.2.4");
  EXPECT_TRUE(esperarConsultasDoDNS(2s));
  EXPECT_EQ(lugaresDoDNS(), LugaresDoDNS{});
}

TEST_F(DNS, CadaConsultaSobeDeUmaPortaNova) {
  // The answers are held upstream until the whole burst arrived, which on a
  // busy machine can take longer than a short upstream wait: the forwarder
  // must not give up on a query the test is sure to answer.
  ajustar([](AjustesDoDNS& a) { a.esperaUdp = 60s; });
  ligarDNS();
  ASSERT_TRUE(dnsLigado());
  // Bursts held upstream until all of each is in flight, so that the later ones take
  // sockets the loop opened ahead of need: no two queries in the air share a port.
  Cliente c(SOCK_DGRAM, "", "127.0.0.1", porta);
  for (int rodada = 0; rodada < 4; rodada++) {
    SCOPED_TRACE(rodada);
    acima.jeito(DnsFalso::Jeito::segura);
    for (int i = 0; i < 30; i++) c.mandar(consultaDNS(static_cast<uint16_t>(rodada * 100 + i), "loja.exemplo.com.br"));
    ASSERT_TRUE(acima.esperarConsultas((rodada + 1) * 30));
    const std::vector<int> portas = acima.portasUdp();
    EXPECT_EQ(std::set<int>(portas.end() - 30, portas.end()).size(), 30u);
    acima.soltar();
    int respostas = 0;
    for (int i = 0; i < 30; i++) respostas += enderecoDaResposta(c.receber(10s)) == "10.1.2.3";
    EXPECT_EQ(respostas, 30);
  }
  // A new upstream gets none of the sockets made for the old one.
  DnsFalso outro;
  outro.nome("loja.exemplo.com.br", "10.5.5.5");
  ajustar([&](AjustesDoDNS& a) { a.publicos = {outro.endereco()}; });
  for (int i = 0; i < 30; i++) c.mandar(consultaDNS(static_cast<uint16_t>(900 + i), "loja.exemplo.com.br"));
  int respostas = 0;
  for (int i = 0; i < 30; i++) respostas += enderecoDaResposta(c.receber(10s)) == "10.5.5.5";
  EXPECT_EQ(respostas, 30);
  EXPECT_EQ(acima.consultasUdp(), 120);
  EXPECT_TRUE(esperarConsultasDoDNS(2s));
  EXPECT_EQ(lugaresDoDNS(), LugaresDoDNS{});
}

TEST_F(DNS, RespondeDoEnderecoPerguntado) {
  ligarDNS();
  ASSERT_TRUE(dnsLigado());
  uint16_t id = 0x700;
  for (const char* para : {"127.0.0.1", "127.0.0.2", "127.0.0.53", "::1"}) {
    SCOPED_TRACE(para);
    Cliente u(SOCK_DGRAM, "", para, porta);
    if (!u.aberto() && std::string_view(para) == "::1") continue;  // no IPv6 here
    ASSERT_TRUE(u.mandar(consultaDNS(++id, "loja.exemplo.com.br")));
    EXPECT_EQ(enderecoDaResposta(u.receber(1s)), "10.1.2.3");
    auto s = discar(para, porta, Prazo::em(1s));
    ASSERT_TRUE(s);
    EXPECT_EQ(enderecoDaResposta(perguntarTcp(*s, consultaDNS(++id, "video.exemplo.com"))), "10.1.2.4");
  }
}

TEST_F(DNS, ClienteTcpQueEscreveAosPedacos) {
  ligarDNS();
  ASSERT_TRUE(dnsLigado());
  struct Caso {
    const char* nome;
    std::vector<std::string> escritas;
  } casos[] = {
      {"duas consultas em duas escritas",
       {quadro(consultaDNS(0x801, "loja.exemplo.com.br")), quadro(consultaDNS(0x802, "video.exemplo.com"))}},
      {"uma consulta em três escritas",
       {quadro(consultaDNS(0x801, "loja.exemplo.com.br")).substr(0, 1),
        quadro(consultaDNS(0x801, "loja.exemplo.com.br")).substr(1, 9),
        quadro(consultaDNS(0x801, "loja.exemplo.com.br")).substr(10)}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    Cliente t(SOCK_STREAM, "", "127.0.0.1", porta);
    for (const auto& e : c.escritas) {
      ASSERT_TRUE(t.mandar(e));
      std::this_thread::sleep_for(20ms);
    }
    // The first answer, whole, and then an orderly end, not a reset.
    std::string r;
    auto falta = [&] {
      return r.size() < 2 || r.size() < 2u + (static_cast<uint8_t>(r[0]) << 8 | static_cast<uint8_t>(r[1]));
    };
    for (std::string parte; falta(); r += parte) {
      parte = t.receber(2s);
      if (parte.empty() || parte == "fim" || parte == "erro") break;
    }
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(idDe(r.substr(2)), 0x801);
    EXPECT_EQ(enderecoDaResposta(r.substr(2)), "10.1.2.3");
    EXPECT_EQ(t.receber(2s), "fim");
  }
  EXPECT_EQ(acima.consultasTcp(), 2);
}

TEST_F(DNS, UmClienteNaoTomaOsLugaresDosOutros) {
  acima.calar(".mudo.exemplo.com");
  ajustar([](AjustesDoDNS& a) { a.esperaUdp = 3s; });
  ligarDNS();
  ASSERT_TRUE(dnsLigado());
  // UDP: one host asks names that no upstream answers, more than all the places.
  Cliente inundador(SOCK_DGRAM, "127.0.0.3", "127.0.0.1", porta);
  int n = 0;
  auto inundar = [&](int quantas) {
    for (int i = 0; i < quantas; i++) inundador.mandar(consultaDNS(1, "n" + std::to_string(n++) + ".mudo.exemplo.com"));
  };
  for (int i = 0; i < 12; i++) {
    inundar(50);
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(ate([] { return lugaresDoDNS().udp > 0; }));
  Cliente normal(SOCK_DGRAM, "127.0.0.2", "127.0.0.1", porta);
  int respondidas = 0;
  for (int i = 0; i < 40; i++) {
    inundar(20);
    normal.mandar(consultaDNS(static_cast<uint16_t>(0x900 + i), "loja.exemplo.com.br"));
    if (enderecoDaResposta(normal.receber(300ms)) == "10.1.2.3") respondidas++;
  }
  EXPECT_GE(respondidas, 38);
  EXPECT_LE(lugaresDoDNS().udp, 65);

  // TCP: every place held by idle connections of several hosts, and one host
  // opening more than its share; a new client still gets its answer.
  std::vector<std::unique_ptr<Cliente>> ociosas;
  for (int h = 10; h < 18; h++)
    for (int i = 0; i < 16; i++)
      ociosas.push_back(std::make_unique<Cliente>(SOCK_STREAM, "127.0.0." + std::to_string(h), "127.0.0.1", porta));
  ASSERT_TRUE(ate([] { return lugaresDoDNS().tcp == 128; }));
  for (int i = 0; i < 30; i++)
    ociosas.push_back(std::make_unique<Cliente>(SOCK_STREAM, "127.0.0.3", "127.0.0.1", porta));
  ASSERT_TRUE(ate([&] { return acima.consultasTcp() == 0 && lugaresDoDNS().tcp == 128; }));
  auto s = discar("127.0.0.1", porta, Prazo::em(1s));
  ASSERT_TRUE(s);
  EXPECT_EQ(enderecoDaResposta(perguntarTcp(*s, consultaDNS(0x9FF, "video.exemplo.com"))), "10.1.2.4");
  // The first idle connection was the one dropped for it, in order.
  EXPECT_EQ(ociosas.front()->receber(1s), "fim");
  EXPECT_LE(lugaresDoDNS().tcp, 128);
}

TEST_F(DNS, AnotaAntesDeOlharOsLugares) {
  acima.jeito(DnsFalso::Jeito::mudo);
  ajustar([](AjustesDoDNS& a) { a.esperaUdp = 3s; });
  ligarDNS();
  ASSERT_TRUE(dnsLigado());
  Cliente c(SOCK_DGRAM, "127.0.0.2", "127.0.0.1", porta);
  int n = 0;
  for (int vez = 0; vez < 20; vez++) {
    for (int i = 0; i < 50; i++) c.mandar(consultaDNS(1, "n" + std::to_string(n++) + ".exemplo.com"));
    ASSERT_TRUE(ate([&] { return totalDeConsultas() == n; })) << totalDeConsultas() << " of " << n;
  }
  EXPECT_EQ(consultasNaFila(), 1000u);
  EXPECT_EQ(lugaresDoDNS().udp, 64);  // one client's share; the rest were recorded and dropped
}

TEST_F(DNS, EnxurradaNaoCriaFios) {
  ligarDNS();
  ASSERT_TRUE(dnsLigado());
  ASSERT_EQ(enderecoDaResposta(perguntarUdp(porta, consultaDNS(1, "loja.exemplo.com.br"))), "10.1.2.3");
  const int antes = teste::fiosDoProcesso();
  std::vector<std::unique_ptr<Cliente>> clientes;
  for (int i = 2; i < 6; i++)
    clientes.push_back(std::make_unique<Cliente>(SOCK_DGRAM, "127.0.0." + std::to_string(i), "127.0.0.1", porta));
  int menor = antes, maior = antes;
  for (int i = 0; i < 100000; i++) {
    clientes[i % clientes.size()]->mandar(
        consultaDNS(static_cast<uint16_t>(i), "f" + std::to_string(i) + ".enxurrada.com"));
    if (i % 5000 == 0) {
      menor = std::min(menor, teste::fiosDoProcesso());
      maior = std::max(maior, teste::fiosDoProcesso());
    }
  }
  EXPECT_TRUE(esperarConsultasDoDNS());
  menor = std::min(menor, teste::fiosDoProcesso());
  maior = std::max(maior, teste::fiosDoProcesso());
  EXPECT_LE(maior - antes, 2);
  EXPECT_LE(antes - menor, 2);
  EXPECT_GT(totalDeConsultas(), 0);
  EXPECT_LE(consultasNaFila(), 20000u);  // the record queue keeps its bound
  EXPECT_EQ(lugaresDoDNS(), LugaresDoDNS{});
  // The monitor still answers. Through a resolver of its own: the first may still
  // be reading its backlog of the flood, however long that takes on a busy machine.
  DnsFalso outro;
  outro.nome("video.exemplo.com", "10.1.2.4");
  ajustar([&](AjustesDoDNS& a) { a.publicos = {outro.endereco()}; });
  EXPECT_EQ(enderecoDaResposta(perguntarUdp(porta, consultaDNS(2, "video.exemplo.com"))), "10.1.2.4");
}

}  // namespace
}  // namespace zarvelo
