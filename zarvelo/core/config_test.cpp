#include "zarvelo/core/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "testing/ambiente.h"
#include "testing/disco_pequeno.h"
#include "testing/relogio_falso.h"
#include "zarvelo/core/diario.h"
#include "zarvelo/core/json.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/relogio.h"
#include "zarvelo/core/selo.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {
namespace {

namespace fs = std::filesystem;
using teste::Ambiente;

// Every test starts from a fresh tree, an empty store, a fixed clock at
// 05/03/2025 17:07:09 and the UTC zone, so that copy names are known.
class Loja : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    usarRelogioParaTeste(&relogio_);
    reiniciarConfig();
    esquecerChaveDaMaquina();
  }
  void TearDown() override {
    usarRelogioParaTeste(nullptr);
    reiniciarConfig();
    esquecerChaveDaMaquina();
  }
  std::string arquivo() const { return amb_.dados() + "/balanca.json"; }
  std::string erros() const { return Ambiente::ler(amb_.dados() + "/erros.log"); }
  void escreverConfig(const std::string& texto) const {
    fs::create_directories(amb_.dados());
    amb_.escrever(fs::relative(arquivo(), amb_.raiz()).string(), texto);
  }
  void esvaziarDados() const {
    for (const auto& e : fs::directory_iterator(amb_.dados())) fs::remove_all(e.path());
  }
  static bool existe(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

  Ambiente amb_;
  RelogioFalso relogio_;
};

ImpressoraCfg impressora(std::string chave, std::string marca = "klipper", std::string senha = "") {
  ImpressoraCfg i;
  i.chave = std::move(chave);
  i.marca = std::move(marca);
  i.nome = "Impressora " + i.chave;
  i.ip = "192.168.0.20";
  i.senha = std::move(senha);
  return i;
}

Config completa() {
  Config c;
  c.segredo = "00112233445566778899aabbccddeeff";
  c.porta = "/dev/ttyUSB0";
  c.modo = {9600, 8, "E", true};
  c.casas = 2;
  c.chave = "chave-do-portal";
  c.nome = "Balcão <1> & cia";
  c.conta = "Oficina";
  c.balanca_id = 42;
  c.balanca_nome = "Balança";
  c.balanca_ficha = "https://portal.exemplo/b/42?a=1&b=2";
  c.balanca_tirada = true;
  c.papel = "servidor";
  c.impressoras = {
      {"a1b2c3d4e5f60718", "bambu", "X1", "192.168.0.21", 0, "01S00A", "codigo-x1", "", "AA:BB:CC:00:11:22"},
      {"0123456789abcdef", "klipper", "Voron", "192.168.0.22", 7125, "", "", "rtsp://192.168.0.30/s", ""}};
  c.farm_religar = true;
  c.farm_desligada_em = "2025-03-05T14:07:09";
  c.bambu_nuvem = {{"01S00A", "X1", "codigo-x1"}};
  c.bambu_fora = {"01P00B"};
  c.dias_de_detalhe = 30;
  c.localizacoes = {{"zz", "fundo"}, {"0123456789abcdef", "bancada"}};
  c.nomes = {{"b", "B"}, {"A", "a"}};
  c.cameras = {{"cam1", "Porta", "192.168.0.30", 554, "admin", "senha-cam", "stream2", "", 90, "tapo-pw"},
               {"cam2", "Fundo", "192.168.0.31", 0, "", "", "", "", 0, ""}};
  c.seguranca = {{"192.168.0.40", 80, "admin", "senha-dvr"}};
  c.rede_da_nuvem = {{"nuvem-b", {"192.168.0.50", "11:22:33:44:55:66"}}, {"nuvem-a", {"", ""}}};
  return c;
}

// Replaces every sealed text by "SELADO" so that a written form can be compared.
std::string semSelos(std::string t) {
  const std::string marca(marcaDoSelo);
  for (size_t p = 0; (p = t.find(marca, p)) != std::string::npos;) {
    size_t fim = t.find('"', p);
    t.replace(p, fim - p, "SELADO");
  }
  return t;
}

TEST_F(Loja, FormaEscritaDeUmaConfigCompleta) {
  const Config c = completa();
  const std::string texto = textoDaConfig(c);
  const std::string esperado =
      Ambiente::ler(std::string(std::getenv("ZARVELO_FONTES")) + "/zarvelo/core/testdata/config-completa.json");
  ASSERT_FALSE(esperado.empty());
  EXPECT_EQ(semSelos(texto), esperado);
  for (const char* plano : {"chave-do-portal", "codigo-x1", "senha-cam", "tapo-pw", "senha-dvr"})
    EXPECT_EQ(texto.find(plano), std::string::npos) << plano;

  Config lida;
  ASSERT_TRUE(configDoTexto(texto, lida));
  EXPECT_EQ(lida, c);
}

