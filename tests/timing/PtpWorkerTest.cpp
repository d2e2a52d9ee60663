#include <gtest/gtest.h>

#include <future>
#include <iostream>
#include <thread>

#include "timing/PtpClockBaseKeeper.h"
#include "timing/PtpTestMessages.h"
#include "timing/FakePtpClockSource.h"
#include "timing/FakePtpSockets.h"
#include "timing/PtpServo.h"
#include "timing/PtpWorker.h"
#include "support/CapturingLogSink.h"
#include "support/HoldingLogSink.h"
#include "support/Nanoseconds.h"

namespace {

using orvex::FakePtpClockSource;
using orvex::FakePtpSockets;
using orvex::test::AnnounceSpec;
using orvex::test::BuildAnnounce;
using orvex::test::BuildPtpMessage;
using orvex::test::MakePortIdentity;
using orvex::test::PtpMessageSpec;
namespace ptp = orvex::ptp;

using orvex::testing::kSecond;
constexpr std::int64_t kMs = 1'000'000;

TEST(PtpServoTable, MedianOfThreeHalvedAndStepsAtOneHundredMs) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> offsets;
    std::vector<std::int64_t> corrections;  // per sample
    std::vector<bool> steps;
  };
  const Case cases[] = {
      {"+2, +4, +40 ms: half the median", {2 * kMs, 4 * kMs, 40 * kMs}, {0, 0, 2 * kMs}, {false, false, false}},
      {"window slides and is kept after a correction",
       {2 * kMs, 4 * kMs, 40 * kMs, 6 * kMs},
       {0, 0, 2 * kMs, 3 * kMs},
       {false, false, false, false}},
      {"exactly 100 ms is a step", {100 * kMs}, {100 * kMs}, {true}},
      {"-100 ms is a step", {-100 * kMs}, {-100 * kMs}, {true}},
      {"99.999999 ms goes into the window",
       {99'999'999, 99'999'999, 99'999'999},
       {0, 0, 49'999'999},
       {false, false, false}},
      {"a step empties the window",
       {1 * kMs, 1 * kMs, 500 * kMs, 1 * kMs, 1 * kMs, 3 * kMs},
       {0, 0, 500 * kMs, 0, 0, 500'000},
       {false, false, true, false, false, false}},
      {"odd negative median truncates toward zero", {-3, -3, -3}, {0, 0, -1}, {false, false, false}},
      {"an outlier does not move the clock", {10, 90 * kMs, 12}, {0, 0, 6}, {false, false, false}},
  };
  for (const auto& c : cases) {
    orvex::PtpServo servo;
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      const auto r = servo.AddSample(c.offsets[i]);
      EXPECT_EQ(r.correction_ns, c.corrections[i]) << c.what << " sample " << i;
      EXPECT_EQ(r.step, c.steps[i]) << c.what << " sample " << i;
    }
  }
}

// Each case's fake clock starts a day after the previous case's start: what
// the process keeps between cases by the steady time (the budget of the PTP
// master lines) sees time go on, as in an engine, and no case runs in the
// past of one before it. Whole seconds apart, so the PTP time's sub-second
// part at a case's start stays what the clock keeper left.
std::int64_t NextCaseStart() {
  static std::int64_t start = 1'000'000'000'000;
  start += 86'400 * kSecond;
  return start;
}

class PtpSlave : public ::testing::Test {
 protected:
  void SetUp() override {
    PtpWorker::SetStatusListener([this] { ++notified_; });
  }
  void TearDown() override {
    worker_.Stop();
    PtpWorker::SetStatusListener(nullptr);
  }

  void StartSlave(std::uint8_t domain = 0, int sample_interval_ms = 100) {
    worker_.Start("192.0.2.2", domain, sample_interval_ms, false, 8, 50051, false);
    start_ns_ = clock_.SteadyNowNs();
  }

  std::uint16_t LastDelayReqSequence() {
    std::lock_guard hold(sockets_->lock);
    if (sockets_->sent.empty()) return 0;
    const auto& m = sockets_->sent.back();
    return static_cast<std::uint16_t>((m[30] << 8) | m[31]);
  }
  std::size_t SentCount() {
    std::lock_guard hold(sockets_->lock);
    return sockets_->sent.size();
  }
  int Joins() {
    std::lock_guard hold(sockets_->lock);
    return sockets_->joins;
  }

  // One two-step exchange with a master whose clock is `offset` behind ours
  // and a symmetric path `delay`; returns whether a Delay_Req went out. With
  // `answer_late` the master's next Sync and Follow_Up arrive before its
  // Delay_Resp.
  bool Exchange(const ptp::PortIdentity& master, std::uint16_t sequence, std::int64_t offset,
                std::int64_t delay = 50'000, std::uint8_t domain = 0, bool answer_late = false) {
    clock_.Advance(125 * kMs);
    const PtpTime t2 = PtpWorker::GetPtpTime();
    PtpMessageSpec sync{.type = ptp::kSync, .domain = domain, .two_step = true, .source = master,
                        .sequence = sequence};
    const auto sync_bytes = BuildPtpMessage(sync);
    worker_.HandleEventDatagram(sync_bytes.data(), sync_bytes.size(), t2);

    const std::int64_t t1 = t2.totalNanoseconds() - delay - offset;
    PtpMessageSpec follow{.type = ptp::kFollowUp, .domain = domain, .source = master, .sequence = sequence,
                          .seconds = t1 / kSecond, .nanoseconds = static_cast<std::uint32_t>(t1 % kSecond)};
    const auto sent_before = SentCount();
    const auto follow_bytes = BuildPtpMessage(follow);
    worker_.HandleGeneralDatagram(follow_bytes.data(), follow_bytes.size());
    if (SentCount() == sent_before) return false;

    const std::int64_t t3 = PtpWorker::GetPtpTime().totalNanoseconds();
    const std::int64_t t4 = t3 + delay - offset;
    const std::uint16_t request = LastDelayReqSequence();
    if (answer_late) {
      clock_.Advance(125 * kMs);
      PtpMessageSpec next = sync;
      next.sequence = static_cast<std::uint16_t>(sequence + 1);
      const auto next_bytes = BuildPtpMessage(next);
      worker_.HandleEventDatagram(next_bytes.data(), next_bytes.size(), PtpWorker::GetPtpTime());
      PtpMessageSpec next_follow = follow;
      next_follow.sequence = next.sequence;
      const auto next_follow_bytes = BuildPtpMessage(next_follow);
      worker_.HandleGeneralDatagram(next_follow_bytes.data(), next_follow_bytes.size());
    }
    PtpMessageSpec resp{.type = ptp::kDelayResp, .domain = domain, .source = master,
                        .sequence = request, .seconds = t4 / kSecond,
                        .nanoseconds = static_cast<std::uint32_t>(t4 % kSecond),
                        .requesting = worker_.port_identity()};
    const auto resp_bytes = BuildPtpMessage(resp);
    worker_.HandleGeneralDatagram(resp_bytes.data(), resp_bytes.size());
    return true;
  }

  void Announce(const AnnounceSpec& spec) {
    const auto bytes = BuildAnnounce(spec);
    worker_.HandleGeneralDatagram(bytes.data(), bytes.size());
  }

