// Whether the standby could take its core over now: the first obstacle
// found, reported into the mesh and as a condition.

#include <algorithm>
#include <filesystem>

#include "failover/FailoverMonitor.h"
#include "events/SystemEventManager.h"
#include "files/library/AudioLibrary.h"
#include "mesh_state.pb.h"
#include "SpeechToText/TranscriberManager.h"
#include "system.pb.h"
#include "video/files/VideoLibrary.h"

namespace {

// Separates by whether text has been gathered so far, so {"a", "b"} gives "a, b" and an empty list
// gives an empty string.
std::string Joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// Keeps first-seen order and drops empty names, so an unset model id never turns into a
// requirement. The linear search suits short lists.
void AppendOnce(std::vector<std::string>& list, const std::string& item) {
  if (!item.empty() && std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// Decides whether a new report would tell the mesh anything. A field left out here could change
// without being proposed again, so a field added to the readiness that others must see needs
// comparing too.
bool SameReadiness(const audio_worker::StandbyReadiness& a, const audio_worker::StandbyReadiness& b) {
  return a.instance_id() == b.instance_id() && a.ready() == b.ready() && a.reason() == b.reason() &&
         a.configuration_revision() == b.configuration_revision() && a.epoch() == b.epoch();
}

}  // namespace

// Uses the error-code overload so that a bad path yields false instead of throwing. Any existing
// entry passes, a directory included; a link whose target is gone does not.
bool FailoverMonitor::AudioFilePresent(const std::filesystem::path& path) {
  std::error_code error;
  // Followed through links; a status that can't be read is no file.
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status);
}

std::vector<std::string> FailoverMonitor::MissingVideoFiles(
    const audio_worker::GetFullConfigurationResponse& configuration) {
  std::vector<std::string> missing;
  for (const auto& file : configuration.video_files()) {
    const std::string& name = file.file_name();
    // A name the video library refuses is skipped, not reported as missing, and so never holds
    // back readiness.
    if (!orvex::video::library::NameRefusal(name).empty()) continue;
    // Two entries sharing one file name are reported once.
    if (std::find(missing.begin(), missing.end(), name) != missing.end()) continue;
    if (!orvex::video::library::IsLibraryFile(orvex::video::library::PathOf(name))) missing.push_back(name);
  }
  return missing;
}

std::vector<std::string> FailoverMonitor::SpeechModelsNeeded(
    const audio_worker::GetFullConfigurationResponse& configuration) {
  std::vector<std::string> models;
  for (const auto& transcriber : configuration.transcribers())
    for (const std::string& model : orvex::stt::TranscriberManager::ModelsUsed(transcriber)) AppendOnce(models, model);
  // A party line counts only while its transcription is enabled; the transcribers above are taken
  // without such a test here.
  for (const auto& line : configuration.party_lines()) {
    if (!line.transcription().enabled()) continue;
    AppendOnce(models, line.transcription().model_id());
    AppendOnce(models, line.transcription().punctuation_model_id());
  }
  return models;
}

// Runs the checks in order and returns the first obstacle as text for the operator; an empty
// string means ready. Later obstacles stay hidden until the earlier one is cleared, though one
// reason lists every missing item of its kind.
std::string FailoverMonitor::NotReadyReason(const audio_worker::MeshState& state, std::int32_t core_id,
                                            bool running_configuration_empty,
                                            const std::function<bool(const std::string&)>& speech_model_present,
                                            const std::string& security_lag,
                                            std::optional<audio_worker::MeshAudioEncryption> local_audio_encryption) {
  // Comes first because it concerns this core alone and holds even when the mesh has nothing on
  // the primary.
  if (!running_configuration_empty)
    return "this core runs a configuration of its own; a standby must be dedicated (empty)";
  const auto core = state.cores().find(core_id);
  if (core == state.cores().end() || core->second.configuration().empty())
    return "the primary's configuration hasn't reached the mesh yet";
  // Parsed from the serialized copy in the mesh; the file, video and model checks below all read
  // this copy, so it must succeed before them.
  audio_worker::GetFullConfigurationResponse configuration;
  if (!configuration.ParseFromString(core->second.configuration()))
    return "the primary's configuration in the mesh can't be read";
  if (!security_lag.empty()) return security_lag;
  std::vector<std::string> missing;
  for (const auto& file : configuration.audio_files()) {
    const std::string& location = file.file_location();
    // Locations containing "://" are not files on this core's disk, so they are not looked for;
    // empty ones name nothing.
    if (location.empty() || location.find("://") != std::string::npos) continue;
    // Where this core's player would read it.
    if (!AudioFilePresent(orvex::audiolibrary::LocationPath(location))) missing.push_back(location);
  }
  if (!missing.empty()) return "missing audio files: " + Joined(missing);
  if (const auto videos = MissingVideoFiles(configuration); !videos.empty())
    return "missing video files: " + Joined(videos);
  // Without this hook the speech models go unchecked and can't hold back readiness.
  if (speech_model_present) {
    std::vector<std::string> models;
    for (const std::string& model : SpeechModelsNeeded(configuration))
      if (!speech_model_present(model)) models.push_back(model);
    if (!models.empty()) return "missing speech models: " + Joined(models);
  }
  // No local value means the comparison is skipped. When the two differ, the primary's setting
  // picks which way round the message is worded.
  if (local_audio_encryption && *local_audio_encryption != core->second.audio_encryption()) {
    if (core->second.audio_encryption() == audio_worker::MESH_AUDIO_ENCRYPTION_MLKEM)
      return "the primary encrypts its intramesh audio with ML-KEM but this core would not; set the same intramesh "
             "audio encryption on both";
    return "this core would encrypt its intramesh audio with ML-KEM but the primary does not; set the same intramesh "
           "audio encryption on both";
  }
  return {};
}

// Judges readiness, updates the local condition on every call, then proposes to the mesh only when
// the result differs from what is stored there and the one-second limit allows it.
void FailoverMonitor::ReportReadiness(const audio_worker::MeshState& state, const audio_worker::FailoverGroup& group,
                                      std::int32_t instance_id) {
  const auto core = state.cores().find(group.core_id());
  audio_worker::StandbyReadiness readiness;
  readiness.set_instance_id(instance_id);
  if (!hooks_.serves_no_core.empty()) {
    // Nothing here could take the core over, whatever the mesh holds.
    readiness.set_reason(hooks_.serves_no_core);
  } else {
    // Needed only on this branch: a core that serves none returns its own reason without asking.
    // Throwing keeps a missing hook from passing as an empty configuration.
    if (!hooks_.running_configuration_is_empty)
      throw std::runtime_error("no hook tells whether the running configuration is empty");
    std::optional<audio_worker::MeshAudioEncryption> encryption;
    if (hooks_.intramesh_audio_encryption) encryption = hooks_.intramesh_audio_encryption();
    readiness.set_reason(NotReadyReason(state, group.core_id(), hooks_.running_configuration_is_empty(),
                                        hooks_.speech_model_present, security_lag_, encryption));
  }
  // Derived from the reason, so the two can't disagree: ready exactly when no reason was given.
  readiness.set_ready(readiness.reason().empty());
  // Ties the verdict to the configuration revision and epoch it was judged against. A new revision
  // makes the report differ even if the verdict stays the same, so it is sent again. With no such
  // core in the mesh both keep their defaults.
  if (core != state.cores().end()) {
    readiness.set_configuration_revision(core->second.configuration_revision());
    readiness.set_epoch(core->second.failover_epoch());
  }
  // Done before the early returns below, so the local condition stays current even when nothing is
  // proposed.
  auto& events = SystemEventManager::Instance();
  if (readiness.ready()) {
    events.Clear("redundancy/standby");
  } else {
    events.Raise("redundancy/standby", SystemEventManager::Severity::kWarning,
                 SystemEventManager::Category::kIntermesh, "Standby not ready", readiness.reason());
  }
  // Compared with the mesh's state, not with the last proposal, so a report that never arrived
  // there is proposed again by a later call.
  const auto stored = state.standby_readiness().find(instance_id);
  if (stored != state.standby_readiness().end() && SameReadiness(stored->second, readiness)) return;
  const auto now = Now();
  // A change held back here is not queued; it goes out when a later call still finds a difference.
  // The limit moves only when a proposal is made, so a first change after a quiet second goes out
  // at once.
  if (now < readiness_not_before_) return;
  readiness_not_before_ = now + std::chrono::seconds(1);
  audio_worker::MeshEntry entry;
  *entry.mutable_report_standby()->mutable_readiness() = std::move(readiness);
  raft_->ProposeMeshEntry(entry);
}
