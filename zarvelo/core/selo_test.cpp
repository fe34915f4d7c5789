#include "zarvelo/core/selo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/ambiente.h"
#include "zarvelo/core/pastas.h"
#include "zarvelo/core/texto.h"

namespace zarvelo {
namespace {

namespace fs = std::filesystem;

class Selo : public ::testing::Test {
 protected:
  void SetUp() override { esquecerChaveDaMaquina(); }
  void TearDown() override { esquecerChaveDaMaquina(); }
  static unsigned modo(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  teste::Ambiente amb_;
};

TEST_F(Selo, FechaEAbre) {
  for (std::string plano : {std::string(), std::string("senha"), std::string("ç<&>\"\n") + std::string(1, '\0')}) {
    auto a = selar(plano);
    ASSERT_TRUE(a) << a.error().texto;
    auto b = selar(plano);
    EXPECT_TRUE(selado(*a));
    EXPECT_NE(*a, *b);  // a fresh nonce every time
    EXPECT_EQ(abrirSelo(*a).value_or("?"), plano);
  }
  EXPECT_EQ(abrirSelo("em claro").value_or("?"), "em claro");
}

TEST_F(Selo, ChaveForaDaPastaDeDadosSoDoDono) {
  ASSERT_TRUE(selar("x"));
  const std::string pasta = pastasDaChaveDaMaquina().front();
  const std::string arquivo = pasta + "/" + std::string(nomeDaChaveDaMaquina);
  EXPECT_EQ(fs::file_size(arquivo), 32u);
  EXPECT_EQ(modo(arquivo), 0600u);
  EXPECT_EQ(modo(pasta), 0700u);
  EXPECT_NE((pasta + "/").rfind(pastaDados() + "/", 0), 0u);  // not inside the data folder, which travels
  std::vector<std::string> nomes;
  nomesNaPasta(pasta, nomes);
  EXPECT_EQ(nomes, std::vector<std::string>{"maquina.chave"});
}

TEST_F(Selo, PrimeiraChaveExistenteVenceSenaoCriaOndeDer) {
  // The common root cannot hold the key folder: it is made in the user's root.
  const std::string comum = amb_.raiz() + "/comum";
  fs::remove_all(comum);
  amb_.escrever("comum", "um arquivo, não uma pasta");
  auto a = selar("segredo");
  ASSERT_TRUE(a);
  EXPECT_TRUE(fs::exists(pastasDaChaveDaMaquina()[1] + "/maquina.chave"));

  // Once the common root can take it, the key already made still wins.
  fs::remove(comum);
  fs::create_directories(comum);
  esquecerChaveDaMaquina();
  EXPECT_EQ(abrirSelo(*a).value_or("?"), "segredo");
  EXPECT_FALSE(fs::exists(pastasDaChaveDaMaquina()[0]));
}

TEST_F(Selo, OutraChaveOuTextoDanificadoNaoAbrem) {
  auto a = selar("segredo");
  ASSERT_TRUE(a);
  std::string danificado = *a;
  danificado[danificado.size() - 3] = danificado[danificado.size() - 3] == 'A' ? 'B' : 'A';
  for (const std::string& t : {danificado, std::string(marcaDoSelo) + "AAAA", std::string(marcaDoSelo) + "!!"}) {
    auto r = abrirSelo(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().texto.find("segredo"), std::string::npos);
  }
  for (const auto& p : pastasDaChaveDaMaquina()) fs::remove_all(p);
  esquecerChaveDaMaquina();
  EXPECT_FALSE(abrirSelo(*a));  // no key at all: opening makes none
  EXPECT_FALSE(fs::exists(pastasDaChaveDaMaquina()[0]));
  ASSERT_TRUE(selar("outro"));
  EXPECT_FALSE(abrirSelo(*a));  // a new key does not open the old text
}

}  // namespace
}  // namespace zarvelo
