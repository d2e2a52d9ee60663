/*
 * Converts the body of each kind of automation action between its struct and the JSON stored in
 * the action. Each from_json starts from a default body, returns it unchanged when the value is
 * not an object, and otherwise fills it key by key; get_json_object writes the same keys back.
 * Most bodies use the Read helpers, which are strict about a value's type, while the GPIO and
 * remote mic bodies use the tolerant Take helpers. The bodies share no state, and a gRPC request
 * nests its connection and bindings through their own converters.
 */
#include "config/AutomationActionBodies.h"

#include <stdexcept>
#include <string>

#include <absl/strings/escaping.h>

#include "config/Gain.h"
#include "config/JsonRead.h"

using namespace orvex::json_read;

namespace {

// Hands over the whole object with the key, so a missing key is also settled by StoredChannelKey.
StoredChannelKey ActionChannelAt(const nlohmann::json& value, const char* key) {
  return StoredChannelKey::FromJsonAt(value, key);
}

nlohmann::json TextMapJson(const std::map<std::string, std::string>& map) {
  // Starts as an explicit object because a default JSON value is null: an empty map has to come
  // out as {}.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [name, text] : map) object[name] = text;
  return object;
}

}  // namespace

// The defaults matter here: an empty object or a non-object gives a GET with a 5000 ms time-out
// and certificate checks on. The method is read as a plain number and not compared with the known
// HTTP methods here.
HttpRequestActionConfig HttpRequestActionConfig::from_json(const nlohmann::json& value) {
  HttpRequestActionConfig body;
  if (!value.is_object()) return body;
  ReadText(value, "url", body.url);
  ReadNumber(value, "method", body.method);
  ReadTextMap(value, "headers", body.headers);
  ReadText(value, "body", body.body);
  ReadNumber(value, "timeout_ms", body.timeout_ms);
  ReadBoolean(value, "verify_ssl", body.verify_ssl);
  ReadText(value, "auth_profile_id", body.auth_profile_id);
  return body;
}

nlohmann::json HttpRequestActionConfig::get_json_object() const {
  // No headers are written as null (read back, like an empty object, as none).
  nlohmann::json header_object = headers.empty() ? nlohmann::json(nullptr) : TextMapJson(headers);
  return {{"auth_profile_id", auth_profile_id}, {"body", body},         {"headers", std::move(header_object)},
          {"method", method},                   {"timeout_ms", timeout_ms}, {"url", url},
          {"verify_ssl", verify_ssl}};
}

SipDialActionConfig SipDialActionConfig::from_json(const nlohmann::json& value) {
  SipDialActionConfig body;
  if (!value.is_object()) return body;
  ReadNumber(value, "session_id", body.session_id);
  ReadText(value, "destination_uri", body.destination_uri);
  return body;
}

nlohmann::json SipDialActionConfig::get_json_object() const {
  return {{"destination_uri", destination_uri}, {"session_id", session_id}};
}

SipHangupActionConfig SipHangupActionConfig::from_json(const nlohmann::json& value) {
  SipHangupActionConfig body;
  // With a single field the object test guards the read itself; any other value leaves session 0.
  // The other one-field bodies below work the same way.
  if (value.is_object()) ReadNumber(value, "session_id", body.session_id);
  return body;
}

nlohmann::json SipHangupActionConfig::get_json_object() const { return {{"session_id", session_id}}; }

// The session id is signed here and in the stop body, while the SIP, tone and transcriber bodies
// use an unsigned one. Keep the types apart when sharing code between them, as they accept
// different ranges.
AudioFilePlayActionConfig AudioFilePlayActionConfig::from_json(const nlohmann::json& value) {
  AudioFilePlayActionConfig body;
  if (!value.is_object()) return body;
  ReadNumber(value, "session_id", body.session_id);
  ReadBoolean(value, "restart_if_playing", body.restart_if_playing);
  return body;
}

nlohmann::json AudioFilePlayActionConfig::get_json_object() const {
  return {{"restart_if_playing", restart_if_playing}, {"session_id", session_id}};
}

AudioFileStopActionConfig AudioFileStopActionConfig::from_json(const nlohmann::json& value) {
  AudioFileStopActionConfig body;
  if (value.is_object()) ReadNumber(value, "session_id", body.session_id);
  return body;
}

nlohmann::json AudioFileStopActionConfig::get_json_object() const { return {{"session_id", session_id}}; }

// Recording ids are 64 bits wide, matching recording_id in AudioRecorderConfig; a narrower type
// would cut large ids.
RecordingStartActionConfig RecordingStartActionConfig::from_json(const nlohmann::json& value) {
  RecordingStartActionConfig body;
  if (value.is_object()) ReadNumber(value, "recording_id", body.recording_id);
  return body;
}

