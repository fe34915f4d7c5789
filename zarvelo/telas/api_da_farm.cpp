#include "zarvelo/telas/api_da_farm.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "zarvelo/cameras/cameras.h"
#include "zarvelo/cameras/tapo_comandos.h"
#include "zarvelo/core/chaves.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/jpeg.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/respostas.h"
#include "zarvelo/core/sistema.h"
#include "zarvelo/core/tarefas.h"
#include "zarvelo/core/texto.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/farm/farm_local.h"
#include "zarvelo/farm/ponte_da_farm.h"
#include "zarvelo/network/rede.h"
#include "zarvelo/network/sistema_de_rede.h"
#include "zarvelo/portal/atualizar.h"
#include "zarvelo/portal/equipamentos.h"
#include "zarvelo/printers/agora.h"
#include "zarvelo/printers/conectores.h"
#include "zarvelo/printers/nuvem_do_portal.h"
#include "zarvelo/scale/balanca.h"
#include "zarvelo/scale/balanca_lida.h"
#include "zarvelo/scale/busca.h"
#include "zarvelo/scale/portas_nomes.h"
#include "zarvelo/store/banco.h"
#include "zarvelo/telas/tela.h"
#include "zarvelo/versao.h"

namespace zarvelo {

namespace {

constexpr size_t maxCorpo = 65536;
constexpr std::string_view semPermissao = "sem permissão para configurar a farm";
constexpr std::string_view textoDoIp = "digite o IP da impressora (ex.: 192.168.0.50)";
constexpr std::string_view textoDoIpDaCamera = "digite o IP da câmera (ex.: 192.168.0.60)";
constexpr std::string_view senhaSoAqui = "a senha se vê na janela do próprio computador";

// Actions that only read: reachable without the page's header. The images
// among them are <img> sources, which cannot send one.
const std::set<std::string, std::less<>> soLeitura = {
    "estado",       "versao",       "balanca", "balanca-portas", "procurar-andamento", "rede",
    "macs-na-rede", "equipamentos", "cam",     "cam-ao-vivo",    "cam-caixas",         "camera",
    "peca"};

const std::set<std::string, std::less<>> acoes = {"estado",
                                                  "papel",
                                                  "salvar",
                                                  "testar",
                                                  "apagar",
                                                  "ver-senha",
                                                  "comando",
                                                  "camera",
                                                  "peca",
                                                  "detalhe",
                                                  "acessos",
                                                  "versao",
                                                  "atualizar",
                                                  "liberar-rede",
                                                  "equipamentos",
                                                  "ligar-equipamento",
                                                  "balanca",
                                                  "balanca-portas",
                                                  "balanca-procurar",
                                                  "balanca-escolher",
                                                  "procurar",
                                                  "procurar-andamento",
                                                  "rede",
                                                  "macs-na-rede",
                                                  "associar-mac",
                                                  "cam",
                                                  "cam-ao-vivo",
                                                  "cam-fala",
                                                  "cam-tapo",
                                                  "cam-girar",
                                                  "cam-caixas",
                                                  "cam-reconhecer",
                                                  "camera-salvar",
                                                  "camera-testar",
                                                  "camera-apagar",
                                                  "camera-ver-senha"};

// Farm syncs and account fetches started by a change run on after the answer.
Tarefas& tarefas() {
  static Tarefas t("api da farm", 2, 16);
  return t;
}

// A text from a person or a device put into a log line: one line, always.
std::string umaLinha(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return r;
}

std::string aparado(const std::string& s) { return std::string(aparar(s)); }

struct Chamador {
  const std::optional<Json>& conta;
  bool pelaRede;
  bool podeConfigurar;
  std::string quem;
};

Chamador chamador(const std::optional<Json>& conta, bool pelaRede) {
  Chamador c{conta, pelaRede, true, "a janela deste computador (sem login)"};
  if (conta) {
    c.podeConfigurar = conta->value("pode_configurar", false);
    c.quem = umaLinha(conta->value("nome", "") + " (" + conta->value("usuario", "") + ")");
  }
  return c;
}

void semCorpo(httplib::Response& res) {
  res.status = 204;
  res.body.clear();
}

void responderUtf8(httplib::Response& res, const Json& valor) {
  res.status = 200;
  res.set_content(escreverJson(valor), "application/json; charset=utf-8");
}

constexpr std::string_view naoEImagem = "o endereço não devolveu uma imagem";

// Only a JPEG or a PNG, by its own bytes and labelled so, whatever the device called it.
void responderImagem(httplib::Response& res, std::string bytes) {
  const std::string_view tipo = tipoDaImagem(bytes);
  if (tipo.empty()) return responderErro(res, 502, naoEImagem);
  res.status = 200;
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::move(bytes), std::string(tipo));
}

std::optional<ImpressoraCfg> impressoraGuardada(const Config& c, const std::string& chave) {
  for (const auto& i : c.impressoras)
    if (i.chave == chave) return i;
  return std::nullopt;
}

std::optional<CameraCfg> cameraGuardada(const Config& c, const std::string& chave) {
  for (const auto& k : c.cameras)
    if (k.chave == chave) return k;
  return std::nullopt;
}

bool soDigitos(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool portaValida(std::string_view s) {
  if (!soDigitos(s) || s.size() > 5) return false;
  int p = std::stoi(std::string(s));
  return p >= 1 && p <= 65535;
}

bool nomeDeHost(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

// --- the state of the farm --------------------------------------------------------

// The farm screen's state, written straight to text: at 500 printers a tree of
// it cost more than everything else in the answer.
struct EstadoDaFarm {
  bool sem_login = false;
  std::string papel, nome, conta;
  bool ligado = false, sem_internet = false, ver_dados = true, pode_configurar = false, na_rede = false;
  std::string quem, endereco_na_rede;
  int64_t acessos = 0;
  std::string portal;
  std::vector<Marca> marcas;
  std::vector<ImpressoraNaTela> impressoras;
  std::string desligada_em, versao, usuario, foto;
  AndamentoDaAtualizacao atualizacao;
  int dias_de_detalhe = 0;
  double banco_mb = 0;
  Json cameras, frentes;
  static constexpr auto camposJson() {
    using E = EstadoDaFarm;
    return std::tuple{campo("sem_login", &E::sem_login),
                      campo("papel", &E::papel),
                      campo("nome", &E::nome),
                      campo("conta", &E::conta),
                      campo("ligado", &E::ligado),
                      campo("sem_internet", &E::sem_internet),
                      campo("ver_dados", &E::ver_dados),
                      campo("pode_configurar", &E::pode_configurar),
                      campo("na_rede", &E::na_rede),
                      campo("quem", &E::quem),
                      campo("endereco_na_rede", &E::endereco_na_rede),
                      campo("acessos", &E::acessos),
                      campo("portal", &E::portal),
                      campo("marcas", &E::marcas),
                      campo("impressoras", &E::impressoras),
                      campo("desligada_em", &E::desligada_em),
                      campo("versao", &E::versao),
                      campo("usuario", &E::usuario),
                      campo("foto", &E::foto),
                      campo("atualizacao", &E::atualizacao),
                      campo("dias_de_detalhe", &E::dias_de_detalhe),
                      campo("banco_mb", &E::banco_mb),
                      campo("cameras", &E::cameras),
                      campo("frentes", &E::frentes)};
  }
};

EstadoDaFarm estadoDaFarm(const Chamador& q) {
  const Config c = copiaDaConfig();
  EstadoDaFarm e;
  e.impressoras = impressorasNaTela();
  // Addresses are for who may configure; the MAC stays for the network map.
  if (!q.podeConfigurar)
    for (ImpressoraNaTela& i : e.impressoras) {
      i.ip.clear();
      i.porta = 0;
      i.serie.clear();
      i.camera.clear();
    }
  e.sem_login = !q.conta.has_value();
  e.papel = c.papel;
  e.nome = c.nome;
  e.conta = c.conta;
  e.ligado = !c.chave.empty();
  e.sem_internet = semInternet();
  e.pode_configurar = q.podeConfigurar;
  e.na_rede = q.pelaRede;
  e.quem = q.conta ? q.conta->value("nome", "") : "";
  e.endereco_na_rede = fmt::format("http://{}:47821", ipDaRede());
  e.acessos = banco().quantosAcessos();
  e.portal = enderecoDoPortal();
  e.marcas = marcas;
  e.desligada_em = c.farm_desligada_em;
  e.versao = ZARVELO_VERSAO;
  e.usuario = q.conta ? q.conta->value("usuario", "") : "";
  e.foto = q.conta ? q.conta->value("foto", "") : "";
  e.atualizacao = verAtualizacao();
  e.dias_de_detalhe = c.dias_de_detalhe;
  e.banco_mb = banco().tamanhoMB();
  e.cameras = camerasNaTela(q.podeConfigurar);
  e.frentes = frentesNaTela();
  return e;
}

// The state's answer is written once and served to every page of the same kind
// of account (rights show or hide fields): again only when the configuration,
// the live readings or the portal's cloud list changed, or once it is a second
// old, for what moves by itself (how long a status lasts, today's hours, the
// store's size, the portal's health).
constexpr auto idadeDoEstado = std::chrono::seconds(1);
constexpr size_t estadosGuardados = 32;  // kinds of account kept at once; past it, all are dropped

// What the state is made from: the configuration, the live readings, the
// cloud list and the program clock's second (which moves how long each status
// has lasted).
using Versao = std::tuple<uint64_t, uint64_t, uint64_t, int64_t>;

struct EstadoPronto {
  std::shared_ptr<const std::string> corpo;
  std::string etag;
  std::chrono::steady_clock::time_point feito;
  Versao versao;
};

struct EstadosProntos {
  Mutex m;        // the map
  Mutex escrita;  // one writer at a time: the others wait and take its bytes
  std::map<std::string, EstadoPronto, std::less<>> porConta GUARDED_BY(m);
};
EstadosProntos& estadosProntos() {
  static EstadosProntos e;
  return e;
}

Versao versaoDoEstado() {
  return {geracaoDaConfig(), agoraDasImpressoras().mudancas(), geracaoDaNuvemDoPortal(),
          std::chrono::duration_cast<std::chrono::seconds>(monotono().time_since_epoch()).count()};
}

std::string chaveDoEstado(const Chamador& q) {
  std::string k = fmt::format("{}{}{}", q.podeConfigurar ? 'c' : '-', q.pelaRede ? 'r' : '-', q.conta ? 'l' : '-');
  if (q.conta) {
    for (const char* campo : {"nome", "usuario", "foto"}) {
      k += '\0';
      k += q.conta->value(campo, "");
    }
  }
  return k;
}

std::string etagDe(std::string_view corpo) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : corpo) h = (h ^ c) * 1099511628211ull;
  return fmt::format("\"{:016x}-{:x}\"", h, corpo.size());
}

std::optional<EstadoPronto> estadoGuardado(const std::string& chave, const Versao& v) {
  auto& e = estadosProntos();
  Trava g(e.m);
  auto it = e.porConta.find(chave);
  if (it == e.porConta.end() || it->second.versao != v ||
      std::chrono::steady_clock::now() - it->second.feito >= idadeDoEstado)
    return std::nullopt;
  return it->second;
}

EstadoPronto estadoPronto(const Chamador& q) {
  const std::string chave = chaveDoEstado(q);
  if (auto p = estadoGuardado(chave, versaoDoEstado())) return *p;
  auto& e = estadosProntos();
  Trava escrevendo(e.escrita);
  const auto versao = versaoDoEstado();  // before reading: a change meanwhile makes the next one write again
  if (auto p = estadoGuardado(chave, versao)) return *p;
  const EstadoDaFarm estado = estadoDaFarm(q);
  // Some 600 bytes a printer: room for all of it at once, not a text copied as it grows.
  std::string texto;
  texto.reserve(16384 + 1024 * estado.impressoras.size());
  escreverOrdenado(texto, estado);
  texto += '\n';
  EstadoPronto p;
  p.etag = etagDe(texto);
  p.corpo = std::make_shared<const std::string>(std::move(texto));
  p.feito = std::chrono::steady_clock::now();
  p.versao = versao;
  Trava g(e.m);
  if (e.porConta.size() >= estadosGuardados && !e.porConta.contains(chave)) e.porConta.clear();
  e.porConta[chave] = p;
  return p;
}

// Whether the page's If-None-Match names this answer.
bool jaTem(const httplib::Request& req, std::string_view etag) {
  const std::string v = req.get_header_value("If-None-Match");
  for (const auto& parte : dividir(v, ',')) {
    std::string_view t = aparar(parte);
    if (comecaCom(t, "W/")) t.remove_prefix(2);
    if (t == etag || t == "*") return true;
  }
  return false;
}

void responderEstado(const httplib::Request& req, httplib::Response& res, const Chamador& q) {
  const EstadoPronto p = estadoPronto(q);
  res.set_header("Cache-Control", "no-store");
  res.set_header("ETag", p.etag);
  if (jaTem(req, p.etag)) {
    res.status = 304;
    return;
  }
  res.status = 200;
  // The ready bytes go out as they are, shared by every answer: a few hundred
  // KB copied for each request was a tenth of the screen's CPU under load.
  res.set_content_provider(p.corpo->size(), "application/json",
                           [corpo = p.corpo](size_t inicio, size_t tamanho, httplib::DataSink& sink) {
                             return sink.write(corpo->data() + inicio, tamanho);
                           });
}

// --- printers ------------------------------------------------------------------------

// Checks and completes a printer from the form; an error is the 400 text.
Resultado<ImpressoraCfg> impressoraDoForm(ImpressoraCfg imp, const Config& c) {
  imp.nome = aparado(imp.nome);
  imp.ip = aparado(imp.ip);
  imp.serie = aparado(imp.serie);
  imp.camera = aparado(imp.camera);
  if (!acharMarca(imp.marca)) return falha("escolha a marca");
  if (!ipDeImpressoraValido(imp.ip)) return falha(std::string(textoDoIp));
  if (!enderecoDeCameraValido(imp.camera)) return falha("endereço da câmera inválido");
  if (imp.porta < 0 || imp.porta > 65535) imp.porta = 0;
  if (auto g = impressoraGuardada(c, imp.chave); g && !imp.chave.empty()) {
    if (imp.senha.empty()) imp.senha = g->senha;
    if (g->ip == imp.ip) imp.mac = g->mac;
    if (g->marca != imp.marca) {
      if (imp.serie == g->serie) imp.serie.clear();
      imp.mac.clear();
    }
  }
  return imp;
}

void salvarOuTestar(httplib::Response& res, const pedidoDaFarm& p, const Chamador& q, bool salvar) {
  if (!q.podeConfigurar) return responderErro(res, 403, semPermissao);
  auto imp = impressoraDoForm(p.Imp, copiaDaConfig());
  if (!imp) return responderErro(res, 400, imp.error().texto);
  if (!salvar) return responder(res, lerImpressora(*imp));
  if (imp->nome.empty()) imp->nome = imp->ip;
  if (imp->chave.empty()) imp->chave = novaChave();
  const ImpressoraCfg i = *imp;
  if (auto r = mudarConfig([&](Config& c) {
        if (i.marca == "bambu") std::erase(c.bambu_fora, i.serie);
        for (auto& g : c.impressoras)
          if (g.chave == i.chave) {
            g = i;
            return;
          }
        c.impressoras.push_back(i);
      });
      !r)
    return responderErro(res, 500, r.error().texto);
  diz("Impressora " + umaLinha(i.nome) + " guardada na farm por " + q.quem + ".");
  responder(res, Json{{"chave", i.chave}});
}

void apagar(httplib::Response& res, const pedidoDaFarm& p, const Chamador& q) {
  if (!q.podeConfigurar) return responderErro(res, 403, semPermissao);
  auto achada = impressoraGuardada(copiaDaConfig(), p.Chave);
  if (achada) diz("Impressora " + umaLinha(achada->nome) + " tirada da farm por " + q.quem + ".");
  if (auto r = mudarConfig([&](Config& c) {
        // The Bambu account link would bring a removed printer back; its serial keeps it out.
        if (achada && achada->marca == "bambu" && !achada->serie.empty()) c.bambu_fora.push_back(achada->serie);
        std::erase_if(c.impressoras, [&](const ImpressoraCfg& i) { return i.chave == p.Chave; });
      });
      !r)
    return responderErro(res, 500, r.error().texto);
  semCorpo(res);
}

void imagemDaImpressoraNaTela(httplib::Response& res, const httplib::Request& req, const std::string& tipo) {
  auto img = imagemDaImpressora(req.get_param_value("chave"), tipo);
  if (!img) return responderErro(res, 502, img.error().texto);
  responderImagem(res, std::move(img->bytes));
}

// --- the role, the detail period, the accounts, the firewall -------------------------

void papel(httplib::Response& res, const pedidoDaFarm& p, const Chamador& q) {
  if (q.pelaRede) return responderErro(res, 403, "o papel se troca na janela do próprio computador");
  if (!q.podeConfigurar) return responderErro(res, 403, semPermissao);
  if (p.Papel != "servidor" && p.Papel != "estacao") return responderErro(res, 400, "papel inválido");
  const bool servidor = p.Papel == "servidor";
  if (auto r = mudarConfig([&](Config& c) {
        c.papel = p.Papel;
        if (servidor) {
          c.farm_religar = true;
          c.farm_desligada_em.clear();
        }
      });
      !r)
    return responderErro(res, 500, r.error().texto);
  if (servidor) {
    tarefas().lancar([] { enviarFarm(); });
    diz("Este computador agora é o servidor da farm (por " + q.quem + ").");
    tarefas().lancar([] { (void)buscarAcessos(); });
  } else {
    diz("Este computador agora é uma estação, só os aparelhos ligados nele (por " + q.quem + ").");
  }
  semCorpo(res);
}

void detalhe(httplib::Response& res, const pedidoDaFarm& p, const Chamador& q) {
  if (!q.podeConfigurar) return responderErro(res, 403, semPermissao);
  if (!p.Dias || *p.Dias < 0 || *p.Dias > 3650) return responderErro(res, 400, "de 0 (para sempre) a 3650 dias");
  const int d = *p.Dias;
  if (auto r = mudarConfig([d](Config& c) { c.dias_de_detalhe = d; }); !r)
    return responderErro(res, 500, r.error().texto);
  if (d > 0)
    diz(fmt::format("O detalhe das impressoras fica guardado por {} dias (por {}).", d, q.quem));
  else
    diz("O detalhe das impressoras fica guardado para sempre (por " + q.quem + ").");
  semCorpo(res);
}

void acessos(httplib::Response& res, const Chamador& q) {
  if (q.pelaRede) return responderErro(res, 403, "não");
  if (auto r = buscarAcessos(); !r) return responderErro(res, 502, "não consegui buscar no portal: " + r.error().texto);
  responder(res, Json{{"acessos", banco().quantosAcessos()}});
}

void liberarRede(httplib::Response& res, const Chamador& q) {
  if (q.pelaRede || !q.podeConfigurar) return responderErro(res, 403, "libera-se na janela do próprio computador");
  if (auto r = liberarNaRede(); !r) return responderErro(res, 502, r.error().texto);
  diz("Tela da farm liberada no firewall para a rede (por " + q.quem + ").");
  semCorpo(res);
}

// --- the scale ---------------------------------------------------------------------

struct AjusteDaBalanca {
  std::string Porta;
  Modo Modo_;
  int Casas = 0;
  static constexpr auto camposJson() {
    return std::tuple{campo("Porta", &AjusteDaBalanca::Porta), campo("Modo", &AjusteDaBalanca::Modo_),
                      campo("Casas", &AjusteDaBalanca::Casas)};
  }
};

void balanca(httplib::Response& res) {
  lerRapido(std::chrono::seconds(5));
  const Json e = estado();
  Json r = Json::object();
  for (const char* k : {"porta", "ajuste", "casas", "peso", "estavel", "situacao", "idade", "erro", "procurando",
                        "aviso", "configurada", "ligado", "balanca_nome", "tirada"})
    r[k] = e.contains(k) ? e[k] : Json();
  responder(res, r);
}

void balancaEscolher(httplib::Response& res, const pedidoDaFarm& p, const Chamador& q) {
  if (!q.podeConfigurar) return responderErro(res, 403, semPermissao);
  AjusteDaBalanca a;
  (void)lerDeTexto(p.Cmd, a);
  const Modo& m = a.Modo_;
  const bool paridade = m.paridade == "N" || m.paridade == "E" || m.paridade == "O";
  if (a.Porta.empty() || m.baud <= 0 || (m.bits != 7 && m.bits != 8) || !paridade)
    return responderErro(res, 400, "ajuste inválido");
  if (auto r = escolherBalanca(a.Porta, m, a.Casas, q.quem); !r) {
    if (r.error().tipo == TipoDeErro::naoExiste) return responderErro(res, 400, "ajuste inválido");
    return responderErro(res, 500, r.error().texto);
  }
  semCorpo(res);
}

// --- cameras -----------------------------------------------------------------------------

Resultado<CameraCfg> cameraDoForm(CameraCfg cam, const Config& c) {
  cam.nome = aparado(cam.nome);
  cam.ip = aparado(cam.ip);
  cam.usuario = aparado(cam.usuario);
  cam.caminho = aparado(cam.caminho);
  if (cam.ip.empty() || temControle(cam.ip) || cam.ip.find_first_of("/ ?#@:") != std::string::npos)
    return falha(std::string(textoDoIpDaCamera));
  if (!cam.caminho.empty() && !caminhoDeCameraValido(cam.caminho)) return falha("caminho do vídeo inválido");
  if (cam.porta < 0 || cam.porta > 65535) cam.porta = 0;
  if (cam.girar != 90 && cam.girar != 180 && cam.girar != 270) cam.girar = 0;
  const auto g = cam.chave.empty() ? std::nullopt : cameraGuardada(c, cam.chave);
  if (g && cam.senha.empty()) cam.senha = g->senha;
  cam.senha_tapo = aparado(cam.senha_tapo);
  if (g && cam.senha_tapo.empty()) cam.senha_tapo = g->senha_tapo;
  if (cam.senha_tapo == "-") cam.senha_tapo.clear();
  if (g && g->ip == cam.ip) cam.mac = g->mac;
  return cam;
}

void cameraSalvarOuTestar(httplib::Response& res, const pedidoDaFarm& p, const Chamador& q, bool salvar) {
  if (!q.podeConfigurar) return responderErro(res, 403, semPermissao);
  auto cam = cameraDoForm(p.Cam, copiaDaConfig());
  if (!cam) return responderErro(res, 400, cam.error().texto);
  if (!salvar) {
    // Its own key: a test shares no cached still or live relay with a configured camera.
    cam->chave = "teste-" + cam->ip;
    auto img = fotoDaCamera(*cam);
    if (!img) return responderErro(res, 502, img.error().texto);
    return responderImagem(res, std::string(img->bytes.begin(), img->bytes.end()));
  }
  if (cam->nome.empty()) cam->nome = "Câmera " + cam->ip;
  if (cam->chave.empty()) cam->chave = novaChave();
  const CameraCfg k = *cam;
  if (auto r = mudarConfig([&](Config& c) {
        for (auto& g : c.cameras)
          if (g.chave == k.chave) {
            g = k;
            return;
          }
        c.cameras.push_back(k);
      });
      !r)
    return responderErro(res, 500, r.error().texto);
  diz("Câmera " + umaLinha(k.nome) + " guardada na farm por " + q.quem + ".");
  tarefas().lancar([] { enviarFarm(); });
  responder(res, Json{{"chave", k.chave}});
}

void cameraApagar(httplib::Response& res, const pedidoDaFarm& p, const Chamador& q) {
  if (!q.podeConfigurar) return responderErro(res, 403, semPermissao);
  auto achada = cameraGuardada(copiaDaConfig(), p.Chave);
  if (auto r = mudarConfig(
          [&](Config& c) { std::erase_if(c.cameras, [&](const CameraCfg& k) { return k.chave == p.Chave; }); });
      !r)
    return responderErro(res, 500, r.error().texto);
  if (achada) diz("Câmera " + umaLinha(achada->nome) + " tirada da farm por " + q.quem + ".");
  tarefas().lancar([] { enviarFarm(); });
  semCorpo(res);
}

void cam(httplib::Response& res, const httplib::Request& req, bool aoVivo) {
  auto k = cameraGuardada(copiaDaConfig(), req.get_param_value("chave"));
  if (!k) return responderErro(res, 404, "câmera não encontrada");
  if (aoVivo) return camAoVivoNaTela(res, req, *k);
  auto img = fotoDaCamera(*k);
  if (!img) return responderErro(res, 502, img.error().texto);
  responderImagem(res, std::string(img->bytes.begin(), img->bytes.end()));
}

void camCaixas(httplib::Response& res, const httplib::Request& req) {
  std::string texto;
  auto st = chamarPortal(clienteDoPortal(), "GET",
                         "/farm-api/camera-caixas?chave=" + escaparUrl(req.get_param_value("chave"), Branco::mais),
                         nullptr, &texto);
  auto j = st && *st == 200 ? analisarJson(texto) : Resultado<Json>(falha("sem o portal agora"));
  if (!j || !j->is_object()) return responderErro(res, 502, "sem o portal agora");
  responderUtf8(res, *j);
}

struct RespostaOk {
  bool ok = false;
  static constexpr auto camposJson() { return std::tuple{campo("ok", &RespostaOk::ok)}; }
};

void camReconhecer(httplib::Response& res, const pedidoDaFarm& p, const Chamador& q) {
  if (!q.podeConfigurar) return responderErro(res, 403, semPermissao);
  if (!p.Ligar) return responderErro(res, 400, "pedido inválido");
  RespostaOk ok;
  auto st = chamar(clienteDoPortal(), "POST", "/farm-api/camera-reconhecer",
                   Json{{"chave", p.Chave}, {"ligar", *p.Ligar}}, &ok);
  if (!st || *st != 200 || !ok.ok) return responderErro(res, 502, "não deu para mudar agora (sem o portal?)");
  semCorpo(res);
}

void verSenha(httplib::Response& res, const Chamador& q, const std::optional<std::string>& senha,
              std::string_view naoAchada) {
  if (q.pelaRede) return responderErro(res, 403, senhaSoAqui);
  if (!q.podeConfigurar) return responderErro(res, 403, semPermissao);
  if (!senha) return responderErro(res, 404, naoAchada);
  responderUtf8(res, Json{{"senha", *senha}});
}

// --- the request ------------------------------------------------------------------------

void despachar(const httplib::Request& req, httplib::Response& res, const std::string& a, const pedidoDaFarm& p,
               const Chamador& q) {
  const bool C = q.podeConfigurar;
  if (a == "estado") return responderEstado(req, res, q);
  if (a == "papel") return papel(res, p, q);
  if (a == "salvar") return salvarOuTestar(res, p, q, true);
  if (a == "testar") return salvarOuTestar(res, p, q, false);
  if (a == "apagar") return apagar(res, p, q);
  if (a == "ver-senha") {
    auto i = impressoraGuardada(copiaDaConfig(), p.Imp.chave);
    return verSenha(res, q, i ? std::optional(i->senha) : std::nullopt, "impressora não encontrada");
  }
  if (a == "comando") {
    if (auto r = comandarImpressora(p.Chave, p.Cmd, q.quem); !r) return responderErro(res, 502, r.error().texto);
    return semCorpo(res);
  }
  if (a == "camera") return imagemDaImpressoraNaTela(res, req, "camera");
  if (a == "peca") return imagemDaImpressoraNaTela(res, req, "peca");
  if (a == "detalhe") return detalhe(res, p, q);
  if (a == "acessos") return acessos(res, q);
  if (a == "versao") return responder(res, versaoCacheada(req.get_param_value("conferir") == "1"));
  if (a == "atualizar") {
    if (!C) return responderErro(res, 403, "só quem configura a farm atualiza o programa");
    if (semInternet())
      return responderErro(res, 409, "sem internet agora: a versão nova vem do portal, tente quando a internet voltar");
    if (!atualizarPelaTela(q.quem)) return responderErro(res, 409, "já está atualizando");
    return responder(res, Json(paraJson(verAtualizacao())));
  }
  if (a == "liberar-rede") return liberarRede(res, q);
  if (a == "equipamentos" || a == "ligar-equipamento") {
    if (!C) return responderErro(res, 403, semPermissao);
    if (a == "equipamentos") {
      auto l = listarEquipamentosDoPortal();
      if (l.erro) return responderErro(res, 502, l.erro->texto);
      return responder(res, Json(paraJson(l.lista)));
    }
    if (!p.Equipamento) return responderErro(res, 400, "pedido inválido");
    // As who, the account's user name alone.
    const std::string quem = q.conta ? umaLinha(q.conta->value("usuario", "")) : "este computador";
    auto r = ligarEquipamentoNoPortal(p.Chave, *p.Equipamento, quem);
    if (!r) return responderErro(res, 400, r.error().texto);
    return responder(res, Json{{"texto", *r}});
  }
  if (a == "balanca") return balanca(res);
  if (a == "cam") return cam(res, req, false);
  if (a == "cam-ao-vivo") return cam(res, req, true);
  if (a == "cam-fala") {
    auto r = responderFala(0, p.Chave, p.Oferta, true);
    if (!r) return responderErro(res, 502, r.error().texto);
    res.status = 200;
    return res.set_content(*r, "application/sdp");
  }
  if (a == "cam-tapo") {
    // Refused here too, so the refusal reads like every other one of this API.
    if (p.Cmd != "ler" && !C) return responderErro(res, 403, "sem permissão para mexer na câmera");
    return camTapoNaTela(res, p.Chave, p.Cmd, C);
  }
  if (a == "cam-girar") {
    if (auto r = girarCamera(p.Chave, p.Cmd, q.quem); !r) return responderErro(res, 502, r.error().texto);
    return semCorpo(res);
  }
  if (a == "cam-caixas") return camCaixas(res, req);
  if (a == "cam-reconhecer") return camReconhecer(res, p, q);
  if (a == "rede") return responder(res, redeParaATela());
  if (a == "camera-ver-senha") {
    auto k = cameraGuardada(copiaDaConfig(), p.Chave);
    return verSenha(res, q, k ? std::optional(k->senha) : std::nullopt, "câmera não encontrada");
  }
  // Everything below needs the configure right.
  if (!C) return responderErro(res, 403, semPermissao);
  if (a == "balanca-portas") {
    return responder(res, Json{{"portas", paraJson(listarPortas())},
                               {"modos", paraJson(std::vector<Modo>(modos.begin(), modos.end()))}});
  }
  if (a == "balanca-procurar") {
    diz("Procurar a balança pedido por " + q.quem + ".");
    procurarAgora();
    return semCorpo(res);
  }
  if (a == "balanca-escolher") return balancaEscolher(res, p, q);
  if (a == "procurar") {
    comecarBusca(req.get_param_value("de_novo") == "1");
    return responder(res, verAndamento());
  }
  if (a == "procurar-andamento") return responder(res, verAndamento());
  if (a == "macs-na-rede") return responder(res, Json{{"aparelhos", macsNaRede()}});
  if (a == "associar-mac") {
    auto r = associarMAC(p.Tipo, p.Chave, p.MAC, p.IP);
    if (!r) return responderErro(res, 400, r.error().texto);
    return responder(res, Json{{"ip", *r}});
  }
  if (a == "camera-salvar") return cameraSalvarOuTestar(res, p, q, true);
  if (a == "camera-testar") return cameraSalvarOuTestar(res, p, q, false);
  if (a == "camera-apagar") return cameraApagar(res, p, q);
  responderErro(res, 404, "404 page not found");
}

}  // namespace