TEST_F(Loja, PrimeiroInicioGravaOsPadroes) {
  lerConfig();
  EXPECT_FALSE(existe(arquivo()));  // reading alone never writes
  ASSERT_TRUE(gravarConfig());
  auto [c, ok] = lerConfigDoArquivo(arquivo());
  ASSERT_TRUE(ok);
  EXPECT_EQ(c.segredo.size(), 32u);
  EXPECT_EQ(c.segredo.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(c.casas, 3);
  EXPECT_EQ(c.papel, "estacao");
  Config esperado;
  esperado.segredo = c.segredo;
  esperado.casas = 3;
  esperado.papel = "estacao";
  EXPECT_EQ(c, esperado);

  auto j = analisarJson(Ambiente::ler(arquivo()));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->size(), 23u);  // every key, also the empty ones
  EXPECT_FALSE(j->contains("senha_tapo"));
  struct stat st {};
  ASSERT_EQ(::stat(arquivo().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(existe(arquivo() + ".novo"));
}

TEST_F(Loja, CasasEChavesEmOutraCaixa) {
  struct Caso {
    std::string texto;
    int casas;
  } casos[] = {
      {R"({"porta":"COM3"})", 3},
      {R"({"casas":0})", 0},
      {R"({"CASAS":2})", 2},
      {R"({"casas":null})", 3},
  };
  for (const auto& c : casos) {
    reiniciarConfig();
    escreverConfig(c.texto);
    lerConfig();
    EXPECT_EQ(copiaDaConfig().casas, c.casas) << c.texto;
  }

  escreverConfig(R"({"SEGREDO":"abc","Papel":"servidor","IMPRESSORAS":[{"CHAVE":"k1","Marca":"bambu","SENHA":"x"}],
                     "Rede_Da_Nuvem":{"nuvem-1":{"IP":"10.1.1.1"}}})");
  lerConfig();
  Config c = copiaDaConfig();
  EXPECT_EQ(c.segredo, "abc");
  EXPECT_EQ(c.papel, "servidor");
  ASSERT_EQ(c.impressoras.size(), 1u);
  EXPECT_EQ(c.impressoras[0].chave, "k1");
  EXPECT_EQ(c.impressoras[0].senha, "x");
  EXPECT_EQ(c.rede_da_nuvem["nuvem-1"].ip, "10.1.1.1");
  EXPECT_FALSE(existe(amb_.dados() + "/erros.log"));
}

TEST_F(Loja, ArquivoIlegivelECopiadoEDepoisSubstituido) {
  struct Caso {
    std::string texto;
    std::string nome;  // what must survive in memory
    int64_t balancaId;
  } casos[] = {
      {"isto não é json {", "", 0},
      {"", "", 0},
      {R"({"nome":"Oficina","balanca_id":"doze","casas":1})", "Oficina", 0},
  };
  for (const auto& c : casos) {
    reiniciarConfig();
    esvaziarDados();
    escreverConfig(c.texto);
    lerConfig();
    const std::string copia = arquivo() + ".ilegivel-20250305-170709";
    EXPECT_EQ(Ambiente::ler(copia), c.texto);
    struct stat st {};
    ASSERT_EQ(::stat(copia.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(erros().find("configuração ilegível ("), std::string::npos);
    EXPECT_NE(erros().find("), guardada em balanca.json.ilegivel-20250305-170709\n"), std::string::npos);
    Config m = copiaDaConfig();
    EXPECT_EQ(m.nome, c.nome);
    EXPECT_EQ(m.balanca_id, c.balancaId);
    EXPECT_FALSE(configTravada());
    EXPECT_EQ(Ambiente::ler(arquivo()), c.texto);  // untouched until the first write

    ASSERT_TRUE(gravarConfig());
    auto [escrita, ok] = lerConfigDoArquivo(arquivo());
    EXPECT_TRUE(ok) << c.texto;
    EXPECT_EQ(escrita.nome, c.nome);
    EXPECT_EQ(Ambiente::ler(copia), c.texto);
  }
  EXPECT_NE(erros().find("o campo balanca_id devia ser"), std::string::npos);
}

// A file with nothing readable in it: the farm, the pairing and the screen's
// secret come back from the newest daily copy that reads, written as the
// program writes it (secrets sealed); the broken file is still kept aside.
TEST_F(Loja, ArquivoIlegivelVoltaDaCopiaDoDia) {
  Config boa;
  boa.chave = "chave-do-portal";
  boa.segredo = "0123456789abcdef0123456789abcdef";
  boa.papel = "servidor";
  boa.impressoras = {impressora("k1", "klipper", "senha-da-impressora")};
  const std::string texto = textoDaConfig(boa, {});
  ASSERT_FALSE(texto.empty());
  ASSERT_EQ(texto.find("senha-da-impressora"), std::string::npos);  // sealed, as the copies are
  struct Caso {
    const char* nome;
    std::string arquivo;  // what balanca.json holds
    bool volta;
  };
  const Caso casos[] = {
      {"lixo", "isto não é json {", true},
      {"vazio", "", true},
      {"não é um objeto", "[1, 2]", true},
      // A field of the wrong type still leaves the rest: the file itself is kept.
      {"um campo errado", R"({"nome":"Oficina","balanca_id":"doze"})", false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    reiniciarConfig();
    esvaziarDados();
    const std::string velha = amb_.dados() + "/balanca.json.dia-20250303";
    const std::string boaCopia = amb_.dados() + "/balanca.json.dia-20250304";
    const std::string quebrada = amb_.dados() + "/balanca.json.dia-20250305";
    Config outra = boa;
    outra.impressoras.clear();
    auto gravar = [&](const std::string& caminho, const std::string& t) {
      amb_.escrever(fs::relative(caminho, amb_.raiz()).string(), t);
    };
    gravar(velha, textoDaConfig(outra, {}));
    gravar(boaCopia, texto);
    gravar(quebrada, "{\"chave\": ");  // the newest, cut short: skipped
    const auto t = fs::file_time_type::clock::now();
    fs::last_write_time(velha, t - std::chrono::hours(3));
    fs::last_write_time(boaCopia, t - std::chrono::hours(2));
    fs::last_write_time(quebrada, t - std::chrono::hours(1));
    escreverConfig(c.arquivo);
    lerConfig();
    Config m = copiaDaConfig();
    EXPECT_EQ(Ambiente::ler(arquivo() + ".ilegivel-20250305-170709"), c.arquivo);
    if (c.volta) {
      EXPECT_EQ(m.chave, "chave-do-portal");
      EXPECT_EQ(m.segredo, boa.segredo);
      EXPECT_EQ(m.papel, "servidor");
      ASSERT_EQ(m.impressoras.size(), 1u);
      EXPECT_EQ(m.impressoras[0].senha, "senha-da-impressora");
      EXPECT_NE(erros().find("configuração ilegível: carreguei a cópia balanca.json.dia-20250304\n"), std::string::npos)
          << erros();
    } else {
      EXPECT_EQ(m.nome, "Oficina");
      EXPECT_TRUE(m.impressoras.empty());
      EXPECT_EQ(erros().find("carreguei a cópia"), std::string::npos);
    }
  }
}

TEST_F(Loja, ArquivoQueNaoSeLeTravaAsGravacoes) {
  fs::create_directories(arquivo());  // a folder by that name: every read fails, also as root
  std::atomic<bool> pronto = false;
  const auto inicio = relogio_.monotono();
  std::thread t([&] {
    lerConfig();
    pronto = true;
  });
  bool olhou = false;
  std::future<Config> copia;  // outlives the loop: a copy that hangs must not hang the test
  while (!pronto) {
    if (relogio_.dormindo() > 0) {
      if (!olhou) {
        // Between two reads nothing holds the configuration lock.
        copia = std::async(std::launch::async, copiaDaConfig);
        EXPECT_EQ(copia.wait_for(std::chrono::seconds(2)), std::future_status::ready);
        olhou = true;
      }
      relogio_.avancar(1s);
    }
    std::this_thread::sleep_for(1ms);
  }
  t.join();
  EXPECT_TRUE(olhou);
  EXPECT_GE(relogio_.monotono() - inicio, 10s);
  EXPECT_TRUE(configTravada());
  const std::string log = erros();
  EXPECT_NE(log.find("não consegui ler a configuração: "), std::string::npos);
  EXPECT_NE(log.find(" (não gravo por cima até o programa abrir de novo)\n"), std::string::npos);

  Config c = copiaDaConfig();
  EXPECT_EQ(c.casas, 3);
  EXPECT_EQ(c.segredo.size(), 32u);
  Feito f = mudarConfig([](Config& c) { c.impressoras.push_back(impressora("k1")); });
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().texto, "a configuração não é gravada até o programa abrir de novo");
  EXPECT_EQ(copiaDaConfig().impressoras.size(), 1u);
  EXPECT_FALSE(gravarConfig());
  EXPECT_TRUE(fs::is_directory(arquivo()));
  EXPECT_TRUE(fs::is_empty(arquivo()));
  EXPECT_FALSE(existe(arquivo() + ".novo"));
}

// A named pipe or a link in the file's place is read without waiting and
// counts as an unreadable file: the start goes on, and nothing is written over it.
TEST_F(Loja, NoLugarDoArquivoSoServeUmArquivo) {
  const std::string outro = amb_.escrever("outro.json", R"({"nome":"de outro lugar"})");
  struct Caso {
    const char* nome;
    std::function<void()> por;
    fs::file_type tipo;
  } casos[] = {
      {"pipe", [&] { ASSERT_EQ(::mkfifo(arquivo().c_str(), 0600), 0); }, fs::file_type::fifo},
      {"link", [&] { fs::create_symlink(outro, arquivo()); }, fs::file_type::symlink},
  };
  for (const auto& k : casos) {
    SCOPED_TRACE(k.nome);
    reiniciarConfig();
    esvaziarDados();
    k.por();
    std::atomic<bool> pronto = false;
    std::thread t([&] {
      lerConfig();  // with a blocking open, a pipe that nobody writes holds this for ever
      pronto = true;
    });
    for (int i = 0; !pronto && i < 20000; ++i) {
      if (relogio_.dormindo() > 0) relogio_.avancar(1s);
      std::this_thread::sleep_for(1ms);
    }
    if (!pronto) {
      // A reader stuck on the pipe: a writer that comes and goes lets it through, so the test fails instead of hanging.
      int fd = ::open(arquivo().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    t.join();
    ASSERT_TRUE(pronto);
    EXPECT_TRUE(configTravada());
    EXPECT_NE(erros().find("não é um arquivo comum"), std::string::npos);
    EXPECT_EQ(copiaDaConfig().nome, "");
    EXPECT_FALSE(mudarConfig([](Config& c) { c.nome = "nova"; }));
    EXPECT_EQ(fs::symlink_status(arquivo()).type(), k.tipo);
  }
  EXPECT_EQ(Ambiente::ler(outro), R"({"nome":"de outro lugar"})");
}

// A file cut in the middle of a plain password (written before sealing
// existed): the log names where the text broke, never what it says.
TEST_F(Loja, ErroDeLeituraNaoLevaOConteudoAoLog) {
  const std::string cortado = R"({"nome":"Oficina","impressoras":[{"chave":"k1","senha":"segredo-em-claro-cor)";
  escreverConfig(cortado);
  lerConfig();
  const std::string log = erros();
  EXPECT_NE(log.find("configuração ilegível (JSON inválido perto do byte "), std::string::npos) << log;
  EXPECT_EQ(log.find("segredo"), std::string::npos) << log;
  EXPECT_EQ(log.find("Oficina"), std::string::npos) << log;
  // The bytes themselves are kept, owner-only, for whoever repairs the file.
  EXPECT_EQ(Ambiente::ler(arquivo() + ".ilegivel-20250305-170709"), cortado);
}

// A write that fails is said to the caller and in the log (once while it keeps
// failing); the change stays in memory and the next change writes it.
TEST_F(Loja, GravacaoQueFalhaChegaAQuemMudou) {
  lerConfig();
  ASSERT_TRUE(gravarConfig());
  fs::create_directories(arquivo() + ".novo");  // the new file cannot be made
  for (int i = 0; i < 2; ++i) {
    Feito f = mudarConfig([&](Config& c) { c.nome = "tentativa " + std::to_string(i); });
    ASSERT_FALSE(f);
    EXPECT_TRUE(comecaCom(f.error().texto, "não consegui gravar a configuração: ")) << f.error().texto;
  }
  // Told it was not saved, and it is not kept: a later write does not bring it in.
  EXPECT_EQ(copiaDaConfig().nome, "");
  const std::string aviso = "não consegui gravar a configuração: ";
  EXPECT_NE(erros().find(aviso), std::string::npos);
  EXPECT_EQ(erros().find(aviso), erros().rfind(aviso));
  EXPECT_EQ(lerConfigDoArquivo(arquivo()).first.nome, "");
  // The screen's log says it each time, in one line.
  ASSERT_FALSE(linhasDoDiario().empty());
  EXPECT_NE(linhasDoDiario().back().find(aviso), std::string::npos);
  EXPECT_NE(linhasDoDiario().back().find("(repetido 2 vezes)"), std::string::npos);

  fs::remove(arquivo() + ".novo");
  EXPECT_TRUE(mudarConfig([](Config& c) { c.conta = "Oficina"; }));
  EXPECT_EQ(lerConfigDoArquivo(arquivo()).first.nome, "");
  EXPECT_EQ(lerConfigDoArquivo(arquivo()).first.conta, "Oficina");
  // A new run of failures is said again.
  fs::create_directories(arquivo() + ".novo");
  EXPECT_FALSE(mudarConfig([](Config& c) { c.conta = "outra"; }));
  EXPECT_NE(erros().find(aviso), erros().rfind(aviso));
}

TEST_F(Loja, MudancasAoMesmoTempoFicamTodas) {
  lerConfig();
  auto trabalho = [](int base) {
    for (int i = 0; i < 15; ++i)
      EXPECT_TRUE(mudarConfig([&](Config& c) { c.impressoras.push_back(impressora(std::to_string(base + i))); }));
  };
  std::thread a(trabalho, 100), b(trabalho, 200);
  a.join();
  b.join();
  EXPECT_EQ(copiaDaConfig().impressoras.size(), 30u);
  auto [c, ok] = lerConfigDoArquivo(arquivo());
  ASSERT_TRUE(ok);
  EXPECT_EQ(c.impressoras.size(), 30u);
  EXPECT_EQ(c, copiaDaConfig());
}

TEST_F(Loja, CopiaEIndependente) {
  lerConfig();
  EXPECT_TRUE(mudarConfig([](Config& c) { c.impressoras.push_back(impressora("k1")); }));
  Config copia = copiaDaConfig();
  copia.impressoras[0].nome = "outro";
  copia.nomes["x"] = "y";
  EXPECT_EQ(copiaDaConfig().impressoras[0].nome, "Impressora k1");
  EXPECT_TRUE(mudarConfig([](Config& c) { c.impressoras.clear(); }));
  EXPECT_EQ(copia.impressoras.size(), 1u);
}

TEST_F(Loja, SenhaEmClaroDeArquivoAntigoPassaASerProtegida) {
  escreverConfig(R"({"chave":"chave-velha","impressoras":[{"chave":"k1","marca":"klipper","senha":"senha-velha"}],
                     "cameras":[{"chave":"c1","senha":"cam-velha","senha_tapo":"tapo-velha"}],
                     "seguranca":[{"ip":"10.0.0.2","porta":80,"senha":"dvr-velha"}],
                     "bambu_nuvem":[{"serie":"S1","codigo":"cod-velho"}]})");
  lerConfig();
  Config c = copiaDaConfig();
  EXPECT_EQ(c.impressoras[0].senha, "senha-velha");
  EXPECT_EQ(c.cameras[0].senha_tapo, "tapo-velha");

  EXPECT_TRUE(mudarConfig([](Config& c) { c.nome = "Oficina"; }));
  const std::string texto = Ambiente::ler(arquivo());
  for (const char* plano :
       {"chave-velha", "senha-velha", "cam-velha", "tapo-velha", "dvr-velha", "cod-velho", c.segredo.c_str()})
    EXPECT_EQ(texto.find(plano), std::string::npos) << plano;
  auto j = analisarJson(texto);
  ASSERT_TRUE(j);
  EXPECT_TRUE(selado((*j)["impressoras"][0]["senha"].get<std::string>()));
  EXPECT_TRUE(selado((*j)["cameras"][0]["senha_tapo"].get<std::string>()));

  reiniciarConfig();
  lerConfig();
  Config depois = copiaDaConfig();
  c.nome = "Oficina";
  EXPECT_EQ(depois, c);
}

// The copies a file in the clear leaves (the day's copy made from it, and
// those an older program made) are sealed like the file, keep the time that
// orders them, and still read back whole.
TEST_F(Loja, CopiasDeArquivoEmClaroFicamSeladas) {
  const std::string claro = R"({"chave":"chave-velha","cameras":[{"chave":"c1","senha":"cam-velha"}],
                               "seguranca":[{"ip":"10.0.0.2","porta":80,"senha":"dvr-velha"}]})";
  escreverConfig(claro);
  const std::string d = fs::relative(amb_.dados(), amb_.raiz()).string();
  const std::string antiga = amb_.escrever(d + "/balanca.json.dia-20250101", claro);
  const std::string antes = amb_.escrever(d + "/balanca.json.antes-de-esvaziar-20250102-000000", claro);
  const auto quando = fs::file_time_type::clock::now() - 72h;
  fs::last_write_time(antiga, quando);
  lerConfig();
  ASSERT_TRUE(mudarConfig([](Config& c) { c.nome = "Oficina"; }));

  size_t copias = 0;
  for (const auto& e : fs::directory_iterator(amb_.dados())) {
    const std::string nome = e.path().filename().string();
    if (!comecaCom(nome, "balanca.json")) continue;
    const std::string texto = Ambiente::ler(e.path().string());
    for (const char* plano : {"chave-velha", "cam-velha", "dvr-velha"})
      EXPECT_EQ(texto.find(plano), std::string::npos) << nome << ": " << plano;
    if (nome == "balanca.json") continue;
    ++copias;
    auto [c, ok] = lerConfigDoArquivo(e.path().string());
    EXPECT_TRUE(ok) << nome;
    EXPECT_EQ(c.chave, "chave-velha") << nome;
    ASSERT_EQ(c.cameras.size(), 1u) << nome;
    EXPECT_EQ(c.cameras[0].senha, "cam-velha") << nome;
  }
  EXPECT_EQ(copias, 3u) << "the two old ones and the day's";
  EXPECT_EQ(fs::last_write_time(antiga), quando);
  EXPECT_TRUE(existe(antes));
}

TEST_F(Loja, SeloDeOutraMaquinaFicaComoEstava) {
  lerConfig();
  EXPECT_TRUE(mudarConfig([](Config& c) {
    c.chave = "chave-do-portal";
    c.impressoras = {impressora("k1", "klipper", "senha-k1"), impressora("k2", "klipper", "senha-k2")};
    c.cameras = {{"c1", "Porta", "10.0.0.3", 0, "admin", "senha-c1", "", "", 0, "tapo-c1"}};
  }));
  auto antes = analisarJson(Ambiente::ler(arquivo()));
  ASSERT_TRUE(antes);

  // Another computer: a different machine key.
  for (const auto& p : pastasDaChaveDaMaquina()) fs::remove_all(p);
  esquecerChaveDaMaquina();
  reiniciarConfig();
  lerConfig();
  Config c = copiaDaConfig();
  EXPECT_EQ(c.chave, "");
  EXPECT_EQ(c.impressoras[0].senha, "");
  EXPECT_EQ(c.cameras[0].senha_tapo, "");
  EXPECT_NE(c.segredo, "");  // a new screen secret, so the screen still works
  const std::string log = erros();
  EXPECT_NE(log.find("valores protegidos da configuração não abriram"), std::string::npos);
  for (const char* plano : {"chave-do-portal", "senha-k1", "senha-c1", "tapo-c1"})
    EXPECT_EQ(log.find(plano), std::string::npos) << plano;

  // The list changes around them and a new password is typed for k2.
  EXPECT_TRUE(mudarConfig([](Config& c) {
    c.impressoras.insert(c.impressoras.begin(), impressora("k0"));
    c.impressoras[2].senha = "nova-k2";
  }));
  auto depois = analisarJson(Ambiente::ler(arquivo()));
  ASSERT_TRUE(depois);
  EXPECT_EQ((*depois)["chave"], (*antes)["chave"]);
  EXPECT_EQ((*depois)["impressoras"][1]["senha"], (*antes)["impressoras"][0]["senha"]);
  EXPECT_EQ((*depois)["cameras"][0]["senha"], (*antes)["cameras"][0]["senha"]);
  EXPECT_EQ((*depois)["cameras"][0]["senha_tapo"], (*antes)["cameras"][0]["senha_tapo"]);
  EXPECT_EQ((*depois)["impressoras"][0]["senha"], "");
  EXPECT_EQ(abrirSelo((*depois)["impressoras"][2]["senha"].get<std::string>()).value_or(""), "nova-k2");
}

TEST_F(Loja, SemChaveDaMaquinaNadaSeGravaEmClaro) {
  // Neither root can hold the key folder; the data folder itself still works.
  for (const auto& p : pastasDaChaveDaMaquina()) {
    fs::remove_all(p);
    amb_.escrever(fs::relative(p, amb_.raiz()).string(), "");
  }
  lerConfig();
  EXPECT_FALSE(mudarConfig([](Config& c) { c.impressoras = {impressora("k1", "klipper", "senha-k1")}; }));
  EXPECT_FALSE(mudarConfig([](Config& c) { c.nome = "outra"; }));
  EXPECT_FALSE(existe(arquivo()));
  EXPECT_FALSE(existe(arquivo() + ".novo"));
  const std::string log = erros();
  const std::string aviso = "não consegui criar a chave que protege as senhas: a configuração não foi gravada\n";
  ASSERT_NE(log.find(aviso), std::string::npos);
  EXPECT_EQ(log.find(aviso), log.rfind(aviso));  // said once
  EXPECT_EQ(copiaDaConfig().impressoras[0].senha, "senha-k1");
}

TEST_F(Loja, MudarDeDentroDeMudar) {
  lerConfig();
#ifndef NDEBUG
  EXPECT_DEATH(mudarConfig([](Config&) { copiaDaConfig(); }), "copiaDaConfig chamado de dentro de mudarConfig");
#else
  // Without the debug check the call neither hangs nor loses the change.
  EXPECT_TRUE(mudarConfig([](Config& c) {
    c.nome = "fora";
    EXPECT_EQ(copiaDaConfig().nome, "fora");
    EXPECT_TRUE(mudarConfig([](Config& c) { c.conta = "dentro"; }));
  }));
  EXPECT_EQ(copiaDaConfig().conta, "dentro");
  EXPECT_EQ(lerConfigDoArquivo(arquivo()).first.conta, "dentro");
  EXPECT_NE(erros().find("mudarConfig chamado de dentro de mudarConfig"), std::string::npos);
#endif
}

TEST_F(Loja, EscritorMortoNoMeioNaoRasgaOArquivo) {
  lerConfig();
  EXPECT_TRUE(mudarConfig([](Config& c) {
    for (int i = 0; i < 40; ++i) c.impressoras.push_back(impressora(std::to_string(i), "klipper", "s"));
  }));
  for (int rodada = 0; rodada < 3; ++rodada) {
    pid_t filho = ::fork();
    ASSERT_GE(filho, 0);
    if (filho == 0) {
      usarRelogioParaTeste(nullptr);
      for (int i = 0;; ++i) (void)mudarConfig([&](Config& c) { c.nome = std::to_string(i); });  // killed mid-write
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + 30 * rodada));
    ::kill(filho, SIGKILL);
    int st = 0;
    ::waitpid(filho, &st, 0);
    auto [c, ok] = lerConfigDoArquivo(arquivo());
    EXPECT_TRUE(ok) << "rodada " << rodada;
    EXPECT_EQ(c.impressoras.size(), 40u);
    for (const auto& p : configsGuardadas())
      if (existe(p) && p.find(".dia-") != std::string::npos) {
        EXPECT_TRUE(lerConfigDoArquivo(p).second) << p;
      }
  }
}

