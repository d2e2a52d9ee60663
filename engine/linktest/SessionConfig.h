#pragma once

// The settings of one link session: the phases this core runs in one step,
// the load and search figures, and the clocks it stamps records with. The
// runner fills them from the normalised plan.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link_test.pb.h"

namespace orvex::linktest {

struct PhasePlan {
  audio_worker::LinkTestPhaseKind kind = audio_worker::LINK_TEST_PHASE_UNSPECIFIED;
  std::int64_t duration_ms = 0;
  bool send = false;             // this core sends load
  bool receive = false;          // this core expects load
  bool capacity_search = false;  // the phase searches the capacity
  bool skipped = false;          // this core must not send load in it
  std::string skipped_reason;
};

// The PTP clock of the engine; either callback may be empty.
struct ClockSource {
  std::function<std::int64_t()> ptp_now_ns;
  // 0 while the clock is not synchronised.
  std::function<std::uint64_t()> grandmaster;
};

// The steady clock and the sleeps of a session and a runner. Tests hand in a
// faster clock; the defaults are the system's steady clock.
struct SessionTimers {
  std::function<std::int64_t()> now_ns;
  std::function<void(std::int64_t)> sleep_until_ns;

  std::int64_t Now() const;
  void SleepUntil(std::int64_t when_ns) const;
};

struct SessionConfig {
  std::uint64_t token = 0;
  std::uint32_t transport = 0;  // 0 UDP, 1 TCP, 2 SRT
  std::vector<PhasePlan> phases;
  std::uint64_t packet_size = 1200;
  std::int32_t probe_rate_hz = 50;
  double start_mbps = 1.0;
  double max_mbps = 1000.0;
  double loss_limit = 0.02;
  double min_goodput_ratio = 0.9;
  double max_retransmitted = 0.05;
  std::int32_t refinements = 4;
  std::uint32_t step_ms = 2000;
  audio_worker::LinkTestRateMode rate_mode = audio_worker::LINK_TEST_RATE_MODE_SHARE_OF_CAPACITY;
  double mbps = 0.0;
  double share = 0.8;
  std::uint32_t audio_channels = 2;
  std::uint32_t audio_packet_time_us = 1000;
  std::uint32_t report_interval_s = 10;
  std::uint32_t phase_gap_ms = 500;
  // The core's [link_test] max_mbps: no sustained load, whichever rate mode
  // chose it, goes faster (0: no bound).
  double limit_mbps = 0.0;
  ClockSource clock;
  SessionTimers timers;
};

struct SessionProgress {
  audio_worker::LinkTestPhaseKind phase = audio_worker::LINK_TEST_PHASE_UNSPECIFIED;
  double offered_mbps = 0.0;
  double received_mbps = 0.0;
  double rtt_ms = 0.0;
  double loss = 0.0;
  std::uint32_t elapsed_s = 0;
  std::uint32_t total_s = 0;
};

using ProgressCallback = std::function<void(const SessionProgress&)>;

}  // namespace orvex::linktest
