#pragma once

// An RTP receiver on a loopback port of its own for an engine's outbound L24
// stream: a thread collects every packet's samples, channel by channel, in
// arrival order, so that a test or the soak can judge what was heard (tone,
// level, continuity) over any stretch of it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "support/LoopbackUdp.h"
#include "support/RtpPacket.h"

namespace orvex::testing {

class RtpCapture {
 public:
  explicit RtpCapture(unsigned channels) : channels_(channels), samples_(channels), fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    port_ = BindLoopbackUdp(fd_, std::chrono::milliseconds(100));
    int buffer = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    thread_ = std::thread([this] { Run(); });
  }
  ~RtpCapture() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  RtpCapture(const RtpCapture&) = delete;
  RtpCapture& operator=(const RtpCapture&) = delete;

  int port() const { return port_; }
  // Frames received so far (per channel).
  std::size_t frames() {
    std::lock_guard hold(mutex_);
    return samples_[0].size();
  }
  // count frames of channel c from frame `from` (fewer at the end).
  std::vector<float> Channel(unsigned c, std::size_t from, std::size_t count) {
    std::lock_guard hold(mutex_);
    const std::vector<float>& all = samples_[c];
    if (from >= all.size()) return {};
    return std::vector<float>(all.begin() + static_cast<std::ptrdiff_t>(from),
                              all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), from + count)));
  }
  // Sequence numbers that did not follow their predecessor.
  std::uint64_t sequence_breaks() const { return breaks_.load(); }
  // Packets whose RTP timestamp did not follow their predecessor's last
  // frame: audio the sender skipped (or repeated) on an unbroken sequence.
  std::uint64_t timestamp_jumps() const { return timestamp_jumps_.load(); }

  // Samples of a sine of `frequency` at `rate` that break its recurrence
  // x[n-1] + x[n+1] = 2 cos(w) x[n] by more than `tolerance`: a missing,
  // doubled or silenced stretch shows as such a break.
  static std::size_t SineBreaks(const std::vector<float>& x, double frequency, double rate, double tolerance) {
    const double twice_cos = 2 * std::cos(2 * M_PI * frequency / rate);
    std::size_t breaks = 0;
    for (std::size_t i = 1; i + 1 < x.size(); ++i) {
      breaks += std::fabs(x[i - 1] + x[i + 1] - twice_cos * x[i]) > tolerance;
    }
    return breaks;
  }

 private:
  void Run() {
    std::vector<std::uint8_t> packet(9000);
    bool have_last = false;
    std::uint16_t last = 0;
    std::uint32_t next_timestamp = 0;
    while (!stop_) {
      const ssize_t got = ::recv(fd_, packet.data(), packet.size(), 0);
      if (got < 12) continue;
      const std::size_t frames = (static_cast<std::size_t>(got) - 12) / (3 * channels_);
      const auto sequence = static_cast<std::uint16_t>((packet[2] << 8) | packet[3]);
      const std::uint32_t timestamp = (std::uint32_t{packet[4]} << 24) | (std::uint32_t{packet[5]} << 16) |
                                      (std::uint32_t{packet[6]} << 8) | packet[7];
      if (have_last && sequence != static_cast<std::uint16_t>(last + 1)) ++breaks_;
      if (have_last && timestamp != next_timestamp) ++timestamp_jumps_;
      next_timestamp = timestamp + static_cast<std::uint32_t>(frames);
      have_last = true;
      last = sequence;
      std::lock_guard hold(mutex_);
      for (std::size_t f = 0; f < frames; ++f) {
        for (unsigned c = 0; c < channels_; ++c) samples_[c].push_back(L24Sample(&packet[12 + 3 * (f * channels_ + c)]));
      }
    }
  }

  const unsigned channels_;
  std::mutex mutex_;
  std::vector<std::vector<float>> samples_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> breaks_{0};
  std::atomic<std::uint64_t> timestamp_jumps_{0};
  std::thread thread_;
};

}  // namespace orvex::testing
