#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/Endpoint.h"

namespace orvex {

// The settings of "intramesh.ini": this engine's node of the mesh.
struct IntrameshConfigData {
  bool enabled = true;
  std::optional<Endpoint> raft_endpoint;
  std::optional<std::int32_t> raft_server_id;  // 1 to 2147483647
  std::string device_name;
  bool witness = false;
  bool audio_encryption_mlkem = false;

  static IntrameshConfigData defaults() { return IntrameshConfigData{}; }
  bool operator==(const IntrameshConfigData&) const = default;
};

}  // namespace orvex
