// The actions that drive the engine itself, through the audio engine facade
// and the controls the engine installs.

#include "AES67Worker.h"
#include "RpcServer/RuntimePartyLineMembers.h"
#include "automation/AutomationManager.h"
#include "automation/AutomationTemplate.h"
#include "config/ToneChannelConfig.h"
#include "logging/Log.h"
#include "mesh_state.pb.h"
#include "shared.pb.h"

namespace {

EntityKey EntityOf(const StoredChannelKey& channel) { return MakeEntityKey(channel.session_id, channel.entity_type); }

AudioChannelKey ChannelKeyOf(const StoredChannelKey& channel) {
  return AudioChannelKey{EntityOf(channel), channel.channel_index};
}

audio_worker::AudioChannel ChannelMessage(const StoredChannelKey& channel) {
  audio_worker::AudioChannel message;
  channel.ToProto(&message);
  return message;
}

}  // namespace

void AutomationManager::ExecuteSipDial(const SipDialActionConfig& action, const Variables& variables) {
  if (!Worker()) return;
  const std::string uri = orvex::automation::ExpandTemplate(action.destination_uri, variables);
  // This engine has no SIP user agents: a dial never starts.
  LOG(WARNING) << "AutomationManager::ExecuteSipDial failed session_id=" << action.session_id;
  (void)uri;
}

void AutomationManager::ExecuteSipHangup(const SipHangupActionConfig& /*action*/) {
  // No SIP user agents in this engine: nothing to hang up.
}

void AutomationManager::ExecuteAudioFilePlay(const AudioFilePlayActionConfig& action) {
  const auto worker = Worker();
  if (!worker) return;
  const auto session = static_cast<unsigned>(action.session_id);
  if (action.restart_if_playing) worker->StopWavFileStream(session);
  worker->PlayWavFileStream(session);
}

void AutomationManager::ExecuteAudioFileStop(const AudioFileStopActionConfig& action) {
  if (const auto worker = Worker()) worker->StopWavFileStream(static_cast<unsigned>(action.session_id));
}

void AutomationManager::ExecuteRecordingStart(const RecordingStartActionConfig& action) {
  const auto worker = Worker();
  if (!worker) return;
  if (!worker->StartAudioRecording(action.recording_id))
    LOG(WARNING) << "AutomationManager::ExecuteRecordingStart failed recording_id=" << action.recording_id;
}

void AutomationManager::ExecuteRecordingStop(const RecordingStopActionConfig& action) {
  const auto worker = Worker();
  if (!worker) return;
  if (!worker->StopAudioRecording(action.recording_id))
    LOG(WARNING) << "AutomationManager::ExecuteRecordingStop failed recording_id=" << action.recording_id;
}

void AutomationManager::ExecutePanelKey(const PanelKeyActionConfig& action) {
  const auto worker = Worker();
  if (!worker) return;
  std::uint32_t code = 0;
  switch (action.activation) {
    case 1: code = 1; break;  // talk on
    case 2: code = 4; break;  // talk off
    case 3: code = 2; break;  // listen on
    case 4: code = 8; break;  // listen off
    default: return;
  }
  const EntityKey panel = MakeEntityKey(static_cast<std::uint32_t>(action.panel_id), kEntityTypePanel);
  if (!worker->ChangePanelKeyActivation(panel, action.key_position, code))
    LOG(WARNING) << "AutomationManager::ExecutePanelKey failed panel_id=" << action.panel_id
                 << " key_position=" << action.key_position;
}

void AutomationManager::ExecutePartyLineJoin(const PartyLineActionConfig& action) {
  const auto worker = Worker();
  if (!worker) return;
  const AudioChannelKey talk = ChannelKeyOf(action.talk_channel);
  const AudioChannelKey listen = ChannelKeyOf(action.listen_channel);
  const bool talking = worker->PartyLineJoinTalk(action.party_line_id, talk, listen.key, -1, {});
  const bool listening =
      worker->PartyLineJoinListen(action.party_line_id, listen, talk.key, action.listen_db_level, -1, false, {});
  if (!talking && !listening) return;
  audio_worker::RuntimePartyLineMember member;
  member.set_party_line_id(action.party_line_id);
  if (talking) *member.mutable_talk_channel() = ChannelMessage(action.talk_channel);
  if (listening) {
    *member.mutable_listen_channel() = ChannelMessage(action.listen_channel);
    member.set_listen_db_level(action.listen_db_level);
  }
  RuntimePartyLineMembers::Instance().Join(member);
}

