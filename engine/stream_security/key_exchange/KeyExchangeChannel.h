#pragma once

// The gRPC channel a key exchange call goes over. A peer's key exchange
// endpoint (host:port or [IPv6]:port) is dialled under the address-family
// policy, as every other connection of the engine is: an IPv6 address while
// IPv6 is switched off is not dialled, and a host name is looked up by the
// engine's resolver in the families the policy allows, its first address in
// policy order taken (gRPC's own resolver would dial IPv6 whatever the
// switch says). A name stays the name the peer's certificate is checked
// against.

#include <memory>
#include <string>

#include "config/HostResolution.h"

namespace grpc {
class Channel;
class ChannelCredentials;
}  // namespace grpc

namespace orvex::key_exchange {

struct ChannelTarget {
  std::string target;       // what gRPC dials: "ipv4:a.b.c.d:port" or "ipv6:[address]:port"
  std::string server_name;  // the endpoint's host name, empty for an address
  std::string refusal;      // why the endpoint is not dialled; the rest is empty then
};

// lookup: (name, family) to addresses, as SystemHostLookup; the engine
// passes the process-wide resolver, waiting a bounded time.
ChannelTarget TargetOf(const std::string& endpoint, const HostLookup& lookup);

// TargetOf with the process-wide resolver, waiting for the name's lookup at
// most kConnectLookupLimit (threads that may wait only).
ChannelTarget ResolvedTarget(const std::string& endpoint);

// The channel to a target that was not refused, over credentials.
std::shared_ptr<grpc::Channel> ChannelTo(const ChannelTarget& target,
                                         const std::shared_ptr<grpc::ChannelCredentials>& credentials);

}  // namespace orvex::key_exchange
