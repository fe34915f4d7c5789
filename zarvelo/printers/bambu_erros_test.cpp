/*
 * Checks the error table the build embedded and how the decoder treats damaged bytes. The first
 * test reads the gzip header by hand, then looks codes up from several threads at once; the second
 * feeds lerErrosDaBambu whole, halved and non-gzip input.
 */
#include "zarvelo/printers/bambu_erros.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace zarvelo {
namespace {

TEST(ErrosDaBambu, TabelaEmbutidaEmUmMembroGzipComONome) {
  std::string_view gz = errosBambuGz();
  // A gzip header takes 10 bytes and the trailer 8, so a member with any content is longer than
  // 18.
  ASSERT_GT(gz.size(), 18u);
  EXPECT_EQ(static_cast<uint8_t>(gz[0]), 0x1F);
  EXPECT_EQ(static_cast<uint8_t>(gz[1]), 0x8B);
  // Flag bit 3 announces a file name. It is zero-terminated and follows the 10 fixed bytes, which
  // is why the next check can read it as a C string.
  ASSERT_TRUE(gz[3] & 0x08) << "no file name in the header";
  EXPECT_EQ(std::string(gz.data() + 10), "erros-bambu.json");

  // Several threads asking at once all see the one table.
  std::vector<std::future<std::string>> f;
  for (int i = 0; i < 8; ++i)
    f.push_back(std::async(std::launch::async, [] { return textoDoErroDaBambu("0300400C"); }));
  for (auto& x : f) EXPECT_EQ(x.get(), "A tarefa foi cancelada.");

  EXPECT_EQ(textoDoErroDaBambu("03004000"), "Falha no referenciamento do eixo Z, a tarefa foi interrompida.");
  EXPECT_EQ(textoDoErroDaBambu("0300400D"), "Falha ao retomar após perda de energia.");
  for (auto c : {"07044025", "07054025", "07064025", "07074025"})
    EXPECT_EQ(textoDoErroDaBambu(c), "Falha ao ler as informações do filamento.");
  EXPECT_EQ(textoDoErroDaBambu("0300400c"), "");  // codes are upper case
  EXPECT_EQ(textoDoErroDaBambu("0C00FFFF"), "");
  for (const auto& [codigo, texto] : errosDaBambu()) {
    EXPECT_EQ(codigo.size(), 8u);
    EXPECT_EQ(codigo.find_first_not_of("0123456789ABCDEF"), std::string::npos) << codigo;
  }
}

TEST(ErrosDaBambu, TabelaIlegivelFicaVazia) {
  std::string gz(errosBambuGz());
  EXPECT_FALSE(lerErrosDaBambu(gz).empty());
  EXPECT_TRUE(lerErrosDaBambu(gz.substr(0, gz.size() / 2)).empty());  // cut short
  EXPECT_TRUE(lerErrosDaBambu("não é gzip").empty());
}

}  // namespace
}  // namespace zarvelo
