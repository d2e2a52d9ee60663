#include "config/RemoteAddressConfig.h"

bool RemoteAddressConfig::SameEndpoint(const RemoteAddressConfig& other) const {
  return ip_address == other.ip_address && port == other.port &&
         transport_protocol == other.transport_protocol && tcp_role == other.tcp_role &&
         destination_interface_address == other.destination_interface_address &&
         media_transport == other.media_transport && avb_settings == other.avb_settings &&
         security == other.security;
}
