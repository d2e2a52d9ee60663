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
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include "config/ConfigSection.h"
#include "config/ConfigurationJournal.h"
#include "config/ConfigurationDeviceManager.h"
#include "config/ConfigurationStreamManager.h"
#include "config/ProtoJson.h"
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
// sections leave out an entry holding a negative number or a name the API
// refuses; a duplex stream holding one is left out the same way.
// A stored duplex stream or video record is judged as its API message is.
constexpr config_section::MessageJudge kStoredJudge = &RequestCheck::StoredProblem;

std::string VideoWarning(const char* key) {
  return std::string("ConfigManager: a saved ") + key + " entry could not be read: ";
}

// The stored configuration version, as SetVersion writes it: a whole number
// the API's 64-bit version holds. Anything else (a text, a fraction, a
// number past that range, which would read back as another, negative
// version) is no version.
std::optional<std::int64_t> StoredVersion(const nlohmann::json& version) {
  if (!version.is_number_integer()) return std::nullopt;
  if (version.is_number_unsigned() &&
      version.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return version.get<std::int64_t>();
}

// Why a stored configuration name (text) is none the API takes, or an empty text.
std::string StoredNameProblem(const nlohmann::json& name) {
  if (!name.is_string()) return {};
  return RequestCheck::NameProblem("configuration name", name.get_ref<const std::string&>());
}

}  // namespace

