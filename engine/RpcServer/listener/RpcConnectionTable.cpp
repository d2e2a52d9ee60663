/*
 * Tracks admitted sockets under one mutex in three linked records: entries by descriptor, a
 * connection count per address, and the slots lent to addresses. Admit adds to all three, and each
 * removal goes through EraseLocked, which keeps them in step. Closes are found by asking the
 * kernel for a descriptor's cookie, so until a sweep or a walk meets them, closed sockets still
 * count against the caps. The Locked methods need the mutex held by their caller; it is not
 * recursive, so they must not call the public methods that lock it.
 */
#include "RpcServer/listener/RpcConnectionTable.h"

// The kernel's own tcp_info, with the byte counts the C library's lacks; it
// cannot share a unit with <netinet/tcp.h>, so this file compiles alone.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

RpcConnectionTable::RpcConnectionTable(Caps caps, Clock clock, ActivitySource activity)
    : caps_(caps),
      clock_(std::move(clock)),
      activity_(activity ? std::move(activity) : ActivitySource(&RpcConnectionTable::TcpActivity)),
      slots_(caps.address_slots) {}

std::optional<RpcConnectionTable::Activity> RpcConnectionTable::TcpActivity(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // The smaller of the two ages is the latest traffic either way: last received 9000 ms ago and
  // last sent 40 ms ago gives 40 ms.
  return Activity{info.tcpi_bytes_received,
                  std::chrono::milliseconds(std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent))};
}

RpcConnectionTable::~RpcConnectionTable() { std::lock_guard<std::mutex> hold(mutex_); }

std::optional<std::uint64_t> RpcConnectionTable::SocketCookie(int fd) {
  std::uint64_t cookie = 0;
  socklen_t length = sizeof cookie;
  if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length) != 0 || length != sizeof cookie) return std::nullopt;
  return cookie;
}

// An unreadable cookie is an empty optional, which equals no stored value, so a closed descriptor
// counts as gone just like a reused one.
bool RpcConnectionTable::StillOpen(int fd, const Entry& entry) { return SocketCookie(fd) == entry.cookie; }

std::chrono::steady_clock::time_point RpcConnectionTable::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// May include connections that have closed since the last sweep.
std::size_t RpcConnectionTable::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return by_fd_.size();
}

// Invalidates the iterator given, so a caller walking the map must step past it first. The entry
// is erased last because its address is needed to find the count and the slot.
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

// Runs at each admission, so an address that got -1 earlier may get a slot for a later connection
// once one is free.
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

// Returns a copy, since the slot may pass to another address as soon as the lock is released.
std::string RpcConnectionTable::SlotAddress(int slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot < 0 || static_cast<std::size_t>(slot) >= slots_.size()) return {};
  return slots_[static_cast<std::size_t>(slot)];
}

void RpcConnectionTable::SweepLocked() {
  last_sweep_ = Now();
  for (auto at = by_fd_.begin(); at != by_fd_.end();) {
    if (StillOpen(at->first, at->second)) {
      ++at;
    } else {
      auto gone = at++;
      EraseLocked(gone);
    }
  }
}

RpcConnectionTable::Verdict RpcConnectionTable::Admit(int fd, const std::string& address, int* slot, bool watched) {
  if (slot != nullptr) *slot = -1;
  struct rlimit limit {};
  // With a soft limit of 1024 and a reserve of 64, descriptor 959 passes and 960 is refused. An
  // unlimited or unreadable limit skips the test.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(fd) + static_cast<rlim_t>(caps_.descriptor_reserve) >= limit.rlim_cur) {
    return Verdict::kNoDescriptors;
  }
  const std::optional<std::uint64_t> cookie = SocketCookie(fd);
  // Without a cookie a later close could not be told from reuse, so the connection is refused,
  // under the same verdict as a descriptor shortage.
  if (!cookie) return Verdict::kNoDescriptors;
  std::lock_guard<std::mutex> lock(mutex_);
  // The descriptor number is free again, so whatever held it before is closed.
  if (auto held = by_fd_.find(fd); held != by_fd_.end()) EraseLocked(held);
  auto full = [&] {
    auto count = per_address_.find(address);
    // Tested before the total, so an address at its own cap is refused even when the table is full
    // too, and never makes another connection give way.
    if (count != per_address_.end() && count->second >= caps_.per_address) return Verdict::kAddressFull;
    if (by_fd_.size() >= caps_.total) return Verdict::kTableFull;
    return Verdict::kAdmitted;
  };
  Verdict verdict = full();
  if (verdict != Verdict::kAdmitted && Now() - last_sweep_ >= caps_.sweep_interval) {
    SweepLocked();
    verdict = full();
  }
  bool replaced = false;
  if (verdict == Verdict::kTableFull && GiveWayLocked(address, replaced)) verdict = full();
  if (verdict != Verdict::kAdmitted) return verdict;
  by_fd_[fd] = Entry{*cookie, address, Now(), watched};
  // Counted before a slot is lent, because the slot is given back only when this count returns to
  // zero.
  ++per_address_[address];
  const int lent = SlotLocked(address);
  if (slot != nullptr) *slot = lent;
  return replaced ? Verdict::kReplacedIdle : verdict;
}

