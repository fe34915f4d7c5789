#include "zarvelo/scale/busca.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "zarvelo/core/apresentar.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

struct Procura {
  Mutex m;
  EstadoDaProcura estado GUARDED_BY(m);
  std::jthread tarefa GUARDED_BY(m);
};

Procura& procura() {
  static Procura p;
  return p;
}

void mudarProcura(const std::function<void(EstadoDaProcura&)>& mudar) {
  auto& p = procura();
  Trava g(p.m);
  mudar(p.estado);
}

void procurandoEm(std::string texto) {
  mudarProcura([&](EstadoDaProcura& e) { e.procurandoEm = std::move(texto); });
}

// Makes the reader read fast for a while on what was found or set, so that the
// screen shows the weight at once.
void lerDaqui(const std::string& porta, const Modo& modo, int casas) {
  leitorDaBalanca().usar(porta, modo, casas);
  leitorDaBalanca().rapido(30s);
}

void tarefaDaProcura(std::stop_token st) {
  Config c = copiaDaConfig();
  // The reader's own confirmation that it closed the port comes first: a port
  // still held would read as busy and the scale would be missed.
  leitorDaBalanca().soltarPorta(c.casas);
  dormir(300ms, st);
  diz("Procurando a balança em todas as portas...");
  c = copiaDaConfig();
  auto r = procurarBalanca([](std::string_view s) { diz(s); }, c.casas, st);
  if (r) {
    ficarComABalanca(r->porta, r->modo);
  } else if (!st.stop_requested()) {
    mudarProcura([&](EstadoDaProcura& e) { e.aviso = r.error().texto; });
    diz("Não achei a balança.");
    voltarAoConfigurado();
  }
  mudarProcura([](EstadoDaProcura& e) { e.procurando = false; });
}

bool bemRespondida(PortaSerial& porta, const Modo& modo, int casas, std::chrono::milliseconds janela,
                   std::stop_token st, Troca& t) {
  t = perguntar(porta, modo, casas, janela, st);
  return respondeuComoBalanca(t, modo);
}

}  // namespace

EstadoDaProcura estadoDaProcura() {
  auto& p = procura();
  Trava g(p.m);
  return p.estado;
}

void limparAviso() {
  mudarProcura([](EstadoDaProcura& e) { e.aviso.clear(); });
}

void procurarAgora() {
  auto& p = procura();
  Trava g(p.m);
  if (p.estado.procurando) return;
  p.estado.procurando = true;
  // The previous task, if any, has already given up the lock for the last time.
  p.tarefa = std::jthread(tarefaDaProcura);
}

void reiniciarProcura() {
  auto& p = procura();
  std::jthread velha;
  {
    Trava g(p.m);
    velha = std::move(p.tarefa);
  }
  if (velha.joinable()) {
    velha.request_stop();
    velha.join();
  }
  Trava g(p.m);
  p.estado = EstadoDaProcura{};
}