bool ipDeImpressoraValido(std::string_view ip) {
  if (ip.empty() || temControle(ip)) return false;
  std::string_view host = ip, porta;
  if (ip.front() == '[') {
    auto fim = ip.find(']');
    if (fim == std::string_view::npos) return false;
    host = ip.substr(1, fim - 1);
    auto resto = ip.substr(fim + 1);
    if (!resto.empty()) {
      if (resto.front() != ':') return false;
      porta = resto.substr(1);
      if (!portaValida(porta)) return false;
    }
    in6_addr a6{};
    return inet_pton(AF_INET6, std::string(host).c_str(), &a6) == 1;
  }
  if (auto dois = ip.find(':'); dois != std::string_view::npos) {
    host = ip.substr(0, dois);
    if (!portaValida(ip.substr(dois + 1))) return false;
  }
  return nomeDeHost(host);
}

bool enderecoDeCameraValido(std::string_view url) {
  if (url.empty()) return true;
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return false;
  const std::string m = minusculas(url);
  for (std::string_view esquema : {"http://", "https://", "rtsp://", "rtsps://"})
    if (comecaCom(m, esquema) && m.size() > esquema.size()) return true;
  return false;
}

bool caminhoDeCameraValido(std::string_view caminho) {
  constexpr std::string_view outros = "-._~!$&'()*+,;=:/%";
  return std::all_of(caminho.begin(), caminho.end(), [&](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           outros.find(c) != std::string_view::npos;
  });
}

