#pragma once

// One outgoing HTTP(S) request of the NMOS controller (Query API reads,
// IS-05 PATCHes of remote receivers, answers to a test's questions), made
// with a fresh cpp-httplib client: 2 s to connect, 5 s for each read, and
// the whole request bounded in time and in the size of the answer it keeps,
// so that a peer answering a byte at a time, or without end, cannot hold the
// controller's one worker (nor the engine's stop, which waits for it).
// Never throws.

#include <chrono>
#include <cstddef>
#include <string>

namespace nmos {

struct HttpAnswer {
  // False when no whole response came (no connection, a time-out, a request
  // over its limits, a base URL the library cannot use).
  bool responded = false;
  int status = 0;
  std::string body;
  // The "Link" header (the Query API's paging cursors); empty without one.
  std::string link;
};

struct HttpLimits {
  // From the request's start to the last byte of its answer.
  std::chrono::milliseconds whole{10000};
  // The answer's body (a Query API page, a transport file, a PATCH's answer).
  std::size_t body_bytes = 16u << 20;
};

// method "GET", "PATCH" or "POST"; base is scheme "://" host [":" port]
// without a path; a body is sent with its content type.
HttpAnswer HttpCall(const std::string& method, const std::string& base, const std::string& path,
                    const std::string& body = "", const std::string& content_type = "",
                    const HttpLimits& limits = {});

}  // namespace nmos
