/*
 * Converts a panel key's channel to and from a JSON object, both methods using the same four key
 * names so that a written channel reads back equal.
 */
#include "config/ProtoAudioChannel.h"

#include "config/JsonRead.h"

ProtoAudioChannel ProtoAudioChannel::FromJson(const nlohmann::json& value) {
  using namespace orvex::json_read;
  ProtoAudioChannel channel;
  if (!value.is_object()) return channel;
  ReadNumber(value, "entity_type", channel.entity_type);
  ReadNumber(value, "session_id", channel.session_id);
  ReadNumber(value, "channel_index", channel.channel_index);
  ReadNumber(value, "core_id", channel.core_id);
  return channel;
}

nlohmann::json ProtoAudioChannel::ToJson() const {
  nlohmann::json object = {{"channel_index", channel_index}, {"entity_type", entity_type}, {"session_id", session_id}};
  // Left out at 0, which FromJson restores from the member's default.
  if (core_id != 0) object["core_id"] = core_id;
  return object;
}
