#pragma once

// The bodies an automation condition can carry, one per kind, as stored inside
// the condition object under their keys ("channel_routing", "stream_activity"
// ...). Plain values; which of them a condition type consults is the
// automation manager's.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "config/RemoteAddressConfig.h"
#include "config/StoredChannelKey.h"

struct ChannelRoutingConditionConfig {
  StoredChannelKey source_channel;
  StoredChannelKey destination_channel;
  static ChannelRoutingConditionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

// Stored flat: the remote address's own object with "direction" added.
struct StreamActivityConditionConfig {
  RemoteAddressConfig remote_address;
  std::int32_t direction = 0;  // AudioDirection: 1 inbound, 2 outbound
  // The address from "remote_address", else from the object itself when it has "address".
  static StreamActivityConditionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

struct PanelKeyConditionConfig {
  std::int32_t panel_id = 0;
  std::uint32_t key_position = 0;
  static PanelKeyConditionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

struct PartyLineConditionConfig {
  std::uint32_t party_line_id = 0;
  StoredChannelKey channel;
  static PartyLineConditionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

struct AudioLevelConditionConfig {
  StoredChannelKey channel;
  std::int32_t threshold_db = 0;
  std::int32_t duration_ms = 0;
  static AudioLevelConditionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

struct SipCallConditionConfig {
  std::uint32_t session_id = 0;
  static SipCallConditionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

struct RecordingConditionConfig {
  std::int64_t recording_id = 0;
  static RecordingConditionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

struct KeywordConditionConfig {
  std::uint32_t transcriber_session_id = 0;
  std::string keyword;
  float min_score = 0;
  static KeywordConditionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

struct ScheduledEventConditionConfig {
  std::string event_id;
  std::string event_name;
  static ScheduledEventConditionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

// Read tolerantly: a value of the wrong kind leaves the field fresh.
struct GpioConditionConfig {
  std::string line;
  std::int32_t edge = 0;  // GpioEdge: 0 both, 1 rising, 2 falling
  static GpioConditionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};

// Read tolerantly: a value of the wrong kind leaves the field fresh.
struct RemoteMicKillConditionConfig {
  std::int32_t scope = 0;  // RmkScopeKind
  std::uint32_t party_line_id = 0;
  std::string web_user_id;
  std::string by_user_id;
  bool include_remote = false;
  static RemoteMicKillConditionConfig from_json(const nlohmann::json& value);
  nlohmann::json get_json_object() const;
};
