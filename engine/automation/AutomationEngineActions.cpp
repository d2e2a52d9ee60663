// The actions that drive the engine itself, through the hooks the engine
// installs and the controls of the subsystems that have them.

#include "automation/AutomationManager.h"
#include "automation/AutomationTemplate.h"
#include "config/ToneChannelConfig.h"
#include "config/delta/RequestCheck.h"
#include "logging/Log.h"

namespace {

// The failure's WARNING line, as the run's report tells it; the text back.
std::string Warned(const char* member, std::string problem) {
  // An empty problem means the hook did its work, so nothing is logged; either way the text goes
  // back unchanged and the caller can return it as the run's outcome.
  if (!problem.empty()) LOG(WARNING) << "AutomationManager::" << member << " failed: " << problem;
  return problem;
}

}  // namespace

// Like the other hook actions here, it does nothing and answers an empty text, the same as for
// success, when there is no engine or its hook is unset. That case leaves no WARNING either.
std::string AutomationManager::ExecuteSipDial(const SipDialActionConfig& action, const Variables& variables) {
  const auto engine = Engine();
  if (!engine || !engine->sip_dial) return {};
  // The placeholders are filled in before the hook sees the address, so the dialled URI follows
  // the variables of this run.
  const std::string uri = orvex::automation::ExpandTemplate(action.destination_uri, variables);
  return Warned("ExecuteSipDial", engine->sip_dial(action.session_id, uri));
}

std::string AutomationManager::ExecuteSipHangup(const SipHangupActionConfig& action) {
  const auto engine = Engine();
  if (!engine || !engine->sip_hangup) return {};
  return Warned("ExecuteSipHangup", engine->sip_hangup(action.session_id));
}

std::string AutomationManager::ExecuteAudioFilePlay(const AudioFilePlayActionConfig& action) {
  const auto engine = Engine();
  if (!engine || !engine->play_file) return {};
  return Warned("ExecuteAudioFilePlay",
                engine->play_file(static_cast<unsigned>(action.session_id), action.restart_if_playing));
}

std::string AutomationManager::ExecuteAudioFileStop(const AudioFileStopActionConfig& action) {
  const auto engine = Engine();
  if (!engine || !engine->stop_file) return {};
  return Warned("ExecuteAudioFileStop", engine->stop_file(static_cast<unsigned>(action.session_id)));
}

std::string AutomationManager::ExecuteRecordingStart(const RecordingStartActionConfig& action) {
  const auto engine = Engine();
  if (!engine || !engine->start_recording) return {};
  return Warned("ExecuteRecordingStart", engine->start_recording(action.recording_id));
}

std::string AutomationManager::ExecuteRecordingStop(const RecordingStopActionConfig& action) {
  const auto engine = Engine();
  if (!engine || !engine->stop_recording) return {};
  return Warned("ExecuteRecordingStop", engine->stop_recording(action.recording_id));
}

// Translates the rule's activation number into the panel's code before calling the hook. The two
// numberings differ in the middle: activation 3 (listen on) goes out as code 2, while activation 2
// (talk off) goes out as code 4, so the number can't be passed straight through.
std::string AutomationManager::ExecutePanelKey(const PanelKeyActionConfig& action) {
  const auto engine = Engine();
  if (!engine || !engine->change_panel_key) return {};
  std::uint32_t code = 0;
  switch (action.activation) {
    case 1: code = 1; break;  // talk on
    case 2: code = 4; break;  // talk off
    case 3: code = 2; break;  // listen on
    case 4: code = 8; break;  // listen off
    // An activation outside 1 to 4 leaves the key alone and, with its empty text, is told like a
    // done action.
    default: return {};
  }
  return Warned("ExecutePanelKey", engine->change_panel_key(action.panel_id, action.key_position, code));
}

std::string AutomationManager::ExecutePartyLineJoin(const PartyLineActionConfig& action) {
  const auto engine = Engine();
  if (!engine || !engine->join_party_line) return {};
  return Warned("ExecutePartyLineJoin", engine->join_party_line(action));
}

std::string AutomationManager::ExecutePartyLineLeave(const PartyLineActionConfig& action) {
  const auto engine = Engine();
  if (!engine || !engine->leave_party_line) return {};
  return Warned("ExecutePartyLineLeave", engine->leave_party_line(action));
}

// Takes only the session and the gain from the action; the frequency, sample rate and shape set
// here are the same for every automation tone. ExecuteToneStop passes just the session_id, so a
// start and its stop must carry the same one.
std::string AutomationManager::ExecuteToneStart(const ToneActionConfig& action) {
  const auto engine = Engine();
  if (!engine || !engine->start_tone) return {};
  ToneChannelConfig tone;
  tone.session_id = action.session_id;
  // The name follows from the session: session 7 gives "AutomationTone_7".
  tone.stream_name = "AutomationTone_" + std::to_string(action.session_id);
  tone.frequency = 440;
  tone.gain = action.gain;
  tone.sample_rate = 48000;
  tone.shape = 0;
  return Warned("ExecuteToneStart", engine->start_tone(tone));
}

std::string AutomationManager::ExecuteToneStop(const ToneActionConfig& action) {
  const auto engine = Engine();
  if (!engine || !engine->stop_tone) return {};
  return Warned("ExecuteToneStop", engine->stop_tone(action.session_id));
}

// Needs an engine as the hook actions do, but works through a separately installed control that
// answers true when done. Unlike an unset hook, a missing control is reported as a failure.
std::string AutomationManager::ExecuteTranscriber(const TranscriberActionConfig& action, bool start) {
  if (!Engine()) return {};
  TranscriberControl control;
  {
    // The control is copied under the lock and called after it is released, so a slow control
    // doesn't block whoever needs the lock, and one replaced meanwhile stays callable for this
    // run.
    std::lock_guard hold(transcriber_control_lock_);
    control = transcriber_control_;
  }
  if (control && control(action.session_id, start)) return {};
  // Reached both when the control refused and when there is none; only the latter adds the reason,
  // as in "Transcriber 3 could not be started: this core runs no transcribers".
  return Warned("ExecuteTranscriber", "Transcriber " + std::to_string(action.session_id) + " could not be " +
                                          (start ? "started" : "stopped") +
                                          (control ? "" : ": this core runs no transcribers"));
}

// Answers a sentence on success as well as on failure, so callers must read success, not whether
// the text is empty. It doesn't ask for the engine.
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
  // The control answers an empty text when the output was switched, else the reason, which is put
  // behind the line's name.
  success = error.empty();
  if (!success) return "GPIO " + action.line + ": " + error;
  // A pulse length above 0 decides the wording whatever the value: 200 gives "pulsed for 200 ms",
  // while 0 with a true value gives "set to on".
  if (action.pulse_ms > 0) return "GPIO " + action.line + " pulsed for " + std::to_string(action.pulse_ms) + " ms";
  return "GPIO " + action.line + " set to " + (action.value ? "on" : "off");
}

// Sets success itself only when no control is installed; otherwise the control fills it in and its
// text is returned as it is.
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
  // An empty severity counts as "info". The comparisons below take a word in all lower or all
  // upper case only, so "Error" or an unknown word is logged as INFO.
  const std::string severity = action.severity.empty() ? "info" : action.severity;
  if (severity == "error" || severity == "ERROR") {
    LOG(ERROR) << "[Automation] " << action.message;
  } else if (severity == "warning" || severity == "WARNING") {
    LOG(WARNING) << "[Automation] " << action.message;
  } else {
    LOG(INFO) << "[Automation] " << action.message;
  }
}
