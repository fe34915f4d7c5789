#pragma once
// The public keys of the Bambu printers' certificates, pinned on the first
// link to each configured printer and kept in the data folder, so that a
// restart trusts no new key: a man in the middle with a certificate that only
// carries the serial (which printers announce) is refused before it hears the
// access code.
//
// A pin belongs to one configured printer (its configuration key and serial).
// A printer removed and added again is a new printer with a new key, so its
// first link pins afresh; pins of printers no longer configured are dropped
// whenever the file is written.

#include <string>

namespace zarvelo {

// bambu-pinos.json in the data folder: configuration key + "|" + serial to
// the SHA-256 of the certificate's public key. Not secret; written owner-only.
std::string arquivoDosPinosDaBambu();

// Whether `chavePublica` is the key pinned for this printer; the first link
// pins it (on disk; in memory too, for a printer with no configuration key
// yet or a file that cannot be written).
bool chaveDaBambuConfere(const std::string& chave, const std::string& serie, const std::string& chavePublica);

}  // namespace zarvelo