  // Runs the maintenance thread's once-a-second pass up to `seconds` after start.
  void TickUntil(std::int64_t seconds) {
    while (clock_.SteadyNowNs() < start_ns_ + seconds * kSecond) {
      clock_.Advance(kSecond);
      worker_.MaintenanceTick(clock_.SteadyNowNs());
    }
  }

  FakePtpClockSource clock_{NextCaseStart()};
  orvex::test::PtpClockBaseKeeper keeper_{clock_.SteadyNowNs()};
  std::shared_ptr<FakePtpSockets::State> sockets_ = std::make_shared<FakePtpSockets::State>();
  orvex::PtpSocketConfig config_;
  PtpWorker worker_{[this](const orvex::PtpSocketConfig& config) -> std::unique_ptr<orvex::PtpSockets> {
                      config_ = config;
                      return std::make_unique<FakePtpSockets>(sockets_);
                    },
                    false};
  int notified_ = 0;
  std::int64_t start_ns_ = 0;
  const ptp::PortIdentity master_ = MakePortIdentity(0x11);
};

TEST_F(PtpSlave, StartOpensAndJoinsBothSocketsOnTheIpv4Group) {
  StartSlave();
  EXPECT_EQ(config_.group, "224.0.1.129");
  EXPECT_EQ(config_.interface, "192.0.2.2");
  EXPECT_FALSE(config_.ipv6);
  EXPECT_EQ(Joins(), 2);
  EXPECT_FALSE(PtpWorker::GetIsSynced());
  const PtpWorker::PortIdentity expected = {0x02, 192, 0, 2, 2, 0xC3, 0x83, 0xFE, 0x00, 0x01};
  EXPECT_EQ(worker_.port_identity(), expected);
}

