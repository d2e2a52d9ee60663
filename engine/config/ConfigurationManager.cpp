#include "config/ConfigurationManager.h"

#include "common/ConfigurationGeneration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>

#include "config/ConfigSection.h"
#include "config/ConfigurationDeviceManager.h"
#include "config/ConfigurationStreamManager.h"
#include "config/StoredFileCondition.h"
#include "config/delta/RequestCheck.h"
#include "duplex_stream.pb.h"
#include "events/SystemEventManager.h"
#include "logging/Log.h"
#include "partyline.pb.h"
#include "speech_to_text.pb.h"
#include "system/OrvexCoreUtilities.h"
#include "system/StoredFile.h"
#include "video_device.pb.h"
#include "video_file.pb.h"
#include "video_recording.pb.h"
#include "video_stream.pb.h"

namespace fs = std::filesystem;

namespace {

using config_section::Kind;

constexpr char kSpeechToText[] = "speechToTextSettings";
constexpr char kPartyLineMemberWarning[] = "ConfigManager: a saved party line member could not be read: ";


bool OnlyWhiteSpace(const std::string& text) {
  for (const char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

void ClearRunTimeFields(audio_worker::SpeechToTextSettings& settings) {
  settings.clear_gpu_available();
  settings.clear_engines_available();
}

// A saved duplex stream holds an inbound and an outbound stream, whose own
// sections leave out an entry holding a negative number the API refuses; a
// duplex stream holding one is left out the same way.
constexpr config_section::MessageJudge kDuplexJudge = &RequestCheck::SignProblem;

std::string VideoWarning(const char* key) {
  return std::string("ConfigManager: a saved ") + key + " entry could not be read: ";
}

}  // namespace

ConfigurationManager::ConfigurationManager(orvex::ArcRwLock<orvex::SystemConfig> settings)
    : settings_(std::move(settings)) {
  LOG(INFO) << "ConfigManager: Initializing";
  ReadConfiguration();
}

ConfigurationManager::~ConfigurationManager() {
  {
    std::lock_guard lock(retry_mutex_);
    retry_stop_ = true;
  }
  retry_wake_.notify_all();
  if (retry_thread_.joinable()) retry_thread_.join();
}

std::string ConfigurationManager::SaveError() const {
  std::lock_guard lock(mutex_);
  return save_error_;
}

void ConfigurationManager::SetSaveRetryInterval(std::chrono::milliseconds interval) {
  {
    std::lock_guard lock(retry_mutex_);
    retry_interval_ = interval;
  }
  retry_wake_.notify_all();
}

void ConfigurationManager::WriteFailed(const std::string& error) const {
  std::chrono::milliseconds interval{};
  {
    std::lock_guard lock(retry_mutex_);
    interval = retry_interval_;
    if (!retry_thread_.joinable())
      retry_thread_ = std::thread([this] { RetryUnsaved(); });
  }
  if (save_error_.empty())
    LOG(ERROR) << "ConfigManager: The configuration is kept in memory and written again every "
               << interval.count() << " ms until the write succeeds";
  save_error_ = error;
  SystemEventManager::Instance().Raise(
      kSaveFailedCondition, SystemEventManager::Severity::kAlarm, SystemEventManager::Category::kConfiguration,
      "The configuration could not be saved",
      error + "; the changes are kept and saved again every " + std::to_string(interval.count()) +
          " ms until this succeeds");
}

void ConfigurationManager::WriteSucceeded(const std::string& path) const {
  if (save_error_.empty()) return;
  save_error_.clear();
  LOG(INFO) << "ConfigManager: The configuration file (" << path << ") is saved again";
  SystemEventManager::Instance().Clear(kSaveFailedCondition);
}

void ConfigurationManager::RetryUnsaved() const {
  std::unique_lock wait(retry_mutex_);
  while (!retry_stop_) {
    retry_wake_.wait_for(wait, retry_interval_, [this] { return retry_stop_; });
    if (retry_stop_) return;
    wait.unlock();
    {
      std::lock_guard lock(mutex_);
      if (!save_error_.empty()) WriteConfiguration();
    }
    wait.lock();
  }
}

std::string ConfigurationManager::DocumentPath() const { return OrvexCoreUtilities::getOrvexFilePath(file_name_); }

std::string ConfigurationManager::MarkerPath(const std::string& document_path) const {
  return (fs::path(document_path).parent_path() / kRestoreMarker).string();
}

nlohmann::json& ConfigurationManager::Document() {
  ++document_edits_;
  if (!document_.is_object()) document_ = nlohmann::json::object();
  return document_;
}

std::string ConfigurationManager::FilesIdentity(const std::string& document_path) const {
  std::string identity;
  for (const std::string& path : {document_path, document_path + ".sum", StoredFile::previousPath(document_path)}) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (path == document_path) return {};
      identity += "-;";
      continue;
    }
    identity += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
                ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ";";
  }
  return identity;
}

