#pragma once

// A loopback UDP port of a test that an RTP sender copies its packets to:
// each packet's sequence number and timestamp with the kernel's time of its
// arrival. Against the sender's own timeline (its timestamps) that tells a
// sender that paused, whose packets then come late and in a burst, from a
// receiver that lost or dropped packets that were sent on time.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "support/LoopbackUdp.h"

namespace orvex::testing {

class RtpArrivals {
 public:
  struct Arrival {
    std::int64_t at_ns;  // CLOCK_REALTIME, as the kernel stamps it
    std::uint16_t sequence;
    std::uint32_t timestamp;
  };

  explicit RtpArrivals(std::uint32_t rate) : rate_(rate), fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    port_ = BindLoopbackUdp(fd_, std::chrono::milliseconds(100));
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    const int buffer = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    thread_ = std::thread([this] { Run(); });
  }
  ~RtpArrivals() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  RtpArrivals(const RtpArrivals&) = delete;
  RtpArrivals& operator=(const RtpArrivals&) = delete;

  int port() const { return port_; }
  std::uint32_t rate() const { return rate_; }
  std::vector<Arrival> Taken() {
    std::lock_guard hold(mutex_);
    return arrivals_;
  }
  // The clock of the arrival stamps.
  static std::int64_t NowNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  }

  // How much later than its own timeline the latest of the packets that
  // arrived in [from_ns, to_ns] came: each packet's arrival less its
  // timestamp's time, against the smallest such value of the packets that
  // arrived from floor_ns before from_ns through to_ns (the sender on time;
  // a short floor keeps the clocks' drift out). Timestamps wrap at 32 bits;
  // one sender (one timestamp base) is assumed. 0 when nothing arrived.
  static std::int64_t WorstLatenessNs(const std::vector<Arrival>& arrivals, std::uint32_t rate, std::int64_t from_ns,
                                      std::int64_t to_ns, std::int64_t floor_ns) {
    if (arrivals.empty() || rate == 0) return 0;
    std::int64_t floor = std::numeric_limits<std::int64_t>::max();
    std::int64_t worst = std::numeric_limits<std::int64_t>::min();
    std::int64_t ticks = 0;  // the timestamp unwrapped, from the first packet's
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
      const Arrival& a = arrivals[i];
      if (i > 0) ticks += static_cast<std::int32_t>(a.timestamp - arrivals[i - 1].timestamp);
      if (a.at_ns < from_ns - floor_ns || a.at_ns > to_ns) continue;
      const std::int64_t lateness = a.at_ns - ticks * 1'000'000'000 / static_cast<std::int64_t>(rate);
      floor = std::min(floor, lateness);
      if (a.at_ns >= from_ns) worst = std::max(worst, lateness);
    }
    if (worst == std::numeric_limits<std::int64_t>::min()) return 0;
    return worst - floor;
  }

  // Packets in [from_ns, to_ns] whose sequence number does not follow their
  // predecessor's (wrapping at 16 bits): packets the sender never sent.
  static std::size_t SequenceGaps(const std::vector<Arrival>& arrivals, std::int64_t from_ns, std::int64_t to_ns) {
    std::size_t gaps = 0;
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
      if (arrivals[i].at_ns < from_ns || arrivals[i].at_ns > to_ns) continue;
      gaps += arrivals[i].sequence != static_cast<std::uint16_t>(arrivals[i - 1].sequence + 1);
    }
    return gaps;
  }

 private:
  void Run() {
    std::vector<std::uint8_t> packet(9000);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    while (!stop_) {
      iovec io{packet.data(), packet.size()};
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t got = ::recvmsg(fd_, &message, 0);
      if (got < 12) continue;
      Arrival arrival{NowNs(), static_cast<std::uint16_t>((packet[2] << 8) | packet[3]),
                      (std::uint32_t{packet[4]} << 24) | (std::uint32_t{packet[5]} << 16) |
                          (std::uint32_t{packet[6]} << 8) | packet[7]};
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec stamp{};
          std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
          arrival.at_ns = static_cast<std::int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
        }
      }
      std::lock_guard hold(mutex_);
      arrivals_.push_back(arrival);
    }
  }

  const std::uint32_t rate_;
  int fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  std::thread thread_;
};

}  // namespace orvex::testing