ConfigurationManager::ConfigurationManager(orvex::ArcRwLock<orvex::SystemConfig> settings)
    : settings_(std::move(settings)) {
  LOG(INFO) << "ConfigManager: Initializing";
  // With persistence off the engine starts with an empty configuration, and
  // the start empties the file: a document an earlier run left is not read
  // at all, so that nothing of it (the speech-to-text settings, the mesh
  // shares, the devices waiting to join the mesh) is taken either.
  if (!settings_.read()->data.base.persist_configuration) {
    LOG(INFO) << "ConfigManager: persist_configuration is off, so the configuration file is not read";
    document_ = nlohmann::json::object();
    return;
  }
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
    next_retry_ = std::chrono::steady_clock::now() + interval;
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

void ConfigurationManager::CompactSoon(bool now) const {
  {
    std::lock_guard lock(retry_mutex_);
    const auto at = std::chrono::steady_clock::now();
    // A later change puts off a fold after a quiet spell, never one due already.
    if (now) compact_due_ = at;
    else if (!compact_due_ || *compact_due_ > at) compact_due_ = at + kCompactQuiet;
    if (!retry_thread_.joinable()) retry_thread_ = std::thread([this] { RetryUnsaved(); });
  }
  retry_wake_.notify_all();
}

// The retry of an unsaved document and the compaction of the journal after a quiet spell.
void ConfigurationManager::RetryUnsaved() const {
  std::unique_lock wait(retry_mutex_);
  while (!retry_stop_) {
    auto until = std::chrono::steady_clock::now() + retry_interval_;
    if (next_retry_ > std::chrono::steady_clock::now()) until = std::min(until, next_retry_);
    if (compact_due_) until = std::min(until, *compact_due_);
    const auto due = compact_due_;
    retry_wake_.wait_until(wait, until, [&] { return retry_stop_ || compact_due_ != due; });
    if (retry_stop_) return;
    const auto now = std::chrono::steady_clock::now();
    const bool retry = now >= next_retry_;
    if (retry) next_retry_ = now + retry_interval_;
    const bool compact = compact_due_ && now >= *compact_due_;
    if (compact) compact_due_.reset();
    wait.unlock();
    bool fold = false;
    {
      std::lock_guard lock(mutex_);
      if (!save_error_.empty()) {
        if (retry) WriteConfiguration();
      } else {
        fold = compact;
      }
    }
    if (fold) FoldInBackground();
    wait.lock();
  }
}

void ConfigurationManager::FoldInBackground() const {
  std::shared_ptr<JournaledFile> store;
  std::string bytes;
  Fold fold;
  std::function<void(FoldStep)> hook;
  // Whether a fold is wanted and can be made now: the document's path, else empty.
  const auto foldable = [this]() -> std::string {
    // With no journal, only a document the file on disk is behind (a damaged
    // file put back from its previous generation) is written.
    if (!save_error_.empty() || !store_ || (store_->journalBytes() == 0 && !whole_owed_) || !held_for_.empty() ||
        !write_hold_.empty() || folding_ || !settings_.read()->data.base.persist_configuration)
      return {};
    std::string path = DocumentPath();
    if (path.empty() || store_->snapshotPath() != path) return {};
    return path;
  };
  nlohmann::json copy;
  std::uint64_t edits = 0;
  std::string path;
  std::unique_lock lock(mutex_);
  path = foldable();
  if (path.empty()) return;
  // A change in memory not saved yet, or a document the journal cannot
  // follow, goes into the snapshot written whole here, as a save would.
  if (!before_.empty() || members_changed_ || lines_changed_ || whole_owed_ || !document_.is_object() ||
      document_.empty()) {
    if (WriteWholeLocked(path, false)) LOG(INFO) << "ConfigManager: The journal of changes is folded into " << path;
    return;
  }
  // The text of a plant's document (megabytes) is formed from a copy outside
  // the lock, so that saves go on appending meanwhile. A fold a save overtook
  // that way forms its text under the lock the next time, so that a stream
  // of saves cannot put the fold off for good.
  const bool apart = !fold_overtaken_;
  const auto form = [&](const nlohmann::json& document) {
    try {
      bytes = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
      return true;
    } catch (const nlohmann::json::exception& e) {
      LOG(ERROR) << "ConfigManager: Could not write configuration file (" << path << "): " << e.what();
      return false;
    }
  };
  if (apart) {
    copy = document_;
    edits = document_edits_;
    const auto formed_hook = fold_step_hook_;
    lock.unlock();
    const bool formed = form(copy);
    copy = nlohmann::json();
    if (!formed) return;
    if (formed_hook) formed_hook(FoldStep::kFormed);
    lock.lock();
    // A save or a read came between: the text is behind the document.
    if (document_edits_ != edits || foldable() != path || !before_.empty() || members_changed_ || lines_changed_ ||
        whole_owed_) {
      fold_overtaken_ = true;
      CompactSoon();
      return;
    }
  } else if (!form(document_)) {
    return;
  }
  fold_overtaken_ = false;
  {
    if (bytes.size() < journal_from_) {
      if (WriteWholeLocked(path, false)) LOG(INFO) << "ConfigManager: The journal of changes is folded into " << path;
      return;
    }
    fold.digest = JournaledFile::digest(bytes);
    fold.bytes = bytes.size();
    // The fold's record first: a stop during the snapshot's write, or after
    // it before the new journal, leaves a journal that still gives every
    // change saved meanwhile. It is synced outside the lock, before the
    // snapshot's write (or by a save's record before that).
    std::string error;
    if (store_->append(config_journal::FoldText(snapshot_digest_, fold.digest), &error, false) !=
        JournaledFile::Append::kDone) {
      if (WriteWholeLocked(path, false)) LOG(INFO) << "ConfigManager: The journal of changes is folded into " << path;
      return;
    }
    fold.generation = store_->snapshotGeneration();
    store = store_;
    folding_ = fold;
    hook = fold_step_hook_;
  }
  lock.unlock();
  if (hook) hook(FoldStep::kRecorded);
  std::string error;
  const JournaledFile::Background written = store->writeSnapshotIf(fold.generation, bytes, &error);
  if (hook && written == JournaledFile::Background::kWritten) hook(FoldStep::kWritten);
  lock.lock();
  // A whole write, a read or a clearing came between: it holds what the fold would have.
  if (!folding_ || folding_->generation != fold.generation || store_ != store) return;
  Fold done = std::move(*folding_);
  folding_.reset();
  if (written == JournaledFile::Background::kStale) return;
  if (written == JournaledFile::Background::kFailed) {
    LOG(WARNING) << "ConfigManager: The journal of changes could not be folded into " << store->snapshotPath() << ": "
                 << error << "; the journal keeps every change, and the fold is tried again after a quiet spell";
    CompactSoon();
    return;
  }
  std::vector<std::string> records;
  records.reserve(done.since.size());
  for (const std::string& record : done.since) records.push_back(config_journal::WrittenOver(record, done.digest));
  snapshot_digest_ = done.digest;
  snapshot_bytes_ = done.bytes;
  if (!store->restartJournal(done.generation + 1, records, &error)) {
    // The journal as it was still applies over the new snapshot from the
    // fold's record on; a second fold over it could not, so the next save
    // writes the document whole.
    LOG(WARNING) << "ConfigManager: Could not start the journal of changes again: " << error
                 << "; the next save writes the configuration whole";
    whole_owed_ = true;
    return;
  }
  LOG(INFO) << "ConfigManager: The journal of changes is folded into " << store->snapshotPath() << " ("
            << done.since.size() << " change(s) saved during the fold carried over)";
  if (store->journalBytes() > 0) CompactSoon(store->journalBytes() * 2 > snapshot_bytes_);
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
  for (const std::string& path : {document_path, document_path + ".sum", StoredFile::previousPath(document_path),
                                  document_path + kJournalSuffix}) {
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

JournaledFile& ConfigurationManager::Store(const std::string& path) const {
  if (!store_ || store_->snapshotPath() != path)
  {
    store_ = std::make_shared<JournaledFile>(path, path + kJournalSuffix, StoredFile::FileAccess::OwnerOnly, false);
    store_->keepPreviousJournal();
  }
  return *store_;
}

void ConfigurationManager::ForgetSavedLocked() const {
  folding_.reset();
  before_.clear();
  members_changed_ = false;
  members_saved_.clear();
  members_saved_valid_ = false;
  lines_changed_ = false;
  lines_saved_.clear();
  lines_saved_valid_ = false;
  snapshot_digest_.clear();
  snapshot_bytes_ = 0;
  whole_owed_ = true;
  bridged_.clear();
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
    lines_stored_valid_ = false;
    ForgetSavedLocked();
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
    // Its changes belong to the configuration set aside.
    if (const std::string journal = path + kJournalSuffix; kept_aside && fs::exists(fs::symlink_status(journal, ec))) {
      const std::string kept = KeepAside(journal, "restore-crashed", false);
      if (kept.empty()) write_hold_ = path;
      else LOG(WARNING) << "ConfigManager: Its journal of changes is kept as " << kept;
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
  lines_stored_valid_ = false;
  ForgetSavedLocked();

  // The check parses the document; the last one it took is kept, so that a
  // large store is parsed once at start, not once to check and once to read.
  nlohmann::json checked;
  std::string checked_content;
  const JournaledFile::Read journal = Store(path).read([&](std::string_view content) -> std::string {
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
  }, [](std::string_view record) { return config_journal::Check(record); });
  const StoredFile::Read& stored = journal.snapshot;
  RaiseStoredFileCondition(stored, kSetAsideCondition, SystemEventManager::Category::kConfiguration,
                           "The stored configuration");
  document_ = nlohmann::json::object();
  switch (stored.outcome) {
    case StoredFile::Outcome::kMissing:
      LOG(INFO) << "ConfigManager: Configuration file (" << path << ") not found, will create on first save";
      ReplayJournalLocked(path, journal);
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
      ReplayJournalLocked(path, journal);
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
  snapshot_digest_ = JournaledFile::digest(content);
  snapshot_bytes_ = content.size();
  if (OnlyWhiteSpace(content)) {
    LOG(WARNING) << "ConfigManager: Configuration file (" << path << ") is empty, treating as no config";
    ReplayJournalLocked(path, journal);
    return true;
  }
  if (checked.is_object() && checked_content == content) {
    document_ = std::move(checked);
  } else {
    nlohmann::json parsed = nlohmann::json::parse(content, nullptr, false, false);
    if (parsed.is_object()) document_ = std::move(parsed);
  }
  ReplayJournalLocked(path, journal);

  const std::size_t unreadable = CountUnreadable();
  if (unreadable == 0 && stored.outcome == StoredFile::Outcome::kGood && document_.is_object()) {
    // The files as they were read; a journal the read set aside or removed is
    // no longer there, and a sidecar the read rewrote (a hand edit recorded)
    // is the read's own write: the next read of the same files keeps what
    // this one read instead of parsing (and telling) it all again.
    read_identity_ = identity;
    if (journal_moved_) {
      read_identity_ = FilesIdentity(path);
    } else if (stored.sidecarRewritten) {
      // Only while the document itself is as it was before the read.
      const std::string after = FilesIdentity(path);
      if (after.substr(0, after.find(';')) == identity.substr(0, identity.find(';'))) read_identity_ = after;
    }
    edits_when_read_ = document_edits_;
  }
  const bool read_recorded = edits_when_read_ == document_edits_;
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
  // The document as found is kept aside (or never written over).
  if (write_hold_.empty()) {
    LeaveOutUntakenLocked();
    if (read_recorded) edits_when_read_ = document_edits_;
  }
  return true;
}

void ConfigurationManager::LeaveOutUntakenLocked() {
  // The entries of a section its reader takes; the section is written anew
  // only when it holds others.
  const auto keep_read = [this]<typename Record>(const char* key) {
    const nlohmann::json* section = config_section::Find(document_, key);
    if (section == nullptr || section->is_null() || (!section->is_array() && section->empty())) return;
    nlohmann::json kept = nlohmann::json::array();
    if (section->is_array()) {
      for (const nlohmann::json& element : *section) {
        try {
          const Record record(element);
          kept.push_back(element);
        } catch (const std::exception&) {
        }
      }
      if (kept.size() == section->size()) return;
    }
    Put(key, std::move(kept));
  };
  keep_read.template operator()<IntermeshDeviceConfig>("intermeshDevices");
  keep_read.template operator()<SipCallChannelAssociationConfig>("sipCallChannelAssociations");
  // A mark of a failed replacement that is not true or false is read as none.
  if (const nlohmann::json* partial = config_section::Find(document_, "partialReplacement");
      partial != nullptr && !partial->is_boolean())
    Put("partialReplacement", false);
  // The speech-to-text settings the engine runs with: those stored, without
  // the fields that report what this host has, or the defaults when they do not convert.
  if (const nlohmann::json* speech = config_section::Find(document_, kSpeechToText)) {
    audio_worker::SpeechToTextSettings settings;
    nlohmann::json kept = *speech;
    if (!orvex::stt::JsonToProto(*speech, &settings)) {
      kept = orvex::stt::ProtoToJson(GetSpeechToTextSettings());
    } else if (kept.is_object()) {
      kept.erase("gpu_available");
      kept.erase("engines_available");
    }
    if (kept != *speech) Put(kSpeechToText, std::move(kept));
  }
}

bool ConfigurationManager::PreviousGenerationIs(const std::string& path, const std::string& content) {
  std::error_code ec;
  const std::string previous = StoredFile::previousPath(path);
  if (fs::file_size(previous, ec) != content.size() || ec) return false;
  std::ifstream in(previous, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  return in && bytes.str() == content;
}

bool ConfigurationManager::BridgeFromPreviousJournalLocked(const std::string& path, const JournaledFile::Read& read,
                                                           const std::vector<nlohmann::json>& records) {
  if (snapshot_digest_.empty()) return false;
  // The snapshot the journal was written over, when it is not the one read
  // (nor the generation before it, which the records' own rule passes over).
  std::string target;
  for (const auto& record : records) {
    target = config_journal::SnapshotOf(record);
    break;
  }
  if (target == snapshot_digest_) return false;
  // With no journal, a file read whole is the generation put back when it
  // holds the same bytes as the previous generation: a stop (or this start's
  // own second read) came before the document rebuilt over it was written,
  // and the journal kept beside that generation still leads from it.
  if (target.empty() && read.snapshot.outcome != StoredFile::Outcome::kRestored &&
      !(read.snapshot.outcome == StoredFile::Outcome::kGood && PreviousGenerationIs(path, read.snapshot.content)))
    return false;
  if (!target.empty() && read.snapshot.outcome == StoredFile::Outcome::kGood) {
    std::ifstream in(StoredFile::previousPath(path), std::ios::binary);
    std::ostringstream bytes;
    if (in) bytes << in.rdbuf();
    if (in && JournaledFile::digest(bytes.str()) == target) return false;
  }
  JournaledFile& store = Store(path);
  const std::vector<std::string> previous =
      store.readPreviousJournal([](std::string_view record) { return config_journal::Check(record); });
  if (previous.empty()) return false;
  // The generation read, with the changes written over it, up to a fold into
  // the snapshot the journal names (with no journal, the last fold) that the
  // document then matches byte for byte.
  nlohmann::json document = document_.is_object() ? document_ : nlohmann::json::object();
  std::optional<nlohmann::json> reached;
  std::string reached_digest;
  std::size_t reached_at = 0;
  std::size_t changes = 0;
  std::size_t reached_changes = 0;
  // The document the records are written over: the generation read, then
  // each document a fold named once the records before it led there.
  std::string over = snapshot_digest_;
  for (std::size_t i = 0; i < previous.size(); ++i) {
    const std::string& text = previous[i];
    const nlohmann::json record = nlohmann::json::parse(text, nullptr, false, false);
    if (config_journal::SnapshotOf(record) != over) break;
    const std::string into = config_journal::FoldedInto(record);
    if (into.empty()) {
      if (!config_journal::Apply(record, document).empty()) break;
      ++changes;
      continue;
    }
    std::string bytes;
    try {
      bytes = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
      break;
    }
    if (JournaledFile::digest(bytes) != into) continue;
    over = into;
    if (!target.empty() && into != target) continue;
    reached = document;
    reached_digest = into;
    reached_at = i + 1;
    reached_changes = changes;
    if (!target.empty()) break;
  }
  if (!reached) return false;
  LOG(WARNING) << "ConfigManager: " << reached_changes << " change(s) saved after " << path
               << "'s last good generation are taken from " << store.previousJournalPath()
               << ", which leads from it to the configuration the file held";
  // The condition raised at the read said the changes after that generation
  // were not in it: they are now.
  if (reached_changes > 0)
    RaiseStoredFileCondition(read.snapshot, kSetAsideCondition, SystemEventManager::Category::kConfiguration,
                             "The stored configuration", {},
                             "the " + std::to_string(reached_changes) + " change(s) saved after it, taken from " +
                                 store.previousJournalPath());
  document_ = std::move(*reached);
  snapshot_digest_ = reached_digest;
  bridged_.assign(previous.begin(), previous.begin() + static_cast<std::ptrdiff_t>(reached_at));
  return true;
}

void ConfigurationManager::ReplayJournalLocked(const std::string& path, const JournaledFile::Read& read) {
  journal_moved_ = false;
  JournaledFile& store = Store(path);
  const std::string journal_path = store.journalPath();
  std::size_t applied = 0;
  std::size_t passed = 0;
  std::string refused;
  std::string previous_digest;
  bool previous_read = false;
  std::vector<nlohmann::json> records;
  records.reserve(read.records.size());
  for (const std::string& text : read.records) records.push_back(nlohmann::json::parse(text, nullptr, false, false));
  const bool bridged = BridgeFromPreviousJournalLocked(path, read, records);
  // The last record of a fold into the snapshot read (a stop came after the
  // fold's snapshot was in place, before its new journal): the records up to
  // it are in the snapshot (the fold's record is appended with the document
  // as they left it), and those after it, written over the snapshot the
  // fold started from, apply over this one.
  std::size_t fold_at = records.size();
  std::string fold_over;
  for (std::size_t i = 0; i < records.size() && !snapshot_digest_.empty(); ++i) {
    const std::string over = config_journal::SnapshotOf(records[i]);
    if (config_journal::FoldedInto(records[i]) == snapshot_digest_ && over != snapshot_digest_) {
      fold_at = i;
      fold_over = over;
    }
  }
  // The documents a fold that never took the place of the snapshot read
  // named, once the records before it led there: what was written over them
  // applies as well.
  std::set<std::string> folded_over;
  // The records read before one that was refused.
  std::size_t taken = records.size();
  for (std::size_t i = 0; i < records.size(); ++i) {
    const nlohmann::json& record = records[i];
    const std::string over = config_journal::SnapshotOf(record);
    const bool over_read = !snapshot_digest_.empty() && (over == snapshot_digest_ || (i > fold_at && over == fold_over) ||
                                                         folded_over.contains(over));
    if (fold_at < records.size() && i <= fold_at) {
      ++passed;
      continue;
    }
    // A fold whose snapshot never took the place of the one read: no change.
    if (const std::string into = config_journal::FoldedInto(record); over_read && !into.empty()) {
      try {
        const nlohmann::json& document = document_.is_object() ? document_ : nlohmann::json::object();
        if (JournaledFile::digest(document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict)) == into)
          folded_over.insert(into);
      } catch (const nlohmann::json::exception&) {
      }
      continue;
    }
    if (over_read) {
      if (std::string why = config_journal::Apply(record, Document()); !why.empty()) {
        refused = "change " + std::to_string(applied + passed + 1) + " " + why;
        taken = i;
        break;
      }
      ++applied;
      continue;
    }
    // Written over the previous generation before a compaction made the
    // snapshot that already holds it; only before any change of this one.
    if (applied == 0 && read.snapshot.outcome == StoredFile::Outcome::kGood) {
      if (!previous_read) {
        previous_read = true;
        std::ifstream in(StoredFile::previousPath(path), std::ios::binary);
        std::ostringstream bytes;
        if (in) {
          bytes << in.rdbuf();
          previous_digest = JournaledFile::digest(bytes.str());
        }
      }
      if (!previous_digest.empty() && over == previous_digest) {
        ++passed;
        continue;
      }
    }
    refused = "change " + std::to_string(applied + passed + 1) + " was written over another stored configuration (" +
              (over.empty() ? std::string("none named") : over.substr(0, 16)) + ", not " +
              (snapshot_digest_.empty() ? std::string("the missing one") : snapshot_digest_.substr(0, 16)) + ")";
    taken = i;
    break;
  }
  if (applied > 0) {
    LOG(INFO) << "ConfigManager: Applied " << applied << " change(s) from " << journal_path;
    whole_owed_ = false;
    CompactSoon();
  } else if (!snapshot_digest_.empty()) {
    whole_owed_ = false;
  }
  if (passed > 0 && refused.empty() && applied == 0) {
    LOG(INFO) << "ConfigManager: " << journal_path << " holds " << passed
              << " change(s) the configuration file holds already; it is removed";
    store.removeJournal();
    journal_moved_ = true;
  }
  std::string title;
  std::string detail;
  if (!refused.empty()) {
    const std::string kept = KeepAside(journal_path, "refused", false);
    journal_moved_ = true;
    LOG(ERROR) << "ConfigManager: " << journal_path << ": " << refused << "; " << applied
               << " change(s) before it are applied, the rest is not; "
               << (kept.empty() ? "it stays where it is" : "it is kept as " + kept);
    if (kept.empty()) write_hold_ = path;
    title = "The stored configuration's journal of changes was not applied whole";
    detail = journal_path + ": " + refused + "; the engine started with " + std::to_string(applied) +
             " change(s) of it, without the rest; " +
             (kept.empty() ? "the journal stays where it is" : "the journal is kept as " + kept) +
             ". Put back what it held, then remove the kept file from the data folder";
  } else if (read.journalAlarm()) {
    title = read.journalTitle("The stored configuration");
    detail = read.journalDetail();
  }
  if (!refused.empty() || read.journal == JournaledFile::JournalOutcome::kRefused ||
      read.journal == JournaledFile::JournalOutcome::kUnreadable)
    whole_owed_ = true;
  if (bridged) {
    // The file on disk is the generation before: the next save writes the
    // document whole, soon, with the records that led there from that
    // generation, the journal's own after those kept beside it.
    bridged_.insert(bridged_.end(), read.records.begin(), read.records.begin() + static_cast<std::ptrdiff_t>(taken));
    whole_owed_ = true;
    CompactSoon(true);
  }
  if (!title.empty())
    SystemEventManager::Instance().Raise(kJournalCondition, SystemEventManager::Severity::kAlarm,
                                         SystemEventManager::Category::kConfiguration, title, detail);
  // The members as saved, by their bytes: a change of a few is journalled as those few.
  std::size_t problems = 0;
  const auto& members = StoredMembersLocked(&problems);
  const nlohmann::json* section = config_section::Find(document_, "partyLineMembers");
  if (problems == 0 && (section == nullptr ? members.empty() : section->is_array() && section->size() == members.size())) {
    members_saved_.clear();
    members_saved_.reserve(members.size());
    for (const auto& member : members) members_saved_.push_back(proto_equals::DeterministicBytes(member));
    members_saved_valid_ = section != nullptr || members.empty();
  }
  KeyStoredLinesLocked();
}

void ConfigurationManager::KeyStoredLinesLocked() {
  lines_stored_.clear();
  lines_stored_valid_ = false;
  lines_saved_.clear();
  lines_saved_valid_ = false;
  const nlohmann::json* section = config_section::Find(document_, "partyLines");
  if (section != nullptr && !section->is_array()) return;
  std::vector<std::string> keys;
  if (section != nullptr) {
    keys.reserve(section->size());
    for (const nlohmann::json& element : *section) {
      try {
        const PartyLineConfig line(element);
        // A line stored in another shape than its record's is converted at the next save.
        if (line.get_json_object() != element) return;
        keys.push_back(line.stored_key());
      } catch (const std::exception&) {
        return;
      }
    }
  }
  lines_stored_ = keys;
  lines_saved_ = std::move(keys);
  lines_stored_valid_ = section != nullptr;
  lines_saved_valid_ = true;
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
  // Told here, once per read of the file, not by each reader of the section.
  if (const nlohmann::json* accounts = config_section::Find(doc, "sipAccounts"); accounts && accounts->is_array())
    for (const nlohmann::json& account : *accounts)
      if (const std::string note = SipAccountConfig::TransportNote(account); !note.empty()) LOG(WARNING) << note;
  ConfigurationChannelManager::GetSipCallChannelAssociations(doc, &problems);
  ConfigurationChannelManager::GetToneChannels(doc, &problems);
  ConfigurationChannelManager::GetToneChannelAssociations(doc, &problems);
  ConfigurationChannelManager::GetAutomationRules(doc, &problems);
  ConfigurationChannelManager::GetIntermeshDevices(doc, &problems);
  ConfigurationChannelManager::GetHttpAuthProfiles(doc, &problems);
  StoredMembersLocked(&problems);
  if (const nlohmann::json* name = config_section::Find(doc, "name"); name && !name->is_string()) {
    LOG(WARNING) << "ConfigManager: the saved configuration name is " << name->type_name()
                 << ", not text; the configuration is read without a name";
    ++problems;
  } else if (name) {
    if (const std::string problem = StoredNameProblem(*name); !problem.empty()) {
      LOG(WARNING) << "ConfigManager: the saved " << problem << ", which the API refuses; the configuration is read "
                   << "without a name";
      ++problems;
    }
  }
  if (const nlohmann::json* version = config_section::Find(doc, "version"); version && !StoredVersion(*version)) {
    LOG(WARNING) << "ConfigManager: the saved configuration version " << version->dump()
                 << " is not a whole number from -9223372036854775808 to 9223372036854775807; the configuration is "
                    "read as version 0";
    ++problems;
  }
  if (const nlohmann::json* partial = config_section::Find(doc, "partialReplacement"); partial && !partial->is_boolean()) {
    LOG(WARNING) << "ConfigManager: the saved mark of a failed replacement is " << partial->type_name()
                 << ", not true or false; the configuration is read as a whole one";
    ++problems;
  }
  // Settings that do not convert are read as the defaults: the document that held them is kept aside.
  if (const nlohmann::json* speech = config_section::Find(doc, kSpeechToText)) {
    audio_worker::SpeechToTextSettings settings;
    std::string error;
    if (!orvex::stt::JsonToProto(*speech, &settings, &error)) {
      LOG(WARNING) << "ConfigManager: the saved speech-to-text settings could not be read: " << error
                   << "; the engine starts with the default settings";
      ++problems;
    }
  }
  config_section::Read<ChannelLabelConfig>(doc, "channelLabels", &problems);
  config_section::Read<MeshShareConfig>(doc, "meshShares", &problems);
  config_section::Read<RecordingChannelConfig>(doc, "recordingChannels", &problems);
  ReadMessages<audio_worker::Transcriber>(doc, "transcribers", "ConfigManager: a saved transcriber could not be read: ",
                                          &problems);
  ReadMessages<audio_worker::DuplexStream>(doc, "duplex_streams",
                                           "ConfigManager: a saved duplex stream could not be read: ", &problems,
                                           kStoredJudge);
  ReadMessages<audio_worker::VideoInboundStream>(doc, "video_inbound_streams", VideoWarning("video_inbound_streams"),
                                                 &problems, kStoredJudge);
  ReadMessages<audio_worker::VideoOutboundStream>(doc, "video_outbound_streams",
                                                  VideoWarning("video_outbound_streams"), &problems, kStoredJudge);
  ReadMessages<audio_worker::VideoFile>(doc, "video_files", VideoWarning("video_files"), &problems, kStoredJudge);
  ReadMessages<audio_worker::VideoRecording>(doc, "video_recordings", VideoWarning("video_recordings"), &problems,
                                             kStoredJudge);
  ReadMessages<audio_worker::Webcam>(doc, "webcams", VideoWarning("webcams"), &problems, kStoredJudge);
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
    // What is on disk no longer follows: a later write writes it whole.
    before_.clear();
    members_changed_ = false;
    lines_changed_ = false;
    whole_owed_ = true;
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
  if (!whole_owed_ && snapshot_bytes_ >= journal_from_) {
    std::string error;
    switch (AppendChangeLocked(path, &error)) {
      case Saved::kDone:
        WriteSucceeded(path);
        return true;
      case Saved::kFailed:
        LOG(ERROR) << "ConfigManager: Could not save the change to " << path << kJournalSuffix << ": " << error;
        WriteFailed(error.empty() ? "Could not write " + path + kJournalSuffix : error);
        return false;
      case Saved::kWhole:
        break;
    }
  } else if (!whole_owed_ && !snapshot_digest_.empty()) {
    // A small document is written whole; the journal of its change over the
    // file it replaces, kept beside that file once it is the previous
    // generation, leads from there to this one should this one be damaged.
    JournalBeforeWholeLocked(path);
  }
  return WriteWholeLocked(path, false);
}

bool ConfigurationManager::SpliceByKeys(const char* key, const std::vector<std::string>& saved,
                                        const std::vector<std::string>& stored, config_journal::Change& change) const {
  const nlohmann::json* section = config_section::Find(document_, key);
  if (section == nullptr || !section->is_array() || section->size() != stored.size()) return false;
  const auto [head, tail] = config_journal::CommonEnds(saved, stored);
  const std::size_t removed = saved.size() - head - tail;
  const std::size_t inserted = stored.size() - head - tail;
  if (removed > 0 || inserted > 0) {
    nlohmann::json insert = nlohmann::json::array();
    for (std::size_t i = head; i < head + inserted; ++i) insert.push_back((*section)[i]);
    config_journal::AddSplice(key, head, removed, std::move(insert), change);
  }
  return true;
}

bool ConfigurationManager::ChangeSinceSaveLocked(config_journal::Change& change, bool whole_lists) const {
  for (const auto& [key, before] : before_) {
    config_journal::Diff(key, before ? &*before : nullptr, config_section::Find(document_, key.c_str()), change);
  }
  const auto list = [&](const char* key, bool changed, bool saved_valid, const std::vector<std::string>& saved,
                        bool stored_valid, const std::vector<std::string>& stored) {
    if (!changed || (saved_valid && stored_valid && SpliceByKeys(key, saved, stored, change))) return true;
    if (!whole_lists) return false;
    // The list as it stands, put whole (or dropped).
    if (const nlohmann::json* now = config_section::Find(document_, key)) change.put[key] = *now;
    else change.drop.push_back(key);
    return true;
  };
  return list("partyLineMembers", members_changed_, members_saved_valid_, members_saved_, members_stored_valid_,
              members_stored_) &&
         list("partyLines", lines_changed_, lines_saved_valid_, lines_saved_, lines_stored_valid_, lines_stored_);
}

void ConfigurationManager::JournalBeforeWholeLocked(const std::string& path) const {
  config_journal::Change change;
  ChangeSinceSaveLocked(change, true);
  if (change.empty()) return;
  std::string record;
  try {
    record = config_journal::RecordText(snapshot_digest_, std::move(change));
  } catch (const nlohmann::json::exception& e) {
    LOG(WARNING) << "ConfigManager: Could not write the change of the configuration as a record (" << e.what()
                 << "); the configuration is written whole without it";
    return;
  }
  // An append is left unsynced: the whole write syncs the journal before it replaces the file.
  JournaledFile& store = Store(path);
  std::string error;
  switch (store.append(record, &error, false)) {
    case JournaledFile::Append::kDone:
      return;
    case JournaledFile::Append::kNoJournal:
      if (store.beginJournal(store.snapshotGeneration(), {record}, &error)) return;
      break;
    case JournaledFile::Append::kFailed:
      break;
  }
  LOG(WARNING) << "ConfigManager: Could not keep the change in " << store.journalPath() << " (" << error
               << "); the configuration is written whole without it";
}

ConfigurationManager::Saved ConfigurationManager::AppendChangeLocked(const std::string& path,
                                                                     std::string* error) const {
  config_journal::Change change;
  if (!ChangeSinceSaveLocked(change, false)) return Saved::kWhole;
  if (!change.empty()) {
    std::string record;
    try {
      record = config_journal::RecordText(snapshot_digest_, std::move(change));
    } catch (const nlohmann::json::exception& e) {
      LOG(ERROR) << "ConfigManager: Could not write the change of the configuration: " << e.what();
      return Saved::kWhole;
    }
    switch (Store(path).append(record, error)) {
      case JournaledFile::Append::kDone:
        // A fold in flight starts its new journal with it.
        if (folding_) folding_->since.push_back(std::move(record));
        break;
      case JournaledFile::Append::kNoJournal: {
        // No journal to append to (the first change after a clean stop): the
        // change starts one, so that the journal kept beside this file when
        // the document is written whole leads from it to the new one.
        JournaledFile& store = Store(path);
        if (!store.beginJournal(store.snapshotGeneration(), {record}))
          LOG(WARNING) << "ConfigManager: Could not start " << store.journalPath()
                       << "; the configuration is written whole without it";
        return Saved::kWhole;
      }
      case JournaledFile::Append::kFailed:
        return Saved::kFailed;
    }
  }
  before_.clear();
  members_changed_ = false;
  if (members_stored_valid_) members_saved_ = members_stored_;
  lines_changed_ = false;
  if (lines_stored_valid_) lines_saved_ = lines_stored_;
  // Past half the snapshot's size the journal is folded at once; otherwise
  // after a quiet spell. Either way by the retry thread, beside the saves.
  if (Store(path).journalBytes() > 0) CompactSoon(Store(path).journalBytes() * 2 > snapshot_bytes_);
  return Saved::kDone;
}

bool ConfigurationManager::WriteWholeLocked(const std::string& path, bool fold) const {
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
  JournaledFile& store = Store(path);
  // A fold in flight is overtaken: this write holds all it would.
  folding_.reset();
  std::string error;
  // The document rebuilt over a generation put back: the journal becomes the
  // records that led there from that generation (the journal's own among
  // them), so that, kept beside it, the new file damaged in turn is rebuilt
  // the same way. The generation on disk is not written yet: the journal kept
  // beside it stays as it is until the new file is in place.
  if (!bridged_.empty() && !store.beginJournal(store.snapshotGeneration(), bridged_, &error))
    LOG(WARNING) << "ConfigManager: Could not start " << store.journalPath() << " again (" << error
                 << "); the configuration is written whole without it";
  // The journal says what it becomes, so that, kept beside the previous
  // generation, it leads from there to this snapshot.
  if (store.journalBytes() > 0 && !snapshot_digest_.empty())
    store.append(config_journal::FoldText(snapshot_digest_, JournaledFile::digest(bytes)), nullptr, false);
  const bool journalled = !fold && bytes.size() >= journal_from_;
  bool written = false;
  if (journalled) {
    written = store.compact(bytes, &error);
  } else {
    // The document holds every change now: no journal is left to apply over it.
    written = store.writeWhole(bytes, &error);
  }
  if (!written) {
    LOG(ERROR) << "ConfigManager: Could not write configuration file (" << path << ")";
    WriteFailed(error.empty() ? "Could not write " + path : error);
    // The journal may hold the change's record already: the retry writes the
    // document whole rather than record the same change twice.
    whole_owed_ = true;
    return false;
  }
  snapshot_digest_ = JournaledFile::digest(bytes);
  snapshot_bytes_ = bytes.size();
  whole_owed_ = false;
  bridged_.clear();
  before_.clear();
  members_changed_ = false;
  // Members not saved since the read are as the read found them.
  if (members_stored_valid_) {
    members_saved_ = members_stored_;
    members_saved_valid_ = true;
  }
  lines_changed_ = false;
  if (lines_stored_valid_) {
    lines_saved_ = lines_stored_;
    lines_saved_valid_ = true;
  }
  LOG(INFO) << "ConfigManager: Finished writing configuration file (" << file_name_ << ")";
  WriteSucceeded(path);
  return true;
}

bool ConfigurationManager::FoldJournal() {
  std::lock_guard lock(mutex_);
  const std::string path = DocumentPath();
  if (path.empty() || !store_ || store_->snapshotPath() != path) return true;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(store_->journalPath(), ec))) return true;
  if (!settings_.read()->data.base.persist_configuration || !held_for_.empty() || !write_hold_.empty()) return false;
  if (!save_error_.empty() || !before_.empty() || members_changed_ || lines_changed_ || whole_owed_ || store_->journalBytes() > 0)
    return WriteWholeLocked(path, true);
  return store_->removeJournal();
}

void ConfigurationManager::SetFoldStepHook(std::function<void(FoldStep)> hook) {
  std::lock_guard lock(mutex_);
  fold_step_hook_ = std::move(hook);
}

void ConfigurationManager::SetJournalFrom(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  journal_from_ = bytes;
}

bool ConfigurationManager::ClearConfiguration() const {
  std::lock_guard lock(mutex_);
  const std::string path = DocumentPath();
  if (path.empty()) {
    LOG(ERROR) << "ConfigManager: Could not resolve storage path for " << file_name_;
    return false;
  }
  std::string error;
  // Its changes go with it; the next save writes the document whole.
  if (!Store(path).clear(&error)) {
    LOG(ERROR) << "ConfigManager:: Unable to ClearConfiguration: " << error;
    return false;
  }
  ForgetSavedLocked();
  // A write that failed before is owed no longer: the file now holds what
  // was asked of it. Its retry would write the document back over the
  // emptied file, with no change of what runs, for the next start to restore.
  if (!save_error_.empty()) {
    save_error_.clear();
    LOG(INFO) << "ConfigManager: The configuration file (" << path
              << ") is cleared; the changes it could not save are not written again";
    SystemEventManager::Instance().Clear(kSaveFailedCondition);
  }
  return true;
}

void ConfigurationManager::SetName(std::string name) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard lock(mutex_);
  Put("name", std::move(name));
}

void ConfigurationManager::SetVersion(std::int64_t version) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard lock(mutex_);
  Put("version", version);
}

std::uint64_t ConfigurationManager::Edits() const {
  std::lock_guard lock(mutex_);
  return document_edits_;
}

std::pair<std::string, std::int64_t> ConfigurationManager::GetNameAndVersion() const {
  std::lock_guard lock(mutex_);
  std::pair<std::string, std::int64_t> result;
  if (const nlohmann::json* name = config_section::Find(document_, "name");
      name && name->is_string() && StoredNameProblem(*name).empty())
    result.first = name->get<std::string>();
  if (const nlohmann::json* version = config_section::Find(document_, "version"))
    result.second = StoredVersion(*version).value_or(0);
  return result;
}

void ConfigurationManager::SetPartialReplacement(bool partial) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard lock(mutex_);
  const nlohmann::json* stored = config_section::Find(document_, "partialReplacement");
  // A document that never held a failed replacement stays without the key.
  if (!partial && stored == nullptr) return;
  if (stored != nullptr && stored->is_boolean() && stored->get<bool>() == partial) return;
  Put("partialReplacement", partial);
}

