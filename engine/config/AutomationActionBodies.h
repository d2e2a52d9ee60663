#pragma once

// The bodies an automation action can carry, one per kind, as stored inside
// the action object under their keys ("http_request", "sip_dial" ...), with
// the connection and field bindings of a gRPC call. Plain values. Headers,
// metadata and bodies may hold authorization values: they live only in
// memory and in the owner-only stored document.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/StoredChannelKey.h"

namespace audio_worker {
class GrpcConnection;
}  // namespace audio_worker

struct HttpRequestActionConfig {
  std::string url;
  std::int32_t method = 0;  // HttpMethod: 0 GET, 1 POST, 2 PUT, 3 DELETE, 4 PATCH
  std::map<std::string, std::string> headers;
  std::string body;
  std::int32_t timeout_ms = 5000;
  bool verify_ssl = true;
  std::string auth_profile_id;
  static HttpRequestActionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

struct SipDialActionConfig {
  std::uint32_t session_id = 0;
  std::string destination_uri;
  static SipDialActionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

struct SipHangupActionConfig {
  std::uint32_t session_id = 0;
  static SipHangupActionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

struct AudioFilePlayActionConfig {
  std::int32_t session_id = 0;
  bool restart_if_playing = false;
  static AudioFilePlayActionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

struct AudioFileStopActionConfig {
  std::int32_t session_id = 0;
  static AudioFileStopActionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

struct RecordingStartActionConfig {
  std::int64_t recording_id = 0;
  static RecordingStartActionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

struct RecordingStopActionConfig {
  std::int64_t recording_id = 0;
  static RecordingStopActionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

struct TranscriberActionConfig {
  std::uint32_t session_id = 0;
  static TranscriberActionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

struct PanelKeyActionConfig {
  std::int32_t panel_id = 0;
  std::uint32_t key_position = 0;
  std::int32_t activation = 0;  // ActivationAction: 1 start talk, 2 stop talk, 3 start listen, 4 stop listen
  static PanelKeyActionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

struct PartyLineActionConfig {
  std::uint32_t party_line_id = 0;
  StoredChannelKey talk_channel;
  StoredChannelKey listen_channel;
  std::int32_t listen_db_level = 0;  // dB, -72..+18
  static PartyLineActionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

// The tone from "session_id", else from the older "tone_index"; written under both.
struct ToneActionConfig {
  std::uint32_t session_id = 0;
  std::int32_t gain = 0;  // dB, -72..+18
  static ToneActionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

struct NotificationActionConfig {
  std::string message;
  std::string severity;
  static NotificationActionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

struct GrpcConnectionConfig {
  std::string target;
  bool use_tls = false;
  bool skip_tls_verify = false;
  std::map<std::string, std::string> metadata;
  std::string auth_profile_id;
  std::int32_t timeout_ms = 5000;
  // Any value but an object gives a fresh connection.
  static GrpcConnectionConfig from_json(const nlohmann::json& value);
  // All six fields as the message has them (a time-out of 0 stays 0).
  static GrpcConnectionConfig from_proto(const audio_worker::GrpcConnection& message);
  void to_proto(audio_worker::GrpcConnection* message) const;
  nlohmann::json get_json_object() const;
};

struct GrpcFieldBindingConfig {
  std::string field_path;
  std::string value;
  // Any value but an object gives an empty binding.
  static GrpcFieldBindingConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

// The descriptor set (serialized protobuf file descriptors) is stored as
// standard base64, padded; it is read with or without its padding and with
// line breaks or blanks anywhere, and text that does not decode gives an
// empty set.
struct GrpcRequestActionConfig {
  GrpcConnectionConfig connection;
  std::string service;
  std::string method;
  std::vector<GrpcFieldBindingConfig> bindings;
  std::string descriptor_set;  // bytes
  static GrpcRequestActionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

// Read tolerantly: a value of the wrong kind leaves the field fresh.
struct GpioOutputActionConfig {
  std::string line;
  bool value = false;
  std::uint32_t pulse_ms = 0;
  static GpioOutputActionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

// Read tolerantly: a value of the wrong kind leaves the field fresh.
struct RemoteMicKillActionConfig {
  std::int32_t scope = 0;  // RmkScopeKind
  std::uint32_t party_line_id = 0;
  std::string web_user_id;
  static RemoteMicKillActionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};
