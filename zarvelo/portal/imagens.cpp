/*
 * Takes one image per accepted request on a background queue and posts it to the portal, or posts
 * the reason when none could be taken. A mark made of key and kind is held from acceptance until
 * the upload ends, and a request whose mark is already held is dropped. One mutex guards the marks
 * and the time limit, and it is not held while an image is taken or sent.
 */
#include "zarvelo/portal/imagens.h"

#include <exception>
#include <mutex>
#include <set>

#include "zarvelo/core/config.h"
#include "zarvelo/core/erro.h"
#include "zarvelo/core/http.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/tarefas.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/portal/comandos_do_portal.h"

namespace zarvelo {

namespace {

struct Envios {
  Mutex m;
  std::set<std::string> emCurso GUARDED_BY(m);  // key + "|" + kind
  std::optional<std::chrono::milliseconds> limite GUARDED_BY(m);
};

Envios& envios() {
  static Envios e;
  return e;
}

// Never destroyed: an upload may still run while the process exits.
Tarefas& fila() {
  static Tarefas* t = new Tarefas("imagens para o portal", 16, 1024);
  return *t;
}

void largar(const std::string& marca) {
  auto& e = envios();
  Trava g(e.m);
  e.emCurso.erase(marca);
}

struct Largar {
  std::string marca;
  ~Largar() { largar(marca); }
};

// Exceptions become an error here, so the upload still goes out with a reason.
Resultado<ImagemTirada> tirar(const std::string& chave, const std::string& tipo) {
  try {
    return manipuladoresDoPortal()->imagemDaImpressora(chave, tipo);
  } catch (const std::exception&) {
    return falha(Erro("não consegui tirar a imagem"));
  } catch (...) {
    return falha(Erro("não consegui tirar a imagem"));
  }
}

void enviar(const std::string& chave, const std::string& tipo) {
  auto imagem = tirar(chave, tipo);
  PedidoHttp p;
  p.metodo = "POST";
  p.url = enderecoDoPortal() + "/farm-api/imagem";
  p.cabecalhos.emplace_back("User-Agent", std::string(agenteDoPortal));
  // Set in every upload: empty while this computer is not paired.
  p.cabecalhos.emplace_back("X-Estacao", copiaDaConfig().chave);
  p.cabecalhos.emplace_back("X-Chave", chave);
  p.cabecalhos.emplace_back("X-Tipo", tipo);
  if (imagem) {
    // The type becomes a header value, so an empty one or one with control characters is left out
    // while the bytes still go.
    if (!imagem->tipo.empty() && !temControle(imagem->tipo)) p.cabecalhos.emplace_back("Content-Type", imagem->tipo);
    p.corpo = std::move(imagem->bytes);
  } else {
    p.cabecalhos.emplace_back("X-Erro", escaparUrl(textoDoErro(imagem.error()), Branco::mais));
  }
  {
    auto& e = envios();
    Trava g(e.m);
    p.limite = e.limite;
  }
  // The answer is not read: a failed upload is tried again at the portal's next request.
  (void)clienteDoPortal().fazer(p);
}

}  // namespace

void mandarImagemAoPortal(const std::string& chave, const std::string& tipo, bool) {
  if (tipo != "camera" && tipo != "peca" && tipo != "cam") return;
  // Checked before the mark is taken, because the key goes into a header as it is.
  if (temControle(chave)) return;
  std::string marca = chave + "|" + tipo;
  {
    auto& e = envios();
    Trava g(e.m);
    if (!e.emCurso.insert(marca).second) return;
  }
  bool foi = fila().lancar([chave, tipo, marca] {
    // Frees the mark on every way out of the task, exceptions included.
    Largar l{marca};
    enviar(chave, tipo);
  });
  // A task the queue refused never runs, so its mark must be freed here.
  if (!foi) largar(marca);
}

void esperarAsImagens() { fila().esperarVazio(); }

void limiteDasImagens(std::optional<std::chrono::milliseconds> limite) {
  auto& e = envios();
  Trava g(e.m);
  e.limite = limite;
}

}  // namespace zarvelo
