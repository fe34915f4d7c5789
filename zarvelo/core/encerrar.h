#pragma once
// An orderly end of the working instance: what lives only in memory and must
// not be lost (the temperature watch's open blocks) is written first. A kill
// that gives no chance (SIGKILL, a power cut) is covered by what the owners
// store as they go; this is for the stops that ask first.

#include <functional>

namespace zarvelo {

// Adds work for the end; it runs on the thread that ends the process, once.
void aoEncerrar(std::function<void()> f);
// Runs the work of the end, in the order it was added; later calls do nothing.
void rodarAoEncerrar();
// From now on SIGTERM and SIGINT run the work of the end, and then the signal
// ends the process as it would have (its status still tells a guardian that a
// signal ended it). The work runs on a thread of its own; with `fio` false no
// thread is started, and the caller's thread does that waiting in esperarOFim.
void encerrarNosSinais(bool fio = true);
// On the calling thread: waits for a signal of the end, runs the work of the
// end and ends the process as the signal would have. Never returns.
[[noreturn]] void esperarOFim();

}  // namespace zarvelo
