#pragma once

// The Raft log held in memory: an ordered map from index to entry, with a
// placeholder (term 0) at index 0 that answers for every index not held. The
// real entries occupy start_index .. next_slot - 1 without gaps. Entries go in
// and out as copies.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mesh/raft/RaftStoreTypes.h"

namespace raft_store {

class inmem_log_store {
 public:
  inmem_log_store();

  std::uint64_t next_slot() const;
  std::uint64_t start_index() const;
  log_entry last_entry() const;
  // The index the entry was stored at.
  std::uint64_t append(const log_entry& entry);
  // Replaces the entry at the index and drops every later one.
  void write_at(std::uint64_t index, const log_entry& entry);
  // Drops the entries from the index on.
  void truncate(std::uint64_t index);
  std::vector<log_entry> log_entries(std::uint64_t start, std::uint64_t end) const;
  // As log_entries, ending once the data of the entries taken reaches a
  // positive size hint; a negative hint gives nothing.
  std::vector<log_entry> log_entries_ext(std::uint64_t start, std::uint64_t end, std::int64_t size_hint) const;
  log_entry entry_at(std::uint64_t index) const;
  std::uint64_t term_at(std::uint64_t index) const;
  // Count, then each entry as a length and its serialized bytes.
  std::string pack(std::uint64_t index, std::int32_t count) const;
  void apply_pack(std::uint64_t index, const std::string& pack);
  // Drops the entries up to the index; the log then starts after it.
  bool compact(std::uint64_t last_index);
  // Empties the log back to a new one starting at 1.
  bool discard_all();
  bool flush() { return true; }
  std::uint64_t last_durable_index() const { return next_slot() - 1; }

  static log_entry make_clone(const log_entry& entry) { return entry; }

 private:
  static log_entry Placeholder();
  std::uint64_t NextSlotLocked() const;

  mutable std::mutex entries_lock_;
  std::map<std::uint64_t, log_entry> entries_;
  std::atomic<std::uint64_t> start_index_{1};
};

}  // namespace raft_store
