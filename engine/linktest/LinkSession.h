#pragma once

// The traffic of one step of a link test on one engine, over the channel the
// runner opened. Both engines run the same phases mirrored: in each phase an
// engine sends load, receives it, both or neither; it always sends round-trip
// probes, answers the other's probes and reports what load it receives. The
// session finds out how UDP gets through (the contact exchange), paces load at
// a fixed, searched or derived rate and turns what it sent and received into
// one result per phase.
//
// Threads: the caller's thread runs Contact, Run and all pacing; a receive
// thread handles arriving records and answers probes and reports (on TCP
// through a control thread that alone sends them, so a full send buffer never
// stalls receiving). The statistics mutex is never held while a record is
// sent or the progress callback runs. A send waiting on the peer's window
// (TCP, SRT) ends only when the channel is closed: the channel's owner closes
// it on a cancel (LinkTestRunner::Cancel), as no thread of the session can
// while one of its sends waits.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "linktest/CapacitySearch.h"
#include "linktest/Histogram.h"
#include "linktest/LinkChannel.h"
#include "linktest/LinkRecord.h"
#include "linktest/SequenceTracker.h"
#include "linktest/SessionConfig.h"
#include "linktest/StepCounter.h"
#include "linktest/StepLedger.h"
#include "linktest/TransitJitter.h"
#include "link_test.pb.h"

namespace orvex::linktest {

struct ContactResult {
  audio_worker::LinkTestUdpPath udp_heard = audio_worker::LINK_TEST_UDP_PATH_NONE;
  audio_worker::LinkTestUdpPath udp_peer_heard = audio_worker::LINK_TEST_UDP_PATH_NONE;
  std::string observed_peer;
};

// The record size and rate of a sustained phase: audio-sized records at the
// packet time, a fixed rate, or a share of the capacity measured (0: none).
struct SustainedLoad {
  std::size_t size = 0;
  double mbps = 0.0;
};
SustainedLoad SustainedLoadOf(const SessionConfig& config, std::size_t max_record, double capacity_mbps);

class LinkSession {
 public:
  static constexpr std::size_t kControlQueueLimit = 4096;

  LinkSession(LinkChannel& channel, SessionConfig config, const std::atomic<bool>& cancel, ProgressCallback progress);
  ~LinkSession();
  LinkSession(const LinkSession&) = delete;
  LinkSession& operator=(const LinkSession&) = delete;

  // UDP: hellos both ways for the whole time. When it ends, the peer seen is
  // the only one whose records count; records from elsewhere are stray.
  ContactResult Contact(std::int64_t timeout_ms);
  std::vector<audio_worker::LinkTestPhaseResult> Run();

  std::string ObservedPeer() const;
  std::uint8_t HeardFlags() const;
  bool peer_closed() const { return peer_closed_.load(); }
  // The peer ended the connection before this core's last phase was over, so
  // the phases were cut short; a close while this core sends its End records
  // and lingers (the peer, done first, has gone) is the test's normal end.
  bool peer_closed_early() const { return peer_closed_early_.load(); }
  bool ptp_common_clock() const { return ptp_common_clock_.load(); }
  const SessionConfig& config() const { return config_; }

  // Planned length: 500 ms plus each phase and its gap.
  static std::int64_t TotalMs(const SessionConfig& config);

 private:
  struct SampleAcc {
    std::uint64_t load_bytes = 0;
    std::int64_t lost = 0;
    std::uint64_t packets = 0;
    Histogram delay_variation;
    double rtt_sum_ms = 0.0;
    std::uint64_t rtt_count = 0;
  };
  struct RxPhase {
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::uint64_t load_bytes = 0;
    std::int64_t lost = 0;
    std::uint64_t reordered = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t longest_loss_burst = 0;
    bool arrived = false;
    std::int64_t first_arrival = 0;
    bool load_arrived = false;
    std::int64_t first_load = 0;
    std::int64_t last_load = 0;
    TransitJitter jitter;
    Histogram one_way;
    std::vector<SampleAcc> samples;
  };
  struct TxPhase {
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::uint64_t load_bytes = 0;
    std::uint64_t send_errors = 0;
    bool load_sent = false;
    std::int64_t first_load = 0;
    std::int64_t last_load = 0;
    Histogram rtt;
    std::vector<audio_worker::LinkTestCapacityStep> capacity_steps;
    double capacity_mbps = 0.0;
    bool at_ceiling = false;
    // The search's highest rate: what at_ceiling reached.
    double ceiling_mbps = 0.0;
    orvex::SrtLinkStats srt_start;
    orvex::SrtLinkStats srt_end;
    bool srt_start_taken = false;
    bool srt_end_taken = false;
  };
  struct Control {
    Kind kind = Kind::Reply;
    std::uint8_t phase = 0;
    std::uint16_t step = 0;
    std::int64_t echo_ns = 0;
    std::vector<std::uint8_t> payload;
  };
  // A probe to answer once the statistics mutex is released.
  struct PendingReply {
    std::uint8_t phase = 0;
    std::uint16_t step = 0;
    std::int64_t echo_ns = 0;
  };