// --- copies ------------------------------------------------------------------

TEST_F(Loja, PesoDaConfig) {
  Config c;
  EXPECT_EQ(pesoDaConfig(c), 0);
  c.impressoras = {impressora("b", "bambu"), impressora("k", "klipper")};
  c.cameras.resize(2);
  c.seguranca.resize(1);
  EXPECT_EQ(pesoDaConfig(c), 4);
}

TEST_F(Loja, LerConfigDoArquivo) {
  struct Caso {
    std::string texto;  // "-" for no file
    bool ok;
    int64_t balancaId;
  } casos[] = {
      {"-", false, 0},
      {"", false, 0},
      {" \n\t ", false, 0},
      {"{", false, 0},
      {R"({"balanca_id":7,"casas":"x"})", false, 7},
      {R"({"balanca_id":7})", true, 7},
  };
  for (const auto& c : casos) {
    const std::string p = amb_.raiz() + "/copia.json";
    fs::remove(p);
    if (c.texto != "-") amb_.escrever("copia.json", c.texto);
    auto [cfg, ok] = lerConfigDoArquivo(p);
    EXPECT_EQ(ok, c.ok) << c.texto;
    EXPECT_EQ(cfg.balanca_id, c.balancaId) << c.texto;
  }
}

// A map of 200,000 names is read and written in time linear in its size: a
// lookup per key while building the written form made this take minutes.
TEST_F(Loja, MapaGrandeLidoEGravadoDeUmaVez) {
  constexpr int n = 200000;
  std::string texto = R"({"papel":"servidor","nomes":{)";
  for (int i = 0; i < n; i++) texto += fmt::format(R"({}"k{:07}":"Impressora {}")", i ? "," : "", i, i);
  texto += "}}";
  escreverConfig(texto);
  const auto inicio = std::chrono::steady_clock::now();
  lerConfig();
  EXPECT_TRUE(mudarConfig([](Config& c) { c.nomes["k9999999"] = "mais uma"; }));
  auto [lida, ok] = lerConfigDoArquivo(arquivo());
  // Far above what linear work costs, even slowed down by a sanitizer on a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(60));
  ASSERT_TRUE(ok);
  EXPECT_EQ(lida.nomes.size(), size_t{n} + 1);
  EXPECT_EQ(lida.nomes["k0123456"], "Impressora 123456");
  EXPECT_EQ(lida.nomes["k9999999"], "mais uma");
  EXPECT_EQ(lida.papel, "servidor");
}