nlohmann::json RecordingStartActionConfig::get_json_object() const { return {{"recording_id", recording_id}}; }

RecordingStopActionConfig RecordingStopActionConfig::from_json(const nlohmann::json& value) {
  RecordingStopActionConfig body;
  if (value.is_object()) ReadNumber(value, "recording_id", body.recording_id);
  return body;
}

nlohmann::json RecordingStopActionConfig::get_json_object() const { return {{"recording_id", recording_id}}; }

// The body names only the session. What is to be done with it has to come from the action around
// it.
TranscriberActionConfig TranscriberActionConfig::from_json(const nlohmann::json& value) {
  TranscriberActionConfig body;
  if (value.is_object()) ReadNumber(value, "session_id", body.session_id);
  return body;
}

nlohmann::json TranscriberActionConfig::get_json_object() const { return {{"session_id", session_id}}; }

// The activation is taken as stored, without a check against the four known values, so code acting
// on it must cope with 0 and with unknown numbers.
PanelKeyActionConfig PanelKeyActionConfig::from_json(const nlohmann::json& value) {
  PanelKeyActionConfig body;
  if (!value.is_object()) return body;
  ReadNumber(value, "panel_id", body.panel_id);
  ReadNumber(value, "key_position", body.key_position);
  ReadNumber(value, "activation", body.activation);
  return body;
}

nlohmann::json PanelKeyActionConfig::get_json_object() const {
  return {{"activation", activation}, {"key_position", key_position}, {"panel_id", panel_id}};
}

PartyLineActionConfig PartyLineActionConfig::from_json(const nlohmann::json& value) {
  PartyLineActionConfig body;
  if (!value.is_object()) return body;
  ReadNumber(value, "party_line_id", body.party_line_id);
  // Both channels are read even if only one is stored, and both are written back, so the two keys
  // are present after a save.
  body.talk_channel = ActionChannelAt(value, "talk_channel");
  body.listen_channel = ActionChannelAt(value, "listen_channel");
  // Clamped instead of refused: a stored 30 becomes 18 and -100 becomes -72, the ends of the range
  // the header gives. Without the key the level stays 0 dB.
  if (const auto it = value.find("listen_db_level"); it != value.end())
    body.listen_db_level = orvex::gain::clampDbJson<int>(*it, "listen_db_level");
  return body;
}

nlohmann::json PartyLineActionConfig::get_json_object() const {
  return {{"listen_channel", listen_channel.ToJson()},
          {"listen_db_level", listen_db_level},
          {"party_line_id", party_line_id},
          {"talk_channel", talk_channel.ToJson()}};
}

ToneActionConfig ToneActionConfig::from_json(const nlohmann::json& value) {
  ToneActionConfig body;
  if (!value.is_object()) return body;
  // Presence decides, not the value. {"session_id": 3, "tone_index": 7} gives tone 3, and a stored
  // session_id of 0 still wins over a tone_index of 7. Only without session_id is the older key
  // read.
  if (value.contains("session_id"))
    ReadNumber(value, "session_id", body.session_id);
  else
    ReadNumber(value, "tone_index", body.session_id);
  if (const auto it = value.find("gain"); it != value.end()) body.gain = orvex::gain::clampDbJson<int>(*it, "gain");
  return body;
}

nlohmann::json ToneActionConfig::get_json_object() const {
  // Both keys carry the same number, so a reader that knows just the older one finds the same
  // tone.
  return {{"gain", gain}, {"session_id", session_id}, {"tone_index", session_id}};
}

NotificationActionConfig NotificationActionConfig::from_json(const nlohmann::json& value) {
  NotificationActionConfig body;
  if (!value.is_object()) return body;
  ReadText(value, "message", body.message);
  ReadText(value, "severity", body.severity);
  return body;
}

nlohmann::json NotificationActionConfig::get_json_object() const {
  return {{"message", message}, {"severity", severity}};
}

// Used for the connection inside a gRPC request. The defaults are no TLS and a 5000 ms time-out,
// so a document has to ask for TLS with use_tls.
GrpcConnectionConfig GrpcConnectionConfig::from_json(const nlohmann::json& value) {
  GrpcConnectionConfig connection;
  if (!value.is_object()) return connection;
  ReadText(value, "target", connection.target);
  ReadBoolean(value, "use_tls", connection.use_tls);
  ReadBoolean(value, "skip_tls_verify", connection.skip_tls_verify);
  ReadTextMap(value, "metadata", connection.metadata);
  ReadText(value, "auth_profile_id", connection.auth_profile_id);
  ReadNumber(value, "timeout_ms", connection.timeout_ms);
  return connection;
}

