// Joining both cores' step results into the report and its recommendation.
#include <gtest/gtest.h>

#include <vector>

#include "linktest/LinkTestPlan.h"
#include "link_test.pb.h"
#include "linktest/LinkTestReport.h"

namespace orvex::linktest {
namespace {

using namespace audio_worker;

LinkTestPlan Plan(std::vector<LinkTestProtocol> protocols) {
  LinkTestPlan plan;
  plan.set_test_id("lab-1");
  plan.set_role(LINK_TEST_ROLE_SOURCE);
  plan.mutable_source()->set_address("10.0.0.1");
  plan.mutable_source()->set_port(9000);
  plan.mutable_destination()->set_address("10.0.0.2");
  plan.mutable_destination()->set_port(9001);
  for (const auto p : protocols) plan.add_protocols(p);
  EXPECT_EQ(NormalizePlan(plan, RunnerLimits{}), "");
  return plan;
}

// What one core measured: its probes' round trip, what it received of the
// other's records, its capacity towards the other and the jitter it saw.
struct Figures {
  // The tests fill this struct by position, as in {10, 1, 999, 100, 0} for round trip, lost,
  // packets, capacity and jitter. Reordering the fields would compile and silently change what the
  // cases mean.
  double rtt_ms = 0;
  std::uint64_t lost = 0;
  // Records that arrived, not records sent: loss comes out as lost / (lost + packets), so 1 lost
  // with 999 packets is exactly 0.001.
  std::uint64_t packets = 0;
  double capacity = 0;
  double jitter_p99 = 0;
  // Both paths are from this core's own view. The other core's result has to carry them swapped,
  // which Recommend does.
  LinkTestUdpPath heard = LINK_TEST_UDP_PATH_DIRECT;
  LinkTestUdpPath peer_heard = LINK_TEST_UDP_PATH_DIRECT;
};

// Builds one core's result for one step. A connected step gets its phases in a fixed order: 0
// idle, 1 capacity to the destination, 2 capacity to the source. Tests reach into them by these
// numbers, and a phase added afterwards becomes number 3.
LinkTestStepResult Result(LinkTestRole role, std::uint32_t index, LinkTestOutcome outcome, const Figures& f = {},
                          const std::string& detail = "") {
  LinkTestStepResult r;
  r.set_role(role);
  r.mutable_step()->set_index(index);
  r.set_outcome(outcome);
  r.set_detail(detail);
  r.set_udp_heard(f.heard);
  r.set_udp_peer_heard(f.peer_heard);
  // A step that didn't connect has no phases, so its figures are dropped, but the outcome, the
  // detail and the UDP paths set above stay.
  if (outcome != LINK_TEST_OUTCOME_CONNECTED) return r;
  LinkTestPhaseResult& idle = *r.add_phases();
  idle.set_kind(LINK_TEST_PHASE_IDLE);
  // Zero stands for not measured: the round trip is then left out of the message instead of being
  // set to 0, and the report's text has no RTT part.
  if (f.rtt_ms > 0) {
    idle.mutable_sent()->mutable_rtt()->set_count(1);
    idle.mutable_sent()->mutable_rtt()->set_p50_ms(f.rtt_ms);
  }
  // Set even when both are zero, which is why a direction without other figures still shows a loss
  // of 0.00%.
  idle.mutable_received()->set_lost(f.lost);
  idle.mutable_received()->set_packets(f.packets);
  if (f.jitter_p99 > 0) {
    idle.mutable_received()->mutable_delay_variation()->set_count(1);
    idle.mutable_received()->mutable_delay_variation()->set_p99_ms(f.jitter_p99);
  }
  for (const auto kind : {LINK_TEST_PHASE_CAPACITY_TO_DESTINATION, LINK_TEST_PHASE_CAPACITY_TO_SOURCE}) {
    LinkTestPhaseResult& phase = *r.add_phases();
    phase.set_kind(kind);
    // True when the phase's direction leads away from this core. For the source, to-destination
    // gives true == true, so it sends, and to-source gives false == true, so it doesn't. For the
    // destination, to-source gives false == false, so it sends.
    const bool sends = (kind == LINK_TEST_PHASE_CAPACITY_TO_DESTINATION) == (role == LINK_TEST_ROLE_SOURCE);
    phase.set_sending(sends);
    // Capacity is recorded by the sender, so a core's capacity figure describes the direction away
    // from it, never the one towards it.
    if (sends) phase.mutable_sent()->set_capacity_mbps(f.capacity);
  }
  return r;
}

// Keeps the order of each list, which matters when two results have the same step index.
BuildLinkTestReportRequest Request(const LinkTestPlan& plan, std::vector<LinkTestStepResult> source,
                                   std::vector<LinkTestStepResult> destination) {
  BuildLinkTestReportRequest request;
  *request.mutable_plan() = plan;
  for (auto& r : source) *request.add_source_results() = r;
  for (auto& r : destination) *request.add_destination_results() = r;
  return request;
}

// Each row gives at most one result per core for a single step and states the joined outcome and
// the exact explanation. The source's and the destination's results are told apart by their detail
// texts.
TEST(ReportJoinTest, OutcomeRules) {
  struct Case {
    const char* name;
    LinkTestProtocol protocol;
    std::uint32_t index;  // 0 UDP; TCP: 0 destination listens, 1 source listens
    // No value means the core's result is absent from the request, which is not the same as a
    // result that reports a failure.
    std::optional<LinkTestOutcome> source;
    std::optional<LinkTestOutcome> destination;
    LinkTestOutcome joined;
    std::string explanation;
  };
  // The two rows that mix a failed bind with a cancel are mirror images, and in both the source's
  // outcome is the joined one. A source with no result doesn't take that place: the destination's
  // failed bind then decides.
  const std::vector<Case> cases = {
      {"only destination reported", LINK_TEST_PROTOCOL_UDP, 0, std::nullopt, LINK_TEST_OUTCOME_CONNECTED,
       LINK_TEST_OUTCOME_PEER_NOT_RESPONDING, "The source core didn't report this step."},
      {"missing source, destination bind failed", LINK_TEST_PROTOCOL_UDP, 0, std::nullopt,
       LINK_TEST_OUTCOME_BIND_FAILED, LINK_TEST_OUTCOME_BIND_FAILED, "A core couldn't open its port: d-detail."},
      {"bind failed beats cancelled", LINK_TEST_PROTOCOL_UDP, 0, LINK_TEST_OUTCOME_BIND_FAILED,
       LINK_TEST_OUTCOME_CANCELLED, LINK_TEST_OUTCOME_BIND_FAILED, "A core couldn't open its port: s-detail."},
      {"source cancelled first", LINK_TEST_PROTOCOL_UDP, 0, LINK_TEST_OUTCOME_CANCELLED,
       LINK_TEST_OUTCOME_BIND_FAILED, LINK_TEST_OUTCOME_CANCELLED, "Cancelled."},
      {"UDP timed out and one way", LINK_TEST_PROTOCOL_UDP, 0, LINK_TEST_OUTCOME_TIMED_OUT,
       LINK_TEST_OUTCOME_ONE_WAY, LINK_TEST_OUTCOME_ONE_WAY, "UDP only worked one way."},
      {"UDP with an error", LINK_TEST_PROTOCOL_UDP, 0, LINK_TEST_OUTCOME_ERROR, LINK_TEST_OUTCOME_ONE_WAY,
       LINK_TEST_OUTCOME_ERROR, "Failed: s-detail"},
      {"UDP both timed out", LINK_TEST_PROTOCOL_UDP, 0, LINK_TEST_OUTCOME_TIMED_OUT, LINK_TEST_OUTCOME_TIMED_OUT,
       LINK_TEST_OUTCOME_TIMED_OUT,
       "No UDP packets got through either way between 10.0.0.1:9000 and 10.0.0.2:9001: firewalls on both sides, or "
       "wrong addresses."},
      {"TCP refused by the listening destination", LINK_TEST_PROTOCOL_TCP, 0, LINK_TEST_OUTCOME_REFUSED,
       LINK_TEST_OUTCOME_TIMED_OUT, LINK_TEST_OUTCOME_REFUSED,
       "TCP to the destination (10.0.0.2:9001) was refused: the host answered, but nothing listens on that port or "
       "a firewall rejects it."},
      {"TCP connected, listener timed out", LINK_TEST_PROTOCOL_TCP, 0, LINK_TEST_OUTCOME_CONNECTED,
       LINK_TEST_OUTCOME_TIMED_OUT, LINK_TEST_OUTCOME_TIMED_OUT,
       "TCP to the destination (10.0.0.2:9001) timed out: likely a firewall dropping it, or NAT without a port "
       "forward on the destination."},
      {"TCP to the listening source", LINK_TEST_PROTOCOL_TCP, 1, LINK_TEST_OUTCOME_TIMED_OUT,
       LINK_TEST_OUTCOME_REFUSED, LINK_TEST_OUTCOME_REFUSED,
       "TCP to the source (10.0.0.1:9000) was refused: the host answered, but nothing listens on that port or a "
       "firewall rejects it."},
  };
  for (const Case& c : cases) {
    const LinkTestPlan plan = Plan({c.protocol});
    std::vector<LinkTestStepResult> source, destination;
    // The different details show whose text the explanation quotes: a bind that failed at the
    // destination must give d-detail, one at the source s-detail.
    if (c.source) source.push_back(Result(LINK_TEST_ROLE_SOURCE, c.index, *c.source, {}, "s-detail"));
    if (c.destination) destination.push_back(Result(LINK_TEST_ROLE_DESTINATION, c.index, *c.destination, {}, "d-detail"));
    const LinkTestReport report = BuildReport(Request(plan, source, destination), 42);
    // Steps are looked up by step index. In the row with index 1 nobody reported step 0, yet the
    // report must still hold a place for it, or steps(1) would be out of range.
    const LinkTestStepReport& step = report.steps(static_cast<int>(c.index));
    EXPECT_EQ(step.outcome(), c.joined) << c.name;
    EXPECT_EQ(step.explanation(), c.explanation) << c.name;
    // The source's own outcome reads as not responding even where the joined outcome is another
    // one, as in the row where the destination's bind failed.
    if (!c.source) {
      EXPECT_EQ(step.source_outcome(), LINK_TEST_OUTCOME_PEER_NOT_RESPONDING) << c.name;
      EXPECT_EQ(step.source_detail(), "") << c.name;
    }
  }
}

// Each direction takes its figures from both cores: capacity and RTT from the sender, jitter and
// loss from the receiver. So source->destination shows 92.4 Mbit/s and 11.8 ms from the source,
// but 0.51 ms and 2 / (2 + 9998) = 0.02% from the destination.
TEST(ReportJoinTest, DirectionsOfAConnectedStep) {
  const LinkTestPlan plan = Plan({LINK_TEST_PROTOCOL_UDP});
  Figures source{11.8, 0, 1000, 92.4, 0.42};
  Figures destination{11.9, 2, 9998, 1000, 0.51};
  auto d = Result(LINK_TEST_ROLE_DESTINATION, 0, LINK_TEST_OUTCOME_CONNECTED, destination);
  // Phase 2 is the capacity phase towards the source, in which the destination sends. The flag is
  // what turns 1000.0 into 1000.0+ in the text below.
  d.mutable_phases(2)->mutable_sent()->set_capacity_at_ceiling(true);
  auto s = Result(LINK_TEST_ROLE_SOURCE, 0, LINK_TEST_OUTCOME_CONNECTED, source);
  // A duplicate index later in the list does not count.
  auto late = Result(LINK_TEST_ROLE_SOURCE, 0, LINK_TEST_OUTCOME_TIMED_OUT);
  const LinkTestReport report = BuildReport(Request(plan, {s, late}, {d}), 42);
  // Stops the test here if the count is wrong, because steps(0) on an empty list is not a valid
  // access.
  ASSERT_EQ(report.steps_size(), 1);
  EXPECT_EQ(report.created_unix_ms(), 42);
  const auto& step = report.steps(0);
  EXPECT_EQ(step.outcome(), LINK_TEST_OUTCOME_CONNECTED);
  ASSERT_EQ(step.directions_size(), 2);
  EXPECT_EQ(step.explanation(),
            "UDP connected. source->destination 92.4 Mbit/s, RTT 11.8 ms, jitter p99 0.51 ms, loss 0.02%. "
            "destination->source 1000.0+ Mbit/s, RTT 11.9 ms, jitter p99 0.42 ms, loss 0.00%.");

  // A direction with nothing measured.
  const LinkTestReport bare =
      BuildReport(Request(plan, {Result(LINK_TEST_ROLE_SOURCE, 0, LINK_TEST_OUTCOME_CONNECTED)},
                          {Result(LINK_TEST_ROLE_DESTINATION, 0, LINK_TEST_OUTCOME_CONNECTED)}),
                  0);
  // Figures that weren't measured are left out of the sentence, not printed as zero. Loss is still
  // given: 0 lost of 0 packets has to read as 0.00% without dividing by zero.
  EXPECT_EQ(bare.steps(0).explanation(), "UDP connected. source->destination, loss 0.00%. destination->source, loss 0.00%.");
}

// A record is lost by its sequence number only once a later one arrives: a
// link that stopped carrying anything midway, End records and all, leaves no
// gap, and only the sender's count of what it sent tells the loss.
TEST(ReportJoinTest, LossCountsWhatTheSenderSentAndNeverArrived) {
  struct Case {
    const char* name;
    std::uint64_t sent;
    // Not added on top of sent: with 1000 sent, 100 errors and 900 received, 100 are missing and
    // the loss is 100 / 1000 = 0.1.
    std::uint64_t send_errors;
    std::uint64_t received;
    std::uint64_t gap_lost;
    double loss;
  };
  // The expected loss takes the larger of the gaps and sent minus received, divided by that number
  // plus received. The first row has no gaps but 1000 - 400 = 600 missing, so 600 / 1000 = 0.6.
  // With nothing counted as sent, the gaps alone give 2 / 1000. In the last row 15 gaps outweigh
  // 10 missing records, which makes 15 / (15 + 990).
  const std::vector<Case> cases = {
      {"the link went down for the last part of the phase", 1000, 0, 400, 0, 0.6},
      {"everything arrived", 1000, 0, 1000, 0, 0.0},
      {"gaps alone", 1000, 0, 998, 2, 0.002},
      {"a result that counts nothing sent", 0, 0, 998, 2, 0.002},
      {"failed sends did not get across either", 1000, 100, 900, 0, 0.1},
      {"more gaps than missing records", 1000, 0, 990, 15, 15.0 / 1005.0},
  };
  const LinkTestPlan plan = Plan({LINK_TEST_PROTOCOL_UDP});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Result(LINK_TEST_ROLE_SOURCE, 0, LINK_TEST_OUTCOME_CONNECTED);
    auto d = Result(LINK_TEST_ROLE_DESTINATION, 0, LINK_TEST_OUTCOME_CONNECTED);
    // Appended after the three phases Result makes, so the sustained phase is number 3 on both
    // cores.
    for (auto* r : {&s, &d}) {
      LinkTestPhaseResult& sustained = *r->add_phases();
      sustained.set_kind(LINK_TEST_PHASE_SUSTAINED);
      sustained.set_sending(true);
    }
    // The idle and the sustained phase get the same counts, so loss and sustained_loss are both
    // expected to equal the row's figure. Only the source's sent side and the destination's
    // received side are filled, which is the direction checked below.
    for (const int phase : {0, 3}) {
      s.mutable_phases(phase)->mutable_sent()->set_packets(c.sent);
      s.mutable_phases(phase)->mutable_sent()->set_send_errors(c.send_errors);
      LinkTestReceived& received = *d.mutable_phases(phase)->mutable_received();
      received.set_packets(c.received);
      received.set_lost(c.gap_lost);
      // The receiver's own figure knows gaps only. In the first row it is 0 / 400 = 0 while the
      // report must say 0.6, so a report that merely copied it would fail.
      received.set_loss(static_cast<double>(c.gap_lost) / static_cast<double>(c.gap_lost + c.received));
    }
    const LinkTestReport report = BuildReport(Request(plan, {s}, {d}), 0);
    const LinkTestDirectionReport* to_destination = nullptr;
    // Picks the direction by its sender, so the test doesn't depend on the order in which the
    // report lists them. The pointer refers into the report and is valid only while that lives.
    for (const auto& direction : report.steps(0).directions()) {
      if (direction.from() == LINK_TEST_ROLE_SOURCE) to_destination = &direction;
    }
    ASSERT_NE(to_destination, nullptr);
    EXPECT_NEAR(to_destination->loss(), c.loss, 1e-9);
    EXPECT_NEAR(to_destination->sustained_loss(), c.loss, 1e-9);
  }
}

// Gives both cores the same outcome and the same figures for each step, with the place in the list
// as the step index. Steps left out of the list have no result from either core.
LinkTestRecommendation Recommend(const LinkTestPlan& plan, const std::vector<std::pair<LinkTestOutcome, Figures>>& steps) {
  std::vector<LinkTestStepResult> source, destination;
  for (std::uint32_t i = 0; i < steps.size(); ++i) {
    Figures mirrored = steps[i].second;
    // What the source heard is what the destination's peer heard, so the two paths trade places in
    // the destination's result.
    std::swap(mirrored.heard, mirrored.peer_heard);
    source.push_back(Result(LINK_TEST_ROLE_SOURCE, i, steps[i].first, steps[i].second));
    destination.push_back(Result(LINK_TEST_ROLE_DESTINATION, i, steps[i].first, mirrored));
  }
  // Returning by value copies the recommendation out before the temporary report it belongs to is
  // destroyed.
  return BuildReport(Request(plan, source, destination), 0).recommendation();
}

TEST(RecommendationTest, ProtocolChoice) {
  const auto connected = LINK_TEST_OUTCOME_CONNECTED;
  const auto failed = LINK_TEST_OUTCOME_TIMED_OUT;
  Figures clean{10, 1, 999, 100, 0};  // loss exactly 0.001
  Figures behind_nat = clean;
  // Set on the source's side only: it hears the destination just as replies. That is why the
  // action expected below opens port 9000 at the source and not 9001.
  behind_nat.heard = LINK_TEST_UDP_PATH_REPLY_ONLY;

  const auto udp = Recommend(Plan({LINK_TEST_PROTOCOL_UDP}), {{connected, clean}});
  EXPECT_TRUE(udp.usable());
  EXPECT_EQ(udp.protocol(), LINK_TEST_PROTOCOL_UDP);
  EXPECT_EQ(udp.reasons(0), "UDP works directly both ways with 0.10% loss: the lowest latency, and nothing to recover.");
  EXPECT_EQ(udp.playout_delay_ms(), 2U);

  // UDP takes one step and SRT two, first with the destination listening, then with the source
  // listening, so the list holds three entries. UDP is chosen here despite the NAT because both
  // SRT steps failed.
  const auto nat_only = Recommend(Plan({LINK_TEST_PROTOCOL_UDP, LINK_TEST_PROTOCOL_SRT}),
                                  {{connected, behind_nat}, {failed, {}}, {failed, {}}});
  EXPECT_EQ(nat_only.protocol(), LINK_TEST_PROTOCOL_UDP);
  EXPECT_EQ(nat_only.reasons(0), "UDP is the only protocol that worked both ways.");
  EXPECT_EQ(nat_only.warnings(0), "UDP only works while the side behind NAT keeps sending first.");
  EXPECT_EQ(nat_only.actions(0), "To receive UDP unprompted, open or forward UDP port 9000 to the source core (10.0.0.1:9000).");
  EXPECT_EQ(nat_only.actions(1),
            "For SRT with the destination listening, open or forward UDP port 9001 to the destination core (10.0.0.2:9001).");

  // The same UDP result as before, but now the last SRT step connects. That is enough to prefer
  // SRT, and the step's place in the list decides the listener.
  const auto srt = Recommend(Plan({LINK_TEST_PROTOCOL_UDP, LINK_TEST_PROTOCOL_SRT}),
                             {{connected, behind_nat}, {failed, {}}, {connected, clean}});
  EXPECT_EQ(srt.protocol(), LINK_TEST_PROTOCOL_SRT);
  EXPECT_EQ(srt.listener(), LINK_TEST_ROLE_SOURCE);
  EXPECT_EQ(srt.reasons(0),
            "UDP only gets through as replies to the other side's packets (NAT or a stateful firewall), so a "
            "connection one side opens is safer.");
  EXPECT_EQ(srt.reasons(1), "SRT connected with the source listening and the destination calling.");

  // No results at all, unlike failed ones: there is a reason but no action, since no step names a
  // port to open.
  const auto none = Recommend(Plan({LINK_TEST_PROTOCOL_UDP}), {});
  EXPECT_FALSE(none.usable());
  EXPECT_EQ(none.protocol(), LINK_TEST_PROTOCOL_UNSPECIFIED);
  ASSERT_EQ(none.reasons_size(), 1);
  EXPECT_EQ(none.reasons(0), "No protocol carried traffic both ways.");
  EXPECT_EQ(none.actions_size(), 0);

  // The same action from two steps is listed once.
  const auto twice = Recommend(Plan({LINK_TEST_PROTOCOL_TCP, LINK_TEST_PROTOCOL_TCP}),
                               {{failed, {}}, {failed, {}}, {failed, {}}, {failed, {}}});
  // Four failed steps, but only two sides that can listen, so two different actions remain.
  EXPECT_EQ(twice.actions_size(), 2);
}

// SRT latency is a multiple of the round trip, rounded up to whole tens and at least 120 ms.
// Without loss it is 4 x 41.3 = 165.2, so 170; with 2 % loss 6 x 25 = 150; with 5 % loss 8 x 25 =
// 200. A 10 ms round trip gives 40 and is raised to 120.
TEST(RecommendationTest, LatencyFigures) {
  struct Case {
    const char* name;
    LinkTestProtocol protocol;
    double rtt;
    std::uint64_t lost;  // of 1000
    double jitter;
    // Zero where the figure doesn't apply: UDP and TCP rows have no SRT latency, and SRT rows have
    // no playout delay.
    std::uint32_t srt_latency;
    std::uint32_t playout;
    const char* capped = nullptr;  // what the last warning says of a figure held at its longest
  };
  // Rows refer to these two constants and the checks compare pointers, not text. A row that
  // spelled out the same words as its own literal might not match.
  constexpr const char* kPlayoutCapped = "beyond the 400 ms an engine plays at most";
  constexpr const char* kSrtCapped = "beyond the 65535 ms SRT carries at most";
  // The two rows around 16382 ms sit on either side of the SRT limit. 4 x 16382.4 = 65529.6 rounds
  // up to 65530 and needs no warning. 4 x 16382.6 = 65530.4 would round up to 65540, past 65535,
  // so it is held at 65530 and warned of. The 1e12 rows make sure the value is limited before it
  // is narrowed to 32 bits.
  const std::vector<Case> cases = {
      {"SRT 25 ms, 2 % loss", LINK_TEST_PROTOCOL_SRT, 25, 20, 0, 150, 0},
      {"SRT 41.3 ms", LINK_TEST_PROTOCOL_SRT, 41.3, 0, 0, 170, 0},
      {"SRT 10 ms", LINK_TEST_PROTOCOL_SRT, 10, 0, 0, 120, 0},
      {"SRT 25 ms, 5 % loss", LINK_TEST_PROTOCOL_SRT, 25, 50, 0, 200, 0},
      {"TCP 10 ms", LINK_TEST_PROTOCOL_TCP, 10, 0, 0, 0, 22},
      {"TCP without RTT", LINK_TEST_PROTOCOL_TCP, 0, 0, 0, 0, 5},
      {"UDP jitter 3 ms", LINK_TEST_PROTOCOL_UDP, 5, 0, 3, 0, 7},
      // Beyond the longest playout delay an engine plays: that one, and a warning.
      {"TCP 250 ms", LINK_TEST_PROTOCOL_TCP, 250, 0, 0, 0, 400, kPlayoutCapped},
      {"UDP jitter 300 ms", LINK_TEST_PROTOCOL_UDP, 5, 0, 300, 0, 400, kPlayoutCapped},
      {"UDP jitter past 2^32 ms", LINK_TEST_PROTOCOL_UDP, 5, 0, 1e12, 0, 400, kPlayoutCapped},
      // Beyond the longest latency SRT carries: that one in whole tens, and a warning.
      {"SRT 16382.4 ms", LINK_TEST_PROTOCOL_SRT, 16382.4, 0, 0, 65530, 0},
      {"SRT 16382.6 ms", LINK_TEST_PROTOCOL_SRT, 16382.6, 0, 0, 65530, 0, kSrtCapped},
      {"SRT 10 s, 5 % loss", LINK_TEST_PROTOCOL_SRT, 10000, 50, 0, 65530, 0, kSrtCapped},
      {"SRT past 2^32 ms", LINK_TEST_PROTOCOL_SRT, 1e12, 0, 0, 65530, 0, kSrtCapped},
  };
  for (const Case& c : cases) {
    // Lost and received add up to 1000, so 20 lost is 2 % and 50 lost is 5 %. The capacity is set
    // so that no warning about missing capacity gets in the way.
    Figures f{c.rtt, c.lost, 1000 - c.lost, 100, c.jitter};
    std::vector<std::pair<LinkTestOutcome, Figures>> steps = {{LINK_TEST_OUTCOME_CONNECTED, f}};
    // TCP and SRT have a second step, with the source listening, while UDP has just one.
    if (c.protocol != LINK_TEST_PROTOCOL_UDP) steps.push_back({LINK_TEST_OUTCOME_CONNECTED, f});
    const auto rec = Recommend(Plan({c.protocol}), steps);
    EXPECT_EQ(rec.protocol(), c.protocol) << c.name;
    EXPECT_EQ(rec.srt_latency_ms(), c.srt_latency) << c.name;
    EXPECT_EQ(rec.playout_delay_ms(), c.playout) << c.name;
    // Looks at the last warning only, and checks the count first because an empty list has no last
    // entry.
    const auto warned = [&rec](const char* text) {
      return rec.warnings_size() > 0 && rec.warnings(rec.warnings_size() - 1).find(text) != std::string::npos;
    };
    // Checked in both directions: a row without a cap must not carry either warning, and a row
    // with one must not carry the other.
    EXPECT_EQ(warned(kPlayoutCapped), c.capped == kPlayoutCapped) << c.name;
    EXPECT_EQ(warned(kSrtCapped), c.capped == kSrtCapped) << c.name;
  }
  Figures f{25, 20, 980, 100, 0};
  const auto srt = Recommend(Plan({LINK_TEST_PROTOCOL_SRT}), {{LINK_TEST_OUTCOME_CONNECTED, f}});
  EXPECT_EQ(srt.reasons(0), "SRT connected; UDP wasn't tested or didn't get through.");
  EXPECT_EQ(srt.reasons(2), "SRT latency 150 ms: 6 x the 25.0 ms round trip (at least 120 ms), so lost packets can be resent in time.");
}

TEST(RecommendationTest, PacketTimeAndChannels) {
  struct Case {
    double capacity;
    std::uint32_t packet_time;
  };
  // The limits belong to the shorter packet time: 4.9 still gives 4 ms but 5.0 gives 2 ms, and
  // 19.9 gives 2 ms but 20.0 gives 1 ms. Zero means capacity wasn't measured and gives 1 ms, not
  // the longest time that a very slow link would get.
  for (const Case& c : std::vector<Case>{{4.9, 4000}, {5.0, 2000}, {19.9, 2000}, {20.0, 1000}, {0, 1000}}) {
    Figures f{10, 0, 1000, c.capacity, 0};
    const auto rec = Recommend(Plan({LINK_TEST_PROTOCOL_UDP}), {{LINK_TEST_OUTCOME_CONNECTED, f}});
    EXPECT_EQ(rec.packet_time_us(), c.packet_time) << c.capacity;
  }
  Figures f{10, 0, 1000, 4.9, 0};
  const auto slow = Recommend(Plan({LINK_TEST_PROTOCOL_UDP}), {{LINK_TEST_OUTCOME_CONNECTED, f}});
  EXPECT_EQ(slow.reasons(2), "Packet time 4 ms: on a 4.9 Mbit/s link, longer packets spend less on headers.");

  EXPECT_EQ(ChannelsThatFit(100, 0.7, 1000, 40), 60U);
  // A very fast link is held at 256 channels. The two calls after this one must give 0, for a link
  // too slow for one channel and for a zero third argument.
  EXPECT_EQ(ChannelsThatFit(10000, 0.7, 1000, 40), 256U);
  EXPECT_EQ(ChannelsThatFit(0.1, 0.7, 1000, 40), 0U);
  EXPECT_EQ(ChannelsThatFit(100, 0.7, 0, 40), 0U);

  // Capacity only towards the destination.
  std::vector<LinkTestStepResult> source = {Result(LINK_TEST_ROLE_SOURCE, 0, LINK_TEST_OUTCOME_CONNECTED, {10, 0, 1000, 100, 0})};
  std::vector<LinkTestStepResult> destination = {Result(LINK_TEST_ROLE_DESTINATION, 0, LINK_TEST_OUTCOME_CONNECTED, {10, 0, 1000, 0, 0})};
  const auto one_way = BuildReport(Request(Plan({LINK_TEST_PROTOCOL_UDP}), source, destination), 0).recommendation();
  // The same 60 as ChannelsThatFit gives above for 100 Mbit/s. The other direction has no measured
  // capacity, so it gets 0 channels and the warning.
  EXPECT_EQ(one_way.max_channels_to_destination(), 60U);
  EXPECT_EQ(one_way.max_channels_to_source(), 0U);
  ASSERT_EQ(one_way.warnings_size(), 1);
  EXPECT_EQ(one_way.warnings(0),
            "Capacity wasn't measured both ways, so the channel counts are incomplete: enable the capacity phases.");
  // Takes a fraction, not a percentage. Small values keep two decimals and larger ones get one.
  EXPECT_EQ(Percent(0.0005), "0.05%");
  EXPECT_EQ(Percent(0.02), "2.0%");
}

// A direction at its ceiling is warned of with the ceiling its sender used:
// the plan's as the sending core's own [link_test] max_mbps bounds it, which
// the core building the report cannot know from the plan alone. A search that
// met no bad step and no ceiling ran out of phase while still rising: what it
// found is only a lower bound.
TEST(RecommendationTest, CeilingAndUnfinishedSearchWarnings) {
  // One step of the sender's capacity search: the rate it offered and whether the link carried it
  // well.
  struct Step {
    double offered;
    bool good;
  };
  struct Case {
    const char* name;
    bool at_ceiling;
    double sender_ceiling;  // what the source reported; 0: nothing (an older engine)
    std::vector<Step> steps;
    std::string capacity_text;  // in the explanation
    std::string warning;        // the last one; empty: none
  };
  // The capacity itself is 4 Mbit/s in each row, and only the plus sign and the warning differ.
  // With no ceiling reported the text falls back to the plan's 1000.0. In the last row the bad
  // step at 8 bounds the search even though a good one follows it, so there is neither a plus nor
  // a warning.
  const std::vector<Case> cases = {
      {"a source held at 2 Mbit/s", true, 2, {{1, true}, {2, true}}, "source->destination 4.0+ Mbit/s",
       "source->destination reached the test's ceiling of 2.0 Mbit/s: the link may carry more."},
      {"no ceiling reported", true, 0, {}, "source->destination 4.0+ Mbit/s",
       "source->destination reached the test's ceiling of 1000.0 Mbit/s: the link may carry more."},
      {"still rising when the phase ended", false, 1000, {{1, true}, {2, true}, {4, true}},
       "source->destination 4.0+ Mbit/s",
       "source->destination was still rising at 4.0 Mbit/s when its capacity phase ended: the link may carry more, "
       "and a longer capacity.phase_s lets the search go on."},
      {"bracketed by a bad step", false, 1000, {{1, true}, {2, true}, {8, false}, {4, true}},
       "source->destination 4.0 Mbit/s", ""},
  };
  for (const Case& c : cases) {
    auto source = Result(LINK_TEST_ROLE_SOURCE, 0, LINK_TEST_OUTCOME_CONNECTED, {10, 0, 1000, 4, 0});
    // Phase 1 is the capacity phase in which the source sends. This refers into the source's
    // result, so the changes have to be made before Request copies it.
    auto& sent = *source.mutable_phases(1)->mutable_sent();
    sent.set_capacity_at_ceiling(c.at_ceiling);
    sent.set_capacity_ceiling_mbps(c.sender_ceiling);
    for (const Step& step : c.steps) {
      auto& record = *sent.add_capacity_steps();
      record.set_offered_mbps(step.offered);
      record.set_good(step.good);
    }
    // The way back has a capacity, which avoids the warning about unmeasured directions. It has no
    // steps and no ceiling, and that must not count as a search that was still rising.
    const auto destination = Result(LINK_TEST_ROLE_DESTINATION, 0, LINK_TEST_OUTCOME_CONNECTED, {10, 0, 1000, 50, 0});
    const auto report = BuildReport(Request(Plan({LINK_TEST_PROTOCOL_UDP}), {source}, {destination}), 0);
    EXPECT_NE(report.steps(0).explanation().find(c.capacity_text), std::string::npos)
        << c.name << ": " << report.steps(0).explanation();
    const auto& rec = report.recommendation();
    EXPECT_EQ(rec.warnings_size() > 0 ? rec.warnings(rec.warnings_size() - 1) : "", c.warning) << c.name;
  }
}

}  // namespace
}  // namespace orvex::linktest
