#pragma once

#include <string>
#include <system_error>

namespace orvex {

// The reason a sender shows when the host refuses it a thread (a limit on
// threads or processes): the sender stays not ready and its owner makes it
// again later.
inline std::string SenderThreadRefusal(const std::system_error& error) {
  return std::string("the host refused the sender a thread (") + error.what() + ")";
}

}  // namespace orvex
