/*
 * Turns an interface address the caller has already resolved into a bind of the caller's socket,
 * reporting each failure as text; the socket is never closed here.
 */
#include "net/InterfaceBinding.h"

#include <sys/socket.h>

#include "config/IpAddr.h"
#include "config/HostResolution.h"

namespace orvex {

bool isInterfaceName(const std::string& text) { return !text.empty() && !IsIpLiteral(text); }

bool bindToInterface(int socket, const std::string& interface, const std::string& local_address,
                     std::string& error, bool* pinned) {
  // Cleared before the first return, so a caller reads false after a successful bind too.
  if (pinned != nullptr) *pinned = false;
  if (interface.empty()) return true;
  if (local_address.empty()) {
    error = "could not resolve destination interface '" + interface + "'";
    return false;
  }
  const auto address = IpAddr::parse(local_address);
  if (!address) {
    error = "invalid interface address " + local_address;
    return false;
  }
  sockaddr_storage storage{};
  // Port 0 lets the system choose the port, so this bind settles only the source address.
  const unsigned length = address->toSockaddr(0, storage);
  if (bind(socket, reinterpret_cast<const sockaddr*>(&storage), length) == 0) return true;
  error = "could not bind to " + local_address + " (" + interface + ")";
  return false;
}

bool pinToInterfaceOf(int /*socket*/, const std::string& /*local_address*/, std::string& error) {
  error.clear();
  return false;
}

}  // namespace orvex
