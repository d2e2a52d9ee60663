#pragma once

// A source channel routed into a channel of a SIP call's outgoing audio
// (section "sipCallChannelAssociations"). Kept for documents that carry it;
// the engine neither restores nor writes it from the running configuration.

#include <cstdint>

#include "config/IConfig.h"
#include "config/StoredChannelKey.h"

class SipCallChannelAssociationConfig : public IConfig {
 public:
  std::uint32_t session_id = 0;  // the SIP account's session
  std::uint32_t tx_channel_index = 0;
  StoredChannelKey source_channel;
  float gain = 0;  // dB, -72..+18

  SipCallChannelAssociationConfig() = default;
  // Throws std::runtime_error for a key of the wrong JSON type.
  explicit SipCallChannelAssociationConfig(nlohmann::json value);
  nlohmann::json get_json_object() const override;
};
