#include "zarvelo/core/portal.h"

#include <cstdlib>
#include <mutex>

#include "zarvelo/core/diario.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

namespace {

struct Endereco {
  Mutex m;
  std::optional<std::string> valor GUARDED_BY(m);
};

Endereco& endereco() {
  static Endereco e;
  return e;
}

std::string doAmbiente() {
  const char* v = std::getenv("BALANCA_PORTAL");
  if (!v || !*v) return std::string(portalEmbutido);
  std::string s = v;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

OpcoesHttp opcoesDoPortal(std::chrono::milliseconds limite) {
  OpcoesHttp o;
  o.limite = limite;
  o.conferirCertificado = true;
  o.redirecionar = Redirecionar::mesmaOrigem;
  return o;
}

const char* const estadoInicial = "ainda não falei com o portal";

struct EstadoDoPortal {
  Mutex m;
  std::string texto GUARDED_BY(m) = estadoInicial;
};

EstadoDoPortal& estado() {
  static EstadoDoPortal e;
  return e;
}

}  // namespace

std::string enderecoDoPortal() {
  auto& e = endereco();
  Trava g(e.m);
  if (!e.valor) e.valor = doAmbiente();
  return *e.valor;
}

void lerEnderecoDoPortal() {
  auto& e = endereco();
  Trava g(e.m);
  e.valor = doAmbiente();
}

// Never destroyed: loops may still be in a request while the process exits.
const ClienteHttp& clienteDoPortal() {
  static const ClienteHttp* c = new ClienteHttp(opcoesDoPortal(std::chrono::seconds(15)));
  return *c;
}

const ClienteHttp& clienteDaEspera() {
  static const ClienteHttp* c = new ClienteHttp(opcoesDoPortal(std::chrono::seconds(45)));
  return *c;
}

std::vector<std::pair<std::string, std::string>> cabecalhosDoPortal() {
  std::vector<std::pair<std::string, std::string>> h = {{"Content-Type", "application/json"},
                                                        {"User-Agent", std::string(agenteDoPortal)}};
  std::string chave = copiaDaConfig().chave;
  if (!chave.empty()) h.emplace_back("X-Estacao", std::move(chave));
  return h;
}

Resultado<int> chamarPortal(const ClienteHttp& cliente, std::string_view metodo, std::string_view caminho,
                            const std::string* corpoJson, std::string* resposta, std::stop_token parar) {
  PedidoHttp p;
  p.metodo = std::string(metodo);
  p.url = enderecoDoPortal() + std::string(caminho);
  p.cabecalhos = cabecalhosDoPortal();
  if (corpoJson) p.corpo = *corpoJson;
  p.parar = std::move(parar);
  auto r = cliente.fazer(p);
  if (!r) return falha(std::move(r.error()));
  if (resposta) *resposta = std::move(r->corpo);
  return r->status;
}

void portalDiz(std::string texto) {
  auto& e = estado();
  Trava g(e.m);
  e.texto = std::move(texto);
}

std::string estadoDoPortal() {
  auto& e = estado();
  Trava g(e.m);
  return e.texto;
}

void reiniciarEstadoDoPortal() { portalDiz(estadoInicial); }

void esquecerEstacao(Config& c) {
  c.chave.clear();
  c.nome.clear();
  c.conta.clear();
  c.balanca_id = 0;
  c.balanca_nome.clear();
  c.balanca_ficha.clear();
}

void desligadaNoPortal() {
  (void)mudarConfig(esquecerEstacao);  // a failed write is logged; the pairing is gone in memory
  portalDiz("desligado no portal");
  diz("O portal diz que este computador foi desligado. Para ligar de novo, clique em Ligar ao portal.");
}

}  // namespace zarvelo
