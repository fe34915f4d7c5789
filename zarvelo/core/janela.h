#pragma once
// The desktop window that shows the local screen, on WebKitGTK. The window
// lives in a module of its own (janela_modulo.h), loaded the first time a
// window opens, so a process that never opens one never maps GTK or WebKit.
// Without the module (WebKitGTK missing at build or on this computer)
// abrirJanela says no and the default browser takes over.

#include <string>

namespace zarvelo {

// Makes the window on `url` and runs it on the calling (main) thread until the
// user closes it. What the page asks to open goes to `pedirAbrir`, which
// decides what may leave the window. False when no window can be made (no
// library, no display).
bool abrirJanela(const std::string& url, void (*pedirAbrir)(const char* url));
// Closes the open window as the user would; from any thread. For tests.
void fecharJanela();

}  // namespace zarvelo