  std::int64_t Now() const { return config_.timers.Now(); }
  std::size_t PhaseIndex(std::uint8_t phase) const;
  // step: the full step number; records carry its low 16 bits.
  bool SendRecord(Kind kind, std::uint8_t phase, std::uint64_t step, std::size_t wanted_size, std::int64_t echo_ns,
                  std::uint8_t flags, const std::vector<std::uint8_t>& payload, std::optional<bool> to_observed);
  void SendControl(Kind kind, std::uint8_t phase, std::uint16_t step, std::int64_t echo_ns,
                   std::vector<std::uint8_t> payload);
  void ReceiveLoop();
  void ControlLoop();
  std::optional<PendingReply> Handle(const std::uint8_t* data, std::size_t size, const SocketAddress& from,
                                     std::int64_t arrival);
  void MaybeSendReport(std::int64_t now);
  std::int64_t WaitUntil(std::int64_t when);
  std::int64_t Pace(std::uint8_t phase, std::uint64_t step, double mbps, std::size_t size, std::int64_t deadline);
  void RunCapacity(std::uint8_t phase, std::int64_t deadline);
  double SustainedRate(std::size_t& size) const;
  void EmitProgress(std::uint8_t phase, double offered_mbps);
  void TakeSrtSnapshot(std::uint8_t phase, bool start);
  audio_worker::LinkTestPhaseResult BuildResult(std::size_t number, std::size_t started);

  LinkChannel& channel_;
  SessionConfig config_;
  const std::atomic<bool>& cancel_;
  ProgressCallback progress_;
  const bool udp_;
  const bool tcp_;

  std::atomic<bool> stop_{false};
  std::atomic<bool> peer_closed_{false};
  std::atomic<bool> peer_closed_early_{false};
  std::atomic<bool> ptp_common_clock_{false};
  std::atomic<bool> heard_direct_{false};
  std::atomic<bool> heard_via_reply_{false};
  std::atomic<bool> peer_heard_direct_{false};
  std::atomic<bool> peer_heard_via_reply_{false};
  std::atomic<std::uint64_t> sequence_{0};

  mutable std::mutex mutex_;
  SequenceTracker sequences_;
  StepCounter step_counter_;
  std::vector<RxPhase> rx_;
  std::vector<TxPhase> tx_;
  StepLedger steps_;
  SocketAddress observed_;
  bool observed_known_ = false;
  // After the contact exchange only the observed peer's records count.
  bool observed_fixed_ = false;
  std::uint64_t stray_ = 0;
  std::int64_t last_report_ = 0;
  bool reported_ = false;
  bool load_received_ = false;
  std::int64_t last_load_arrival_ = 0;
  std::uint8_t last_load_phase_ = 0;
  double last_rtt_ms_ = 0.0;
  std::int64_t run_start_ = 0;
  // The first reading of the steady clock: no echoed stamp of ours is older.
  std::int64_t created_ = 0;
  std::int64_t next_probe_ = 0;
  std::int64_t next_progress_ = 0;
  std::uint64_t progress_load_bytes_ = 0;
  std::int64_t progress_lost_ = 0;
  std::uint64_t progress_packets_ = 0;
  std::uint8_t current_phase_ = 0;

  std::mutex control_mutex_;
  std::condition_variable control_wake_;
  std::deque<Control> control_queue_;
  std::thread control_thread_;
  std::thread receive_thread_;
};

}  // namespace orvex::linktest
