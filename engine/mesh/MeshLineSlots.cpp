/*
 * Gives each talker of a party line a numbered slot and derives the line's capacity from the
 * highest slot in use. Update does all the assigning and is the one method that creates a line;
 * the lookups answer for an unknown line with the default capacity, no slot or an empty owner.
 * Results are returned as copies, so they can be out of date after the next Update.
 */
#include "mesh/MeshLineSlots.h"

#include <algorithm>

MeshLineSlots& MeshLineSlots::Instance() {
  static MeshLineSlots* const slots = new MeshLineSlots;
  return *slots;
}

bool MeshLineSlots::Update(std::uint32_t line_id, const std::set<std::string>& talkers,
                           const std::set<std::string>& keep) {
  std::lock_guard hold(mutex_);
  Line& line = lines_[line_id];
  const std::uint32_t before = line.capacity;
  // Slots are freed before any are given out, so a newcomer can take one released in this same
  // call. The owner's old number is remembered for a later return.
  for (auto it = line.slots.begin(); it != line.slots.end();) {
    if (talkers.contains(it->second) || keep.contains(it->second)) {
      ++it;
      continue;
    }
    line.remembered[it->second] = it->first;
    it = line.slots.erase(it);
  }
  std::set<std::string> assigned;
  // Kept owners count as assigned too, so one that talks again isn't given a second slot.
  for (const auto& [slot, owner] : line.slots) assigned.insert(owner);
  for (const std::string& owner : talkers) {
    if (owner.empty() || assigned.contains(owner)) continue;
    std::uint32_t slot = 0;
    const auto remembered = line.remembered.find(owner);
    // The old slot must also lie below the capacity at entry, so a return by itself doesn't
    // enlarge the line. After an emptied line has dropped to 4, an owner remembered at slot 6
    // takes the lowest free slot instead.
    if (remembered != line.remembered.end() && !line.slots.contains(remembered->second) && remembered->second < before) {
      slot = remembered->second;
    } else {
      while (line.slots.contains(slot)) ++slot;
    }
    line.slots[slot] = owner;
    if (remembered != line.remembered.end()) line.remembered.erase(remembered);
    assigned.insert(owner);
  }
  if (line.slots.empty()) {
    line.capacity = kDefaultCapacity;
  } else {
    const std::uint32_t highest = line.slots.rbegin()->first;
    // Rounds up to the next multiple of 4: highest slot 3 gives 4, slot 5 gives 8. The max keeps
    // the capacity from shrinking while any slot is held; it falls back once the line is empty.
    line.capacity = std::max(line.capacity, (highest & ~3u) + 4);
  }
  return line.capacity != before;
}

std::uint32_t MeshLineSlots::Capacity(std::uint32_t line) const {
  std::lock_guard hold(mutex_);
  const auto found = lines_.find(line);
  return found == lines_.end() ? kDefaultCapacity : found->second.capacity;
}

std::optional<std::uint32_t> MeshLineSlots::SlotOf(std::uint32_t line, const std::string& owner) const {
  std::lock_guard hold(mutex_);
  const auto found = lines_.find(line);
  if (found == lines_.end()) return std::nullopt;
  for (const auto& [slot, holder] : found->second.slots)
    if (holder == owner) return slot;
  return std::nullopt;
}

std::string MeshLineSlots::OwnerOf(std::uint32_t line, std::uint32_t slot) const {
  std::lock_guard hold(mutex_);
  const auto found = lines_.find(line);
  if (found == lines_.end()) return {};
  const auto held = found->second.slots.find(slot);
  return held == found->second.slots.end() ? std::string() : held->second;
}

std::map<std::uint32_t, std::string> MeshLineSlots::Slots(std::uint32_t line) const {
  std::lock_guard hold(mutex_);
  const auto found = lines_.find(line);
  return found == lines_.end() ? std::map<std::uint32_t, std::string>{} : found->second.slots;
}

void MeshLineSlots::Forget(std::uint32_t line) {
  std::lock_guard hold(mutex_);
  // This drops the remembered slots as well, so returning owners are numbered afresh.
  lines_.erase(line);
}

std::set<std::uint32_t> MeshLineSlots::ForgetAllBut(const std::set<std::uint32_t>& lines) {
  std::set<std::uint32_t> forgotten;
  std::lock_guard hold(mutex_);
  for (auto at = lines_.begin(); at != lines_.end();) {
    if (lines.contains(at->first)) {
      ++at;
      continue;
    }
    forgotten.insert(at->first);
    at = lines_.erase(at);
  }
  return forgotten;
}

void MeshLineSlots::Reset() {
  std::lock_guard hold(mutex_);
  lines_.clear();
}

std::uint32_t MeshLineSlots::Parts(std::uint32_t channels) {
  // The sum is made in 64 bits so that a huge count can't wrap to a small one. 8 channels need 1
  // part, 9 need 2, and 0 still gives 1.
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>((std::uint64_t{channels} + 7) / 8));
}

std::uint32_t MeshLineSlots::PartChannels(std::uint32_t capacity, std::uint32_t part) {
  // For capacity 12, part 0 has 8 channels, part 1 starts at 8 and has 4, and part 2 starts at 16
  // and has none.
  const std::uint32_t first = part << 3;
  if (first >= capacity) return 0;
  return std::min(kPartChannels, capacity - first);
}
