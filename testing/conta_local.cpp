#include "testing/conta_local.h"

#include <openssl/evp.h>

#include <vector>

#include "zarvelo/core/texto.h"

namespace zarvelo::teste {

AcessoLocal contaLocal(std::string usuario, std::string_view senha, int64_t voltas, std::string nome,
                       bool podeConfigurar) {
  std::vector<uint8_t> sal = {0x5a, 0x41, 0x52, 0x56, 0x01, 0x02, 0x03, 0x04}, chave(32);
  PKCS5_PBKDF2_HMAC(senha.data(), static_cast<int>(senha.size()), sal.data(), static_cast<int>(sal.size()),
                    static_cast<int>(voltas), EVP_sha256(), static_cast<int>(chave.size()), chave.data());
  AcessoLocal a;
  a.usuario = std::move(usuario);
  a.nome = std::move(nome);
  a.sal = hexMinusculo(sal);
  a.hash = hexMinusculo(chave);
  a.voltas = voltas;
  a.pode_configurar = podeConfigurar;
  return a;
}

}  // namespace zarvelo::teste
