#include "zarvelo/portal/atualizar.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "zarvelo/core/diario.h"
#include "zarvelo/core/encerrar.h"
#include "zarvelo/core/fuso.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/portal.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/selo.h"
#include "zarvelo/core/sistema.h"
#include "zarvelo/core/travas.h"
#include "zarvelo/instalador.h"

namespace zarvelo {

namespace {

constexpr auto validadeDoCache = std::chrono::seconds(600);
constexpr auto idadeDasSessoes = std::chrono::seconds(600);
constexpr size_t maiorInstalador = size_t(512) << 20;
constexpr auto esperaAntesDeSair = std::chrono::milliseconds(1500);
constexpr std::string_view nomeDoInstalador = "brontel-novo.exe";

const ClienteHttp& clienteDaVersao() {
  static const ClienteHttp c(OpcoesHttp{.limite = std::chrono::seconds(8)});
  return c;
}

const ClienteHttp& clienteDoDownload() {
  // The body is streamed to disk and capped there; whatever serves it, the
  // signature decides whether it is kept.
  static const ClienteHttp c(
      OpcoesHttp{.limite = std::chrono::seconds(300), .redirecionar = Redirecionar::qualquer, .corpoMaximo = 0});
  return c;
}

// --- the version cache -------------------------------------------------------

Mutex mCache;
std::optional<Json> cache GUARDED_BY(mCache);
Parede::time_point cacheEm GUARDED_BY(mCache);        // shown
Monotono::time_point cacheEmMono GUARDED_BY(mCache);  // aged

// --- one update at a time ----------------------------------------------------

std::atomic<bool> vezOcupada{false};
bool tomarAVez() { return !vezOcupada.exchange(true); }
void largarAVez() { vezOcupada = false; }

Mutex mAndamento;
AndamentoDaAtualizacao andamento GUARDED_BY(mAndamento);

// --- seams -----------------------------------------------------------------------

Mutex mSeams;
ConferenciaDoInstalador conferencia GUARDED_BY(mSeams);
SaidaDaAtualizacao saida GUARDED_BY(mSeams);
SessoesParaATroca sessoes GUARDED_BY(mSeams);

ConferenciaDoInstalador conferenciaAtual() {
  Trava g(mSeams);
  ConferenciaDoInstalador c = conferencia;
  if (c.ancoraPem.empty()) c.ancoraPem = ancoraDoInstaladorEmbutida;
  if (c.editor.empty()) c.editor = editorDoInstaladorEmbutido;
  return c;
}

SaidaDaAtualizacao saidaAtual() {
  Trava g(mSeams);
  SaidaDaAtualizacao s = saida;
  if (!s.trocar) s.trocar = trocarPrograma;
  if (!s.sairDepois)
    s.sairDepois = [](std::chrono::milliseconds d) {
      // _exit: the static destructors must not race the threads still running.
      std::thread([d] {
        std::this_thread::sleep_for(d);
        rodarAoEncerrar();
        ::_exit(0);
      }).detach();
    };
  return s;
}

SessoesParaATroca sessoesAtuais() {
  Trava g(mSeams);
  return sessoes;
}

// --- files -----------------------------------------------------------------------

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The folder opened without following a link, made 0700 when missing; one
// that others may write into is refused.
Resultado<int> abrirPastaPrivada(const std::string& pasta) {
  namespace fs = std::filesystem;
  const std::string mae = fs::path(pasta).parent_path().string();
  if (!mae.empty() && !criarPastas(mae, 0755)) return falha(Erro::deErrno(errno, "não consegui criar " + mae));
  if (::mkdir(pasta.c_str(), 0700) != 0 && errno != EEXIST)
    return falha(Erro::deErrno(errno, "não consegui criar " + pasta));
  int fd = ::open(pasta.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return falha(Erro::deErrno(errno, "não consegui abrir " + pasta));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    if (st.st_uid == ::geteuid() && ::fchmod(fd, 0700) == 0) return fd;
    ::close(fd);
    return falha(Erro(TipoDeErro::proibido, "a pasta " + pasta + " não é só deste usuário"));
  }
  return fd;
}

void apagar(const std::string& caminho) { ::unlink(caminho.c_str()); }

Erro naoEhOEsperado(const std::string& url) {
  return Erro(TipoDeErro::formato, fmt::format("o arquivo baixado de {} não é o esperado", url));
}

// baixar with a check of the finished file before it takes its final name.
Feito baixarConferido(const std::string& url, const std::string& destino, std::string_view comeco,
                      const std::function<Feito(const std::string&)>& conferir) {
  namespace fs = std::filesystem;
  const fs::path p(destino);
  const std::string nome = p.filename().string();
  const std::string nomeTemp = nome + ".baixando";
  const std::string temp = destino + ".baixando";

  auto pasta = abrirPastaPrivada(p.parent_path().string());
  if (!pasta) return falha(pasta.error());
  Fd dir(*pasta);
  // Whatever lies at the temporary name (a link included) goes; the new file is ours alone.
  ::unlinkat(dir.fd, nomeTemp.c_str(), 0);
  Fd arq(::openat(dir.fd, nomeTemp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (arq.fd < 0) return falha(Erro::deErrno(errno, "não consegui criar " + temp));

  size_t total = 0;
  bool grande = false;
  int erroDeEscrita = 0;
  PedidoHttp ped;
  ped.url = url;
  ped.aoResponder = [](const RespostaHttp& r) { return r.status == 200; };
  ped.aoReceber = [&](std::string_view pedaco) {
    if (total + pedaco.size() > maiorInstalador) {
      grande = true;
      return false;
    }
    total += pedaco.size();
    while (!pedaco.empty()) {
      ssize_t n = ::write(arq.fd, pedaco.data(), pedaco.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        erroDeEscrita = n < 0 ? errno : ENOSPC;
        return false;
      }
      pedaco.remove_prefix(size_t(n));
    }
    return true;
  };
  auto r = clienteDoDownload().fazer(ped);
  auto desistir = [&](Erro e) -> Feito {
    ::unlinkat(dir.fd, nomeTemp.c_str(), 0);
    return falha(std::move(e));
  };
  if (erroDeEscrita) return desistir(Erro::deErrno(erroDeEscrita, "não consegui gravar " + temp));
  if (grande) return desistir(naoEhOEsperado(url));
  if (!r) return desistir(Erro(r.error().tipo, fmt::format("sem internet para baixar {}", url), r.error().codigo));
  if (r->status != 200) return desistir(Erro::deStatus(r->status, fmt::format("{} respondeu {}", url, r->status)));
  // A full disk may only show when the data reaches it.
  if (::fsync(arq.fd) != 0) return desistir(Erro::deErrno(errno, "não consegui gravar " + temp));

  std::string inicio(comeco.size(), '\0');
  ssize_t lidos = ::pread(arq.fd, inicio.data(), inicio.size(), 0);
  if (lidos != ssize_t(inicio.size()) || inicio != comeco) return desistir(naoEhOEsperado(url));
  if (conferir)
    if (auto c = conferir(temp); !c) return desistir(c.error());
  if (::renameat(dir.fd, nomeTemp.c_str(), dir.fd, nome.c_str()) != 0)
    return desistir(Erro::deErrno(errno, "não consegui trocar " + destino));
  ::fsync(dir.fd);
  return {};
}

// The signer of the file's signature, read in-process from what osslsigncode
// extracted: its common name.
Resultado<std::vector<std::string>> signatarios(const std::string& der) {
  auto bytes = lerArquivo(der);
  if (!bytes) return falha(bytes.error());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes->data());
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(d2i_PKCS7(nullptr, &p, long(bytes->size())), PKCS7_free);
  if (!p7 || !PKCS7_type_is_signed(p7.get())) return falha(Erro(TipoDeErro::formato, "assinatura ilegível"));
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> quem(PKCS7_get0_signers(p7.get(), nullptr, 0),
                                                                  [](STACK_OF(X509) * s) { sk_X509_free(s); });
  if (!quem || sk_X509_num(quem.get()) == 0) return falha(Erro(TipoDeErro::formato, "assinatura sem signatário"));
  std::vector<std::string> nomes;
  for (int i = 0; i < sk_X509_num(quem.get()); i++) {
    char cn[256] = {};
    int n =
        X509_NAME_get_text_by_NID(X509_get_subject_name(sk_X509_value(quem.get(), i)), NID_commonName, cn, sizeof cn);
    nomes.emplace_back(n > 0 ? std::string(cn, size_t(n)) : std::string());
  }
  return nomes;
}

// The version file read into `v`, with the error texts of the update.
Resultado<versaoPublicada> lerVersaoPublicada() {
  versaoPublicada v;
  if (auto r = lerJSON(urlDaVersao(), v); !r) return falha(r.error());
  return v;
}

Feito atualizarComAVez(const std::function<void(std::string_view)>& progresso,
                       const std::function<void()>& antesDeTrocar) {
  versaoPublicada v;
  if (auto r = lerJSON(urlDaVersao(), v); !r)
    return falha(Erro(r.error().tipo, fmt::format("não consegui falar com o portal ({})", r.error().texto)));
  if (v.Numero < numeroMaisNovo) return falha(fmt::format("este já é o mais novo ({})", versaoDoPrograma));
  progresso("Baixando a versão " + v.Versao + "...");
  const std::string instalador = arquivoDoInstalador();
  const std::string url = urlDoInstalador();
  auto b = baixarConferido(url, instalador, "MZ", [&](const std::string& arquivo) -> Feito {
    if (auto c = conferirAssinatura(arquivo); !c) {
      diz("Atualização: assinatura recusada: " + c.error().texto);
      return falha(naoEhOEsperado(url));
    }
    return {};
  });
  if (!b) return b;
  progresso(fmt::format("Trocando a {} pela {}. O programa fecha e abre de novo sozinho.", versaoDoPrograma, v.Versao));
  if (antesDeTrocar) antesDeTrocar();
  auto s = saidaAtual();
  if (auto t = s.trocar(instalador); !t) {
    apagar(instalador);
    return t;
  }
  s.sairDepois(esperaAntesDeSair);
  return {};
}

}  // namespace

Resultado<std::string> lerCorpoDoJSON(const std::string& url) {
  PedidoHttp ped;
  ped.url = url;
  auto r = clienteDaVersao().fazer(ped);
  if (!r) return falha(r.error());
  if (r->status != 200) return falha(Erro::deStatus(r->status, fmt::format("{} respondeu {}", url, r->status)));
  return std::move(r->corpo);
}

std::string urlDaVersao() { return enderecoDoPortal() + "/downloads/brontel/versao.json"; }
std::string urlDoInstalador() { return enderecoDoPortal() + "/downloads/brontel/baixar"; }

Json versoes() {
  Json j{{"programa", versaoDoPrograma}, {"nova", ""}};
  auto v = lerVersaoPublicada();
  if (!v) return j;
  j["publicada"] = v->Versao;
  if (v->Numero >= numeroMaisNovo) j["nova"] = v->Versao;
  return j;
}

Json versaoCacheada(bool conferir) {
  Trava g(mCache);
  if (conferir || !cache || monotono() - cacheEmMono > validadeDoCache) {
    Json novo = versoes();
    if (novo.contains("publicada") || !cache) {
      cache = std::move(novo);
      cacheEm = agora();
      cacheEmMono = monotono();
    }
  }
  auto h = noFuso(cacheEm);
  Json r = *cache;
  r["conferida_em"] = fmt::format("{:02}/{:02}/{:04} {:02}:{:02}", h.dia, h.mes, h.ano, h.hora, h.minuto);
  r["sistema"] = "windows";
  return r;
}

void esquecerVersaoCacheada() {
  Trava g(mCache);
  cache.reset();
}

Feito baixar(const std::string& url, const std::string& destino, std::string_view comeco) {
  return baixarConferido(url, destino, comeco, nullptr);
}

Feito conferirAssinatura(const std::string& arquivo) {
  const auto c = conferenciaAtual();
  if (c.ancoraPem.empty() || c.editor.empty())
    return falha(Erro(TipoDeErro::certificado, "este programa não sabe quem assina o instalador"));
  auto pasta = abrirPastaPrivada(pastaDaAtualizacao());
  if (!pasta) return falha(pasta.error());
  ::close(*pasta);
  const std::string ancora = pastaDaAtualizacao() + "/ancora.pem";
  const std::string der = pastaDaAtualizacao() + "/assinatura.der";
  struct Limpar {
    std::string a, b;
    ~Limpar() {
      apagar(a);
      apagar(b);
    }
  } limpar{ancora, der};
  if (auto g = gravarArquivo(ancora, c.ancoraPem); !g) return g;

  auto v =
      rodarComando({"osslsigncode", "verify", "-in", arquivo, "-CAfile", ancora}, Prazo::em(std::chrono::seconds(60)));
  if (!v) return falha(v.error());
  // Its exit status decides; the texts only confirm that the hash was compared and matched.
  if (v->status != 0 || v->texto.find("Signature verification: ok") == std::string::npos ||
      v->texto.find("MISMATCH") != std::string::npos)
    return falha(Erro(TipoDeErro::certificado, "assinatura inválida"));

  apagar(der);
  auto x = rodarComando({"osslsigncode", "extract-signature", "-in", arquivo, "-out", der},
                        Prazo::em(std::chrono::seconds(60)));
  if (!x) return falha(x.error());
  if (x->status != 0) return falha(Erro(TipoDeErro::certificado, "assinatura ilegível"));
  auto nomes = signatarios(der);
  if (!nomes) return falha(nomes.error());
  for (const auto& n : *nomes)
    if (n != c.editor) return falha(Erro(TipoDeErro::certificado, "assinado por outro: " + n));
  return {};
}

void usarConferenciaDoInstaladorParaTeste(ConferenciaDoInstalador c) {
  Trava g(mSeams);
  conferencia = std::move(c);
}

void usarSaidaDaAtualizacaoParaTeste(SaidaDaAtualizacao s) {
  Trava g(mSeams);
  saida = std::move(s);
}

std::string pastaDaAtualizacao() { return pastaDados() + "/atualizacao"; }
std::string arquivoDoInstalador() { return pastaDaAtualizacao() + "/" + std::string(nomeDoInstalador); }

Feito atualizarPrograma(const std::function<void(std::string_view)>& progresso) {
  if (!tomarAVez()) return falha(Erro(TipoDeErro::ocupado, "já está atualizando"));
  auto r = atualizarComAVez(progresso, nullptr);
  if (!r) largarAVez();  // after a good start the process is leaving: no second update
  return r;
}

bool atualizarPelaTela(const std::string& quem) {
  {
    Trava g(mAndamento);
    if (andamento.Rodando || !tomarAVez()) return false;
    andamento = AndamentoDaAtualizacao{true, "Conferindo a versão no portal...", "", quem};
  }
  diz("Atualização pedida pela tela da farm por " + quem + ".");
  std::thread([] {
    auto progresso = [](std::string_view t) {
      diz(t);
      Trava g(mAndamento);
      andamento.Etapa = std::string(t);
    };
    auto r = atualizarComAVez(progresso, guardarSessoesDaRede);
    if (r) return;  // stays running until the process ends
    apagar(arquivoDasSessoesGuardadas());
    diz("Atualização: " + r.error().texto);
    {
      Trava g(mAndamento);
      andamento.Rodando = false;
      andamento.Erro = r.error().texto;
    }
    largarAVez();
  }).detach();
  return true;
}

AndamentoDaAtualizacao verAtualizacao() {
  Trava g(mAndamento);
  return andamento;
}

void reiniciarAtualizacao() {
  Trava g(mAndamento);
  andamento = {};
  largarAVez();
}

// --- sessions ----------------------------------------------------------------------

void usarSessoesParaATroca(SessoesParaATroca s) {
  Trava g(mSeams);
  sessoes = std::move(s);
}

std::string arquivoDasSessoesGuardadas() { return pastaDados() + "/sessoes-da-troca.json"; }

void guardarSessoesDaRede() {
  auto s = sessoesAtuais();
  if (!s.exportar) return;
  auto selado = selar(s.exportar());
  if (!selado) return;
  (void)gravarArquivo(arquivoDasSessoesGuardadas(), *selado);
}

void carregarSessoesGuardadas() {
  const std::string arquivo = arquivoDasSessoesGuardadas();
  struct stat st {};
  if (::lstat(arquivo.c_str(), &st) != 0) return;
  struct Apagar {
    std::string a;
    ~Apagar() { apagar(a); }
  } apagarNoFim{arquivo};
  const auto modificado = Parede::time_point(std::chrono::duration_cast<Parede::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (agora() - modificado > idadeDasSessoes) return;
  auto texto = lerArquivo(arquivo);
  // Only a sealed text is taken: a plain one was not written by us.
  if (!texto || !selado(*texto)) return;
  auto plano = abrirSelo(*texto);
  if (!plano) return;
  auto s = sessoesAtuais();
  if (s.importar) (void)s.importar(*plano);
}

}  // namespace zarvelo
