#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/SourceBudget.h"
#include "common/SourceBudgets.h"
#include "timing/GptpConfig.h"
#include "timing/GptpMessage.h"
#include "timing/GptpServo.h"
#include "timing/GptpSnapshot.h"
#include "timing/GptpSocket.h"
#include "timing/PtpAnnounce.h"
#include "timing/PtpForeignMasters.h"

namespace orvex {

// The engine's one IEEE 802.1AS port on the AVB interface. It measures the
// link delay to its neighbour (peer delay), answers the neighbour's peer-delay
// requests, picks a grandmaster from the Announce messages it hears, follows
// that grandmaster's two-step Sync/Follow_Up with its servo, and, when nothing
// better is heard and priority1 allows, acts as grandmaster from the engine's
// PTP clock. It never writes the PTP clock: its result is an offset between
// the system clock and gPTP time, which the AVB transports read through Now
// and LocalToGptp.
//
// One thread runs the protocol with the state lock held in every handler and
// timer. Now and LocalToGptp take only the clock lock and read the copy the
// thread publishes, so the AVB transports never wait for protocol work. Lock
// order: state lock, then clock lock.
class GptpWorker {
 public:
  // The three clocks the port reads, in nanoseconds: the steady clock (its
  // timers), the system clock (the socket's timestamps) and the PTP clock.
  struct Clocks {
    std::function<std::int64_t()> steady_ns;
    std::function<std::int64_t()> wall_ns;
    std::function<std::int64_t()> ptp_ns;
  };

  static constexpr std::int64_t kPdelayIntervalNs = 1'000'000'000;
  // A link delay not renewed for this long stops counting.
  static constexpr std::int64_t kLinkDelayValidityNs = 4'000'000'000;
  // Longer than any link gPTP runs over; anything outside is a bad measurement.
  static constexpr std::int64_t kMaxLinkDelayNs = 10'000'000;
  static constexpr std::int64_t kEvaluationIntervalNs = 500'000'000;
  // Time to hear the neighbours' Announce messages before choosing.
  static constexpr std::int64_t kFirstEvaluationNs = 3'000'000'000;
  static constexpr std::int64_t kSyncIntervalNs = 125'000'000;
  static constexpr std::int64_t kAnnounceIntervalNs = 1'000'000'000;
  static constexpr std::int64_t kSyncLossNs = 3'000'000'000;
  // How often a running port looks at its link (down, no carrier, gone).
  static constexpr std::int64_t kLinkCheckIntervalNs = 100'000'000;
  static constexpr int kReceiveWaitMs = 10;
  static constexpr int kReceiveErrorPauseMs = 100;
  static constexpr std::int64_t kAsCapableSoftwareNs = 100'000;
  static constexpr std::int64_t kAsCapableHardwareNs = 800;
  static constexpr std::size_t kFrameCapacity = 2048;
  // A gPTP port has one neighbour; a few more senders are kept, and a new one
  // takes the place of one that has not qualified (PtpForeignMasters).
  static constexpr std::size_t kMaxForeignMasters = 16;

  // The process-wide port, on the engine's raw Ethernet socket and the host's
  // clocks; stopped at process exit.
  static GptpWorker& Instance();
  // A port of its own, for tests: its sockets come from the factory and its
  // clocks are the given ones (any left empty are the host's). Without its
  // thread, RunOnce drives it.
  GptpWorker(GptpSocketFactory socket_factory, Clocks clocks, bool run_thread = true);
  ~GptpWorker();
  GptpWorker(const GptpWorker&) = delete;
  GptpWorker& operator=(const GptpWorker&) = delete;

  // Opens the socket, joins the gPTP address and starts the port. On failure
  // the error text says why; the snapshot's detail keeps it.
  bool Start(const GptpConfig& config, std::string& error);
  void Stop();

  bool Running() const { return running_.load(); }
  GptpConfig CurrentConfig() const;
  GptpSnapshot Snapshot() const;
  // The current gPTP time; false when it cannot be told. locked, when given,
  // says whether the time is that of a lock or grandmaster (true), or held
  // over while the servo takes the master's time again (false).
  bool Now(std::int64_t& gptp_ns, bool* locked = nullptr) const;
  // A system-clock time (the socket's timebase) as gPTP time.
  bool LocalToGptp(std::int64_t local_wall_ns, std::int64_t& gptp_ns, bool* locked = nullptr) const;
  // The engine's PTP time in nanoseconds.
  static std::int64_t PtpNowNanoseconds();

  // One pass of the protocol thread: one frame (waiting up to timeout_ms),
  // then the timers. The thread calls it in a loop; tests and the fuzzer call
  // it directly on a port started without its thread.
  void RunOnce(int timeout_ms);

 private:
  struct PublishedClock {
    bool running = false;
    bool synced = false;
    bool holdover = false;
    bool grandmaster = false;
    gptp::Servo servo;
  };

