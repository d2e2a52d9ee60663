#pragma once

// How audio goes to one mesh device: codec, stream allocation, port range,
// delivery. The same JSON form stands inside the descriptions of mesh members.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct IntermeshAudioConfigurationConfig {
  std::int32_t codec = 0;  // Codec: 1 L16, 2 L24, 3 Opus, 4 Codec2, 5 µ-law, 6 A-law, 7 WavPack
  std::int32_t stream_allocation_size = 2;
  std::int32_t port_range_start = 7800;
  std::int32_t port_range_end = 7810;
  std::int32_t delivery_method = 0;  // IntermeshDeliveryMethod: 0 unicast, 1 multicast
  std::string multicast_address;

  IntermeshAudioConfigurationConfig() = default;
  // Throws std::runtime_error for a key of the wrong JSON type.
  explicit IntermeshAudioConfigurationConfig(const nlohmann::json& value);
  // "multicast_address" only when set.
  nlohmann::json get_json_object() const;

  // Why a device could not take this configuration, or empty when it can: a
  // known codec, a stream allocation of 0 to 65535 ports, a UDP port range
  // within 1-65535 that does not end before it starts (0 to 0 when no range
  // is given), unicast or multicast delivery, and a multicast address that is
  // an IPv4 or IPv6 group address when one is given. Every path that takes a
  // device's audio settings judges them here: the device API (which is also
  // how another core hands over its own record) and the stored pending adds.
  std::string Problem() const;
  // The first problem of a device's list, as "audio configuration N: ...",
  // or a list longer than kMaxPerDevice.
  static std::string Problem(const std::vector<IntermeshAudioConfigurationConfig>& configurations);

  // The most audio configurations one device may list. The route plan takes
  // the first; the list stands in the device's record in every cluster
  // configuration Raft replicates and saves, and in the stored pending adds,
  // so a request of a few MB of empty entries (two bytes each) would grow
  // them by some hundred times that.
  static constexpr std::size_t kMaxPerDevice = 16;
};
