#pragma once

// The live transcription of party lines. For every line whose transcription
// is on, one gated transcriber per local talker channel: open while the
// channel is a talk member of the line, closed when it leaves, dropped after
// two minutes without talking. Segments come back named for their speaker,
// are kept for late subscribers (the last 300 s, 2000 per line), written to
// the line's transcript file under "party-lines/" and handed to listeners,
// with one status per line. Events of the same line transcribed on other
// cores come in through Ingest.
//
// Threads: a reconcile thread (a pass at least once a second and at once
// after a poke), the talker transcribers' own threads (their callbacks),
// callers of the operations, and short detached threads that stop a
// transcriber whose talker went while it started (the destructor waits for
// them to end). Transcribers are started
// and stopped, and events published, only with no lock of this class held.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/AudioChannelKey.h"
#include "partyline.pb.h"
#include "SpeechToText/TranscriptNameClaim.h"
#include "SpeechToText/Transcriber.h"

class AudioChannel;
class AudioChannelManager;
class PartyLineManager;

namespace orvex::stt {

class SpeechModelStore;
class TranscriptWriter;

class PartyLineTranscriptionManager {
 public:
  using Listener = std::function<void(const audio_worker::PartyLineTranscriptEvent&)>;

  // The longest backlog kept, and the most entries kept per line.
  static constexpr int kBacklogSeconds = 300;
  static constexpr std::size_t kBacklogEntries = 2000;
  // A talker silent for longer than this loses its transcriber.
  static constexpr std::int64_t kTalkerIdleNs = 120'000'000'000;
  // Talker transcribers count up from here, clear of configured transcribers.
  static constexpr std::uint32_t kFirstTalkerSessionId = 1u << 30;

  // Each member may be empty; the manager then does without it.
  struct Dependencies {
    std::shared_ptr<PartyLineManager> party_lines;
    std::shared_ptr<SpeechModelStore> model_store;
    std::function<AudioChannel*(const AudioChannelKey&)> find_channel;
    std::function<std::uint32_t()> playout_delay_ms;
    std::function<audio_worker::AudioChannel(const AudioChannelKey&)> describe_channel;
    std::function<std::string(std::uint32_t party_line_id, const AudioChannelKey&)> speaker_name;
    std::function<std::int32_t()> core_id;
    // True for talk members that stand for talkers on another core; empty:
    // PartyLine::IsMeshMember decides.
    std::function<bool(const AudioChannelKey&)> is_remote_member;
    // When given, a released channel is let go by every talker transcriber
    // at once (the slot may be claimed by another stream next).
    std::shared_ptr<AudioChannelManager> audio_channels;
    // The members the running engine leaves empty: all are needed except
    // is_remote_member, which may stay empty (the party line decides).
    std::vector<std::string> Unset() const;
  };

  // The steady clock of talkers and backlog, and the clocks of the talker
  // transcribers; empty members keep the real ones. Tests step them.
  struct Clocks {
    std::function<std::int64_t()> steady_ns;
    TranscriberClock transcriber;
  };

  explicit PartyLineTranscriptionManager(Dependencies dependencies, Clocks clocks = {});
  ~PartyLineTranscriptionManager();
  PartyLineTranscriptionManager(const PartyLineTranscriptionManager&) = delete;
  PartyLineTranscriptionManager& operator=(const PartyLineTranscriptionManager&) = delete;

  // The refusal of a line's settings, empty when they are usable.
  static std::string Validate(const audio_worker::PartyLineTranscription& settings, const SpeechModelStore* store);
  // The transcriber configuration of one talker of a line.
  static audio_worker::Transcriber TalkerConfig(const audio_worker::PartyLineTranscription& settings,
                                                std::uint32_t session_id, const std::string& name,
                                                const audio_worker::AudioChannel& channel);

  // Sets or replaces a line's settings; disabled settings remove the line
  // (those that name a model are kept for ConfiguredSettings only).
  void Configure(std::uint32_t party_line_id, const audio_worker::PartyLineTranscription& settings);
  // Removes the line and drops its backlog.
  void Forget(std::uint32_t party_line_id);
  // Removes every line (a full teardown), telling each its off; backlogs
  // and listeners stay.
  void Clear();
  audio_worker::PartyLineTranscription Settings(std::uint32_t party_line_id) const;
  // The settings of every configured line by line id, for a reader of every line.
  std::map<std::uint32_t, audio_worker::PartyLineTranscription> AllSettings() const;
  // What each line is configured with, as it is listed and stored: the
  // running lines' settings and those of the lines switched off that still
  // name a model, so that switching one on later needs only `enabled`.
  std::map<std::uint32_t, audio_worker::PartyLineTranscription> ConfiguredSettings() const;
  bool Enabled(std::uint32_t party_line_id) const;
  // The id this core's statuses carry (0 without a mesh id).
  std::int32_t CoreId() const;
  // One per configured line, ascending line id.
  std::vector<audio_worker::PartyLineTranscriptionStatus> Statuses() const;
  void Poke();