std::string ConfigurationManager::KeepAside(const std::string& document_path, const char* reason, bool copy) const {
  const std::string base = document_path + "." + reason + "-" + StoredFile::keptAsideStamp();
  std::string target = base;
  std::error_code ec;
  for (int n = 1; fs::exists(target, ec) || fs::is_symlink(target, ec); ++n) target = base + "-" + std::to_string(n);
  if (copy)
    fs::copy_file(document_path, target, fs::copy_options::none, ec);
  else
    fs::rename(document_path, target, ec);
  if (ec) {
    LOG(ERROR) << "ConfigManager: Could not keep " << document_path << " aside as " << target << ": " << ec.message();
    return {};
  }
  // It holds the same credentials as the document.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  return target;
}

void ConfigurationManager::RaiseSetAside(const std::string& kept, const std::string& why) {
  SystemEventManager::Instance().Raise(kSetAsideCondition, SystemEventManager::Severity::kWarning,
                                       SystemEventManager::Category::kConfiguration,
                                       "The stored configuration was set aside", why + "; it is kept as " + kept);
}

bool ConfigurationManager::ReadConfiguration() {
  std::lock_guard lock(mutex_);
  const std::string path = DocumentPath();
  if (path.empty()) {
    LOG(ERROR) << "ConfigManager: Could not resolve storage path for " << file_name_;
    return false;
  }
  write_hold_.clear();

  const std::string marker = MarkerPath(path);
  std::error_code ec;
  if (fs::exists(marker, ec)) {
    read_identity_.clear();
    ++document_edits_;  // the document is emptied below
    members_stored_valid_ = false;
    LOG(WARNING) << "ConfigManager: Found " << marker
                 << " (previous load may have crashed). Keeping the configuration aside and removing the marker, "
                    "skipping load.";
    bool kept_aside = true;
    if (fs::exists(path, ec)) {
      const std::string kept = KeepAside(path, "restore-crashed", false);
      kept_aside = !kept.empty();
      if (kept_aside) {
        LOG(WARNING) << "ConfigManager: The configuration that was being restored is kept as " << kept;
        RaiseSetAside(kept, "A restore of " + path + " did not finish (the engine stopped during it), so the "
                            "engine started without that configuration");
      } else {
        write_hold_ = path;
      }
    }
    // While the document is still in place the marker stays, so that no later read restores it.
    if (kept_aside && !fs::remove(marker, ec) && ec)
      LOG(WARNING) << "ConfigManager: Could not remove marker: " << ec.message();
    document_ = nlohmann::json::object();
    return true;
  }

  // The document read at construction is read again by the restore: when
  // neither the files nor the document changed since, it is the same parse.
  const std::string identity = FilesIdentity(path);
  if (!identity.empty() && identity == read_identity_ && document_edits_ == edits_when_read_ &&
      document_.is_object()) {
    LOG(INFO) << "ConfigManager: Configuration file (" << path << ") unchanged since it was read; keeping what was read";
    return true;
  }
  read_identity_.clear();
  ++document_edits_;  // the document is replaced below
  members_stored_valid_ = false;

  // The check parses the document; the last one it took is kept, so that a
  // large store is parsed once at start, not once to check and once to read.
  nlohmann::json checked;
  std::string checked_content;
  const StoredFile::Read stored = StoredFile::read(path, [&](std::string_view content) -> std::string {
    // An empty document is what a cleared configuration holds.
    if (OnlyWhiteSpace(std::string(content))) return {};
    try {
      nlohmann::json parsed = nlohmann::json::parse(content, nullptr, true, false);
      if (!parsed.is_object()) return std::string("holds ") + parsed.type_name() + ", not an object";
      checked = std::move(parsed);
      checked_content.assign(content);
    } catch (const nlohmann::json::parse_error& e) {
      return "is not JSON (at byte " + std::to_string(e.byte) + ")";
    }
    return {};
  });
  RaiseStoredFileCondition(stored, kSetAsideCondition, SystemEventManager::Category::kConfiguration,
                           "The stored configuration");
  document_ = nlohmann::json::object();
  switch (stored.outcome) {
    case StoredFile::Outcome::kMissing:
      LOG(INFO) << "ConfigManager: Configuration file (" << path << ") not found, will create on first save";
      return true;
    case StoredFile::Outcome::kUnreadable:
      // Not readable now (permissions, I/O): it may well hold a configuration, so it is not replaced.
      LOG(ERROR) << "ConfigManager: Could not read configuration file (" << path
                 << "); it is left as it is and nothing is written over it";
      write_hold_ = path;
      return false;
    case StoredFile::Outcome::kRefused:
      LOG(ERROR) << "ConfigManager: The configuration file (" << path << ") is damaged and has no good generation; "
                 << "the engine starts without it";
      // A damaged file that could not be moved aside is never written over.
      if (stored.keptAs.empty()) write_hold_ = path;
      return false;
    case StoredFile::Outcome::kRestored:
      LOG(WARNING) << "ConfigManager: The configuration file (" << path << ") was damaged; reading "
                   << stored.previous << ", its last good generation";
      if (stored.keptAs.empty()) write_hold_ = path;
      break;
    case StoredFile::Outcome::kGood:
      break;
  }
  LOG(INFO) << "ConfigManager: Reading Configuration File... (" << path << ")";
  const std::string& content = stored.content;
  if (OnlyWhiteSpace(content)) {
    LOG(WARNING) << "ConfigManager: Configuration file (" << path << ") is empty, treating as no config";
    return true;
  }
  if (checked.is_object() && checked_content == content) {
    document_ = std::move(checked);
  } else {
    nlohmann::json parsed = nlohmann::json::parse(content, nullptr, false, false);
    if (parsed.is_object()) document_ = std::move(parsed);
  }

  const std::size_t unreadable = CountUnreadable();
  if (unreadable == 0 && stored.outcome == StoredFile::Outcome::kGood && document_.is_object()) {
    read_identity_ = identity;
    edits_when_read_ = document_edits_;
  }
  if (unreadable > 0) {
    const std::size_t hash = std::hash<std::string>{}(content);
    if (hash != kept_content_hash_) {
      const std::string kept = KeepAside(path, "unreadable-entries", true);
      if (!kept.empty()) {
        kept_content_hash_ = hash;
        LOG(WARNING) << "ConfigManager: " << unreadable
                     << " stored entries could not be read and are left out; the whole document is kept as " << kept;
        RaiseSetAside(kept, std::to_string(unreadable) + " stored entries of " + path +
                                " could not be read and are left out (the log names each)");
      } else {
        write_hold_ = path;
      }
    }
  }
  return true;
}

