/*
 * Holds the log as a map whose size, together with the start index, gives the next free slot, so
 * no separate end counter is kept. Index 0 holds a placeholder that lookups fall back to, and
 * range erasures begin at 1 or later to spare it. NextSlotLocked relies on its caller holding
 * entries_lock_, which is not recursive.
 */
#include "mesh/raft/inmem_log_store.h"

namespace raft_store {

inmem_log_store::inmem_log_store() { entries_[0] = Placeholder(); }

log_entry inmem_log_store::Placeholder() {
  log_entry placeholder;
  placeholder.term = 0;
  placeholder.type = kCommandEntry;
  placeholder.data.assign(8, '\0');
  return placeholder;
}

// The map also counts the placeholder, hence the minus one: with start 5 and entries 5, 6 and 7, 5
// + 4 - 1 gives 8. This holds only while the entries have no gaps.
std::uint64_t inmem_log_store::NextSlotLocked() const { return start_index_ + entries_.size() - 1; }

std::uint64_t inmem_log_store::next_slot() const {
  std::lock_guard lock(entries_lock_);
  return NextSlotLocked();
}

std::uint64_t inmem_log_store::start_index() const { return start_index_; }

log_entry inmem_log_store::last_entry() const {
  std::lock_guard lock(entries_lock_);
  const std::uint64_t next = NextSlotLocked();
  const auto found = entries_.find(next - 1);
  // In a log compacted through 7 and now empty, start and next slot are both 8, so 7 < 8 selects
  // the placeholder.
  return found != entries_.end() && next - 1 >= start_index_ ? found->second : entries_.at(0);
}

std::uint64_t inmem_log_store::append(const log_entry& entry) {
  std::lock_guard lock(entries_lock_);
  const std::uint64_t index = NextSlotLocked();
  entries_[index] = entry;
  return index;
}

void inmem_log_store::write_at(std::uint64_t index, const log_entry& entry) {
  std::lock_guard lock(entries_lock_);
  entries_.erase(entries_.lower_bound(std::max<std::uint64_t>(index, 1)), entries_.end());
  entries_[index] = entry;
}

void inmem_log_store::truncate(std::uint64_t index) {
  std::lock_guard lock(entries_lock_);
  // start_index_ stays, so a cut at or before it makes the next append land on start_index_ again.
  entries_.erase(entries_.lower_bound(std::max<std::uint64_t>(index, 1)), entries_.end());
}

std::vector<log_entry> inmem_log_store::log_entries(std::uint64_t start, std::uint64_t end) const {
  return log_entries_ext(start, end, 0);
}

std::vector<log_entry> inmem_log_store::log_entries_ext(std::uint64_t start, std::uint64_t end,
                                                        std::int64_t size_hint) const {
  std::vector<log_entry> out;
  if (size_hint < 0) return out;
  std::lock_guard lock(entries_lock_);
  std::int64_t sum = 0;
  for (std::uint64_t index = start; index < end; ++index) {
    const auto found = entries_.find(index);
    const log_entry& entry = found != entries_.end() && index != 0 ? found->second : entries_.at(0);
    out.push_back(entry);
    sum += static_cast<std::int64_t>(entry.data.size());
    // Checked after the push, so the entry that reaches the hint is included: a hint of 100 with
    // 60-byte entries returns two.
    if (size_hint > 0 && sum >= size_hint) break;
  }
  return out;
}

log_entry inmem_log_store::entry_at(std::uint64_t index) const {
  std::lock_guard lock(entries_lock_);
  const auto found = entries_.find(index);
  return found != entries_.end() ? found->second : entries_.at(0);
}

std::uint64_t inmem_log_store::term_at(std::uint64_t index) const {
  std::lock_guard lock(entries_lock_);
  const auto found = entries_.find(index);
  return found != entries_.end() ? found->second.term : 0;
}

std::string inmem_log_store::pack(std::uint64_t index, std::int32_t count) const {
  std::string out;
  PutLe(out, static_cast<std::uint32_t>(count), 4);
  for (std::int32_t k = 0; k < count; ++k) {
    // entry_at takes the lock for each entry, so pack must not hold it.
    const std::string bytes = entry_at(index + static_cast<std::uint64_t>(k)).serialize();
    PutLe(out, static_cast<std::uint32_t>(bytes.size()), 4);
    out += bytes;
  }
  return out;
}

void inmem_log_store::apply_pack(std::uint64_t index, const std::string& pack) {
  if (pack.size() < 4) return;
  const auto count = static_cast<std::int32_t>(GetLe(pack.data(), 4));
  std::size_t at = 4;
  std::lock_guard lock(entries_lock_);
  for (std::int32_t k = 0; k < count && pack.size() - at >= 4; ++k) {
    const std::size_t length = GetLe(pack.data() + at, 4);
    at += 4;
    // at never exceeds pack.size(), so the subtraction cannot wrap. A length running past the end
    // stops the loop, keeping the entries already stored.
    if (pack.size() - at < length) break;
    if (auto entry = log_entry::deserialize(pack.data() + at, length)) {
      entries_[index + static_cast<std::uint64_t>(k)] = std::move(*entry);
    }
    at += length;
  }
  const auto first = entries_.upper_bound(0);
  start_index_ = first != entries_.end() ? first->first : 1;
}

bool inmem_log_store::compact(std::uint64_t last_index) {
  std::lock_guard lock(entries_lock_);
  const std::uint64_t start = start_index_;
  if (last_index >= start) {
    entries_.erase(entries_.lower_bound(std::max<std::uint64_t>(start, 1)), entries_.upper_bound(last_index));
    // last_index may lie past the end: entries 1 to 5 compacted through 9 leave start and next
    // slot both at 10.
    start_index_ = last_index + 1;
  }
  return true;
}

bool inmem_log_store::discard_all() {
  std::lock_guard lock(entries_lock_);
  entries_.clear();
  entries_[0] = Placeholder();
  start_index_ = 1;
  return true;
}

}  // namespace raft_store
