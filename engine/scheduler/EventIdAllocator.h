#pragma once

// The ids of scheduled events' party lines and peer streams, from the band
// 0xF0000000 to 0xFFFFFFFF that the rest of the engine recognises as event
// owned. Party line ids and stream session ids share one set, so no id is
// handed out twice. Ids come from a moving cursor that wraps within the band.
// Nothing is stored: the ids live in the event records and are adopted again
// when events are read back or replicated. Operations named ...Locked expect
// the allocator's mutex held; the others take it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

namespace orvex {

struct EventConfig;

class EventIdAllocator {
 public:
  static constexpr std::uint32_t kBandFirst = 0xF0000000u;
  static constexpr std::uint32_t kBandLast = 0xFFFFFFFFu;
  static constexpr std::uint64_t kBandSize = std::uint64_t{kBandLast} - kBandFirst + 1;

  bool reserveLocked(std::uint32_t id);
  std::optional<std::uint32_t> allocateLocked();
  // Gives a zero id a new one, adopts a free id of the band, replaces any
  // other; true when the id is now a taken id of the band.
  bool ensureIdLocked(std::uint32_t& id);

  bool reserve(std::uint32_t id);
  std::optional<std::uint32_t> allocate();
  void release(std::uint32_t id);
  bool holds(std::uint32_t id) const;
  std::size_t inUse() const;

  // Every id of the event taken (adopted, or replaced when it can't be).
  bool adoptOrAssign(EventConfig& event);
  // Every id the event holds taken where it is free; one that isn't (another
  // event holds it, or it lies outside the band) becomes zero, for
  // assignMissing to replace. Zero ids stay zero.
  void adoptHeld(EventConfig& event);
  // Every zero id of the event given a new one; other ids are left as they are.
  bool assignMissing(EventConfig& event);
  void release(const EventConfig& event);

  // Moves the cursor (tests of the wrap at the top of the band).
  void SetCursorForTesting(std::uint32_t cursor);


 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::uint32_t> taken_;
  std::uint32_t cursor_ = kBandFirst;
};

// The non-zero ids of an event: per party line its id, then its peers'
// inbound and outbound session ids.
std::vector<std::uint32_t> idsOf(const EventConfig& event);

}  // namespace orvex