void apiDaFarm(const httplib::Request& req, httplib::Response& res, const std::string& acao,
               const std::optional<Json>& conta, bool pelaRede) {
  const bool post = req.method == "POST";
  const bool cabecalho = req.get_header_value("X-Brontel-Tela") == "1";
  if (post && !cabecalho) return responderErro(res, 403, "não");
  if (!acoes.contains(acao)) return responderErro(res, 404, "404 page not found");
  // A change asked by a plain link or another site's form never runs.
  if (!cabecalho && !soLeitura.contains(acao)) return responderErro(res, 403, "não");
  pedidoDaFarm p;
  if (post) {
    if (req.body.size() > maxCorpo) return responderErro(res, 400, "pedido inválido");
    auto lido = lerPedidoDaFarm(req.body);
    if (!lido) return responderErro(res, 400, "pedido inválido");
    p = std::move(*lido);
  }
  despachar(req, res, acao, p, chamador(conta, pelaRede));
}

std::optional<pedidoDaFarm> lerPedidoDaFarm(std::string_view corpo) {
  auto j = analisarJson(corpo);
  if (!j || !j->is_object()) return std::nullopt;
  pedidoDaFarm p;
  (void)lerDeJson(*j, p);
  // A field of the wrong type counts as absent, for the actions that need theirs.
  auto tipo = [&](std::string_view nome, bool (Json::*certo)() const noexcept) {
    const Json* v = json_detalhe::acharChave(*j, nome);
    return v && (v->*certo)();
  };
  if (!tipo("Dias", &Json::is_number_integer)) p.Dias.reset();
  if (!tipo("Equipamento", &Json::is_number_integer)) p.Equipamento.reset();
  if (!tipo("Ligar", &Json::is_boolean)) p.Ligar.reset();
  return p;
}

}  // namespace zarvelo
