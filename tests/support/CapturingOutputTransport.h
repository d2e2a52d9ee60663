/*
 * Stands in for a network output by recording sends in memory, under one mutex shared by senders
 * and the test's queries. An audio send is counted on entry, waits at the gate, is counted again,
 * and is stored only if send_ok then holds. Clock identities bypass the gate and go to a list of
 * their own. The switches are atomics outside the mutex, so a test can flip them while sends run.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OutputTransport/IOutputTransport.h"
#include "config/RemoteAddressConfig.h"
#include "common/SourceClockIdentity.h"

namespace orvex::testing {

// An output transport that keeps every packet it is handed. What happens on
// the wire is set by the test: ready, send results, clock identities, the live
// state, and a gate that holds SendAudio until the test opens it.
class CapturingOutputTransport : public IOutputTransport {
 public:
  struct Packet {
    std::vector<std::uint8_t> bytes;
    std::uint32_t timestamp = 0;
    std::uint16_t sequence = 0;
    // Two accepted identities and then a packet give 2 here; a refused identity is not counted.
    std::size_t identities_before = 0;  // clock identities sent before this packet
  };

  explicit CapturingOutputTransport(std::string description = "capturing") : description_(std::move(description)) {}

  bool SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t rtp_timestamp,
                 std::uint16_t sequence) override {
    {
      std::unique_lock hold(mutex_);
      // Counted before the wait: with the gate shut, a first call gives entered() 1 and
      // send_calls() 0.
      ++entered_;
      // The wait lets go of the mutex, so queries, SendPtpMaster and Release get through while a
      // send is held.
      gate_.wait(hold, [this] { return open_; });
      ++send_calls_;
      // Read after the gate, so a change made during the hold decides the result. A failed send
      // stays in send_calls_ but leaves no packet.
      if (!send_ok.load()) return false;
      packets_.push_back(Packet{std::vector<std::uint8_t>(data, data + size), rtp_timestamp, sequence,
                                identities_.size()});
    }
    changed_.notify_all();
    return true;
  }
  bool SendPtpMaster(const SourceClockIdentity& identity) override {
    if (!identity_ok.load()) return false;
    std::lock_guard hold(mutex_);
    identities_.push_back(identity);
    return true;
  }
  bool SendsSourceClockIdentity() const override { return sends_identity.load(); }
  bool IsReady() const override { return ready.load(); }
  // Follows the switch as it stands now, not the last send's result.
  std::string GetLastError() const override { return send_ok.load() ? "" : "socket closed"; }
  std::string GetDescription() const override { return description_; }
  bool ReconnectsAutomatically() const override { return reconnects.load(); }
  ConnectionLiveStatus GetLiveStatus(const RemoteAddressConfig&) const override {
    ConnectionLiveStatus status;
    status.status = live_state.load();
    return status;
  }

  std::vector<Packet> packets() const {
    std::lock_guard hold(mutex_);
    return packets_;
  }
  std::size_t count() const {
    std::lock_guard hold(mutex_);
    return packets_.size();
  }
  std::size_t send_calls() const {
    std::lock_guard hold(mutex_);
    return send_calls_;
  }
  // SendAudio calls begun, also those held at the gate.
  std::size_t entered() const {
    std::lock_guard hold(mutex_);
    return entered_;
  }
  std::size_t identities() const {
    std::lock_guard hold(mutex_);
    return identities_.size();
  }
  void Hold() {
    std::lock_guard hold(mutex_);
    open_ = false;
  }
  void Release() {
    {
      // Changed under the mutex, so a sender that has just found the gate shut cannot miss the
      // wake-up.
      std::lock_guard hold(mutex_);
      open_ = true;
    }
    gate_.notify_all();
  }

  std::atomic<bool> ready{true};
  std::atomic<bool> send_ok{true};
  std::atomic<bool> identity_ok{true};
  std::atomic<bool> sends_identity{false};
  std::atomic<bool> reconnects{false};
  std::atomic<std::uint32_t> live_state{kStatusReady};

 private:
  const std::string description_;
  mutable std::mutex mutex_;
  std::condition_variable gate_;
  std::condition_variable changed_;
  bool open_ = true;
  std::size_t send_calls_ = 0;
  std::size_t entered_ = 0;
  std::vector<Packet> packets_;
  std::vector<SourceClockIdentity> identities_;
};

}  // namespace orvex::testing
