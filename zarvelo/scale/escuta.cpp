#include "zarvelo/scale/escuta.h"

#include <array>
#include <mutex>
#include <optional>
#include <thread>

#include "zarvelo/core/diario.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/scale/balanca.h"
#include "zarvelo/scale/busca.h"
#include "zarvelo/scale/portas_nomes.h"
#include "zarvelo/scale/usb.h"

namespace zarvelo {

namespace {

constexpr auto duracao = 20s;
constexpr char ENQ = 0x05;

struct EstadoDaEscuta {
  Mutex m;
  Escuta escuta GUARDED_BY(m);
  std::jthread tarefa GUARDED_BY(m);
};

EstadoDaEscuta& escutaAtual() {
  static EstadoDaEscuta e;
  return e;
}

// 20 at the start, down to 1 for the last pass; 0 is for a test that ended.
int segundosAte(Monotono::time_point prazo) {
  auto falta = prazo - monotono();
  if (falta <= Monotono::duration::zero()) return 1;
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(falta - 1ns).count()) + 1;
}

// A scale answer is a few dozen bytes at most: the check for parity bits looks
// at the end of the buffer only, so that a glitch from when the cable went in
// does not hide a good answer for the rest of the test.
std::string_view fimDoBuffer(std::string_view b) { return b.size() > 64 ? b.substr(b.size() - 64) : b; }

void tarefaDaEscuta(std::stop_token st, std::string p, int baud) {
  const Config c = copiaDaConfig();
  leitorDaBalanca().soltarPorta(c.casas);
  dormir(300ms, st);

  const Modo m{baud, 8, "N", false};
  auto aberta = abrirComPrazo(p, m, 8s);
  if (!aberta) {
    diz("Teste da " + p + ": não abriu.");
    voltarAoConfigurado();
    // Last, so that a next test cannot start before this one let go of the reader.
    mudarEscuta([&](Escuta& e) {
      e.ativa = false;
      e.fim = true;
      e.erro = descreverErro(p, aberta.error());
    });
    return;
  }
  PortaSerial& porta = *aberta;
  diz("Testando a " + p + " por 20 segundos: ponha um peso no prato e aperte a tecla de imprimir da balança.");

  const auto prazo = monotono() + duracao;
  auto proximoENQ = monotono();
  std::string buffer;
  std::optional<Modo> achado;
  std::array<char, 256> pedaco{};
  while (monotono() < prazo && !achado && !st.stop_requested()) {
    if (monotono() >= proximoENQ) {
      (void)porta.escrever(std::string_view(&ENQ, 1));  // a scale that only sends by itself still works
      proximoENQ = monotono() + 500ms;
    }
    auto n = porta.ler(pedaco);
    if (!n) {
      mudarEscuta([&](Escuta& e) { e.erro = descreverErro(p, n.error()); });
      break;
    }
    if (*n > 0) {
      buffer.append(pedaco.data(), *n);
      if (buffer.size() > 4096) buffer.erase(0, buffer.size() - 2048);
      Leitura l;
      if (interpretar(buffer, c.casas, l) && !temBitsDeParidade(fimDoBuffer(buffer), m)) {
        achado = m;
        // One real request tells a scale that answers ENQ from one that sends by itself.
        dormir(200ms, st);
        Troca t = perguntar(porta, m, c.casas, 700ms, st);
        if (!respondeuComoBalanca(t, m)) achado->continuo = true;
      }
    }
    mudarEscuta([&](Escuta& e) {
      e.bytes = static_cast<int>(buffer.size());
      e.hex = hexDe(buffer);
      e.texto = textoVisivel(buffer);
      e.restante = segundosAte(prazo);
    });
  }
  porta.fechar();

  if (achado && !st.stop_requested()) {
    ficarComABalanca(p, *achado);
    mudarEscuta([&](Escuta& e) { e.achou = textoDoModo(*achado); });
    diz("Achei! A balança falou na " + p + " (" + textoDoModo(*achado) + ").");
  } else if (!st.stop_requested()) {
    if (!buffer.empty())
      diz("Teste da " + p + ": chegaram bytes, mas não no formato de peso: " + hexDe(buffer));
    else
      diz("Teste da " + p + ": não chegou nenhum byte em 20 segundos.");
    voltarAoConfigurado();
  }
  mudarEscuta([](Escuta& e) {
    e.ativa = false;
    e.fim = true;
    e.restante = 0;
  });
}

}  // namespace

std::string textoVisivel(std::string_view bytes) {
  if (bytes.size() > 60) bytes = bytes.substr(bytes.size() - 60);
  // Invalid bytes come back as one U+FFFD each, so every character is one step here.
  const std::string valido = utf8Valido(bytes);
  std::string r;
  for (size_t i = 0; i < valido.size();) {
    const auto c = static_cast<unsigned char>(valido[i]);
    size_t tamanho = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (c >= 32 && c <= 126)
      r += static_cast<char>(c);
    else
      r += "·";
    i += tamanho;
  }
  return r;
}

Feito escutarPorta(const std::string& porta, int baud) {
  if (!portaNaLista(porta)) return falha(portaForaDaLista());
  auto& e = escutaAtual();
  Trava g(e.m);
  if (e.escuta.ativa) return {};
  e.escuta = Escuta{};
  e.escuta.ativa = true;
  e.escuta.porta = porta;
  e.escuta.restante = static_cast<int>(duracao.count());
  // The previous task, if any, has already given up the lock for the last time.
  e.tarefa = std::jthread(tarefaDaEscuta, porta, baud);
  return {};
}

Escuta estadoDaEscuta() {
  auto& e = escutaAtual();
  Trava g(e.m);
  return e.escuta;
}

void mudarEscuta(const std::function<void(Escuta&)>& mudar) {
  auto& e = escutaAtual();
  Trava g(e.m);
  mudar(e.escuta);
}

void reiniciarEscuta() {
  auto& e = escutaAtual();
  std::jthread velha;
  {
    Trava g(e.m);
    velha = std::move(e.tarefa);
  }
  if (velha.joinable()) {
    velha.request_stop();
    velha.join();
  }
  Trava g(e.m);
  e.escuta = Escuta{};
}

}  // namespace zarvelo
