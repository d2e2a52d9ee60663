/*
 * Percent-encodes a socket path, keeping its slashes, and puts "unix:" before it.
 */
#include "common/UnixSocketTarget.h"

#include "common/PercentEncoding.h"

namespace orvex {

std::string UnixSocketTarget::Of(const std::string& socket_path) {
  return "unix:" + PercentEncoding::Encode(socket_path, "/-._~");
}

}  // namespace orvex
