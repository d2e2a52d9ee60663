#include "config/StoredChannelKey.h"

#include "config/JsonRead.h"
#include "shared.pb.h"

StoredChannelKey StoredChannelKey::FromJsonAt(const nlohmann::json& record, const char* key) {
  using namespace orvex::json_read;
  StoredChannelKey channel;
  const nlohmann::json* found = ObjectAt(record, key);
  if (found == nullptr) return channel;
  const nlohmann::json& value = *found;
  ReadNumber(value, "entity_type", channel.entity_type);
  ReadNumber(value, "session_id", channel.session_id);
  ReadNumber(value, "channel_index", channel.channel_index);
  return channel;
}

nlohmann::json StoredChannelKey::ToJson() const {
  return {{"channel_index", channel_index}, {"entity_type", entity_type}, {"session_id", session_id}};
}

StoredChannelKey StoredChannelKey::FromProto(const audio_worker::AudioChannel& message) {
  StoredChannelKey channel;
  channel.entity_type = orvex::config::ApiEntityType(static_cast<std::uint32_t>(message.entity_type()));
  channel.session_id = message.session_id();
  channel.channel_index = message.channel_index();
  return channel;
}

void StoredChannelKey::ToProto(audio_worker::AudioChannel* message) const {
  message->set_entity_type(static_cast<audio_worker::EntityType>(orvex::config::ApiEntityType(entity_type)));
  message->set_session_id(session_id);
  message->set_channel_index(channel_index);
}
