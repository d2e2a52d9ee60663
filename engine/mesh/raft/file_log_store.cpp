#include "mesh/raft/file_log_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "logging/Log.h"

#include "mesh/raft/WriteFileAtomically.h"

namespace raft_store {

namespace {

constexpr std::size_t kMagicSize = sizeof(file_log_store::kMagic) - 1;
constexpr std::size_t kRecordHead = 16;
constexpr std::size_t kOlderRecordHead = 12;
// Zeros allocated past the records at a time: appends then overwrite them in
// place, and a sync has no file size to commit.
constexpr std::size_t kReserve = 1u << 20;
// The index of a record that tells a compaction (its entry: the last index
// compacted, 8 bytes).
constexpr std::uint64_t kCompactedMark = ~std::uint64_t{0};
// A compaction rewrites the file only once the records added since the last
// rewrite outgrow both what that rewrite wrote and this.
constexpr std::uint64_t kRewriteGrowth = 512u << 10;
// How far past the log's next slot the index of a record found after one
// that is not whole may lie and still count as one of this log's.
constexpr std::uint64_t kFollowingIndexes = 1u << 16;

std::uint32_t Checksum(const char* head, const std::string& bytes) {
  uLong sum = ::crc32(0L, reinterpret_cast<const Bytef*>(head), 12);
  sum = ::crc32(sum, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  return static_cast<std::uint32_t>(sum);
}

void PutRecordBytes(std::string& out, std::uint64_t index, const std::string& bytes) {
  const std::size_t at = out.size();
  PutLe(out, index, 8);
  PutLe(out, static_cast<std::uint32_t>(bytes.size()), 4);
  PutLe(out, Checksum(out.data() + at, bytes), 4);
  out += bytes;
}

void PutRecord(std::string& out, std::uint64_t index, const log_entry& entry) {
  PutRecordBytes(out, index, entry.serialize());
}

bool AllZeros(const std::string& bytes, std::size_t from) {
  return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), [](char c) { return c == 0; });
}

bool WriteAllAt(int fd, const char* data, std::size_t left, std::uint64_t at) {
  while (left > 0) {
    const ssize_t wrote = ::pwrite(fd, data, left, static_cast<off_t>(at));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    data += wrote;
    at += static_cast<std::uint64_t>(wrote);
    left -= static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

file_log_store::file_log_store(const std::string& folder) : path_(folder + "/log.bin") {
  // A file of the older form, or one whose last record was cut short (a stop
  // in the middle of an append), is written again now: later records then
  // follow whole ones, with their checksums.
  if (Load()) Rewrite();
}

file_log_store::~file_log_store() {
  if (append_fd_ >= 0) ::close(append_fd_);
}

void file_log_store::Replay(std::uint64_t index, const std::string& bytes) {
  if (index == kCompactedMark) {
    memory_.compact(GetLe(bytes.data(), 8));
    return;
  }
  const auto entry = log_entry::deserialize(bytes.data(), bytes.size());
  if (index > memory_.next_slot()) memory_.compact(index - 1);
  if (index == memory_.next_slot()) {
    memory_.append(*entry);
  } else {
    memory_.write_at(index, *entry);
  }
}

namespace {

// The replay's rules over indexes alone: where the log starts and ends after
// a record (as Replay changes the store in memory).
void Follow(file_log_store::Walked& walked, std::uint64_t index, const std::string& body) {
  if (index == kCompactedMark) {
    const std::uint64_t last = GetLe(body.data(), 8);
    if (last >= walked.start) walked.start = last + 1;
    if (last >= walked.next) walked.next = last + 1;
    return;
  }
  // An entry past the end: the ones before it were compacted.
  if (index > walked.next) walked.start = index;
  walked.next = index + 1;
}

// Whether a record whose checksum is right starts anywhere from the byte on:
// after a record that is not whole, such a one tells damage, not the end of
// an interrupted append.
std::optional<std::size_t> WholeRecordFrom(const std::string& bytes, std::size_t from, std::uint64_t next) {
  for (std::size_t at = from; at + kRecordHead <= bytes.size(); ++at) {
    const char* head = bytes.data() + at;
    const std::uint64_t index = GetLe(head, 8);
    if (index == 0 || (index != kCompactedMark && index > next + kFollowingIndexes)) continue;
    const std::size_t length = GetLe(head + 8, 4);
    if (bytes.size() - at - kRecordHead < length) continue;
    if (GetLe(head + 12, 4) == Checksum(head, bytes.substr(at + kRecordHead, length))) return at;
  }
  return std::nullopt;
}

}  // namespace

file_log_store::Walked file_log_store::Walk(const std::string& bytes,
                                            const std::function<void(std::uint64_t, const std::string&)>& take) {
  Walked walked;
  const auto follow = [&](std::uint64_t index, const std::string& body) {
    Follow(walked, index, body);
    if (take) take(index, body);
  };
  if (bytes.compare(0, kMagicSize, kMagic) != 0) {
    // The older form: records without checksums, the file ending at the
    // last. Without checksums a cut cannot be told from an interrupted
    // append, so only a file that reads whole to its end is taken.
    walked.older = true;
    while (walked.end < bytes.size()) {
      const std::size_t left = bytes.size() - walked.end;
      if (left < kOlderRecordHead) {
        walked.fault = "no heading \"" + std::string(kMagic) + "\", and its last " + std::to_string(left) +
                       " bytes are no whole record of the older form (at byte " + std::to_string(walked.end) + ")";
        return walked;
      }
      const std::uint64_t index = GetLe(bytes.data() + walked.end, 8);
      const std::size_t length = GetLe(bytes.data() + walked.end + 8, 4);
      if (left - kOlderRecordHead < length) {
        walked.fault = "no heading \"" + std::string(kMagic) + "\", and its record at byte " +
                       std::to_string(walked.end) + " claims " + std::to_string(length) + " bytes where " +
                       std::to_string(left - kOlderRecordHead) + " remain";
        return walked;
      }
      const std::string body = bytes.substr(walked.end + kOlderRecordHead, length);
      if (!Take(walked, index, body, follow)) {
        walked.fault = "no heading \"" + std::string(kMagic) + "\", and " + walked.fault;
        return walked;
      }
      walked.end += kOlderRecordHead + length;
    }
    return walked;
  }
  walked.end = kMagicSize;
  while (walked.end < bytes.size()) {
    const std::size_t left = bytes.size() - walked.end;
    const char* head = bytes.data() + walked.end;
    if (left >= kRecordHead) {
      const std::uint64_t index = GetLe(head, 8);
      const std::size_t length = GetLe(head + 8, 4);
      if (index != 0 && left - kRecordHead >= length) {
        const std::string body = bytes.substr(walked.end + kRecordHead, length);
        if (GetLe(head + 12, 4) == Checksum(head, body)) {
          if (!Take(walked, index, body, follow)) return walked;
          walked.end += kRecordHead + length;
          continue;
        }
      }
    }
    // The zeros reserved past the last record: the log ends there.
    if (!AllZeros(bytes, walked.end)) Tail(walked, bytes);
    return walked;
  }
  return walked;
}

void file_log_store::Tail(Walked& walked, const std::string& bytes) {
  // Something other than a whole record or the reserved zeros. An append a
  // stop interrupted leaves only its own bytes, in the room synced for it:
  // one record within the file, its checksum wrong, zeros alone after it and
  // no whole record further on. Anything else is damage.
  const std::size_t at = walked.end;
  const std::size_t left = bytes.size() - at;
  const char* head = bytes.data() + at;
  const std::uint64_t index = left >= 8 ? GetLe(head, 8) : 0;
  const std::size_t length = left >= 12 ? GetLe(head + 8, 4) : 0;
  const std::size_t claimed = left >= 12 ? kRecordHead + length : left;
  const std::string record = "the record at byte " + std::to_string(at) +
                             (index != 0 ? " (index " + std::to_string(index) + ")" : std::string());
  if (left < kRecordHead || claimed > left) {
    // The room of an append is synced before the append writes into it.
    walked.fault = "a record cut by the end of the file: " + record + ", " + std::to_string(left) + " of its " +
                   (left >= 12 ? std::to_string(claimed) : std::string("16 or more")) + " bytes";
    return;
  }
  if (const auto whole = WholeRecordFrom(bytes, at + 1, walked.next)) {
    walked.fault = record + " is damaged (its checksum does not match) and a whole record follows at byte " +
                   std::to_string(*whole);
    return;
  }
  if (claimed < left && !AllZeros(bytes, at + claimed)) {
    const std::size_t stray = static_cast<std::size_t>(
        std::find_if(bytes.begin() + static_cast<std::ptrdiff_t>(at + claimed), bytes.end(), [](char c) { return c != 0; }) -
        bytes.begin());
    walked.fault = index == 0 && length == 0
                       ? "bytes that are not zeros at byte " + std::to_string(stray) + ", after its last record ends at byte " +
                             std::to_string(at)
                       : record + " is damaged (its checksum does not match) and bytes that are not zeros follow it at byte " +
                             std::to_string(stray);
    return;
  }
  walked.torn = true;
  walked.torn_index = index;
  walked.torn_bytes = claimed;
}

bool file_log_store::Take(Walked& walked, std::uint64_t index, const std::string& body,
                          const std::function<void(std::uint64_t, const std::string&)>& take) {
  // A whole record (in the newer form, its checksum right) that this store
  // never writes: the file was changed by something else.
  if (index == kCompactedMark) {
    if (body.size() != 8) walked.fault = "a compaction record of " + std::to_string(body.size()) + " bytes";
  } else if (index == 0) {
    walked.fault = "a record for index 0";
  } else if (const auto entry = log_entry::deserialize(body.data(), body.size()); !entry) {
    walked.fault = "a record of " + std::to_string(body.size()) + " bytes, too short for an entry";
  } else if (entry->type < kCommandEntry || entry->type > kChangeEntry) {
    walked.fault = "an entry of unknown type " + std::to_string(entry->type);
  }
  if (!walked.fault.empty()) {
    walked.fault += " at byte " + std::to_string(walked.end);
    return false;
  }
  if (index != kCompactedMark) ++walked.entries;
  if (take) take(index, body);
  return true;
}

file_log_store::Walked file_log_store::Inspect(const std::string& bytes) { return Walk(bytes, {}); }

bool file_log_store::Load() {
  std::string bytes;
  if (!ReadFile(path_, bytes) || bytes.empty()) return false;
  const Walked walked = Walk(bytes, [this](std::uint64_t index, const std::string& body) { Replay(index, body); });
  if (walked.older) return walked.fault.empty();
  end_ = walked.end;
  rewritten_end_ = walked.end;
  size_ = bytes.size();
  // A damaged file is left as it is (the Raft node does not start on one).
  if (!walked.fault.empty()) return false;
  if (walked.torn) {
    LOG(WARNING) << "RaftWorker: " << path_ << " ends in an append a stop interrupted, never acknowledged: cut back "
                 << walked.torn_bytes << " bytes at byte " << walked.end << " (a record not wholly written"
                 << (walked.torn_index != 0 ? ", for index " + std::to_string(walked.torn_index) : std::string())
                 << "); the log ends at index " << memory_.next_slot() - 1;
  }
  return walked.torn || !AllZeros(bytes, walked.end);
}

std::uint64_t file_log_store::append(const log_entry& entry) { return append(std::vector<log_entry>{entry}); }

std::uint64_t file_log_store::append(const std::vector<log_entry>& entries) {
  const std::uint64_t first = memory_.next_slot();
  (void)append_synced(entries);
  return first;
}

bool file_log_store::append_synced(const std::vector<log_entry>& entries) {
  std::uint64_t first = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint64_t index = memory_.append(entries[i]);
    if (i == 0) first = index;
  }
  return entries.empty() || AppendRecords(first, entries);
}

bool file_log_store::append_synced_at(std::uint64_t first, const std::vector<log_entry>& entries) {
  const std::uint64_t next = memory_.next_slot();
  if (first > next || first < memory_.start_index()) {
    LOG(ERROR) << "RaftWorker: an append at index " << first << " does not follow " << path_ << ", which holds "
               << memory_.start_index() << " to " << next - 1 << "; nothing is stored";
    return false;
  }
  if (first < next) truncate(first);
  return append_synced(entries);
}

bool file_log_store::AppendRecords(std::uint64_t first, const std::vector<log_entry>& entries) {
  std::string records;
  for (std::size_t i = 0; i < entries.size(); ++i) PutRecord(records, first + i, entries[i]);
  std::unique_lock lock(file_lock_);
  if (rewrite_before_append_ || end_ == 0) {
    // No file yet, or a failed append may have left part of a record: the
    // file is written whole from memory, which holds these entries too (and
    // its folder synced, so a new file is there after a crash).
    lock.unlock();
    return Rewrite();
  }
  return WriteAtEndLocked(records, true);
}

bool file_log_store::WriteAtEndLocked(const std::string& records, bool sync) {
  if (append_fd_ < 0) {
    append_fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (append_fd_ < 0) return FailAppendLocked();
  }
  if (end_ + records.size() > size_) {
    // The room is synced before a record goes into it, so a record is never
    // cut by the end of the file: a file that ends inside one was cut.
    const std::uint64_t room = std::max<std::uint64_t>(kReserve, records.size());
    if ((::fallocate(append_fd_, 0, static_cast<off_t>(end_), static_cast<off_t>(room)) != 0 &&
         ::ftruncate(append_fd_, static_cast<off_t>(end_ + room)) != 0) ||
        ::fdatasync(append_fd_) != 0) {
      return FailAppendLocked();
    }
    size_ = end_ + room;
  }
  if (!WriteAllAt(append_fd_, records.data(), records.size(), end_) || (sync && ::fdatasync(append_fd_) != 0)) {
    return FailAppendLocked();
  }
  end_ += records.size();
  size_ = std::max<std::uint64_t>(size_, end_);
  NoteWrittenLocked();
  return true;
}

bool file_log_store::FailAppendLocked() {
  const int error = errno;
  if (append_fd_ >= 0) ::close(append_fd_);
  append_fd_ = -1;
  rewrite_before_append_ = true;
  NoteFailedLocked(std::strerror(error));
  return false;
}

void file_log_store::NoteFailedLocked(const std::string& reason) {
  if (!write_fault_.empty()) return;
  write_fault_ = reason.empty() ? "the write failed" : reason;
  LOG(ERROR) << "RaftWorker: could not write " << path_ << ": " << write_fault_
             << " (is the disk full or read-only?); no change is stored, and none committed, until it can be";
}

void file_log_store::NoteWrittenLocked() {
  if (write_fault_.empty()) return;
  write_fault_.clear();
  LOG(WARNING) << "RaftWorker: " << path_ << " is written again";
}

void file_log_store::write_at(std::uint64_t index, const log_entry& entry) {
  memory_.write_at(index, entry);
  Rewrite();
}

void file_log_store::truncate(std::uint64_t index) {
  memory_.truncate(index);
  Rewrite();
}

void file_log_store::apply_pack(std::uint64_t index, const std::string& pack) {
  memory_.apply_pack(index, pack);
  Rewrite();
}

bool file_log_store::compact(std::uint64_t last_index) {
  memory_.compact(last_index);
  {
    // Told by a record, unsynced: lost in a crash, the compaction only
    // leaves older entries to load again. The next append's sync takes it.
    std::lock_guard lock(file_lock_);
    const std::uint64_t grown = end_ - rewritten_end_;
    if (!rewrite_before_append_ && end_ != 0 && grown < std::max(rewritten_end_, kRewriteGrowth)) {
      std::string mark;
      std::string last;
      PutLe(last, last_index, 8);
      PutRecordBytes(mark, kCompactedMark, last);
      if (WriteAtEndLocked(mark, false)) return true;
    }
  }
  Rewrite();
  return true;
}

bool file_log_store::discard_all() {
  // The file is emptied first: where it cannot be (a full or read-only disk),
  // the log stays whole in memory and on disk, and the answer says so. Emptied
  // in memory alone, a join went on with the old log still in the file, which
  // the next start read back as this server's own.
  std::lock_guard lock(file_lock_);
  const std::string records(kMagic, kMagicSize);
  std::string error;
  if (!WriteFileAtomically(path_, records.data(), records.size(), kReserve, &error)) {
    NoteFailedLocked(error);
    return false;
  }
  if (append_fd_ >= 0) ::close(append_fd_);
  append_fd_ = -1;
  memory_.discard_all();
  NoteWrittenLocked();
  rewrite_before_append_ = false;
  end_ = records.size();
  rewritten_end_ = end_;
  size_ = end_ + kReserve;
  return true;
}

bool file_log_store::Rewrite() {
  std::lock_guard lock(file_lock_);
  // The rewritten file replaces the one open for appends.
  if (append_fd_ >= 0) ::close(append_fd_);
  append_fd_ = -1;
  std::string records(kMagic, kMagicSize);
  const std::uint64_t start = memory_.start_index();
  const std::uint64_t next = memory_.next_slot();
  if (start > 1) {
    // Where a compacted log begins is told by a record of its own: the first
    // entry's index tells it only while there is one, and a log whose every
    // entry went (compacted past its end, or truncated back to where the
    // compaction left it) would load as beginning at 1, its next append
    // then stored under an index the consensus library does not mean.
    std::string last;
    PutLe(last, start - 1, 8);
    PutRecordBytes(records, kCompactedMark, last);
  }
  for (std::uint64_t index = start; index < next; ++index) {
    PutRecord(records, index, memory_.entry_at(index));
  }
  std::string error;
  if (!WriteFileAtomically(path_, records.data(), records.size(), kReserve, &error)) {
    rewrite_before_append_ = true;
    NoteFailedLocked(error);
    return false;
  }
  NoteWrittenLocked();
  rewrite_before_append_ = false;
  end_ = records.size();
  rewritten_end_ = end_;
  size_ = end_ + kReserve;
  return true;
}

}  // namespace raft_store
