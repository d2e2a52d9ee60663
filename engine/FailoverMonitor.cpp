/*
 * Tests whether an address is on this host, by an address check for IPv6 and a text search for the
 * rest.
 */
#include "FailoverMonitor.h"

#include "config/HostResolution.h"
#include "config/IpAddr.h"
#include "config/ServiceUtils.h"

bool FailoverMonitor::AddressIsLocal(const std::string& address) {
  const std::string bare = address.substr(0, address.find('/'));
  if (bare.empty()) return false;
  if (const auto parsed = orvex::IpAddr::parse(bare); parsed && !parsed->isV4()) {
    if (parsed->isUnspecified()) return false;
    return orvex::IsLocalAddress(*parsed);
  }
  // The parentheses force a whole match; without them an address ending in .1 would also match one
  // ending in .12.
  return ServiceUtils::describeIpv4Interfaces().find("(" + bare + ")") != std::string::npos;
}
