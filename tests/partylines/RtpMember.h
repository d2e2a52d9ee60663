#pragma once

// A stream-attached intercom member written from RFC 3550 and RFC 3190: it
// receives its listen stream (L24 mono RTP) on a UDP port of its own and
// decodes it, and, when it talks, sends its own sine tone as L24 mono RTP in
// 1 ms packets to the engine's inbound port. Its RTP timestamps follow the
// engine's media clock, which it reads from the timestamps of the packets
// the engine sends (the members share the engine's clock as AES67 peers share
// PTP), so the engine places its audio at once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <mutex>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "support/RtpPacket.h"

namespace orvex::testing {

// The engine's media clock as seen in its packets: one RTP timestamp and the
// steady time it arrived. Shared by every member of a test.
class MediaClockAnchor {
 public:
  using Clock = std::chrono::steady_clock;
  // Packets that arrive late (a burst after a stall) would put the clock
  // behind, so the anchor keeps the latest reading over every packet.
  void Note(std::uint32_t timestamp, Clock::time_point arrival) {
    std::lock_guard hold(mutex_);
    if (!reference_) reference_ = arrival;
    const std::uint32_t at_reference = timestamp - Ticks(arrival - *reference_);
    if (notes_ == 0 || static_cast<std::int32_t>(at_reference - at_reference_) > 0) at_reference_ = at_reference;
    ++notes_;
  }
  // The media-clock index at `when`, once enough packets have been seen.
  std::optional<std::uint32_t> At(Clock::time_point when) const {
    std::lock_guard hold(mutex_);
    if (notes_ < kNotesNeeded) return std::nullopt;
    return at_reference_ + Ticks(when - *reference_);
  }

 private:
  static constexpr int kRate = 48000;
  static constexpr int kNotesNeeded = 50;
  static std::uint32_t Ticks(Clock::duration d) {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count() * kRate /
                                      1'000'000);
  }
  mutable std::mutex mutex_;
  std::optional<Clock::time_point> reference_;
  std::uint32_t at_reference_ = 0;
  int notes_ = 0;
};

class RtpMember {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kRate = 48000;
  static constexpr int kFramesPerPacket = 48;  // 1 ms
  static constexpr double kToneAmplitude = 0.25;

