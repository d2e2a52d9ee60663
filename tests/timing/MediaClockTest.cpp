// Media-clock measurement of independent sources: the per-leg contributor,
// merging and deciding rounds, the offset registry and the per-leg retimer,
// all on injected time (no test waits for the seconds a round takes).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/CapturingLogSink.h"
#include "support/HoldingLogSink.h"
#include "timing/FakePtpClockSource.h"
#include "timing/MediaClockContributor.h"
#include "timing/MediaClockOffsetRegistry.h"
#include "timing/MediaClockRetimer.h"
#include "common/MillisecondsText.h"
#include "timing/PtpWorker.h"

namespace media_clock_test {

using orvex::MediaClockContributor;
using orvex::MediaClockContributorReport;
using orvex::MediaClockDomainKey;
using orvex::MediaClockLegOptions;
using orvex::MediaClockOffsetRegistry;

constexpr std::uint32_t kRate = 48000;
constexpr std::int64_t kMs = 1'000'000;

PtpEpochTime At(std::int64_t ns, std::uint64_t epoch = 0) {
  return PtpEpochTime{ns / 1'000'000'000, ns % 1'000'000'000, epoch};
}

// The RTP timestamp of a packet sent latency_ns before it arrives at arrival_ns,
// by a sender whose clock runs `base` ticks apart from ours.
orvex::RtpTimestamp SentAt(std::int64_t arrival_ns, std::int64_t latency_ns, std::uint32_t base = 0) {
  return orvex::MediaClockIndex(PtpTime{0, arrival_ns - latency_ns}, kRate) + base;
}

int CountContaining(const orvex::testing::CapturingLogSink& log, const std::string& text) {
  const auto messages = log.messages();
  return static_cast<int>(std::count_if(messages.begin(), messages.end(),
                                        [&](const std::string& m) { return m.find(text) != std::string::npos; }));
}

MediaClockDomainKey Key(std::uint64_t source, std::uint64_t local) { return {{source, 0}, {local, 0}}; }

TEST(MediaClockContributor, ConstantLatencyIsMeasuredAfterWarmUpAndReadyAfterTenCleanSeconds) {
  MediaClockContributor c(kRate, orvex::MediaClockThresholds{});
  const std::int64_t start = 1'000 * 1'000'000'000LL;
  std::int64_t measured_at = 0, ready_at = 0;
  for (std::int64_t t = start; t < start + 12'000 * kMs; t += kMs) {
    c.updateFromMediaPacket(At(t), SentAt(t, 10 * kMs, 777));
    if (!measured_at && c.measured(At(t))) measured_at = t - start;
    if (!ready_at && c.ready(At(t))) ready_at = t - start;
  }
  EXPECT_GE(measured_at, 2'000 * kMs);
  EXPECT_LT(measured_at, 2'200 * kMs);
  EXPECT_GE(ready_at, 11'000 * kMs);
  EXPECT_LT(ready_at, 11'200 * kMs);
  const MediaClockContributorReport r = c.report(At(start + 12'000 * kMs));
  EXPECT_TRUE(r.ready && r.measured);
  EXPECT_EQ(r.stalled_per_mille, 0u);
  // The offset is the sender's clock distance plus the latency, in ns.
  EXPECT_NEAR(static_cast<double>(r.offset_ns), 10.0 * kMs - 777.0 * 1e9 / kRate, 21000.0);
}

TEST(MediaClockContributor, StalledBucketsGapsEpochsAndTheWindow) {
  MediaClockContributor c(kRate, orvex::MediaClockThresholds{});
  const std::int64_t start = 5'000 * 1'000'000'000LL;
  std::int64_t t = start;
  for (; t < start + 3'000 * kMs; t += kMs) {
    // Bucket 25 carries 30 ms more latency: more than max(5 ms, 4 x spread).
    const bool slow = (t - start) / (100 * kMs) == 25;
    c.updateFromMediaPacket(At(t), SentAt(t, slow ? 40 * kMs : 10 * kMs));
  }
  EXPECT_EQ(c.stalledBuckets(), 1u);
  EXPECT_GT(c.stalledPerMille(), 0u);
  // 1.5 s without packets: 15 empty buckets are closed at the next packet.
  const std::uint64_t closed = c.closedBuckets();
  t += 1'500 * kMs;
  EXPECT_TRUE(c.updateFromMediaPacket(At(t), SentAt(t, 10 * kMs)));
  EXPECT_EQ(c.closedBuckets(), closed + 16);  // the open bucket and the 15 empty ones
  // A new epoch restarts the measurement.
  EXPECT_TRUE(c.ready(At(t)) == false);
  c.updateFromMediaPacket(At(t + kMs, 1), SentAt(t + kMs, 10 * kMs));
  EXPECT_EQ(c.restarts(), 1u);
  EXPECT_EQ(c.closedBuckets(), 0u);
  // Past the 120 s window packets are ignored.
  EXPECT_FALSE(c.updateFromMediaPacket(At(t + 121'000 * kMs, 1), SentAt(t + 121'000 * kMs, 10 * kMs)));
}

TEST(MediaClockMerge, TheSlowLegIsLeftOutAndTheMarginAdded) {
  std::vector<MediaClockContributorReport> reports{
      {true, true, 0, 10 * kMs}, {true, true, 100, 12 * kMs}, {true, true, 0, 400 * kMs}};
  std::vector<orvex::MediaClockLegResult> results(3);
  const auto merged = orvex::mergeMediaClockContributorReportsIfReady(reports, {}, results);
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, 17 * kMs);
  EXPECT_EQ(results[2].status, orvex::MediaClockLegResult::kTooSlow);
  EXPECT_EQ(results[2].excess_ns, 390 * kMs);
  EXPECT_TRUE(results[1].stalled);
  reports[0].ready = false;
  EXPECT_FALSE(orvex::mergeMediaClockContributorReportsIfReady(reports, {}, results));
  EXPECT_TRUE(orvex::mergeMediaClockContributorReportsUnchecked(reports, {}, results));
}

TEST(MediaClockMerge, DecisionsAgainstTheCommittedOffset) {
  struct Case {
    std::optional<std::int64_t> committed;
    std::int64_t fastest, merged;
    std::uint8_t decision;
  };
  for (const Case& c : {Case{600 * kMs, 606 * kMs, 700 * kMs, orvex::kMediaClockGrew},
                        Case{600 * kMs, 30 * kMs, 592 * kMs, orvex::kMediaClockKept},
                        Case{600 * kMs, 30 * kMs, 590 * kMs, orvex::kMediaClockKept},
                        Case{600 * kMs, 30 * kMs, 589 * kMs, orvex::kMediaClockShrank},
                        Case{63 * kMs, 10 * kMs, 18 * kMs, orvex::kMediaClockShrank},
                        Case{std::nullopt, 30 * kMs, 50 * kMs, orvex::kMediaClockFirstOffset}}) {
    EXPECT_EQ(orvex::decideMediaClockOffset(c.committed, {c.merged, c.fastest}, {}), c.decision) << c.fastest;
  }
}

TEST(MillisecondsText, NanosecondsReadAsAnExactDecimalOfMilliseconds) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  for (const Case& c : {Case{0, "0"}, Case{250 * kMs, "250"}, Case{1, "0.000001"}, Case{-1'500'000, "-1.5"},
                        Case{14'103'400'500'000, "14103400.5"}, Case{5'000'120'000, "5000.12"},
                        Case{std::numeric_limits<std::int64_t>::min(), "-9223372036854.775808"}}) {
    EXPECT_EQ(orvex::MillisecondsText(c.ns), c.text) << c.ns;
  }
}

class RegistryTest : public ::testing::Test {
 protected:
  MediaClockOffsetRegistry registry_{{}, {}, {}};
  orvex::testing::CapturingLogSink log_;
  const std::int64_t start_ = 2'000 * 1'000'000'000LL;

  // Feeds each leg 1 ms packets at its latency and polls every 250 ms, until
  // `until` (ns after start_) or, when stop is set, until stop() says so.
  template <typename Stop>
  std::int64_t Run(std::vector<orvex::MediaClockContributorHandle*> legs, std::vector<std::int64_t> latencies,
                   std::int64_t from, std::int64_t until, Stop stop) {
    for (std::int64_t t = start_ + from; t < start_ + until; t += kMs) {
      for (std::size_t i = 0; i < legs.size(); ++i) legs[i]->Feed(At(t), SentAt(t, latencies[i]));
      if ((t - start_) % (250 * kMs) == 0) {
        registry_.Poll(legs[0]->key(), At(t));
        if (stop()) return t - start_;
      }
    }
    return until;
  }
};

TEST_F(RegistryTest, FirstRoundCommitsOnceEveryLegIsReady) {
  const auto key = Key(1, 2);
  auto a = registry_.Join(key, {0, 1, 1}, kRate, std::nullopt, {});
  auto b = registry_.Join(key, {0, 1, 2}, kRate, std::nullopt, {});
  EXPECT_FALSE(registry_.GetOffset(key));
  const std::int64_t when = Run({&a, &b}, {8 * kMs, 10 * kMs}, 0, 20'000 * kMs, [&] { return registry_.GetOffset(key).has_value(); });
  EXPECT_GE(when, 11'000 * kMs);
  EXPECT_LT(when, 11'600 * kMs);
  ASSERT_TRUE(a.OffsetNs());
  EXPECT_EQ(*a.OffsetNs(), *b.OffsetNs());
  EXPECT_EQ(CountContaining(log_, "applied (first offset)"), 1);
}

TEST_F(RegistryTest, CarriedOffsetsCommitOnlyIntoAnEmptyDomain) {
  const auto key = Key(3, 4);
  auto a = registry_.Join(key, {0, 1, 1}, kRate, 40 * kMs, {});
  EXPECT_EQ(registry_.GetOffset(key), 40 * kMs);
  auto b = registry_.Join(key, {0, 1, 2}, kRate, 60 * kMs, {});
  EXPECT_EQ(registry_.GetOffset(key), 40 * kMs);
  EXPECT_EQ(b.OffsetNs(), 40 * kMs);
  EXPECT_EQ(CountContaining(log_, "carried over from the previous grandmasters"), 1);
}

// A sender hours away from our clock: every figure in plain decimals.
TEST_F(RegistryTest, OffsetsOfHoursAreLoggedAsDecimalMilliseconds) {
  const auto key = Key(20, 21);
  auto a = registry_.Join(key, {0, 1, 1}, kRate, 14'103'400'500'000, {});
  EXPECT_EQ(CountContaining(log_, "media clock offset 14103400.5 ms carried over"), 1);
  Run({&a}, {3 * kMs}, 0, 12'000 * kMs, [] { return false; });
  for (const auto& m : log_.messages()) EXPECT_EQ(m.find("e+"), std::string::npos) << m;
}

// Two sources with clocks of their own are two domains, each with its own
// offset; legs of one source (the same own clock) share theirs.
TEST_F(RegistryTest, EachOwnClockIsADomainOfItsOwn) {
  const MediaClockDomainKey first{{1, 0}, {1, 0}, MediaClockDomainKey::SessionClock(60)};
  const MediaClockDomainKey second{{1, 0}, {1, 0}, MediaClockDomainKey::SessionClock(61)};
  EXPECT_NE(first, second);
  EXPECT_EQ(first.toString(), "source=00-00-00-00-00-00-00-01:0/session:60 local=00-00-00-00-00-00-00-01:0");
  auto a = registry_.Join(first, {0, 60, 1}, kRate, std::nullopt, {});
  auto a_backup = registry_.Join(first, {0, 60, 2}, kRate, std::nullopt, {});
  auto b = registry_.Join(second, {0, 61, 3}, kRate, std::nullopt, {});
  // The second source's timestamps lie hours away from the first's.
  const std::uint32_t far_base = 0x7654321u;
  for (std::int64_t t = start_; t < start_ + 12'000 * kMs; t += kMs) {
    a.Feed(At(t), SentAt(t, 4 * kMs));
    a_backup.Feed(At(t), SentAt(t, 6 * kMs));
    b.Feed(At(t), SentAt(t, 3 * kMs, far_base));
    if ((t - start_) % (250 * kMs) == 0) {
      registry_.Poll(first, At(t));
      registry_.Poll(second, At(t));
    }
  }
  ASSERT_TRUE(a.OffsetNs() && b.OffsetNs());
  EXPECT_EQ(a.OffsetNs(), a_backup.OffsetNs());
  EXPECT_NEAR(static_cast<double>(*a.OffsetNs()), 11.0 * kMs, 0.2 * kMs);  // the slower leg + margin
  EXPECT_NEAR(static_cast<double>(*b.OffsetNs()), 8.0 * kMs + static_cast<std::int32_t>(0u - far_base) * 1e9 / kRate,
              0.2 * kMs);
  EXPECT_EQ(CountContaining(log_, "too slow"), 0);
  EXPECT_EQ(CountContaining(log_, "applied (first offset)"), 2);
}

// A source restarted with a new timestamp base: the committed offset goes and
// the next round commits the new one as a first offset.
TEST_F(RegistryTest, RecalibratingDropsTheOffsetAndTheNextRoundCommitsAfresh) {
  const auto key = Key(22, 23);
  auto a = registry_.Join(key, {0, 1, 1}, kRate, std::nullopt, {});
  auto b = registry_.Join(key, {0, 1, 2}, kRate, std::nullopt, {});
  Run({&a, &b}, {4 * kMs, 5 * kMs}, 0, 12'000 * kMs, [] { return false; });
  ASSERT_TRUE(a.OffsetNs());
  registry_.Recalibrate(key, {0, 1, 1});
  EXPECT_FALSE(registry_.GetOffset(key));
  EXPECT_FALSE(a.OffsetNs());
  EXPECT_FALSE(b.OffsetNs());
  EXPECT_EQ(CountContaining(log_, "media clock leg core=0 session=1 leg=1 jumped off its timeline"), 1);
  const std::uint32_t new_base = 0xF0000000u;
  std::int64_t when = 0;
  for (std::int64_t t = start_ + 12'000 * kMs; t < start_ + 30'000 * kMs && !when; t += kMs) {
    a.Feed(At(t), SentAt(t, 4 * kMs, new_base));
    b.Feed(At(t), SentAt(t, 5 * kMs, new_base));
    if ((t - start_) % (250 * kMs) == 0 && registry_.Poll(key, At(t))) when = t - start_ - 12'000 * kMs;
  }
  EXPECT_GE(when, 11'000 * kMs);
  EXPECT_LT(when, 11'600 * kMs);
  ASSERT_TRUE(a.OffsetNs());
  EXPECT_NEAR(static_cast<double>(*a.OffsetNs()), 10.0 * kMs + static_cast<std::int32_t>(0u - new_base) * 1e9 / kRate,
              0.2 * kMs);
  EXPECT_EQ(CountContaining(log_, "applied (first offset)"), 2);
}

// A domain whose last leg left keeps its offset for legs that rejoin it; a
// sender that announces ever new grandmasters leaves one behind each time, so
// only the 64 left most recently are kept, and a rejoined one counts afresh.
TEST_F(RegistryTest, DomainsLeftWithAnOffsetAreKeptUpToABound) {
  constexpr std::size_t kKept = MediaClockOffsetRegistry::kKeptDomainsWithoutLegs;
  const auto domain = [](std::size_t i) { return Key(1'000 + i, 5); };
  for (std::size_t i = 0; i < 3 * kKept; ++i) registry_.Join(domain(i), {0, 1, 1}, kRate, 40 * kMs, {}).Leave();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < 3 * kKept; ++i) kept += registry_.GetOffset(domain(i)).has_value();
  EXPECT_EQ(kept, kKept);
  EXPECT_TRUE(registry_.GetOffset(domain(3 * kKept - 1)));
  EXPECT_TRUE(registry_.GetOffset(domain(2 * kKept)));
  EXPECT_FALSE(registry_.GetOffset(domain(2 * kKept - 1)));
  EXPECT_FALSE(registry_.GetOffset(domain(0)));
  // The oldest kept one rejoins (and finds its offset) and leaves again: the
  // next one left pushes out the one after it.
  EXPECT_EQ(registry_.Join(domain(2 * kKept), {0, 1, 1}, kRate, std::nullopt, {}).OffsetNs(), 40 * kMs);
  registry_.Join(domain(3 * kKept), {0, 1, 1}, kRate, 40 * kMs, {}).Leave();
  EXPECT_TRUE(registry_.GetOffset(domain(2 * kKept)));
  EXPECT_FALSE(registry_.GetOffset(domain(2 * kKept + 1)));
  // A domain with a leg is never the one that goes.
  auto held = registry_.Join(domain(3 * kKept + 1), {0, 1, 1}, kRate, 40 * kMs, {});
  for (std::size_t i = 0; i < kKept + 1; ++i) registry_.Join(domain(4 * kKept + i), {0, 1, 1}, kRate, 40 * kMs, {}).Leave();
  EXPECT_EQ(registry_.GetOffset(domain(3 * kKept + 1)), 40 * kMs);
  EXPECT_EQ(held.OffsetNs(), 40 * kMs);
}

TEST_F(RegistryTest, ReassessingCoversTheSlowerGroupUnlessABufferWouldWrap) {
  for (const bool small_buffer : {false, true}) {
    const auto key = Key(5, small_buffer ? 7 : 6);
    MediaClockLegOptions fast{1, small_buffer ? 5 * kMs : MediaClockLegOptions::kUnlimitedBuffer};
    auto a = registry_.Join(key, {0, 1, 1}, kRate, 15 * kMs, fast);
    auto b = registry_.Join(key, {0, 2, 1}, kRate, std::nullopt, MediaClockLegOptions{2});
    // Needs: 7 + 5 = 12 ms and 15 + 5 = 20 ms, known once measured (about 2 s).
    Run({&a, &b}, {7 * kMs, 15 * kMs}, 0, 3'000 * kMs, [] { return false; });
    if (!small_buffer) {
      EXPECT_NEAR(static_cast<double>(*registry_.GetOffset(key)), 20.0 * kMs, 0.1 * kMs);
      EXPECT_EQ(CountContaining(log_, "(a leg needs more, expect an audio jump)"), 1);
      EXPECT_FALSE(b.SpreadAlarm());
    } else {
      EXPECT_EQ(registry_.GetOffset(key), 15 * kMs);
      EXPECT_TRUE(b.SpreadAlarm());
      EXPECT_EQ(CountContaining(log_, "covering it would wrap another leg's buffer, so it's late"), 1);
    }
  }
}

// A leg's slack also spans its own jitter: the committed offset covers its
// slowest packets, and those arriving at its latency floor land that much
// ahead, so its window must hold them (up to its buffer).
TEST_F(RegistryTest, ALegsSlackSpansItsOwnJitterUpToItsBuffer) {
  struct Case {
    std::uint64_t source;
    std::int64_t jitter_ms;  // latency 2 ms plus a 0..jitter ramp every 100 ms
    std::int64_t buffer_ns;
    std::int64_t slack_ms;   // expected, about
  };
  for (const Case& c : {Case{20, 0, MediaClockLegOptions::kUnlimitedBuffer, 5},
                        Case{21, 60, MediaClockLegOptions::kUnlimitedBuffer, 65},
                        Case{22, 60, 30 * kMs, 30}}) {
    const auto key = Key(c.source, 2);
    auto leg = registry_.Join(key, {0, 1, 1}, kRate, std::nullopt, MediaClockLegOptions{1, c.buffer_ns});
    for (std::int64_t t = start_; t < start_ + 12'000 * kMs; t += kMs) {
      const std::int64_t ramp = c.jitter_ms == 0 ? 0 : ((t - start_) / kMs) % 100 * c.jitter_ms / 100;
      leg.Feed(At(t), SentAt(t, (2 + ramp) * kMs));
      if ((t - start_) % (250 * kMs) == 0) registry_.Poll(key, At(t));
    }
    ASSERT_TRUE(registry_.GetOffset(key)) << c.source;
    EXPECT_NEAR(static_cast<double>(leg.SlackNs()), static_cast<double>(c.slack_ms * kMs), 1.5 * kMs) << c.source;
  }
}

// An offset carried over from the previous grandmasters, 100 ms where the
// leg needs 12: where the leg's buffer cannot hold its packets under it (they
// are dropped as early) the first round that measures less applies it; where
// the buffer holds them, the shrink waits for a second round as any does.
TEST_F(RegistryTest, AnOffsetALegsBufferCannotHoldShrinksAtTheFirstRoundThatAsksForLess) {
  struct Case {
    std::uint64_t source;
    std::int64_t buffer_ns;
    std::int64_t shrunk_after_ms;  // within half a second
  };
  for (const Case& c : {Case{30, 20 * kMs, 11'250}, Case{31, MediaClockLegOptions::kUnlimitedBuffer, 22'500},
                        Case{32, 150 * kMs, 22'500}}) {
    SCOPED_TRACE(c.source);
    const auto key = Key(c.source, 3);
    auto leg = registry_.Join(key, {0, 1, 1}, kRate, 100 * kMs, MediaClockLegOptions{1, c.buffer_ns});
    const std::int64_t when = Run({&leg}, {7 * kMs}, 0, 40'000 * kMs, [&] { return *registry_.GetOffset(key) != 100 * kMs; });
    EXPECT_NEAR(static_cast<double>(when), static_cast<double>(c.shrunk_after_ms * kMs), 500.0 * kMs);
    EXPECT_NEAR(static_cast<double>(*registry_.GetOffset(key)), 12.0 * kMs, 0.2 * kMs);
  }
  EXPECT_EQ(CountContaining(log_, "applied (shrank, expect an audio jump)"), 3);
  EXPECT_EQ(CountContaining(log_, "until the next round needs less too"), 2);
}

TEST_F(RegistryTest, VerificationStartsAFreshRoundTwoSecondsLater) {
  const auto key = Key(8, 9);
  auto a = registry_.Join(key, {0, 1, 1}, kRate, 10 * kMs, {});
  registry_.RequestVerification(key, orvex::MediaClockVerifyReason::kRequested, At(start_));
  EXPECT_EQ(CountContaining(log_, "verification requested (requested), starting a round in 2000 ms"), 1);
  registry_.Poll(key, At(start_ + 1'900 * kMs));
  EXPECT_EQ(CountContaining(log_, "media clock verification round 2 starting"), 0);
  // A step in between moves the start to 2 s after the next poll.
  registry_.Poll(key, At(start_ + 1'950 * kMs, 1));
  registry_.Poll(key, At(start_ + 3'000 * kMs, 1));
  EXPECT_EQ(CountContaining(log_, "media clock verification round 2 starting"), 0);
  registry_.Poll(key, At(start_ + 3'950 * kMs, 1));
  EXPECT_EQ(CountContaining(log_, "media clock verification round 2 starting"), 1);
  EXPECT_EQ(registry_.GetOffset(key), 10 * kMs);
}

// Every receiving leg polls the registry under its lock: a line the registry
// writes that waits on its log sink (a slow journal) must not hold the other
// legs' threads at that lock.
TEST_F(RegistryTest, ALineWaitingOnItsLogSinkHoldsNoOtherLeg) {
  const auto key = Key(10, 11);
  auto a = registry_.Join(key, {0, 1, 1}, kRate, 10 * kMs, {});
  auto b = registry_.Join(key, {0, 1, 2}, kRate, std::nullopt, {});
  orvex::testing::HoldingLogSink sink("media clock offset verification requested");
  std::thread first([&] { registry_.RequestVerification(key, orvex::MediaClockVerifyReason::kRequested, At(start_)); });
  ASSERT_TRUE(sink.WaitHeld());
  auto other = std::async(std::launch::async, [&] { return registry_.Poll(key, At(start_ + kMs)); });
  const bool answered = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  sink.Release();
  first.join();
  EXPECT_TRUE(answered) << "another leg's poll waited for the log";
  EXPECT_EQ(other.get(), 10 * kMs);
  EXPECT_EQ(CountContaining(log_, "verification requested (requested), starting a round in 2000 ms"), 1);
}

TEST_F(RegistryTest, ARoundWithoutMeasuredLegsStartsOverAfterTheWindowAndFinishEndsOneEarly) {
  const auto key = Key(10, 11);
  auto a = registry_.Join(key, {0, 1, 1}, kRate, std::nullopt, {});
  registry_.Poll(key, At(start_));
  registry_.Poll(key, At(start_ + 121'000 * kMs));
  EXPECT_EQ(CountContaining(log_, " s, every leg failed, starting over"), 1);
  Run({&a}, {3 * kMs}, 200'000 * kMs, 203'000 * kMs, [] { return false; });
  EXPECT_FALSE(registry_.GetOffset(key));
  registry_.FinishCalibration(key, At(start_ + 203'000 * kMs));
  EXPECT_EQ(CountContaining(log_, "by finish now"), 1);
  EXPECT_TRUE(registry_.GetOffset(key));
}

TEST_F(RegistryTest, HandlesLeaveOnDestructionAndMoveAssignment) {
  const auto key = Key(12, 13);
  auto a = registry_.Join(key, {0, 1, 1}, kRate, std::nullopt, {});
  auto other = registry_.Join(Key(12, 14), {0, 1, 2}, kRate, std::nullopt, {});
  other = std::move(a);  // leaves (12, 14); that domain had no offset, so it is gone
  EXPECT_FALSE(a.joined());
  EXPECT_TRUE(other.joined());
  { auto moved_from = std::move(a); }
  other.Leave();
  EXPECT_FALSE(registry_.Poll(key, At(start_)));
  EXPECT_FALSE(registry_.Poll(Key(12, 14), At(start_)));
}

// Each move of the offset jumps the audio. A rise grows it at once only when
// packets come within 5 ms of their playout point; while the playout delay
// covers it, the offset is kept. A leg that reports no headroom, and any
// fall, move it once two rounds in a row ask for it. Rounds end at about
// 11.25, 22.5 and 33.75 s.
TEST(MediaClockRegistryMoves, ARiseGrowsTheOffsetOnlyWhenThePlayoutDelayNoLongerCoversIt) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, std::int64_t>> latency;  // (from s, ms), in order
    std::int64_t headroom_ms;  // reported at the first latency, less what it rose by; 0: none reported
    std::int64_t short_at_s;   // one packet 3 ms ahead of its playout point then; 0: none
    std::int64_t offset_ms;    // committed at the end
    int covered, held_more, grew, held_less, shrank, moved;
    int late;  // rounds that report the leg late
  };
  const Case cases[] = {
      {"a rise the playout delay covers keeps the offset", {{0, 4}, {14, 12}}, 20, 0, 9, 2, 0, 0, 0, 0, 0, 0},
      {"a rise that eats the playout delay grows at once", {{0, 4}, {14, 12}}, 10, 0, 17, 0, 0, 1, 0, 0, 0, 0},
      {"headroom running short while a rise is kept grows then", {{0, 4}, {14, 12}}, 20, 25, 17, 1, 0, 0, 0, 0, 1, 0},
      {"without headroom a rise that lasts grows a round later", {{0, 4}, {14, 12}}, 0, 0, 17, 0, 1, 1, 0, 0, 0, 1},
      {"without headroom a burst one round long is ridden through", {{0, 4}, {14, 12}, {18, 4}}, 0, 0, 9, 0, 1, 0, 0,
       0, 0, 1},
      {"a fall one round long is kept", {{0, 20}, {11, 4}, {23, 20}}, 30, 0, 25, 0, 0, 0, 1, 0, 0, 0},
      {"a fall that lasts shrinks a round later", {{0, 20}, {11, 4}}, 30, 0, 9, 0, 0, 0, 1, 1, 0, 0},
  };
  const std::int64_t start = 3'000 * 1'000'000'000LL;
  for (const Case& c : cases) {
    MediaClockOffsetRegistry registry{{}, {}, {}};
    orvex::testing::CapturingLogSink log;
    const auto key = Key(40, 41);
    auto leg = registry.Join(key, {0, 1, 1}, kRate, std::nullopt, {});
    std::size_t segment = 0;
    bool alarm = false;
    for (std::int64_t t = 0; t < 45'000 * kMs; t += kMs) {
      while (segment + 1 < c.latency.size() && t >= c.latency[segment + 1].first * 1'000 * kMs) ++segment;
      const std::int64_t latency = c.latency[segment].second;
      leg.Feed(At(start + t), SentAt(start + t, latency * kMs));
      if (c.headroom_ms != 0 && registry.GetOffset(key)) {
        leg.NoteHeadroom((c.headroom_ms - (latency - c.latency[0].second)) * kMs);
      }
      if (c.short_at_s != 0 && t == c.short_at_s * 1'000 * kMs) leg.NoteHeadroom(3 * kMs);
      if (t % (250 * kMs) == 0) registry.Poll(key, At(start + t));
      alarm = alarm || leg.SpreadAlarm();
    }
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(registry.GetOffset(key));
    EXPECT_NEAR(static_cast<double>(*registry.GetOffset(key)), static_cast<double>(c.offset_ms * kMs), 0.2 * kMs);
    EXPECT_EQ(CountContaining(log, "applied (first offset)"), 1);
    EXPECT_EQ(CountContaining(log, "kept the committed offset, the playout delay still covers the rise (packets "),
              c.covered);
    EXPECT_EQ(CountContaining(log, "until the next round needs more too"), c.held_more);
    EXPECT_EQ(CountContaining(log, "applied (grew, expect an audio jump)"), c.grew);
    EXPECT_EQ(CountContaining(log, "until the next round needs less too"), c.held_less);
    EXPECT_EQ(CountContaining(log, "applied (shrank, expect an audio jump)"), c.shrank);
    EXPECT_EQ(CountContaining(log, "(packets come too close to their playout point, expect an audio jump)"), c.moved);
    // A rise that is kept loses no audio, so no leg is reported late meanwhile.
    EXPECT_FALSE(alarm);
    // A leg is reported late only where the playout delay does not cover it.
    EXPECT_EQ(CountContaining(log, "so it's late and no longer protecting"), c.late);
    EXPECT_EQ(CountContaining(log, "covering it would wrap another leg's buffer"), 0);
  }
}

// A sender 100 ppm fast or slow for five minutes, at a steady 4 ms of latency
// behind a playout delay of 40 ms: its latency falls or rises by 0.1 ms a
// second. Every move of the offset is a jump in its audio. The fast sender's
// offset comes down by 11 ms once two rounds in a row need 10 ms less (at
// about 123 s and 236 s); the slow sender's rise of 30 ms stays inside the
// 45 ms its packets had ahead of their playout point, so its offset stays.
TEST(MediaClockRegistryMoves, ASenderOffByAHundredPpmForFiveMinutesJumpsOnlyWhereTheRulesSay) {
  struct Case {
    const char* name;
    double ppm;
    std::vector<std::int64_t> moves_at_s;  // each move, within half a round (11.25 s)
    std::int64_t move_ms;                  // each move's size, signed
  };
  constexpr std::int64_t kPlayoutMs = 40;
  const Case cases[] = {
      {"100 ppm fast", 100.0, {123, 236}, -11},
      {"100 ppm slow", -100.0, {}, 0},
  };
  const std::int64_t start = 5'000 * 1'000'000'000LL;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaClockOffsetRegistry registry{{}, {}, {}};
    orvex::testing::CapturingLogSink log;
    const auto key = Key(50, 51);
    auto leg = registry.Join(key, {0, 1, 1}, kRate, std::nullopt, {});
    std::optional<std::int64_t> committed;
    std::vector<std::pair<std::int64_t, std::int64_t>> moves;  // (s, ms)
    for (std::int64_t t = 0; t < 300'000 * kMs; t += kMs) {
      const auto latency = static_cast<std::int64_t>(4.0 * kMs - c.ppm * 1e-6 * static_cast<double>(t));
      leg.Feed(At(start + t), SentAt(start + t, latency));
      if (committed) leg.NoteHeadroom(*committed + kPlayoutMs * kMs - latency);
      if (t % (250 * kMs) != 0) continue;
      const std::optional<std::int64_t> now = registry.Poll(key, At(start + t));
      if (committed && now && *now != *committed) moves.emplace_back(t / (1'000 * kMs), (*now - *committed) / kMs);
      committed = now;
    }
    ASSERT_TRUE(committed);
    ASSERT_EQ(moves.size(), c.moves_at_s.size());
    for (std::size_t i = 0; i < moves.size(); ++i) {
      EXPECT_NEAR(static_cast<double>(moves[i].first), static_cast<double>(c.moves_at_s[i]), 6.0) << i;
      EXPECT_NEAR(static_cast<double>(moves[i].second), static_cast<double>(c.move_ms), 2.0) << i;
    }
    EXPECT_EQ(CountContaining(log, "expect an audio jump"), static_cast<int>(moves.size()));
  }
}

// A leg's timeline steps (its source's clock stepped) 14 s in, after the
// first offset: the step reported for it moves the leg's need and, with it,
// the committed offset at once, either way, as far as the group's fastest leg
// allows (a step back waits for every leg of the group, a step forward comes
// with the first), once; the rounds that measure the new timeline keep it.
TEST(MediaClockRegistrySteps, AStepMovesTheOffsetAtOnceAndTheRoundsAfterKeepIt) {
  struct Case {
    const char* name;
    std::int64_t step_ms;  // of the lag: positive, the source stepped back
    int legs;              // of one group, all stepping, at one latency
    int moves_with;        // the leg whose step moves the offset (none: legs)
    std::int64_t headroom_ms = 0;  // reported by every packet, less the step; 0: none
  };
  const Case cases[] = {
      {"one leg, 100 ms back", 100, 1, 0},
      {"one leg, 100 ms forward", -100, 1, 0},
      {"two legs of a group, 300 ms back", 300, 2, 1},
      {"two legs of a group, 20 ms forward", -20, 2, 0},
      {"one leg, 100 ms back beyond its headroom", 100, 1, 0, 30},
      {"one leg, 10 ms back its headroom covers", 10, 1, 1, 30},
  };
  const std::int64_t start = 6'000 * 1'000'000'000LL;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaClockOffsetRegistry registry{{}, {}, {}};
    orvex::testing::CapturingLogSink log;
    const auto key = Key(60, 61);
    std::vector<orvex::MediaClockContributorHandle> legs;
    for (int i = 0; i < c.legs; ++i) {
      legs.push_back(registry.Join(key, {0, 6, static_cast<std::uint32_t>(i + 1)}, kRate, std::nullopt, {1}));
    }
    std::optional<std::int64_t> before;
    for (std::int64_t t = 0; t < 40'000 * kMs; t += kMs) {
      const bool stepped = t >= 14'000 * kMs;
      for (int i = 0; i < c.legs; ++i) {
        const std::int64_t latency = 4 * kMs + (stepped ? c.step_ms * kMs : 0);
        legs[static_cast<std::size_t>(i)].Feed(At(start + t), SentAt(start + t, latency));
        if (c.headroom_ms != 0 && registry.GetOffset(key)) {
          legs[static_cast<std::size_t>(i)].NoteHeadroom((c.headroom_ms - (stepped ? c.step_ms : 0)) * kMs);
        }
      }
      if (t == 14'000 * kMs) {
        before = registry.GetOffset(key);
        ASSERT_TRUE(before) << "no first offset before the step";
        for (int i = 0; i < c.legs; ++i) {
          const auto now = registry.NoteStep(key, {0, 6, static_cast<std::uint32_t>(i + 1)}, c.step_ms * kMs, *before);
          EXPECT_EQ(now, i >= c.moves_with ? *before + c.step_ms * kMs : *before) << i;
        }
      }
      if (t % (250 * kMs) == 0) registry.Poll(key, At(start + t));
    }
    const int jumps = c.moves_with < c.legs ? 1 : 0;
    ASSERT_TRUE(registry.GetOffset(key));
    EXPECT_NEAR(static_cast<double>(*registry.GetOffset(key)),
                static_cast<double>(*before + jumps * c.step_ms * kMs), 1.0 * kMs);
    EXPECT_EQ(CountContaining(log, "(a leg's timeline stepped, expect an audio jump)"), jumps);
    EXPECT_EQ(CountContaining(log, "expect an audio jump"), jumps);
    EXPECT_EQ(CountContaining(log, "ms against the local media clock, the playout delay still covers it"), 1 - jumps);
    EXPECT_EQ(CountContaining(log, " stepped by " + orvex::MillisecondsText(c.step_ms * kMs) +
                                       " ms against the local media clock"),
              c.legs);
  }
}

// A fall of the latency that lasts waits a round for its shrink; a step back
// that the playout delay rides through in that round keeps the shrink
// waiting, so the next round that asks for less too applies it. (Under a
// starved host a first offset taken during a stall left every packet dropped
// as early, and each covered step seen meanwhile put the shrink back a round.)
TEST(MediaClockRegistrySteps, ACoveredStepKeepsAShrinkThatWaitsForItsSecondRound) {
  const std::int64_t start = 7'000 * 1'000'000'000LL;
  MediaClockOffsetRegistry registry{{}, {}, {}};
  orvex::testing::CapturingLogSink log;
  const auto key = Key(70, 71);
  auto leg = registry.Join(key, {0, 7, 1}, kRate, std::nullopt, {});
  constexpr std::int64_t kStepAt = 24'000 * kMs;
  bool stepped = false;
  for (std::int64_t t = 0; t < 60'000 * kMs; t += kMs) {
    const std::int64_t latency = (t < 11'000 * kMs ? 20 : 4) + (t >= kStepAt ? 5 : 0);
    leg.Feed(At(start + t), SentAt(start + t, latency * kMs));
    if (registry.GetOffset(key)) leg.NoteHeadroom((50 - latency) * kMs);
    if (t == kStepAt) {
      ASSERT_EQ(CountContaining(log, "until the next round needs less too"), 1) << "no shrink waiting at the step";
      const auto before = registry.GetOffset(key);
      ASSERT_TRUE(before);
      EXPECT_EQ(registry.NoteStep(key, {0, 7, 1}, 5 * kMs, *before), before);
      stepped = true;
    }
    if (t % (250 * kMs) == 0) registry.Poll(key, At(start + t));
  }
  ASSERT_TRUE(stepped);
  EXPECT_EQ(CountContaining(log, "ms against the local media clock, the playout delay still covers it"), 1);
  EXPECT_EQ(CountContaining(log, "applied (shrank, expect an audio jump)"), 1);
  EXPECT_EQ(CountContaining(log, "until the next round needs less too"), 1);
}

// A sender that runs behind for a while in a round (a starved host) and then
// catches up, or whose timeline steps for good, at a steady 4 ms of latency
// otherwise. Where the round's offset would put the packets arriving after the
// catch-up further ahead than the leg's buffer holds, the round takes what the
// present timeline needs; where the buffer holds it, or the floor stayed up,
// the offset is what the round measured.
TEST(MediaClockRegistrySteps, AFloorThatFellBackInARoundLowersAnOffsetTheBufferCouldNotHold) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, std::int64_t>> latency;  // (from ms, ms), in order
    std::int64_t buffer_ms;                                      // 0: unlimited
    std::int64_t offset_ms;                                      // the first offset, within 6 ms
    int lowered;                                                 // rounds that lowered the leg's offset
  };
  const Case cases[] = {
      {"behind by 990 ms for 3 s, a 400 ms buffer", {{0, 4}, {3'000, 994}, {6'000, 4}}, 400, 9, 1},
      {"behind by 990 ms for 3 s, an unlimited buffer", {{0, 4}, {3'000, 994}, {6'000, 4}}, 0, 999, 0},
      {"behind by 990 ms for 3 s, a 2 s buffer", {{0, 4}, {3'000, 994}, {6'000, 4}}, 2'000, 999, 0},
      {"600 ms forward for good, a 400 ms buffer", {{0, 604}, {5'000, 4}}, 400, 9, 1},
      {"300 ms back for good, a 400 ms buffer", {{0, 4}, {5'000, 304}}, 400, 309, 0},
  };
  const std::int64_t start = 8'000 * 1'000'000'000LL;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaClockOffsetRegistry registry{{}, {}, {}};
    orvex::testing::CapturingLogSink log;
    const auto key = Key(80, 81);
    MediaClockLegOptions options;
    if (c.buffer_ms != 0) options.buffer_ns = c.buffer_ms * kMs;
    auto leg = registry.Join(key, {0, 8, 1}, kRate, std::nullopt, options);
    std::optional<std::int64_t> first;
    std::size_t segment = 0;
    for (std::int64_t t = 0; t < 30'000 * kMs; t += kMs) {
      while (segment + 1 < c.latency.size() && t >= c.latency[segment + 1].first * kMs) ++segment;
      leg.Feed(At(start + t), SentAt(start + t, c.latency[segment].second * kMs));
      if (t % (250 * kMs) != 0) continue;
      const auto committed = registry.Poll(key, At(start + t));
      if (!first && committed) first = committed;
    }
    ASSERT_TRUE(first);
    EXPECT_NEAR(static_cast<double>(*first), static_cast<double>(c.offset_ms * kMs), 6.0 * kMs);
    EXPECT_EQ(CountContaining(log, "applied (first offset)"), 1);
    EXPECT_EQ(CountContaining(log, "ms less than the round measured before its latency floor fell by"), c.lowered);
    EXPECT_EQ(CountContaining(log, "expect an audio jump"), 0) << "the rounds after keep it";
    EXPECT_FALSE(leg.SpreadAlarm());
  }
}

// The retimer reads the process-wide PTP clock: each case runs a free-running
// slave of its own, so that its grandmaster (and domain) is its own too.
class RetimerTest : public ::testing::Test {
 protected:
  void StartPtp(std::uint16_t port) { ptp_.Start("", 0, 100, true, 8, port, false); }
  void TearDown() override { ptp_.Stop(); }

  orvex::FakePtpClockSource clock_;
  PtpWorker ptp_{nullptr, false};
  MediaClockOffsetRegistry registry_{{}, {}, {}};
  orvex::testing::CapturingLogSink log_;
};

TEST_F(RetimerTest, WithoutASyncedClockThereIsNoOffsetAndTheWarningBacksOff) {
  orvex::MediaClockRetimer retimer(1, kRate, false, "leg", {}, &registry_);
  for (int i = 0; i < 240; ++i) {  // 60 s of maintenance every 250 ms
    retimer.maintain(PtpWorker::GetPtpTimeWithEpoch(), std::nullopt);
    clock_.Advance(250 * kMs);
  }
  EXPECT_FALSE(retimer.offsetTicks());
  EXPECT_EQ(CountContaining(log_, "leg can't calibrate the media clock offset yet: local PTP not synced"), 7);
}

TEST_F(RetimerTest, CommittedNanosecondsRoundUpToTicks) {
  StartPtp(41001);
  const auto local = *PtpWorker::GetGrandmaster();
  auto carrier = registry_.Join({local, local}, {0, 9, 9}, kRate, 1'000'001, {});
  orvex::MediaClockRetimer retimer(1, kRate, false, "leg", {}, &registry_);
  retimer.maintain(PtpWorker::GetPtpTimeWithEpoch(), std::nullopt);
  EXPECT_EQ(retimer.offsetTicks(), 49);
  EXPECT_EQ(CountContaining(log_, "leg joining media clock calibration"), 1);
  // A local step keeps the offset and asks for one verification.
  PtpWorker::ApplyCorrection(-200 * kMs);
  retimer.maintain(PtpWorker::GetPtpTimeWithEpoch(), std::nullopt);
  retimer.maintain(PtpWorker::GetPtpTimeWithEpoch(), std::nullopt);
  EXPECT_EQ(retimer.offsetTicks(), 49);
  EXPECT_EQ(CountContaining(log_, "local PTP clock stepped under the media clock offset"), 1);
  EXPECT_EQ(CountContaining(log_, "verification requested (local PTP clock stepped)"), 1);
}

TEST_F(RetimerTest, ALegWithoutASourceIdentityIsKeyedByItsOwnClock) {
  StartPtp(41004);
  const auto local = *PtpWorker::GetGrandmaster();
  struct Case {
    bool follows;
    std::optional<orvex::SourceClockIdentity> identity;
    MediaClockDomainKey key;
  };
  const orvex::SourceClockIdentity source{{0xABCDEF, 3}, 1, 77, 0};
  const std::uint64_t own = MediaClockDomainKey::SessionClock(7);
  for (const Case& c : {Case{false, std::nullopt, {local, local, own}},
                        Case{false, source, {local, local, own}},
                        Case{true, source, {source.grandmaster, local, 0}}}) {
    orvex::MediaClockRetimer retimer(7, kRate, c.follows, "leg", {}, &registry_, own);
    retimer.maintain(PtpWorker::GetPtpTimeWithEpoch(), c.identity);
    ASSERT_TRUE(retimer.domainKey());
    EXPECT_EQ(*retimer.domainKey(), c.key) << retimer.domainKey()->toString();
  }
}

TEST_F(RetimerTest, ARetimerFollowingTheSourceWaitsForItsIdentityAndWatchesIt) {
  StartPtp(41002);
  orvex::MediaClockRetimer retimer(1, kRate, true, "leg", {}, &registry_);
  retimer.maintain(PtpWorker::GetPtpTimeWithEpoch(), std::nullopt);
  EXPECT_FALSE(retimer.domainKey());
  EXPECT_TRUE(retimer.waitingForSourceIdentity());
  EXPECT_EQ(CountContaining(log_, "waiting for the source grandmaster identity from the sending core"), 1);
  orvex::SourceClockIdentity source{{0xABCDEF, 3}, 1, 77, 0};
  retimer.maintain(PtpWorker::GetPtpTimeWithEpoch(), source);
  ASSERT_TRUE(retimer.domainKey());
  EXPECT_EQ(retimer.domainKey()->source, source.grandmaster);
  source.epoch = 2;
  source.last_step_ns = 250 * kMs;
  retimer.maintain(PtpWorker::GetPtpTimeWithEpoch(), source);
  EXPECT_EQ(CountContaining(log_, "source core's PTP clock stepped by 250 ms"), 1);
  source.boot_value = 78;
  retimer.maintain(PtpWorker::GetPtpTimeWithEpoch(), source);
  EXPECT_EQ(CountContaining(log_, "source core restarted, now"), 1);
}

TEST_F(RetimerTest, ASourceThatNeverAnnouncesItsIdentityIsCalibratedAgainstTheLocalClock) {
  StartPtp(41003);
  const auto local = *PtpWorker::GetGrandmaster();
  orvex::MediaClockRetimer retimer(1, kRate, true, "leg", {}, &registry_);
  // Maintenance every 250 ms: held just short of the grace, joined at it.
  const int short_of_grace = static_cast<int>(orvex::MediaClockRetimer::kSourceIdentityGraceNs / (250 * kMs));
  for (int i = 0; i < short_of_grace; ++i) {
    retimer.maintain(PtpWorker::GetPtpTimeWithEpoch(), std::nullopt);
    clock_.Advance(250 * kMs);
  }
  EXPECT_FALSE(retimer.domainKey());
  EXPECT_TRUE(retimer.waitingForSourceIdentity());
  retimer.maintain(PtpWorker::GetPtpTimeWithEpoch(), std::nullopt);
  ASSERT_TRUE(retimer.domainKey());
  EXPECT_EQ(retimer.domainKey()->source, local);
  EXPECT_EQ(retimer.domainKey()->local, local);
  EXPECT_FALSE(retimer.waitingForSourceIdentity());
  EXPECT_EQ(CountContaining(log_, "leg no source grandmaster identity from the sender after 5 s"), 1);
  retimer.maintain(PtpWorker::GetPtpTimeWithEpoch(), std::nullopt);
  EXPECT_EQ(CountContaining(log_, "no source grandmaster identity"), 1);

  // An identity that comes after all moves the leg to the source's domain.
  const orvex::SourceClockIdentity source{{0xABCDEF, 3}, 1, 77, 0};
  retimer.maintain(PtpWorker::GetPtpTimeWithEpoch(), source);
  ASSERT_TRUE(retimer.domainKey());
  EXPECT_EQ(retimer.domainKey()->source, source.grandmaster);
  EXPECT_EQ(CountContaining(log_, "leg clock domains changed"), 1);
}

// A sending engine announces no identity while its own clock has no
// grandmaster: time without a local lock does not count towards the grace.
TEST_F(RetimerTest, TheGraceForTheSourceIdentityCountsOnlyWhileTheLocalClockIsSynced) {
  StartPtp(41004);
  orvex::MediaClockRetimer retimer(1, kRate, true, "leg", {}, &registry_);
  const auto maintain_for = [&](std::int64_t ns) {
    for (std::int64_t t = 0; t < ns; t += 250 * kMs) {
      retimer.maintain(PtpWorker::GetPtpTimeWithEpoch(), std::nullopt);
      clock_.Advance(250 * kMs);
    }
  };
  maintain_for(1000 * kMs);
  ptp_.Stop();
  maintain_for(60'000 * kMs);
  StartPtp(41004);
  maintain_for(orvex::MediaClockRetimer::kSourceIdentityGraceNs);  // the last call at 4.75 s
  EXPECT_FALSE(retimer.domainKey());
  EXPECT_TRUE(retimer.waitingForSourceIdentity());
  EXPECT_EQ(CountContaining(log_, "no source grandmaster identity"), 0);
  maintain_for(250 * kMs);
  ASSERT_TRUE(retimer.domainKey());
  EXPECT_EQ(CountContaining(log_, "leg no source grandmaster identity from the sender after 5 s"), 1);
}

}  // namespace media_clock_test
