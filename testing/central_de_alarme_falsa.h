#pragma once
// A fake alarm panel on its framed TCP protocol. It reads whole frames
// (00 00 8F FF, a big-endian length L, L + 1 more bytes) and answers each with
// what the test's script returns: a whole frame, part of one, a header with a
// length out of bounds, nothing at all, or a hang-up. One connection at a time.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zarvelo/core/soquete.h"

namespace zarvelo::teste {

class CentralDeAlarmeFalsa {
 public:
  // For each frame received: the bytes to send back ("" for silence), or
  // nullopt to hang up.
  using Roteiro = std::function<std::optional<std::string>(const std::string& quadro)>;

  CentralDeAlarmeFalsa(const std::string& endereco, Roteiro roteiro);
  ~CentralDeAlarmeFalsa();
  CentralDeAlarmeFalsa(const CentralDeAlarmeFalsa&) = delete;
  CentralDeAlarmeFalsa& operator=(const CentralDeAlarmeFalsa&) = delete;

  bool ok() const { return ouvinte_.aberto(); }
  int porta() const { return ouvinte_.porta(); }
  std::vector<std::string> quadros() const;  // every frame received, in order
  int conexoes() const;

  // A frame as the panel writes it: header, L, code, payload, checksum.
  static std::string quadro(uint8_t c1, uint8_t c2, std::string_view payload);
  // The reply to a login: code 0 is accepted.
  static std::string entrada(uint8_t codigo) { return quadro(0xF0, 0xF0, std::string(1, static_cast<char>(codigo))); }

 private:
  void atender(std::stop_token st);

  OuvinteTcp ouvinte_;
  Roteiro roteiro_;
  mutable std::mutex m_;
  std::vector<std::string> quadros_;
  int conexoes_ = 0;
  std::jthread fio_;
};

}  // namespace zarvelo::teste
