/*
 * Keeps recent transcript events in an in-memory journal that a remote reader can page through,
 * and checks and lists the transcript files that can be asked for by name. Each kept entry gets
 * the next sequence number under the journal's origin. A reader passes back the origin and
 * sequence it last received: Wait blocks until there is something newer, and Since returns what
 * follows, or starts over when the origin differs. One mutex covers entries, origin and counter.
 * Listing and resolving files share one name check.
 */
#include "TranscriptReplication.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <random>
#include <system_error>

#include "RecordingReplication.h"
#include "RpcServer/AudioLibrary.h"
#include "system/TarGz.h"

namespace transcript_replication {
namespace {

namespace fs = std::filesystem;

// Longest single sleep in Wait. A cancel does not signal the condition, so this bounds how late it
// is noticed.
constexpr auto kLongestPause = std::chrono::milliseconds(250);
constexpr std::size_t kMostComponents = 7;
// The deepest folder the listing enters: files at most seven components deep.
constexpr int kDeepestFolder = 5;

// 16 lower-case hex digits of the process's one generator, seeded on first use.
std::string NewOrigin() {
  static std::mutex mutex;
  static std::mt19937_64 generator;
  static bool seeded = false;
  std::lock_guard hold(mutex);
  if (!seeded) {
    std::random_device device;
    // The clock is mixed in because the standard lets random_device repeat its values from run to
    // run.
    generator.seed(static_cast<std::uint64_t>(device()) ^ static_cast<std::uint64_t>(NowUnixMs()));
    seeded = true;
  }
  // Sixteen digits and the terminator; zero padding keeps the length fixed for small values.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
  return text;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Journal& Journal::Instance() {
  static Journal journal;
  return journal;
}

Journal::Journal(std::function<std::int64_t()> now) : now_(std::move(now)), origin_(NewOrigin()) {}

void Journal::Keep(const audio_worker::PartyLineTranscriptEvent& event) {
  audio_worker::ReplicatedTranscript entry;
  entry.set_kept_unix_ms(now_());
  *entry.mutable_party_line() = event;
  std::lock_guard hold(mutex_);
  AppendLocked(std::move(entry));
}

void Journal::Keep(const audio_worker::TranscriptEvent& event) {
  audio_worker::ReplicatedTranscript entry;
  entry.set_kept_unix_ms(now_());
  *entry.mutable_transcriber() = event;
  std::lock_guard hold(mutex_);
  AppendLocked(std::move(entry));
}

void Journal::Import(const audio_worker::ReplicatedTranscript& entry) {
  std::lock_guard hold(mutex_);
  // The entry keeps its original kept time, so it ages from then and not from the import, but its
  // sequence is replaced by one of this journal.
  AppendLocked(entry);
}

void Journal::Reset() {
  {
    std::lock_guard hold(mutex_);
    entries_.clear();
    // Numbering starts again at 0, so the origin has to change with it: a reader at sequence 40 of
    // the old origin gets a restart instead of waiting for number 41.
    origin_ = NewOrigin();
    last_ = 0;
  }
  condition_.notify_all();
}

std::string Journal::Origin() const {
  std::lock_guard hold(mutex_);
  return origin_;
}

std::uint64_t Journal::Last() const {
  std::lock_guard hold(mutex_);
  return last_;
}

std::size_t Journal::Size() const {
  std::lock_guard hold(mutex_);
  return entries_.size();
}

void Journal::AppendLocked(audio_worker::ReplicatedTranscript entry) {
  const std::int64_t now = now_();
  // An entry already too old is dropped before it takes a sequence number or wakes a waiter.
  if (now - entry.kept_unix_ms() > kLongestKeptMs) return;
  entry.set_sequence(++last_);
  entries_.push_back(std::move(entry));
  TrimLocked(now);
  condition_.notify_all();
}

void Journal::TrimLocked(std::int64_t now_ms) {
  while (!entries_.empty() &&
         (entries_.size() > kMostEntries || now_ms - entries_.front().kept_unix_ms() > kLongestKeptMs))
    entries_.pop_front();
}

audio_worker::FetchMeshTranscriptsResponse Journal::Since(const std::string& origin, std::uint64_t after,
                                                          std::size_t limit) {
  audio_worker::FetchMeshTranscriptsResponse response;
  std::lock_guard hold(mutex_);
  TrimLocked(now_());
  response.set_origin(origin_);
  std::uint64_t last = last_;
  if (origin == origin_) {
    // A position beyond the newest entry is pulled back: after 50 with last_ at 12 returns no
    // entries and reports 12.
    last = std::min(after, last_);
  } else {
    response.set_restart(true);
    // Sequences start at 1, so 0 lets through whatever is still kept.
    after = 0;
  }
  for (const auto& entry : entries_) {
    if (entry.sequence() <= after) continue;
    // With a limit of 2 and entries 5, 6 and 7 after 4, the reader gets 5 and 6, more is set and
    // the last sequence is 6, so its next call starts at 7.
    if (static_cast<std::size_t>(response.entries_size()) >= limit) {
      response.set_more(true);
      break;
    }
    *response.add_entries() = entry;
    last = entry.sequence();
  }
  response.set_last_sequence(last);
  return response;
}

bool Journal::Wait(const std::string& origin, std::uint64_t after, std::int64_t longest_ms,
                   const std::function<bool()>& cancelled) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(longest_ms);
  std::unique_lock hold(mutex_);
  // A foreign origin ends the wait at once, since Since has a restart to deliver. The loop also
  // absorbs wake-ups that bring nothing new for this reader.
  while (origin == origin_ && after >= last_) {
    // The callback runs with the journal locked, so it has to return quickly: appends wait for it.
    if (cancelled && cancelled()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    condition_.wait_for(hold, std::min<std::chrono::steady_clock::duration>(end - now, kLongestPause));
  }
  return true;
}

std::string FileRefusal(const std::string& text) {
  std::string normal;
  std::string error;
  if (!orvex::targz::SafeRelativePath(text, normal, error) || normal.empty())
    return error.empty() ? "the transcript path isn't plain" : error;
  // Only the normalized spelling is accepted, so a file can't be asked for under a second name.
  if (normal != text) return "the transcript path isn't plain";
  std::size_t count = 0;
  std::size_t start = 0;
  std::string last;
  while (true) {
    const std::size_t slash = text.find('/', start);
    const std::string part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Refuses empty parts, as in "a//b.txt", and names starting with a dot, which covers hidden
    // files and "..".
    if (part.empty() || part.front() == '.') return "the transcript path isn't plain";
    if (++count > kMostComponents) return "the transcript path is too deep";
    last = part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Only this copy of the file name is lowered, so "Talk.SRT" passes and the path itself keeps its
  // case.
  std::transform(last.begin(), last.end(), last.begin(), [](unsigned char c) { return std::tolower(c); });
  // The long suffix is spelled out so that "talk.srt.time.json" passes while a plain "notes.json"
  // does not.
  for (const char* suffix : {".txt", ".jsonl", ".srt", ".vtt", ".srt.time.json"})
    if (EndsWith(last, suffix)) return {};
  return "that isn't a transcript file";
}

fs::path Resolve(const fs::path& folder, const std::string& text, std::string* error) {
  std::string refusal = FileRefusal(text);
  if (refusal.empty() && folder.empty()) refusal = "this core has no transcripts folder";
  if (refusal.empty()) {
    fs::path path = folder;
    // Checks each component below the folder, the file included, without following links. A
    // component whose status can't be read is no refusal, so the returned path need not exist.
    for (const fs::path& part : orvex::audiolibrary::FromUtf8(text)) {
      path /= part;
      std::error_code status_error;
      const auto status = fs::symlink_status(path, status_error);
      if (!status_error && status.type() == fs::file_type::symlink) {
        refusal = "the transcript path goes through a link";
        break;
      }
    }
  }
  // Written on success too, where it clears an earlier text.
  if (error != nullptr) *error = refusal;
  if (!refusal.empty()) return {};
  return folder / orvex::audiolibrary::FromUtf8(text);
}

std::vector<audio_worker::MeshTranscriptFile> ListFiles(const fs::path& folder) {
  std::vector<audio_worker::MeshTranscriptFile> files;
  recording_replication::VisitPlainFiles(folder, kDeepestFolder, [&](const fs::path& path) {
    const std::string name = orvex::audiolibrary::ToUtf8(path.lexically_relative(folder));
    // The name goes through the check Resolve uses, so no file is listed that Resolve would refuse
    // by name.
    if (!FileRefusal(name).empty()) return;
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) return;
    audio_worker::MeshTranscriptFile& file = files.emplace_back();
    file.set_path(name);
    file.set_size(size);
    const auto modified = fs::last_write_time(path, error);
    // The file is already in the list here, so it stays with its size but without a modification
    // time.
    if (error) return;
    // The file clock may count from another epoch than the system clock, so the time is carried
    // over as an age: a file changed 10 s ago becomes system now minus 10 s.
    const auto age = fs::file_time_type::clock::now() - modified;
    const auto when =
        std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
    file.set_modified_unix_ms(std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
  });
  // Directory order is unspecified; sorting by path makes the listing repeatable.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  return files;
}

}  // namespace transcript_replication