TEST_F(Loja, CopiaAntesDeEsvaziar) {
  lerConfig();
  EXPECT_TRUE(mudarConfig([](Config& c) {
    c.impressoras = {impressora("k1", "klipper", "pw"), impressora("b1", "bambu")};
  }));
  EXPECT_EQ(erros(), "");
  const std::string antesDoFim = Ambiente::ler(arquivo());
  relogio_.avancar(5s);
  EXPECT_TRUE(mudarConfig([](Config& c) { std::erase_if(c.impressoras, [](auto& i) { return i.marca != "bambu"; }); }));
  const std::string copia = arquivo() + ".antes-de-esvaziar-20250305-170714";
  EXPECT_EQ(Ambiente::ler(copia), antesDoFim);
  EXPECT_TRUE(lerConfigDoArquivo(copia).second);
  EXPECT_EQ(lerConfigDoArquivo(copia).first.impressoras[0].senha, "pw");
  EXPECT_NE(erros().find(" a configuração ia ficar vazia (tinha 1 itens): cópia em "
                         "balanca.json.antes-de-esvaziar-20250305-170714\n"),
            std::string::npos);

  // Bambu printers only weigh nothing: removing them leaves no copy and the day's copy is not made.
  relogio_.avancar(24h);
  EXPECT_TRUE(mudarConfig([](Config& c) { c.impressoras.clear(); }));
  int antes = 0, dias = 0;
  for (const auto& p : configsGuardadas()) {
    antes += p.find(".antes-de-esvaziar-") != std::string::npos;
    dias += p.find(".dia-20250306") != std::string::npos;
  }
  EXPECT_EQ(antes, 1);
  EXPECT_EQ(dias, 0);
}

