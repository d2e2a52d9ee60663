#pragma once

// The older stored form of a tone routed into an outbound channel (section
// "toneChannelAssociations"): still read at start-up, written empty, since
// tone routes are stored among the inbound channel associations.

#include <cstdint>

#include "config/IConfig.h"
#include "config/InboundChannelAssociationsConfig.h"
#include "config/StoredChannelKey.h"

class ToneChannelAssociationConfig : public IConfig {
 public:
  StoredChannelKey destination_channel;
  std::uint32_t tone_session_id = 0;
  float gain = 0;  // dB, -72..+18

  ToneChannelAssociationConfig() = default;
  // The tone from "tone_session_id", else from the older "tone_channel_index".
  // Throws std::runtime_error for a key of the wrong JSON type.
  explicit ToneChannelAssociationConfig(nlohmann::json value);
  // Writes the tone under both keys.
  nlohmann::json get_json_object() const override;
  // The route it makes as the routes section stores one: the tone's channel
  // (entity type 11, channel 0) as source.
  InboundChannelAssociationsConfig AsRoute() const;
};
