#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/AudioChannelKey.h"
#include "common/CallGate.h"
#include "speech_to_text.pb.h"
#include "SpeechToText/Transcriber.h"

class AudioChannel;
class AudioChannelManager;

namespace grpc {
class Channel;
}

namespace orvex::stt {

class SpeechModelStore;
class SpeechModelTransfers;
class TransferStop;

// Owner of every transcriber of the engine: validation, add, update, remove,
// start and stop, reconciliation with a wanted list, statuses and the
// engine-wide settings; the single exit of transcripts (subscribers, status
// and keyword listeners, a backlog of the last 5 minutes, the kept hook); and
// the front of the speech-model store (use checks, deletion, copies from
// another core).
class TranscriberManager {
 public:
  struct Dependencies {
    std::shared_ptr<AudioChannelManager> audio_channels;
    std::function<std::uint32_t()> playout_delay_ms;
    std::shared_ptr<SpeechModelStore> model_store;  // empty: a store at the default root
    std::function<void(const audio_worker::SpeechToTextSettings&)> settings_changed;
    std::function<AudioChannel*(const AudioChannelKey&)> find_channel;  // empty: the channel pool's
    // The members the running engine leaves empty: the channels, the
    // playout delay and the settings saver are needed; the model store and
    // the channel finder may stay empty (their defaults above serve).
    std::vector<std::string> Unset() const;
  };

  struct Result {
    audio_worker::AudioActionStatus status = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
    std::string message;
  };

  using PeerChannel = std::function<std::shared_ptr<grpc::Channel>(int core_id, std::string* error)>;
  // Whatever holds speech models: a transcriber, or a party line transcribed
  // with them. The id is what a model's used_by shows, the name what the
  // refusal of its deletion says ("transcriber desk", "party line Stage").
  struct ModelUser {
    std::uint32_t id = 0;
    std::string name;
    std::vector<std::string> models;
  };
  using ModelUsers = std::function<std::vector<ModelUser>()>;
  using TranscriptCallback = std::function<void(const audio_worker::TranscriptEvent&)>;
  using StatusCallback = std::function<void(audio_worker::TypeOfChange, const audio_worker::TranscriberStatus&)>;
  using KeywordCallback = std::function<void(const audio_worker::KeywordHit&)>;

  // The backlog's window, and the most a subscriber may ask for.
  static constexpr std::int64_t kBacklogMs = 300000;
  static constexpr std::int32_t kMaxBacklogSeconds = 300;
  // The most events the backlog keeps of one transcriber and of all, the
  // newest: each subscriber asking for it is handed a copy of it whole.
  static constexpr std::size_t kBacklogPerTranscriber = 2000;
  static constexpr std::size_t kBacklogEntries = 20000;
  // The most transcribers a core holds, running or not, whatever way they
  // come (the API, a configuration, the stored one).
  static constexpr std::size_t kMaxTranscribers = 1024;
  // Why a configuration of that many transcribers is refused; empty when it is not.
  static std::string CountProblem(std::size_t count);

  TranscriberManager(Dependencies dependencies, audio_worker::SpeechToTextSettings settings);
  ~TranscriberManager();
  TranscriberManager(const TranscriberManager&) = delete;
  TranscriberManager& operator=(const TranscriberManager&) = delete;

