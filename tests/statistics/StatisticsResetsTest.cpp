// Counter baselines: which streams a reset reaches, counts from the reset,
// a source that started again, the largest lateness and combined statistics.

#include "statistics/StatisticsResets.h"

#include <gtest/gtest.h>

#include "shared.pb.h"

namespace {

using orvex::ApplyStatisticsBaseline;
using orvex::StatisticsBaselines;
using orvex::StatisticsResets;
using orvex::StreamKind;
using LiveStatus = audio_worker::RemoteConnectionLiveStatus;

// The requested resets sit in a process-wide instance, while the baselines belong to each fixture.
// A test requests a reset, passes a status through a report so that its counters become the
// baseline, then clears the request so that later reports depend on the stored baseline alone.
class StatisticsResetsTest : public ::testing::Test {
 protected:
  // Without this a request left by one test would still be there for the next test in the same
  // process.
  void TearDown() override { StatisticsResets::Instance().Clear(); }

  // The smaller counters are derived by integer division, so 5000 packets give 500 unkeyed and 50
  // undecryptable, and 5100 give 510 and 51.
  static LiveStatus Connected(std::uint64_t packets) {
    LiveStatus status;
    status.set_connected(true);
    status.set_connect_count(1);
    status.set_packets_received(packets);
    status.set_bytes_received(packets * 100);
    status.set_packets_unkeyed(packets / 10);
    status.set_packets_undecryptable(packets / 100);
    return status;
  }

  // One report of the connection "source" of the stream, as a builder makes it.
  LiveStatus Report(LiveStatus status, StreamKind kind = StreamKind::kInbound, std::uint32_t session = 7) {
    // The status is a copy, so the caller keeps its raw counters and can raise them for the next
    // report. Kind, session and "source" must stay the same between reports for them to meet the
    // same baseline.
    ApplyStatisticsBaseline(kind, session, "source", baselines_, &status);
    return status;
  }

  void Reset(std::set<StatisticsResets::Target> targets, bool all = false) {
    StatisticsResets::Instance().Request(std::move(targets), all, kResetMs);
  }

