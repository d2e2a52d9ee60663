#include "config/RemoteAddressConfig.h"

#include <arpa/inet.h>

#include "config/Ipv4Addr.h"
#include "config/ServiceUtils.h"

bool RemoteAddressConfig::SameEndpoint(const RemoteAddressConfig& other) const {
  return ip_address == other.ip_address && port == other.port &&
         transport_protocol == other.transport_protocol && tcp_role == other.tcp_role &&
         destination_interface_address == other.destination_interface_address &&
         media_transport == other.media_transport && avb_settings == other.avb_settings &&
         security == other.security;
}

bool RemoteAddressConfig::get_multicast_sender_filter(std::uint32_t* out) const {
  *out = 0;
  if (multicast_sender_ip.empty()) return true;
  const std::string resolved = ServiceUtils::getIpAddress(multicast_sender_ip);
  if (resolved.find(':') != std::string::npos) return true;
  const auto v4 = orvex::Ipv4Addr::parse(resolved);
  if (!v4) return false;
  *out = htonl(v4->value());
  return true;
}