  std::string Validate(const audio_worker::Transcriber& config) const;
  static bool SameRuntime(const audio_worker::Transcriber& a, const audio_worker::Transcriber& b);
  std::vector<Result> Add(const std::vector<audio_worker::Transcriber>& configs);
  std::vector<Result> Update(const std::vector<audio_worker::Transcriber>& configs);
  std::vector<Result> Remove(const std::vector<std::uint32_t>& ids);
  std::vector<Result> Start(const std::vector<std::uint32_t>& ids);
  std::vector<Result> Stop(const std::vector<std::uint32_t>& ids);
  void ApplyConfig(const std::vector<audio_worker::Transcriber>& wanted);
  std::vector<audio_worker::Transcriber> Configs() const;
  std::vector<audio_worker::TranscriberStatus> Statuses() const;
  // Both lists, taken at one moment: the statuses are those of the
  // configurations, one for one in the same order.
  void List(std::vector<audio_worker::Transcriber>& configs,
            std::vector<audio_worker::TranscriberStatus>& statuses) const;
  std::optional<audio_worker::TranscriberStatus> StatusOf(std::uint32_t id) const;
  bool Has(std::uint32_t id) const;
  void StopAll();
  audio_worker::SpeechToTextSettings Settings() const;
  std::string SetSettings(const audio_worker::SpeechToTextSettings& settings);
  // The one judge of engine-wide settings, whether they come through the API
  // or from the stored configuration: the refusal text, empty when they are
  // acceptable; and the form kept (no GPU this build lacks, nothing reported).
  static std::string SettingsRefusal(const audio_worker::SpeechToTextSettings& settings);
  static audio_worker::SpeechToTextSettings KeptSettings(const audio_worker::SpeechToTextSettings& settings);
  std::int32_t ThreadsFor(std::int32_t transcribers) const;
  std::int32_t RunningLocked() const;
  void NotifyStatus(audio_worker::TypeOfChange change, const audio_worker::TranscriberStatus& status);

  // Transcript events, listeners and backlog.
  void OnEvent(const audio_worker::TranscriptEvent& event);
  void OnKeyword(const audio_worker::KeywordHit& hit);
  std::uint64_t Subscribe(TranscriptCallback callback, std::int32_t backlog_seconds,
                          std::vector<audio_worker::TranscriptEvent>* backlog_out);
  void Unsubscribe(std::uint64_t id);
  std::uint64_t AddStatusListener(StatusCallback callback);
  void RemoveStatusListener(std::uint64_t id);
  std::uint64_t AddKeywordListener(KeywordCallback callback);
  void RemoveKeywordListener(std::uint64_t id);
  void SetKept(TranscriptCallback hook);
  void Restore(const audio_worker::TranscriptEvent& event, std::int64_t unix_ms);
  void ClearBacklog();
  static bool IsFinal(const audio_worker::TranscriptEvent& event);

  // Speech models.
  static std::vector<std::string> ModelsUsed(const audio_worker::Transcriber& config);
  std::vector<audio_worker::SpeechModel> Models() const;
  Result DeleteModel(const std::string& model_id);
  void SetPeerChannel(PeerChannel hook);
  // The users of models besides the configured transcribers (the party
  // lines); replaces the installed hook, empty for none.
  void SetModelUsers(ModelUsers hook);
  // Every user of models: the transcribers by ascending session id, then
  // those of the hook. The one judge of whether a model is in use.
  std::vector<ModelUser> ModelUsersNow() const;
  std::shared_ptr<grpc::Channel> ChannelTo(int core_id, std::string* error) const;
  static bool ParseMeshUrl(const std::string& location, int* core_id, std::string* model_id, std::string* file_name);
  std::string Fetch(const std::string& location, const std::filesystem::path& destination,
                    const std::function<bool(long long, long long)>& progress, TransferStop* stop = nullptr);
  std::string DownloadFromMesh(int core_id, const std::string& model_id, bool overwrite,
                               std::function<void(const audio_worker::SpeechModelTransferProgress&)> progress,
                               std::string* error);

  const std::shared_ptr<SpeechModelStore>& model_store() const { return store_; }
  SpeechModelTransfers& transfers() { return *transfers_; }

  // The wall clock of the backlog (Unix ms) and the clocks handed to new
  // transcribers; tests replace them.
  void UseClocks(std::function<std::int64_t()> unix_ms, TranscriberClock transcriber_clock);