bool ConfigurationManager::PartialReplacement() const {
  std::lock_guard lock(mutex_);
  const nlohmann::json* stored = config_section::Find(document_, "partialReplacement");
  return stored != nullptr && stored->is_boolean() && stored->get<bool>();
}

void ConfigurationManager::Put(const std::string& key, nlohmann::json value) {
  nlohmann::json& document = Document();
  const auto it = document.find(key);
  if (!before_.contains(key))
    before_.emplace(key, it == document.end() ? std::nullopt : std::optional<nlohmann::json>(std::move(*it)));
  document[key] = std::move(value);
}

void ConfigurationManager::PutAll(nlohmann::json sections) {
  for (auto it = sections.begin(); it != sections.end(); ++it) Put(it.key(), std::move(*it));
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

std::vector<InboundChannelAssociationsConfig> ConfigurationManager::GetOutboundRoutes() const {
  std::lock_guard lock(mutex_);
  std::vector<InboundChannelAssociationsConfig> routes =
      ConfigurationChannelManager::GetInboundChannelAssociations(document_);
  const std::vector<ToneChannelAssociationConfig> tones =
      ConfigurationChannelManager::GetToneChannelAssociations(document_);
  // Each section on its own keeps one record per route already.
  if (tones.empty()) return routes;
  for (const ToneChannelAssociationConfig& tone : tones) routes.push_back(tone.AsRoute());
  std::vector<std::string> keys;
  keys.reserve(routes.size());
  for (const InboundChannelAssociationsConfig& route : routes) keys.push_back(route.RouteKey());
  config_section::KeepLastPerId(routes, keys, "inboundChannelAssociations\" and \"toneChannelAssociations", "route",
                                true);
  return routes;
}

void ConfigurationManager::SaveGenerateToneChannels(const std::vector<ToneChannelConfig>& tones,
                                                    const std::vector<ToneChannelAssociationConfig>& associations) {
  std::lock_guard lock(mutex_);
  nlohmann::json sections = nlohmann::json::object();
  ConfigurationChannelManager::SaveToneChannels(sections, tones);
  ConfigurationChannelManager::SaveToneChannelAssociations(sections, associations);
  PutAll(std::move(sections));
}

#define ORVEX_RECORD_SECTION(Record, Get, Save, Reader, Writer)       \
  std::vector<Record> ConfigurationManager::Get() const {             \
    std::lock_guard lock(mutex_);                                     \
    return Reader(document_);                                         \
  }                                                                   \
  void ConfigurationManager::Save(const std::vector<Record>& list) {  \
    std::lock_guard lock(mutex_);                                     \
    nlohmann::json sections = nlohmann::json::object();               \
    Writer(sections, list);                                           \
    PutAll(std::move(sections));                                      \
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
ORVEX_CHANNEL_SECTION(PanelConfigurationConfig, GetPanelConfigurations, SavePanelConfigurationConfigs)
ORVEX_CHANNEL_SECTION(AudioRecorderConfig, GetAudioRecorders, SaveAudioRecorderConfigs)
ORVEX_CHANNEL_SECTION(AudioFilesConfig, GetAudioFiles, SaveAudioFilesConfigs)
ORVEX_CHANNEL_SECTION(SipAccountConfig, GetSipAccounts, SaveSipAccountConfigs)
ORVEX_CHANNEL_SECTION(SipCallChannelAssociationConfig, GetSipCallChannelAssociations,
                      SaveSipCallChannelAssociationConfigs)
ORVEX_CHANNEL_SECTION(AutomationRuleConfig, GetAutomationRules, SaveAutomationRuleConfigs)
ORVEX_CHANNEL_SECTION(IntermeshDeviceConfig, GetIntermeshDevices, SaveIntermeshDeviceConfigs)
#undef ORVEX_CHANNEL_SECTION
#undef ORVEX_RECORD_SECTION

std::vector<HttpAuthProfileConfig> ConfigurationManager::GetHttpAuthProfiles() const {
  std::lock_guard lock(mutex_);
  return ConfigurationChannelManager::GetHttpAuthProfiles(document_);
}

void ConfigurationManager::SaveHttpAuthProfiles(const std::vector<HttpAuthProfileConfig>& list) {
  std::lock_guard lock(mutex_);
  // A stored profile without an id (a hand-edited document's) runs nowhere
  // and no call can name it: it is kept after the profiles given, to be fixed.
  std::vector<HttpAuthProfileConfig> named;
  for (const HttpAuthProfileConfig& profile : list)
    if (!profile.profile_id.empty()) named.push_back(profile);
  nlohmann::json sections = nlohmann::json::object();
  ConfigurationChannelManager::SaveHttpAuthProfiles(sections, named);
  for (const HttpAuthProfileConfig& profile : ConfigurationChannelManager::GetHttpAuthProfiles(document_))
    if (profile.profile_id.empty()) sections["httpAuthProfiles"].push_back(profile.get_json_object());
  PutAll(std::move(sections));
}

#define ORVEX_SMALL_SECTION(Record, Get, Save, key)                                              \
  std::vector<Record> ConfigurationManager::Get() const {                                        \
    std::lock_guard lock(mutex_);                                                                \
    return config_section::Read<Record>(document_, key, nullptr);                                \
  }                                                                                              \
  void ConfigurationManager::Save(const std::vector<Record>& list) {                             \
    std::lock_guard lock(mutex_);                                                                \
    nlohmann::json sections = nlohmann::json::object();                                          \
    config_section::Write(sections, key, list);                                                  \
    PutAll(std::move(sections));                                                                 \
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
    nlohmann::json sections = nlohmann::json::object();                                          \
    config_section::WriteMessages(sections, key, list);                                          \
    PutAll(std::move(sections));                                                                 \
  }

std::vector<PartyLineConfig> ConfigurationManager::GetPartyLines() const {
  std::lock_guard lock(mutex_);
  return ConfigurationChannelManager::GetPartyLines(document_);
}

void ConfigurationManager::SavePartyLineConfigs(const std::vector<PartyLineConfig>& list) {
  std::lock_guard lock(mutex_);
  // The stored lines keep their JSON: a change of one line converts that line, not the plant's thousands.
  std::vector<std::string> keys;
  keys.reserve(list.size());
  for (const auto& line : list) keys.push_back(line.stored_key());
  if (!config_section::WriteKeeping(document_, "partyLines", std::move(keys), lines_stored_, lines_stored_valid_,
                                    [&](std::size_t i) { return list[i].get_json_object(); }))
    return;
  Document();  // counted as a change
  lines_changed_ = true;
}

std::vector<audio_worker::JoinPartyLineRequest> ConfigurationManager::GetPartyLineMembers() const {
  std::lock_guard lock(mutex_);
  return StoredMembersLocked(nullptr);
}

void ConfigurationManager::SavePartyLineMembers(std::vector<audio_worker::JoinPartyLineRequest> list) {
  std::lock_guard lock(mutex_);
  // The stored members keep their JSON: a join converts its one member, not the plant's ten thousand.
  std::vector<std::string> keys;
  keys.reserve(list.size());
  for (const auto& member : list) keys.push_back(proto_equals::DeterministicBytes(member));
  if (!config_section::WriteKeeping(document_, "partyLineMembers", std::move(keys), members_stored_,
                                    members_stored_valid_,
                                    [&](std::size_t i) { return orvex::stt::ProtoToJson(list[i]); }))
    return;
  Document();  // counted as a change
  members_changed_ = true;
  // What was written is what a reading of it gives: the next save's look at
  // the stored members need not parse them back.
  members_ = std::move(list);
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
                      "ConfigManager: a saved duplex stream could not be read: ", kStoredJudge)
ORVEX_MESSAGE_SECTION(VideoInboundStream, GetVideoInboundStreams, SaveVideoInboundStreams, "video_inbound_streams",
                      VideoWarning("video_inbound_streams"), kStoredJudge)
ORVEX_MESSAGE_SECTION(VideoOutboundStream, GetVideoOutboundStreams, SaveVideoOutboundStreams,
                      "video_outbound_streams", VideoWarning("video_outbound_streams"), kStoredJudge)
ORVEX_MESSAGE_SECTION(VideoFile, GetVideoFiles, SaveVideoFiles, "video_files", VideoWarning("video_files"), kStoredJudge)
ORVEX_MESSAGE_SECTION(VideoRecording, GetVideoRecordings, SaveVideoRecordings, "video_recordings",
                      VideoWarning("video_recordings"), kStoredJudge)
ORVEX_MESSAGE_SECTION(Webcam, GetWebcams, SaveWebcams, "webcams", VideoWarning("webcams"), kStoredJudge)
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
  Put(kSpeechToText, orvex::stt::ProtoToJson(stored));
}
