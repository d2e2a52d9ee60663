/*
 * Pins the sample arithmetic of the media clock, the text forms of clock identities, and how the
 * process-wide PTP clock behaves under corrections, steps, restarts and free running. The first
 * cases are tables over plain functions. The fixture cases start a worker, move a fake steady
 * clock by hand and compare each reading with an earlier one, since the clock's base and epoch
 * carry over from case to case. Readings taken without an Advance between them belong to the same
 * instant and must agree exactly.
 */
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "common/PtpClockDomain.h"
#include "common/SourceClockIdentity.h"
#include "timing/FakePtpClockSource.h"
#include "timing/PtpClockBaseKeeper.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace {

using orvex::FakePtpClockSource;

// The two time parts are added as they stand, so nanoseconds may be negative or exceed a second.
// The expected index is the floor of time times rate, modulo 2^32.
struct MediaClockCase {
  std::int64_t seconds;
  std::int64_t nanoseconds;
  std::uint32_t rate;
  orvex::RtpTimestamp expected;
};

TEST(MediaClock, IndexIsPtpTimeTimesRateModulo2To32) {
  // At 48 kHz a sample lasts 20,833.33 ns. So -20,834 ns is -1.000032 samples, which rounds down
  // to -2, or 0xFFFFFFFE. In the wrapping case 48,000 * 89,478 + 23,296 is exactly 2^32, so the
  // index there is 0.
  const MediaClockCase cases[] = {
      {0, 0, 48000, 0},
      {1, 0, 48000, 48000},
      {1, 500'000'000, 48000, 72000},
      {0, 20'833, 48000, 0},            // 0.99 of a sample truncates
      {0, 20'834, 48000, 1},
      {2, -500'000'000, 48000, 72000},  // unnormalised nanoseconds combine linearly
      {1, -1, 48000, 47'999},           // one instant, one index, in either form:
      {0, 999'999'999, 48000, 47'999},  // the sample it lies in, never the next
      {0, -20'834, 48000, 0xFFFF'FFFEu},
      {5, -20'833, 48000, 5u * 48000u - 1u},
      {0, 1'999'999'998, 1000, 1999},
      {89'478, 485'334'000, 48000, 48000u * 89'478u + 23'296u},  // wraps past 2^32
      {1'700'000'000, 0, 44100, static_cast<std::uint32_t>(1'700'000'000ull * 44100ull)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orvex::MediaClockIndex(PtpTime{c.seconds, c.nanoseconds}, c.rate), c.expected)
        << c.seconds << " s " << c.nanoseconds << " ns at " << c.rate;
  }
}

TEST(MediaClock, DifferencesAreSigned32BitAndConvertBackToNanoseconds) {
  // 0xFFFFFFFB is -5 modulo 2^32, so 5 lies 10 ticks after it across the wrap.
  EXPECT_EQ(orvex::RtpTimestampDiff(5, 0xFFFFFFFBu), 10);
  EXPECT_EQ(orvex::RtpTimestampDiff(0xFFFFFFFBu, 5), -10);
  // Exactly half the range apart has no nearer side; it reads as the most negative value.
  EXPECT_EQ(orvex::RtpTimestampDiff(0x80000000u, 0), INT32_MIN);
  EXPECT_EQ(orvex::RtpTicksToNanoseconds(48000, 48000), 1'000'000'000);
  EXPECT_EQ(orvex::RtpTicksToNanoseconds(-48, 48000), -1'000'000);
  // A zero rate yields 0 instead of a division by zero.
  EXPECT_EQ(orvex::RtpTicksToNanoseconds(1, 0), 0);
}

TEST(ClockText, IdentityDomainAndSourceIdentityForms) {
  const std::uint8_t bytes[8] = {0x00, 0x1B, 0x21, 0xFF, 0xFE, 0x0A, 0x0B, 0x0C};
  EXPECT_EQ(orvex::ClockIdentityText(bytes), "00-1B-21-FF-FE-0A-0B-0C");
  // The first byte is the most significant, so the number's hex digits read in the same order as
  // the text.
  const std::uint64_t value = orvex::ClockIdentityValue(bytes);
  EXPECT_EQ(value, 0x001B21FFFE0A0B0Cull);
  EXPECT_EQ((orvex::PtpClockDomain{value, 7}.toString()), "00-1B-21-FF-FE-0A-0B-0C:7");

  const orvex::SourceClockIdentity identity{{value, 0}, 3, 0xABCDEF0123ull, 150'000'000};
  std::ostringstream out;
  // The boot value is printed in hex. The trailing 42 would come out as 2a if the operator left
  // the stream in that mode.
  out << identity << " " << 42;
  EXPECT_EQ(out.str(), "00-1B-21-FF-FE-0A-0B-0C:0 epoch=3 boot=abcdef0123 last_step=150ms 42");

  // The last step in decimal milliseconds, never in exponent form: the step
  // from a free-running clock onto a grandmaster's is decades long.
  struct Case {
    std::int64_t last_step_ns;
    const char* text;
  };
  // Trailing zeros of the fraction are dropped but leading ones stay: 250,500,000 ns is 250.5 and
  // 1 ns is 0.000001. The smallest 64-bit value has no positive counterpart in its type, so its
  // sign cannot be split off by plain negation.
  for (const Case& c : {Case{0, "0ms"},  // never stepped
                        Case{-1'798'730'000'123'456'789, "-1798730000123.456789ms"},
                        Case{1'798'730'000'000'000'000, "1798730000000ms"}, Case{-100'000'000, "-100ms"},
                        Case{250'500'000, "250.5ms"}, Case{1, "0.000001ms"},
                        Case{std::numeric_limits<std::int64_t>::min(), "-9223372036854.775808ms"}}) {
    std::ostringstream step;
    step << orvex::SourceClockIdentity{{value, 7}, 1, 0x1, c.last_step_ns};
    EXPECT_EQ(step.str(), std::string("00-1B-21-FF-FE-0A-0B-0C:7 epoch=1 boot=1 last_step=") + c.text)
        << c.last_step_ns;
  }
}

class PtpClock : public ::testing::Test {
 protected:
  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse. The worker therefore goes first, then the keeper restores the base, while the fake
  // clock still exists.
  FakePtpClockSource clock_;
  orvex::test::PtpClockBaseKeeper keeper_{clock_.SteadyNowNs()};
  PtpWorker worker_{nullptr, false};
};

TEST_F(PtpClock, CorrectionsMoveTimeBackAndOnlyStepsRaiseTheEpoch) {
  worker_.Start("", 0, 100, true, 8, 50051, false);
  const PtpEpochTime before = PtpWorker::GetPtpTimeWithEpoch();
  const auto identity_before = PtpWorker::GetSourceClockIdentity();
  ASSERT_TRUE(identity_before.has_value());

  PtpWorker::ApplyCorrection(99'999'999);  // just below a step
  PtpEpochTime after = PtpWorker::GetPtpTimeWithEpoch();
  EXPECT_EQ(after.epoch, before.epoch);
  EXPECT_EQ((after.seconds - before.seconds) * 1'000'000'000 + after.nanoseconds - before.nanoseconds,
            -99'999'999);
  // A correction below the step threshold of 100 ms also leaves the recorded last step alone.
  EXPECT_EQ(PtpWorker::GetSourceClockIdentity()->epoch, identity_before->epoch);
  EXPECT_EQ(PtpWorker::GetSourceClockIdentity()->last_step_ns, identity_before->last_step_ns);

  PtpWorker::ApplyCorrection(-100'000'000);  // a step, either sign
  after = PtpWorker::GetPtpTimeWithEpoch();
  EXPECT_EQ(after.epoch, before.epoch + 1);
  EXPECT_EQ(PtpWorker::GetPtpEpoch(), before.epoch + 1);
  const auto identity_after = PtpWorker::GetSourceClockIdentity();
  EXPECT_EQ(identity_after->epoch, before.epoch + 1);
  // The step is recorded with the sign of the correction, although the clock itself moved forward
  // by 100 ms.
  EXPECT_EQ(identity_after->last_step_ns, -100'000'000);
  EXPECT_EQ(identity_after->boot_value, identity_before->boot_value);

  // A correction of many seconds keeps the nanosecond part within a second.
  PtpWorker::ApplyCorrection(-5'300'000'123);
  // The offset grows by the correction while the time falls by it. This pair cancels out, and the
  // exact difference shows that nothing is lost when nanoseconds carry into seconds.
  const std::int64_t base = PtpWorker::GetClockBaseOffsetNanoseconds();
  PtpWorker::ApplyCorrection(5'300'000'123);
  EXPECT_EQ(PtpWorker::GetClockBaseOffsetNanoseconds() - base, 5'300'000'123);
}

TEST_F(PtpClock, RestartKeepsTimeContinuousAndEpochKept) {
  worker_.Start("", 0, 100, true, 8, 50051, false);
  PtpWorker::ApplyCorrection(-250'000'000);  // a step, then a sub-second offset
  PtpWorker::ApplyCorrection(1'234'567);
  // The odd nanosecond would expose a restart that rounds the time it carries over.
  clock_.Advance(3'000'000'001);
  const PtpEpochTime before = PtpWorker::GetPtpTimeWithEpoch();
  worker_.Stop();
  worker_.Start("", 0, 100, true, 8, 50051, false);
  const PtpEpochTime after = PtpWorker::GetPtpTimeWithEpoch();
  EXPECT_EQ(before.seconds * 1'000'000'000 + before.nanoseconds,
            after.seconds * 1'000'000'000 + after.nanoseconds);
  EXPECT_EQ(after.epoch, before.epoch);
  // Equal readings alone could come from a frozen clock, so this shows that it still runs after
  // the restart.
  clock_.Advance(7);
  const PtpTime later = PtpWorker::GetPtpTime();
  EXPECT_EQ(later.totalNanoseconds() - (after.seconds * 1'000'000'000 + after.nanoseconds), 7);
}

// Whatever the sign of the clock base's sub-second part, the clock gives its
// time with the nanoseconds within the second, and the media clock advances
// by exactly 48 samples a millisecond: no sample is skipped or held twice
// around the second's edge or its zero.
TEST_F(PtpClock, TheTimeIsNormalAndTheMediaClockEvenUnderAnyOffset) {
  worker_.Start("", 0, 100, true, 8, 50051, false);
  // The base's offset after each: -300,005 ns, +1,000,300,005 ns,
  // +1,007,954,326 ns and -1,979,699,995 ns.
  for (const std::int64_t correction : {-300'005LL, 1'000'600'010LL, 7'654'321LL, -2'987'654'321LL}) {
    PtpWorker::ApplyCorrection(correction);
    // The baseline is read after the correction, because the correction itself moves the time.
    std::int64_t previous_ns = PtpWorker::GetPtpTime().totalNanoseconds();
    orvex::RtpTimestamp previous = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), 48000);
    // Starts mid-sample, so that a sample boundary falls between two steps.
    clock_.Advance(10'417);
    // 2,100 steps of a millisecond span 2.1 s, so each offset crosses a second's edge at least
    // twice.
    for (int ms = 0; ms < 2'100; ++ms) {
      clock_.Advance(1'000'000);
      const PtpTime now = PtpWorker::GetPtpTime();
      ASSERT_GE(now.nanoseconds, 0) << correction << " at " << ms << " ms";
      ASSERT_LT(now.nanoseconds, 1'000'000'000) << correction << " at " << ms << " ms";
      ASSERT_EQ(now.totalNanoseconds() - previous_ns, ms == 0 ? 1'010'417 : 1'000'000) << correction;
      previous_ns = now.totalNanoseconds();
      const orvex::RtpTimestamp index = orvex::MediaClockIndex(now, 48000);
      // The first step also contains the 10,417 ns lead-in, 48.5 samples in all, so its index may
      // rise by 48 or 49. From then on a millisecond is exactly 48.
      if (ms > 0) {
        ASSERT_EQ(orvex::RtpTimestampDiff(index, previous), 48) << correction << " at " << ms << " ms";
      }
      previous = index;
      const PtpEpochTime with_epoch = PtpWorker::GetPtpTimeWithEpoch();
      ASSERT_EQ(with_epoch.seconds, now.seconds);
      ASSERT_EQ(with_epoch.nanoseconds, now.nanoseconds);
    }
  }
}

TEST_F(PtpClock, FreeRunningNamesOwnIdentityAndIsLockedAtOnce) {
  int notified = 0;
  // The listener holds a reference to a local, and the fixture's worker outlives the test body.
  // That is why it is cleared at the end.
  PtpWorker::SetStatusListener([&] { ++notified; });
  worker_.Start("192.0.2.10", 3, 100, true, 8, 0xC353, false);
  EXPECT_TRUE(PtpWorker::GetIsSynced());
  EXPECT_EQ(PtpWorker::GetUnsyncedSeconds(), 0);
  // The identity is built from the Start arguments: 02, the four octets of the first one in hex
  // (C0-00-02-0A), 0xC353 as C3-53, then FE, with the domain after the colon.
  EXPECT_EQ(PtpWorker::GetPtpMaster(), "02-C0-00-02-0A-C3-53-FE:3");
  EXPECT_EQ(PtpWorker::GetStepsRemoved(), 0);
  EXPECT_EQ(PtpWorker::GetUpstreamClockIdentity(), "");
  EXPECT_EQ(PtpWorker::GetPtpInterfaceName(), "192.0.2.10");
  // Start reports once, with the lock already in place; the first Stop adds the second report.
  EXPECT_EQ(notified, 1);
  const auto identity = PtpWorker::GetSourceClockIdentity();
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->grandmaster.domain, 3);

  worker_.Stop();
  EXPECT_FALSE(PtpWorker::GetIsSynced());
  EXPECT_EQ(PtpWorker::GetPtpMaster(), "");
  EXPECT_FALSE(PtpWorker::GetSourceClockIdentity().has_value());
  EXPECT_EQ(notified, 2);
  worker_.Stop();  // twice is harmless
  EXPECT_EQ(notified, 2);
  PtpWorker::SetStatusListener(nullptr);
}

}  // namespace
