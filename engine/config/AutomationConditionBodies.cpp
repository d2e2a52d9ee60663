/*
 * Converts the condition bodies between their structs and JSON. Each from_json starts from a fresh
 * struct, returns it unchanged when the value is not an object, and otherwise fills it key by key.
 * Each get_json_object writes the fields back under the names from_json looks up, defaults
 * included, so a saved body reads back the same. Channels pass through StoredChannelKey in both
 * directions, and stream activity accepts two layouts for its address. No state is shared between
 * calls, so a new field needs just its read and its write, under one key.
 */
#include "config/AutomationConditionBodies.h"

#include "config/JsonRead.h"
#include "shared.pb.h"

using namespace orvex::json_read;

namespace {

StoredChannelKey ChannelAt(const nlohmann::json& value, const char* key) {
  return StoredChannelKey::FromJsonAt(value, key);
}

}  // namespace

ChannelRoutingConditionConfig ChannelRoutingConditionConfig::from_json(const nlohmann::json& value) {
  ChannelRoutingConditionConfig body;
  if (!value.is_object()) return body;
  body.source_channel = ChannelAt(value, "source_channel");
  body.destination_channel = ChannelAt(value, "destination_channel");
  return body;
}

nlohmann::json ChannelRoutingConditionConfig::get_json_object() const {
  // Each inner pair starts with a string, which is what makes the library build an object from the
  // braces. Its default object type sorts its keys, so the order written here does not affect the
  // saved text.
  return {{"destination_channel", destination_channel.ToJson()}, {"source_channel", source_channel.ToJson()}};
}

StreamActivityConditionConfig StreamActivityConditionConfig::from_json(const nlohmann::json& value) {
  StreamActivityConditionConfig body;
  if (!value.is_object()) return body;
  // The nested form wins when both are present. The test is for the key, not for its value, so
  // even a null under "remote_address" goes to RemoteAddressConfig and the flat form is not tried.
  // In the flat form the whole object is passed on, with "direction" among its keys.
  if (const auto it = value.find("remote_address"); it != value.end())
    body.remote_address = RemoteAddressConfig(*it);
  else if (value.contains("address"))
    body.remote_address = RemoteAddressConfig(value);
  // Read from the outer object in both layouts: a "direction" inside a nested "remote_address"
  // does not reach this field.
  ReadNumber(value, "direction", body.direction);
  return body;
}

nlohmann::json StreamActivityConditionConfig::get_json_object() const {
  // Starting from the address's own object gives the flat layout. The address must therefore have
  // no key named "direction" itself, since the next line would overwrite it.
  nlohmann::json object = remote_address.get_json_object();
  object["direction"] = direction;
  return object;
}

PanelKeyConditionConfig PanelKeyConditionConfig::from_json(const nlohmann::json& value) {
  PanelKeyConditionConfig body;
  if (!value.is_object()) return body;
  ReadNumber(value, "panel_id", body.panel_id);
  ReadNumber(value, "key_position", body.key_position);
  return body;
}

nlohmann::json PanelKeyConditionConfig::get_json_object() const {
  return {{"key_position", key_position}, {"panel_id", panel_id}};
}

PartyLineConditionConfig PartyLineConditionConfig::from_json(const nlohmann::json& value) {
  PartyLineConditionConfig body;
  if (!value.is_object()) return body;
  ReadNumber(value, "party_line_id", body.party_line_id);
  body.channel = ChannelAt(value, "channel");
  return body;
}

nlohmann::json PartyLineConditionConfig::get_json_object() const {
  return {{"channel", channel.ToJson()}, {"party_line_id", party_line_id}};
}

AudioLevelConditionConfig AudioLevelConditionConfig::from_json(const nlohmann::json& value) {
  AudioLevelConditionConfig body;
  if (!value.is_object()) return body;
  body.channel = ChannelAt(value, "channel");
  ReadNumber(value, "threshold_db", body.threshold_db);
  ReadNumber(value, "duration_ms", body.duration_ms);
  return body;
}

nlohmann::json AudioLevelConditionConfig::get_json_object() const {
  return {{"channel", channel.ToJson()}, {"duration_ms", duration_ms}, {"threshold_db", threshold_db}};
}

SipCallConditionConfig SipCallConditionConfig::from_json(const nlohmann::json& value) {
  SipCallConditionConfig body;
  if (value.is_object()) ReadNumber(value, "session_id", body.session_id);
  return body;
}

// The double braces matter: with a single pair of them the library would build the array
// ["session_id", 5] instead of the object {"session_id": 5}.
nlohmann::json SipCallConditionConfig::get_json_object() const { return {{"session_id", session_id}}; }

RecordingConditionConfig RecordingConditionConfig::from_json(const nlohmann::json& value) {
  RecordingConditionConfig body;
  if (value.is_object()) ReadNumber(value, "recording_id", body.recording_id);
  return body;
}

nlohmann::json RecordingConditionConfig::get_json_object() const { return {{"recording_id", recording_id}}; }

KeywordConditionConfig KeywordConditionConfig::from_json(const nlohmann::json& value) {
  KeywordConditionConfig body;
  if (!value.is_object()) return body;
  ReadNumber(value, "transcriber_session_id", body.transcriber_session_id);
  ReadText(value, "keyword", body.keyword);
  ReadNumber(value, "min_score", body.min_score);
  return body;
}

nlohmann::json KeywordConditionConfig::get_json_object() const {
  // min_score is a float but JSON numbers are held as doubles, so a score given as 0.7 is saved as
  // 0.699999988079071. Reading that back gives the same float, so repeated saves do not drift.
  return {{"keyword", keyword}, {"min_score", min_score}, {"transcriber_session_id", transcriber_session_id}};
}

ScheduledEventConditionConfig ScheduledEventConditionConfig::from_json(const nlohmann::json& value) {
  ScheduledEventConditionConfig body;
  if (!value.is_object()) return body;
  ReadText(value, "event_id", body.event_id);
  ReadText(value, "event_name", body.event_name);
  return body;
}

nlohmann::json ScheduledEventConditionConfig::get_json_object() const {
  return {{"event_id", event_id}, {"event_name", event_name}};
}

GpioConditionConfig GpioConditionConfig::from_json(const nlohmann::json& value) {
  GpioConditionConfig body;
  if (!value.is_object()) return body;
  TakeText(value, "line", body.line);
  TakeInteger(value, "edge", body.edge);
  return body;
}

nlohmann::json GpioConditionConfig::get_json_object() const { return {{"edge", edge}, {"line", line}}; }

RemoteMicKillConditionConfig RemoteMicKillConditionConfig::from_json(const nlohmann::json& value) {
  RemoteMicKillConditionConfig body;
  if (!value.is_object()) return body;
  TakeInteger(value, "scope", body.scope);
  TakeUnsigned(value, "party_line_id", body.party_line_id);
  TakeText(value, "web_user_id", body.web_user_id);
  TakeText(value, "by_user_id", body.by_user_id);
  TakeBoolean(value, "include_remote", body.include_remote);
  return body;
}

nlohmann::json RemoteMicKillConditionConfig::get_json_object() const {
  return {{"by_user_id", by_user_id},
          {"include_remote", include_remote},
          {"party_line_id", party_line_id},
          {"scope", scope},
          {"web_user_id", web_user_id}};
}
