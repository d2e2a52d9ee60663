/*
 * Answers whether an address is on this host and lists by name the hooks an engine has left empty,
 * so that incomplete wiring can be reported. The hook list has two parts: one for every engine,
 * and one added only for an engine that can take a core over.
 */
#include "failover/FailoverMonitor.h"

#include "config/HostResolution.h"
#include "logging/WiringReport.h"

// The qualified name is needed: without it the call would find this member and recurse without
// end.
bool FailoverMonitor::AddressIsLocal(const std::string& address) { return orvex::AddressIsLocal(address); }

std::vector<std::string> FailoverMonitor::Hooks::Unset(bool takes_over) const {
  // Each hook is listed by hand with whether it is set, so a new required hook must be added here
  // or its absence goes unreported. The hooks address_is_local and serves_no_core are in neither
  // list, as both may stay empty.
  std::vector<std::string> unset = orvex::WiringReport::Unset({
      {"core_uri", bool(core_uri)},
      {"peer_channel", bool(peer_channel)},
      {"security_publication", bool(security_publication)},
      {"security_lag", bool(security_lag)},
      {"fetch_security", bool(fetch_security)},
      {"renew_certificate", bool(renew_certificate)},
  });
  if (!takes_over) return unset;
  // The temporary vector lives until the loop ends, so its strings can be moved out.
  for (std::string& name : orvex::WiringReport::Unset({
           {"adopt_configuration", bool(adopt_configuration)},
           {"restore_configuration", bool(restore_configuration)},
           {"teardown_running", bool(teardown_running)},
           {"set_configuration_saving", bool(set_configuration_saving)},
           {"clear_stored_configuration", bool(clear_stored_configuration)},
           {"running_configuration_is_empty", bool(running_configuration_is_empty)},
           {"role_file_folder", !role_file_folder.empty()},
           {"start_streams_from", bool(start_streams_from)},
           {"speech_model_present", bool(speech_model_present)},
           {"fetch_speech_model", bool(fetch_speech_model)},
           {"take_over_key_states", bool(take_over_key_states)},
           {"stage_key_states", bool(stage_key_states)},
           {"intramesh_audio_encryption", bool(intramesh_audio_encryption)},
           {"suspend_automation", bool(suspend_automation)},
           {"resume_automation", bool(resume_automation)},
           {"set_serving", bool(set_serving)},
           {"set_restoring", bool(set_restoring)},
           {"video_recordings_folder", bool(video_recordings_folder)},
           {"transcripts_root", bool(transcripts_root)},
           {"transcript_sink", bool(transcript_sink)},
           {"capture_runtime", bool(capture_runtime)},
           {"capture_key_states", bool(capture_key_states)},
           {"stage_runtime", bool(stage_runtime)},
           {"resume_runtime", bool(resume_runtime)},
           {"stage_configuration", bool(stage_configuration)},
       }))
    unset.push_back(std::move(name));
  return unset;
}