std::size_t ConfigurationManager::CountUnreadable() const {
  using config_section::ReadMessages;
  config_section::Problems problems = 0;
  const nlohmann::json& doc = document_;
  ConfigurationStreamManager::GetInboundAudioStreams(doc, &problems);
  ConfigurationStreamManager::GetOutboundAudioStreams(doc, &problems);
  ConfigurationStreamManager::GetPacketForwarders(doc, &problems);
  ConfigurationStreamManager::GetStreamRoutingIncomingStreams(doc, &problems);
  ConfigurationStreamManager::GetStreamRoutingOutgoingStreams(doc, &problems);
  ConfigurationStreamManager::GetStreamRoutingMappings(doc, &problems);
  ConfigurationDeviceManager::GetInputAudioDevices(doc, &problems);
  ConfigurationDeviceManager::GetOutputAudioDevices(doc, &problems);
  ConfigurationDeviceManager::GetRemoteChannelToOutputDevices(doc, &problems);
  ConfigurationChannelManager::GetInboundChannelAssociations(doc, &problems);
  ConfigurationChannelManager::GetPartyLines(doc, &problems);
  ConfigurationChannelManager::GetPanelConfigurations(doc, &problems);
  ConfigurationChannelManager::GetAudioRecorders(doc, &problems);
  ConfigurationChannelManager::GetAudioFiles(doc, &problems);
  ConfigurationChannelManager::GetSipAccounts(doc, &problems);
  ConfigurationChannelManager::GetSipCallChannelAssociations(doc, &problems);
  ConfigurationChannelManager::GetToneChannels(doc, &problems);
  ConfigurationChannelManager::GetToneChannelAssociations(doc, &problems);
  ConfigurationChannelManager::GetAutomationRules(doc, &problems);
  ConfigurationChannelManager::GetIntermeshDevices(doc, &problems);
  ConfigurationChannelManager::GetHttpAuthProfiles(doc, &problems);
  StoredMembersLocked(&problems);
  config_section::Read<ChannelLabelConfig>(doc, "channelLabels", &problems, Kind::kArrayOnly);
  config_section::Read<MeshShareConfig>(doc, "meshShares", &problems, Kind::kArrayOnly);
  config_section::Read<RecordingChannelConfig>(doc, "recordingChannels", &problems, Kind::kArrayOnly);
  ReadMessages<audio_worker::Transcriber>(doc, "transcribers", "ConfigManager: a saved transcriber could not be read: ",
                                          &problems);
  ReadMessages<audio_worker::DuplexStream>(doc, "duplex_streams",
                                           "ConfigManager: a saved duplex stream could not be read: ", &problems,
                                           kDuplexJudge);
  ReadMessages<audio_worker::VideoInboundStream>(doc, "video_inbound_streams", VideoWarning("video_inbound_streams"),
                                                 &problems);
  ReadMessages<audio_worker::VideoOutboundStream>(doc, "video_outbound_streams",
                                                  VideoWarning("video_outbound_streams"), &problems);
  ReadMessages<audio_worker::VideoFile>(doc, "video_files", VideoWarning("video_files"), &problems);
  ReadMessages<audio_worker::VideoRecording>(doc, "video_recordings", VideoWarning("video_recordings"), &problems);
  ReadMessages<audio_worker::Webcam>(doc, "webcams", VideoWarning("webcams"), &problems);
  return problems;
}

