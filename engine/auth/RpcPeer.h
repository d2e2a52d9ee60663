#pragma once

// orvex::RpcPeer: who is at the other end of a gRPC call, read from the peer
// text the gRPC library gives for it. The library writes that text as a URI,
// percent-encoding what a URI path may not hold: an IPv6 caller comes as
// "ipv6:%5B::1%5D:40000", a link-local one with its numeric scope as
// "ipv6:%5Bfe80::1%253%5D:40000", a caller on a local socket as "unix:" and
// the socket's path (usually empty on the server's side). This is the one
// reader of that text: every service, log line and check that needs the
// caller's address or transport takes it from here.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvex {

struct RpcPeer {
  // The URI scheme: "ipv4", "ipv6", "unix", "unix-abstract", or empty when
  // the text has none.
  std::string transport;
  // An IP address in its canonical text (an IPv4-mapped IPv6 address as the
  // IPv4 address, a zone kept as "%" and what the library wrote), or a
  // socket's path; decoded.
  std::string address;
  // 0 when there is none or its text is not a port number.
  uint32_t port = 0;

  // Whether the call came in over the engine's local socket.
  bool IsLocalSocket() const { return transport == "unix"; }
  // Whether address is an IP address (of an "ipv4" or "ipv6" peer).
  bool IsIp() const;
  // The caller as a person reads it: "192.0.2.7:40000", "[::1]:40000",
  // "unix:" and the path; the address alone when there is no port.
  std::string Endpoint() const;
  // The peer text decoded: "ipv6:[::1]:40000", "ipv4:192.0.2.7:40000",
  // "unix:/run/orvex/grpc.sock". For log lines and listings.
  std::string Text() const;
};

// Splits a gRPC peer text; an empty or unreadable one gives what could be read.
RpcPeer ParseRpcPeer(std::string_view peer);

// ParseRpcPeer(peer).Text(): the peer text for a log line.
std::string RpcPeerText(std::string_view peer);

}  // namespace orvex
