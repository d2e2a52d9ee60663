/*
 * Keeps a connection's errors as a list without duplicates, in the order they were first added,
 * and sorts errno values into the kinds that list holds.
 */
#include "net/ConnectionLiveStatus.h"

#include <algorithm>
#include <cerrno>

namespace orvex {

void ConnectionLiveStatus::AddError(ConnectionError error) {
  if (!HasError(error)) errors.push_back(error);
}

bool ConnectionLiveStatus::HasError(ConnectionError error) const {
  return std::find(errors.begin(), errors.end(), error) != errors.end();
}

// Every unlisted value becomes SocketError, 0 included, so pass only the errno of a call that has
// failed.
ConnectionError ConnectionErrorForErrno(int error) {
  switch (error) {
    case EACCES:
    case EADDRINUSE:
      return ConnectionError::PortInUse;
    case ENODEV:
    case EADDRNOTAVAIL:
      return ConnectionError::InterfaceNotFound;
    case ENETUNREACH:
    case ECONNRESET:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTUNREACH:
      return ConnectionError::ConnectFailed;
    default:
      return ConnectionError::SocketError;
  }
}

}  // namespace orvex