bool ConfigurationManager::HasConfiguration() const {
  std::lock_guard lock(mutex_);
  if (document_.is_null()) return false;
  if ((document_.is_object() || document_.is_array()) && document_.empty()) return false;
  return true;
}

bool ConfigurationManager::CreateRestoreStartedMarker() const {
  std::lock_guard lock(mutex_);
  const std::string path = DocumentPath();
  if (path.empty()) return false;
  const std::string marker = MarkerPath(path);
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    LOG(ERROR) << "ConfigManager: Could not create " << marker;
    return false;
  }
  ::close(fd);
  LOG(INFO) << "ConfigManager: Created " << marker << " before config apply";
  return true;
}

bool ConfigurationManager::DeleteRestoreStartedMarker() const {
  std::lock_guard lock(mutex_);
  const std::string path = DocumentPath();
  if (path.empty()) return false;
  const std::string marker = MarkerPath(path);
  std::error_code ec;
  if (!fs::remove(marker, ec)) return false;
  LOG(INFO) << "ConfigManager: Removed " << marker << " (config apply completed)";
  return true;
}

bool ConfigurationManager::WriteConfiguration() const {
  std::lock_guard lock(mutex_);
  // Nothing is to be kept on disk any more.
  if (!settings_.read()->data.base.persist_configuration) {
    WriteSucceeded(file_name_);
    return true;
  }
  const std::string path = DocumentPath();
  if (path.empty()) {
    LOG(ERROR) << "ConfigManager: Could not resolve storage path for " << file_name_;
    return false;
  }
  if (!held_for_.empty()) {
    if (!held_told_)
      LOG(WARNING) << "ConfigManager: Not writing the configuration file while " << held_for_
                   << "; it keeps the configuration it holds";
    held_told_ = true;
    return false;
  }
  if (!write_hold_.empty()) {
    LOG(ERROR) << "ConfigManager: Not writing the configuration over " << write_hold_
               << ": it could not be read or kept aside and would be lost; move it away and restart";
    return false;
  }
  LOG(INFO) << "ConfigManager: Writing Configuration file (" << path << ")";
  std::string bytes = "{}";
  if (!document_.is_null() && !document_.empty()) {
    try {
      bytes = document_.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& e) {
      LOG(ERROR) << "ConfigManager: Could not write configuration file (" << path << "): " << e.what();
      return false;
    }
  }
  std::string error;
  if (!StoredFile::write(path, bytes, false, StoredFile::FileAccess::OwnerOnly, &error)) {
    LOG(ERROR) << "ConfigManager: Could not write configuration file (" << path << ")";
    WriteFailed(error.empty() ? "Could not write " + path : error);
    return false;
  }
  LOG(INFO) << "ConfigManager: Finished writing configuration file (" << file_name_ << ")";
  WriteSucceeded(path);
  return true;
}

