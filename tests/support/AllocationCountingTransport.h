#pragma once

// An output transport that counts the allocations of the thread sending
// through it: its first packet starts the count of that thread's allocations
// (CountedAllocations.h, so only an allocation suite, a program of its own,
// may include this), and each packet after it reads the count so far. It
// hands every call on to the sender it wraps.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "OutputTransport/IOutputTransport.h"
#include "config/RemoteAddressConfig.h"
#include "support/CountedAllocations.h"

namespace orvex::testing {

class AllocationCountingTransport final : public IOutputTransport {
 public:
  explicit AllocationCountingTransport(std::shared_ptr<IOutputTransport> inner) : inner_(std::move(inner)) {}

  bool SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t rtp_timestamp,
                 std::uint16_t sequence) override {
    if (!counted_allocations::counting) {
      counted_allocations::allocations = 0;
      counted_allocations::counting = true;
    }
    const bool sent = inner_->SendAudio(data, size, rtp_timestamp, sequence);
    allocations_.store(counted_allocations::allocations);
    packets_.fetch_add(1);
    return sent;
  }
  bool SendPtpMaster(const orvex::SourceClockIdentity& identity) override { return inner_->SendPtpMaster(identity); }
  bool SendsSourceClockIdentity() const override { return inner_->SendsSourceClockIdentity(); }
  bool IsReady() const override { return inner_->IsReady(); }
  std::string GetLastError() const override { return inner_->GetLastError(); }
  std::string GetDescription() const override { return inner_->GetDescription(); }
  bool ReconnectsAutomatically() const override { return inner_->ReconnectsAutomatically(); }
  orvex::ConnectionLiveStatus GetLiveStatus(const RemoteAddressConfig& destination) const override {
    return inner_->GetLiveStatus(destination);
  }

  std::size_t packets() const { return packets_.load(); }
  std::size_t allocations() const { return allocations_.load(); }

 private:
  std::shared_ptr<IOutputTransport> inner_;
  std::atomic<std::size_t> packets_{0};
  std::atomic<std::size_t> allocations_{0};
};

}  // namespace orvex::testing
