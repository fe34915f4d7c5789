// The MAC vendor table that the program carries, in two steps.
//
//   gerar_fabricantes index.json fabricantes.tsv.gz
//     Makes the table from the IEEE listing as the npm package oui-data gives
//     it (scripts/fabricantes runs it on the pinned version; the result is
//     committed): the MA-L assignments only (keys of six hexadecimal digits),
//     each with a short name of its organisation (the first line of its entry,
//     company-form words left off, at most 40 characters), written as lines
//     "OUI<TAB>name" in ascending order of key, without a line break after the
//     last, gzip-compressed as one member named fabricantes.tsv.
//
//   gerar_fabricantes --embutir fabricantes.tsv.gz fabricantes_dados.cpp
//     At build time: the committed file as a C++ byte array the program links.

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string minusculo(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The words of a company's legal form, compared in lower case without dots.
const std::set<std::string>& formas() {
  static const std::set<std::string> f = {
      "inc", "incorporated", "ltd",  "ltda", "limited", "llc", "gmbh", "corporation", "corp", "co",
      "sa",  "sas",          "sarl", "sl",   "ag",      "plc", "pty",  "bv",          "nv",   "srl",
      "spa", "kg",           "oy",   "oyj",  "ab",      "asa", "kk",   "pte",         "sdn",  "bhd",
      "lp",  "llp",          "pvt",  "sro",  "coltd",   "kft", "doo",
  };
  return f;
}

bool ehForma(const std::string& palavra) {
  std::string s;
  for (char c : palavra)
    if (c != '.' && c != ',') s += c;
  return !s.empty() && formas().count(minusculo(s));
}

// Cut at `n` code points of UTF-8; invalid bytes are dropped on the way.
std::string cortarEmCaracteres(const std::string& s, size_t n) {
  std::string r;
  size_t pontos = 0;
  for (size_t i = 0; i < s.size() && pontos < n;) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t k = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = k > 0 && i + k <= s.size();
    for (size_t j = 1; ok && j < k; ++j) ok = (static_cast<unsigned char>(s[i + j]) & 0xC0) == 0x80;
    if (!ok) {
      ++i;
      continue;
    }
    r.append(s, i, k);
    i += k;
    ++pontos;
  }
  return r;
}

std::string nomeCurto(std::string nome) {
  // "Co.,Ltd." is two words.
  std::string espacado;
  for (char c : nome) {
    espacado += c;
    if (c == ',') espacado += ' ';
  }
  std::istringstream in(espacado);
  std::vector<std::string> palavras;
  for (std::string p; in >> p;)
    if (palavras.empty() || !ehForma(p)) palavras.push_back(p);
  std::string r;
  for (const auto& p : palavras) r += (r.empty() ? "" : " ") + p;
  auto aparar = [](std::string& s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == ',' || s.back() == '.' || s.back() == '&')) s.pop_back();
  };
  aparar(r);
  r = cortarEmCaracteres(r, 40);
  while (!r.empty() && r.back() == ' ') r.pop_back();
  return r;
}

bool gzip(const std::string& dados, std::string& saida) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  gz_header cab{};
  static char nomeDoArquivo[] = "fabricantes.tsv";
  cab.name = reinterpret_cast<Bytef*>(nomeDoArquivo);
  cab.os = 3;  // Unix
  deflateSetHeader(&z, &cab);
  saida.resize(deflateBound(&z, dados.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(dados.data()));
  z.avail_in = static_cast<uInt>(dados.size());
  z.next_out = reinterpret_cast<Bytef*>(saida.data());
  z.avail_out = static_cast<uInt>(saida.size());
  int rc = deflate(&z, Z_FINISH);
  saida.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

bool lerArquivo(const char* caminho, std::string& dados) {
  std::ifstream in(caminho, std::ios::binary);
  if (!in) return false;
  dados.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int embutir(const char* gz, const char* destino) {
  std::string dados;
  if (!lerArquivo(gz, dados) || dados.size() < 18) {
    std::cerr << "gerar_fabricantes: não li " << gz << "\n";
    return 1;
  }
  std::ofstream cpp(destino);
  cpp << "// Made by gerar_fabricantes from zarvelo/data/fabricantes.tsv.gz; do not edit.\n"
         "#include \"zarvelo/data/fabricantes.h\"\n\n"
         "namespace zarvelo {\n\n"
         "const unsigned char fabricantesGz[] = {";
  for (size_t i = 0; i < dados.size(); ++i) {
    if (i % 24 == 0) cpp << "\n ";
    cpp << ' ' << static_cast<unsigned>(static_cast<unsigned char>(dados[i])) << ',';
  }
  cpp << "\n};\nconst size_t fabricantesGzTamanho = sizeof fabricantesGz;\n\n}  // namespace zarvelo\n";
  if (!cpp) {
    std::cerr << "gerar_fabricantes: não escrevi " << destino << "\n";
    return 1;
  }
  return 0;
}

bool chaveMAL(const std::string& k) {
  if (k.size() != 6) return false;
  for (char c : k)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

int gerar(const char* origem, const char* destino) {
  std::string texto;
  if (!lerArquivo(origem, texto)) {
    std::cerr << "gerar_fabricantes: não abri " << origem << "\n";
    return 1;
  }
  const auto lista = nlohmann::json::parse(texto, nullptr, false);
  if (!lista.is_object()) {
    std::cerr << "gerar_fabricantes: " << origem << " não é um objeto JSON\n";
    return 1;
  }
  std::map<std::string, std::string> tabela;
  for (auto it = lista.begin(); it != lista.end(); ++it) {
    // Longer keys are the MA-M and MA-S blocks: they stand under their MA-L holder's row.
    if (!chaveMAL(it.key()) || !it.value().is_string()) continue;
    std::string chave = it.key();
    for (auto& c : chave)
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    const std::string& entrada = it.value().get_ref<const std::string&>();
    tabela[chave] = nomeCurto(entrada.substr(0, entrada.find('\n')));
  }
  if (tabela.size() < 1000) {
    std::cerr << "gerar_fabricantes: só " << tabela.size() << " linhas em " << origem << "\n";
    return 1;
  }
  std::string tsv;
  for (const auto& [k, v] : tabela) {
    if (!tsv.empty()) tsv += '\n';
    tsv += k + '\t' + v;
  }
  std::string gz;
  if (!gzip(tsv, gz)) {
    std::cerr << "gerar_fabricantes: a compressão falhou\n";
    return 1;
  }
  std::ofstream saida(destino, std::ios::binary);
  saida << gz;
  if (!saida) {
    std::cerr << "gerar_fabricantes: não escrevi " << destino << "\n";
    return 1;
  }
  std::cout << tabela.size() << " linhas em " << destino << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--embutir") return embutir(argv[2], argv[3]);
  if (argc == 3) return gerar(argv[1], argv[2]);
  std::cerr << "uso: gerar_fabricantes index.json fabricantes.tsv.gz\n"
               "     gerar_fabricantes --embutir fabricantes.tsv.gz fabricantes_dados.cpp\n";
  return 2;
}
