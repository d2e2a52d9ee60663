/*
 * Reads and writes the JSON form of one condition: a type number and a set of optional bodies,
 * each under its own key. The constructor passes every known key to ReadConditionBody, which
 * leaves the parsing to that body's from_json, and get_json_object does the reverse through
 * WriteConditionBody. A new body needs a line on both sides with the same key, or it is lost at
 * the next save.
 */
#include "config/AutomationConditionConfig.h"

#include "config/JsonRead.h"

namespace {

template <typename Body>
void ReadConditionBody(const nlohmann::json& value, const char* key, std::optional<Body>& body) {
  // A body of another kind is damage, not a body of fresh values (a call,
  // a session or a line 0 the rule was never about): the rule is left out.
  if (const nlohmann::json* settings = orvex::json_read::ObjectAt(value, key)) body = Body::from_json(*settings);
}

template <typename Body>
void WriteConditionBody(nlohmann::json& object, const char* key, const std::optional<Body>& body) {
  // An empty optional writes no key at all, not a null, so reading the result back leaves that
  // body absent.
  if (body) object[key] = body->get_json_object();
}

}  // namespace

AutomationConditionConfig::AutomationConditionConfig(nlohmann::json value) {
  // Anything but an object gives type 0 and no bodies.
  if (!value.is_object()) return;
  orvex::json_read::ReadNumber(value, "type", type);
  ReadConditionBody(value, "channel_routing", channel_routing);
  ReadConditionBody(value, "stream_activity", stream_activity);
  ReadConditionBody(value, "panel_key", panel_key);
  ReadConditionBody(value, "party_line", party_line);
  ReadConditionBody(value, "audio_level", audio_level);
  ReadConditionBody(value, "sip_call", sip_call);
  ReadConditionBody(value, "recording", recording);
  ReadConditionBody(value, "keyword", keyword);
  ReadConditionBody(value, "scheduled_event", scheduled_event);
  ReadConditionBody(value, "gpio", gpio);
  ReadConditionBody(value, "remote_mic_kill", remote_mic_kill);
}

nlohmann::json AutomationConditionConfig::get_json_object() const {
  // The type is written even when it is 0, so a condition without bodies still saves as an object,
  // {"type": 0}.
  nlohmann::json object = {{"type", type}};
  WriteConditionBody(object, "channel_routing", channel_routing);
  WriteConditionBody(object, "stream_activity", stream_activity);
  WriteConditionBody(object, "panel_key", panel_key);
  WriteConditionBody(object, "party_line", party_line);
  WriteConditionBody(object, "audio_level", audio_level);
  WriteConditionBody(object, "sip_call", sip_call);
  WriteConditionBody(object, "recording", recording);
  WriteConditionBody(object, "keyword", keyword);
  WriteConditionBody(object, "scheduled_event", scheduled_event);
  WriteConditionBody(object, "gpio", gpio);
  WriteConditionBody(object, "remote_mic_kill", remote_mic_kill);
  return object;
}
