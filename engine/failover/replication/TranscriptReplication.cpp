#include "failover/replication/TranscriptReplication.h"


#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <system_error>

#include "common/TimeUnits.h"
#include "failover/replication/RecordingReplication.h"
#include "files/library/AudioLibrary.h"
#include "logging/Log.h"
#include "SpeechToText/PartyLineTranscriptionManager.h"
#include "SpeechToText/TranscriberManager.h"
#include "SpeechToText/TranscriptWriter.h"

namespace transcript_replication {
namespace {

namespace fs = std::filesystem;

constexpr auto kLongestPause = std::chrono::milliseconds(250);
constexpr auto kListDeadline = std::chrono::seconds(20);
// A pull's deadline beyond its wait.
constexpr auto kPullSpare = std::chrono::seconds(10);
constexpr std::uint32_t kLongestPullWaitMs = 10000;
// The deepest folder the listing enters: files at most seven components deep.
constexpr int kDeepestFolder = 5;
// How much of a cut copy is read at a time to find its last whole entry.
constexpr std::uint64_t kEntryScanBytes = 65536;

// Where the last whole entry among the bytes [from, to) of a transcript
// file ends: a writer ends each entry of its subtitle files (SubRip and
// WebVTT cues) with a blank line, and each of its other files' entries with
// a line end. The subtitle sidecar is one JSON document over several lines,
// whole only at its own end: a cut one ends no entry. `from` when those
// bytes end no entry, or can't be read.
std::uint64_t LastEntryEnd(const fs::path& path, const std::string& name, std::uint64_t from, std::uint64_t to) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.ends_with(".time.json")) return from;
  const bool cues = lower.ends_with(".srt") || lower.ends_with(".vtt");
  const std::string end = cues ? "\n\n" : "\n";
  std::ifstream in(path, std::ios::binary);
  for (std::uint64_t high = to; high > from && in;) {
    const std::uint64_t low = high - std::min(high - from, kEntryScanBytes);
    // One byte past the span, so that an end split between two spans is seen.
    const std::uint64_t span_end = std::min(to, high + end.size() - 1);
    std::string bytes(static_cast<std::size_t>(span_end - low), '\0');
    in.seekg(static_cast<std::streamoff>(low));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (static_cast<std::uint64_t>(in.gcount()) != bytes.size()) return from;
    const std::size_t found = bytes.rfind(end);
    if (found != std::string::npos) return low + found + end.size();
    high = low;
  }
  return from;
}

