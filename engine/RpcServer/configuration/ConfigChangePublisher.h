#pragma once

// Turns the changes of the running configuration into numbered revisions.
// Successful changing API calls only mark the configuration dirty (the
// ConfigChangeInterceptor); the publisher's thread waits until 100 ms after a
// burst's first mark (also a mark made during the last refresh), so that a
// change is saved within the settle time and one refresh, rebuilds the whole
// running configuration, strips the values that change all the time (levels,
// activity, live status, counters, device statuses, key states, the members a
// party line has now: config_delta::IsLiveField) and publishes a new
// revision only when the deterministic bytes differ. Changes made elsewhere (panels, automation, the
// mesh) bump the configuration's generation (orvex::ConfigurationGeneration);
// the thread wakes every 2 s while someone listens and rebuilds then only
// when the generation moved since its last build, and at the latest 30 s
// after its last build whatever the generation says: a change that neither
// marks nor bumps is published and saved late, never lost. Subscribers get
// every revision in order; the saver stores each new one.
//
// Locks: marking dirty takes only a small wake lock, never the one held
// during a rebuild and a save, so no API call waits for a save. Subscriber
// callbacks run on no lock of the publisher, so a callback may subscribe,
// unsubscribe or stop saving; revisions still reach every subscriber in
// increasing order. The builder and the saver run under the refresh lock and
// must not call the publisher.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace audio_worker {
class GetConfigStreamResponse;
class GetFullConfigurationResponse;
}  // namespace audio_worker

namespace google::protobuf {
class Message;
}

class ConfigChangePublisher {
 public:
  using Snapshot = std::shared_ptr<const audio_worker::GetConfigStreamResponse>;
  using Builder = std::function<void(audio_worker::GetFullConfigurationResponse*)>;
  using Saver = std::function<void(const audio_worker::GetFullConfigurationResponse&)>;
  // The numbers of the configuration's fields that changed since the last
  // save; none (std::nullopt) when that is not known, and everything is to be
  // taken as changed (the first save, a save after a refresh that did not
  // save, a configuration whose bytes could not be told apart by field).
  using ChangedFields = std::optional<std::vector<int>>;
  using FieldSaver =
      std::function<void(const audio_worker::GetFullConfigurationResponse&, const ChangedFields& changed)>;
  using Callback = std::function<void(const Snapshot&)>;

  struct Timing {
    std::chrono::milliseconds settle{100};  // after the first dirty mark of a burst
    std::chrono::milliseconds wake{2000};   // the longest wait while someone listens
    // The longest time between two builds while someone listens, moved or not.
    std::chrono::milliseconds full{30000};
  };

  // The clock the full interval between builds is measured on.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The process-wide publisher.
  static ConfigChangePublisher& Instance();

  ConfigChangePublisher();
  explicit ConfigChangePublisher(Timing timing, Clock clock = &std::chrono::steady_clock::now);
  ~ConfigChangePublisher();
  ConfigChangePublisher(const ConfigChangePublisher&) = delete;
  ConfigChangePublisher& operator=(const ConfigChangePublisher&) = delete;

  // Starts the thread with the builder; a second Start while running drops its builder.
  void Start(Builder builder);
  // Ends the thread and drops the builder.
  void Stop();
  void MarkDirty();
  // MarkDirty when the configuration's generation moved since the last
  // build: a change that only bumped it (an IS-05 activation, an entity's own
  // state) and came after the last periodic build is then part of the last
  // save of a stop.
  void MarkDirtyIfMoved();
  // Replaces the saver; the next refresh calls it even when nothing changed.
  void StartSaving(Saver saver);
  // The same, told with each save which fields changed since the last one.
  void StartSaving(FieldSaver saver);
  // A change of what the saves store that no revision shows (a rule's counts
  // of runs, stripped as live): the next build saves even when the revision
  // is unchanged, so that it is stored by the periodic build at the latest
  // and by the last save of a stop. Costs the caller one atomic store.
  void MarkUnrevisedChange();
  // A last refresh with saving when a change is pending, then no saver.
  void StopSaving();
  // Builds now and saves what changed, returning once the saver has stored
  // it (nothing while a replacement holds the configuration: its release
  // saves): for a change that must be stored before what it guards happens.
  void SaveNow();
  // A refresh without saving; what was pending to be saved is dropped.
  void Rebaseline();
  // While held (a configuration is being replaced), no revision is built,
  // published or saved: Hold waits for a refresh under way to end, and
  // Subscribe hands out the last revision. The last Release marks the
  // configuration dirty, so the result of the replacement comes as one revision.
  void Hold();
  void Release();
  // Refreshes, then registers the callback (replacing one of the same id) and
  // returns the current revision, which the callback is not called for.
  Snapshot Subscribe(std::uint64_t id, Callback callback);
  // After it returns the callback is not running and is not called again
  // (unless called from the callback itself, which then just ends).
  void Unsubscribe(std::uint64_t id);

  // The number of rebuilds so far (tests and benchmarks).
  std::uint64_t builds() const { return builds_.load(); }

  // Clears the live fields wherever they occur in the message.
  static void StripLiveFields(google::protobuf::Message* message);

 private:
  struct Subscriber {
    Callback callback;
    std::atomic<bool> active{true};
  };
  struct Delivery {
    Snapshot snapshot;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
  };

  void Run();
  // Under refresh_mutex_: builds, compares, queues the delivery of a new
  // revision and saves when asked to.
  Snapshot RefreshLocked(bool save_allowed);
  // Hands the queued revisions to their subscribers in order, unless another
  // call (or an outer frame of this thread) is delivering already.
  void Deliver();

  const Timing timing_;
  const Clock clock_;

  // The wake lock: held only to set and test the flags.
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::atomic<bool> dirty_{false};
  // MarkUnrevisedChange since the last save.
  std::atomic<bool> unrevised_{false};
  // When dirty_ was last set from clear (under the wake lock).
  std::chrono::steady_clock::time_point first_mark_{};
  bool running_ = false;
  std::thread thread_;

  // The refresh lock: builder, saver, comparison state and subscribers.
  std::mutex refresh_mutex_;
  // Under refresh_mutex_: saves the last revision with the fields changed since the last save.
  void SaveLocked();

  Builder builder_;
  FieldSaver saver_;
  // The fields changed since the last save; nullopt: all of them.
  ChangedFields unsaved_;
  // Where each field of the last revision lies in last_bytes_ (by number: its
  // start and end); empty when its bytes could not be split by field.
  std::map<int, std::pair<std::size_t, std::size_t>> last_fields_;
  bool save_pending_ = false;
  int held_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Subscriber>> subscribers_;
  std::string last_bytes_;
  Snapshot last_;
  std::uint64_t revision_ = 0;
  // The configuration's generation read just before the last build.
  std::uint64_t built_generation_ = 0;
  bool built_ = false;
  std::chrono::steady_clock::time_point built_at_{};
  std::atomic<std::uint64_t> builds_{0};

  // Revisions waiting for their subscribers, and who is handing them out.
  std::mutex delivery_mutex_;
  std::condition_variable delivered_;
  std::deque<Delivery> deliveries_;
  std::thread::id deliverer_;
  const Subscriber* calling_ = nullptr;
};
