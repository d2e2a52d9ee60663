#pragma once

// The gRPC target of a local socket: "unix:" and the socket's path with every
// byte but letters, digits, "/", "-", ".", "_" and "~" written as "%XX". gRPC
// reads a target as a URI, so a "#", "?" or "%" in the path (a data folder
// under a home folder whose name holds one) otherwise named another socket,
// and the client asked a socket that is not there.

#include <string>

namespace orvex {

class UnixSocketTarget {
 public:
  static std::string Of(const std::string& socket_path);
};

}  // namespace orvex
