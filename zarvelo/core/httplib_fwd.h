#pragma once
// cpp-httplib's request, answer and server by name only, for headers that
// declare functions taking them: httplib.h is one of the costliest headers to
// compile, and only the .cpp files that build or read an answer include it.
// The class keys are those of cpp-httplib 0.11.4.

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib
