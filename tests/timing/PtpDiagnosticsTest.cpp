#include <gtest/gtest.h>

#include "timing/FakePtpClockSource.h"
#include "timing/LogTimerBackoff.h"
#include "timing/PtpRxCounters.h"
#include "timing/PtpWorker.h"
#include "support/Nanoseconds.h"

namespace {

using orvex::testing::kSecond;

TEST(PtpRxCounters, NoteMessageCountsByTypeAndDrainEmpties) {
  PtpRxCounters counters;
  for (std::uint8_t type : {0, 0, 11, 8, 1, 9, 2, 3, 12, 13}) counters.note_message(type);
  counters.note_domain(0);
  counters.note_domain(255);
  const PtpRxSnapshot s = counters.Drain();
  EXPECT_EQ(s.sync, 2u);
  EXPECT_EQ(s.announce, 1u);
  EXPECT_EQ(s.follow_up, 1u);
  EXPECT_EQ(s.echo, 1u);
  EXPECT_EQ(s.delay_resp, 0u) << "Delay_Resp is counted by the caller";
  EXPECT_EQ(s.other, 4u);
  EXPECT_EQ(s.domains[0], 1u);
  EXPECT_EQ(s.domains[255], 1u);
  const PtpRxSnapshot empty = counters.Drain();
  EXPECT_EQ(empty.sync, 0u);
  EXPECT_EQ(empty.domains[255], 0u);
  EXPECT_EQ(empty.shape(), PtpRxShape{});
  EXPECT_FALSE(s.shape() == empty.shape());
}

TEST(PtpRxSnapshot, DescribeTable) {
  struct Case {
    const char* what;
    PtpRxSnapshot snapshot;
    const char* expected;
  };
  PtpRxSnapshot healthy;
  healthy.sync = 80;
  healthy.follow_up = 80;
  healthy.announce = 10;
  healthy.delay_resp = 1;
  healthy.delay_req = 1;
  healthy.echo = 1;
  healthy.domains[0] = 172;
  PtpRxSnapshot others = healthy;
  others.delay_resp_others = 4;
  others.other = 2;
  others.failed = 3;
  PtpRxSnapshot foreign;
  foreign.other_domain = 12;
  foreign.domains[5] = 12;
  PtpRxSnapshot ten;
  for (int d = 0; d < 10; ++d) ten.domains[d * 3] = d + 1;
  PtpRxSnapshot dropped;
  dropped.short_datagrams = 2;
  dropped.non_ptpv2 = 3;
  const Case cases[] = {
      {"empty", {}, "no PTP messages on domain 0 | tx: delay_req=0 echo=0"},
      {"healthy", healthy,
       "sync=80 follow_up=80 announce=10 delay_resp=1 | tx: delay_req=1 echo=1 | domains: 0=172"},
      {"for others, other, failed", others,
       "sync=80 follow_up=80 announce=10 delay_resp=1 (4 for others) other=2 | tx: delay_req=1 failed=3 "
       "echo=1 | domains: 0=172"},
      {"other domain", foreign,
       "no PTP messages on domain 0 | tx: delay_req=0 echo=0 | domains: 5=12 | dropped: other_domain=12"},
      {"ten domains", ten,
       "no PTP messages on domain 0 | tx: delay_req=0 echo=0 | domains: 0=1, 3=2, 6=3, 9=4, 12=5, 15=6, "
       "18=7, 21=8, ..."},
      {"short and version", dropped,
       "no PTP messages on domain 0 | tx: delay_req=0 echo=0 | dropped: short=2 non_ptpv2=3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.snapshot.describe(0), c.expected) << c.what;
}

class PtpFaults : public ::testing::Test {
 protected:
  orvex::FakePtpClockSource clock_;
  PtpWorker worker_{nullptr, false};
};

TEST_F(PtpFaults, ClassifyTable) {
  struct Case {
    const char* what;
    PtpRxSnapshot s;
    bool sockets_up;
    PtpFault expected;
  };
  PtpRxSnapshot none;
  PtpRxSnapshot foreign;
  foreign.other_domain = 5;
  PtpRxSnapshot version;
  version.non_ptpv2 = 5;
  PtpRxSnapshot no_resp;
  no_resp.sync = 10;
  no_resp.follow_up = 10;
  no_resp.delay_req = 3;
  PtpRxSnapshot answered = no_resp;
  answered.delay_resp = 1;
  PtpRxSnapshot failing = answered;
  failing.failed = 1;
  PtpRxSnapshot announce_only;
  announce_only.announce = 4;
  announce_only.other_domain = 9;
  PtpRxSnapshot foreign_and_version = foreign;
  foreign_and_version.non_ptpv2 = 1;
  const Case cases[] = {
      {"silence", none, true, PtpFault::kNoTraffic},
      {"only other domains", foreign, true, PtpFault::kDomainMismatch},
      {"only another version", version, true, PtpFault::kWrongVersion},
      {"other domain outranks version", foreign_and_version, true, PtpFault::kDomainMismatch},
      {"no delay response", no_resp, true, PtpFault::kNoDelayResponse},
      {"one response for us", answered, true, PtpFault::kNone},
      {"our traffic outranks other domains", announce_only, true, PtpFault::kNone},
      {"send failure outranks traffic", failing, true, PtpFault::kTxFailing},
      {"closed sockets outrank send failures", failing, false, PtpFault::kSocketsDown},
      {"closed sockets and silence", none, false, PtpFault::kSocketsDown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PtpWorker::ClassifyFault(c.s, c.sockets_up), c.expected) << c.what;
  }
  worker_.Start("", 0, 100, true, 8, 1, false);  // free running: synced
  EXPECT_EQ(PtpWorker::ClassifyFault(failing, false), PtpFault::kNone) << "synced outranks everything";
}

TEST_F(PtpFaults, NamesFollowTheEnum) {
  EXPECT_STREQ(ptp_fault_name(PtpFault::kNone), "none");
  EXPECT_STREQ(ptp_fault_name(PtpFault::kNoTraffic), "no_traffic");
  EXPECT_STREQ(ptp_fault_name(PtpFault::kDomainMismatch), "domain_mismatch");
  EXPECT_STREQ(ptp_fault_name(PtpFault::kNoDelayResponse), "no_delay_response");
  EXPECT_STREQ(ptp_fault_name(PtpFault::kTxFailing), "tx_failing");
  EXPECT_STREQ(ptp_fault_name(PtpFault::kSocketsDown), "sockets_down");
  EXPECT_STREQ(ptp_fault_name(PtpFault::kWrongVersion), "wrong_version");
  EXPECT_STREQ(ptp_fault_name(static_cast<PtpFault>(7)), "none");
}

TEST_F(PtpFaults, PublishNotifiesOnlyWhenFaultOrDomainsChange) {
  int notified = 0;
  PtpWorker::SetStatusListener([&] { ++notified; });
  PtpRxSnapshot foreign;
  foreign.other_domain = 7;
  foreign.domains[5] = 7;
  PtpWorker::PublishDiagnostics(foreign, true);
  EXPECT_EQ(notified, 1);
  PtpDiagnostics d = PtpWorker::GetDiagnostics();
  EXPECT_EQ(d.fault, PtpFault::kDomainMismatch);
  EXPECT_EQ(d.observed_domains, std::vector<std::uint32_t>{5});
  EXPECT_TRUE(d.detail.ends_with(" | dropped: other_domain=7")) << d.detail;

  foreign.other_domain = 9;  // only the detail changes
  foreign.domains[5] = 9;
  PtpWorker::PublishDiagnostics(foreign, true);
  EXPECT_EQ(notified, 1);
  EXPECT_TRUE(PtpWorker::GetDiagnostics().detail.ends_with("other_domain=9"));

  foreign.domains[6] = 1;  // a new domain
  PtpWorker::PublishDiagnostics(foreign, true);
  EXPECT_EQ(notified, 2);
  PtpWorker::PublishDiagnostics(PtpRxSnapshot{}, true);  // fault changes
  EXPECT_EQ(notified, 3);
  EXPECT_EQ(PtpWorker::GetDiagnostics().fault, PtpFault::kNoTraffic);
  PtpWorker::SetStatusListener(nullptr);
}

TEST(LogTimerBackoffSchedule, BacksOffAsTheEpisodeAges) {
  orvex::LogTimerBackoff backoff(10 * kSecond, {{60 * kSecond, 60 * kSecond}, {600 * kSecond, 300 * kSecond}});
  std::vector<std::int64_t> logged;
  for (std::int64_t t = 0; t <= 1300; ++t) {
    if (backoff.should_log(t * kSecond)) logged.push_back(t);
  }
  // Past 60 s the interval is 60 s counted from the last line, and so on.
  const std::vector<std::int64_t> expected = {0,   10,  20,  30,  40,  50,  110, 170, 230,
                                              290, 350, 410, 470, 530, 590, 890, 1190};
  EXPECT_EQ(logged, expected);
  backoff.reset();
  EXPECT_TRUE(backoff.should_log(1301 * kSecond)) << "a new episode logs at once";
  EXPECT_FALSE(backoff.should_log(1302 * kSecond));
}

}  // namespace
