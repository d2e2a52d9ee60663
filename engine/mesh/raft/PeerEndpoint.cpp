/*
 * Splits an endpoint at its last colon and tests the host as IPv4, then IPv6, to choose the gRPC
 * target form.
 */
#include "mesh/raft/PeerEndpoint.h"

#include <arpa/inet.h>

std::optional<std::pair<std::string, std::string>> SplitEndpoint(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  std::string host = text.substr(0, colon);
  // "[::1]:9000" gives "::1", the bare form inet_pton needs; ChannelTarget puts the brackets back.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::make_pair(std::move(host), text.substr(colon + 1));
}

std::string ChannelTarget(const std::string& endpoint) {
  const auto split = SplitEndpoint(endpoint);
  if (!split) return endpoint;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, split->first.c_str(), &v4) == 1) return "ipv4:" + split->first + ":" + split->second;
  if (inet_pton(AF_INET6, split->first.c_str(), &v6) == 1) return "ipv6:[" + split->first + "]:" + split->second;
  // A host name, or text that is no address literal, passes through unchanged.
  return endpoint;
}