  static constexpr std::int64_t kResetMs = 1'700'000'000'123;
  StatisticsBaselines baselines_;
};

TEST_F(StatisticsResetsTest, AResetReachesOnlyItsTargetsOrEveryStream) {
  struct Case {
    const char* what;
    std::set<StatisticsResets::Target> targets;
    bool all;
    StreamKind kind;
    std::uint32_t session;
    bool reset;
  };
  const Case cases[] = {
      {"the target", {{StreamKind::kInbound, 7}}, false, StreamKind::kInbound, 7, true},
      {"another session", {{StreamKind::kInbound, 7}}, false, StreamKind::kInbound, 8, false},
      {"another kind", {{StreamKind::kInbound, 7}}, false, StreamKind::kOutbound, 7, false},
      {"all streams", {{StreamKind::kInbound, 7}}, true, StreamKind::kStreamRouting, 3, true},
  };
  for (const Case& c : cases) {
    // Fresh baselines for each case, as one taken for inbound session 7 would otherwise still
    // apply in a later case.
    StatisticsBaselines baselines;
    Reset(c.targets, c.all);
    LiveStatus status = Connected(5000);
    ApplyStatisticsBaseline(c.kind, c.session, "source", baselines, &status);
    // Cleared before the next case, whose targets must be the only ones requested.
    StatisticsResets::Instance().Clear();
    EXPECT_EQ(status.packets_received(), c.reset ? 0u : 5000u) << c.what;
    EXPECT_EQ(status.statistics_reset_unix_ms(), c.reset ? kResetMs : 0) << c.what;
  }
}

TEST_F(StatisticsResetsTest, CountsFromTheResetUntilTheSourceStartsAgain) {
  EXPECT_EQ(Report(Connected(5000)).packets_received(), 5000u) << "no reset ever: unchanged";
  EXPECT_EQ(Report(Connected(5000)).statistics_reset_unix_ms(), 0);

  Reset({{StreamKind::kInbound, 7}});
  // The first report after the request supplies the baseline itself, hence zeros here although the
  // source has counted 5000.
  LiveStatus now = Report(Connected(5000));
  StatisticsResets::Instance().Clear();
  EXPECT_EQ(now.packets_received(), 0u);
  EXPECT_EQ(now.bytes_received(), 0u);
  EXPECT_EQ(now.packets_unkeyed(), 0u);
  EXPECT_EQ(now.packets_undecryptable(), 0u);
  EXPECT_EQ(now.connect_count(), 1u) << "the connection up at the reset counts as one";

  // Each counter is the raw value less the baseline: 5100 - 5000 packets, 510000 - 500000 bytes,
  // 510 - 500 unkeyed and 51 - 50 undecryptable.
  now = Report(Connected(5100));
  EXPECT_EQ(now.packets_received(), 100u);
  EXPECT_EQ(now.bytes_received(), 10000u);
  EXPECT_EQ(now.packets_unkeyed(), 10u);
  EXPECT_EQ(now.packets_undecryptable(), 1u);
  EXPECT_EQ(now.statistics_reset_unix_ms(), kResetMs);

  // The stream was rebuilt: its counters are below the baseline's.
  now = Report(Connected(40));
  EXPECT_EQ(now.packets_received(), 40u);
  // The raw count is 1. Still adding one for the connection that was up at the reset would show 2.
  EXPECT_EQ(now.connect_count(), 1u) << "no added connection";
  EXPECT_EQ(now.statistics_reset_unix_ms(), kResetMs);
  now = Report(Connected(50));
  // Had the report of 40 become a new baseline, this would be 10.
  EXPECT_EQ(now.packets_received(), 50u) << "absolute from then on";
}

// A UDP sender is connected with no connections counted: a reset keeps its
// count at 0 rather than showing more connections since the reset than ever.
TEST_F(StatisticsResetsTest, AResetAddsNoConnectionATransportNeverCounted) {
  struct Case {
    const char* what;
    bool connected;
    std::uint32_t count;
    std::uint32_t shown;
  };
  // The count shown is the raw count less the baseline, plus one if the connection is up and was
  // ever counted: 3 - 3 + 1 = 1, while a raw 0 stays 0 and a connection that is down gets 3 - 3 =
  // 0.
  const Case cases[] = {
      {"counted and up", true, 3, 1},
      {"up, never counted", true, 0, 0},
      {"down", false, 3, 0},
  };
  for (const Case& c : cases) {
    StatisticsBaselines baselines;
    LiveStatus status = Connected(5000);
    status.set_connected(c.connected);
    status.set_connect_count(c.count);
    Reset({}, true);
    ApplyStatisticsBaseline(StreamKind::kOutbound, 7, "source", baselines, &status);
    StatisticsResets::Instance().Clear();
    EXPECT_EQ(status.connect_count(), c.shown) << c.what;
  }
}

TEST_F(StatisticsResetsTest, LargestLatenessAndCombinedStatistics) {
  LiveStatus status = Connected(10);
  status.mutable_receive_statistics()->set_max_late_ms(12.5);
  status.mutable_receive_statistics()->set_packets_lost(3);
  Reset({}, true);
  // The result is dropped on purpose: this call only stores the baseline, with 12.5 ms and 3 lost
  // packets, and the local status keeps its raw values.
  Report(status);
  StatisticsResets::Instance().Clear();

  struct Case {
    double later;
    double shown;
  };
  // A maximum can't be subtracted. While it still equals the baseline's 12.5 nothing later is
  // known to have exceeded it, so 0 is shown; 20.0 must be newer and is shown whole, not as 7.5.
  for (const Case& c : {Case{12.5, 0}, Case{20.0, 20.0}}) {
    status.mutable_receive_statistics()->set_max_late_ms(c.later);
    EXPECT_EQ(Report(status).receive_statistics().max_late_ms(), c.shown) << c.later;
  }

  // Combined statistics first reported after the reset count from that report.
  status.mutable_combined_receive_statistics()->set_packets_received(900);
  // This call also stores 900 as the combined baseline, since the reports before it had no
  // combined statistics, so the next one gives 950 - 900 = 50.
  EXPECT_EQ(Report(status).combined_receive_statistics().packets_received(), 0u);
  status.mutable_combined_receive_statistics()->set_packets_received(950);
  EXPECT_EQ(Report(status).combined_receive_statistics().packets_received(), 50u);
  // Still the 3 lost packets of the baseline, so 3 - 3 = 0.
  EXPECT_EQ(Report(status).receive_statistics().packets_lost(), 0u);
}

TEST_F(StatisticsResetsTest, NegativeSignedCountersReadAsZero) {
  LiveStatus status;
  status.mutable_srt_statistics()->set_packets_retransmitted(-5);
  status.mutable_srt_statistics()->set_packets_sent(10);
  Reset({}, true);
  Report(status);
  StatisticsResets::Instance().Clear();
  // Subtracting the stored -5 as it is would give 9, more than the 4 the source reports.
  status.mutable_srt_statistics()->set_packets_retransmitted(4);
  status.mutable_srt_statistics()->set_packets_sent(15);
  const LiveStatus now = Report(status);
  EXPECT_EQ(now.srt_statistics().packets_retransmitted(), 4) << "the baseline's -5 counts as 0";
  EXPECT_EQ(now.srt_statistics().packets_sent(), 5);
}

}  // namespace
