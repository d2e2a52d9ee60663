#pragma once

// Raising and clearing conditions from a real-time thread (audio, packet,
// media, a forwarding buffer). SystemEventManager writes the log line and runs
// its subscribers under its mutex, so such a thread must not call it: it
// writes each raise or clear into this fixed ring instead, and a shared worker
// thread hands them on to the manager in the order they were written, within
// kDrainInterval. A condition raised and cleared between two hand-overs is
// still raised, logged and cleared, as if the thread had called the manager.
//
// The real-time side (Raise, Clear) never blocks, never takes the manager's
// mutex and does not allocate while a text fits the slot's reserved room. Any
// number of threads may write. When the ring is full the change is parked in
// one of kParkedCells cells instead, the newest change of each condition id
// replacing an older one parked for it, and handed over in its place in the
// order of writing: a burst that fills the ring still leaves every condition
// as it was last written (a clear that came last is never lost, so an alarm
// is not left shown after it ended). Only a change that finds the ring full
// and every cell taken by other ids is dropped and counted; the next
// hand-over says so in the log, once per burst.
//
// The destructor hands over what is still pending on its own thread, so the
// owner's last Clear reaches the manager.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "events/SystemEventManager.h"

class ConditionHandOff {
 public:
  static constexpr std::size_t kDefaultCapacity = 64;
  static constexpr std::chrono::milliseconds kDrainInterval{10};
  // Conditions whose latest change outlasts a full ring.
  static constexpr std::size_t kParkedCells = 4;

  // Who calls Drain: the shared worker, or the owner from a thread of its own
  // that is not real-time.
  enum class DrainedBy { kWorker, kOwner };

  // label names the owner in the log line about dropped changes. capacity is
  // rounded up to a power of two.
  explicit ConditionHandOff(std::string label, std::size_t capacity = kDefaultCapacity,
                            DrainedBy drained_by = DrainedBy::kWorker);
  ~ConditionHandOff();
  ConditionHandOff(const ConditionHandOff&) = delete;
  ConditionHandOff& operator=(const ConditionHandOff&) = delete;

  // False when the ring was full, no cell could park it and the change was dropped.
  bool Raise(std::string_view condition_id, SystemEventManager::Severity severity,
             SystemEventManager::Category category, std::string_view title, std::string_view detail,
             int entity_type = 0, std::uint64_t session_id = 0);
  bool Clear(std::string_view condition_id);

  // Hands every pending change to the manager, oldest first (the worker's
  // call; also the owner's before it goes, and tests'). Not for real-time threads.
  void Drain();

  // Changes dropped since construction.
  std::uint64_t dropped() const { return dropped_total_.load(std::memory_order_relaxed); }
  std::size_t capacity() const { return mask_ + 1; }

 private:
  // One raise or clear, with room reserved in its texts.
  struct Change {
    bool raise = false;
    SystemEventManager::Severity severity = SystemEventManager::Severity::kUnspecified;
    SystemEventManager::Category category = SystemEventManager::Category::kUnspecified;
    int entity_type = 0;
    std::uint64_t session_id = 0;
    std::string condition_id;
    std::string title;
    std::string detail;

    void Reserve();
    // Copies without allocating while the texts fit the reserved room.
    void Set(bool is_raise, SystemEventManager::Severity s, SystemEventManager::Category c, std::string_view id,
             std::string_view t, std::string_view d, int entity, std::uint64_t session);
    // Takes the other's values; the texts are swapped, so both keep reserved room.
    void TakeFrom(Change& other);
  };

  struct Request {
    std::atomic<std::size_t> turn{0};
    Change change;
  };

  // A change that found the ring full, handed over once every change written
  // before it (ring positions below `ticket`) has been.
  struct Parked {
    std::atomic_flag busy;  // a writer or the drain is in the cell
    bool ready = false;
    std::size_t ticket = 0;
    std::uint64_t order = 0;  // among changes parked before the same ring position
    Change change;
  };

  // The slot of the next write position, or none when the ring is full;
  // `at` receives that position either way.
  Request* Claim(std::size_t& at);
  void Publish(Request* request);
  // Parks a change that found the ring full at position `at`; false when every
  // cell holds another id (or is being written).
  bool Park(std::size_t at, bool raise, SystemEventManager::Severity severity, SystemEventManager::Category category,
            std::string_view condition_id, std::string_view title, std::string_view detail, int entity_type,
            std::uint64_t session_id);
  // Hands the oldest parked change due before ring position `before`; false when none is.
  bool HandParked(std::size_t before);
  // Gives the manager the change taken into taken_.
  void HandTaken();

  std::string label_;
  DrainedBy drained_by_;
  std::size_t mask_;
  std::unique_ptr<Request[]> ring_;
  std::unique_ptr<Parked[]> parked_;
  std::atomic<std::size_t> write_at_{0};
  std::atomic<std::uint64_t> parked_count_{0};  // the order of parked changes
  std::size_t read_at_ = 0;  // under drain_mutex_
  std::atomic<std::uint64_t> dropped_pending_{0};
  std::atomic<std::uint64_t> dropped_total_{0};
  std::mutex drain_mutex_;  // never taken by a real-time thread
  // The change being handed over, swapped out of its slot or cell.
  Change taken_;
};
