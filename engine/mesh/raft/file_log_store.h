#pragma once

// The Raft log of the data folder: an in-memory log mirrored in "log.bin".
// The file starts with "ORVXLOG2", then a sequence of records (8-byte index,
// 4-byte length, CRC-32 of those and the entry, serialized entry), then zeros
// allocated ahead. Appends overwrite the zeros in place and are synced before
// they return, so an entry that was acknowledged survives a crash, and a sync
// has no file size to commit. A compaction adds a record of its own (index
// 2^64-1, the last index compacted) until the records outgrow the last
// rewrite; every other change rewrites the file from memory, beginning with
// such a record when the log begins past index 1, so that a log whose every
// entry went still loads as beginning where it did. Loading replays
// the records: the last record for an index wins, an earlier index cuts the
// log there.
//
// The room an append writes into is synced before it does, so no record is
// ever cut by the end of the file. Only the end of an append a stop
// interrupted, which was never acknowledged, may end the log early: one
// record not whole (its checksum wrong, nothing but zeros after it) and no
// whole record after it. Loading cuts it back, with a WARNING that names it,
// and writes the file again. Anything else that is not a whole record (a
// file that ends inside a record, a wrong checksum with records or other
// bytes after it, bytes that are not zeros past the last record, a record
// this store never writes: an entry too short, of an unknown type, index 0,
// a compaction record of another size) is damage: the folder check refuses the folder, and loading ends before it and
// leaves the file as it is. The older form (records without checksums, no
// heading) loads only when it reads whole to its end, and is rewritten at once.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mesh/raft/inmem_log_store.h"

namespace raft_store {

class file_log_store {
 public:
  // Loads "log.bin" of the folder at once.
  explicit file_log_store(const std::string& folder);
  ~file_log_store();
  file_log_store(const file_log_store&) = delete;
  file_log_store& operator=(const file_log_store&) = delete;

  std::uint64_t next_slot() const { return memory_.next_slot(); }
  std::uint64_t start_index() const { return memory_.start_index(); }
  log_entry last_entry() const { return memory_.last_entry(); }
  std::uint64_t append(const log_entry& entry);
  // Several entries with one write and one sync; the index of the first.
  std::uint64_t append(const std::vector<log_entry>& entries);
  // The same, answering whether the records reached the storage device.
  bool append_synced(const std::vector<log_entry>& entries);
  // The same for entries the consensus library put at first and after. An
  // append that failed left its entries here while the library took them back
  // (a leader's) or kept them (a follower's): what this log holds from first
  // on goes before they are stored, so that every entry is stored at the
  // index the library gave it. False, storing nothing, for a first beyond the
  // end or before the start.
  bool append_synced_at(std::uint64_t first, const std::vector<log_entry>& entries);
  void write_at(std::uint64_t index, const log_entry& entry);
  void truncate(std::uint64_t index);
  std::vector<log_entry> log_entries(std::uint64_t start, std::uint64_t end) const {
    return memory_.log_entries(start, end);
  }
  std::vector<log_entry> log_entries_ext(std::uint64_t start, std::uint64_t end, std::int64_t size_hint) const {
    return memory_.log_entries_ext(start, end, size_hint);
  }
  log_entry entry_at(std::uint64_t index) const { return memory_.entry_at(index); }
  std::uint64_t term_at(std::uint64_t index) const { return memory_.term_at(index); }
  std::string pack(std::uint64_t index, std::int32_t count) const { return memory_.pack(index, count); }
  void apply_pack(std::uint64_t index, const std::string& pack);
  bool compact(std::uint64_t last_index);
  // Empties the log, the file first; false, the log kept whole, where the
  // file cannot be emptied.
  bool discard_all();
  bool flush() { return true; }
  std::uint64_t last_durable_index() const { return memory_.last_durable_index(); }

  const std::string& path() const { return path_; }

  static constexpr char kMagic[] = "ORVXLOG2";

  // What a walk over the bytes of "log.bin" found.
  struct Walked {
    bool older = false;        // the older form, without heading and checksums
    std::size_t end = 0;       // where the whole records end
    std::size_t entries = 0;   // the entry records among them
    std::string fault;         // the damage met, empty when none
    // Past the last whole record, the end of an interrupted append: how many
    // of its bytes the file holds, and the index its head names (0: none).
    bool torn = false;
    std::size_t torn_bytes = 0;
    std::uint64_t torn_index = 0;
    // The first index and the next slot of the log these records load to
    // (both 1 when they hold none and nothing was compacted).
    std::uint64_t start = 1;
    std::uint64_t next = 1;
  };
  // The file's records as loading reads them, without a store.
  static Walked Inspect(const std::string& bytes);

 private:
  // True when the file must be written again: the older form, or anything
  // but zeros after the last whole record.
  bool Load();
  void Replay(std::uint64_t index, const std::string& bytes);
  // Hands each whole record to take (when given) in order, up to the first
  // that is not whole or is damaged.
  static Walked Walk(const std::string& bytes, const std::function<void(std::uint64_t, const std::string&)>& take);
  // What follows the last whole record when it is neither the end of the
  // file nor the reserved zeros: an interrupted append, or damage.
  static void Tail(Walked& walked, const std::string& bytes);
  static bool Take(Walked& walked, std::uint64_t index, const std::string& body,
                   const std::function<void(std::uint64_t, const std::string&)>& take);
  bool AppendRecords(std::uint64_t first, const std::vector<log_entry>& entries);
  bool WriteAtEndLocked(const std::string& records, bool sync);
  bool FailAppendLocked();
  bool Rewrite();
  // The first write that fails logs an ERROR with the system's reason, the
  // first that succeeds after it a WARNING: a full or read-only disk refuses
  // every change, which the callers hear of only as not committed.
  void NoteFailedLocked(const std::string& reason);
  void NoteWrittenLocked();

  const std::string path_;
  std::mutex file_lock_;
  // "log.bin" open for appends, from the first append until the next rewrite
  // (which puts a new file in its place) or the end; -1 while closed.
  int append_fd_ = -1;
  // Where the next record goes (0: no file yet), and the file's size.
  std::uint64_t end_ = 0;
  std::uint64_t size_ = 0;
  // Where the records ended after the last rewrite (or the load).
  std::uint64_t rewritten_end_ = 0;
  // After a failed write the file may end in part of a record.
  bool rewrite_before_append_ = false;
  // Why the last write failed; empty while writes succeed.
  std::string write_fault_;
  inmem_log_store memory_;
};

}  // namespace raft_store
