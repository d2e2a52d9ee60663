#pragma once

// Every scheduled event of this core, keyed by id, each live exactly while its
// window is open. A timer thread loads an event when its window opens and its
// audio interface address is on this host, checkpoints its remaining time
// every 30 s while it is live, and takes it down and forgets it when the
// window ends. Every held event has its file, and a crash marker written
// around each load keeps an event whose load kills the engine from killing it
// again and again. On a failover standby the manager is dormant: it holds the
// active instance's events without running them and refuses changes. Around a
// reinitialise of the whole engine it rebuilds the events that were live.
//
// One mutex guards everything; the store, the id allocator, the materializer
// and the lifecycle listener are called with it held, so none of the callbacks
// may call back into the manager.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scheduler/EventConfig.h"
#include "scheduler/EventIdAllocator.h"
#include "scheduler/EventLifecycleNotice.h"
#include "scheduler/EventMaterializer.h"
#include "scheduler/EventOperationResult.h"
#include "scheduler/EventSnapshot.h"
#include "scheduler/EventStore.h"
#include "scheduler/SchedulerPortRange.h"

class AES67Worker;

namespace audio_worker {
class PrepareEventRequest;
class SetEventResourcesRequest;
}

namespace orvex {

class EventManager {
 public:
  using MonotonicClock = std::chrono::steady_clock;

  // One held event.
  struct ManagedEvent {
    explicit ManagedEvent(EventConfig held) : config(std::move(held)) {}

    EventConfig config;
    bool loaded = false;
    bool rebuildAfterReinitialize = false;
    MonotonicClock::time_point endsAt{};
    MonotonicClock::time_point lastCheckpointAt{};
    // On a standby: the replicated definition the event was staged from.
    std::string replicatedDefinition;
    bool addressWaitLogged = false;
    // What the event counts against kMaxHeldBytes (its file's size, at
    // least kLeastHeldBytes), measured when it was last defined.
    std::size_t heldBytes = 0;
  };

  // The clocks every time of the manager is read from; tests inject their own.
  struct Clocks {
    std::function<std::int64_t()> wall;                    // ms since 1970
    std::function<MonotonicClock::time_point()> monotonic;
  };

  // Listen ports of new events without a port range provider.
  static constexpr SchedulerPortRange kDefaultPortRange{42000, 44000};
  static constexpr std::chrono::seconds kCheckpointInterval{30};
  static constexpr std::chrono::seconds kAddressRetry{1};
  static constexpr std::chrono::milliseconds kMinimumTickGap{10};
  // What clients may make this core hold: the events' files together, each
  // counted as at least kLeastHeldBytes (so at most 4096 events). One 4 MB
  // request can define an event of some 20 MB on disk and more in memory,
  // and nothing else stopped a client repeating it until the host ran out.
  static constexpr std::size_t kMaxHeldBytes = std::size_t{32} * 1024 * 1024;
  static constexpr std::size_t kLeastHeldBytes = 8 * 1024;
  // What the answers that report one event may take (a PrepareEvent's, or a
  // QueryEvents' naming it alone) beside their other fields within the 4 MiB
  // a client receives by default. Each binding is reported with its line's
  // key and a status text, so an event of 3 MB on disk can report in twice
  // that, and its client's own channel refused the answer to a prepare that
  // had been taken.
  static constexpr std::size_t kMaxReportedBytes = std::size_t{3} * 1024 * 1024;

  EventManager(std::shared_ptr<AES67Worker> worker, EventStore store);
  EventManager(std::unique_ptr<EventMaterializer> materializer, EventStore store);
  ~EventManager();
  EventManager(const EventManager&) = delete;
  EventManager& operator=(const EventManager&) = delete;

  void SetPortRangeProvider(std::function<SchedulerPortRange()> provider);
  void SetAddressCheck(std::function<bool(const std::string&)> check);
  void SetLifecycleListener(std::function<void(const EventLifecycleNotice&)> listener);
  // The hooks the running engine left unset (the start-up's wiring check):
  // the port range and the address check always, the lifecycle listener
  // when the engine has automation to tell.
  std::vector<std::string> Unset(bool with_automation) const;
  // Before Start; the timer then plans its waits on these clocks.
  void SetClocksForTesting(Clocks clocks);

  // Reads the stored events back (unless a call before it did) and starts
  // the timer.
  void Start();
  void Stop();
  void TickNow();

