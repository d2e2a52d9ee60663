#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/PtpClockDomain.h"
#include "common/SourceBudget.h"
#include "common/SourceBudgets.h"
#include "common/SourceClockIdentity.h"
#include "timing/LogTimerBackoff.h"
#include "timing/PtpDiagnostics.h"
#include "timing/PtpEpochTime.h"
#include "timing/PtpForeignMasters.h"
#include "timing/PtpRxCounters.h"
#include "timing/PtpServo.h"
#include "timing/PtpTime.h"

namespace orvex {
class PtpSockets;
struct PtpSocketConfig;
}  // namespace orvex

// The PTPv2 ordinary-clock slave over UDP (IPv4, or IPv6 per IEEE 1588 Annex E)
// and the process-wide PTP clock it steers.
//
// The clock is the host's monotonic clock shifted by an offset that only the
// slave changes; every stream, device and timer reads it through the static
// operations below, from any thread, also before a slave has started. The media
// clock of a stream is this time multiplied by its sample rate
// (orvex::MediaClockIndex).
//
// A running slave has three threads: one per socket (general 320, event 319)
// and a maintenance thread that ticks once a second (lock loss, receive
// diagnostics, rejoining silent groups, reopening sockets). In free-running mode
// it opens nothing and declares this engine the grandmaster.
class PtpWorker {
 public:
  using PortIdentity = std::array<std::uint8_t, 10>;
  using SocketFactory =
      std::function<std::unique_ptr<orvex::PtpSockets>(const orvex::PtpSocketConfig&)>;

  static constexpr std::uint16_t kEventPort = 319;
  static constexpr std::uint16_t kGeneralPort = 320;
  static constexpr std::uint8_t kPtpVersion = 2;

  // The slave over real UDP sockets.
  PtpWorker();
  // A slave whose sockets come from the factory. Without threads, the caller
  // hands datagrams to HandleEventDatagram/HandleGeneralDatagram and drives
  // MaintenanceTick itself (tests, with a FakePtpClockSource).
  PtpWorker(SocketFactory factory, bool run_threads);
  ~PtpWorker();
  PtpWorker(const PtpWorker&) = delete;
  PtpWorker& operator=(const PtpWorker&) = delete;

  // interface: the IPv4 text of the PTP interface (empty: any); engine_port:
  // this engine's gRPC port, part of its PTP clock identity. Restarts a running
  // slave. Failures are logged; the maintenance thread keeps retrying.
  void Start(const std::string& interface, std::uint8_t domain, int sample_interval_ms,
             bool free_running, int multicast_hops, std::uint16_t engine_port, bool use_ipv6);
  // Stops threads and sockets and clears the lock state; safe when not started.
  void Stop();

  // What the socket threads do with each datagram; t2 is the PTP time taken
  // right after the receive returned.
  void HandleEventDatagram(const std::uint8_t* data, std::size_t length, PtpTime t2);
  void HandleGeneralDatagram(const std::uint8_t* data, std::size_t length);
  // One pass of the maintenance thread at the given steady-clock time.
  void MaintenanceTick(std::int64_t steady_now_ns);

  const PortIdentity& port_identity() const { return port_identity_; }
  const PtpRxCounters& counters() const { return counters_; }

  // --- The process-wide clock ---
  static PtpTime GetPtpTime();
  // The PTP time at an instant of the steady clock (PtpClockSource): a
  // reader that keeps the instant it converted can tell how far the PTP clock
  // moved against the steady clock between two readings (a step or a slew),
  // apart from the time that simply passed.
  static PtpTime PtpTimeAt(std::int64_t steady_ns);
  static PtpEpochTime GetPtpTimeWithEpoch();
  static std::uint64_t GetPtpEpoch();
  static bool GetIsSynced();
  static bool GetPtpSynced() { return GetIsSynced(); }
  static std::int64_t GetUnsyncedSeconds();
  static std::optional<orvex::PtpClockDomain> GetGrandmaster();
  static void SetGrandmaster(std::optional<orvex::PtpClockDomain> grandmaster,
                             std::uint16_t steps_removed);
  static std::uint16_t GetStepsRemoved();
  static std::string GetPtpMaster();
  // The clock runs free (ignore_master_clock): no PTP is followed or served,
  // and the grandmaster told is this engine's own identity, known to no peer.
  static bool GetFreeRunning() { return free_running_.load(std::memory_order_relaxed); }
  static std::string GetUpstreamClockIdentity();
  static bool FromParent(const PortIdentity& port_identity);
  static std::optional<orvex::SourceClockIdentity> GetSourceClockIdentity();
  static std::string GetPtpInterfaceName();
  static std::int64_t GetOffsetNanoseconds();
  static std::int64_t GetMeanPathDelayNanoseconds();
  static std::int64_t GetClockBaseOffsetNanoseconds();
  static std::int64_t GetSampleTimestampUnixMs();
  static std::uint8_t GetDomain();
  static PtpDiagnostics GetDiagnostics();