bool RpcConnectionTable::GiveWayLocked(const std::string& address, bool& replaced) {
  // The address holding the most connections gives way; the newcomer's
  // own when it holds as many, so a flood from a few addresses only churns
  // its own connections.
  std::string heaviest = address;
  std::size_t most = 0;
  if (auto own = per_address_.find(address); own != per_address_.end()) most = own->second;
  for (const auto& [each, count] : per_address_) {
    // Strictly more is needed to displace the newcomer's address: at 10 each its own gives way, at
    // 10 against 12 the other does.
    if (count > most) {
      most = count;
      heaviest = each;
    }
  }
  // Of its connections, the one that never sent a byte and waited longest,
  // else the one whose last bytes either way went longest ago.
  auto victim = by_fd_.end();
  bool victim_silent = false;
  std::chrono::steady_clock::duration victim_wait{};
  const auto now = Now();
  for (auto at = by_fd_.begin(); at != by_fd_.end();) {
    if (at->second.address != heaviest) {
      ++at;
      continue;
    }
    if (!StillOpen(at->first, at->second)) {
      // Closed unseen: its place is free already.
      EraseLocked(at);
      return true;
    }
    const std::optional<Activity> activity = activity_(at->first);
    // Unreadable activity counts as not silent with a wait of zero, making that connection the
    // last choice.
    const bool silent = activity && activity->bytes_received == 0;
    const std::chrono::steady_clock::duration wait =
        silent ? now - at->second.admitted
               : std::chrono::steady_clock::duration(activity ? activity->since_active : std::chrono::milliseconds(0));
    // Silence outranks waiting time: a connection silent for 3 s goes before one that has sent
    // data and then idled for ten minutes.
    if (victim == by_fd_.end() || (silent && !victim_silent) || (silent == victim_silent && wait > victim_wait)) {
      victim = at;
      victim_silent = silent;
      victim_wait = wait;
    }
    ++at;
  }
  if (victim == by_fd_.end()) return false;
  ::shutdown(victim->first, SHUT_RDWR);
  // The entry goes now although the descriptor stays open until its owner closes it, so open
  // sockets can briefly outnumber the entries.
  EraseLocked(victim);
  replaced = true;
  return true;
}

std::vector<RpcConnectionTable::Received> RpcConnectionTable::Connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Received> open;
  open.reserve(by_fd_.size());
  for (auto at = by_fd_.begin(); at != by_fd_.end();) {
    if (!StillOpen(at->first, at->second)) {
      auto gone = at++;
      EraseLocked(gone);
      continue;
    }
    if (!at->second.watched) {
      ++at;
      continue;
    }
    const std::optional<Activity> activity = activity_(at->first);
    // Unreadable activity is listed as 0 bytes. The cookie goes along so that ShutDown can refuse
    // a descriptor reused since.
    open.push_back({at->first, at->second.cookie, activity ? activity->bytes_received : 0});
    ++at;
  }
  return open;
}

bool RpcConnectionTable::ShutDown(int fd, std::uint64_t cookie) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto at = by_fd_.find(fd);
  // Two comparisons: the caller's cookie against the entry, then the entry against the kernel. A
  // stale entry is left for a later sweep.
  if (at == by_fd_.end() || at->second.cookie != cookie || !StillOpen(fd, at->second)) return false;
  ::shutdown(fd, SHUT_RDWR);
  EraseLocked(at);
  return true;
}
