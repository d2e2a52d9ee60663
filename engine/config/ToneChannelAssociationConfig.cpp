/*
 * Holds a tone's link to a destination channel, converts it to and from JSON, and recasts it as an
 * inbound route with the tone as source.
 */
#include "config/ToneChannelAssociationConfig.h"

#include "config/Gain.h"
#include "common/EntityKey.h"
#include "config/JsonRead.h"

// A value that is not an object leaves every member at its default.
ToneChannelAssociationConfig::ToneChannelAssociationConfig(nlohmann::json value) {
  using namespace orvex::json_read;
  if (!value.is_object()) return;
  destination_channel = StoredChannelKey::FromJsonAt(value, "destination_channel");
  // The newer key wins whenever present; tone_channel_index is read only without it.
  // get_json_object writes the same number under both.
  if (value.contains("tone_session_id"))
    ReadNumber(value, "tone_session_id", tone_session_id);
  else
    ReadNumber(value, "tone_channel_index", tone_session_id);
  if (const auto it = value.find("gain"); it != value.end()) gain = orvex::gain::clampDbJson<float>(*it, "gain");
}

nlohmann::json ToneChannelAssociationConfig::get_json_object() const {
  return {{"destination_channel", destination_channel.ToJson()},
          {"gain", gain},
          {"tone_channel_index", tone_session_id},
          {"tone_session_id", tone_session_id}};
}

InboundChannelAssociationsConfig ToneChannelAssociationConfig::AsRoute() const {
  InboundChannelAssociationsConfig route;
  route.source_channel = {kEntityTypeToneChannel, tone_session_id, 0};
  route.destination_channel = destination_channel;
  route.gain = gain;
  return route;
}
