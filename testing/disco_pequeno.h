#pragma once
// A full disk for real: a small tmpfs of its own mounted on a folder, inside
// a mount namespace of a child process, so nothing outside the child sees it.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace zarvelo::teste {

// Runs `f` in a child process where `pasta` is an empty tmpfs of `bytes`
// bytes. `f` gives the failures it found ("" when none), which come back here.
// Nothing (and the reason in `porque`) where this system does not let a test
// make a mount namespace or mount there.
std::optional<std::string> numDiscoPequeno(const std::string& pasta, size_t bytes,
                                           const std::function<std::string()>& f, std::string* porque = nullptr);

// Fills the file system of `pasta` to its last byte with a file there.
void encherODisco(const std::string& pasta);

}  // namespace zarvelo::teste
