/*
 * Keeps a live status consistent as errors and peers are added, and maps socket error numbers to
 * its codes.
 */
#include "common/ConnectionLiveStatus.h"

#include <algorithm>
#include <cerrno>

namespace orvex {

void ConnectionLiveStatus::AddError(ConnectionError error) {
  if (!HasError(error)) errors.push_back(error);
}

bool ConnectionLiveStatus::HasError(ConnectionError error) const {
  return std::find(errors.begin(), errors.end(), error) != errors.end();
}

void ConnectionLiveStatus::AddConnectedPeer(PeerStatus peer) {
  connected = true;
  // A time of 0 means unknown and never replaces a known one: peers at 500, 0 and 300 leave 300.
  if (peer.connected_since_unix_ms != 0 &&
      (connected_since_unix_ms == 0 || peer.connected_since_unix_ms < connected_since_unix_ms))
    connected_since_unix_ms = peer.connected_since_unix_ms;
  peers.push_back(std::move(peer));
}

ConnectionError ConnectionErrorForErrno(int error) {
  switch (error) {
    // EACCES counts as a port problem because binding a privileged port without the right to fails
    // with it.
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
