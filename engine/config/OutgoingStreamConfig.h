#pragma once

// A stream the timestamp-preserving stream router sends (section
// "streamRoutingOutgoingStreams").

#include <cstdint>
#include <string>
#include <vector>

#include "config/IConfig.h"
#include "config/RemoteAddressConfig.h"

namespace audio_worker {
class OutgoingStream;
}

class OutgoingStreamConfig : public IConfig {
 public:
  std::uint32_t stream_id = 0;
  std::vector<RemoteAddressConfig> destination_addresses;
  std::int32_t number_of_channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t packet_time = 0;
  std::uint32_t packet_time_custom_microseconds = 0;
  std::uint64_t audio_format = 0;
  std::uint32_t session_version = 0;
  std::string stream_name;
  std::vector<std::string> channel_labels;

  OutgoingStreamConfig() = default;
  // The element must be an object. Throws std::runtime_error otherwise and for
  // a key of the wrong JSON type.
  explicit OutgoingStreamConfig(nlohmann::json value);
  explicit OutgoingStreamConfig(const audio_worker::OutgoingStream& message);

  nlohmann::json get_json_object() const override;
  void ToProto(audio_worker::OutgoingStream* message) const;
};
