// The accumulators of received and sent records.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "linktest/Histogram.h"
#include "linktest/SequenceTracker.h"
#include "linktest/StepCounter.h"
#include "linktest/StepLedger.h"
#include "linktest/TransitJitter.h"
#include "link_test.pb.h"

namespace orvex::linktest {
namespace {

// Checks the counters that turn a stream of records into figures: value buckets and percentiles,
// loss and reordering, transit jitter, and counts per step. TransitJitter stores transits by
// window and, when a window is flushed, adds their variation to a Histogram, whose contents Fill
// writes into a protobuf message. StepCounter plays the receiving peer and StepLedger the sender:
// the counter's recent entries go to Reported, which matches their 16-bit steps to steps opened by
// Begin and counted by Sent. Each test builds its own objects, so no state passes between them.
TEST(HistogramTest, BucketsAndTheirValues) {
  struct Case {
    std::int64_t value;
    std::size_t bucket;
    std::int64_t bucket_value;
  };
  // Buckets are 10 wide below 1000, then each decade has 90 buckets a tenth of its start wide, and
  // a bucket's value is its middle. So 1234 falls in 100 + (1234 - 1000) / 100 = 102, which spans
  // 1200 to 1299 and stands for 1250. Negative values share bucket 0; from 10000000 on, all share
  // bucket 460, which stands for its lower edge.
  const std::vector<Case> cases = {{-5, 0, 5},         {999, 99, 995},          {1000, 100, 1050},
                                   {1234, 102, 1250},  {9999, 189, 9950},       {10000, 190, 10500},
                                   {99999, 279, 99500}, {100000, 280, 105000},  {9999999, 459, 9950000},
                                   {10000000, 460, 10000000}, {50000000, 460, 10000000}};
  for (const Case& c : cases) {
    EXPECT_EQ(Histogram::Bucket(c.value), c.bucket) << c.value;
    EXPECT_EQ(Histogram::BucketValue(c.bucket), c.bucket_value) << c.value;
  }
}

TEST(HistogramTest, PercentilesAreClampedToTheValuesSeen) {
  Histogram one;
  one.Add(1234);
  audio_worker::LinkTestDistribution d;
  one.Fill(d);
  EXPECT_EQ(d.count(), 1U);
  // Values go in as microseconds and come out as milliseconds. Bucket 102 alone would give 1.25;
  // clamping to the single value seen, both min and max, gives 1.234.
  for (const double p : {d.min_ms(), d.avg_ms(), d.p50_ms(), d.p95_ms(), d.p99_ms(), d.max_ms()}) EXPECT_DOUBLE_EQ(p, 1.234);

  Histogram spread;
  for (const std::int64_t v : {-5, 20, 20, 3000, 47000, 60000000}) spread.Add(v);
  EXPECT_EQ(spread.min(), 0);
  EXPECT_DOUBLE_EQ(spread.PercentileMs(0), 0.005) << "lowest bucket's value, within [min, max]";
  // Of the six values the third, 20, answers 0.5 and reads as its bucket's 25; the fourth, 3000,
  // answers 0.6 and reads as 3050.
  EXPECT_DOUBLE_EQ(spread.PercentileMs(0.5), 0.025);
  EXPECT_DOUBLE_EQ(spread.PercentileMs(0.6), 3.05);
  EXPECT_DOUBLE_EQ(spread.PercentileMs(1), 10000.0) << "the overflow bucket stands for 10 s";
  EXPECT_DOUBLE_EQ(spread.PercentileMs(7), 10000.0) << "q is clamped";

  Histogram empty;
  audio_worker::LinkTestDistribution none;
  empty.Fill(none);
  EXPECT_EQ(none.ByteSizeLong(), 0U) << "an empty histogram writes count 0 only";
  EXPECT_EQ(empty.PercentileMs(0.5), 0.0);

  Histogram merged;
  merged.Merge(empty);
  EXPECT_EQ(merged.count(), 0U);
  merged.Merge(one);
  merged.Merge(spread);
  EXPECT_EQ(merged.count(), 7U);
  EXPECT_EQ(merged.min(), 0);
  // The exact maximum survives the merge, although percentiles read the overflow bucket as 10 s.
  EXPECT_EQ(merged.max(), 60000000);
}

TEST(SequenceTrackerTest, LossReorderingAndDuplicates) {
  struct Step {
    std::uint64_t sequence;
    bool duplicate;
    bool reordered;
    std::int64_t lost;
    std::uint64_t gap;
  };
  // A jump from 2 to 5 counts 3 and 4 as lost; when 3 turns up late, lost is -1 to take one back,
  // and its second arrival changes nothing. The 15 was also counted as lost, but comes 69,995
  // behind the newest, so it is noted as reordered and its loss stands. 70009 is just one behind
  // and is taken back.
  const std::vector<Step> steps = {{0, false, false, 0, 0}, {1, false, false, 0, 0}, {2, false, false, 0, 0},
                                   {5, false, false, 2, 2}, {3, false, true, -1, 0},  {3, true, false, 0, 0},
                                   {10, false, false, 4, 4}, {70010, false, false, 69999, 69999},
                                   {15, false, true, 0, 0}, {70009, false, true, -1, 0}};
  SequenceTracker tracker;
  for (const Step& s : steps) {
    const SequenceNote note = tracker.Note(s.sequence);
    EXPECT_EQ(note.duplicate, s.duplicate) << s.sequence;
    EXPECT_EQ(note.reordered, s.reordered) << s.sequence;
    EXPECT_EQ(note.lost, s.lost) << s.sequence;
    EXPECT_EQ(note.gap, s.gap) << s.sequence;
  }
  EXPECT_EQ(tracker.longest_gap(), 69999U);
}

TEST(TransitJitterTest, Rfc3550EstimateAndWindows) {
  TransitJitter constant;
  // A transit that never changes has no jitter, however large it is: only differences between
  // successive transits count.
  for (int i = 0; i < 100; ++i) constant.Add(i * 1000000LL, 5000000, nullptr);
  EXPECT_DOUBLE_EQ(constant.estimate_ns(), 0.0);
  EXPECT_DOUBLE_EQ(constant.Rfc3550JitterMs(), 0.0);

  TransitJitter alternating;
  // Successive transits differ by 1 ms each time, and the estimate moves a sixteenth of the
  // remaining way per record, so after 400 records the start from zero no longer shows.
  for (int i = 0; i < 400; ++i) alternating.Add(i * 1000000LL, i % 2 == 0 ? 5000000 : 6000000, nullptr);
  EXPECT_NEAR(alternating.estimate_ns(), 1000000.0, 1000.0) << "approaches 1 ms";

  // Two windows: the second opens 1 s after the first; delay variation is
  // each stored transit minus the window's smallest.
  TransitJitter windows;
  Histogram sample;
  windows.Add(0, 10000000, &sample);
  windows.Add(500000000, 12000000, &sample);
  windows.Add(1000000000, 20000000, &sample);  // flushes the first window
  EXPECT_EQ(windows.histogram().count(), 2U);
  // The first window holds 10 ms and 12 ms; less the smallest, these are 0 and 2 ms, recorded as 0
  // and 2000 microseconds.
  EXPECT_EQ(windows.histogram().max(), 2000);
  windows.Flush(nullptr);
  EXPECT_EQ(windows.histogram().count(), 3U);
  EXPECT_EQ(sample.count(), 2U) << "the last window was flushed without a sample";
}

TEST(TransitJitterTest, TransitsAtTheEndsOfTheTypeGiveExactFigures) {
  // A peer's clock is unrelated to ours, so transits may lie anywhere between
  // -max and max; their differences are exact, and so is the mean of huge values.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  TransitJitter jitter;
  jitter.Add(0, kMax, nullptr);
  jitter.Add(1, -kMax, nullptr);
  // The difference is 2^64 - 2, beyond a signed 64-bit integer, so subtracting as signed would
  // overflow. The estimate starts at 0 and takes a sixteenth of the first difference.
  EXPECT_DOUBLE_EQ(jitter.estimate_ns(), 2.0 * static_cast<double>(kMax) / 16.0);
  jitter.Flush(nullptr);
  ASSERT_EQ(jitter.histogram().count(), 2U);
  // Doubling is done unsigned, where it still fits; after the division by 1000 the result fits the
  // signed type again.
  EXPECT_EQ(jitter.histogram().max(), static_cast<std::int64_t>((2 * static_cast<std::uint64_t>(kMax)) / 1000));
  EXPECT_EQ(jitter.histogram().min(), 0);

  Histogram huge;
  // Three such values add up to more than even an unsigned 64-bit sum can hold, so the mean needs
  // a wider total.
  for (int i = 0; i < 3; ++i) huge.Add(kMax);
  audio_worker::LinkTestDistribution d;
  huge.Fill(d);
  EXPECT_DOUBLE_EQ(d.avg_ms(), static_cast<double>(kMax) / 1000.0);
}

TEST(TransitJitterTest, AWindowNeverStoresMoreThan4096) {
  TransitJitter jitter;
  // The times run from 0 to 9999 ns, far less than a window's second, so no flush empties the
  // store during the loop and the cap itself is tested.
  for (int i = 0; i < 10000; ++i) {
    jitter.Add(i, 1000, nullptr);
    ASSERT_LE(jitter.stored(), TransitJitter::kMaxStored);
  }
  EXPECT_GE(jitter.stored(), 2048U);
  jitter.Flush(nullptr);
  EXPECT_GE(jitter.histogram().count(), 2048U);
  EXPECT_LE(jitter.histogram().count(), 4096U);
}

TEST(StepCounterTest, KeepsTheEightNewestPairs) {
  StepCounter counter;
  counter.Add(1, 0, 100, 1000);
  counter.Add(1, 0, 100, 3000);
  // Seven more pairs beside (1, 0) fill the table to exactly eight without dropping one.
  for (std::uint16_t step = 1; step < 8; ++step) counter.Add(2, step, 50, 5000);
  auto recent = counter.Recent();
  ASSERT_EQ(recent.size(), 8U);
  // The fields are phase, step, records, bytes and the time from first to last record: 3000 - 1000
  // = 2000. A pair with a single record has a time of 0.
  EXPECT_EQ(recent.front(), (StepCount{1, 0, 2, 200, 2000}));
  counter.Add(3, 0, 10, 9000);  // a ninth pair drops the oldest
  recent = counter.Recent();
  ASSERT_EQ(recent.size(), 8U);
  EXPECT_EQ(recent.front().phase, 2);
  EXPECT_EQ(recent.back(), (StepCount{3, 0, 1, 10, 0}));
  counter.Add(1, 0, 100, 9500);  // the dropped pair starts afresh
  EXPECT_EQ(counter.Recent().back(), (StepCount{1, 0, 1, 100, 0}));
}

TEST(StepLedgerTest, ReportedStepsAreTheNearestWithTheirLowBits) {
  struct Case {
    std::uint16_t wire;
    std::uint64_t expected;
    std::uint64_t step;
  };
  // The result is the step closest to the expected one whose low 16 bits equal the wire value.
  // Wire 2 near 65535 gives 65538, 3 away, rather than 2. Steps are never negative, so wire 65535
  // near 3 gives 65535 and not -1.
  const std::vector<Case> cases = {{0, 0, 0},           {7, 5, 7},           {65535, 3, 65535},
                                   {32768, 0, 32768},    {65535, 65536, 65535}, {65534, 65537, 65534},
                                   {2, 65535, 65538},    {9, 65545, 65545},   {65530, 131071, 131066},
                                   {4, 196607, 196612}};
  for (const Case& c : cases) {
    EXPECT_EQ(StepLedger::Unwrap(c.wire, c.expected), c.step) << c.wire << " " << c.expected;
  }
}

// Every step of a phase sends a few records the peer all receives; the peer
// reports its eight newest steps after each step and again once the next has
// begun. Past step 65,535 the low 16 bits repeat, and no step may be judged
// against the count or report of the step 65,536 earlier.
TEST(StepLedgerTest, StepsPastTheWrapAreJudgedByTheirOwnCounts) {
  StepLedger ledger;
  StepCounter peer;
  constexpr std::uint8_t kPhase = 2;
  constexpr std::uint64_t kLast = 65545;
  std::int64_t now = 0;
  for (std::uint64_t step = 0; step <= kLast; ++step) {
    ledger.Begin(kPhase, step);
    if (step > 0) {
      // These entries are all from earlier steps, and arrive when the ledger already expects the
      // new one, as a late report would.
      for (const StepCount& entry : peer.Recent()) ledger.Reported(entry);
    }
    const std::uint64_t records = 3 + step % 4;
    for (std::uint64_t i = 0; i < records; ++i) {
      ledger.Sent(kPhase, step);
      peer.Add(kPhase, static_cast<std::uint16_t>(step), 100, now += 1000);
    }
    for (const StepCount& entry : peer.Recent()) ledger.Reported(entry);
    // The checks cover the last six steps before the wrap and the ten from 65536 on.
    if (step < 65530) continue;
    const auto report = ledger.ReportOf(kPhase, step);
    ASSERT_TRUE(report.has_value()) << step;
    EXPECT_EQ(report->packets, records) << step;
    EXPECT_EQ(ledger.SentIn(kPhase, step), records) << step;
  }
  // Steps 5 and 65541 both travel as 5; the early one can still be looked up after the late one
  // was reported.
  EXPECT_EQ(ledger.ReportOf(kPhase, 5)->packets, 3 + 5 % 4);
  // Step 65546 was never begun; its low bits are those of step 10, whose report must not answer
  // for it.
  EXPECT_FALSE(ledger.ReportOf(kPhase, kLast + 1).has_value());
}

// A peer reports only what it received of this engine's load; a report of a
// phase or step this engine sent nothing in is kept nowhere, so the peer
// cannot make the table hold every phase and step the record can name.
TEST(StepLedgerTest, OnlyStepsThisEngineSentInKeepTheirReports) {
  StepLedger ledger;
  ledger.Begin(2, 0);
  ledger.Sent(2, 0);
  // Step 1 is begun but nothing is sent in it, so beginning a step is not enough for its report to
  // be kept.
  ledger.Begin(2, 1);
  for (int phase = 0; phase < 256; ++phase) {
    // Stepping by 257 visits 256 values from 0 to 65535, both ends included, in each of the 256
    // phases.
    for (std::uint32_t step = 0; step < 65536; step += 257) {
      ledger.Reported(StepCount{static_cast<std::uint8_t>(phase), static_cast<std::uint16_t>(step), 5, 500, 10});
    }
  }
  ledger.Reported(StepCount{2, 0, 4, 400, 10});
  ledger.Reported(StepCount{2, 1, 4, 400, 10});
  const auto kept = ledger.ReportOf(2, 0);
  ASSERT_TRUE(kept.has_value());
  // The latest report counts, even with fewer records than the 5 the loop reported for the same
  // step.
  EXPECT_EQ(kept->packets, 4u);
  for (const auto& [phase, step] : std::vector<std::pair<std::uint8_t, std::uint64_t>>{
           {2, 1}, {2, 257}, {2, 65535}, {0, 0}, {3, 0}, {255, 514}}) {
    EXPECT_FALSE(ledger.ReportOf(phase, step).has_value()) << int{phase} << " " << step;
  }
}

}  // namespace
}  // namespace orvex::linktest
