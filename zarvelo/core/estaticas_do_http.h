#pragma once
// cpp-httplib keeps function-local statics on its request path, and Debian's
// build of it is not instrumented: ThreadSanitizer cannot see the guards of
// those statics and takes every read of one, by a thread other than the one
// that built it, for a race. A server calls this on the thread that starts it,
// before any of its threads exist: the library's statics are then built once
// per process, under a guard the tool sees. Outside ThreadSanitizer builds it
// does nothing.

namespace zarvelo {

void prepararEstaticasDoHttp();

}  // namespace zarvelo
