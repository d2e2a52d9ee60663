// The allocations a receiving leg's thread makes while the packets of an
// independent source pass through its retimer and its receive statistics,
// counted by this program's own global allocation functions (this suite is a
// program of its own, so that no other suite runs with them).

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "support/CountedAllocations.h"
#include "timing/FakePtpClockSource.h"
#include "timing/MediaClockOffsetRegistry.h"
#include "timing/MediaClockRetimer.h"
#include "timing/PtpWorker.h"
#include "timing/RtpStreamStats.h"
#include "timing/RtpTimestamp.h"

namespace media_clock_allocation_test {

using orvex::testing::CountedScope;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrames = 48;  // 1 ms packets
constexpr std::int64_t kMs = 1'000'000;

// Once the offset is committed, seconds of packets (each fed to the retimer
// and placed by the statistics) with a maintenance pass every 250 ms, as the
// receive thread runs them, allocate nothing between the ends of two rounds.
TEST(MediaClockAllocationTest, AReceivingLegsPacketsAndMaintenanceAllocateNothingOnceCalibrated) {
  orvex::FakePtpClockSource clock;
  PtpWorker ptp(nullptr, false);
  ptp.Start("", 0, 100, true, 8, 41101, false);
  orvex::MediaClockOffsetRegistry registry({}, {}, {});
  orvex::MediaClockRetimer retimer(1, kRate, false, "leg", {}, &registry);
  orvex::RtpStreamStats stats;
  stats.setConfiguredFramesPerPacket(kFrames);

  std::uint16_t sequence = 65000;  // the sequence numbers wrap on the way
  // A sender 3 ms behind, whose timestamps run far from ours.
  const orvex::RtpTimestamp base = 0x9E3779B9u;
  const auto run = [&](std::int64_t ms) {
    for (std::int64_t i = 0; i < ms; ++i) {
      clock.Advance(kMs);
      const PtpEpochTime now = PtpWorker::GetPtpTimeWithEpoch();
      const orvex::RtpTimestamp local = orvex::MediaClockIndex(PtpTime{now.seconds, now.nanoseconds}, kRate);
      const orvex::RtpTimestamp sent = local - 3 * kFrames + base;
      if (clock.SteadyNowNs() % (250 * kMs) == 0) retimer.maintain(now, std::nullopt);
      retimer.feed(now, clock.SteadyNowNs(), sent);
      stats.notePacket(nullptr, 0, clock.SteadyNowNs());
      const std::int64_t offset = retimer.offsetTicks().value_or(0);
      stats.notePlacement(sequence++, sent - static_cast<orvex::RtpTimestamp>(offset),
                          kFrames, {local, 20 * kFrames});
    }
  };
  // Calibrated within the first round (about 11 s).
  for (int s = 0; s < 30 && !retimer.offsetTicks(); ++s) run(1000);
  ASSERT_TRUE(retimer.offsetTicks().has_value());
  run(500);
  {
    CountedScope scope;
    run(6000);
    EXPECT_EQ(scope.allocations_so_far(), 0u);
  }
  ptp.Stop();
}

}  // namespace media_clock_allocation_test