nlohmann::json GrpcConnectionConfig::get_json_object() const {
  // Empty metadata is written as {}, unlike the HTTP headers above, which become null when there
  // are none.
  return {{"auth_profile_id", auth_profile_id}, {"metadata", TextMapJson(metadata)},
          {"skip_tls_verify", skip_tls_verify}, {"target", target},
          {"timeout_ms", timeout_ms},           {"use_tls", use_tls}};
}

// A non-object gives an empty binding without complaint, so a caller that must refuse one has to
// test for it first, as the gRPC request does.
GrpcFieldBindingConfig GrpcFieldBindingConfig::from_json(const nlohmann::json& value) {
  GrpcFieldBindingConfig binding;
  if (!value.is_object()) return binding;
  ReadText(value, "field_path", binding.field_path);
  ReadText(value, "value", binding.value);
  return binding;
}

nlohmann::json GrpcFieldBindingConfig::get_json_object() const {
  return {{"field_path", field_path}, {"value", value}};
}

GrpcRequestActionConfig GrpcRequestActionConfig::from_json(const nlohmann::json& value) {
  GrpcRequestActionConfig body;
  if (!value.is_object()) return body;
  // A connection, a binding or a descriptor set of another kind is damage,
  // not a call to no target, a field left unfilled or a method looked up
  // without its descriptors: the rule is left out and the document kept.
  if (const nlohmann::json* connection = ObjectAt(value, "connection"))
    body.connection = GrpcConnectionConfig::from_json(*connection);
  ReadText(value, "service", body.service);
  ReadText(value, "method", body.method);
  // Without the key the list stays empty; with it, the bindings keep their stored order.
  if (const auto it = value.find("bindings"); it != value.end())
    ForEachArrayElement(*it, "bindings", [&body](const nlohmann::json& binding) {
      // Tested here because GrpcFieldBindingConfig::from_json would turn a text or number into an
      // empty binding, and the damage would pass unseen.
      if (!binding.is_object()) WrongType("bindings", "object", binding);
      body.bindings.push_back(GrpcFieldBindingConfig::from_json(binding));
    });
  // Base64 as other tools write it too: with or without its padding, broken
  // into lines or not.
  std::string descriptors;
  // Read into a separate string since the field holds the decoded bytes, not the text. A missing
  // key leaves the text empty, which decodes to an empty set.
  ReadText(value, "descriptor_set", descriptors);
  if (!absl::Base64Unescape(descriptors, &body.descriptor_set))
    throw std::runtime_error("\"descriptor_set\" is not base64 text");
  return body;
}

nlohmann::json GrpcRequestActionConfig::get_json_object() const {
  // An explicit array, so a request without bindings writes [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& binding : bindings) list.push_back(binding.get_json_object());
  // The descriptor bytes need not be valid UTF-8, which JSON text requires, so they are escaped
  // first. The two bytes 0x0A 0x01, for example, are stored as "CgE=".
  return {{"bindings", std::move(list)},
          {"connection", connection.get_json_object()},
          {"descriptor_set", absl::Base64Escape(descriptor_set)},
          {"method", method},
          {"service", service}};
}

GpioOutputActionConfig GpioOutputActionConfig::from_json(const nlohmann::json& value) {
  GpioOutputActionConfig body;
  if (!value.is_object()) return body;
  // The Take helpers leave a field alone when its value is of the wrong kind: "pulse_ms": "50"
  // keeps 0 and the rest of the body is still read. Changing them to Read helpers would make such
  // a value an error for the whole action.
  TakeText(value, "line", body.line);
  TakeBoolean(value, "value", body.value);
  TakeUnsigned(value, "pulse_ms", body.pulse_ms);
  return body;
}

nlohmann::json GpioOutputActionConfig::get_json_object() const {
  return {{"line", line}, {"pulse_ms", pulse_ms}, {"value", value}};
}

// Because reading is tolerant, a damaged scope ends up as 0 and looks the same as a stored 0. The
// three fields are read independently; nothing here checks that the party line or user fits the
// scope.
RemoteMicKillActionConfig RemoteMicKillActionConfig::from_json(const nlohmann::json& value) {
  RemoteMicKillActionConfig body;
  if (!value.is_object()) return body;
  TakeInteger(value, "scope", body.scope);
  TakeUnsigned(value, "party_line_id", body.party_line_id);
  TakeText(value, "web_user_id", body.web_user_id);
  return body;
}

nlohmann::json RemoteMicKillActionConfig::get_json_object() const {
  return {{"party_line_id", party_line_id}, {"scope", scope}, {"web_user_id", web_user_id}};
}
