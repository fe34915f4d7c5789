#pragma once
// The guardian process and what the child offers it: the pulse, the stacks of
// its long-running loops, and the crash output into erros.log.

#include <string>
#include <string_view>
#include <vector>

namespace zarvelo {

// Child side.
void prepararFilho();             // crash output and fatal-signal reports into erros.log
void pulso();                     // the portal poll's heartbeat
std::string respostaDoPulso();    // body of /pulso
std::string respostaDasPilhas();  // body of /pilhas

// Every long-running loop registers itself for the stack dump: its name, its
// current step and since when. Only names and step texts, never variable contents.
class LacoRegistrado {
 public:
  explicit LacoRegistrado(std::string_view nome);
  ~LacoRegistrado();
  LacoRegistrado(const LacoRegistrado&) = delete;
  LacoRegistrado& operator=(const LacoRegistrado&) = delete;
  void passo(std::string_view texto);

 private:
  int id_;
};

// Guardian side: returns only when the child ended cleanly (or the program's
// own path cannot be found).
void guardarOPrograma(const std::vector<std::string>& argumentos);

}  // namespace zarvelo
