#pragma once

// RpcConnectionTable: the open gRPC connections of the TCP ports, by peer
// address, so that no address and no set of addresses can take every
// connection. The gRPC library owns and closes each admitted connection's
// descriptor, so the table notices a close by itself: an entry whose
// descriptor is closed or now names another socket (its device and inode
// differ) is gone. Those entries are swept only when a cap is in the way, at
// most once per sweep interval, so a flood of refused connections costs no
// walk of the table each. Thread-safe (the accept loops of the current and of
// a pending port share one table).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

class RpcConnectionTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Caps {
    // Room for every panel, controller and mesh peer of a site.
    std::size_t total = 1024;
    // A controller holds a few channels; a NAT of several a few dozen.
    std::size_t per_address = 64;
    // Descriptors kept free for the local socket, the health check, the
    // log and the files: a TCP connection whose descriptor number reaches
    // into them is refused (descriptors are handed out lowest first, so a
    // number that high means all below it are taken).
    int descriptor_reserve = 64;
    std::chrono::milliseconds sweep_interval{200};
  };

  enum class Verdict { kAdmitted, kAddressFull, kTableFull, kNoDescriptors };

  explicit RpcConnectionTable(Caps caps, Clock clock = {});

  // Whether the connection just accepted on fd from address may be served;
  // an admitted one is counted until its descriptor closes.
  Verdict Admit(int fd, const std::string& address);
  std::size_t size() const;
  const Caps& caps() const { return caps_; }

 private:
  struct Entry {
    dev_t device = 0;
    ino_t inode = 0;
    std::string address;
  };

  void SweepLocked();
  void EraseLocked(std::unordered_map<int, Entry>::iterator at);
  std::chrono::steady_clock::time_point Now() const;

  Caps caps_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<int, Entry> by_fd_;
  std::unordered_map<std::string, std::size_t> per_address_;
  std::chrono::steady_clock::time_point last_sweep_{};
};
