#include <gtest/gtest.h>

#include "timing/PtpTestMessages.h"
#include "timing/PtpAnnounce.h"
#include "timing/PtpForeignMasters.h"
#include "support/Nanoseconds.h"

namespace {

using orvex::ComparePtpAnnounce;
using orvex::PtpAnnounce;
using orvex::PtpForeignMasters;
using orvex::test::AnnounceSpec;
using orvex::test::BuildAnnounce;
using orvex::test::MakePortIdentity;

using orvex::testing::kSecond;

PtpAnnounce Parsed(const AnnounceSpec& spec) {
  const auto bytes = BuildAnnounce(spec);
  auto announce = PtpAnnounce::Parse(bytes.data(), bytes.size());
  EXPECT_TRUE(announce.has_value());
  return *announce;
}

TEST(PtpAnnounceParse, ReadsEveryFieldAndRefusesShortOrForeignMessages) {
  AnnounceSpec spec;
  spec.source = MakePortIdentity(9, 0x0203);
  spec.priority1 = 7;
  spec.clock_class = 6;
  spec.clock_accuracy = 0x21;
  spec.variance = 0x4E5D;
  spec.priority2 = 99;
  spec.grandmaster = {1, 2, 3, 4, 5, 6, 7, 8};
  spec.steps_removed = 0x0102;
  spec.log_interval = -3;
  const PtpAnnounce a = Parsed(spec);
  EXPECT_EQ(a.source_port_identity, spec.source);
  EXPECT_EQ(a.priority1, 7);
  EXPECT_EQ(a.clock_class, 6);
  EXPECT_EQ(a.clock_accuracy, 0x21);
  EXPECT_EQ(a.offset_scaled_log_variance, 0x4E5D);
  EXPECT_EQ(a.priority2, 99);
  EXPECT_EQ(a.grandmaster_identity, spec.grandmaster);
  EXPECT_EQ(a.steps_removed, 0x0102);
  EXPECT_EQ(a.log_message_interval, -3);

  auto bytes = BuildAnnounce(spec);
  EXPECT_FALSE(PtpAnnounce::Parse(nullptr, 64));
  EXPECT_FALSE(PtpAnnounce::Parse(bytes.data(), 63));
  bytes[0] = 0x10 | orvex::ptp::kSync;
  EXPECT_FALSE(PtpAnnounce::Parse(bytes.data(), bytes.size()));
  bytes[0] = 0x10 | orvex::ptp::kAnnounce;  // transportSpecific bits do not matter
  EXPECT_TRUE(PtpAnnounce::Parse(bytes.data(), bytes.size()));
}

TEST(PtpAnnounceCompare, Table) {
  struct Case {
    const char* what;
    AnnounceSpec a;
    AnnounceSpec b;
    int expected;
  };
  AnnounceSpec base;
  auto with = [&](auto change) {
    AnnounceSpec s = base;
    change(s);
    return s;
  };
  auto other_gm = [](AnnounceSpec& s) { s.grandmaster[7] = 0x02; };
  const Case cases[] = {
      {"identical", base, base, 0},
      {"same grandmaster, fewer steps", with([](auto& s) { s.steps_removed = 1; }),
       with([](auto& s) { s.steps_removed = 2; }), -1},
      {"same grandmaster, equal steps, lower port identity",
       with([](auto& s) { s.source = MakePortIdentity(1); }),
       with([](auto& s) { s.source = MakePortIdentity(2); }), -1},
      {"same grandmaster ignores priorities",
       with([](auto& s) { s.priority1 = 255; s.steps_removed = 0; }),
       with([](auto& s) { s.priority1 = 0; s.steps_removed = 1; }), -1},
      {"priority1 decides first", with([&](auto& s) { s.priority1 = 127; s.clock_class = 248; }),
       with([&](auto& s) { other_gm(s); s.priority1 = 128; s.clock_class = 6; }), -1},
      {"class 6 beats class 248 at equal priority1", with([&](auto& s) { s.clock_class = 248; }),
       with([&](auto& s) { other_gm(s); s.clock_class = 6; }), 1},
      {"accuracy", with([&](auto& s) { s.clock_accuracy = 0x20; }),
       with([&](auto& s) { other_gm(s); s.clock_accuracy = 0x21; }), -1},
      {"variance", with([&](auto& s) { s.variance = 0x5000; }),
       with([&](auto& s) { other_gm(s); s.variance = 0x4000; }), 1},
      {"priority2", with([&](auto& s) { s.priority2 = 1; }), with([&](auto& s) { other_gm(s); s.priority2 = 2; }),
       -1},
      {"grandmaster identity breaks the tie", base, with(other_gm), -1},
      {"identity bytes compare unsigned", with([](auto& s) { s.grandmaster[0] = 0x80; }),
       with([](auto& s) { s.grandmaster[0] = 0x7F; }), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComparePtpAnnounce(Parsed(c.a), Parsed(c.b)), c.expected) << c.what;
    EXPECT_EQ(ComparePtpAnnounce(Parsed(c.b), Parsed(c.a)), -c.expected) << c.what << " (reversed)";
  }
}

TEST(PtpForeignMastersTable, IntervalIsClamped) {
  const std::pair<int, std::int64_t> cases[] = {{127, kSecond},       {0, kSecond},      {1, 2 * kSecond},
                                                {6, 64 * kSecond},    {7, 64 * kSecond}, {100, 64 * kSecond},
                                                {-3, kSecond / 8},    {-4, kSecond / 16}, {-7, kSecond / 16},
                                                {-128, kSecond / 16}};
  for (const auto& [log, ns] : cases) {
    EXPECT_EQ(PtpForeignMasters::Interval(static_cast<std::int8_t>(log)), ns) << log;
  }
}

TEST(PtpForeignMastersTable, QualifiesOnSecondAnnounceAndForgetsStaleSenders) {
  PtpForeignMasters table;
  const PtpAnnounce a = Parsed({});  // log interval 0: 1 s
  table.OnAnnounce(a, 10 * kSecond);
  EXPECT_FALSE(table.Best(10 * kSecond)) << "heard once";
  table.OnAnnounce(a, 11 * kSecond);
  ASSERT_TRUE(table.Best(11 * kSecond));
  EXPECT_TRUE(table.Best(14 * kSecond)) << "3 s after the last Announce it is still kept";
  EXPECT_TRUE(table.Best(14 * kSecond + 1 - 1));
  EXPECT_FALSE(table.Best(14 * kSecond + 1)) << "more than 3 intervals: forgotten";
  EXPECT_EQ(table.size(), 0u);

  // Two announces further apart than four intervals do not qualify.
  table.OnAnnounce(a, 20 * kSecond);
  table.OnAnnounce(a, 22 * kSecond);
  EXPECT_TRUE(table.Best(22 * kSecond));
  PtpForeignMasters slow;
  slow.OnAnnounce(a, 0);
  slow.OnAnnounce(a, 2 * kSecond);
  slow.OnAnnounce(a, 4 * kSecond + 1);  // previous is 2 s: qualified again
  EXPECT_TRUE(slow.Best(4 * kSecond + 1));
  PtpForeignMasters gap;
  AnnounceSpec fast_spec;
  fast_spec.log_interval = -3;  // 125 ms: must repeat within 500 ms
  const PtpAnnounce fast = Parsed(fast_spec);
  gap.OnAnnounce(fast, 0);
  gap.OnAnnounce(fast, 300'000'000);
  EXPECT_TRUE(gap.Best(300'000'000));
  EXPECT_FALSE(gap.Best(500'000'001)) << "previous Announce more than 4 intervals ago";
}

TEST(PtpForeignMastersTable, BestOfSeveralAndStepsRemoved255Ignored) {
  PtpForeignMasters table;
  AnnounceSpec near_spec;
  near_spec.source = MakePortIdentity(5);
  near_spec.steps_removed = 1;
  AnnounceSpec far_spec;
  far_spec.source = MakePortIdentity(2);
  far_spec.steps_removed = 3;
  AnnounceSpec bad_spec;
  bad_spec.source = MakePortIdentity(1);
  bad_spec.steps_removed = 255;
  for (std::int64_t t : {std::int64_t{0}, kSecond}) {
    table.OnAnnounce(Parsed(far_spec), t);
    table.OnAnnounce(Parsed(near_spec), t);
    table.OnAnnounce(Parsed(bad_spec), t);
  }
  EXPECT_EQ(table.size(), 2u);
  const auto best = table.Best(kSecond);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->source_port_identity, near_spec.source) << "fewer steps to the same grandmaster";
}

