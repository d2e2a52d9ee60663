#pragma once

// RpcMemoryGuard: closes the TCP connections whose bytes the gRPC library
// keeps. The library buffers a request head that never ends whole (HEADERS
// without END_HEADERS, then CONTINUATION frames without end), before any
// credential is read, on plain and TLS connections alike; no setting of the
// library bounds it. The guard watches the process's resident memory a few
// times a second. Once it has grown well above where it rested and still
// rises, the connections that received most in the last two seconds, until
// they account for a share of that rise (each with a share worth counting,
// and no more than four times the rise), and provided that what they
// received since the watch began is that share of the whole growth too, are
// shut down, and freed memory is
// handed back to the system over the next looks. Growth that no
// connection's bytes account for (the engine's own work) becomes the new
// resting point after a while.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "RpcServer/listener/RpcConnectionTable.h"

class RpcMemoryGuard {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The resident memory of the process in bytes; nothing when unreadable.
  using Resident = std::function<std::optional<std::size_t>()>;
  // Hands freed memory back to the system.
  using Trim = std::function<void()>;

  struct Settings {
    std::chrono::milliseconds period{50};
    // Growth above the resting point from which the guard takes note of
    // what each connection has received.
    std::size_t watch = std::size_t{4} << 20;
    // Growth above the resting point at which connections are shut down.
    std::size_t act = std::size_t{32} << 20;
    // The least a connection must have received within the rise window to
    // be counted.
    std::size_t least_share = std::size_t{64} << 10;
    // Connections are shut down only while the memory rises with their
    // bytes: over the last rise window by this much at least, and by at
    // least a quarter of what each of them received in it. A connection
    // that sends much while the memory stays where the engine's own work
    // took it keeps going.
    std::size_t rising = std::size_t{1} << 20;
    std::chrono::milliseconds rise_window{2000};
    // The connections shut down received, within the rise window, at least
    // this share (1/n) of the rise: the library keeps a header block at
    // about its size, a sanitized build at several times it.
    unsigned share_of_growth = 8;
    // Growth not accounted for by connections this long becomes the resting point.
    std::chrono::milliseconds absorb_after{60000};
    // Looks after a shut-down at which freed memory is handed back.
    int trims = 10;
  };

  // Defaults: /proc/self/statm, malloc_trim, the steady clock.
  RpcMemoryGuard(RpcConnectionTable& table, Settings settings, Resident resident = {}, Trim trim = {},
                 Clock clock = {});
  ~RpcMemoryGuard();
  RpcMemoryGuard(const RpcMemoryGuard&) = delete;
  RpcMemoryGuard& operator=(const RpcMemoryGuard&) = delete;

  // Looks once a period on a thread of its own until Stop.
  void Start();
  void Stop();
  // One look; how many connections it shut down.
  std::size_t Look();

  static std::optional<std::size_t> ProcessResident();

 private:
  using Key = std::pair<int, std::uint64_t>;

  void Run();
  std::chrono::steady_clock::time_point Now() const;
  // What each open connection has received so far.
  std::map<Key, std::uint64_t> Received() const;
  // Logs the connections shut down since the last report, as a sum at most
  // once a report interval (now: at once).
  void Report(bool now);

  RpcConnectionTable& table_;
  Settings settings_;
  Resident resident_;
  Trim trim_;
  Clock clock_;
  // The look's state; Look's caller's alone (the guard thread's once started).
  std::optional<std::size_t> resting_;
  // The looks of the watch within the rise window, oldest first: when,
  // the resident memory, what each connection had received.
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::size_t resident = 0;
    std::map<Key, std::uint64_t> received;
  };
  std::deque<Sample> recent_;
  bool watching_ = false;
  std::chrono::steady_clock::time_point watched_since_{};
  // What each connection had received when the watch began.
  std::map<Key, std::uint64_t> watched_from_;
  int trims_left_ = 0;
  // Shut down since the last report: how many, what they had sent, the
  // largest growth seen.
  std::size_t closed_ = 0;
  std::uint64_t closed_bytes_ = 0;
  std::size_t largest_growth_ = 0;
  std::chrono::steady_clock::time_point last_report_{};

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};
