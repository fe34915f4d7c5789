#pragma once
// The writer of the farm screen's live views: once a view's request is
// checked, its socket comes here with the answer's head unsent, and one poll
// loop waits for the first frame and writes the head with it (or the camera's
// failure in its place), then every next frame, so that no request worker
// waits on a camera or a viewer. Each view takes the latest frame when its
// socket has room for one, and a view that takes less than `taxaMinima` while
// frames wait for it is dropped. Views are counted per session and per
// address, under caps.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "zarvelo/cameras/aovivo.h"

namespace zarvelo {

struct LimitesDasVistas {
  size_t porSessao = 6;     // live views one login keeps open at once
  size_t porEndereco = 12;  // the same for one client address, all its logins together
  size_t noTotal = 128;     // the whole screen
  // A view slower than this while its frames wait is dropped: a phone on a
  // weak link takes tens of KB a second, a stuck tab nothing.
  size_t taxaMinima = 16 * 1024;                                   // bytes a second
  std::chrono::milliseconds janela = std::chrono::seconds(10);     // how long the rate is measured over
  std::chrono::milliseconds semQuadro = std::chrono::seconds(12);  // no new frame for this long ends a view
  // A camera that gives no first frame within this gets its sentence answered (502).
  std::chrono::milliseconds primeiroQuadro = std::chrono::seconds(15);
};
// For tests: other limits (nullopt: the usual ones).
void usarLimitesDasVistasParaTeste(std::optional<LimitesDasVistas> l);

// A place among the open views, held from before the first frame until the
// view ends; none when a cap is reached.
class VagaDeVista {
 public:
  VagaDeVista(std::string sessao, std::string endereco) : sessao_(std::move(sessao)), endereco_(std::move(endereco)) {}
  ~VagaDeVista();
  VagaDeVista(const VagaDeVista&) = delete;
  VagaDeVista& operator=(const VagaDeVista&) = delete;

 private:
  std::string sessao_, endereco_;
};
std::unique_ptr<VagaDeVista> pegarVaga(const std::string& sessao, const std::string& endereco);
// What a viewer past a cap is told (status 429).
inline constexpr const char* vistasDemais = "vídeos ao vivo demais abertos daqui: feche um deles e tente de novo";

// Hands a view to the writer: its socket (the writer's to close), the
// viewer's place in the relay, the answer's head not sent yet (a 200 with its
// chunked multipart type; empty when it is out already) and its place among
// the views.
void escreverVista(int fd, std::stop_token parada, std::shared_ptr<Espectador> olhar, std::string cabeca,
                   std::shared_ptr<VagaDeVista> vaga);

// The views being written now, and the writer's threads (0 or 1).
size_t vistasAbertas();
size_t fiosDasVistas();

}  // namespace zarvelo
