/*
 * Runs the printer lookup against a fake portal in one sequence: a good list, then a revoked key,
 * then an address that refuses connections.
 */
#include "zarvelo/printers/nuvem.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/ambiente.h"
#include "testing/portal_falso.h"
#include "testing/tomada.h"
#include "zarvelo/core/portal.h"

namespace zarvelo {
namespace {

using teste::Tomada;

// The portal's list of the linked accounts' printers, and its two failures.
TEST(Nuvem, CloudPrinters) {
  teste::Ambiente amb;
  teste::PortalFalso f;
  teste::NoPortalFalso no{f};
  teste::parearNoFalso(f, "k");
  // No `ip` is sent, so the value expected below ends in an empty string: an absent field keeps
  // its default.
  f.nuvem(Json::array({{{"serie", "01S00A"},
                        {"codigo", "12345678"},
                        {"nome", "X1 da frente"},
                        {"nome_na_bambu", "X1C"},
                        {"modelo", "X1 Carbon"},
                        {"online", true},
                        {"conta", "oficina@exemplo"},
                        {"equipamento", true}}}));
  auto lista = impressorasNaNuvem();
  ASSERT_TRUE(lista) << lista.error().texto;
  ASSERT_EQ(lista->size(), 1u);
  EXPECT_EQ((*lista)[0],
            (NaNuvem{"01S00A", "12345678", "X1 da frente", "X1C", "X1 Carbon", true, "oficina@exemplo", true, ""}));
  EXPECT_EQ(f.pedidos("GET", "/farm-api/nuvem").back().corpo, "");

  // A 401 is still an answer, not a transport failure, so the error carries the status and a text
  // built from it.
  f.revogarChave("k");
  lista = impressorasNaNuvem();
  ASSERT_FALSE(lista);
  EXPECT_EQ(lista.error().status, 401);
  EXPECT_EQ(lista.error().texto, "o servidor respondeu 401");

  Tomada fechada(Tomada::recusa);
  ::setenv("BALANCA_PORTAL", fechada.url("").c_str(), 1);
  // Reads the address again after the variable changed, so that the next call goes to the refusing
  // socket.
  lerEnderecoDoPortal();
  lista = impressorasNaNuvem();
  ASSERT_FALSE(lista);
  EXPECT_EQ(lista.error().tipo, TipoDeErro::recusado);
}

}  // namespace
}  // namespace zarvelo
