#pragma once

// One source channel routed into one channel of an outbound stream at a gain
// (section "inboundChannelAssociations"); routes of tone channels are stored
// here too, with the tone as source (entity type 11, channel 0).

#include <cstdint>
#include <string>

#include "config/IConfig.h"
#include "config/StoredChannelKey.h"

namespace audio_worker {
class AudioStreamChannelAssociation;
}

class InboundChannelAssociationsConfig : public IConfig {
 public:
  StoredChannelKey source_channel;
  std::int32_t source_core_id = 0;  // the mesh core of the source; 0 for this engine
  StoredChannelKey destination_channel;
  float gain = 0;  // dB, -72..+18

  InboundChannelAssociationsConfig() = default;
  // Any value but an object gives a record of zeros. Throws std::runtime_error
  // for a key of the wrong JSON type.
  explicit InboundChannelAssociationsConfig(nlohmann::json value);
  explicit InboundChannelAssociationsConfig(const audio_worker::AudioStreamChannelAssociation& message);

  nlohmann::json get_json_object() const override;
  // The gain as stored, without limiting it again.
  void ToProto(audio_worker::AudioStreamChannelAssociation* message) const;
  // The route the record makes (its source and the channel it feeds) as
  // config_delta::RouteKey names it: a section naming one route twice runs
  // its later record.
  std::string RouteKey() const;
};