 private:
  TranscriberPtr Make(const audio_worker::Transcriber& config);
  // Makes the transcriber the one whose statuses are told for its session id
  // (the manager lock held).
  void SpeaksLocked(const TranscriberPtr& transcriber);
  // NotifyStatus for a status a transcriber told itself: passed over once
  // another transcriber speaks for its session id, or none does (it was
  // removed or replaced, and another caller may have added one under the id
  // meanwhile).
  void NotifyStatusFrom(const Transcriber* from, const audio_worker::TranscriberStatus& status);
  Result StartLocked(const TranscriberPtr& transcriber);
  TranscriberPtr FindLocked(std::uint32_t id) const;
  // Puts a final event into the backlog at its time (the listener lock held).
  void KeepLocked(std::int64_t when, const audio_worker::TranscriptEvent& event);
  // Drops what is older than the backlog's window, after RestampLocked.
  void EvictLocked(std::int64_t now);
  // Entries kept at a time still to come (the system clock stepped back)
  // are taken as kept now.
  void RestampLocked(std::int64_t now);
  // The transcriber a final event is of.
  static std::uint32_t SessionOf(const audio_worker::TranscriptEvent& event);
  // Takes one entry out of the backlog, with its count.
  void DropLocked(std::deque<std::pair<std::int64_t, audio_worker::TranscriptEvent>>::iterator entry);
  std::int64_t NowMs() const;

  Dependencies dependencies_;
  mutable std::recursive_mutex mutex_;
  std::map<std::uint32_t, TranscriberPtr> transcribers_;
  audio_worker::SpeechToTextSettings settings_;
  // Held by a change of the settings from setting them until they are
  // stored: two callers at once store in the order they set, so what is
  // stored (and read at the next start) is what the core shows.
  std::mutex settings_order_mutex_;
  std::shared_ptr<SpeechModelStore> store_;
  std::unique_ptr<SpeechModelTransfers> transfers_;
  std::uint64_t release_listener_ = 0;
  bool has_release_listener_ = false;
  mutable std::mutex peer_mutex_;
  PeerChannel peer_channel_;
  ModelUsers model_users_;  // under peer_mutex_

  // A listener's callback, called outside listener_mutex_ through a gate
  // that its removal closes: once removed, it is not running and never runs
  // again, so that what it refers to (a stream's writer) may be freed.
  template <typename Callback>
  struct Listener {
    explicit Listener(Callback f) : callback(std::move(f)) {}
    template <typename... Args>
    void Call(const Args&... args) {
      gate.Run([&] { callback(args...); });
    }
    const Callback callback;
    CallGate gate;
  };
  template <typename Callback>
  using Listeners = std::map<std::uint64_t, std::shared_ptr<Listener<Callback>>>;

  // A listener kept in, or taken from, one of the maps below.
  template <typename Callback>
  std::uint64_t AddTo(Listeners<Callback>& listeners, Callback callback);
  template <typename Callback>
  void RemoveFrom(Listeners<Callback>& listeners, std::uint64_t id);
  template <typename Callback>
  std::vector<std::shared_ptr<Listener<Callback>>> CopyLocked(const Listeners<Callback>& listeners) const;
  // Keeps the falling-behind condition of the status and gives the status
  // listeners to tell (the listener lock held).
  std::vector<std::shared_ptr<Listener<StatusCallback>>> NoteStatusLocked(audio_worker::TypeOfChange change,
                                                                         const audio_worker::TranscriberStatus& status);

  mutable std::mutex listener_mutex_;
  Listeners<TranscriptCallback> subscribers_;
  Listeners<StatusCallback> status_listeners_;
  Listeners<KeywordCallback> keyword_listeners_;
  std::uint64_t next_listener_id_ = 1;
  std::deque<std::pair<std::int64_t, audio_worker::TranscriptEvent>> backlog_;
  // The backlog's events of each transcriber.
  std::map<std::uint32_t, std::size_t> backlog_counts_;
  TranscriptCallback kept_;
  std::map<std::uint32_t, bool> behind_;
  // The transcriber whose statuses are told for each session id.
  std::map<std::uint32_t, const Transcriber*> speaking_;

  std::function<std::int64_t()> unix_ms_;
  TranscriberClock transcriber_clock_;
};

}  // namespace orvex::stt
