#pragma once
// For tests that call a route's handler straight, without a server: what the
// answer's content provider (one with a length) would send, put in its body.

#include <httplib.h>

#include <string>
#include <utility>

namespace zarvelo::teste {

inline void lerOProvedor(httplib::Response& res) {
  if (!res.content_provider_ || res.is_chunked_content_provider_) return;
  std::string corpo;
  httplib::DataSink sink;
  sink.write = [&](const char* d, size_t n) {
    corpo.append(d, n);
    return true;
  };
  while (corpo.size() < res.content_length_) {
    const size_t antes = corpo.size();
    if (!res.content_provider_(antes, res.content_length_ - antes, sink) || corpo.size() == antes) break;
  }
  res.body = std::move(corpo);
}

}  // namespace zarvelo::teste
