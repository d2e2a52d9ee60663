#include "RpcServer/listener/RpcConnectionTable.h"

#include <sys/resource.h>
#include <sys/stat.h>

RpcConnectionTable::RpcConnectionTable(Caps caps, Clock clock)
    : caps_(caps), clock_(std::move(clock)), slots_(caps.address_slots) {}

std::chrono::steady_clock::time_point RpcConnectionTable::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::size_t RpcConnectionTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return by_fd_.size();
}

void RpcConnectionTable::EraseLocked(std::unordered_map<int, Entry>::iterator at) {
  auto count = per_address_.find(at->second.address);
  if (count != per_address_.end() && --count->second == 0) {
    // The address's last connection is gone: its slot is free for another.
    if (auto slot = slot_of_.find(count->first); slot != slot_of_.end()) {
      slots_[static_cast<std::size_t>(slot->second)].clear();
      slot_of_.erase(slot);
    }
    per_address_.erase(count);
  }
  by_fd_.erase(at);
}

int RpcConnectionTable::SlotLocked(const std::string& address) {
  if (auto held = slot_of_.find(address); held != slot_of_.end()) return held->second;
  auto free_slot = [&] {
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i].empty()) return static_cast<int>(i);
    return -1;
  };
  int slot = free_slot();
  // Slots of addresses whose connections closed unseen come free in a sweep.
  if (slot < 0 && !slots_.empty() && Now() - last_sweep_ >= caps_.sweep_interval) {
    SweepLocked();
    if (auto held = slot_of_.find(address); held != slot_of_.end()) return held->second;
    slot = free_slot();
  }
  if (slot < 0) return -1;
  slots_[static_cast<std::size_t>(slot)] = address;
  slot_of_[address] = slot;
  return slot;
}

std::string RpcConnectionTable::SlotAddress(int slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot < 0 || static_cast<std::size_t>(slot) >= slots_.size()) return {};
  return slots_[static_cast<std::size_t>(slot)];
}

void RpcConnectionTable::SweepLocked() {
  last_sweep_ = Now();
  for (auto at = by_fd_.begin(); at != by_fd_.end();) {
    struct stat status {};
    const bool same = ::fstat(at->first, &status) == 0 && S_ISSOCK(status.st_mode) &&
                      status.st_dev == at->second.device && status.st_ino == at->second.inode;
    if (same) {
      ++at;
    } else {
      auto gone = at++;
      EraseLocked(gone);
    }
  }
}

RpcConnectionTable::Verdict RpcConnectionTable::Admit(int fd, const std::string& address, int* slot) {
  if (slot != nullptr) *slot = -1;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(fd) + static_cast<rlim_t>(caps_.descriptor_reserve) >= limit.rlim_cur) {
    return Verdict::kNoDescriptors;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) return Verdict::kNoDescriptors;
  std::lock_guard<std::mutex> lock(mutex_);
  // The descriptor number is free again, so whatever held it before is closed.
  if (auto held = by_fd_.find(fd); held != by_fd_.end()) EraseLocked(held);
  auto full = [&] {
    auto count = per_address_.find(address);
    if (count != per_address_.end() && count->second >= caps_.per_address) return Verdict::kAddressFull;
    if (by_fd_.size() >= caps_.total) return Verdict::kTableFull;
    return Verdict::kAdmitted;
  };
  Verdict verdict = full();
  if (verdict != Verdict::kAdmitted && Now() - last_sweep_ >= caps_.sweep_interval) {
    SweepLocked();
    verdict = full();
  }
  if (verdict != Verdict::kAdmitted) return verdict;
  by_fd_[fd] = Entry{status.st_dev, status.st_ino, address};
  ++per_address_[address];
  const int lent = SlotLocked(address);
  if (slot != nullptr) *slot = lent;
  return verdict;
}
