/*
 * Keeps a connection's packet totals growing across wraps of the library's 32-bit counters. Widen
 * lists the affected fields of a stats record and runs each through Next, which adds the step
 * since the last read to the Counter at the same index. One lock covers the whole pass, and a
 * changed socket number clears the counters first.
 */
#include "net/SrtCounterWidener.h"

#include <iterator>
#include <tuple>

namespace orvex::srt_transport {

SrtCounterWidener::SrtCounterWidener(const SrtCounterWidener& other) { *this = other; }

SrtCounterWidener& SrtCounterWidener::operator=(const SrtCounterWidener& other) {
  if (this == &other) return *this;
  // Takes both locks together, so two threads assigning in opposite directions cannot deadlock.
  std::scoped_lock lock(mutex_, other.mutex_);
  socket_ = other.socket_;
  counters_ = other.counters_;
  return *this;
}

std::int64_t SrtCounterWidener::Next(Counter& counter, std::int64_t raw) {
  // The library's int, whatever sign it reads with, is the low 32 bits of
  // the count; the step from the last read is taken modulo 2^32.
  const auto low = static_cast<std::uint32_t>(raw);
  if (!counter.seen) {
    counter.seen = true;
    counter.total = low;
  } else {
    // With last 4294967290 and low 5 the step is 11.
    counter.total += static_cast<std::uint32_t>(low - counter.last);
  }
  counter.last = low;
  return static_cast<std::int64_t>(counter.total);
}

void SrtCounterWidener::Widen(int socket, orvex::SrtLinkStats& stats) {
  std::lock_guard lock(mutex_);
  if (socket != socket_) {
    socket_ = socket;
    counters_ = {};
  }
  std::int64_t* const fields[] = {
      &stats.packets_retransmitted,   &stats.packets_send_lost,     &stats.packets_receive_lost,
      &stats.packets_send_dropped,    &stats.packets_receive_dropped, &stats.packets_fec_recovered,
      &stats.packets_fec_unrecoverable, &stats.packets_undecrypted,
  };
  static_assert(std::size(fields) == std::tuple_size_v<decltype(counters_)>);
  for (std::size_t i = 0; i < counters_.size(); ++i) *fields[i] = Next(counters_[i], *fields[i]);
}

}  // namespace orvex::srt_transport