bool ConfigurationManager::ClearConfiguration() const {
  std::lock_guard lock(mutex_);
  const std::string path = DocumentPath();
  if (path.empty()) {
    LOG(ERROR) << "ConfigManager: Could not resolve storage path for " << file_name_;
    return false;
  }
  std::string error;
  if (!StoredFile::clear(path, StoredFile::FileAccess::OwnerOnly, &error)) {
    LOG(ERROR) << "ConfigManager:: Unable to ClearConfiguration: " << error;
    return false;
  }
  return true;
}

void ConfigurationManager::SetName(std::string name) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard lock(mutex_);
  Document()["name"] = std::move(name);
}

void ConfigurationManager::SetVersion(std::int64_t version) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard lock(mutex_);
  Document()["version"] = version;
}

std::pair<std::string, std::int64_t> ConfigurationManager::GetNameAndVersion() const {
  std::lock_guard lock(mutex_);
  std::pair<std::string, std::int64_t> result;
  if (const nlohmann::json* name = config_section::Find(document_, "name"); name && name->is_string())
    result.first = name->get<std::string>();
  if (const nlohmann::json* version = config_section::Find(document_, "version");
      version && version->is_number_integer())
    result.second = version->get<std::int64_t>();
  return result;
}

void ConfigurationManager::HoldWrites(std::string reason) {
  std::lock_guard lock(mutex_);
  if (held_for_ != reason) held_told_ = false;
  held_for_ = std::move(reason);
}

void ConfigurationManager::ReleaseWrites() {
  std::lock_guard lock(mutex_);
  held_for_.clear();
  held_told_ = false;
}

bool ConfigurationManager::SaveAndWrite(const std::function<void(ConfigurationManager&)>& change) {
  std::lock_guard lock(mutex_);
  if (change) change(*this);
  return WriteConfiguration();
}

std::vector<ToneChannelConfig> ConfigurationManager::GetGenerateToneChannels() const {
  std::lock_guard lock(mutex_);
  return ConfigurationChannelManager::GetToneChannels(document_);
}

std::vector<ToneChannelAssociationConfig> ConfigurationManager::GetToneChannelAssociations() const {
  std::lock_guard lock(mutex_);
  return ConfigurationChannelManager::GetToneChannelAssociations(document_);
}

void ConfigurationManager::SaveGenerateToneChannels(const std::vector<ToneChannelConfig>& tones,
                                                    const std::vector<ToneChannelAssociationConfig>& associations) {
  std::lock_guard lock(mutex_);
  ConfigurationChannelManager::SaveToneChannels(Document(), tones);
  ConfigurationChannelManager::SaveToneChannelAssociations(Document(), associations);
}

#define ORVEX_RECORD_SECTION(Record, Get, Save, Reader, Writer)       \
  std::vector<Record> ConfigurationManager::Get() const {             \
    std::lock_guard lock(mutex_);                                     \
    return Reader(document_);                                         \
  }                                                                   \
  void ConfigurationManager::Save(const std::vector<Record>& list) {  \
    std::lock_guard lock(mutex_);                                     \
    Writer(Document(), list);                                         \
  }

ORVEX_RECORD_SECTION(InboundAudioStreamConfig, GetInboundAudioStreams, SaveInboundAudioStreams,
                     ConfigurationStreamManager::GetInboundAudioStreams,
                     ConfigurationStreamManager::SaveInboundAudioStreams)
ORVEX_RECORD_SECTION(OutboundAudioStreamConfig, GetOutboundAudioStreams, SaveOutboundAudioStreams,
                     ConfigurationStreamManager::GetOutboundAudioStreams,
                     ConfigurationStreamManager::SaveOutboundAudioStreams)
ORVEX_RECORD_SECTION(PacketForwardingStreamConfig, GetPacketForwardingStreams, SavePacketForwardingStreams,
                     ConfigurationStreamManager::GetPacketForwarders, ConfigurationStreamManager::SavePacketForwarders)
ORVEX_RECORD_SECTION(IncomingStreamConfig, GetStreamRoutingIncomingStreams, SaveStreamRoutingIncomingStreams,
                     ConfigurationStreamManager::GetStreamRoutingIncomingStreams,
                     ConfigurationStreamManager::SaveStreamRoutingIncomingStreams)
