/*
 * Stores capacities by party line and splits a capacity into parts numbered from 0.
 */
#include "MeshLineSlots.h"

#include <algorithm>

MeshLineSlots& MeshLineSlots::Instance() {
  static MeshLineSlots* const slots = new MeshLineSlots;
  return *slots;
}

std::uint32_t MeshLineSlots::Capacity(std::uint32_t party_line_id) const {
  std::lock_guard hold(mutex_);
  const auto found = capacity_.find(party_line_id);
  // An explicitly stored 0 is returned as 0, not replaced by the default.
  return found == capacity_.end() ? kDefaultCapacity : found->second;
}

void MeshLineSlots::SetCapacity(std::uint32_t party_line_id, std::uint32_t capacity) {
  std::lock_guard hold(mutex_);
  capacity_[party_line_id] = capacity;
}

std::uint32_t MeshLineSlots::PartChannels(std::uint32_t capacity, std::uint32_t part) {
  // The product needs 64 bits: part 536870912 times 8 would wrap to 0 in 32 bits and pass for the
  // first part. Capacity 20 gives 8, 8, 4, then 0.
  const std::uint64_t first = std::uint64_t{kPartChannels} * part;
  if (first >= capacity) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kPartChannels, capacity - first));
}