  // Moves the clock by c nanoseconds (positive: PTP time moves back). At
  // 100 ms or more it is a step: the epoch rises and the step is recorded.
  static void ApplyCorrection(std::int64_t correction_ns);

  // Master selection over the Announce data sets heard so far.
  static std::optional<PortIdentity> SelectMaster();

  // Receive diagnostics.
  static PtpFault ClassifyFault(const PtpRxSnapshot& snapshot, bool sockets_up);
  static void PublishDiagnostics(const PtpRxSnapshot& snapshot, bool sockets_up);
  // Stores the diagnostics without telling the listener; true when the fault
  // or the observed domains changed.
  static bool StoreDiagnostics(const PtpRxSnapshot& snapshot, bool sockets_up);

  // Told whenever the lock, the grandmaster, the parent, the fault or the
  // observed domains change (the status service installs NotifyPtpChanged).
  // Called on the PTP threads with no clock lock held.
  static void SetStatusListener(std::function<void()> listener);

 private:
  struct MaintenanceState;

  void RunSocketThread(bool event_socket);
  void RunMaintenanceThread();
  // Counts the datagram and returns its header when it is PTPv2 on our domain.
  bool Admit(const std::uint8_t* data, std::size_t length, std::uint8_t& type);
  void HandleSync(const std::uint8_t* data, std::size_t length, PtpTime t2);
  void HandleAnnounce(const std::uint8_t* data, std::size_t length);
  void HandleFollowUp(const std::uint8_t* data, std::size_t length);
  void HandleDelayResp(const std::uint8_t* data, std::size_t length);
  // Under the measurement lock: sends the next Delay_Req, measuring the
  // Sync of `master`, and records t3.
  void SendDelayReqLocked(const PortIdentity& master);
  bool SamplePeriodElapsedLocked(std::int64_t now_ns) const;
  // Whether a Follow_Up (or one-step Sync) may send a Delay_Req now: the
  // sample interval has passed and no request is waiting for its answer.
  bool MayMeasureLocked(std::int64_t now_ns) const;
  bool SocketsUp() const;
  void RejoinGroups();
  static void NotifyStatusChanged();
  static void RebaseClock(std::int64_t new_start_ns);

  SocketFactory socket_factory_;
  const bool run_threads_;
  std::unique_ptr<orvex::PtpSockets> sockets_;

  std::atomic<bool> stop_{false};
  std::thread general_thread_;
  std::thread event_thread_;
  std::thread maintenance_thread_;
  std::mutex maintenance_mutex_;
  std::condition_variable maintenance_wake_;

