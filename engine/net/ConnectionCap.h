#pragma once

// How many connections one stream listener (the TCP, TLS and SRT receivers) serves
// at a time, and how long a served connection may go without a frame. A
// connection beyond the limit takes the place of the oldest one that has not
// delivered a frame yet (a peer still in its handshake, or one that connected
// and stayed silent), so that idle or slow peers cannot keep a sender out;
// when every served connection delivers, it is refused. Refusals and
// displacements are logged at most once per 10 s, with their count since the
// last line.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "system/SocketHelpers.h"

namespace orvex {

class ConnectionCap {
 public:
  static constexpr std::size_t kDefaultLimit = 64;
  static constexpr std::chrono::milliseconds kDefaultSilenceTimeout{10000};

  enum class Admission { kAdmit, kDisplaceOldestSilent, kRefuse };

  // owner begins the log lines ("TcpInboundTransport port 5004").
  void SetOwner(std::string owner);
  void SetLimit(std::size_t limit) { limit_.store(limit < 1 ? 1 : limit); }
  std::size_t Limit() const { return limit_.load(); }
  void SetSilenceTimeout(std::chrono::milliseconds timeout) { silence_ns_.store(timeout.count() * 1'000'000); }
  std::int64_t SilenceTimeoutNs() const { return silence_ns_.load(); }

  // open: connections being served; silent: how many of them have delivered nothing yet.
  Admission Admit(std::size_t open, std::size_t silent) const;
  // Counts the refusal or displacement of a new connection from peer, and logs it when due.
  void Note(Admission admission, const std::string& peer, std::int64_t now_ns);

  // Decides on a new connection from peer, given the listener's connections in
  // accept order (guarded by mutex; each with a mutex, socket, thread and
  // delivered flag; finished tells those whose thread has ended). A displaced
  // connection is woken, its thread joined and removed before this returns.
  // False: refuse the new one. Only the accept thread joins connection threads
  // while the listener runs, so only it may call this.
  template <class Connection, class Finished>
  bool AdmitAmong(std::vector<std::shared_ptr<Connection>>& connections, std::mutex& mutex, Finished finished,
                  const std::string& peer, std::int64_t now_ns) {
    std::shared_ptr<Connection> displaced;
    Admission admission;
    {
      std::lock_guard<std::mutex> lock(mutex);
      std::size_t open = 0;
      std::size_t silent = 0;
      for (const auto& connection : connections) {
        if (finished(*connection)) continue;
        ++open;
        if (!connection->delivered.load()) {
          ++silent;
          if (!displaced) displaced = connection;  // the oldest
        }
      }
      admission = Admit(open, silent);
      if (admission != Admission::kDisplaceOldestSilent) displaced.reset();
    }
    Note(admission, peer, now_ns);
    if (admission == Admission::kRefuse) return false;
    if (displaced) {
      {
        std::lock_guard<std::mutex> lock(displaced->mutex);
        WakeBlockedSocket(displaced->socket);
      }
      // The woken receive or handshake fails at once: the slot is free before the new one starts.
      if (displaced->thread.joinable()) displaced->thread.join();
      std::lock_guard<std::mutex> lock(mutex);
      std::erase(connections, displaced);
    }
    return true;
  }

  std::uint64_t Refused() const { return refused_.load(); }
  std::uint64_t Displaced() const { return displaced_.load(); }

 private:
  std::atomic<std::size_t> limit_{kDefaultLimit};
  std::atomic<std::int64_t> silence_ns_{kDefaultSilenceTimeout.count() * 1'000'000};
  std::atomic<std::uint64_t> refused_{0};
  std::atomic<std::uint64_t> displaced_{0};
  std::mutex log_mutex_;
  std::string owner_;
  bool logged_ = false;
  std::int64_t last_log_ns_ = 0;
  std::uint64_t unlogged_ = 0;
};

}  // namespace orvex