  // Events, listeners and backlog.
  std::uint64_t AddListener(Listener listener);
  void RemoveListener(std::uint64_t id);
  void Publish(const audio_worker::PartyLineTranscriptEvent& event);
  // Called with every kept event (the replication journal).
  void SetKept(Listener hook);
  void Keep(std::uint32_t party_line_id, const audio_worker::PartyLineTranscriptEvent& event);
  // A final segment kept elsewhere age_ms ago (a standby's copy).
  void Restore(const audio_worker::PartyLineTranscriptEvent& event, std::int64_t age_ms);
  void ClearBacklog();
  // The line's kept events of the last min(seconds, 300) seconds, oldest first.
  std::vector<audio_worker::PartyLineTranscriptEvent> Backlog(std::uint32_t party_line_id, int seconds) const;
  // The line's kept segments that end after since_unix_ms, oldest first.
  std::vector<audio_worker::PartyLineTranscriptEvent> BacklogSince(std::uint32_t party_line_id,
                                                                    std::int64_t since_unix_ms) const;
  static std::int64_t EndUnixMs(const audio_worker::PartyLineTranscriptEvent& event);
  // An event transcribed on another core (the mesh relay).
  void Ingest(const audio_worker::PartyLineTranscriptEvent& event);
  static bool SavesIngested(const audio_worker::PartyLineTranscriptEvent& event, std::int32_t core_id);
  static audio_worker::TranscriptSegment Attributed(const audio_worker::TranscriptSegment& segment,
                                                    const std::string& speaker);

 private:
  friend class PartyLineTranscriptionProbe;  // the tests' view of the talkers

  struct Talker {
    AudioChannelKey key;
    std::string speaker;
    std::shared_ptr<Transcriber> transcriber;
    bool talking = false;
    bool falling_behind = false;
    std::string error;
    std::int64_t last_seen_ns = 0;
  };
  using TalkerPtr = std::shared_ptr<Talker>;

  struct Line {
    audio_worker::PartyLineTranscription settings;
    std::string error;
    std::map<AudioChannelKey, TalkerPtr> talkers;
    std::unique_ptr<TranscriptWriter> writer;
    TranscriptNameClaim folder_name;  // the writer's folder below "party-lines", held with it
    audio_worker::PartyLineTranscriptionStatus published;
    bool has_published = false;
    // The last pass found the line's error (its model unusable, say).
    bool had_error = false;
  };

  struct Start {
    std::uint32_t party_line_id = 0;
    TalkerPtr talker;
    audio_worker::Transcriber config;
  };

  struct Kept {
    std::int64_t at_ns = 0;
    audio_worker::PartyLineTranscriptEvent event;
  };

  void Run();
  void Reconcile();
  // Clear's work; tell: each line's off is published.
  void EndEveryLine(bool tell);
  // The event that tells a line's transcription is off.
  audio_worker::PartyLineTranscriptEvent Off(std::uint32_t party_line_id) const;
  // Configure's change of the line, under mutex_; the talkers it ends go to moved.
  void ConfigureLocked(std::uint32_t party_line_id, const audio_worker::PartyLineTranscription& settings,
                       std::vector<TalkerPtr>& moved);
  // Pokes when the line has transcription on.
  void PokeFor(std::uint32_t party_line_id);
  audio_worker::PartyLineTranscriptionStatus StatusLocked(std::uint32_t party_line_id, const Line& line) const;
  std::vector<audio_worker::PartyLineTranscriptEvent> StatusChangesLocked();
  void OnTalkerStatus(std::uint32_t party_line_id, const std::weak_ptr<Talker>& talker,
                      const audio_worker::TranscriberStatus& status);
  void OnSegment(std::uint32_t party_line_id, const Talker& talker, const audio_worker::TranscriptSegment& segment);
  void WriteToFile(std::uint32_t party_line_id, const audio_worker::PartyLineTranscriptSegment& segment);
  void StartTalker(Start start);
  void KeepAt(std::uint32_t party_line_id, std::int64_t at_ns, const audio_worker::PartyLineTranscriptEvent& event);
  std::int64_t SteadyNs() const;

  Dependencies dependencies_;
  Clocks clocks_;

  // Taken before mutex_ by whoever judges a line's status and tells it (a
  // pass, a change of the line's settings), and held until it is told: the
  // statuses of a line go out in the order they were judged, so one judged
  // before a line went off is never told after its off.
  std::mutex status_order_mutex_;
  mutable std::mutex mutex_;  // lines and every Line and Talker field
  std::map<std::uint32_t, Line> lines_;
  // The settings of lines switched off that name a model; nothing runs for them.
  std::map<std::uint32_t, audio_worker::PartyLineTranscription> off_lines_;
  std::uint32_t next_session_id_ = kFirstTalkerSessionId;

  mutable std::mutex backlog_mutex_;
  std::map<std::uint32_t, std::deque<Kept>> backlog_;
  Listener kept_;

  mutable std::mutex listener_mutex_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_listener_id_ = 1;

  std::mutex reconcile_mutex_;
  std::condition_variable reconcile_wake_;
  bool poked_ = false;
  // The lines with transcription on, whose member changes wake the pass.
  std::set<std::uint32_t> watched_;
  bool stopping_ = false;
  std::thread reconcile_;
  std::uint64_t membership_subscription_ = 0;
  std::uint64_t release_listener_ = 0;
  std::mutex transcribers_mutex_;  // every talker transcriber made, for channel releases
  std::vector<std::weak_ptr<Transcriber>> transcribers_;
  // The detached stoppers still running: their transcribers call back into
  // this manager until stopped, so the destructor waits for none left.
  std::mutex stoppers_mutex_;
  std::condition_variable stoppers_done_;
  int stoppers_ = 0;
};

}  // namespace orvex::stt
