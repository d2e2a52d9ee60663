#pragma once

// Would a reply to a peer leave by the interface a stream is configured on? A
// reply that leaves by another interface is the usual reason why a peer's
// handshake requests arrive but the handshake never completes. Stateless: each
// check reads the host's tables afresh on the caller's thread.

#include <string>

namespace orvex {

struct ReturnRoute {
  // A route lookup was made; every other field but the note means something
  // only when it was.
  bool lookup_made = false;
  // The interface holding the local address; empty without a local address.
  std::string configured_interface;
  // The interface by which the host routes traffic to the peer; empty without a route.
  std::string route_interface;
  // The next hop of that route; empty for a directly connected peer.
  std::string gateway;
  // The configured interface itself has a gateway or route towards the peer.
  bool configured_reaches_peer = true;
  // Why the check stopped or why no route exists.
  std::string note;

  // Whether this shows a return-route problem, given whether the socket is
  // pinned to its interface.
  bool Problem(bool pinned) const;
};

// peer: the peer's IPv4 address text; local_address: the local address of the
// connection or listener, or empty.
ReturnRoute checkReturnRoute(const std::string& peer, const std::string& local_address);

// One sentence for logs and live status.
std::string describeReturnRoute(const ReturnRoute& route, const std::string& peer,
                                const std::string& local_address, bool pinned);

}  // namespace orvex
