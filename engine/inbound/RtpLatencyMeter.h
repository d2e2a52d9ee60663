#pragma once

// How far each received RTP packet's timestamp lies behind this engine's PTP
// media clock, kept for the last 4096 packets; snapshot() summarises the last
// second as the smallest latency and the spread up to the 99th percentile.
// Fed on the receive thread, read from service and supervision threads; one
// mutex, no allocation after construction.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

namespace orvex {

class RtpLatencyMeter {
 public:
  static constexpr std::size_t kEntries = 4096;
  static constexpr std::int64_t kSnapshotSpanNs = 1'000'000'000;

  struct Snapshot {
    std::int64_t min_latency_us = 0;
    std::int64_t spread_us = 0;  // 99th percentile minus minimum
  };

  // rate 0 disables recording.
  explicit RtpLatencyMeter(std::uint32_t sample_rate) : rate_(sample_rate) {}
  RtpLatencyMeter(const RtpLatencyMeter&) = delete;
  RtpLatencyMeter& operator=(const RtpLatencyMeter&) = delete;

  std::uint32_t rate() const { return rate_; }
  // transit_ticks: the local media clock at arrival minus the packet's RTP
  // timestamp (32-bit, wrapping); unwrapped against the first measurement.
  void record(std::int64_t arrival_ns, std::uint32_t transit_ticks);
  std::optional<Snapshot> snapshot(std::int64_t now_ns) const;

 private:
  struct Entry {
    std::int64_t arrival_ns = 0;
    std::int64_t latency_us = 0;
  };

  const std::uint32_t rate_;
  mutable std::mutex mutex_;
  std::array<Entry, kEntries> entries_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
  bool base_known_ = false;
  std::int32_t base_ticks_ = 0;
  mutable std::array<std::int64_t, kEntries> scratch_{};
};

}  // namespace orvex
