#include "mesh/raft/file_log_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "mesh/raft/WriteFileAtomically.h"

namespace raft_store {

namespace {

void PutRecord(std::string& out, std::uint64_t index, const log_entry& entry) {
  const std::string bytes = entry.serialize();
  PutLe(out, index, 8);
  PutLe(out, static_cast<std::uint32_t>(bytes.size()), 4);
  out += bytes;
}

}  // namespace

file_log_store::file_log_store(const std::string& folder) : path_(folder + "/log.bin") {
  // A record cut short (a stop in the middle of an append) is dropped from
  // the file now, so that later records follow whole ones.
  if (Load()) Rewrite();
}

file_log_store::~file_log_store() {
  if (append_fd_ >= 0) ::close(append_fd_);
}

bool file_log_store::Load() {
  std::string bytes;
  if (!ReadFile(path_, bytes) || bytes.size() < 12) return !bytes.empty();
  std::size_t at = 0;
  while (bytes.size() - at >= 12) {
    const std::uint64_t index = GetLe(bytes.data() + at, 8);
    const std::size_t length = GetLe(bytes.data() + at + 8, 4);
    if (bytes.size() - at - 12 < length) break;
    auto entry = log_entry::deserialize(bytes.data() + at + 12, length);
    at += 12 + length;
    if (!entry || index == 0) continue;
    if (index > memory_.next_slot()) memory_.compact(index - 1);
    if (index == memory_.next_slot()) {
      memory_.append(*entry);
    } else {
      memory_.write_at(index, *entry);
    }
  }
  return at != bytes.size();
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

bool file_log_store::AppendRecords(std::uint64_t first, const std::vector<log_entry>& entries) {
  std::string records;
  for (std::size_t i = 0; i < entries.size(); ++i) PutRecord(records, first + i, entries[i]);
  std::lock_guard lock(file_lock_);
  if (append_fd_ < 0) append_fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kRaftFileMode);
  const int fd = append_fd_;
  if (fd < 0) return false;
  const char* data = records.data();
  std::size_t left = records.size();
  while (left > 0) {
    const ssize_t wrote = ::write(fd, data, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) break;
    data += wrote;
    left -= static_cast<std::size_t>(wrote);
  }
  const bool synced = left == 0 && ::fdatasync(fd) == 0;
  if (!synced) {
    // The next append opens the file again.
    ::close(append_fd_);
    append_fd_ = -1;
  }
  return synced;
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
  Rewrite();
  return true;
}

bool file_log_store::discard_all() {
  memory_.discard_all();
  Rewrite();
  return true;
}

void file_log_store::Rewrite() {
  std::lock_guard lock(file_lock_);
  // The rewritten file replaces the one open for appends.
  if (append_fd_ >= 0) ::close(append_fd_);
  append_fd_ = -1;
  std::string records;
  const std::uint64_t next = memory_.next_slot();
  for (std::uint64_t index = memory_.start_index(); index < next; ++index) {
    PutRecord(records, index, memory_.entry_at(index));
  }
  (void)WriteFileAtomically(path_, records.data(), records.size());
}

}  // namespace raft_store
