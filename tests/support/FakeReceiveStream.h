#pragma once

// A receiving stream that records what a transport delivers, for tests of every
// receiver. Waiting is bounded by a condition variable, never by sleeping.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "InboundTransport/IReceiveStream.h"

class FakeReceiveStream : public IReceiveStream {
 public:
  explicit FakeReceiveStream(std::uint32_t ipv4_sender_filter = 0, std::string ipv6_sender = {})
      : ipv4_sender_filter_(ipv4_sender_filter), ipv6_sender_(std::move(ipv6_sender)) {}

  void ProcessPacket(std::uint8_t* data, std::uint32_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.emplace_back(data, data + size);
    cv_.notify_all();
  }
  void ProcessPtpIDPacket(std::uint8_t* data, std::uint32_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_identity_packets_.emplace_back(data, data + size);
    cv_.notify_all();
  }
  std::uint32_t GetMulticastSenderFilter() const override { return ipv4_sender_filter_; }
  std::string GetMulticastSenderAddress() const override { return ipv6_sender_; }
  ReceiveFormatHint GetReceiveFormatHint() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return hint_;
  }
  // The shape the stream asks transports that re-pack audio (AVB) for.
  void SetFormatHint(const ReceiveFormatHint& hint) {
    std::lock_guard<std::mutex> lock(mutex_);
    hint_ = hint;
  }

  // Waits until at least count packets arrived or the time is up; true when they did.
  bool WaitForPackets(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return packets_.size() >= count; });
  }
  std::vector<std::vector<std::uint8_t>> packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }
  std::size_t packet_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_.size();
  }

 private:
  const std::uint32_t ipv4_sender_filter_;
  const std::string ipv6_sender_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::vector<std::uint8_t>> packets_;
  std::vector<std::vector<std::uint8_t>> clock_identity_packets_;
  ReceiveFormatHint hint_;
};
