/*
 * Keeps 32-bit ids unique by recording each one handed out or adopted in one set, guarded by one
 * mutex. The public operations lock once and then use the set or the ...Locked helpers, which must
 * not lock again because std::mutex is not recursive. Whole-event operations hold that lock for
 * the walk over lines and peers, so two events can't interleave while they take ids. A failed walk
 * is not rolled back: ids gained before it stay taken until released.
 */
#include "scheduler/EventIdAllocator.h"

#include "logging/Log.h"
#include "scheduler/EventConfig.h"

namespace orvex {

bool EventIdAllocator::reserveLocked(std::uint32_t id) {
  // The lower bound is enough: kBandLast is the largest 32-bit value, so nothing lies above the
  // band. Zero is refused here too.
  if (id < kBandFirst) return false;
  return taken_.insert(id).second;
}

std::optional<std::uint32_t> EventIdAllocator::allocateLocked() {
  // One round visits each id of the band once, so failing all 268,435,456 tries proves that the
  // whole band is taken.
  for (std::uint64_t tries = 0; tries < kBandSize; ++tries) {
    const std::uint32_t candidate = cursor_;
    // The cursor moves on even past a taken candidate, and a release does not move it back. At
    // 0xFFFFFFFF adding one would overflow to 0, outside the band, so it returns to 0xF0000000.
    cursor_ = candidate == kBandLast ? kBandFirst : candidate + 1;
    if (taken_.insert(candidate).second) return candidate;
  }
  LOG(ERROR) << "the reserved event id band is exhausted";
  return std::nullopt;
}

bool EventIdAllocator::ensureIdLocked(std::uint32_t& id) {
  if (id == 0) {
    const auto fresh = allocateLocked();
    if (!fresh) return false;
    id = *fresh;
    return true;
  }
  if (reserveLocked(id)) return true;
  LOG(WARNING) << "session id " << id << " could not be adopted, issuing a replacement";
  const auto fresh = allocateLocked();
  if (!fresh) return false;
  id = *fresh;
  return true;
}

bool EventIdAllocator::reserve(std::uint32_t id) {
  std::lock_guard hold(mutex_);
  return reserveLocked(id);
}

std::optional<std::uint32_t> EventIdAllocator::allocate() {
  std::lock_guard hold(mutex_);
  return allocateLocked();
}

void EventIdAllocator::release(std::uint32_t id) {
  std::lock_guard hold(mutex_);
  taken_.erase(id);
}

bool EventIdAllocator::holds(std::uint32_t id) const {
  std::lock_guard hold(mutex_);
  return taken_.contains(id);
}

std::size_t EventIdAllocator::inUse() const {
  std::lock_guard hold(mutex_);
  return taken_.size();
}

bool EventIdAllocator::adoptOrAssign(EventConfig& event) {
  std::lock_guard hold(mutex_);
  for (auto& line : event.partyLines) {
    if (!ensureIdLocked(line.partyLineId)) return false;
    for (auto& peer : line.peers) {
      if (!ensureIdLocked(peer.inboundStreamSessionId)) return false;
      if (!ensureIdLocked(peer.outboundStreamSessionId)) return false;
    }
  }
  return true;
}

void EventIdAllocator::adoptHeld(EventConfig& event) {
  std::lock_guard hold(mutex_);
  const auto adopt = [this](std::uint32_t& id) {
    // An id used twice within the event counts as taken the second time: the first use keeps it
    // and the later one becomes zero.
    if (id == 0 || reserveLocked(id)) return;
    LOG(WARNING) << "session id " << id << " could not be adopted, issuing a replacement";
    id = 0;
  };
  for (auto& line : event.partyLines) {
    adopt(line.partyLineId);
    for (auto& peer : line.peers) {
      adopt(peer.inboundStreamSessionId);
      adopt(peer.outboundStreamSessionId);
    }
  }
}

bool EventIdAllocator::assignMissing(EventConfig& event) {
  std::lock_guard hold(mutex_);
  const auto fill = [this](std::uint32_t& id) {
    if (id != 0) return true;
    const auto fresh = allocateLocked();
    if (!fresh) return false;
    id = *fresh;
    return true;
  };
  for (auto& line : event.partyLines) {
    if (!fill(line.partyLineId)) return false;
    for (auto& peer : line.peers)
      if (!fill(peer.inboundStreamSessionId) || !fill(peer.outboundStreamSessionId)) return false;
  }
  return true;
}

void EventIdAllocator::release(const EventConfig& event) {
  std::lock_guard hold(mutex_);
  for (const std::uint32_t id : idsOf(event)) taken_.erase(id);
}

void EventIdAllocator::SetCursorForTesting(std::uint32_t cursor) {
  std::lock_guard hold(mutex_);
  cursor_ = cursor < kBandFirst ? kBandFirst : cursor;
}

std::vector<std::uint32_t> idsOf(const EventConfig& event) {
  std::vector<std::uint32_t> ids;
  for (const auto& line : event.partyLines) {
    if (line.partyLineId != 0) ids.push_back(line.partyLineId);
    for (const auto& peer : line.peers) {
      if (peer.inboundStreamSessionId != 0) ids.push_back(peer.inboundStreamSessionId);
      if (peer.outboundStreamSessionId != 0) ids.push_back(peer.outboundStreamSessionId);
    }
  }
  return ids;
}

}  // namespace orvex
