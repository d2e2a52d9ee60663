#pragma once

// The sender over every destination of one stream: one leg per destination,
// each with its own sender (wrapped by stream security when the destination is
// secured). Every packet goes to every working leg; a leg whose send fails is
// out of use and rebuilt no sooner than 5 s later.
//
// Rebuilding (a new socket, a connect, a handshake) never runs on the sending
// thread or under the legs mutex: the first send at or after a failed leg's
// retry time hands the rebuild to the stream's one rebuild thread and goes on,
// so a destination that never answers delays neither the other destinations'
// packets nor status queries. The rebuild thread builds the legs asked for in
// turn (a stream whose thousand destinations all fail at once needs one thread,
// not a thousand); the rebuilt sender is swapped in under the mutex. A sender
// the host refused a thread is a failed leg from the start, shown with the
// refusal and made again at each retry.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/ArcRwLock.h"
#include "config/RemoteAddressConfig.h"
#include "config/SystemConfig.h"
#include "stream_security/LegSecurity.h"
#include "net/TrafficClass.h"
#include "OutputTransport/IOutputTransport.h"
#include "OutputTransport/OutputMediaFormat.h"

class MultiDestinationTransport : public IOutputTransport {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kRetryInterval{5};
  // Makes one destination's sender (CreateOutputTransport unless a test gives another).
  using SenderFactory = std::function<std::shared_ptr<IOutputTransport>(const RemoteAddressConfig&)>;

  struct Leg {
    RemoteAddressConfig destination;
    std::shared_ptr<LegSecurity> security;
    std::string security_error;
    std::shared_ptr<IOutputTransport> transport;
    // Packets the leg's earlier senders dropped: a rebuild replaces the
    // sender, and the leg's count goes on from where it was (those refused
    // unkeyed stay in the leg security's own count).
    std::uint64_t dropped_by_replaced = 0;
    // What the destination's earlier senders counted in its live status: a
    // rebuilt sender counts from nothing, and the destination's counters go
    // on from where they were (its last packet's time included).
    std::uint64_t sent_by_replaced = 0;
    std::uint64_t bytes_by_replaced = 0;
    std::uint64_t status_dropped_by_replaced = 0;
    std::uint64_t send_errors_by_replaced = 0;
    std::int64_t last_sent_by_replaced_unix_ms = 0;
    bool failed = false;
    // The sender was not ready when it was made and has not been since: it
    // starts in the background (a TURN allocation). Its refused packets do not
    // fail the leg until it reports an error, and a failed leg with such a
    // sender recovers as soon as it becomes ready.
    bool starting = false;
    // Back in use after a failure and not yet through one send: "recovered"
    // is logged at that send, and a first send that fails marks the leg
    // failed again without a second warning (an interface that stays down
    // makes every rebuilt UDP sender ready and its first send fail).
    bool proving = false;
    // Its sender did not start (StartRefusal), said once until one starts.
    bool refused = false;
    Clock::time_point retry_at{};
    // Rebuild hand-over (under the legs mutex).
    bool rebuild_requested = false;
    bool rebuilding = false;
  };

  MultiDestinationTransport(const std::vector<RemoteAddressConfig>& destinations,
                            orvex::ArcRwLock<orvex::SystemConfig> settings, OutputMediaFormat format,
                            orvex::TrafficClass traffic);
  // Tests: another sender factory and an injected clock.
  MultiDestinationTransport(const std::vector<RemoteAddressConfig>& destinations,
                            orvex::ArcRwLock<orvex::SystemConfig> settings, OutputMediaFormat format,
                            orvex::TrafficClass traffic, SenderFactory factory, std::function<Clock::time_point()> now);
  ~MultiDestinationTransport() override;
  MultiDestinationTransport(const MultiDestinationTransport&) = delete;
  MultiDestinationTransport& operator=(const MultiDestinationTransport&) = delete;

  bool SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t rtp_timestamp,
                 std::uint16_t sequence) override;
  bool SendPtpMaster(const orvex::SourceClockIdentity& identity) override;
  bool SendsSourceClockIdentity() const override;
  bool IsReady() const override;
  std::uint32_t GetDesiredJitterMs() const override;
  std::string GetLastError() const override;
  std::string GetDescription() const override;
  std::uint64_t GetDroppedPackets() const override;
  bool ReconnectsAutomatically() const override { return true; }
  // The first destination's sender's (the one a transport file describes).
  std::optional<std::uint8_t> MulticastTtl() const override;
  std::optional<std::uint16_t> SourcePort() const override;
  orvex::ConnectionLiveStatus GetLiveStatus(const RemoteAddressConfig& destination) const override;

  // Waits until no rebuild is asked for or running (tests); true when none is.
  bool WaitForRebuilds(std::chrono::milliseconds timeout);

 private:
  void MarkFailed(Leg& leg, Clock::time_point now);
  // With the legs mutex held: hands a due rebuild to the rebuild thread.
  void RebuildIfDue(Leg& leg, Clock::time_point now);
  void RebuildLoop();
  // With the legs mutex held, on the rebuild thread: builds the leg again.
  void Rebuild(Leg& leg, std::unique_lock<std::mutex>& lock);
  std::shared_ptr<IOutputTransport> MakeSender(const Leg& leg) const;
  static std::string Where(const RemoteAddressConfig& destination);
  // With the legs mutex held, after a leg's sender changed.
  void NoteSenders();

  orvex::ArcRwLock<orvex::SystemConfig> settings_;
  OutputMediaFormat format_;
  orvex::TrafficClass traffic_;
  SenderFactory factory_;
  std::function<Clock::time_point()> now_;

  mutable std::mutex legs_mutex_;
  std::condition_variable rebuild_cv_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Leg>> legs_;
  // Started at the first rebuild (allocation happens only then); builds the
  // legs asked for in turn.
  std::thread rebuilder_;
  // The host refused the rebuild thread (its limit on threads): said once.
  bool rebuilder_refused_ = false;
  // Whether any leg's sender carries the source clock identity: asked before
  // every packet, so kept here rather than found under the mutex each time.
  std::atomic<bool> sends_identity_{false};
};
