#pragma once

// One outgoing HTTP(S) request of the NMOS controller (Query API reads,
// IS-05 PATCHes of remote receivers, answers to a test's questions), made
// with a fresh cpp-httplib client: 2 s to connect, 5 s to read, no other
// settings. Never throws.

#include <string>

namespace nmos {

struct HttpAnswer {
  // False when no response came (no connection, a time-out, a base URL the
  // library cannot use).
  bool responded = false;
  int status = 0;
  std::string body;
  // The "Link" header (the Query API's paging cursors); empty without one.
  std::string link;
};

// method "GET", "PATCH" or "POST"; base is scheme "://" host [":" port]
// without a path; a body is sent with its content type.
HttpAnswer HttpCall(const std::string& method, const std::string& base, const std::string& path,
                    const std::string& body = "", const std::string& content_type = "");

}  // namespace nmos