// The weight of the file on disk is remembered from the last write; a file
// put there by someone else is read again before the copies are decided.
TEST_F(Loja, ArquivoTrocadoPorFora) {
  lerConfig();
  EXPECT_TRUE(mudarConfig([](Config& c) { c.impressoras = {impressora("k1")}; }));
  EXPECT_TRUE(mudarConfig([](Config& c) { c.nome = "Oficina"; }));  // the weight on disk is now known: 1
  Config outra = copiaDaConfig();
  outra.impressoras = {impressora("k1"), impressora("k2"), impressora("k3")};
  const std::string deFora = textoDaConfig(outra);
  escreverConfig(deFora);
  relogio_.avancar(5s);
  EXPECT_TRUE(mudarConfig([](Config& c) { c.impressoras.clear(); }));
  EXPECT_NE(erros().find("a configuração ia ficar vazia (tinha 3 itens)"), std::string::npos) << erros();
  EXPECT_EQ(Ambiente::ler(arquivo() + ".antes-de-esvaziar-20250305-170714"), deFora);
}

// An unchanged secret keeps its sealed text from write to write and across a
// restart; a changed one is sealed anew.
TEST_F(Loja, SeloDeValorQueNaoMudouFicaOMesmo) {
  lerConfig();
  EXPECT_TRUE(mudarConfig([](Config& c) { c.impressoras = {impressora("k1", "klipper", "pw-1")}; }));
  auto selo = [&] {
    Json j = *analisarJson(Ambiente::ler(arquivo()));
    return j["impressoras"][0]["senha"].get<std::string>();
  };
  const std::string primeiro = selo();
  ASSERT_TRUE(selado(primeiro));
  EXPECT_TRUE(mudarConfig([](Config& c) { c.nome = "Oficina"; }));
  EXPECT_EQ(selo(), primeiro);
  reiniciarConfig();
  lerConfig();
  EXPECT_TRUE(mudarConfig([](Config& c) { c.nome = "outra"; }));
  EXPECT_EQ(selo(), primeiro);
  EXPECT_TRUE(mudarConfig([](Config& c) { c.impressoras[0].senha = "pw-2"; }));
  EXPECT_NE(selo(), primeiro);
  reiniciarConfig();
  lerConfig();
  EXPECT_EQ(copiaDaConfig().impressoras[0].senha, "pw-2");
}

