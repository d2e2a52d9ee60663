#pragma once

// The engine's public address as the internet sees it: a fixed list of HTTPS
// what-is-my-address services (a setting of the build, ORVEX_PUBLIC_IP_SERVICES)
// asked one after another until one answers with a globally routable address.
// Blocks its thread for up to three time-outs per service (connecting,
// writing and reading, redirects included; a name lookup beside); stateless. A stop
// request ends it early: no further service is asked, and the request in
// flight has its socket shut down (a name lookup in progress still runs out).

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

namespace orvex {

struct PublicIpAttempt {
  std::string url;
  std::string error;  // empty for the attempt that succeeded
};

struct PublicIpResult {
  std::string ip;      // empty when no service gave a public address
  std::string source;  // the url of the service that gave it
  std::vector<PublicIpAttempt> attempts;
};

// The services in the order they are asked.
const std::vector<std::string>& PublicIpServices();
// A globally routable IPv4 or IPv6 address text.
bool IsPublicIpAddress(const std::string& text);
PublicIpResult LookUpPublicIp(std::chrono::milliseconds timeout, std::stop_token stop = {});
// The same over the given services; ca_file, when not empty, is the only
// trusted authority (else the system's trust store).
PublicIpResult LookUpPublicIp(std::chrono::milliseconds timeout, const std::vector<std::string>& services,
                              const std::string& ca_file = {}, std::stop_token stop = {});

}  // namespace orvex
