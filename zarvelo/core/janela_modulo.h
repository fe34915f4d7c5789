#pragma once
// What the window's loadable module offers the program (janela_linux.cpp loads
// it when a window first opens). A C interface: the module carries no part of
// the program, only WebKitGTK, so the program's own state has one copy.

extern "C" {

// The module's file name, beside the executable.
#define ZARVELO_MODULO_DA_JANELA "zarvelo-janela.so"

// Makes the window on `url`, its own data under `pasta`, and runs it on the
// calling thread until the user closes it; `pedirAbrir` receives every text
// the page passes to window.abrirNoNavegador. 0 when no window can be made
// (no display), 1 after the window was shown and closed.
int zarvelo_janela_abrir(const char* url, const char* pasta, void (*pedirAbrir)(const char* url));
// Closes the open window as the user would; from any thread.
void zarvelo_janela_fechar(void);
}
