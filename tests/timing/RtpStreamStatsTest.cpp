// Receive statistics: sequence extension, placement against the playout
// deadline, loss resolution and leg coverage.

#include <gtest/gtest.h>

#include "timing/RtpLegCoverage.h"
#include "timing/RtpStreamStats.h"

namespace rtp_stream_stats_test {

using orvex::RtpStreamStats;
using Kind = RtpStreamStats::PlacementKind;

constexpr std::uint32_t kFpp = 48;
// A deadline that places every packet whose timestamp lies from 0 to 10 s ahead.
constexpr RtpStreamStats::Deadline kWide{0, 480000};

TEST(RtpStreamStats, FirstPacketAtTheTopOfTheSequenceContinuesAcrossItsWrap) {
  RtpStreamStats stats;
  EXPECT_EQ(stats.notePlacement(65535, 48, kFpp, kWide).kind, Kind::kPlaced);
  EXPECT_EQ(stats.notePlacement(0, 96, kFpp, kWide).kind, Kind::kPlaced);
  const auto c = stats.counters();
  EXPECT_EQ(c.gaps, 0);
  EXPECT_EQ(c.resyncs, 0);
  EXPECT_EQ(c.timestamp_anomalies, 0);
}

TEST(RtpStreamStats, AJumpOfMoreThanTheWindowResyncsAndTheWindowItselfIsAGap) {
  struct Case {
    std::uint16_t jump;
    std::int64_t gaps;
    std::int64_t resyncs;
  };
  for (const Case& c : {Case{4096, 1, 0}, Case{4097, 0, 1}}) {
    RtpStreamStats stats;
    stats.notePlacement(100, 48, kFpp, kWide);
    stats.notePlacement(static_cast<std::uint16_t>(100 + c.jump), 48 + kFpp * c.jump, kFpp, kWide);
    EXPECT_EQ(stats.counters().gaps, c.gaps) << c.jump;
    EXPECT_EQ(stats.counters().resyncs, c.resyncs) << c.jump;
  }
}

TEST(RtpStreamStats, DuplicatesAndPacketsAfterTheirLossCount) {
  RtpStreamStats stats;
  stats.notePlacement(1, 1000, kFpp, kWide);
  EXPECT_EQ(stats.notePlacement(1, 1000, kFpp, kWide).kind, Kind::kDuplicate);
  stats.notePlacement(3, 1000 + 2 * kFpp, kFpp, kWide);
  // Packet 2 is due at 1048; playout passes it, so it is lost ...
  stats.resolve(1000 + 2 * kFpp);
  EXPECT_EQ(stats.counters().lost, 1);
  EXPECT_EQ(stats.counters().lost_frames, kFpp);
  // ... and arriving afterwards it is late.
  EXPECT_EQ(stats.notePlacement(2, 1000 + kFpp, kFpp, {1000 + 2 * kFpp, 480000}).kind, Kind::kLate);
  const auto c = stats.counters();
  EXPECT_EQ(c.duplicated, 1);
  EXPECT_EQ(c.late, 1);
  EXPECT_EQ(c.gaps, 1);
}

// A run of 1000 packets numbered from 100, then one packet numbered within it:
// a copy of the run's own, or the first of a sender that started again with
// the same numbers (a later timestamp, or one before all the run's window
// holds). The next packet of the run is due at base + 1000 packets.
TEST(RtpStreamStats, APacketOfNumbersTheRunUsedIsANewRunWhenItsTimestampIsNotTheRuns) {
  struct Case {
    const char* what;
    orvex::RtpTimestamp base;  // the run's first timestamp
    std::uint16_t sequence;
    std::int64_t from_next_due;  // the packet's timestamp, from the run's next due one
    bool new_run;
  };
  constexpr std::int64_t kF = kFpp;
  constexpr std::int64_t kBeforeWindow = -(RtpStreamStats::kWindow * kF + kF / 2);
  for (const Case& c : {
           Case{"started again from its first number, at once", 1000, 100, 0, true},
           Case{"started again from its first number, a second on", 1000, 100, 48000, true},
           Case{"started again across the timestamp wrap", 0xFFFFC000u, 100, 0, true},
           Case{"started again from its last number", 1000, 1099, 0, true},
           Case{"within half a packet of the next due", 1000, 1099, -kF / 2 + 1, true},
           Case{"half a packet before the next due", 1000, 1099, -kF / 2, false},
           Case{"a copy of the last packet", 1000, 1099, -kF, false},
           Case{"a copy of the first packet", 1000, 100, -1000 * kF, false},
           Case{"a copy of the first packet across the timestamp wrap", 0xFFFFC000u, 100, -1000 * kF, false},
           Case{"started again before all the window holds", 1000, 100, kBeforeWindow - 1, true},
           Case{"the earliest timestamp the window holds", 1000, 100, kBeforeWindow, false},
       }) {
    RtpStreamStats stats;
    // Playout a little before the run, so that the run and a second on are placed.
    const RtpStreamStats::Deadline deadline{c.base - 1000, 480000};
    for (std::uint16_t i = 0; i < 1000; ++i) {
      ASSERT_EQ(stats.notePlacement(100 + i, c.base + i * kFpp, kFpp, deadline).kind, Kind::kPlaced) << c.what;
    }
    const orvex::RtpTimestamp next_due = c.base + 1000 * kFpp;
    const auto placement = stats.notePlacement(
        c.sequence, next_due + static_cast<orvex::RtpTimestamp>(c.from_next_due), kFpp, deadline);
    const auto counters = stats.counters();
    EXPECT_EQ(placement.restarted, c.new_run) << c.what;
    EXPECT_EQ(counters.resyncs, c.new_run ? 1 : 0) << c.what;
    EXPECT_EQ(counters.duplicated, c.new_run ? 0 : 1) << c.what;
    if (c.new_run && c.from_next_due >= 0) {
      EXPECT_EQ(placement.kind, Kind::kPlaced) << c.what;
      // And the new run goes on from there.
      EXPECT_EQ(stats.notePlacement(static_cast<std::uint16_t>(c.sequence + 1),
                                    next_due + static_cast<orvex::RtpTimestamp>(c.from_next_due) + kFpp, kFpp, deadline)
                    .kind,
                Kind::kPlaced)
          << c.what;
      EXPECT_EQ(stats.counters().duplicated, 0) << c.what;
      EXPECT_EQ(stats.counters().timestamp_anomalies, 0) << c.what;
    }
  }
}

TEST(RtpStreamStats, GapBetweenPlacedPacketsIsReportedFromItsStartOrFromPlayout) {
  struct Case {
    orvex::RtpTimestamp playout;
    std::uint32_t horizon;
    // Numbers after 10 up to this one arrive without audio (telephone
    // events sharing the stream's numbers); 10: none.
    std::uint16_t marked_through;
    std::uint16_t sequence;
    orvex::RtpTimestamp timestamp;
    orvex::RtpTimestamp gap_start;
    std::uint64_t gap_frames;
  };
  // Packet 10 at 4800 (up to 4848). Packet 13 at 4944: 11 and 12 are missing
  // (96 frames from 4848). An event beside every audio packet leaves no gap;
  // events in place of the audio leave the audio's own stretch, never the
  // last packet placed.
  for (const Case& c : {Case{4000, 10000, 10, 13, 4944, 4848, 96}, Case{4900, 10000, 10, 13, 4944, 4900, 44},
                        Case{4000, 10000, 11, 12, 4848, 0, 0}, Case{4000, 10000, 14, 15, 4944, 4848, 96},
                        Case{4900, 10000, 14, 15, 4944, 4900, 44}}) {
    RtpStreamStats stats;
    ASSERT_EQ(stats.notePlacement(10, 4800, kFpp, {4000, 10000}).kind, Kind::kPlaced);
    for (std::uint16_t marked = 11; marked <= c.marked_through; ++marked) stats.markReceived(marked);
    const auto placement = stats.notePlacement(c.sequence, c.timestamp, kFpp, {c.playout, c.horizon});
    EXPECT_EQ(placement.kind, Kind::kPlaced);
    EXPECT_EQ(placement.gap_frames, c.gap_frames) << c.playout << " " << c.sequence;
    if (c.gap_frames != 0) EXPECT_EQ(placement.gap_start, c.gap_start) << c.playout << " " << c.sequence;
  }
}

TEST(RtpStreamStats, PlacementAgainstTheDeadlineAcrossTheTimestampWrap) {
  RtpStreamStats stats;
  const RtpStreamStats::Deadline deadline{0xFFFFFF00u, 1000};
  std::uint16_t seq = 1;
  for (orvex::RtpTimestamp ts : {0xFFFFFFA0u, 0xFFFFFFD0u, 0x00000000u, 0x00000030u}) {
    EXPECT_EQ(stats.notePlacement(seq++, ts, kFpp, deadline).kind, Kind::kPlaced) << ts;
  }
  EXPECT_EQ(stats.notePlacement(seq++, 0x00000500u, kFpp, deadline).kind, Kind::kEarly);
  EXPECT_EQ(stats.notePlacement(seq++, 0xFFFFFE00u, kFpp, deadline).kind, Kind::kLate);
  EXPECT_EQ(stats.counters().timestamp_anomalies, 0);
  EXPECT_EQ(stats.counters().gaps, 0);
  EXPECT_EQ(stats.counters().max_late_frames, 0x100);
}

TEST(RtpStreamStats, MeasuredFramesPerPacketResolveLossWithoutLostFrames) {
  RtpStreamStats stats;
  stats.notePlacement(1, 100, 0, kWide);
  stats.notePlacement(2, 148, 0, kWide);
  stats.notePlacement(4, 244, 0, kWide);
  stats.resolve(300);
  EXPECT_EQ(stats.counters().lost, 1);
  EXPECT_EQ(stats.counters().lost_frames, 0);
}

TEST(RtpStreamStats, TimestampsThatDoNotAdvanceByThePacketCountAnomalies) {
  RtpStreamStats stats;
  stats.notePlacement(1, 100, kFpp, kWide);
  stats.notePlacement(2, 100 + kFpp, kFpp, kWide);
  stats.notePlacement(3, 100 + 3 * kFpp, kFpp, kWide);
  EXPECT_EQ(stats.counters().timestamp_anomalies, 1);
}

TEST(RtpStreamStats, StalledWindowAndDeltas) {
  RtpStreamStats::Counters before;
  before.rx = 10;
  RtpStreamStats::Counters now = before;
  EXPECT_TRUE(orvex::hasStalled(orvex::deltaCounters(now, before), before));
  EXPECT_FALSE(orvex::hasStalled(orvex::deltaCounters(now, RtpStreamStats::Counters{}), RtpStreamStats::Counters{}));
  now.rx = 15;
  now.lost = 1;
  const auto d = orvex::deltaCounters(now, before);
  EXPECT_EQ(d.rx, 5);
  EXPECT_TRUE(orvex::hasAnomaly(d));
}

TEST(RtpLegCoverage, ALegThatMissesPacketsAnotherDeliveredCountsThemOnceDue) {
  orvex::RtpLegCoverage coverage;
  const auto a = coverage.addLeg();
  const auto b = coverage.addLeg();
  for (std::uint16_t seq = 10; seq <= 13; ++seq) {
    const orvex::RtpTimestamp ts = 1000 + (seq - 10) * kFpp;
    coverage.note(a, seq, ts, kFpp, 0);
    if (seq == 10 || seq == 13) coverage.note(b, seq, ts, kFpp, 0);
  }
  EXPECT_EQ(coverage.missed(b), 0u);  // not due yet
  coverage.resolve(1000 + 4 * kFpp);
  EXPECT_EQ(coverage.missed(a), 0u);
  EXPECT_EQ(coverage.missed(b), 2u);
  EXPECT_EQ(coverage.missed(99), 0u);
}

}  // namespace rtp_stream_stats_test
