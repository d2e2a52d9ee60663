#include "config/SipCallChannelAssociationConfig.h"

#include "config/Gain.h"
#include "config/JsonRead.h"

SipCallChannelAssociationConfig::SipCallChannelAssociationConfig(nlohmann::json value) {
  using namespace orvex::json_read;
  if (!value.is_object()) return;
  ReadNumber(value, "session_id", session_id);
  ReadNumber(value, "tx_channel_index", tx_channel_index);
  source_channel = StoredChannelKey::FromJsonAt(value, "source_channel");
  if (const auto it = value.find("gain"); it != value.end()) gain = orvex::gain::clampDbJson<float>(*it, "gain");
}

nlohmann::json SipCallChannelAssociationConfig::get_json_object() const {
  return {{"gain", gain},
          {"session_id", session_id},
          {"source_channel", source_channel.ToJson()},
          {"tx_channel_index", tx_channel_index}};
}
