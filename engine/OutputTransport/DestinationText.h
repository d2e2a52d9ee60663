#pragma once

#include <string>

#include "config/RemoteAddressConfig.h"

namespace orvex {

// "address:port" of a destination, as the senders name it in logs and status.
inline std::string DestinationText(const RemoteAddressConfig& destination) {
  return destination.ip_address + ":" + std::to_string(destination.port);
}

}  // namespace orvex