void AutomationManager::ExecutePartyLineLeave(const PartyLineActionConfig& action) {
  const auto worker = Worker();
  if (!worker) return;
  const AudioChannelKey talk = ChannelKeyOf(action.talk_channel);
  const AudioChannelKey listen = ChannelKeyOf(action.listen_channel);
  worker->PartyLineLeaveTalk(action.party_line_id, talk, listen.key, -1);
  worker->PartyLineLeaveListen(action.party_line_id, listen, talk.key, -1);
  const audio_worker::AudioChannel talk_message = ChannelMessage(action.talk_channel);
  const audio_worker::AudioChannel listen_message = ChannelMessage(action.listen_channel);
  RuntimePartyLineMembers::Instance().Leave(action.party_line_id, &talk_message, &listen_message);
}

void AutomationManager::ExecuteToneStart(const ToneActionConfig& action) {
  const auto worker = Worker();
  if (!worker) return;
  ToneChannelConfig tone;
  tone.session_id = action.session_id;
  tone.stream_name = "AutomationTone_" + std::to_string(action.session_id);
  tone.frequency = 440;
  tone.gain = action.gain;
  tone.sample_rate = 48000;
  tone.shape = 0;
  if (!worker->StartToneGeneratorChannel(tone))
    LOG(WARNING) << "AutomationManager::ExecuteToneStart failed session_id=" << action.session_id;
}

void AutomationManager::ExecuteToneStop(const ToneActionConfig& action) {
  const auto worker = Worker();
  if (!worker) return;
  if (!worker->StopToneGeneratorChannel(action.session_id))
    LOG(WARNING) << "AutomationManager::ExecuteToneStop failed session_id=" << action.session_id;
}

void AutomationManager::ExecuteTranscriber(const TranscriberActionConfig& action, bool start) {
  if (!Worker()) return;
  TranscriberControl control;
  {
    std::lock_guard hold(transcriber_control_lock_);
    control = transcriber_control_;
  }
  if (!control || !control(action.session_id, start))
    LOG(WARNING) << "AutomationManager::ExecuteTranscriber failed to " << (start ? "start" : "stop")
                 << " transcriber " << action.session_id;
}

std::string AutomationManager::ExecuteGpioOutput(const GpioOutputActionConfig& action, bool& success) {
  GpioControl control;
  {
    std::lock_guard hold(gpio_control_lock_);
    control = gpio_control_;
  }
  if (!control) {
    success = false;
    return "GPIO " + action.line + ": this core has no GPIO outputs";
  }
  const std::string error = control(action.line, action.value, action.pulse_ms);
  success = error.empty();
  if (!success) return "GPIO " + action.line + ": " + error;
  if (action.pulse_ms > 0) return "GPIO " + action.line + " pulsed for " + std::to_string(action.pulse_ms) + " ms";
  return "GPIO " + action.line + " set to " + (action.value ? "on" : "off");
}

std::string AutomationManager::ExecuteRemoteMicKill(const RemoteMicKillActionConfig& action,
                                                    const std::string& rule_name, bool& success) {
  RemoteMicKillControl control;
  {
    std::lock_guard hold(remote_mic_kill_control_lock_);
    control = remote_mic_kill_control_;
  }
  if (!control) {
    success = false;
    return "Remote mic kill: this core serves no panels";
  }
  return control(action, "Automation: " + rule_name, success);
}

void AutomationManager::ExecuteNotification(const NotificationActionConfig& action) {
  const std::string severity = action.severity.empty() ? "info" : action.severity;
  if (severity == "error" || severity == "ERROR") {
    LOG(ERROR) << "[Automation] " << action.message;
  } else if (severity == "warning" || severity == "WARNING") {
    LOG(WARNING) << "[Automation] " << action.message;
  } else {
    LOG(INFO) << "[Automation] " << action.message;
  }
}
