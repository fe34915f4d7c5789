// Build-time generator of the MAC vendor table that the program carries.
//
//   gerar_fabricantes oui.csv fabricantes.tsv.gz fabricantes_dados.cpp
//
// Reads the IEEE MA-L listing (Debian's ieee-data), gives each assignment a
// short name (company-form words left off, at most 40 characters), and writes
// the table as lines "OUI<TAB>name" in ascending order of key, without a line
// break after the last, gzip-compressed as one member named fabricantes.tsv,
// both as a file and as a C++ byte array the program links.

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One CSV record (quoted fields may hold commas, doubled quotes and line breaks).
bool lerRegistro(std::istream& in, std::vector<std::string>& campos) {
  campos.clear();
  std::string campo;
  bool aspas = false, algo = false;
  char c;
  while (in.get(c)) {
    algo = true;
    if (aspas) {
      if (c == '"') {
        if (in.peek() == '"') {
          in.get(c);
          campo += '"';
        } else {
          aspas = false;
        }
      } else {
        campo += c;
      }
    } else if (c == '"') {
      aspas = true;
    } else if (c == ',') {
      campos.push_back(std::move(campo));
      campo.clear();
    } else if (c == '\n') {
      break;
    } else if (c != '\r') {
      campo += c;
    }
  }
  if (!algo) return false;
  campos.push_back(std::move(campo));
  return true;
}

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "uso: gerar_fabricantes oui.csv fabricantes.tsv.gz fabricantes_dados.cpp\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "gerar_fabricantes: não abri " << argv[1] << "\n";
    return 1;
  }
  std::map<std::string, std::string> tabela;  // a later row of a key replaces the earlier
  std::vector<std::string> campos;
  bool cabecalho = true;
  while (lerRegistro(in, campos)) {
    if (cabecalho) {
      cabecalho = false;
      continue;
    }
    if (campos.size() < 3 || campos[0] != "MA-L" || campos[1].size() != 6) continue;
    std::string chave = campos[1];
    for (auto& c : chave)
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    tabela[chave] = nomeCurto(campos[2]);
  }
  if (tabela.size() < 1000) {
    std::cerr << "gerar_fabricantes: só " << tabela.size() << " linhas em " << argv[1] << "\n";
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
  std::ofstream(argv[2], std::ios::binary) << gz;

  std::ofstream cpp(argv[3]);
  cpp << "// Made by gerar_fabricantes from the IEEE MA-L listing; do not edit.\n"
         "#include \"zarvelo/data/fabricantes.h\"\n\n"
         "namespace zarvelo {\n\n"
         "const unsigned char fabricantesGz[] = {";
  for (size_t i = 0; i < gz.size(); ++i) {
    if (i % 24 == 0) cpp << "\n ";
    cpp << ' ' << static_cast<unsigned>(static_cast<unsigned char>(gz[i])) << ',';
  }
  cpp << "\n};\nconst size_t fabricantesGzTamanho = sizeof fabricantesGz;\n\n}  // namespace zarvelo\n";
  if (!cpp) {
    std::cerr << "gerar_fabricantes: não escrevi " << argv[3] << "\n";
    return 1;
  }
  return 0;
}
