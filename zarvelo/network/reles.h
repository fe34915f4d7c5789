#pragma once
// What the relays of the portal's requests share: each id is answered once.
// A request runs on a bounded pool; its answer is posted to the relay's portal
// path and remembered for a while, so that an id the portal lists again (its
// copy of the answer got lost, or the poll raced the post) gets the same answer
// without the work being done twice. An id whose work is still under way is
// dropped: its answer is coming.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "zarvelo/core/relogio.h"
#include "zarvelo/core/tarefas.h"
#include "zarvelo/core/travas.h"

namespace zarvelo {

// An IP literal as the relays judge addresses: no names, no zone, no port.
struct EnderecoIp {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // an IPv4 address in the first four
  std::string canonico;             // the one written form: "fe80::10" for "FE80::0:10"
  bool privado() const;             // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool linkLocal() const;           // 169.254/16, fe80::/10
  bool loopback() const;            // 127/8, ::1
};
// Spaces and tabs around the address are allowed; nothing else is.
std::optional<EnderecoIp> lerEnderecoIp(std::string_view texto);

// Percent-decoding, an invalid escape kept as it stands.
std::string decodificarUrl(std::string_view s);

class Atendimento {
 public:
  static constexpr size_t maxFios = 32;
  static constexpr size_t maxFila = 1024;
  static constexpr std::chrono::minutes memoria{10};
  static constexpr size_t maxLembrados = 4096;
  static constexpr size_t maxBytesLembrados = 64u << 20;

  // `caminho`: the portal path the answers are posted to.
  Atendimento(std::string nome, std::string caminho);

  // Runs `fazer` (which returns the answer as JSON text) on the pool and posts
  // its answer; or posts the remembered answer of `id`; or drops `id` while its
  // work is under way. Returns at once; nothing runs on the caller's thread.
  void atender(int64_t id, std::function<std::string()> fazer);

  // For tests: waits until nothing is queued or running; forgets every id.
  void esperar();
  void reiniciar();

 private:
  struct Lembrado {
    std::string resposta;
    Monotono::time_point ate;
  };
  void postar(const std::string& resposta) const;
  void lembrar(int64_t id, std::string resposta) REQUIRES(m_);
  void esquecerVelhos() REQUIRES(m_);

  const std::string caminho_;
  Mutex m_;
  std::set<int64_t> emCurso_ GUARDED_BY(m_);
  std::map<int64_t, Lembrado> lembrados_ GUARDED_BY(m_);
  std::deque<int64_t> ordem_ GUARDED_BY(m_);  // remembered ids, oldest first
  size_t bytes_ GUARDED_BY(m_) = 0;
  std::unique_ptr<Tarefas> tarefas_;
};

}  // namespace zarvelo
