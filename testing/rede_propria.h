#pragma once
// A network of the test's own: `corpo` runs on a thread that has left for a new,
// empty network namespace with its loopback up, so a fixed port (a printer's
// broadcast port, say) is the test's alone whatever the machine runs. Threads
// that `corpo` starts are in that namespace too.

#include <functional>
#include <string>

namespace zarvelo::teste {

// Empty when `corpo` ran; otherwise why it could not (not root, no namespaces),
// for GTEST_SKIP.
std::string emRedePropria(const std::function<void()>& corpo);

}  // namespace zarvelo::teste