bool temBitsDeParidade(std::string_view bytes, const Modo& modo) {
  if (modo.bits != 8) return false;
  return std::any_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool respondeuComoBalanca(const Troca& t, const Modo& modo) {
  return t.resultado.has_value() && !temBitsDeParidade(t.bytes, modo);
}

TesteDaPorta testarPorta(const Porta& p, int casas, std::stop_token st) {
  const std::string rotulo = rotuloDaPorta(p);
  TesteDaPorta r;
  auto aberta = abrirComPrazo(p.porta, modos[0], p.bt ? 15s : 6s);
  if (!aberta) {
    r.mensagem = descreverErro(rotulo, aberta.error());
    return r;
  }
  PortaSerial& porta = *aberta;  // closed on every way out

  Modo passivo = modos[0];
  passivo.continuo = true;
  Troca t1, t2;
  if (bemRespondida(porta, passivo, casas, 700ms, st, t1) && bemRespondida(porta, passivo, casas, 700ms, st, t2)) {
    r.modo = passivo;
    r.achou = true;
    return r;
  }

  for (size_t i = 0; i < modos.size() && !st.stop_requested(); ++i) {
    const Modo& m = modos[i];
    if (i > 0) {
      if (!porta.mudarAjuste(ajusteDoModo(m))) continue;
      dormir(30ms, st);
    }
    procurandoEm(rotulo + " · " + textoDoModo(m));
    if (!bemRespondida(porta, m, casas, 350ms, st, t1)) continue;
    if (!bemRespondida(porta, m, casas, 350ms, st, t2)) continue;
    const auto &a = t1.leitura.situacao, &b = t2.leitura.situacao;
    if (a == b || a == "ok" || b == "ok") {
      r.modo = m;
      r.achou = true;
      return r;
    }
  }
  r.mensagem = rotulo + ": abriu, mas nada respondeu como balança.";
  return r;
}

Resultado<BalancaEncontrada> procurarBalanca(const std::function<void(std::string_view)>& progresso, int casas,
                                             std::stop_token st) {
  struct Limpar {
    ~Limpar() { procurandoEm(""); }
  } limpar;
  const std::vector<Porta> portas = listarPortas();
  if (portas.empty())
    return falha(Erro(TipoDeErro::naoExiste,
                      fmt::format("este computador não tem nenhuma porta serial agora. {}", ajudaDaProcura)));

  std::string rotulos;
  for (const auto& p : portas) rotulos += (rotulos.empty() ? "" : ", ") + rotuloDaPorta(p);
  progresso("Portas encontradas: " + rotulos);

  for (const auto& p : portas) {
    if (st.stop_requested()) return falha(Erro(TipoDeErro::cancelado, "a procura parou"));
    const std::string rotulo = rotuloDaPorta(p);
    procurandoEm(rotulo);
    progresso("Testando " + rotulo + "...");
    TesteDaPorta t = testarPorta(p, casas, st);
    if (t.achou) {
      progresso(fmt::format("Achei! Balança em {}, {}.", rotulo, textoDoModo(t.modo)));
      return BalancaEncontrada{p.porta, t.modo};
    }
    progresso(t.mensagem);
  }
  if (std::all_of(portas.begin(), portas.end(), [](const Porta& p) { return p.bt; }))
    return falha(Erro(
        TipoDeErro::naoExiste,
        fmt::format("as únicas portas deste computador são do Bluetooth, e nenhuma é a balança. {}", ajudaDaProcura)));
  return falha(Erro(TipoDeErro::naoExiste, std::string(ajudaDaProcura)));
}

bool portaNaLista(const std::string& nome) {
  if (nome.empty()) return false;
  const auto portas = listarPortas();
  return std::any_of(portas.begin(), portas.end(), [&](const Porta& p) { return p.porta == nome; });
}

Erro portaForaDaLista() {
  return Erro(TipoDeErro::naoExiste, "essa porta não está na lista deste computador (atualize a tela)");
}

void ficarComABalanca(const std::string& porta, const Modo& modo) {
  limparAviso();
  // A failed write is logged by the store; the scale is in use either way.
  (void)mudarConfig([&](Config& c) {
    c.porta = porta;
    c.modo = modo;
    c.balanca_tirada = false;
  });
  // The presenter reads the port from the reader: point the reader first.
  lerDaqui(porta, modo, copiaDaConfig().casas);
  acordarApresentar().acordar();
}

void voltarAoConfigurado() {
  Config c = copiaDaConfig();
  if (!c.porta.empty()) leitorDaBalanca().usar(c.porta, c.modo, c.casas);
}

Feito escolherBalanca(const std::string& porta, const Modo& modo, int casas, const std::string& quem) {
  if (!portaNaLista(porta)) return falha(portaForaDaLista());
  limparAviso();
  if (casas < 0 || casas > 4) casas = 3;
  Feito gravou = mudarConfig([&](Config& c) {
    c.porta = porta;
    c.modo = modo;
    c.casas = casas;
    c.balanca_tirada = false;
  });
  diz(fmt::format("Ajuste à mão: {}, {}, {} casas (por {}).", porta, textoDoModo(modo), casas, quem));
  lerDaqui(porta, modo, casas);
  acordarApresentar().acordar();
  // In use now either way; the error tells who asked that it would not survive a restart.
  return gravou;
}

}  // namespace zarvelo