TEST_F(Loja, CopiasDoDiaGuardamSete) {
  lerConfig();
  EXPECT_TRUE(mudarConfig([](Config& c) { c.cameras.resize(1); }));  // day 1: the file had weight 0 before
  for (int dia = 0; dia < 9; ++dia) {
    relogio_.avancar(24h);
    EXPECT_TRUE(mudarConfig([&](Config& c) { c.nome = std::to_string(dia); }));
    EXPECT_TRUE(mudarConfig([&](Config& c) { c.conta = std::to_string(dia); }));  // a second write on the same day
  }
  std::vector<std::string> dias;
  for (const auto& p : configsGuardadas())
    if (p.find(".dia-") != std::string::npos) dias.push_back(fs::path(p).filename().string());
  std::vector<std::string> esperado;
  for (int d = 9; d <= 14; ++d) esperado.push_back(fmt::format("balanca.json.dia-202503{:02}", d));
  esperado.insert(esperado.begin(), "balanca.json.dia-20250308");
  EXPECT_EQ(dias, esperado);
  // Each copy is the file as it stood before that day's first write.
  EXPECT_EQ(lerConfigDoArquivo(amb_.dados() + "/balanca.json.dia-20250314").first.conta, "7");
}

// A clock set back behind the newest copy (a wrong date at boot) names the
// day's copy as if it were old; it is still the newest made and stays.
TEST_F(Loja, ComORelogioAtrasadoACopiaDoDiaFica) {
  lerConfig();
  ASSERT_TRUE(mudarConfig([](Config& c) { c.cameras.resize(1); }));
  for (int dia = 0; dia < 7; ++dia) {
    relogio_.avancar(24h);
    ASSERT_TRUE(mudarConfig([&](Config& c) { c.nome = std::to_string(dia); }));
  }
  // Made while the clock was right: dated ahead of the clock that follows.
  int i = 0;
  for (const auto& p : configsGuardadas()) {
    if (p.find(".dia-") == std::string::npos) continue;
    struct timespec t[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 30 * 86400 + i++, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
  }
  relogio_.saltarParede(-24h * 30);
  for (int dia = 0; dia < 3; ++dia) {
    relogio_.avancar(24h);
    ASSERT_TRUE(mudarConfig([&](Config& c) { c.conta = std::to_string(dia); }));
  }
  std::vector<std::string> dias;
  for (const auto& p : configsGuardadas())
    if (p.find(".dia-") != std::string::npos) dias.push_back(fs::path(p).filename().string());
  EXPECT_EQ(dias, (std::vector<std::string>{"balanca.json.dia-20250211", "balanca.json.dia-20250212",
                                            "balanca.json.dia-20250213", "balanca.json.dia-20250309",
                                            "balanca.json.dia-20250310", "balanca.json.dia-20250311",
                                            "balanca.json.dia-20250312"}));
}

// A full disk for real (a small tmpfs): the change is refused, said on the
// screen's log, taken back, and the last good file stays whole; once there is
// room again the next change is written.
TEST_F(Loja, DiscoCheioRecusaAMudancaEGuardaAUltimaBoa) {
  lerConfig();
  std::string porque;
  auto falhas = teste::numDiscoPequeno(
      amb_.dados(), 256 << 10,
      [&]() -> std::string {
        std::string f;
        auto falhou = [&](bool ok, const std::string& o) {
          if (!ok) f += o + "\n";
        };
        falhou(mudarConfig([](Config& c) { c.nome = "boa"; }).has_value(), "a primeira gravação falhou");
        teste::encherODisco(amb_.dados());
        limparDiario();
        Feito r = mudarConfig([](Config& c) { c.nome = "perdida"; });
        falhou(!r && comecaCom(r.error().texto, "não consegui gravar a configuração: "), "a gravação não falhou");
        falhou(copiaDaConfig().nome == "boa", "a mudança não voltou atrás: " + copiaDaConfig().nome);
        falhou(lerConfigDoArquivo(arquivo()).first.nome == "boa", "o arquivo bom se perdeu");
        falhou(!linhasDoDiario().empty() &&
                   linhasDoDiario().back().find("não consegui gravar a configuração: ") != std::string::npos,
               "a falha não foi dita na tela");
        fs::remove(amb_.dados() + "/enchimento");
        falhou(mudarConfig([](Config& c) { c.conta = "Oficina"; }).has_value(), "com espaço não gravou");
        falhou(
            lerConfigDoArquivo(arquivo()).first.nome == "boa" && lerConfigDoArquivo(arquivo()).first.conta == "Oficina",
            "o arquivo não ficou com a última mudança");
        return f;
      },
      &porque);
  if (!falhas) GTEST_SKIP() << "sem disco pequeno neste sistema: " << porque;
  EXPECT_EQ(*falhas, "");
}

TEST_F(Loja, OrdemDasConfigsGuardadas) {
  const std::string d = fs::relative(amb_.dados(), amb_.raiz()).string();
  for (const char* n :
       {"balanca.json.ilegivel-20250101-000000", "balanca.json.antes-de-esvaziar-20250102-000000",
        "balanca.json.dia-20250103", "balanca.json.dia-20250101", "balanca.json.novo", "balanca.json", "outro.json"})
    amb_.escrever(d + "/" + n, "{}");
  fs::create_directories(amb_.raiz() + "/casas/bia/.local/share/Zarvelo");
  fs::create_directories(amb_.raiz() + "/casas/ana/.local/share/Zarvelo");
  fs::create_directories(amb_.raiz() + "/casas/cris");
  const std::string p = amb_.dados() + "/";
  std::vector<std::string> esperado = {
      p + "balanca.json.dia-20250101",
      p + "balanca.json.dia-20250103",
      p + "balanca.json.antes-de-esvaziar-20250102-000000",
      p + "balanca.json.ilegivel-20250101-000000",
      p + "balanca.json.novo",
      pastaDoUsuario() + "/balanca.json",
      amb_.raiz() + "/casas/ana/.local/share/Zarvelo/balanca.json",
      amb_.raiz() + "/casas/bia/.local/share/Zarvelo/balanca.json",
  };
  EXPECT_EQ(configsGuardadas(), esperado);
}

}  // namespace
}  // namespace zarvelo