// 16 lower-case hex digits of the process's one generator, seeded on first use.
std::string NewOrigin() {
  static std::mutex mutex;
  static std::mt19937_64 generator;
  static bool seeded = false;
  std::lock_guard hold(mutex);
  if (!seeded) {
    std::random_device device;
    generator.seed(static_cast<std::uint64_t>(device()) ^ static_cast<std::uint64_t>(NowUnixMs()));
    seeded = true;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
  return text;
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
  // Kept "in the future" by an active whose clock runs ahead: this journal
  // keeps it from now, so it leaves the window when its other copies do
  // (the backlogs' restores clamp the same way).
  const std::int64_t now = now_();
  if (entry.kept_unix_ms() <= now) {
    AppendLocked(entry);
    return;
  }
  audio_worker::ReplicatedTranscript clamped = entry;
  clamped.set_kept_unix_ms(now);
  AppendLocked(std::move(clamped));
}

void Journal::Reset() {
  {
    std::lock_guard hold(mutex_);
    entries_.clear();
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
  if (orvex::AgeBetween(now, entry.kept_unix_ms()) > kLongestKeptMs) return;
  entry.set_sequence(++last_);
  entries_.push_back(std::move(entry));
  TrimLocked(now);
  condition_.notify_all();
}

void Journal::TrimLocked(std::int64_t now_ms) {
  while (entries_.size() > kMostEntries) entries_.pop_front();
  // The entries are in the order they came, which is not always the order
  // of their times (an imported journal whose clock stepped back): each one
  // is judged by its own age, not only those in front of a younger one.
  std::erase_if(entries_, [now_ms](const audio_worker::ReplicatedTranscript& entry) {
    return orvex::AgeBetween(now_ms, entry.kept_unix_ms()) > kLongestKeptMs;
  });
}

audio_worker::FetchMeshTranscriptsResponse Journal::Since(const std::string& origin, std::uint64_t after,
                                                          std::size_t limit, std::size_t most_bytes) {
  audio_worker::FetchMeshTranscriptsResponse response;
  std::lock_guard hold(mutex_);
  TrimLocked(now_());
  response.set_origin(origin_);
  std::uint64_t last = last_;
  if (origin == origin_) {
    last = std::min(after, last_);
  } else {
    response.set_restart(true);
    after = 0;
  }
  std::size_t bytes = 0;
  bool all = true;
  for (const auto& entry : entries_) {
    if (entry.sequence() <= after) continue;
    // An entry's encoding in the answer: itself, its tag and its length.
    const std::size_t size = entry.ByteSizeLong() + 6;
    if (static_cast<std::size_t>(response.entries_size()) >= limit ||
        (response.entries_size() > 0 && bytes + size > most_bytes)) {
      response.set_more(true);
      all = false;
      break;
    }
    bytes += size;
    *response.add_entries() = entry;
    last = entry.sequence();
  }
  // A follower given everything still kept holds all there is up to the
  // last number: entries past its position that aged out meanwhile are
  // gone for good, and a position left before them would have its next
  // wait answered at once, again and again, with nothing to send.
  if (all) last = std::max(last, last_);
  response.set_last_sequence(last);
  return response;
}

bool Journal::Wait(const std::string& origin, std::uint64_t after, std::int64_t longest_ms,
                   const std::function<bool()>& cancelled) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(longest_ms);
  std::unique_lock hold(mutex_);
  while (origin == origin_ && after >= last_) {
    if (cancelled && cancelled()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    condition_.wait_for(hold, std::min<std::chrono::steady_clock::duration>(end - now, kLongestPause));
  }
  return true;
}

std::string FileRefusal(const std::string& text) { return orvex::stt::TranscriptWriter::PathRefusal(text); }

fs::path Resolve(const fs::path& folder, const std::string& text, std::string* error) {
  std::string refusal = FileRefusal(text);
  if (refusal.empty() && folder.empty()) refusal = "this core has no transcripts folder";
  if (refusal.empty()) {
    fs::path path = folder;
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
  if (error != nullptr) *error = refusal;
  if (!refusal.empty()) return {};
  return folder / orvex::audiolibrary::FromUtf8(text);
}

std::vector<audio_worker::MeshTranscriptFile> ListFiles(const fs::path& folder) {
  std::vector<audio_worker::MeshTranscriptFile> files;
  recording_replication::VisitPlainFiles(folder, kDeepestFolder, [&](const fs::path& path) {
    const std::string name = orvex::audiolibrary::ToUtf8(path.lexically_relative(folder));
    if (!FileRefusal(name).empty()) return;
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error) return;
    audio_worker::MeshTranscriptFile& file = files.emplace_back();
    file.set_path(name);
    file.set_size(size);
    const auto modified = fs::last_write_time(path, error);
    if (error) return;
    const auto age = fs::file_time_type::clock::now() - modified;
    const auto when =
        std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(age);
    file.set_modified_unix_ms(std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
  });
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  return files;
}

audio_worker::ListMeshTranscriptsResponse ListingPage(const std::vector<audio_worker::MeshTranscriptFile>& files,
                                                      const std::string& after, std::size_t most_bytes) {
  audio_worker::ListMeshTranscriptsResponse page;
  auto next = after.empty() ? files.begin()
                            : std::upper_bound(files.begin(), files.end(), after,
                                               [](const std::string& path, const auto& file) { return path < file.path(); });
  std::size_t bytes = 0;
  next = recording_replication::FillPage(next, files.end(), *page.mutable_files(), bytes, most_bytes);
  page.set_more(next != files.end());
  return page;
}

Sink LocalSink(std::shared_ptr<orvex::stt::TranscriberManager> transcribers,
               std::shared_ptr<orvex::stt::PartyLineTranscriptionManager> line_transcriptions, Journal& journal) {
  Sink sink;
  sink.reset = [transcribers, line_transcriptions, &journal] {
    if (transcribers) transcribers->ClearBacklog();
    if (line_transcriptions) line_transcriptions->ClearBacklog();
    journal.Reset();
  };
  sink.apply = [transcribers, line_transcriptions, &journal](const audio_worker::ReplicatedTranscript& entry) {
    if (entry.has_transcriber()) {
      if (transcribers) transcribers->Restore(entry.transcriber(), entry.kept_unix_ms());
    } else if (entry.has_party_line()) {
      if (line_transcriptions)
        line_transcriptions->Restore(entry.party_line(),
                                     std::max<std::int64_t>(0, orvex::AgeBetween(NowUnixMs(), entry.kept_unix_ms())));
    } else {
      return;
    }
    journal.Import(entry);
  };
  return sink;
}

PullResult Pull(recording_replication::Stub& stub, std::int32_t core_id, FollowState& state, std::uint32_t wait_ms,
                const Sink& sink, const recording_replication::ContextCallback& on_context) {
  PullResult result;
  audio_worker::FetchMeshTranscriptsRequest request;
  request.set_core_id(core_id);
  request.set_origin(state.origin);
  request.set_after_sequence(state.last_sequence);
  request.set_wait_ms(std::min(wait_ms, kLongestPullWaitMs));
  audio_worker::FetchMeshTranscriptsResponse response;
  const grpc::Status status = recording_replication::UnaryCall(
      std::chrono::milliseconds(request.wait_ms()) + kPullSpare, on_context,
      [&](grpc::ClientContext& context) { return stub.FetchMeshTranscripts(&context, request, &response); });
  if (!status.ok()) {
    result.error = status.error_message();
    return result;
  }
  if (response.origin().empty()) {
    result.error = "the active sent no transcript origin";
    return result;
  }
  std::uint64_t taken = state.last_sequence;
  if (response.restart() || response.origin() != state.origin) {
    if (sink.reset) sink.reset();
    state.origin = response.origin();
    state.last_sequence = 0;
    result.restarted = true;
    taken = 0;
  }
  for (const audio_worker::ReplicatedTranscript& entry : response.entries()) {
    if (entry.sequence() <= taken) continue;
    if (sink.apply) sink.apply(entry);
    state.last_sequence = taken = entry.sequence();
    ++result.applied;
  }
  state.last_sequence = std::max(response.last_sequence(), taken);
  result.more = response.more();
  result.ok = true;
  return result;
}

recording_replication::ReplicationReport SyncFiles(recording_replication::Stub& stub, std::int32_t core_id,
                                                   const fs::path& folder, const std::atomic<bool>& stop,
                                                   const recording_replication::ContextCallback& on_context) {
  recording_replication::ReplicationReport report;
  if (folder.empty()) return report;
  // The listing page by page, each after the last path of the one before; an
  // active that pages nothing answers all in one, without `more`.
  std::vector<audio_worker::MeshTranscriptFile> files;
  audio_worker::ListMeshTranscriptsRequest listing_request;
  listing_request.set_core_id(core_id);
  while (!stop.load()) {
    audio_worker::ListMeshTranscriptsResponse listing;
    const grpc::Status listed_status =
        recording_replication::UnaryCall(kListDeadline, on_context, [&](grpc::ClientContext& context) {
          return stub.ListMeshTranscripts(&context, listing_request, &listing);
        });
    if (!listed_status.ok()) {
      report.error = listed_status.error_message();
      return report;
    }
    const bool onward = listing.files_size() > 0 && listing.files().rbegin()->path() > listing_request.after_path();
    for (auto& file : *listing.mutable_files()) files.push_back(std::move(file));
    if (!listing.more() || !onward) break;
    listing_request.set_after_path(files.back().path());
  }
  for (const audio_worker::MeshTranscriptFile& listed : files) {
    if (stop.load()) break;
    std::string refusal;
    const fs::path local = Resolve(folder, listed.path(), &refusal);
    if (local.empty()) {
      LOG(WARNING) << "TranscriptReplication: skipped " << listed.path() << ": " << refusal;
      continue;
    }
    std::error_code error;
    const fs::file_status status = fs::symlink_status(local, error);
    std::uint64_t held = 0;
    if (!error && fs::exists(status)) {
      if (status.type() != fs::file_type::regular) continue;
      held = fs::file_size(local, error);
      if (error || held >= listed.size()) continue;
    } else if (listed.size() == 0) {
      continue;
    }
    fs::create_directories(local.parent_path(), error);
    if (!recording_replication::RoomFor(local.parent_path(), listed.size() - held)) {
      ++report.failed;
      report.error = "not enough free space for " + listed.path();
      continue;
    }
    audio_worker::FetchMeshFileRequest request;
    request.set_core_id(core_id);
    request.set_transcript_path(listed.path());
    std::uint64_t written = 0;
    std::string fetch_error;
    const bool fetched = recording_replication::FetchRange(stub, request, held, listed.size() - held, local, held,
                                                           stop, on_context, written, fetch_error);
    report.bytes += written;
    if (!fetched) {
      // What arrived stays up to its last whole entry, and the next pass
      // extends the file from there: a copy cut mid-entry (the active gone,
      // or a take-over stopping the pass) never ends in half a line or cue,
      // which the new active would otherwise keep as the transcript's end.
      const std::uint64_t kept = LastEntryEnd(local, listed.path(), held, held + written);
      if (kept == 0) {
        fs::remove(local, error);
      } else {
        fs::resize_file(local, kept, error);
      }
      ++report.failed;
      report.error = listed.path() + ": " + fetch_error;
      continue;
    }
    if (listed.modified_unix_ms() > 0) {
      const auto age = std::chrono::milliseconds(NowUnixMs() - listed.modified_unix_ms());
      fs::last_write_time(local,
                          fs::file_time_type::clock::now() -
                              std::chrono::duration_cast<fs::file_time_type::duration>(age),
                          error);
    }
    ++(held == 0 ? report.copied : report.following);
  }
  return report;
}

}  // namespace transcript_replication
