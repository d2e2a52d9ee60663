#pragma once

// One condition of an automation rule: its type (the API's ConditionType) and
// any number of bodies, each stored under its own key. Every body present is
// kept and written back, whatever the type.

#include <cstdint>
#include <optional>

#include "config/AutomationConditionBodies.h"
#include "config/IConfig.h"

namespace audio_worker {
class AutomationCondition;
}  // namespace audio_worker

class AutomationConditionConfig : public IConfig {
 public:
  std::int32_t type = 0;
  std::optional<ChannelRoutingConditionConfig> channel_routing;
  std::optional<StreamActivityConditionConfig> stream_activity;
  std::optional<PanelKeyConditionConfig> panel_key;
  std::optional<PartyLineConditionConfig> party_line;
  std::optional<AudioLevelConditionConfig> audio_level;
  std::optional<SipCallConditionConfig> sip_call;
  std::optional<RecordingConditionConfig> recording;
  std::optional<KeywordConditionConfig> keyword;
  std::optional<ScheduledEventConditionConfig> scheduled_event;
  std::optional<GpioConditionConfig> gpio;
  std::optional<RemoteMicKillConditionConfig> remote_mic_kill;

  AutomationConditionConfig() = default;
  // A body key whose value is not an object still gives the body, fresh.
  // Throws std::runtime_error for a key of the wrong JSON type.
  explicit AutomationConditionConfig(nlohmann::json value);
  // From the API: the body the message's oneof names; type 0 outside 1..22.
  explicit AutomationConditionConfig(const audio_worker::AutomationCondition& message);
  // The message holds one body: the one the type is judged by when the
  // condition holds it, else the last present one.
  void ToProto(audio_worker::AutomationCondition* message) const;
  nlohmann::json get_json_object() const override;
};
