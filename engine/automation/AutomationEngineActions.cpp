// The actions that drive the engine itself, through the hooks the engine
// installs and the controls of the subsystems that have them.

#include "automation/AutomationManager.h"
#include "automation/AutomationTemplate.h"
#include "config/ToneChannelConfig.h"
#include "config/delta/RequestCheck.h"
#include "logging/Log.h"

void AutomationManager::ExecuteSipDial(const SipDialActionConfig& action, const Variables& variables) {
  const auto engine = Engine();
  if (!engine || !engine->sip_dial) return;
  const std::string uri = orvex::automation::ExpandTemplate(action.destination_uri, variables);
  if (!engine->sip_dial(action.session_id, uri))
    LOG(WARNING) << "AutomationManager::ExecuteSipDial failed session_id=" << action.session_id;
}

void AutomationManager::ExecuteSipHangup(const SipHangupActionConfig& action) {
  const auto engine = Engine();
  if (engine && engine->sip_hangup) engine->sip_hangup(action.session_id);
}

void AutomationManager::ExecuteAudioFilePlay(const AudioFilePlayActionConfig& action) {
  const auto engine = Engine();
  if (!engine || !engine->play_file) return;
  engine->play_file(static_cast<unsigned>(action.session_id), action.restart_if_playing);
}

void AutomationManager::ExecuteAudioFileStop(const AudioFileStopActionConfig& action) {
  const auto engine = Engine();
  if (engine && engine->stop_file) engine->stop_file(static_cast<unsigned>(action.session_id));
}

void AutomationManager::ExecuteRecordingStart(const RecordingStartActionConfig& action) {
  const auto engine = Engine();
  if (!engine || !engine->start_recording) return;
  if (!engine->start_recording(action.recording_id))
    LOG(WARNING) << "AutomationManager::ExecuteRecordingStart failed recording_id=" << action.recording_id;
}

void AutomationManager::ExecuteRecordingStop(const RecordingStopActionConfig& action) {
  const auto engine = Engine();
  if (!engine || !engine->stop_recording) return;
  if (!engine->stop_recording(action.recording_id))
    LOG(WARNING) << "AutomationManager::ExecuteRecordingStop failed recording_id=" << action.recording_id;
}

void AutomationManager::ExecutePanelKey(const PanelKeyActionConfig& action) {
  const auto engine = Engine();
  if (!engine || !engine->change_panel_key) return;
  std::uint32_t code = 0;
  switch (action.activation) {
    case 1: code = 1; break;  // talk on
    case 2: code = 4; break;  // talk off
    case 3: code = 2; break;  // listen on
    case 4: code = 8; break;  // listen off
    default: return;
  }
  if (!engine->change_panel_key(action.panel_id, action.key_position, code))
    LOG(WARNING) << "AutomationManager::ExecutePanelKey failed panel_id=" << action.panel_id
                 << " key_position=" << action.key_position;
}

void AutomationManager::ExecutePartyLineJoin(const PartyLineActionConfig& action) {
  const auto engine = Engine();
  if (engine && engine->join_party_line) engine->join_party_line(action);
}

void AutomationManager::ExecutePartyLineLeave(const PartyLineActionConfig& action) {
  const auto engine = Engine();
  if (engine && engine->leave_party_line) engine->leave_party_line(action);
}

void AutomationManager::ExecuteToneStart(const ToneActionConfig& action) {
  const auto engine = Engine();
  if (!engine || !engine->start_tone) return;
  ToneChannelConfig tone;
  tone.session_id = action.session_id;
  tone.stream_name = "AutomationTone_" + std::to_string(action.session_id);
  tone.frequency = 440;
  tone.gain = action.gain;
  tone.sample_rate = 48000;
  tone.shape = 0;
  if (!engine->start_tone(tone))
    LOG(WARNING) << "AutomationManager::ExecuteToneStart failed session_id=" << action.session_id;
}

void AutomationManager::ExecuteToneStop(const ToneActionConfig& action) {
  const auto engine = Engine();
  if (!engine || !engine->stop_tone) return;
  if (!engine->stop_tone(action.session_id))
    LOG(WARNING) << "AutomationManager::ExecuteToneStop failed session_id=" << action.session_id;
}

void AutomationManager::ExecuteTranscriber(const TranscriberActionConfig& action, bool start) {
  if (!Engine()) return;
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
  // The name travels with the kill to the other cores, which take a name's
  // length at most: a long rule name is cut, not refused there.
  return control(action, RequestCheck::FitName("Automation: " + rule_name), success);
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
