#pragma once
// The scale: its protocol (one exchange, the parser, the raw-byte dump), the
// table of serial modes the search tries, and the one background reader that
// keeps the scale read for the whole life of the process.
//
// Two ways of talking: request mode ("Toledo": clear the line, send ENQ, read
// one STX ... ETX frame) and continuous mode ("contínuo": never write, only
// listen to frames or CR LF lines the scale sends by itself).

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "zarvelo/core/campos.h"
#include "zarvelo/core/canal.h"
#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/scale/balanca_lida.h"
#include "zarvelo/scale/portas.h"

namespace zarvelo {

// "9600 8N1 Toledo", "2400 8N1 contínuo".
std::string textoDoModo(const Modo& m);

// The modes the search tries, in order; none is continuous.
extern const std::array<Modo, 15> modos;

struct Leitura {
  double peso = 0;  // 0 unless the situation is "ok"; rounded to 4 decimals
  bool estavel = false;
  std::string situacao;         // ok, instavel, negativo, sobrecarga, aguardando, sem_resposta, sem_porta
  std::string bruto;            // the printable text that was parsed
  Parede::time_point quando{};  // never serialised
  static constexpr auto camposJson() {
    return std::tuple{campo("peso", &Leitura::peso), campo("estavel", &Leitura::estavel),
                      campo("situacao", &Leitura::situacao), campo("bruto", &Leitura::bruto)};
  }
  // No situation and no time: there is no reading yet.
  bool vazia() const { return situacao.empty() && quando == Parede::time_point{}; }
};

// Parses what arrived. False when it is no scale answer; `saida` then still has
// `bruto` and `quando`. Numbers are read without the locale.
bool interpretar(std::string_view bytes, int casas, Leitura& saida);

// The last 40 bytes as "02 30 31 03".
std::string hexDe(std::string_view bytes);

struct Troca {
  Leitura leitura;
  std::string bytes;  // everything that arrived (at most its last 512 + one read)
  Feito resultado;    // kind semResposta when nothing parsable came; port errors unchanged
};

// One exchange on an open port within `janela`. The window grows by 250 ms
// while a scale is still sending, but never past `folgaDaTroca` beyond it.
Troca perguntar(PortaSerial& porta, const Modo& modo, int casas, std::chrono::milliseconds janela,
                std::stop_token st = {});
inline constexpr std::chrono::milliseconds folgaDaTroca{500};
bool ehSemResposta(const Erro& e);

// One consistent copy of the reader's state.
struct RetratoDaBalanca {
  Leitura leitura;
  std::string cru;   // hexDe of the last exchange's bytes
  std::string erro;  // what is wrong, in the user's words; empty when nothing is
  std::string porta;
  Modo modo;
};

// The background reader. `rodar` is its loop; everything else may be called
// from any thread.
//
// Handing the port to someone else (the search, the listening test):
//   if (!leitorDaBalanca().soltarPorta(casas)) { ... the loop did not let go ... }
//   ... open and use the port ...
//   leitorDaBalanca().usar(porta, modo, casas);   // take it back (or point elsewhere)
// soltarPorta returns only once the loop has really closed the port (an exchange
// in flight is allowed to end first), so the next opener does not find it busy.
class Leitor {
 public:
  Leitor() = default;
  Leitor(const Leitor&) = delete;
  Leitor& operator=(const Leitor&) = delete;

  // Points the reader at a port (empty: read nothing and free the port). The
  // reading and the error are cleared at once; an exchange still in flight is
  // thrown away. The change applies at the next cycle, which starts at once.
  void usar(std::string porta, Modo modo, int casas);
  // Read fast (150 ms pauses) for `d` from now; never shortens an earlier request.
  void rapido(std::chrono::nanoseconds d);
  RetratoDaBalanca agora() const;
  // usar with an empty port, then waits (up to `limite`) until the loop has closed
  // its port. True when the port is free; also true when the loop is not running.
  bool soltarPorta(int casas, std::chrono::milliseconds limite = std::chrono::seconds(3));
  // How many times the loop has tried to open a port.
  int aberturas() const;

  void rodar(std::stop_token st);

 private:
  struct Ciclo;
  void registrarFalhaAoAbrir(uint64_t geracao, const std::string& porta, const Erro& e);
  bool registrarTroca(uint64_t geracao, const std::string& porta, const Modo& modo, const Troca& t, int& falhas);
  void marcarSolta(uint64_t geracao);

  mutable Mutex mu_;
  std::string porta_ GUARDED_BY(mu_);
  Modo modo_ GUARDED_BY(mu_);
  int casas_ GUARDED_BY(mu_) = 3;
  Leitura ultima_ GUARDED_BY(mu_);
  std::string cru_ GUARDED_BY(mu_);
  std::string erro_ GUARDED_BY(mu_);
  Monotono::time_point rapidoAte_ GUARDED_BY(mu_){};
  Despertador trocar_;
  int iguais_ GUARDED_BY(mu_) = 0;
  double anterior_ GUARDED_BY(mu_) = 0;
  std::optional<Monotono::time_point> ultimoPeso_ GUARDED_BY(mu_);

  // Each usar starts a new generation; results of an older one are dropped.
  uint64_t geracao_ GUARDED_BY(mu_) = 0;
  // What the loop reports about the port, for soltarPorta.
  bool rodando_ GUARDED_BY(mu_) = false;
  bool aberta_ GUARDED_BY(mu_) = false;
  uint64_t soltaNaGeracao_ GUARDED_BY(mu_) = 0;
  int aberturas_ GUARDED_BY(mu_) = 0;
  std::condition_variable_any mudouPorta_;
};

// The process's one reader.
Leitor& leitorDaBalanca();

// The reader as the others read it (balanca_lida.h): the program's own is
// vistaDoLeitor(leitorDaBalanca()).
VistaDoLeitor vistaDoLeitor(Leitor& leitor);

}  // namespace zarvelo
