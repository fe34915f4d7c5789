/*
 * Looks up error texts in a map built from the embedded gzip bytes. A lookup goes through
 * errosDaBambu, whose first call runs lerErrosDaBambu to inflate and parse the bytes and keep the
 * pairs whose value is a string.
 */
#include "zarvelo/printers/bambu_erros.h"

#include <zlib.h>

#include <mutex>

#include "zarvelo/core/json.h"

namespace zarvelo {

namespace {

// Inflates one gzip member; false when it is not one or is cut short.
bool inflar(std::string_view gz, std::string& saida) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // format.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  char buf[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Input cut short ends here: with nothing left to read, inflate returns Z_BUF_ERROR, so the
    // result is false even though saida may already hold some text.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    saida.append(buf, sizeof buf - z.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace

std::map<std::string, std::string, std::less<>> lerErrosDaBambu(std::string_view gz) {
  std::map<std::string, std::string, std::less<>> tabela;
  std::string texto;
  if (!inflar(gz, texto)) return tabela;
  Json j = analisarJson(texto).value_or(Json());
  if (!j.is_object()) return tabela;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it.value().is_string()) tabela[it.key()] = it.value().get<std::string>();
  return tabela;
}

const std::map<std::string, std::string, std::less<>>& errosDaBambu() {
  static std::once_flag uma;
  static std::map<std::string, std::string, std::less<>> tabela;
  std::call_once(uma, [] { tabela = lerErrosDaBambu(errosBambuGz()); });
  return tabela;
}

std::string textoDoErroDaBambu(std::string_view codigo) {
  const auto& t = errosDaBambu();
  auto it = t.find(codigo);
  return it == t.end() ? std::string() : it->second;
}

}  // namespace zarvelo
