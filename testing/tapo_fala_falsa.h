#pragma once
// A fake Tapo camera's talk-back endpoint for the tests, on port 8800 of a
// loopback address of the test's own (127.a.b.c, see `loopbackProprio`), so
// the program dials the real port.
//
// It speaks the camera's side byte by byte: the first POST /stream without
// credentials, the digest challenge, the second POST with its Authorization,
// the talk request part and its reply part, then the endless multipart body of
// MPEG-TS audio parts. Every byte the program sends is checked against what
// the camera expects; anything else lands in `falhas()`, so a test asserts
// that list is empty. The sound is taken apart again (TS packets, PES, PTS)
// and kept as the PCMA payloads with their PTS, so a test can say "this audio
// reached the camera as PCMA".
//
// The hashes and the transport stream are written here apart from the
// program's, so a mistake shared by both cannot cancel out.
//
// Use:
//   TapoFalaFalsa cam(loopbackProprio(), "senha da conta");
//   ASSERT_TRUE(cam.ok());
//   ... a camera with `ip` cam.endereco() and `senha_tapo` "senha da conta"
//       is talked through (by this process or by an agent it started) ...
//   EXPECT_TRUE(cam.esperarAudios(10));
//   EXPECT_THAT(cam.falhas(), IsEmpty());

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zarvelo/core/soquete.h"

namespace zarvelo::teste {

// How the camera answers the first, credential-less POST.
enum class PrimeiraDaFala {
  desafio,   // 401 with a Digest challenge (the real camera)
  ok200,     // 200 OK: no challenge at all
  basico,    // 401 with a Basic challenge
  silencio,  // reads the request and says nothing
  fechar,    // closes the connection without a word
};

// How the camera answers the talk request once logged in.
enum class ConversaDaFala {
  comSessao,  // the reply part with params.session_id (and other keys)
  semSessao,  // a reply part without session_id
  silencio,   // nothing
  fechar,     // closes the connection
  desligar,   // replies, takes the stream header, then resets: every later write fails
};

// The password a login's digest was made from, as far as the fake can tell:
// the upper-case MD5 or SHA-256 of the account's password, or neither.
enum class SenhaDaFala { md5, sha256, nenhuma };

struct LoginDaFala {
  std::string usuario;
  SenhaDaFala senha = SenhaDaFala::nenhuma;
  bool aceito = false;
};

struct AudioDaFala {
  int conexao = 0;   // which connection (1 = the first accepted)
  uint32_t pts = 0;  // 90 kHz
  std::vector<uint8_t> pcma;
};

class TapoFalaFalsa {
 public:
  // `senhaTapo`: the Tapo account's password the camera knows. `porta` stays
  // 8800 but for tests of the fake itself.
  TapoFalaFalsa(std::string endereco, std::string senhaTapo, int porta = 8800);
  ~TapoFalaFalsa();
  TapoFalaFalsa(const TapoFalaFalsa&) = delete;
  TapoFalaFalsa& operator=(const TapoFalaFalsa&) = delete;

  bool ok() const { return ouvinte_.aberto(); }
  const std::string& endereco() const { return endereco_; }
  int porta() const { return porta_; }
  std::string host() const;  // "127.a.b.c:8800", as the program dials it

  // --- behaviour (applies to the connections that come after) -----------------
  void primeira(PrimeiraDaFala p);
  void conversa(ConversaDaFala c);
  // The challenge carries encrypt_type="3" (the camera wants the SHA-256 form).
  void desafioForte(bool sim);
  // The challenge carries an opaque value.
  void comOpaque(bool sim);
  // The challenge says qop=auth without quotes.
  void qopSemAspas(bool sim);
  // Which password forms the camera takes (default: both).
  void aceitar(std::set<SenhaDaFala> formas);
  // Verdicts for the next logins, in order, before `aceitar` decides again:
  // a camera whose mind changes from one login to the next.
  void roteiro(std::vector<bool> veredictos);
  void sessao(std::string id);  // the session id of the reply (default "7")

  // --- what arrived --------------------------------------------------------------
  int conexoes() const;  // TCP connections accepted
  int abertas() const;   // of them, still open
  std::vector<LoginDaFala> logins() const;
  std::vector<std::string> conversas() const;  // the talk requests' JSON bodies
  std::vector<AudioDaFala> audios() const;
  // The stream headers (PAT and PMT parts) received, one per back channel.
  int cabecalhos() const;
  // The first request of the last connection, as it arrived.
  std::string primeiroPedido() const;
  // The second request's Authorization value of the last login.
  std::string autorizacao() const;
  // Everything the program sent that a camera would not expect.
  std::vector<std::string> falhas() const;

  // Real waits, bounded.
  bool esperarAudios(size_t n, std::chrono::milliseconds limite = std::chrono::seconds(5)) const;
  bool esperarConexoes(int n, std::chrono::milliseconds limite = std::chrono::seconds(5)) const;
  bool esperarFechadas(std::chrono::milliseconds limite = std::chrono::seconds(5)) const;  // abertas() == 0

  struct Ligacao;

 private:
  void servir();
  void atender(Ligacao& l, int numero);
  void falhou(std::string oque);
  bool veredicto(SenhaDaFala s);

  std::string endereco_;
  std::string senha_;
  int porta_;
  OuvinteTcp ouvinte_;

  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  PrimeiraDaFala primeira_ = PrimeiraDaFala::desafio;
  ConversaDaFala conversa_ = ConversaDaFala::comSessao;
  bool forte_ = false, opaque_ = true, qopSemAspas_ = false;
  std::set<SenhaDaFala> aceitas_{SenhaDaFala::md5, SenhaDaFala::sha256};
  std::vector<bool> roteiro_;
  std::string sessao_ = "7";
  int conexoes_ = 0, abertas_ = 0, cabecalhos_ = 0;
  std::vector<LoginDaFala> logins_;
  std::vector<std::string> conversas_;
  std::vector<AudioDaFala> audios_;
  std::string primeiroPedido_, autorizacao_;
  std::vector<std::string> falhas_;
  std::vector<std::shared_ptr<Ligacao>> ligacoes_;
  bool parando_ = false;
  std::thread fio_;
};

}  // namespace zarvelo::teste
