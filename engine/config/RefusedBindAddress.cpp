/*
 * Replaces a bind address with IPv4 loopback when the report holds a problem for one of two keys,
 * else leaves it as read.
 */
#include "config/RefusedBindAddress.h"

namespace orvex::config {

bool NarrowedWhenRefused(KeyId key) {
  return (key.section == "system_config" && key.key == "rpc_bind_address") ||
         (key.section == "web_panel" && key.key == "bind_address");
}

void NarrowRefusedBindAddress(const ParseReport& report, KeyId key, IpAddr& target) {
  if (!NarrowedWhenRefused(key) || !report.problems.contains(key)) return;
  target = IpAddr(Ipv4Addr(127, 0, 0, 1));
}

}  // namespace orvex::config