  // tone_hz 0: a member that only listens. It listens on 127.0.0.1, or on
  // the loopback address and the port (from FreePort) given.
  RtpMember(MediaClockAnchor& anchor, double tone_hz, const char* listen_address = "127.0.0.1", int listen_port = 0)
      : anchor_(anchor), tone_hz_(tone_hz) {
    listen_socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, listen_address, &address.sin_addr);
    address.sin_port = htons(static_cast<std::uint16_t>(listen_port));
    ::bind(listen_socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listen_socket_, reinterpret_cast<sockaddr*>(&address), &length);
    listen_port_ = ntohs(address.sin_port);
    timeval timeout{0, 50'000};
    ::setsockopt(listen_socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    send_socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    receiver_ = std::thread([this] { Receive(); });
  }
  ~RtpMember() {
    stop_ = true;
    if (sender_.joinable()) sender_.join();
    receiver_.join();
    ::close(listen_socket_);
    ::close(send_socket_);
  }
  RtpMember(const RtpMember&) = delete;
  RtpMember& operator=(const RtpMember&) = delete;

  int listen_port() const { return listen_port_; }

  // Starts talking to the engine's inbound port on 127.0.0.1.
  void Talk(int engine_port) {
    engine_port_ = engine_port;
    sender_ = std::thread([this] { Send(); });
  }

  // The samples of the packets that arrived after `since`, in timestamp
  // order, once at least `count` of them are there (else what there is).
  std::vector<float> HeardSince(Clock::time_point since, std::size_t count, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      std::vector<float> samples;
      {
        std::lock_guard hold(mutex_);
        for (const auto& packet : heard_) {
          if (packet.arrival < since) continue;
          samples.insert(samples.end(), packet.samples.begin(), packet.samples.end());
        }
      }
      if (samples.size() >= count || Clock::now() >= end) {
        if (samples.size() > count) samples.resize(count);
        return samples;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::uint64_t packets_heard() const { return packets_heard_.load(); }
  std::uint64_t packets_sent() const { return packets_sent_.load(); }

  // The amplitude of the frequency in the samples (a single DFT bin over a
  // Hann window, scaled so that a sine of amplitude a gives a).
  static double Amplitude(const std::vector<float>& samples, double hz) {
    if (samples.empty()) return 0.0;
    const double n = static_cast<double>(samples.size());
    double re = 0.0, im = 0.0, window_sum = 0.0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / (n - 1.0));
      const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / kRate;
      re += w * samples[i] * std::cos(phase);
      im += w * samples[i] * std::sin(phase);
      window_sum += w;
    }
    return 2.0 * std::sqrt(re * re + im * im) / window_sum;
  }

 private:
  struct Packet {
    Clock::time_point arrival;
    std::uint32_t timestamp;
    std::vector<float> samples;
  };

  void Receive() {
    std::vector<std::uint8_t> buffer(2048);
    while (!stop_) {
      const ssize_t n = ::recv(listen_socket_, buffer.data(), buffer.size(), 0);
      if (n < 12) continue;
      const auto arrival = Clock::now();
      // RFC 3550 5.1: version 2, CSRC count, extension, padding.
      if ((buffer[0] >> 6) != 2) continue;
      std::size_t offset = 12 + 4 * (buffer[0] & 0x0F);
      if (buffer[0] & 0x10) {
        if (static_cast<std::size_t>(n) < offset + 4) continue;
        offset += 4 + 4 * ((buffer[offset + 2] << 8) | buffer[offset + 3]);
      }
      std::size_t end = static_cast<std::size_t>(n);
      if (buffer[0] & 0x20) end -= buffer[end - 1];
      if (end < offset) continue;
      const std::uint32_t timestamp = (std::uint32_t{buffer[4]} << 24) | (std::uint32_t{buffer[5]} << 16) |
                                      (std::uint32_t{buffer[6]} << 8) | buffer[7];
      anchor_.Note(timestamp, arrival);
      // RFC 3190: L24, big-endian two's complement samples.
      Packet packet{arrival, timestamp, {}};
      for (std::size_t i = offset; i + 3 <= end; i += 3) {
        packet.samples.push_back(static_cast<float>(orvex::testing::L24Value(&buffer[i])) / 8388608.0f);
      }
      ++packets_heard_;
      std::lock_guard hold(mutex_);
      heard_.push_back(std::move(packet));
      while (heard_.size() > 3000) heard_.pop_front();  // 3 s
    }
  }

  void Send() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(engine_port_));
    // Wait for the engine's clock.
    while (!stop_ && !anchor_.At(Clock::now())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = Clock::now();
    std::uint32_t timestamp = *anchor_.At(start);
    std::uint16_t sequence = 0;
    std::uint64_t sample = 0;
    std::vector<std::uint8_t> packet(12 + 3 * kFramesPerPacket);
    for (std::uint64_t n = 0; !stop_; ++n) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(n));
      packet[0] = 0x80;
      packet[1] = 97;
      packet[2] = static_cast<std::uint8_t>(sequence >> 8);
      packet[3] = static_cast<std::uint8_t>(sequence);
      for (int k = 0; k < 4; ++k) packet[4 + k] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * k));
      const std::uint32_t ssrc = 0x5EED0000u + static_cast<std::uint32_t>(tone_hz_);
      for (int k = 0; k < 4; ++k) packet[8 + k] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * k));
      for (int i = 0; i < kFramesPerPacket; ++i, ++sample) {
        const double v = kToneAmplitude * std::sin(2.0 * std::numbers::pi * tone_hz_ * static_cast<double>(sample) / kRate);
        const auto s = static_cast<std::int32_t>(std::lround(v * 8388608.0));
        packet[12 + 3 * i] = static_cast<std::uint8_t>(s >> 16);
        packet[13 + 3 * i] = static_cast<std::uint8_t>(s >> 8);
        packet[14 + 3 * i] = static_cast<std::uint8_t>(s);
      }
      ::sendto(send_socket_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ++packets_sent_;
      ++sequence;
      timestamp += kFramesPerPacket;
    }
  }

  MediaClockAnchor& anchor_;
  const double tone_hz_;
  int listen_socket_ = -1;
  int send_socket_ = -1;
  int listen_port_ = 0;
  int engine_port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> packets_heard_{0};
  std::atomic<std::uint64_t> packets_sent_{0};
  std::mutex mutex_;
  std::deque<Packet> heard_;
  std::thread receiver_;
  std::thread sender_;
};

}  // namespace orvex::testing
