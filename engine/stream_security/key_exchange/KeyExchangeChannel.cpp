#include "stream_security/key_exchange/KeyExchangeChannel.h"

#include <grpcpp/grpcpp.h>
#include <sys/socket.h>

#include "common/NetworkPolicy.h"
#include "config/Endpoint.h"
#include "config/HostResolver.h"
#include "config/IpAddr.h"

namespace orvex::key_exchange {

namespace {

// An address as a gRPC target: IPv6 in brackets, its zone's '%' escaped as
// the target's URI form wants it.
std::string AddressTarget(const IpAddr& address, std::uint16_t port) {
  const std::string text = address.toString();
  if (address.isV4()) return "ipv4:" + text + ":" + std::to_string(port);
  std::string escaped;
  for (const char c : text) escaped += c == '%' ? std::string("%25") : std::string(1, c);
  return "ipv6:[" + escaped + "]:" + std::to_string(port);
}

}  // namespace

ChannelTarget TargetOf(const std::string& endpoint, const HostLookup& lookup) {
  ChannelTarget result;
  const auto parsed = Endpoint::parse(endpoint);
  if (!parsed) {
    result.refusal = "'" + endpoint + "' is not host:port or [IPv6]:port";
    return result;
  }
  const NetworkPolicy& policy = NetworkPolicy::Instance();
  if (const auto literal = IpAddr::parse(parsed->host())) {
    if (!policy.AllowsFamily(literal->addressFamily())) {
      result.refusal = parsed->host() + " is an IPv6 address, and IPv6 is switched off in the network settings";
      return result;
    }
    result.target = AddressTarget(*literal, parsed->port());
    return result;
  }
  const auto addresses = ResolveHostAddresses(parsed->host(), lookup);
  if (addresses.empty()) {
    result.refusal = parsed->host() + " " + NoAddressReason(parsed->host());
    return result;
  }
  result.target = AddressTarget(addresses.front(), parsed->port());
  result.server_name = parsed->host();
  return result;
}

ChannelTarget ResolvedTarget(const std::string& endpoint) {
  return TargetOf(endpoint, [](const std::string& name, int family) {
    return HostResolver::Instance().Resolve(name, family, kConnectLookupLimit);
  });
}

std::shared_ptr<grpc::Channel> ChannelTo(const ChannelTarget& target,
                                         const std::shared_ptr<grpc::ChannelCredentials>& credentials) {
  grpc::ChannelArguments arguments;
  // The peer's certificate names the host it is dialled by.
  if (!target.server_name.empty()) arguments.SetSslTargetNameOverride(target.server_name);
  return grpc::CreateCustomChannel(target.target, credentials, arguments);
}

}  // namespace orvex::key_exchange
