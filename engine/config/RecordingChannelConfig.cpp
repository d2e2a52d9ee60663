/*
 * Reads and writes one recorded source channel as a flat JSON object, with the same six keys in
 * both directions; each one is written even at its default.
 */
#include "config/RecordingChannelConfig.h"

#include "config/Gain.h"
#include "config/JsonRead.h"

RecordingChannelConfig::RecordingChannelConfig(nlohmann::json value) {
  using namespace orvex::json_read;
  ReadNumber(value, "recording_id", recording_id);
  ReadNumber(value, "recording_channel_index", recording_channel_index);
  ReadNumber(value, "entity_type", entity_type);
  ReadNumber(value, "session_id", session_id);
  ReadNumber(value, "channel_index", channel_index);
  // Gain goes through clampDbJson instead of ReadNumber; without the key it stays at 0 dB.
  if (const auto it = value.find("gain"); it != value.end()) gain = orvex::gain::clampDbJson<float>(*it, "gain");
}

nlohmann::json RecordingChannelConfig::get_json_object() const {
  return {{"recording_id", recording_id}, {"recording_channel_index", recording_channel_index},
          {"entity_type", entity_type},   {"session_id", session_id},
          {"channel_index", channel_index}, {"gain", gain}};
}