ORVEX_RECORD_SECTION(OutgoingStreamConfig, GetStreamRoutingOutgoingStreams, SaveStreamRoutingOutgoingStreams,
                     ConfigurationStreamManager::GetStreamRoutingOutgoingStreams,
                     ConfigurationStreamManager::SaveStreamRoutingOutgoingStreams)
ORVEX_RECORD_SECTION(StreamChannelMappingConfig, GetStreamRoutingMappings, SaveStreamRoutingMappings,
                     ConfigurationStreamManager::GetStreamRoutingMappings,
                     ConfigurationStreamManager::SaveStreamRoutingMappings)
ORVEX_RECORD_SECTION(InputAudioDeviceConfig, GetInputAudioDevices, SaveInputAudioDeviceConfigs,
                     ConfigurationDeviceManager::GetInputAudioDevices,
                     ConfigurationDeviceManager::SaveInputAudioDeviceConfigs)
ORVEX_RECORD_SECTION(OutputAudioDeviceConfig, GetOutputAudioDevices, SaveOutputAudioDeviceConfigs,
                     ConfigurationDeviceManager::GetOutputAudioDevices,
                     ConfigurationDeviceManager::SaveOutputAudioDeviceConfigs)
ORVEX_RECORD_SECTION(RemoteChannelToOutputDeviceConfig, GetRemoteChannelToOutputDevices,
                     SaveRemoteChannelToOutputDeviceConfigs,
                     ConfigurationDeviceManager::GetRemoteChannelToOutputDevices,
                     ConfigurationDeviceManager::SaveRemoteChannelToOutputDeviceConfigs)
#define ORVEX_CHANNEL_SECTION(Record, Get, Save) \
  ORVEX_RECORD_SECTION(Record, Get, Save, ConfigurationChannelManager::Get, ConfigurationChannelManager::Save)
ORVEX_CHANNEL_SECTION(InboundChannelAssociationsConfig, GetInboundChannelAssociations,
                      SaveInboundChannelAssociationConfigs)
ORVEX_CHANNEL_SECTION(PartyLineConfig, GetPartyLines, SavePartyLineConfigs)
ORVEX_CHANNEL_SECTION(PanelConfigurationConfig, GetPanelConfigurations, SavePanelConfigurationConfigs)
ORVEX_CHANNEL_SECTION(AudioRecorderConfig, GetAudioRecorders, SaveAudioRecorderConfigs)
ORVEX_CHANNEL_SECTION(AudioFilesConfig, GetAudioFiles, SaveAudioFilesConfigs)
ORVEX_CHANNEL_SECTION(SipAccountConfig, GetSipAccounts, SaveSipAccountConfigs)
ORVEX_CHANNEL_SECTION(SipCallChannelAssociationConfig, GetSipCallChannelAssociations,
                      SaveSipCallChannelAssociationConfigs)
ORVEX_CHANNEL_SECTION(AutomationRuleConfig, GetAutomationRules, SaveAutomationRuleConfigs)
ORVEX_CHANNEL_SECTION(IntermeshDeviceConfig, GetIntermeshDevices, SaveIntermeshDeviceConfigs)
ORVEX_CHANNEL_SECTION(HttpAuthProfileConfig, GetHttpAuthProfiles, SaveHttpAuthProfiles)
#undef ORVEX_CHANNEL_SECTION
#undef ORVEX_RECORD_SECTION

#define ORVEX_SMALL_SECTION(Record, Get, Save, key)                                              \
  std::vector<Record> ConfigurationManager::Get() const {                                        \
    std::lock_guard lock(mutex_);                                                                \
    return config_section::Read<Record>(document_, key, nullptr, Kind::kArrayOnly);              \
  }                                                                                              \
  void ConfigurationManager::Save(const std::vector<Record>& list) {                             \
    std::lock_guard lock(mutex_);                                                                \
    config_section::Write(Document(), key, list);                                                \
  }

ORVEX_SMALL_SECTION(ChannelLabelConfig, GetChannelLabels, SaveChannelLabels, "channelLabels")
ORVEX_SMALL_SECTION(MeshShareConfig, GetMeshShares, SaveMeshShares, "meshShares")
ORVEX_SMALL_SECTION(RecordingChannelConfig, GetRecordingChannels, SaveRecordingChannels, "recordingChannels")
#undef ORVEX_SMALL_SECTION

