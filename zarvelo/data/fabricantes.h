#pragma once
// The MAC vendor table the program carries: the gzip of fabricantes.tsv
// (lines "OUI<TAB>short name", ascending by key), generated at build time from
// the IEEE MA-L listing by gerar_fabricantes.

#include <cstddef>

namespace zarvelo {

extern const unsigned char fabricantesGz[];
extern const size_t fabricantesGzTamanho;

}  // namespace zarvelo
