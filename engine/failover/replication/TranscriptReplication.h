#pragma once

// Transcript replication. The serving side: the journal of the transcript
// events this engine kept in the last five minutes, handed out by sequence
// number under an origin that changes whenever the journal starts over, and
// the transcript files of the transcripts folder with the check of a path
// another core asks for. The following side, run by a standby: pulls of the
// active's journal into this engine's backlogs and journal, and copies of
// its transcript files, extended in place as they grow.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "failover/replication/RecordingReplication.h"
#include "intermesh_configuration.pb.h"

namespace orvex::stt {
class PartyLineTranscriptionManager;
class TranscriberManager;
}  // namespace orvex::stt

namespace transcript_replication {

// The system clock in Unix milliseconds.
std::int64_t NowUnixMs();

class Journal {
 public:
  static constexpr std::size_t kMostEntries = 20000;
  static constexpr std::int64_t kLongestKeptMs = 300000;

  // The process-wide journal on the system clock.
  static Journal& Instance();
  // A journal of its own on the given clock (Unix milliseconds).
  explicit Journal(std::function<std::int64_t()> now = NowUnixMs);

  void Keep(const audio_worker::PartyLineTranscriptEvent& event);
  void Keep(const audio_worker::TranscriptEvent& event);
  // A copy of an entry of another journal, numbered anew; dropped when it
  // was kept too long ago, kept from now when it says later than now.
  void Import(const audio_worker::ReplicatedTranscript& entry);
  void Reset();

  std::string Origin() const;
  std::uint64_t Last() const;
  std::size_t Size() const;

  // At most limit entries after `after` for a follower of that origin, and
  // no more than fit in most_bytes encoded (one at least), well under a
  // follower's receive limit; `more` says entries are left. A follower of
  // another origin starts over from the oldest kept entry.
  audio_worker::FetchMeshTranscriptsResponse Since(const std::string& origin, std::uint64_t after,
                                                   std::size_t limit,
                                                   std::size_t most_bytes = recording_replication::kMostListingBytes);
  // Blocks until Since has something for the follower (true), the longest
  // wait has passed or cancelled answers true (false); cancelled is asked at
  // least every 250 ms.
  bool Wait(const std::string& origin, std::uint64_t after, std::int64_t longest_ms,
            const std::function<bool()>& cancelled);

 private:
  void AppendLocked(audio_worker::ReplicatedTranscript entry);
  void TrimLocked(std::int64_t now_ms);

  std::function<std::int64_t()> now_;
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  std::string origin_;
  std::uint64_t last_ = 0;
  std::deque<audio_worker::ReplicatedTranscript> entries_;
};

// Empty when the relative path names a transcript file that may be served,
// else why not: the rule the transcript writer's folders are judged by
// (TranscriptWriter::PathRefusal), so that every file written is copied.
std::string FileRefusal(const std::string& text);
// The transcript file of the folder that the relative path names, or an empty
// path with the reason in error (when given).
std::filesystem::path Resolve(const std::filesystem::path& folder, const std::string& text,
                              std::string* error = nullptr);
// The transcript files of the folder, sorted by path.
std::vector<audio_worker::MeshTranscriptFile> ListFiles(const std::filesystem::path& folder);

// The page of the sorted files that follows `after` (from the first when
// empty), as many as fit in most_bytes encoded (one at least), with `more`
// set when files are left over.
audio_worker::ListMeshTranscriptsResponse ListingPage(
    const std::vector<audio_worker::MeshTranscriptFile>& files, const std::string& after,
    std::size_t most_bytes = recording_replication::kMostListingBytes);

// The follower's position in a remote journal.
struct FollowState {
  // Empty before the first pull.
  std::string origin;
  std::uint64_t last_sequence = 0;
};

// What the follower does with what it pulls: reset when the remote journal
// started over, apply for each new entry in order.
struct Sink {
  std::function<void()> reset;
  std::function<void(audio_worker::ReplicatedTranscript)> apply;
};

struct PullResult {
  bool ok = false;
  // The remote origin was new.
  bool restarted = false;
  // The remote had more entries than it sent.
  bool more = false;
  std::int32_t applied = 0;
  std::string error;
};

// Entries restored into the managers' backlogs (either may be empty) and
// imported into the journal; a reset clears the backlogs and the journal.
Sink LocalSink(std::shared_ptr<orvex::stt::TranscriberManager> transcribers,
               std::shared_ptr<orvex::stt::PartyLineTranscriptionManager> line_transcriptions, Journal& journal);
// One long poll of the active's journal (waiting at most wait_ms, capped at
// 10 s) after the state's position; new entries go to the sink.
PullResult Pull(recording_replication::Stub& stub, std::int32_t core_id, FollowState& state, std::uint32_t wait_ms,
                const Sink& sink, const recording_replication::ContextCallback& on_context);
// Copies the active's transcript files into the folder: missing ones whole,
// shorter ones extended by the bytes they lack. A copy cut short keeps what
// arrived up to its last whole entry (a line; a cue in subtitle files).
recording_replication::ReplicationReport SyncFiles(recording_replication::Stub& stub, std::int32_t core_id,
                                                   const std::filesystem::path& folder, const std::atomic<bool>& stop,
                                                   const recording_replication::ContextCallback& on_context);

}  // namespace transcript_replication
