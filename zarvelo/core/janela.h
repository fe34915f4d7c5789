#pragma once
// The desktop window that shows the local screen. Built on WebKitGTK when the
// library is present at build time; otherwise abrirJanela always says no and
// the default browser takes over.

#include <string>

namespace zarvelo {

// Makes the window on `url` and runs it on the calling (main) thread until the
// user closes it. False when no window can be made (no library, no display).
bool abrirJanela(const std::string& url);
// Closes the open window as the user would; from any thread. For tests.
void fecharJanela();

}  // namespace zarvelo
