#pragma once

// The process-wide store of the engine's conditions and events. A lasting
// state (a stream without connection, a disk filling up) is a condition,
// raised and later cleared under a path-like id ("host/memory",
// "inbound/7/signal"); a one-off happening is an event noted without an id.
// Every change is numbered, kept in a log of the last 1000 changes, written
// to the engine log and handed to the subscribers (the system event service).
//
// Any thread may call any operation. Subscriber callbacks run on the writer's
// thread with the manager's mutex held: they must only queue, never block on
// a writer and never call back into the manager.
//
// The records are plain types whose numbers are those of system_events.proto
// (severity, category, kind) and shared.proto (entity type), so that every
// subsystem can report without the API's generated code.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class SystemEventManager {
 public:
  // Compared as numbers: at or above a minimum means greater or equal.
  enum class Severity : int { kUnspecified = 0, kInfo = 1, kWarning = 2, kAlarm = 3 };
  // Stored, never interpreted (7 is reserved).
  enum class Category : int {
    kUnspecified = 0,
    kSystem = 1,
    kPtp = 2,
    kStreams = 3,
    kSip = 4,
    kHost = 5,
    kAutomation = 6,
    kBrowser = 8,
    kConfiguration = 9,
    kIntermesh = 10,
    kAutoscale = 11,
  };
  enum class Kind : int {
    kUnspecified = 0,
    kEvent = 1,             // a noted event
    kRaised = 2,            // a condition raised or changed
    kCleared = 3,           // a condition cleared, or dropped below a subscriber's minimum
    kActive = 4,            // a condition as listed in a snapshot
    kSnapshotComplete = 5,  // the end of the snapshot that opens a stream
  };

  // One change; also the stored form of an active condition.
  struct Event {
    std::uint64_t sequence = 0;
    std::string boot_id;
    Kind kind = Kind::kUnspecified;
    Severity severity = Severity::kUnspecified;
    Category category = Category::kUnspecified;
    std::string condition_id;  // empty for events
    std::string title;
    std::string detail;
    std::int64_t timestamp_unix_ms = 0;
    std::int64_t raised_at_unix_ms = 0;
    int entity_type = 0;  // shared.proto EntityType; 0 when none
    std::uint64_t session_id = 0;
  };

  struct SubscribeRequest {
    Severity min_severity = Severity::kUnspecified;
    // With the current boot id, the logged changes after this number come first.
    std::uint64_t replay_after_sequence = 0;
    std::string boot_id;
  };

  using Callback = std::function<void(const Event&)>;

  // The number of changes the log keeps.
  static constexpr std::size_t kLogCapacity = 1000;
  // The most bytes of a title and of a detail kept: a longer text (a client's
  // or a peer's, quoted in a refusal) is kept in part with the count of bytes
  // left out, so that the log of changes holds at most a few MB whatever the
  // texts reported.
  static constexpr std::size_t kTitleBytes = 1024;
  static constexpr std::size_t kDetailBytes = 8192;

  static SystemEventManager& Instance();

  // Raises the condition, or publishes its change when severity, title or
  // detail differ from the active one; an identical raise does nothing.
  void Raise(const std::string& condition_id, Severity severity, Category category, const std::string& title,
             const std::string& detail, int entity_type = 0, std::uint64_t session_id = 0);
  // Clears the condition when it is active.
  void Clear(const std::string& condition_id);
  // Clears every active condition whose id begins with the prefix and is not
  // kept, one change each, in id order. With `owned`, only the ids it owns:
  // a family whose ids another writer shares (a stream's own concealment
  // among the health monitor's forwarding ids) is told apart as the sweep
  // reads the store, so a raise of the other writer's never falls between.
  void ClearAllExcept(const std::string& prefix, const std::set<std::string>& keep,
                      const std::function<bool(const std::string&)>& owned = {});
  bool IsActive(const std::string& condition_id) const;
  void Note(Severity severity, Category category, const std::string& title, const std::string& detail,
            int entity_type = 0, std::uint64_t session_id = 0);

  // Registers (or replaces) the subscriber and returns what it must send
  // before anything the callback delivers: the replay, the snapshot of the
  // active conditions and the end marker.
  std::vector<Event> Subscribe(std::int64_t subscriber_id, const SubscribeRequest& request, Callback callback);
  // After it returns the callback is not running and is never called again.
  void Unsubscribe(std::int64_t subscriber_id);

  // The active conditions at or above the minimum (kind ACTIVE, severity
  // descending, then oldest raise first); the counter through sequence.
  std::vector<Event> Active(Severity min_severity, std::uint64_t* sequence = nullptr) const;
  // The newest `limit` logged changes at or above the minimum (all when 0), oldest first.
  std::vector<Event> Recent(Severity min_severity, unsigned limit) const;
  std::string BootId() const;

  // Tests: forget every condition, change, subscriber and the counter, and
  // read the wall clock from `unix_ms` (the system clock when empty).
  void ResetForTesting(std::function<std::int64_t()> unix_ms = {});

 private:
  SystemEventManager();

  // key: the condition's id as its writer gave it, under which it is active.
  void Publish(Event event, Severity previous, const std::string& key);
  static void Log(const Event& event);
  std::int64_t NowUnixMs() const;
  std::vector<Event> ActiveLocked(Severity min_severity) const;

  struct Subscriber {
    Severity min_severity = Severity::kUnspecified;
    Callback callback;
  };

  mutable std::mutex mutex_;
  std::string boot_id_;
  std::uint64_t sequence_ = 0;
  std::map<std::string, Event> active_;
  std::deque<Event> log_;
  std::map<std::int64_t, Subscriber> subscribers_;
  std::function<std::int64_t()> unix_ms_;
};
