#pragma once

// The SRT library counts a connection's lost, retransmitted, dropped,
// filter-rebuilt and undecryptable packets in a 32-bit int, which passes
// 2^31 and reads negative (then climbs back through 0) on a link that has
// run long enough. Shown as they are, those totals fell back, and a
// statistics reset took the fall for a source that started again and showed
// every counter from before the reset once more. One widener per connection
// follows each such total across its wraps and gives it as a 64-bit count.
// Counted correctly as long as fewer than 2^32 packets of a kind pass
// between two reads of the connection.

#include <array>
#include <cstdint>
#include <mutex>

#include "net/SrtLinkStats.h"

namespace orvex::srt_transport {

class SrtCounterWidener {
 public:
  SrtCounterWidener() = default;
  // Kept in the transports' connection tables, which are moved about.
  SrtCounterWidener(const SrtCounterWidener& other);
  SrtCounterWidener& operator=(const SrtCounterWidener& other);

  // Replaces the 32-bit totals of `stats`, as the library gave them for
  // `socket`, with their widened counts. Another socket than the last one
  // (the connection made again) starts the counts afresh. Safe to call from
  // several threads.
  void Widen(int socket, orvex::SrtLinkStats& stats);

 private:
  struct Counter {
    bool seen = false;
    std::uint32_t last = 0;
    std::uint64_t total = 0;
  };
  static std::int64_t Next(Counter& counter, std::int64_t raw);

  mutable std::mutex mutex_;
  int socket_ = -1;
  std::array<Counter, 8> counters_{};
};

}  // namespace orvex::srt_transport
