/*
 * Checks that a captured reference ties one RTP timestamp to PTP time, Unix time and the clock's
 * state, and that its JSON and text forms keep their exact shape. The fixture cases start a worker
 * on a fake clock and compare captures with direct readings of the same clock. They can ask for
 * equality to the nanosecond because the fake clock stands still between calls to Advance. The
 * text cases need neither clock nor worker.
 */
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "timing/FakePtpClockSource.h"
#include "timing/MediaTimeReference.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"
#include "support/Nanoseconds.h"

namespace {

using orvex::testing::kSecond;

class MediaTime : public ::testing::Test {
 protected:
  orvex::FakePtpClockSource clock_;
  PtpWorker worker_{nullptr, false};
};

TEST_F(MediaTime, CaptureWithoutTimestampUsesTheCurrentIndex) {
  worker_.Start("", 4, 100, true, 8, 50051, false);
  const PtpTime ptp = PtpWorker::GetPtpTime();
  const auto reference = orvex::CaptureMediaTimeReference(std::nullopt, 48000);
  EXPECT_EQ(reference.rtp_timestamp, orvex::MediaClockIndex(ptp, 48000));
  EXPECT_EQ(reference.media_ns, ptp.totalNanoseconds());
  EXPECT_EQ(reference.unix_ns, clock_.SystemNowUs() * 1000);
  EXPECT_EQ(reference.clock_identity, PtpWorker::GetPtpMaster());
  EXPECT_EQ(reference.ptp_domain, 4u);
  EXPECT_TRUE(reference.clock_locked);
  EXPECT_EQ(reference.sample_rate, 48000u);
}

TEST_F(MediaTime, TimestampAheadOrBehindShiftsBothTimes) {
  worker_.Start("", 0, 100, true, 8, 50051, false);
  clock_.Advance(12 * kSecond);  // a whole number of samples from the origin
  const auto now = orvex::CaptureMediaTimeReference(std::nullopt, 48000);
  struct Case {
    std::int64_t ticks;
    std::int64_t shift_ns;
  };
  // The shift is the signed 32-bit distance from the current index, turned into nanoseconds. In
  // the last case 2^31 + 48000 ticks ahead is 2^31 - 48000 ticks behind, about -44,738.24 s.
  const Case cases[] = {{48000, kSecond},
                        {-48000, -kSecond},
                        {0, 0},
                        // More than 2^31 ahead reads as lying behind.
                        {(std::int64_t{1} << 31) + 48000, -((std::int64_t{1} << 31) - 48000) * kSecond / 48000}};
  for (const auto& c : cases) {
    // The cast wraps modulo 2^32, so -48000 becomes 4,294,919,296 and adding it goes back by one
    // second.
    const auto rtp = static_cast<std::uint32_t>(now.rtp_timestamp + static_cast<std::uint32_t>(c.ticks));
    const auto r = orvex::CaptureMediaTimeReference(rtp, 48000);
    EXPECT_EQ(r.rtp_timestamp, rtp);
    EXPECT_EQ(r.media_ns - now.media_ns, c.shift_ns) << c.ticks;
    EXPECT_EQ(r.unix_ns - now.unix_ns, c.shift_ns) << c.ticks;
  }
  // With a zero rate ticks have no length, so the given timestamp is dropped for 0 and the media
  // time stays at now.
  const auto no_rate = orvex::CaptureMediaTimeReference(1234, 0);
  EXPECT_EQ(no_rate.rtp_timestamp, 0u);
  EXPECT_EQ(no_rate.media_ns, now.media_ns);
}

TEST_F(MediaTime, JsonHasTheEightMembers) {
  // Seven fields give eight members because utc is derived from unix_ns: 1,500,000,000 ns is 1.5 s
  // after the Unix epoch.
  orvex::MediaTimeReference r{"00-1B-21-FF-FE-0A-0B-0C:0", 0, true, 5, 1'500'000'000, 48000, 77};
  const nlohmann::json j = orvex::ToJson(r);
  EXPECT_EQ(j.size(), 8u);
  EXPECT_EQ(j.at("clock_identity"), "00-1B-21-FF-FE-0A-0B-0C:0");
  EXPECT_EQ(j.at("ptp_domain"), 0u);
  EXPECT_EQ(j.at("clock_locked"), true);
  EXPECT_EQ(j.at("media_ns"), 5);
  EXPECT_EQ(j.at("unix_ns"), 1'500'000'000);
  EXPECT_EQ(j.at("utc"), "1970-01-01T00:00:01.500Z");
  EXPECT_EQ(j.at("sample_rate"), 48000u);
  EXPECT_EQ(j.at("rtp_timestamp"), 77u);
  // The JSON library compares signed and unsigned numbers by value, so the equalities above would
  // not notice a changed number type.
  EXPECT_TRUE(j.at("ptp_domain").is_number_unsigned());
  EXPECT_TRUE(j.at("media_ns").is_number_integer());
}

TEST(MediaTimeText, Iso8601AndSamplesSinceMidnight) {
  // Milliseconds round down, also before 1970: -1 ns belongs to the last millisecond of 1969, not
  // to zero.
  const std::pair<std::int64_t, const char*> texts[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-1'000'000'000, "1969-12-31T23:59:59.000Z"},
      {1'700'000'000'123'456'789, "2023-11-14T22:13:20.123Z"},
      // The ends of 64 bits, as a time another core sent over the mesh is held to.
      {std::numeric_limits<std::int64_t>::min(), "1677-09-21T00:12:43.145Z"},
      {std::numeric_limits<std::int64_t>::max(), "2262-04-11T23:47:16.854Z"},
  };
  for (const auto& [ns, text] : texts) EXPECT_EQ(orvex::Iso8601Utc(ns), text) << ns;

  constexpr std::int64_t day = 86'400 * kSecond;
  EXPECT_EQ(orvex::SamplesSinceUtcMidnight(19'000 * day + 1'500'000'000, 48000), 72'000u);
  // One nanosecond before midnight is still the old day's last sample, 86,399 * 48,000 + 47,999 =
  // 4,147,199,999, which fits in 32 bits. The negative time below must land on the same sample.
  EXPECT_EQ(orvex::SamplesSinceUtcMidnight(19'000 * day - 1, 48000),
            48000u * 86'399u + 48000ull * 999'999'999ull / 1'000'000'000ull);
  EXPECT_EQ(orvex::SamplesSinceUtcMidnight(-1, 48000), 48000u * 86'399u + 47'999u);
  EXPECT_EQ(orvex::SamplesSinceUtcMidnight(day, 48000), 0u);
}

}  // namespace
