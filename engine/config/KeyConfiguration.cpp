#include "config/KeyConfiguration.h"

#include "config/JsonRead.h"

namespace {

// A key's channels: null or an empty object are none, as a missing key is.
// A list or a channel of another kind is damage: read as none, or as a
// channel of zeros, it would leave the key talking and listening to nothing
// and be saved back so.
void ReadKeyChannels(const nlohmann::json& object, const char* key, std::vector<ProtoAudioChannel>& list) {
  using namespace orvex::json_read;
  const auto it = object.find(key);
  if (it == object.end() || (it->is_object() && it->empty())) return;
  ForEachArrayElement(*it, key, [&](const nlohmann::json& element) {
    if (!element.is_object()) WrongType(key, "object", element);
    list.push_back(ProtoAudioChannel::FromJson(element));
  });
}

nlohmann::json KeyChannelsJson(const std::vector<ProtoAudioChannel>& list) {
  if (list.empty()) return nullptr;
  nlohmann::json array = nlohmann::json::array();
  for (const auto& channel : list) array.push_back(channel.ToJson());
  return array;
}

}  // namespace

KeyConfiguration::KeyConfiguration(nlohmann::json value) {
  using namespace orvex::json_read;
  if (!value.is_object()) return;
  ReadNumber(value, "key_position", key_position);
  ReadText(value, "label", label);
  ReadKeyChannels(value, "talk_channels", talk_channels);
  ReadKeyChannels(value, "listen_channels", listen_channels);
  ReadNumber(value, "activation", activation);
}

nlohmann::json KeyConfiguration::get_json_object() const {
  return {{"activation", activation},
          {"key_position", key_position},
          {"label", label},
          {"listen_channels", KeyChannelsJson(listen_channels)},
          {"talk_channels", KeyChannelsJson(talk_channels)}};
}
