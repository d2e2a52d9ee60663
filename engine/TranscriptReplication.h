#pragma once

// The serving side of transcript replication: the journal of the transcript
// events this engine kept in the last five minutes, handed out by sequence
// number under an origin that changes whenever the journal starts over, and
// the transcript files of the transcripts folder with the check of a path
// another core asks for.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "intermesh_configuration.pb.h"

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
  // was kept too long ago.
  void Import(const audio_worker::ReplicatedTranscript& entry);
  void Reset();

  std::string Origin() const;
  std::uint64_t Last() const;
  std::size_t Size() const;

  // At most limit entries after `after` for a follower of that origin; a
  // follower of another origin starts over from the oldest kept entry.
  audio_worker::FetchMeshTranscriptsResponse Since(const std::string& origin, std::uint64_t after,
                                                   std::size_t limit);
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
// else why not.
std::string FileRefusal(const std::string& text);
// The transcript file of the folder that the relative path names, or an empty
// path with the reason in error (when given).
std::filesystem::path Resolve(const std::filesystem::path& folder, const std::string& text,
                              std::string* error = nullptr);
// The transcript files of the folder, sorted by path.
std::vector<audio_worker::MeshTranscriptFile> ListFiles(const std::filesystem::path& folder);

}  // namespace transcript_replication