TEST(PtpForeignMastersTable, AFloodOfNewSendersIsBoundedAndKeepsTheEstablishedMaster) {
  // Announces of ever new senders (anyone may send them to port 320) keep at
  // most kMaxRecords senders; a master heard twice keeps its place and stays
  // the best even against better forged data sets.
  PtpForeignMasters table;
  AnnounceSpec master;
  master.source = MakePortIdentity(0x40);
  master.priority1 = 128;
  table.OnAnnounce(Parsed(master), 0);
  table.OnAnnounce(Parsed(master), kSecond);
  std::int64_t now = kSecond;
  for (int i = 0; i < 10'000; ++i) {
    AnnounceSpec forged;
    forged.source = MakePortIdentity(0x41);
    forged.source[5] = 0x77;  // never the master's identity
    forged.source[6] = static_cast<std::uint8_t>(i >> 8);
    forged.source[7] = static_cast<std::uint8_t>(i);
    forged.priority1 = 1;
    forged.grandmaster = {9, 9, 9, 9, 9, 9, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
    now += 10'000;  // 10 us apart
    table.OnAnnounce(Parsed(forged), now);
    ASSERT_LE(table.size(), PtpForeignMasters::kMaxRecords) << i;
  }
  const auto best = table.Best(now);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->source_port_identity, master.source) << "the forged senders were each heard once";

  // A sender heard twice while the table is full of qualified senders waits
  // for a place.
  PtpForeignMasters full;
  for (std::size_t i = 0; i < PtpForeignMasters::kMaxRecords; ++i) {
    AnnounceSpec spec;
    spec.source = MakePortIdentity(static_cast<std::uint8_t>(i));
    full.OnAnnounce(Parsed(spec), 0);
    full.OnAnnounce(Parsed(spec), 1);
  }
  AnnounceSpec late;
  late.source = MakePortIdentity(0xEE);
  late.priority1 = 1;
  full.OnAnnounce(Parsed(late), 2);
  full.OnAnnounce(Parsed(late), 3);
  EXPECT_EQ(full.size(), PtpForeignMasters::kMaxRecords);
  EXPECT_EQ(full.records().count(late.source), 0u);
}

}  // namespace
