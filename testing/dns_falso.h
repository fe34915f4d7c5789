#pragma once
// A fake DNS resolver on loopback (UDP and TCP on one port) for the network
// monitor's tests, and the raw messages those tests send. Messages are put
// together here byte by byte, apart from the program's own codec.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zarvelo::teste {

// A query with one question (class IN, recursion desired).
std::string consultaDNS(uint16_t id, std::string_view nome, uint16_t tipo = 1);
// The answer to `consulta`: the same id and question, and one A record when `ipv4` is given.
std::string respostaDNS(std::string_view consulta, std::string_view ipv4 = {});
// The first A record's address of an answer ("" when none), and its id.
std::string enderecoDaResposta(std::string_view resposta);
uint16_t idDe(std::string_view mensagem);

class DnsFalso {
 public:
  enum class Jeito {
    responde,      // answers at once
    falsifica,     // first an answer with another id, then one for another question, then the real one
    so_falsifica,  // only the two wrong answers
    segura,        // waits for soltar() before answering
    mudo,          // reads and never answers; TCP connections are held open
    lixo,          // junk: short and full-size datagrams; over TCP a full length of junk, then the close
    reseta,        // TCP: reads the query and resets the connection; UDP: silent
    recusa_seca,   // a bare header with the query's id: REFUSED, no question section
    vazio_seco,    // the same bare header with no error code
  };
  // `endereco` is a loopback address or one of a test network's own; port 0 takes a free one.
  explicit DnsFalso(std::string endereco = "127.0.0.1", int porta = 0);
  ~DnsFalso();
  DnsFalso(const DnsFalso&) = delete;
  DnsFalso& operator=(const DnsFalso&) = delete;

  int porta() const { return porta_; }
  std::string endereco() const;  // "127.0.0.1:porta"
  void jeito(Jeito j);
  void nome(const std::string& nome, const std::string& ipv4);  // names not given answer NXDOMAIN
  // Names ending with `sufixo` are never answered, whatever the way.
  void calar(const std::string& sufixo);
  void soltar();
  int consultasUdp() const { return udp_.load(); }
  int consultasTcp() const { return tcp_.load(); }
  // The source port of every UDP query, in the order they came.
  std::vector<int> portasUdp() const;
  // Waits (really) until this many queries came over UDP and TCP together.
  bool esperarConsultas(int n, std::chrono::milliseconds limite = std::chrono::milliseconds(5000)) const;

 private:
  struct Dentro;
  std::string responder(std::string_view consulta);
  bool esperarSoltura();
  std::string ip_;
  int porta_ = 0;
  std::unique_ptr<Dentro> d_;
  std::atomic<int> udp_{0}, tcp_{0};
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  Jeito jeito_ = Jeito::responde;
  std::map<std::string, std::string> nomes_;
  std::vector<std::string> calados_;
  std::vector<int> portas_;
  bool calado(std::string_view consulta);
  bool solto_ = false, parando_ = false;
  std::thread fioUdp_, fioTcp_;
  std::vector<std::thread> segurados_;
};

}  // namespace zarvelo::teste
