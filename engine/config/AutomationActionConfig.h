#pragma once

// One action of an automation rule: its type (the API's ActionType), a delay
// and any number of bodies, each stored under its own key. Every body present
// is kept and written back, whatever the type.

#include <cstdint>
#include <optional>

#include "config/AutomationActionBodies.h"
#include "config/IConfig.h"

namespace audio_worker {
class AutomationAction;
}  // namespace audio_worker

class AutomationActionConfig : public IConfig {
 public:
  std::int32_t type = 0;
  std::int32_t delay_ms = 0;
  std::optional<HttpRequestActionConfig> http_request;
  std::optional<SipDialActionConfig> sip_dial;
  std::optional<SipHangupActionConfig> sip_hangup;
  std::optional<AudioFilePlayActionConfig> audio_file_play;
  std::optional<AudioFileStopActionConfig> audio_file_stop;
  std::optional<RecordingStartActionConfig> recording_start;
  std::optional<RecordingStopActionConfig> recording_stop;
  std::optional<TranscriberActionConfig> transcriber;
  std::optional<PanelKeyActionConfig> panel_key;
  std::optional<PartyLineActionConfig> party_line;
  std::optional<ToneActionConfig> tone;
  std::optional<NotificationActionConfig> notification;
  std::optional<GrpcRequestActionConfig> grpc_request;
  std::optional<GpioOutputActionConfig> gpio_output;
  std::optional<RemoteMicKillActionConfig> remote_mic_kill;

  AutomationActionConfig() = default;
  // A body key whose value is not an object still gives the body, fresh.
  // Throws std::runtime_error for a key of the wrong JSON type.
  explicit AutomationActionConfig(nlohmann::json value);
  // From the API: the body the message's oneof names; type 0 outside 1..18;
  // gains limited to -72..+18 dB.
  explicit AutomationActionConfig(const audio_worker::AutomationAction& message);
  // Every present body is written in turn: the message keeps the last one.
  void ToProto(audio_worker::AutomationAction* message) const;
  nlohmann::json get_json_object() const override;
};
