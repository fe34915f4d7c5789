#pragma once
// A default browser that only writes down what it was asked to open, so that
// tests can check what the program opened without starting a real browser.
// xdg-open is pointed at a script, with a display and without one. The program
// hands the browser a page that sends it on: `abertos` reads each page for its
// address, `recebidos` gives what the command line carried.

#include <chrono>
#include <string>
#include <vector>

namespace zarvelo::teste {

// The address a page handed to the browser sends it on to ("" when none).
std::string enderecoDaPagina(std::string caminho);

class NavegadorFalso {
 public:
  explicit NavegadorFalso(const std::string& pasta);  // a folder of the test's own tree
  ~NavegadorFalso();
  NavegadorFalso(const NavegadorFalso&) = delete;
  NavegadorFalso& operator=(const NavegadorFalso&) = delete;

  // The addresses opened so far, in order.
  std::vector<std::string> abertos() const;
  // What the browser was handed, as it came.
  std::vector<std::string> recebidos() const;
  // Waits (really, up to `limite`) until at least `n` addresses were opened.
  std::vector<std::string> esperar(size_t n, std::chrono::milliseconds limite = std::chrono::seconds(3)) const;

 private:
  std::string arquivo_;
};

}  // namespace zarvelo::teste