TEST_F(PtpSlave, TwoStepExchangeLocksMeasuresAndCorrectsAfterThreeSamples) {
  StartSlave();
  const std::int64_t base = PtpWorker::GetClockBaseOffsetNanoseconds();
  const std::uint64_t epoch = PtpWorker::GetPtpEpoch();
  ASSERT_TRUE(Exchange(master_, 1, 2 * kMs));

  {
    std::lock_guard hold(sockets_->lock);
    ASSERT_EQ(sockets_->sent.size(), 1u);
    const auto expected = ptp::BuildDelayReq(0, worker_.port_identity(), 1);
    EXPECT_EQ(sockets_->sent[0], std::vector<std::uint8_t>(expected.begin(), expected.end()));
    const auto& m = sockets_->sent[0];
    EXPECT_EQ(m[0], 0x01);
    EXPECT_EQ(m[1], 0x02);
    EXPECT_EQ(m[3], 44);
    EXPECT_EQ(m[32], 0x01);
    EXPECT_EQ(m[33], 0x7F);
  }
  EXPECT_TRUE(PtpWorker::GetIsSynced());
  EXPECT_EQ(PtpWorker::GetOffsetNanoseconds(), 2 * kMs);
  EXPECT_EQ(PtpWorker::GetMeanPathDelayNanoseconds(), 50'000);
  EXPECT_EQ(PtpWorker::GetUpstreamClockIdentity(), "00-1B-21-FF-FE-0A-0B-11");
  EXPECT_EQ(PtpWorker::GetPtpMaster(), "") << "no Announce of the parent yet";
  EXPECT_EQ(PtpWorker::GetClockBaseOffsetNanoseconds(), base) << "one sample corrects nothing";
  EXPECT_EQ(PtpWorker::GetSampleTimestampUnixMs(), clock_.SystemNowUs() / 1000);

  ASSERT_TRUE(Exchange(master_, 2, 2 * kMs));
  ASSERT_TRUE(Exchange(master_, 3, 2 * kMs));
  EXPECT_EQ(PtpWorker::GetClockBaseOffsetNanoseconds(), base + 1 * kMs) << "half the median of three";
  EXPECT_EQ(PtpWorker::GetPtpEpoch(), epoch);
  EXPECT_GE(notified_, 2) << "parent change and lock";
}

// A master that answers a Delay_Req after its next Sync and Follow_Up: the
// exchange is measured with the Sync that its Follow_Up and the Delay_Req
// belong to, and the next Follow_Up sends no request that would leave the
// answer to this one counting for nothing (a master that always answers a
// Sync interval late was never measured). A request unanswered for a second
// counts as lost.
TEST_F(PtpSlave, TheNextSyncBeforeTheDelayRespIsNotPartOfTheMeasurement) {
  StartSlave(0, 0);
  ASSERT_TRUE(Exchange(master_, 1, 2 * kMs, 50'000, 0, true));
  EXPECT_EQ(SentCount(), 1u) << "the request waits for its answer";
  EXPECT_TRUE(PtpWorker::GetIsSynced());
  EXPECT_EQ(PtpWorker::GetOffsetNanoseconds(), 2 * kMs);
  EXPECT_EQ(PtpWorker::GetMeanPathDelayNanoseconds(), 50'000);
  ASSERT_TRUE(Exchange(master_, 3, 2 * kMs, 50'000, 0, true)) << "answered: the next Follow_Up asks again";

  // Unanswered: the next request goes out a second after it, not before.
  const auto follow_up = [&](std::uint16_t sequence) {
    clock_.Advance(125 * kMs);
    const auto sync = BuildPtpMessage({.type = ptp::kSync, .two_step = true, .source = master_, .sequence = sequence});
    worker_.HandleEventDatagram(sync.data(), sync.size(), PtpWorker::GetPtpTime());
    const auto follow = BuildPtpMessage({.type = ptp::kFollowUp, .source = master_, .sequence = sequence, .seconds = 1});
    worker_.HandleGeneralDatagram(follow.data(), follow.size());
    return SentCount();
  };
  const std::size_t before = follow_up(5);
  std::uint16_t sequence = 6;
  for (int k = 1; k < 8; ++k) EXPECT_EQ(follow_up(sequence++), before) << k * 125 << " ms after the request";
  EXPECT_EQ(follow_up(sequence), before + 1) << "a second after the request";
}

// A master sends its Follow_Up microseconds after its Sync, on the other
// socket, which another thread reads: the slave handles them in either order,
// and a Follow_Up pairs only with its own Sync, never with a later one.
TEST_F(PtpSlave, AFollowUpMeasuresWithItsSyncInEitherOrderAndWithNoOther) {
  struct Message {
    bool sync;
    std::uint16_t sequence;
  };
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::uint16_t measured;  // the sequence whose Delay_Req goes out; 0: none
  };
  const Case cases[] = {
      {"the Sync first", {{true, 1}, {false, 1}}, 1},
      {"the Follow_Up first", {{false, 1}, {true, 1}}, 1},
      {"a Follow_Up whose Sync was lost", {{false, 1}, {true, 2}}, 0},
      {"a Follow_Up whose Sync was lost, then the next pair", {{false, 1}, {true, 2}, {false, 2}}, 2},
      {"a Follow_Up after the next Sync", {{true, 1}, {true, 2}, {false, 1}, {true, 3}, {false, 3}}, 3},
  };
  constexpr std::int64_t kOffset = 2 * kMs;
  constexpr std::int64_t kDelay = 50'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartSlave();
    const std::int64_t base = clock_.SteadyNowNs();
    const auto arrival = [&](std::uint16_t sequence) { return base + sequence * 125 * kMs; };
    for (const Message& m : c.messages) {
      if (clock_.SteadyNowNs() < arrival(m.sequence)) clock_.Advance(arrival(m.sequence) - clock_.SteadyNowNs());
      const PtpTime t2 = PtpWorker::PtpTimeAt(arrival(m.sequence));
      if (m.sync) {
        const auto bytes = BuildPtpMessage(
            {.type = ptp::kSync, .two_step = true, .source = master_, .sequence = m.sequence});
        worker_.HandleEventDatagram(bytes.data(), bytes.size(), t2);
      } else {
        const std::int64_t t1 = t2.totalNanoseconds() - kDelay - kOffset;
        const auto bytes = BuildPtpMessage({.type = ptp::kFollowUp, .source = master_, .sequence = m.sequence,
                                            .seconds = t1 / kSecond,
                                            .nanoseconds = static_cast<std::uint32_t>(t1 % kSecond)});
        worker_.HandleGeneralDatagram(bytes.data(), bytes.size());
      }
    }
    ASSERT_EQ(SentCount(), c.measured == 0 ? 0u : 1u);
    if (c.measured != 0) {
      const std::int64_t t4 = PtpWorker::GetPtpTime().totalNanoseconds() + kDelay - kOffset;
      const auto resp = BuildPtpMessage({.type = ptp::kDelayResp, .source = master_,
                                         .sequence = LastDelayReqSequence(), .seconds = t4 / kSecond,
                                         .nanoseconds = static_cast<std::uint32_t>(t4 % kSecond),
                                         .requesting = worker_.port_identity()});
      worker_.HandleGeneralDatagram(resp.data(), resp.size());
      EXPECT_TRUE(PtpWorker::GetIsSynced());
      EXPECT_EQ(PtpWorker::GetOffsetNanoseconds(), kOffset);
      EXPECT_EQ(PtpWorker::GetMeanPathDelayNanoseconds(), kDelay);
    } else {
      EXPECT_FALSE(PtpWorker::GetIsSynced());
    }
    worker_.Stop();
    std::lock_guard hold(sockets_->lock);
    sockets_->sent.clear();
  }
}

TEST_F(PtpSlave, ARestartForgetsThePreviousMastersMeasurement) {
  // A settings change restarts the slave: the offset and path delay measured
  // against the master it followed are not shown as measured by the new run,
  // and the new run measures (and locks) at the first Sync, not a sample
  // interval (10 s by default) after the previous run's last sample.
  for (const bool free_running : {false, true}) {
    StartSlave(0, 10'000);
    ASSERT_TRUE(Exchange(master_, 1, 2 * kMs, 70'000)) << "a Delay_Req at the first Sync of the run";
    ASSERT_TRUE(PtpWorker::GetIsSynced());
    ASSERT_EQ(PtpWorker::GetOffsetNanoseconds(), 2 * kMs);
    ASSERT_EQ(PtpWorker::GetMeanPathDelayNanoseconds(), 70'000);
    clock_.Advance(kSecond);
    worker_.Start("192.0.2.2", 1, 100, free_running, 8, 50051, false);
    EXPECT_EQ(PtpWorker::GetOffsetNanoseconds(), 0) << free_running;
    EXPECT_EQ(PtpWorker::GetMeanPathDelayNanoseconds(), 0) << free_running;
    EXPECT_EQ(PtpWorker::GetUpstreamClockIdentity(), "") << free_running;
    EXPECT_EQ(PtpWorker::GetSampleTimestampUnixMs(), free_running ? 0 : clock_.SystemNowUs() / 1000)
        << "a slave's run starts its sample time anew; free running measures nothing";
    worker_.Stop();
  }
}

TEST_F(PtpSlave, LargeOffsetStepsTheClockAndRaisesTheEpoch) {
  StartSlave();
  const std::int64_t base = PtpWorker::GetClockBaseOffsetNanoseconds();
  const std::uint64_t epoch = PtpWorker::GetPtpEpoch();
  ASSERT_TRUE(Exchange(master_, 1, -3 * kSecond));
  EXPECT_EQ(PtpWorker::GetPtpEpoch(), epoch + 1);
  EXPECT_EQ(PtpWorker::GetClockBaseOffsetNanoseconds(), base - 3 * kSecond);
  EXPECT_EQ(PtpWorker::GetSourceClockIdentity().has_value(), false) << "no grandmaster announced";
}

// The first exchange with a master measures the clock before it is set: the
// answer that steps it does not lock it, and the status does not say synced
// beside an offset of decades. The next measurement, on the stepped clock, does.
TEST_F(PtpSlave, AMeasurementThatStepsTheClockDoesNotLockIt) {
  const std::int64_t decades = -1'800'000'000 * kSecond;
  struct Case {
    std::int64_t first_offset;
    bool locked_after_first;
    // The line that tells of the first correction, in whole milliseconds
    // however large; empty where the first sample corrects nothing.
    const char* logged;
  };
  for (const Case& c : {Case{decades, false, "stepping offset by -1800000000000ms"},
                        Case{-3 * kSecond, false, "stepping offset by -3000ms"},
                        Case{-150 * kMs, false, "stepping offset by -150ms"}, Case{-99 * kMs, true, ""},
                        Case{0, true, ""}}) {
    SCOPED_TRACE(c.first_offset);
    orvex::testing::CapturingLogSink log;
    StartSlave();
    const int notified_before = notified_;
    ASSERT_TRUE(Exchange(master_, 1, c.first_offset));
    if (*c.logged != 0) EXPECT_EQ(log.matching(c.logged).size(), 1u) << c.logged;
    EXPECT_EQ(log.matching("offset by").size(), *c.logged != 0 ? 1u : 0u);
    EXPECT_EQ(PtpWorker::GetIsSynced(), c.locked_after_first);
    EXPECT_EQ(PtpWorker::GetOffsetNanoseconds(), c.first_offset) << "the measurement is still shown";
    ASSERT_TRUE(Exchange(master_, 2, 20'000));
    EXPECT_TRUE(PtpWorker::GetIsSynced()) << "measured on the stepped clock";
    EXPECT_EQ(PtpWorker::GetOffsetNanoseconds(), 20'000);
    EXPECT_GT(notified_, notified_before);
    worker_.Stop();
    EXPECT_FALSE(PtpWorker::GetIsSynced());
  }
}

// With the default sample interval of 10 s, a step is checked by the next
// Sync at once (the lock waits for that check), not 10 s later; a second step
// in a row spaces the samples again, so a master whose time keeps jumping is
// not followed at every Sync.
TEST_F(PtpSlave, AStepIsCheckedAtTheNextSyncNotASampleIntervalLater) {
  StartSlave(0, 10'000);
  ASSERT_TRUE(Exchange(master_, 1, -3 * kSecond));
  EXPECT_FALSE(PtpWorker::GetIsSynced());
  EXPECT_TRUE(Exchange(master_, 2, 20'000)) << "the stepped clock is measured at the next Sync";
  EXPECT_TRUE(PtpWorker::GetIsSynced());
  EXPECT_FALSE(Exchange(master_, 3, 20'000)) << "then samples are a sample interval apart again";

  const std::uint64_t epoch = PtpWorker::GetPtpEpoch();
  clock_.Advance(10 * kSecond);
  ASSERT_TRUE(Exchange(master_, 4, 5 * kSecond));
  ASSERT_TRUE(Exchange(master_, 5, -4 * kSecond)) << "checked at once";
  EXPECT_EQ(PtpWorker::GetPtpEpoch(), epoch + 2);
  EXPECT_FALSE(Exchange(master_, 6, 20'000)) << "after two steps in a row the interval applies";
  EXPECT_EQ(PtpWorker::GetPtpEpoch(), epoch + 2);
}

TEST_F(PtpSlave, OneStepSyncSendsDelayReqAtOnce) {
  StartSlave();
  clock_.Advance(kSecond);
  PtpMessageSpec sync{.type = ptp::kSync, .source = master_, .sequence = 7, .seconds = 5};
  const auto bytes = BuildPtpMessage(sync);
  worker_.HandleEventDatagram(bytes.data(), bytes.size(), PtpWorker::GetPtpTime());
  EXPECT_EQ(SentCount(), 1u);
  EXPECT_EQ(worker_.counters().delay_req.load(), 1u);
  // Too short to carry its origin timestamp: counted, nothing sent.
  worker_.HandleEventDatagram(bytes.data(), 43, PtpWorker::GetPtpTime());
  EXPECT_EQ(SentCount(), 1u);
}

TEST_F(PtpSlave, TimestampsWhoseNanosecondsHoldASecondOrMoreMeasureNothing) {
  // An exchange whose four times agree with the engine's clock locks it; one
  // timestamp with a second or more in its nanoseconds measures nothing (read
  // as given it moved the offset by up to 3.3 s and stepped the clock).
  struct Case {
    const char* what;
    std::uint8_t carrier;       // the message whose nanoseconds are given; kNone none
    std::uint32_t nanoseconds;  // what it carries
    bool delay_req_sent;
    bool locked;
  };
  // Not 0, which is the Sync's type: the good exchange gave its Sync 0 ns,
  // which agreed with the clock only while the clock read whole seconds.
  constexpr std::uint8_t kNone = 0xFF;
  const Case cases[] = {
      {"a good one-step exchange", kNone, 0, true, true},
      {"one-step Sync, 1 s", ptp::kSync, 1'000'000'000, false, false},
      {"Follow_Up, 4294967295 ns", ptp::kFollowUp, 0xFFFF'FFFF, false, false},
      {"Delay_Resp, 1 s", ptp::kDelayResp, 1'000'000'000, true, false},
  };
  for (const bool one_step : {true, false}) {
    for (const Case& c : cases) {
      if (c.carrier == (one_step ? ptp::kFollowUp : ptp::kSync)) continue;
      StartSlave();
      {
        std::lock_guard hold(sockets_->lock);
        sockets_->sent.clear();
      }
      clock_.Advance(kSecond);
      const std::uint64_t epoch = PtpWorker::GetPtpEpoch();
      const PtpTime now = PtpWorker::GetPtpTime();
      auto ns = [&](std::uint8_t type) {
        return type == c.carrier ? c.nanoseconds : static_cast<std::uint32_t>(now.nanoseconds);
      };
      PtpMessageSpec sync{.type = ptp::kSync, .two_step = !one_step, .source = master_, .sequence = 7,
                          .seconds = now.seconds, .nanoseconds = ns(ptp::kSync)};
      const auto sync_bytes = BuildPtpMessage(sync);
      worker_.HandleEventDatagram(sync_bytes.data(), sync_bytes.size(), now);
      if (!one_step) {
        PtpMessageSpec follow{.type = ptp::kFollowUp, .source = master_, .sequence = 7, .seconds = now.seconds,
                              .nanoseconds = ns(ptp::kFollowUp)};
        const auto follow_bytes = BuildPtpMessage(follow);
        worker_.HandleGeneralDatagram(follow_bytes.data(), follow_bytes.size());
      }
      EXPECT_EQ(SentCount() == 1, c.delay_req_sent) << c.what << (one_step ? "" : ", two-step");
      PtpMessageSpec resp{.type = ptp::kDelayResp, .source = master_, .sequence = LastDelayReqSequence(),
                          .seconds = now.seconds, .nanoseconds = ns(ptp::kDelayResp),
                          .requesting = worker_.port_identity()};
      const auto resp_bytes = BuildPtpMessage(resp);
      worker_.HandleGeneralDatagram(resp_bytes.data(), resp_bytes.size());
      EXPECT_EQ(PtpWorker::GetIsSynced(), c.locked) << c.what << (one_step ? "" : ", two-step");
      EXPECT_EQ(PtpWorker::GetPtpEpoch(), epoch) << c.what << (one_step ? "" : ", two-step") << ": no step";
      worker_.Stop();
    }
  }
}

TEST_F(PtpSlave, ADelayRespBeforeAnyDelayReqMeasuresNothing) {
  // Sequence id 0 is where the counter starts, not a request this run sent:
  // measured, it stepped the clock by half the master's time.
  StartSlave();
  clock_.Advance(kSecond);
  PtpMessageSpec sync{.type = ptp::kSync, .two_step = true, .source = master_, .sequence = 1};
  const auto sync_bytes = BuildPtpMessage(sync);
  worker_.HandleEventDatagram(sync_bytes.data(), sync_bytes.size(), PtpWorker::GetPtpTime());
  ASSERT_EQ(SentCount(), 0u);
  const std::uint64_t epoch = PtpWorker::GetPtpEpoch();
  const std::int64_t base = PtpWorker::GetClockBaseOffsetNanoseconds();
  PtpMessageSpec resp{.type = ptp::kDelayResp, .source = master_, .sequence = 0, .seconds = 100,
                      .requesting = worker_.port_identity()};
  const auto bytes = BuildPtpMessage(resp);
  worker_.HandleGeneralDatagram(bytes.data(), bytes.size());
  EXPECT_EQ(PtpWorker::GetPtpEpoch(), epoch);
  EXPECT_EQ(PtpWorker::GetClockBaseOffsetNanoseconds(), base);
  EXPECT_FALSE(PtpWorker::GetIsSynced());
}

TEST_F(PtpSlave, UnmatchedOrForeignDelayRespChangesNothing) {
  StartSlave();
  clock_.Advance(kSecond);
  PtpMessageSpec sync{.type = ptp::kSync, .two_step = true, .source = master_, .sequence = 1};
  const auto sync_bytes = BuildPtpMessage(sync);
  worker_.HandleEventDatagram(sync_bytes.data(), sync_bytes.size(), PtpWorker::GetPtpTime());
  PtpMessageSpec follow{.type = ptp::kFollowUp, .source = master_, .sequence = 1, .seconds = 100};
  const auto follow_bytes = BuildPtpMessage(follow);
  worker_.HandleGeneralDatagram(follow_bytes.data(), follow_bytes.size());
  ASSERT_EQ(SentCount(), 1u);

  PtpMessageSpec resp{.type = ptp::kDelayResp, .source = master_, .sequence = 99, .seconds = 100,
                      .requesting = worker_.port_identity()};
  auto bytes = BuildPtpMessage(resp);
  worker_.HandleGeneralDatagram(bytes.data(), bytes.size());
  EXPECT_EQ(worker_.counters().delay_resp.load(), 1u) << "counted for us";
  EXPECT_FALSE(PtpWorker::GetIsSynced()) << "but not the answer to our request";

  resp.sequence = LastDelayReqSequence();
  resp.requesting = MakePortIdentity(0x77);
  bytes = BuildPtpMessage(resp);
  worker_.HandleGeneralDatagram(bytes.data(), bytes.size());
  resp.requesting = worker_.port_identity();
  bytes = BuildPtpMessage(resp);
  worker_.HandleGeneralDatagram(bytes.data(), 53);  // truncated before its requester
  resp.source = MakePortIdentity(0x12);               // not the parent
  bytes = BuildPtpMessage(resp);
  worker_.HandleGeneralDatagram(bytes.data(), bytes.size());
  EXPECT_EQ(worker_.counters().delay_resp_others.load(), 3u);
  EXPECT_FALSE(PtpWorker::GetIsSynced());
}

// Every master on the link answers every Delay_Req. One sent for the Sync
// of the master followed, answered by another master that the slave turns to
// before the answer arrives, pairs the first master's origin time with the
// second's receive time: an offset of neither (half their difference), which
// stepped the clock once to a wrong time and once more at the next exchange.
// Only the master whose Sync the request measures can answer it.
TEST_F(PtpSlave, AnAnswerFromAnotherMasterThanTheOneMeasuredMeasuresNothing) {
  StartSlave();
  ASSERT_TRUE(Exchange(master_, 1, 0));
  ASSERT_TRUE(PtpWorker::GetIsSynced());
  const std::uint64_t epoch = PtpWorker::GetPtpEpoch();

  // Master A's next exchange, up to its Delay_Req.
  clock_.Advance(kSecond);
  const PtpTime t2 = PtpWorker::GetPtpTime();
  PtpMessageSpec sync{.type = ptp::kSync, .two_step = true, .source = master_, .sequence = 2};
  auto bytes = BuildPtpMessage(sync);
  worker_.HandleEventDatagram(bytes.data(), bytes.size(), t2);
  const std::int64_t t1 = t2.totalNanoseconds() - 50'000;
  PtpMessageSpec follow{.type = ptp::kFollowUp, .source = master_, .sequence = 2, .seconds = t1 / kSecond,
                        .nanoseconds = static_cast<std::uint32_t>(t1 % kSecond)};
  bytes = BuildPtpMessage(follow);
  worker_.HandleGeneralDatagram(bytes.data(), bytes.size());
  ASSERT_EQ(SentCount(), 2u);
  const std::uint16_t request = LastDelayReqSequence();

  // Master B, 6 s ahead, becomes the parent; then its answer to that request.
  const auto other = MakePortIdentity(0x22);
  const std::int64_t ahead = 6 * kSecond;
  sync.source = other;
  sync.sequence = 500;
  bytes = BuildPtpMessage(sync);
  worker_.HandleEventDatagram(bytes.data(), bytes.size(), PtpWorker::GetPtpTime());
  ASSERT_EQ(PtpWorker::GetUpstreamClockIdentity(), orvex::ClockIdentityText(other.data()));
  const std::int64_t t4 = PtpWorker::GetPtpTime().totalNanoseconds() + 50'000 + ahead;
  PtpMessageSpec resp{.type = ptp::kDelayResp, .source = other, .sequence = request, .seconds = t4 / kSecond,
                      .nanoseconds = static_cast<std::uint32_t>(t4 % kSecond), .requesting = worker_.port_identity()};
  bytes = BuildPtpMessage(resp);
  worker_.HandleGeneralDatagram(bytes.data(), bytes.size());
  EXPECT_EQ(PtpWorker::GetPtpEpoch(), epoch) << "no step to a time between the two masters";
  EXPECT_FALSE(PtpWorker::GetIsSynced());

  // B's own exchange steps the clock once, by its whole lead.
  const std::int64_t base = PtpWorker::GetClockBaseOffsetNanoseconds();
  ASSERT_TRUE(Exchange(other, 501, -ahead));
  EXPECT_EQ(PtpWorker::GetPtpEpoch(), epoch + 1);
  EXPECT_EQ(PtpWorker::GetClockBaseOffsetNanoseconds(), base - ahead);
}

TEST_F(PtpSlave, TimestampsTooFarApartAreIgnored) {
  StartSlave();
  clock_.Advance(kSecond);
  PtpMessageSpec sync{.type = ptp::kSync, .two_step = true, .source = master_, .sequence = 1};
  auto bytes = BuildPtpMessage(sync);
  worker_.HandleEventDatagram(bytes.data(), bytes.size(), PtpWorker::GetPtpTime());
  PtpMessageSpec follow{.type = ptp::kFollowUp, .source = master_, .sequence = 1,
                        .seconds = 0xFFFFFFFFFFFFll, .nanoseconds = 999'999'999u};
  bytes = BuildPtpMessage(follow);
  worker_.HandleGeneralDatagram(bytes.data(), bytes.size());
  PtpMessageSpec resp{.type = ptp::kDelayResp, .source = master_, .sequence = LastDelayReqSequence(),
                      .requesting = worker_.port_identity()};
  bytes = BuildPtpMessage(resp);
  const std::uint64_t epoch = PtpWorker::GetPtpEpoch();
  worker_.HandleGeneralDatagram(bytes.data(), bytes.size());
  EXPECT_FALSE(PtpWorker::GetIsSynced());
  EXPECT_EQ(PtpWorker::GetPtpEpoch(), epoch);
}

TEST_F(PtpSlave, FollowsTheBestAnnouncedMasterAndLearnsItsGrandmaster) {
  StartSlave();
  const auto worse = MakePortIdentity(0x01);
  const auto better = MakePortIdentity(0x02);
  AnnounceSpec a{.source = worse, .priority1 = 128, .grandmaster = {1, 1, 1, 1, 1, 1, 1, 1}};
  AnnounceSpec b{.source = better, .priority1 = 100, .grandmaster = {2, 2, 2, 2, 2, 2, 2, 2},
                 .steps_removed = 2};
  Announce(a);
  Announce(b);
  clock_.Advance(500 * kMs);
  Announce(a);
  Announce(b);
  ASSERT_EQ(PtpWorker::SelectMaster(), better);

  EXPECT_FALSE(Exchange(worse, 1, 0)) << "Sync of a master that is not selected is ignored";
  EXPECT_EQ(PtpWorker::GetUpstreamClockIdentity(), "");
  ASSERT_TRUE(Exchange(better, 1, 0));
  EXPECT_EQ(PtpWorker::GetUpstreamClockIdentity(), "00-1B-21-FF-FE-0A-0B-02");
  EXPECT_EQ(PtpWorker::GetPtpMaster(), "") << "learnt from the parent's next Announce";
  const int before = notified_;
  Announce(b);
  EXPECT_EQ(PtpWorker::GetPtpMaster(), "02-02-02-02-02-02-02-02:0");
  EXPECT_EQ(PtpWorker::GetStepsRemoved(), 2);
  EXPECT_EQ(notified_, before + 1);
  b.steps_removed = 3;
  Announce(b);
  EXPECT_EQ(PtpWorker::GetStepsRemoved(), 3);
  EXPECT_EQ(notified_, before + 1) << "same grandmaster: steps removed change silently";
  Announce(a);  // not the parent
  EXPECT_EQ(PtpWorker::GetPtpMaster(), "02-02-02-02-02-02-02-02:0");
  const auto identity = PtpWorker::GetSourceClockIdentity();
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(identity->grandmaster.identity, 0x0202020202020202ull);

  // Without any qualified master, any Sync sender can become the parent.
  clock_.Advance(10 * kSecond);
  EXPECT_FALSE(PtpWorker::SelectMaster().has_value());
  ASSERT_TRUE(Exchange(worse, 5, 0));
  EXPECT_EQ(PtpWorker::GetUpstreamClockIdentity(), "00-1B-21-FF-FE-0A-0B-01");
  EXPECT_EQ(PtpWorker::GetPtpMaster(), "") << "a new parent clears the grandmaster";
}

// The sending and receiving threads read the grandmaster and the source
// clock identity, under the lock that guards the master state: a line about
// a new best master waiting on its log sink (a slow journal) must not hold
// them up.
TEST_F(PtpSlave, ALogLineAboutANewMasterHoldsNoReaderOfTheGrandmaster) {
  orvex::testing::CapturingLogSink log;
  StartSlave();
  AnnounceSpec followed{.source = master_, .grandmaster = {1, 1, 1, 1, 1, 1, 1, 1}};
  ASSERT_TRUE(Exchange(master_, 1, 0));
  Announce(followed);
  ASSERT_TRUE(PtpWorker::GetSourceClockIdentity().has_value());

  orvex::testing::HoldingLogSink sink("PtpWorker: PTP best master: ");
  const auto better = MakePortIdentity(0x02);
  std::thread announcer([&] {
    Announce({.source = better, .priority1 = 100, .grandmaster = {2, 2, 2, 2, 2, 2, 2, 2}});
    Announce({.source = better, .priority1 = 100, .grandmaster = {2, 2, 2, 2, 2, 2, 2, 2}});
  });
  ASSERT_TRUE(sink.WaitHeld());
  auto read = std::async(std::launch::async, [] {
    return PtpWorker::GetSourceClockIdentity().has_value() && PtpWorker::GetGrandmaster().has_value();
  });
  const bool answered = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  sink.Release();
  announcer.join();
  EXPECT_TRUE(answered) << "the grandmaster's readers waited for the log";
  EXPECT_TRUE(read.get());
  EXPECT_EQ(PtpWorker::SelectMaster(), better);
  EXPECT_EQ(log.matching("PtpWorker: PTP best master: ").size(), 1u);
}

// The new parent is measured at its first Sync, as a restarted slave's
// master is: not a sample interval (10 s by default, as here) after the last
// sample of the parent left, the clock unlocked meanwhile.
TEST_F(PtpSlave, ParentChangeUnlocksUntilTheNextResponse) {
  StartSlave(0, 10'000);
  ASSERT_TRUE(Exchange(master_, 1, 0));
  ASSERT_TRUE(PtpWorker::GetIsSynced());
  clock_.Advance(kSecond);
  PtpMessageSpec sync{.type = ptp::kSync, .two_step = true, .source = MakePortIdentity(0x22), .sequence = 9};
  const auto bytes = BuildPtpMessage(sync);
  worker_.HandleEventDatagram(bytes.data(), bytes.size(), PtpWorker::GetPtpTime());
  EXPECT_FALSE(PtpWorker::GetIsSynced());
  clock_.Advance(2 * kSecond);
  EXPECT_EQ(PtpWorker::GetUnsyncedSeconds(), 2);
  ASSERT_TRUE(Exchange(MakePortIdentity(0x22), 10, 0)) << "a Delay_Req at the new parent's first Sync";
  EXPECT_TRUE(PtpWorker::GetIsSynced());
  EXPECT_EQ(PtpWorker::GetUnsyncedSeconds(), 0);
}

// Two masters 6 s apart whose Sync messages alternate, neither qualified by
// its Announces (the first seconds after a start): each Sync makes its sender
// the parent. The new parent is measured at once only when the clock did not
// just step: after two steps in a row the samples are spaced again, so the
// clock is not stepped back and forth at every Sync.
TEST_F(PtpSlave, MastersThatTakeTurnsAtEverySyncDoNotStepTheClockAtEverySync) {
  StartSlave(0, 10'000);
  const auto other = MakePortIdentity(0x22);
  const std::int64_t d0 = PtpWorker::GetPtpTime().totalNanoseconds() - clock_.SteadyNowNs();
  const std::uint64_t epoch = PtpWorker::GetPtpEpoch();
  for (std::uint16_t i = 0; i < 16; ++i) {
    const bool b = i % 2 == 1;
    const std::int64_t master_ahead = b ? 6 * kSecond : 0;
    const std::int64_t ours_ahead = PtpWorker::GetPtpTime().totalNanoseconds() - clock_.SteadyNowNs() - d0;
    Exchange(b ? other : master_, static_cast<std::uint16_t>(100 + i), ours_ahead - master_ahead);
  }
  EXPECT_LE(PtpWorker::GetPtpEpoch(), epoch + 2) << "16 turns in 2 s";
}

TEST_F(PtpSlave, LockIsLostAfterFifteenSecondsWithoutMessages) {
  StartSlave();
  ASSERT_TRUE(Exchange(master_, 1, 0));
  const std::int64_t last_message = clock_.SteadyNowNs();
  ASSERT_TRUE(PtpWorker::GetIsSynced());
  // Traffic on another domain does not keep the lock.
  PtpMessageSpec foreign{.type = ptp::kSync, .domain = 4, .source = master_};
  const auto foreign_bytes = BuildPtpMessage(foreign);
  while (clock_.SteadyNowNs() < last_message + 14 * kSecond) {
    clock_.Advance(kSecond);
    worker_.HandleEventDatagram(foreign_bytes.data(), foreign_bytes.size(), PtpWorker::GetPtpTime());
    worker_.MaintenanceTick(clock_.SteadyNowNs());
  }
  EXPECT_TRUE(PtpWorker::GetIsSynced()) << "14 s";
  const int before = notified_;
  clock_.Advance(kSecond);
  worker_.MaintenanceTick(clock_.SteadyNowNs());
  EXPECT_FALSE(PtpWorker::GetIsSynced()) << "15 s";
  EXPECT_EQ(notified_, before + 1);
  EXPECT_EQ(PtpWorker::GetUnsyncedSeconds(), 15) << "counted from the last message on our domain";
  // The fault is judged at the loss on the window so far, not left at the
  // none of the locked clock until the next window.
  const PtpDiagnostics lost = PtpWorker::GetDiagnostics();
  EXPECT_EQ(lost.fault, PtpFault::kDomainMismatch);
  EXPECT_EQ(lost.observed_domains, std::vector<std::uint32_t>{4});
  clock_.Advance(5 * kSecond);
  EXPECT_EQ(PtpWorker::GetUnsyncedSeconds(), 20);
}

TEST_F(PtpSlave, LockIsLostWhenTheParentStopsAnsweringDelayReqWhileItsSyncsGoOn) {
  StartSlave();
  ASSERT_TRUE(Exchange(master_, 1, 0));
  const std::int64_t last_answer = clock_.SteadyNowNs();
  ASSERT_TRUE(PtpWorker::GetIsSynced());
  // Sync and Follow_Up keep coming and Delay_Req keep going out; no answer.
  std::uint16_t sequence = 2;
  auto unanswered_second = [&] {
    for (int i = 0; i < 8; ++i) {
      clock_.Advance(125 * kMs);
      PtpMessageSpec sync{.type = ptp::kSync, .two_step = true, .source = master_, .sequence = sequence};
      const auto sync_bytes = BuildPtpMessage(sync);
      worker_.HandleEventDatagram(sync_bytes.data(), sync_bytes.size(), PtpWorker::GetPtpTime());
      PtpMessageSpec follow{.type = ptp::kFollowUp, .source = master_, .sequence = sequence, .seconds = 1};
      const auto follow_bytes = BuildPtpMessage(follow);
      worker_.HandleGeneralDatagram(follow_bytes.data(), follow_bytes.size());
      ++sequence;
    }
    worker_.MaintenanceTick(clock_.SteadyNowNs());
  };
  const std::size_t sent_before = SentCount();
  while (clock_.SteadyNowNs() < last_answer + 15 * kSecond) unanswered_second();
  // Delay_Req went out all along, one a second: each waits that long for
  // its answer.
  EXPECT_GE(SentCount(), sent_before + 14);
  EXPECT_LE(SentCount(), sent_before + 16);
  EXPECT_TRUE(PtpWorker::GetIsSynced()) << "15 s: within 15 s and the sample interval";
  const int before = notified_;
  unanswered_second();
  EXPECT_FALSE(PtpWorker::GetIsSynced()) << "16 s without an answer";
  EXPECT_EQ(notified_, before + 1);
  EXPECT_EQ(PtpWorker::GetDiagnostics().fault, PtpFault::kNoDelayResponse) << "at the loss";
  EXPECT_EQ(PtpWorker::GetUnsyncedSeconds(), 16) << "counted from the last answer";
  // The next answer locks again.
  ASSERT_TRUE(Exchange(master_, sequence, 0));
  EXPECT_TRUE(PtpWorker::GetIsSynced());
}

// The parent's Sync messages stop while its Announces go on (its event port
// filtered on the way): nothing measures the clock any more, and it is shown
// unlocked 15 s after the last Sync, not once the measurements' longer
// horizon (15 s and the sample interval) has passed as well.
TEST_F(PtpSlave, LockIsLostWhenTheParentsSyncsStopWhileItsAnnouncesGoOn) {
  orvex::testing::CapturingLogSink log;
  StartSlave(0, 10'000);
  ASSERT_TRUE(Exchange(master_, 1, 0));
  const std::int64_t last_sync = clock_.SteadyNowNs();
  ASSERT_TRUE(PtpWorker::GetIsSynced());
  std::uint16_t sequence = 2;
  const auto announced_second = [&] {
    for (int i = 0; i < 4; ++i) {
      clock_.Advance(250 * kMs);
      Announce({.source = master_, .sequence = sequence++});
    }
    worker_.MaintenanceTick(clock_.SteadyNowNs());
  };
  while (clock_.SteadyNowNs() < last_sync + 14 * kSecond) announced_second();
  EXPECT_TRUE(PtpWorker::GetIsSynced()) << "14 s";
  const int before = notified_;
  announced_second();
  EXPECT_FALSE(PtpWorker::GetIsSynced()) << "15 s without a Sync";
  EXPECT_EQ(notified_, before + 1);
  EXPECT_EQ(PtpWorker::GetUnsyncedSeconds(), 15) << "counted from the last Sync";
  EXPECT_EQ(log.matching("PtpWorker: no Sync from upstream PTP clock 00-1B-21-FF-FE-0A-0B-11 for 15s").size(), 1u);
  EXPECT_TRUE(log.matching("no answer to a Delay_Req").empty());
  // The next exchange locks again.
  ASSERT_TRUE(Exchange(master_, sequence, 0));
  EXPECT_TRUE(PtpWorker::GetIsSynced());
}

TEST_F(PtpSlave, SilentGroupsAreRejoinedEveryFiveSecondsSixTimesThenEveryMinute) {
  StartSlave();
  std::vector<std::int64_t> rejoins;
  int joins = Joins();
  while (clock_.SteadyNowNs() < start_ns_ + 400 * kSecond) {
    clock_.Advance(kSecond);
    worker_.MaintenanceTick(clock_.SteadyNowNs());
    if (Joins() != joins) {
      EXPECT_EQ(Joins() - joins, 2) << "both sockets";
      joins = Joins();
      rejoins.push_back((clock_.SteadyNowNs() - start_ns_) / kSecond);
    }
  }
  const std::vector<std::int64_t> expected = {5, 10, 15, 20, 25, 30, 90, 150, 210, 270, 330, 390};
  EXPECT_EQ(rejoins, expected);

  // Traffic again: the count restarts, so the next silence rejoins after 5 s.
  const auto announce = BuildAnnounce({});
  worker_.HandleGeneralDatagram(announce.data(), announce.size());
  clock_.Advance(kSecond);
  worker_.MaintenanceTick(clock_.SteadyNowNs());
  joins = Joins();
  for (int s = 0; s < 5; ++s) {
    clock_.Advance(kSecond);
    worker_.MaintenanceTick(clock_.SteadyNowNs());
  }
  EXPECT_EQ(Joins(), joins + 2);
}

TEST_F(PtpSlave, DiagnosticsArePublishedEveryTenSeconds) {
  StartSlave();
  PtpMessageSpec foreign{.type = ptp::kAnnounce, .domain = 5, .source = master_};
  const auto bytes = BuildPtpMessage(foreign);
  for (int i = 0; i < 3; ++i) worker_.HandleGeneralDatagram(bytes.data(), bytes.size());
  TickUntil(9);
  EXPECT_EQ(PtpWorker::GetDiagnostics().fault, PtpFault::kNone) << "nothing published before 10 s";
  const int before = notified_;
  TickUntil(10);
  PtpDiagnostics d = PtpWorker::GetDiagnostics();
  EXPECT_EQ(d.fault, PtpFault::kDomainMismatch);
  EXPECT_EQ(d.observed_domains, std::vector<std::uint32_t>{5});
  EXPECT_EQ(d.detail, "no PTP messages on domain 0 | tx: delay_req=0 echo=0 | domains: 5=3 | dropped: "
                      "other_domain=3");
  EXPECT_EQ(notified_, before + 1);
  TickUntil(20);
  EXPECT_EQ(PtpWorker::GetDiagnostics().fault, PtpFault::kNoTraffic) << "the counters were drained";
}

// A fault says why the clock is not locked: the status service and the panel
// read it beside "synced", so the moment the clock locks it is none, not what
// the last 10-second window found before the lock.
TEST_F(PtpSlave, AFaultIsNoLongerShownOnceTheClockLocks) {
  StartSlave();
  TickUntil(10);
  ASSERT_EQ(PtpWorker::GetDiagnostics().fault, PtpFault::kNoTraffic);
  clock_.Advance(kSecond);
  ASSERT_TRUE(Exchange(master_, 1, 0));
  ASSERT_TRUE(PtpWorker::GetIsSynced());
  EXPECT_EQ(PtpWorker::GetDiagnostics().fault, PtpFault::kNone);
}

TEST_F(PtpSlave, ClosedSocketsAreReportedAndReopenedEveryFiveSeconds) {
  sockets_->open_succeeds = false;
  const int before = notified_;
  StartSlave();
  EXPECT_EQ(sockets_->opens, 2);
  EXPECT_EQ(PtpWorker::GetDiagnostics().fault, PtpFault::kSocketsDown) << "at the start, not 10 s later";
  EXPECT_EQ(notified_, before + 1);
  TickUntil(4);
  EXPECT_EQ(sockets_->opens, 2);
  TickUntil(5);
  EXPECT_EQ(sockets_->opens, 4);
  TickUntil(10);
  EXPECT_EQ(sockets_->opens, 6);
  EXPECT_EQ(PtpWorker::GetDiagnostics().fault, PtpFault::kSocketsDown);
  sockets_->open_succeeds = true;
  const int joins = Joins();
  TickUntil(15);
  EXPECT_EQ(Joins(), joins + 2);
  EXPECT_EQ(PtpWorker::GetDiagnostics().fault, PtpFault::kNoTraffic) << "once they are open";
  TickUntil(20);
  EXPECT_EQ(PtpWorker::GetDiagnostics().fault, PtpFault::kNoTraffic);
}

// A send that fails fails again at every Sync (8 a second here, at the
// first Sync after each sample interval): the log has the error once, then
// one line each 5 s that counts the rest; a send that works ends the run.
TEST_F(PtpSlave, SendFailuresAreCountedAsTxFailing) {
  StartSlave();
  orvex::testing::CapturingLogSink log;
  sockets_->send_succeeds = false;
  Exchange(master_, 1, 0);
  EXPECT_EQ(worker_.counters().failed.load(), 1u);
  const auto errors = [&] { return log.matching("PtpWorker: error sending Delay_Req: error "); };
  for (std::uint16_t sequence = 2; sequence < 42; ++sequence) Exchange(master_, sequence, 0);  // 5 s on
  EXPECT_EQ(worker_.counters().failed.load(), 41u);
  ASSERT_EQ(errors().size(), 2u) << "the first of 41 failed sends and one 5 s later";
  EXPECT_EQ(errors()[0].find(" since the last line)"), std::string::npos) << errors()[0];
  EXPECT_NE(errors()[1].find("(40 sends failed since the last line)"), std::string::npos) << errors()[1];
  TickUntil(10);
  EXPECT_EQ(PtpWorker::GetDiagnostics().fault, PtpFault::kTxFailing);

  sockets_->send_succeeds = true;
  ASSERT_TRUE(Exchange(master_, 42, 0));
  sockets_->send_succeeds = false;
  Exchange(master_, 43, 0);
  ASSERT_EQ(errors().size(), 3u) << "a new run of failures is told at once";
  EXPECT_EQ(errors()[2].find(" since the last line)"), std::string::npos) << errors()[2];
}

TEST_F(PtpSlave, ReservedDomainStillRuns) {
  StartSlave(200);
  EXPECT_EQ(PtpWorker::GetDomain(), 200);
  ASSERT_TRUE(Exchange(master_, 1, 0, 50'000, 200));
  EXPECT_TRUE(PtpWorker::GetIsSynced());
}

TEST_F(PtpSlave, MalformedDatagramsAreCountedAndDropped) {
  StartSlave();
  const std::uint8_t types[] = {ptp::kSync, ptp::kDelayReq, ptp::kFollowUp, ptp::kDelayResp, ptp::kAnnounce, 0xC};
  std::uint32_t expected_short = 0;
  // A Delay_Resp too short for its requesting port is counted as not ours.
  std::uint32_t expected_others = 0;
  for (std::uint8_t type : types) {
    PtpMessageSpec spec{.type = type, .source = master_, .requesting = worker_.port_identity()};
    const auto full = BuildPtpMessage(spec, 80);
    for (std::size_t n = 0; n <= full.size(); ++n) {
      // Each length gets its own copy so that a read past the end is caught by
      // memory checkers.
      std::vector<std::uint8_t> copy(full.begin(), full.begin() + n);
      worker_.HandleGeneralDatagram(copy.data(), copy.size());
      worker_.HandleEventDatagram(copy.data(), copy.size(), PtpWorker::GetPtpTime());
      if (n <= 33) expected_short += 2;
      if (type == ptp::kDelayResp && n >= ptp::kHeaderLength && n < ptp::kDelayRespLength) ++expected_others;
    }
  }
  worker_.HandleGeneralDatagram(nullptr, 0);
  expected_short += 1;
  EXPECT_EQ(worker_.counters().short_datagrams.load(), expected_short);
  EXPECT_EQ(worker_.counters().delay_resp_others.load(), expected_others);

  PtpMessageSpec v1{.type = ptp::kSync, .version = 1, .source = master_};
  const auto v1_bytes = BuildPtpMessage(v1);
  worker_.HandleEventDatagram(v1_bytes.data(), v1_bytes.size(), PtpWorker::GetPtpTime());
  EXPECT_EQ(worker_.counters().non_ptpv2.load(), 1u);
  EXPECT_FALSE(PtpWorker::GetIsSynced());
}

// Forged announces from two hosts whose priorities swap at every round
// change the best master 10,000 times in 2 s: the log has a burst of lines
// about it, then about one a second, and says how many it left out.
TEST_F(PtpSlave, ForgedAnnouncesDoNotFloodTheLog) {
  StartSlave();
  orvex::testing::CapturingLogSink log;
  const auto a = MakePortIdentity(0x31);
  const auto b = MakePortIdentity(0x32);
  for (int round = 0; round < 10'000; ++round) {
    const bool swap = round % 2 == 0;
    Announce({.source = a, .priority1 = static_cast<std::uint8_t>(swap ? 100 : 120),
              .grandmaster = {3, 3, 3, 3, 3, 3, 3, 1}, .sequence = static_cast<std::uint16_t>(round)});
    Announce({.source = b, .priority1 = static_cast<std::uint8_t>(swap ? 120 : 100),
              .grandmaster = {3, 3, 3, 3, 3, 3, 3, 2}, .sequence = static_cast<std::uint16_t>(round)});
    clock_.Advance(200'000);  // 0.2 ms
  }
  const auto lines = log.matching("PtpWorker: PTP best master: ");
  std::size_t bytes = 0;
  for (const std::string& line : log.matching("PtpWorker: ")) bytes += line.size() + 1;
  std::cout << "20,000 forged announces in 2 s: " << lines.size() << " best-master lines, " << bytes
            << " bytes of PTP lines\n";
  EXPECT_GE(lines.size(), 2u);
  EXPECT_LE(lines.size(), budgets::kPtpMasterLines.burst + 2u + 1u);
  bool counted = false;
  for (const std::string& line : lines) counted = counted || line.find(" lines about PTP masters left out)") != std::string::npos;
  EXPECT_TRUE(counted) << (lines.empty() ? std::string() : lines.back());
}

}  // namespace