#define ORVEX_MESSAGE_SECTION(Message, Get, Save, key, warning, judge)                           \
  std::vector<audio_worker::Message> ConfigurationManager::Get() const {                         \
    std::lock_guard lock(mutex_);                                                                \
    return config_section::ReadMessages<audio_worker::Message>(document_, key, warning, nullptr, judge); \
  }                                                                                              \
  void ConfigurationManager::Save(const std::vector<audio_worker::Message>& list) {              \
    std::lock_guard lock(mutex_);                                                                \
    config_section::WriteMessages(Document(), key, list);                                        \
  }

std::vector<audio_worker::JoinPartyLineRequest> ConfigurationManager::GetPartyLineMembers() const {
  std::lock_guard lock(mutex_);
  return StoredMembersLocked(nullptr);
}

void ConfigurationManager::SavePartyLineMembers(const std::vector<audio_worker::JoinPartyLineRequest>& list) {
  std::lock_guard lock(mutex_);
  // The stored members keep their JSON: a join converts its one member, not the plant's ten thousand.
  if (!members_stored_valid_) members_stored_.clear();
  config_section::WriteMessagesKeeping(Document(), "partyLineMembers", list, members_stored_);
  members_stored_valid_ = true;
  // What was written is what a reading of it gives: the next save's look at
  // the stored members need not parse them back.
  members_ = list;
  members_problems_ = 0;
  members_read_at_ = document_edits_;
  members_read_ = true;
}

const std::vector<audio_worker::JoinPartyLineRequest>& ConfigurationManager::StoredMembersLocked(
    std::size_t* problems) const {
  if (!members_read_ || members_read_at_ != document_edits_) {
    members_problems_ = 0;
    members_ = config_section::ReadMessages<audio_worker::JoinPartyLineRequest>(
        document_, "partyLineMembers", kPartyLineMemberWarning, &members_problems_);
    members_read_at_ = document_edits_;
    members_read_ = true;
  }
  if (problems) *problems += members_problems_;
  return members_;
}
ORVEX_MESSAGE_SECTION(Transcriber, GetTranscribers, SaveTranscribers, "transcribers",
                      "ConfigManager: a saved transcriber could not be read: ", nullptr)
ORVEX_MESSAGE_SECTION(DuplexStream, GetDuplexStreams, SaveDuplexStreams, "duplex_streams",
                      "ConfigManager: a saved duplex stream could not be read: ", kDuplexJudge)
ORVEX_MESSAGE_SECTION(VideoInboundStream, GetVideoInboundStreams, SaveVideoInboundStreams, "video_inbound_streams",
                      VideoWarning("video_inbound_streams"), nullptr)
ORVEX_MESSAGE_SECTION(VideoOutboundStream, GetVideoOutboundStreams, SaveVideoOutboundStreams,
                      "video_outbound_streams", VideoWarning("video_outbound_streams"), nullptr)
ORVEX_MESSAGE_SECTION(VideoFile, GetVideoFiles, SaveVideoFiles, "video_files", VideoWarning("video_files"), nullptr)
ORVEX_MESSAGE_SECTION(VideoRecording, GetVideoRecordings, SaveVideoRecordings, "video_recordings",
                      VideoWarning("video_recordings"), nullptr)
ORVEX_MESSAGE_SECTION(Webcam, GetWebcams, SaveWebcams, "webcams", VideoWarning("webcams"), nullptr)
#undef ORVEX_MESSAGE_SECTION

audio_worker::SpeechToTextSettings ConfigurationManager::GetSpeechToTextSettings() const {
  std::lock_guard lock(mutex_);
  audio_worker::SpeechToTextSettings settings;
  // A failed conversion leaves what it could not set at the defaults.
  if (const nlohmann::json* stored = config_section::Find(document_, kSpeechToText))
    orvex::stt::JsonToProto(*stored, &settings);
  ClearRunTimeFields(settings);
  return settings;
}

void ConfigurationManager::SaveSpeechToTextSettings(const audio_worker::SpeechToTextSettings& settings) {
  std::lock_guard lock(mutex_);
  audio_worker::SpeechToTextSettings stored = settings;
  ClearRunTimeFields(stored);
  Document()[kSpeechToText] = orvex::stt::ProtoToJson(stored);
}