  void SetDormant(bool dormant);
  bool Dormant() const;
  std::vector<EventConfig> Replicable();
  void StageReplicated(std::vector<EventConfig> configs);

  void BeginSystemReinitialize();
  void EndSystemReinitialize();
  void ReattachResources();

  EventOperationResult Prepare(const audio_worker::PrepareEventRequest& request);
  EventOperationResult Extend(const std::string& event_id, std::int64_t admin_now_ms, std::int64_t start_ms,
                              std::int64_t duration_s);
  EventOperationResult Cancel(const std::string& event_id);
  EventOperationResult SetResources(const std::string& event_id,
                                    const std::map<std::string, std::vector<EventResourceBinding>>& bindings);
  // The same for a client's request, judged first by the check a Prepare
  // request passes (so that a binding refused there is refused here too); a
  // party line key named again replaces the bindings of its earlier entry.
  EventOperationResult SetResources(const audio_worker::SetEventResourcesRequest& request);
  std::vector<EventSnapshot> Query(const std::vector<std::string>& event_ids);

  // This core's system clock in whole ms since 1970.
  static std::int64_t nowUnixMs();

 private:
  static EventState stateOf(const ManagedEvent& event);
  EventSnapshot snapshotOf(const ManagedEvent& event) const;
  std::string panelPageFor(const ManagedEvent& event) const;
  bool addressReadyLocked(ManagedEvent& event);
  // Why the event could not be built beside the other events it holds: a
  // peer listening on the port and for the source of a peer of another
  // event whose window overlaps its own; empty when none does.
  std::string listenClashLocked(const EventConfig& candidate) const;
  // Why this core can't hold `event`, defined as `bytes` of file, beside the
  // others (kMaxHeldBytes), or report it in one answer (kMaxReportedBytes);
  // empty when it can.
  std::string holdingRefusalLocked(const EventConfig& event, std::size_t bytes) const;
  // The first call of the manager that reads or changes its events, or Start,
  // reads the stored events back: the API answers while the engine restores
  // its stored configuration, before Start, and a change made then would
  // otherwise take a stored event for a new one (its start told again, its
  // file read back beside it as a second event whose ids are taken).
  void recoverLocked();
  void loadLocked(ManagedEvent& event);
  void unloadLocked(ManagedEvent& event);
  // file_replaced: the event's file already holds the event that succeeds it
  // (or is gone already).
  void retireLocked(const std::string& event_id, bool file_replaced = false);
  // Deletes the event's file; false when it stayed. An ending a client asks
  // for is made only once the file is gone: a file left behind would bring
  // the event back, window and all, at the next start.
  bool dropFileLocked(const std::string& event_id);
  void notifyLocked(EventLifecycleNotice::Kind kind, const EventConfig& config, const std::string& reason);
  void notifyEndedLocked(const EventConfig& config, const std::string& reason);
  void rescheduleLocked();
  MonotonicClock::time_point tickLocked();
  void timerLoop();
  // SetResources once the manager serves and holds the event.
  EventOperationResult setResourcesLocked(ManagedEvent& event,
                                          const std::map<std::string, std::vector<EventResourceBinding>>& bindings);
  EventOperationResult reconcileLocked(ManagedEvent& held, EventConfig incoming,
                                       const audio_worker::PrepareEventRequest& request, std::int64_t now_ms);
  // Sets endsAt and lastCheckpointAt of a live event from its window.
  void armLocked(ManagedEvent& event);
  std::int64_t wallNow() const { return clocks_.wall(); }
  MonotonicClock::time_point monotonicNow() const { return clocks_.monotonic(); }

  mutable std::mutex mutex_;
  std::function<SchedulerPortRange()> portRangeProvider_;
  std::function<bool(const std::string&)> addressCheck_;
  std::function<void(const EventLifecycleNotice&)> lifecycleListener_;
  std::map<std::string, ManagedEvent> events_;
  EventIdAllocator ids_;
  std::unique_ptr<EventMaterializer> materializer_;
  EventStore store_;
  std::thread timerThread_;
  std::condition_variable wakeSignal_;
  bool stopping_ = false;
  bool wakeRequested_ = false;
  bool started_ = false;
  bool recovered_ = false;
  bool reinitializing_ = false;
  bool dormant_ = false;
  Clocks clocks_;
};

// Whether two party lines look the same on panels: label, page, categories,
// role ids and the hidden flag.
bool samePanelView(const EventPartyLine& a, const EventPartyLine& b);

}  // namespace orvex