  // Measurement state, guarded by measurement_lock_.
  std::mutex measurement_lock_;
  std::uint32_t delay_req_sequence_ = 0;
  // A Delay_Req went out since the start and has had no answer yet: before
  // one, no Delay_Resp answers ours, whatever sequence id it carries (the
  // first one sent is 1, but the counter starts at 0, which an answer to an
  // earlier run could carry); after its first answer, none does.
  bool delay_req_sent_ = false;
  // The Delay_Req last sent waits for its answer: a master may answer after
  // its next Sync and Follow_Up, and a new request sent then would make the
  // answer to this one count for nothing (one at every Follow_Up, none ever
  // answered in time). A request unanswered for kDelayRespWaitNs counts as
  // lost, and the next Follow_Up sends another.
  bool delay_req_outstanding_ = false;
  std::int64_t delay_req_sent_ns_ = 0;
  bool stepped_last_ = false;  // the last accepted sample stepped the clock
  PtpTime t1_, t2_, t3_, t4_;
  // The receive time of the last two-step Sync, waiting for its Follow_Up: it
  // becomes t2 only with that Follow_Up's t1, when the Delay_Req goes out, so
  // that the next Sync arriving before the Delay_Resp cannot pair its own
  // receive time with the previous Sync's origin (an error of half a Sync
  // interval in the offset, at every exchange of a master that answers late).
  PtpTime pending_t2_;
  PortIdentity pending_master_{};  // the sender of that Sync
  // A Follow_Up handled before its Sync: the two come on different sockets,
  // each read by its own thread, and a master sends them microseconds apart,
  // so either thread can get to its message first (more often on a loaded
  // host or a NIC that spreads the two ports over its queues). The next Sync
  // handled pairs with it when it is that Follow_Up's Sync, and drops it
  // otherwise, so it never meets a later Sync that reuses its number.
  bool early_follow_up_ = false;
  std::uint16_t early_follow_up_sequence_ = 0;
  PortIdentity early_follow_up_master_{};
  PtpTime early_follow_up_t1_;
  // The master whose Sync the Delay_Req in flight measures: every master on
  // the link answers every Delay_Req, and only this one's answer pairs with
  // t1 and t2 (another's, arriving after the slave turned to it, would give
  // an offset of neither).
  PortIdentity delay_req_master_{};
  orvex::PtpServo servo_;
  // A send that fails (a firewall rule, a lost route) fails again at every
  // Sync, eight times a second and more: the error is logged at once, then
  // at most every 5 s (every 30 s once the failures have lasted 30 s) with
  // the count of those left out; a send that works ends the run.
  orvex::LogTimerBackoff send_error_log_{5'000'000'000, {{30'000'000'000, 30'000'000'000}}};
  std::uint64_t unlogged_send_failures_ = 0;
  std::int64_t last_accepted_sample_ns_ = 0;
  std::int64_t last_drift_log_ns_ = 0;

  // No Sync seen yet: a value no 16-bit sequence id matches.
  std::atomic<std::uint32_t> last_sync_sequence_{0xFFFFFFFFu};
  std::int32_t sample_interval_ms_ = 100;
  std::atomic<std::int64_t> last_rx_any_domain_ns_{0};
  std::atomic<std::int64_t> last_rx_our_domain_ns_{0};
  // When a Delay_Resp last answered our Delay_Req (steady clock; 0 before the
  // first): a parent whose Sync messages go on arriving while its answers stop
  // no longer corrects the clock, which then is not locked either.
  std::atomic<std::int64_t> last_measurement_ns_{0};
  // When a Sync of the master followed last came (steady clock; 0 before the
  // first): a parent whose Sync messages stop while its Announces go on
  // (the event port filtered on the way) steers the clock no more.
  std::atomic<std::int64_t> last_parent_sync_ns_{0};
  PtpRxCounters counters_;

  std::string interface_;
  PortIdentity port_identity_{};
  std::string group_;
  bool ipv6_ = false;
  std::uint32_t interface_index_ = 0;
  int multicast_hops_ = 8;
  std::uint16_t engine_port_ = 0;

  std::unique_ptr<MaintenanceState> maintenance_;

  // --- Process-wide clock state ---
  static inline std::mutex locker_;
  static inline std::int64_t start_ = 0;
  static inline std::int64_t offset_seconds_ = 0;
  static inline std::int64_t offset_nanoseconds_ = 0;
  static inline std::uint64_t ptp_epoch_ = 0;
  // A copy of the four above that the clock's readers (every sending and
  // receiving thread, a thousand times a second each) take without a lock: a
  // sequence lock over atomics, odd while the writer (under locker_) changes it.
  struct ClockBase {
    std::int64_t start;
    std::int64_t offset_seconds;
    std::int64_t offset_nanoseconds;
    std::uint64_t epoch;
  };
  static ClockBase ReadClockBase();
  // The PTP time of a steady time on the base, nanoseconds within [0, 1 s).
  static PtpTime TimeOn(const ClockBase& base, std::int64_t now);
  static void PublishClockBaseLocked();
  static inline std::atomic<std::uint32_t> base_sequence_{0};
  static inline std::atomic<std::int64_t> base_start_{0};
  static inline std::atomic<std::int64_t> base_seconds_{0};
  static inline std::atomic<std::int64_t> base_nanoseconds_{0};
  static inline std::atomic<std::uint64_t> base_epoch_{0};
  static inline std::int64_t last_step_ns_ = 0;
  static inline std::string ptp_interface_name_;
  static inline std::int64_t last_offset_ns_ = 0;
  static inline std::int64_t mean_path_delay_ns_ = 0;
  static inline std::int64_t last_offset_sample_time_ = 0;
  static inline std::atomic<bool> synced{false};
  static inline std::atomic<std::int64_t> unsynced_since_{0};
  static inline std::atomic<std::uint8_t> domain_{0};
  static inline std::atomic<bool> free_running_{false};

  static inline std::mutex ptp_master_locker_;
  // Any host on the link can announce itself, or a new grandmaster, as often
  // as it likes: the lines about masters heard are budgeted.
  static inline SourceBudget master_logs_{budgets::kPtpMasterLines};
  static inline std::optional<orvex::PtpClockDomain> grandmaster_;
  static inline std::uint16_t steps_removed_ = 0;
  static inline std::optional<PortIdentity> parent_port_identity_;
  static inline orvex::PtpForeignMasters foreign_masters_;
  static inline std::optional<PortIdentity> selected_master_;

  static inline std::mutex diagnostics_locker_;
  static inline PtpDiagnostics diagnostics_;

  static inline std::mutex listener_lock_;
  static inline std::function<void()> status_listener_;
};