  void Run();
  // After a failed receive or send, each pass until frames can come and go
  // again; the thread that receives only.
  void Recover();
  // Between failures, each kLinkCheckIntervalNs: a link that cannot carry
  // frames is a loss as a failed receive is (no failure tells of a lost
  // carrier). The thread that receives only.
  void WatchLink();
  void PublishClock();
  // No master, lock, link delay or offset, and the detail given; under the
  // state lock.
  void ForgetPortStateLocked(const char* detail);
  PtpAnnounce SelfAnnounce() const;
  void RunTimers(std::int64_t now);
  void HandleFrame(const std::uint8_t* data, std::size_t length, std::int64_t receipt_ns);
  void HandlePdelayReq(const gptp::Header& header, std::int64_t receipt_ns);
  void HandlePdelayResp(const std::uint8_t* message, const gptp::Header& header, std::int64_t receipt_ns);
  void HandlePdelayRespFollowUp(const std::uint8_t* message, const gptp::Header& header, std::int64_t now);
  void HandleAnnounce(const std::uint8_t* message, const gptp::Header& header, std::int64_t now);
  void HandleSync(const gptp::Header& header, std::int64_t receipt_ns);
  void HandleFollowUp(const std::uint8_t* message, const gptp::Header& header, std::int64_t now);
  void SendPdelayReq();
  void SendSyncAsGrandmaster();
  void SendAnnounceAsGrandmaster();
  void EvaluateMaster(std::int64_t now);
  bool SendGptpMessage(const std::vector<std::uint8_t>& message, std::int64_t* sent_ns);
  gptp::Header OwnHeader(std::uint8_t domain, std::uint16_t sequence_id, std::int8_t log_interval) const;
  std::int64_t AsCapableLimitNs() const;
  bool ReadPublished(std::int64_t local_wall_ns, std::int64_t& gptp_ns, bool* locked) const;

  const GptpSocketFactory socket_factory_;
  const Clocks clocks_;
  const bool run_thread_;

  mutable std::mutex clock_mutex_;
  PublishedClock published_;

  mutable std::mutex state_mutex_;
  GptpConfig config_;
  // Made in Start before the thread begins and dropped in Stop after it has
  // ended, so the thread receives on it without the state lock.
  GptpSocketPtr socket_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::mutex pause_mutex_;
  std::condition_variable pause_wake_;
  std::vector<std::uint8_t> receive_buffer_ = std::vector<std::uint8_t>(kFrameCapacity);
  // A receive or send failed; the interface is looked at each pass (see
  // Recover). Read and written by the thread that receives (sends happen on
  // it too, under the state lock).
  bool lost_ = false;
  std::int64_t next_link_check_ns_ = 0;
  bool link_was_down_ = false;  // seen not ready since it was lost: the port starts again
  bool reopen_failed_ = false;  // told once
  gptp::ClockIdentity own_clock_{};
  gptp::PortIdentity own_port_{};
  PtpForeignMasters foreign_masters_{kMaxForeignMasters};
  std::optional<PtpAnnounce> current_master_;
  // Any host on the link can announce itself: the lines about masters are budgeted.
  SourceBudget master_logs_{budgets::kPtpMasterLines};
  bool grandmaster_ = false;
  gptp::Servo servo_;
  bool synced_ = false;
  // The lock to the master followed was lost (a step re-anchored the servo,
  // or an error went past the unlock bound) and is being taken again: its
  // time is told on, marked as not locked, until the lock comes back or the
  // master is given up. Without it the AVB talkers and listeners fell back
  // to the PTP timescale for that second, hundreds of milliseconds or more
  // from gPTP time, and every stream's frames were placed there.
  bool holdover_ = false;
  std::int64_t last_offset_ns_ = 0;
  std::int64_t last_follow_up_ns_ = 0;
  // The Sync waiting for its Follow_Up.
  std::uint16_t sync_sequence_ = 0;
  std::int64_t sync_receipt_ns_ = 0;
  std::int64_t sync_correction_ns_ = 0;
  bool awaiting_follow_up_ = false;
  // Peer delay.
  gptp::PdelayMeasurement pdelay_{};
  bool awaiting_pdelay_follow_up_ = false;
  // The port that answered the current Pdelay_Req, and whether a second one
  // answered it too: a link with two responders has no one link delay, so
  // such an exchange measures nothing.
  std::optional<gptp::PortIdentity> pdelay_responder_;
  bool pdelay_answered_twice_ = false;
  std::int64_t link_delay_ns_ = 0;
  bool link_delay_valid_ = false;
  std::int64_t link_delay_time_ns_ = 0;
  // The last measurement lay further from the delay in use than the
  // as-capable limit and was held back (see HandlePdelayRespFollowUp).
  bool link_delay_jump_held_ = false;
  std::uint16_t pdelay_sequence_ = 0;
  std::uint16_t sync_counter_ = 0;
  std::uint16_t announce_counter_ = 0;
  std::int64_t next_pdelay_ns_ = 0;
  std::int64_t next_sync_ns_ = 0;
  std::int64_t next_announce_ns_ = 0;
  std::int64_t next_evaluation_ns_ = 0;
  std::string detail_;
  // Why frames cannot come and go (a receive or send failed, the link is
  // down or gone), shown as the detail until they can again: the master
  // choice goes on meanwhile, and its detail ("grandmaster", say) told of a
  // port that was running while its link was down. Empty while they can.
  std::string loss_detail_;
};

}  // namespace orvex
