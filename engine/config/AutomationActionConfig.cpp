/*
 * Reads and writes one automation action: its type, its delay and the optional bodies, each under
 * its own key. The constructor hands each body's object to that body's from_json, and
 * get_json_object collects them again. An absent body stays absent through a load and save. The
 * two lists of keys have to match, or a body is dropped at the next save.
 */
#include "config/AutomationActionConfig.h"

#include "config/JsonRead.h"

namespace {

// For "sip_dial": {} the body is present with session 0; without the key it stays unset. Code that
// runs the action can therefore tell a body with defaults from none.
template <typename Body>
void ReadActionBody(const nlohmann::json& value, const char* key, std::optional<Body>& body) {
  // A body of another kind is damage, not a body of fresh values (a call,
  // a session or a line 0 the rule was never about): the rule is left out.
  if (const nlohmann::json* settings = orvex::json_read::ObjectAt(value, key)) body = Body::from_json(*settings);
}

template <typename Body>
void WriteActionBody(nlohmann::json& object, const char* key, const std::optional<Body>& body) {
  // An unset body adds no key at all, not even null, so the next load finds it unset again.
  if (body) object[key] = body->get_json_object();
}

}  // namespace

AutomationActionConfig::AutomationActionConfig(nlohmann::json value) {
  using namespace orvex::json_read;
  // A non-object gives an action with default type and delay and no bodies.
  if (!value.is_object()) return;
  ReadNumber(value, "type", type);
  ReadNumber(value, "delay_ms", delay_ms);
  // Bodies are read whatever the type says, and several may be present at once. Nothing here ties
  // the type to a matching body, so code using an action must test the optional before reading it.
  ReadActionBody(value, "http_request", http_request);
  ReadActionBody(value, "sip_dial", sip_dial);
  ReadActionBody(value, "sip_hangup", sip_hangup);
  ReadActionBody(value, "audio_file_play", audio_file_play);
  ReadActionBody(value, "audio_file_stop", audio_file_stop);
  ReadActionBody(value, "recording_start", recording_start);
  ReadActionBody(value, "recording_stop", recording_stop);
  ReadActionBody(value, "transcriber", transcriber);
  ReadActionBody(value, "panel_key", panel_key);
  ReadActionBody(value, "party_line", party_line);
  ReadActionBody(value, "tone", tone);
  ReadActionBody(value, "notification", notification);
  ReadActionBody(value, "grpc_request", grpc_request);
  ReadActionBody(value, "gpio_output", gpio_output);
  ReadActionBody(value, "remote_mic_kill", remote_mic_kill);
}

nlohmann::json AutomationActionConfig::get_json_object() const {
  // These two keys are written even at their defaults; the bodies are then added to the same
  // object.
  nlohmann::json object = {{"delay_ms", delay_ms}, {"type", type}};
  WriteActionBody(object, "http_request", http_request);
  WriteActionBody(object, "sip_dial", sip_dial);
  WriteActionBody(object, "sip_hangup", sip_hangup);
  WriteActionBody(object, "audio_file_play", audio_file_play);
  WriteActionBody(object, "audio_file_stop", audio_file_stop);
  WriteActionBody(object, "recording_start", recording_start);
  WriteActionBody(object, "recording_stop", recording_stop);
  WriteActionBody(object, "transcriber", transcriber);
  WriteActionBody(object, "panel_key", panel_key);
  WriteActionBody(object, "party_line", party_line);
  WriteActionBody(object, "tone", tone);
  WriteActionBody(object, "notification", notification);
  WriteActionBody(object, "grpc_request", grpc_request);
  WriteActionBody(object, "gpio_output", gpio_output);
  WriteActionBody(object, "remote_mic_kill", remote_mic_kill);
  return object;
}
