#pragma once

// Makes this core's transcript of a shared party line complete: each core
// transcribes only its own talkers, so for every other core that exports a
// line this core shares and transcribes, one long-lived call to that core's
// StreamPeerPartyLineTranscripts hands every new event to the local
// party-line transcription, relabelled with the local line id. Only what the
// called core itself transcribed is taken: a segment whose speaker, or a
// status whose reporter, is another core is dropped, so no core can speak for
// another (or for this one) in a transcript. A call that
// breaks resumes after the end of the last final segment received; segments
// that arrive twice are dropped. A standby (no core id) pulls nothing: its
// active's journal already brings it the whole transcript, and once it has
// taken over, a pull drops what that journal brought.
//
// The transcription is reached through a narrow record of three callbacks
// (the lines it transcribes, its ingest of another core's event, and the end
// time it gives a segment); with none of them set nothing is pulled.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "mesh/relays/MeshPullSet.h"

namespace audio_worker {
class MeshState;
class PartyLineTranscriptEvent;
class PartyLineTranscriptionStatus;
}  // namespace audio_worker

class MeshTranscripts {
 public:
  // What the relay needs of the party-line transcription manager.
  struct Transcriptions {
    // One status per line it transcribes (its party_line_id).
    std::function<std::vector<audio_worker::PartyLineTranscriptionStatus>()> statuses;
    // Takes an event of another core.
    std::function<void(const audio_worker::PartyLineTranscriptEvent&)> ingest;
    // A segment's end in Unix ms (its start when it has no end); 0 for a status.
    std::function<std::int64_t(const audio_worker::PartyLineTranscriptEvent&)> end_unix_ms;
    // The final segments it already keeps of a line (as a standby that took
    // over got them from its active's journal): not taken again. Unset, none.
    std::function<std::vector<audio_worker::PartyLineTranscriptEvent>(std::uint32_t line)> kept;
    explicit operator bool() const { return statuses && ingest && end_unix_ms; }
    // The members the running engine leaves empty: all four are needed.
    std::vector<std::string> Unset() const;
  };
  using Hooks = MeshPullSet::Mesh;
  // The final segments one pull has ingested (at most 4000, oldest evicted).
  class SeenSegments {
   public:
    static constexpr std::size_t kLimit = 4000;
    // False for a final segment already seen; partials and statuses are fresh.
    bool Fresh(const audio_worker::PartyLineTranscriptEvent& event);

   private:
    using Key = std::tuple<std::int32_t, std::uint32_t, std::uint64_t, std::int64_t>;
    std::set<Key> seen_;
    std::deque<Key> order_;
  };

  // A call that hears nothing for silence (not even the empty event a quiet
  // line's stream sends) is made again.
  MeshTranscripts(Transcriptions transcriptions, Hooks hooks, std::chrono::milliseconds period = MeshPullSet::kPeriod,
                  std::chrono::milliseconds silence = MeshPullSet::Silence());
  ~MeshTranscripts();
  MeshTranscripts(const MeshTranscripts&) = delete;
  MeshTranscripts& operator=(const MeshTranscripts&) = delete;

  // Every (other core, local line) to pull: the other core exports a party
  // line whose uuid equals the local line's non-empty uuid.
  static std::map<MeshPullSet::Key, std::string> WantedPulls(std::int32_t core_id,
                                                             const audio_worker::MeshState& state,
                                                             const std::map<std::uint32_t, std::string>& lines);
  // (since_unix_ms, backlog_seconds) of a request: from a minute before the
  // position (at least 1), or the last 300 s before anything was received.
  static std::pair<std::int64_t, std::int32_t> ResumeFrom(std::int64_t position);
  // True when a segment was spoken on that core or a status reports that
  // core's transcriber; false for anything else.
  static bool FromCore(const audio_worker::PartyLineTranscriptEvent& event, std::int32_t core);

  // One pass of the worker: the pulls in line with the mesh.
  void Tick();

 private:
  // The final segments taken from one (core, line), kept across its pulls:
  // a pull started again asks for the backlog afresh, and what an earlier
  // pull took would otherwise be filed twice. The pull in progress holds
  // the mutex.
  struct Taken {
    std::mutex mutex;
    SeenSegments seen;
  };
  void PullLoop(MeshPullSet::Pull& pull, std::int32_t core, std::uint32_t line, const std::string& uuid);
  std::shared_ptr<Taken> TakenOf(MeshPullSet::Key key);
  // Forgets the (core, line)s of cores gone from the mesh and lines no longer shared.
  void ForgetTaken(const audio_worker::MeshState& state, const std::map<std::uint32_t, std::string>& shared);

  const Transcriptions transcriptions_;
  const Hooks hooks_;
  const std::chrono::milliseconds silence_;
  std::mutex taken_mutex_;
  std::map<MeshPullSet::Key, std::shared_ptr<Taken>> taken_;
  MeshPullSet pulls_;
};
