// Plan normalisation, steps and phases, the capacity search and the sustained load.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "linktest/CapacitySearch.h"
#include "linktest/LinkSession.h"
#include "linktest/LinkTestPlan.h"
#include "link_test.pb.h"

namespace orvex::linktest {
namespace {

using audio_worker::LinkTestPlan;

// Checks the link test's pure planning and arithmetic: tables of cases run through plan
// normalisation, step and phase building, the capacity search, the TCP median and the sustained
// load, with no socket or clock. The plan built here is the smallest one these tests treat as
// valid, and the plan tests start from it and change a field or two. NormalizePlan works in place
// and returns an error text, empty on success; the phase tests run it before BuildPhases because
// the defaults it fills in decide which phases appear. The search tests feed simulated link
// outcomes back into CapacitySearch and compare the rates it offers.
LinkTestPlan ValidPlan() {
  LinkTestPlan plan;
  plan.set_test_id("lab-1");
  plan.set_role(audio_worker::LINK_TEST_ROLE_SOURCE);
  plan.mutable_source()->set_address("10.0.0.1");
  plan.mutable_source()->set_port(9000);
  plan.mutable_destination()->set_address("10.0.0.2");
  plan.mutable_destination()->set_port(9001);
  plan.add_protocols(audio_worker::LINK_TEST_PROTOCOL_UDP);
  return plan;
}

// A row damages one field at most, so the message it expects can come from that field alone. The
// last row changes nothing and proves that the shared starting plan passes.
TEST(NormalizePlanTest, ErrorsInCheckOrder) {
  struct Case {
    const char* name;
    std::function<void(LinkTestPlan&)> change;
    std::string error;
  };
  // Limits are tested one step past the edge: 101 bytes against 100, 256 against 255, port 65536
  // against 65535. The rows with NaN or infinity show that the rates are checked even though
  // capacity.enabled is never set here.
  const std::vector<Case> cases = {
      {"no test id", [](LinkTestPlan& p) { p.clear_test_id(); }, "test_id is required"},
      {"test id of 101 bytes", [](LinkTestPlan& p) { p.set_test_id(std::string(101, 't')); },
       "test_id is longer than 100 bytes"},
      {"no role", [](LinkTestPlan& p) { p.clear_role(); }, "role must be SOURCE or DESTINATION"},
      {"no source address", [](LinkTestPlan& p) { p.mutable_source()->clear_address(); }, "source.address is required"},
      {"source address of 256 bytes", [](LinkTestPlan& p) { p.mutable_source()->set_address(std::string(256, 'a')); },
       "source.address is longer than 255 bytes"},
      {"destination address of 256 bytes",
       [](LinkTestPlan& p) { p.mutable_destination()->set_address(std::string(256, 'b')); },
       "destination.address is longer than 255 bytes"},
      {"source port 0", [](LinkTestPlan& p) { p.mutable_source()->set_port(0); }, "source.port must be 1-65535"},
      {"destination port 65536", [](LinkTestPlan& p) { p.mutable_destination()->set_port(65536); },
       "destination.port must be 1-65535"},
      {"no protocol", [](LinkTestPlan& p) { p.clear_protocols(); }, "at least one protocol is required"},
      {"33 protocols",
       [](LinkTestPlan& p) {
         // The starting plan already holds UDP, so 32 more make 33, one over the limit. The
         // repeated TCP entries must not draw another error before the count is checked.
         for (int i = 0; i < 32; ++i) p.add_protocols(audio_worker::LINK_TEST_PROTOCOL_TCP);
       },
       "at most 32 protocols are allowed"},
      {"protocols 1, 4",
       [](LinkTestPlan& p) { p.add_protocols(static_cast<audio_worker::LinkTestProtocol>(4)); }, "unknown protocol 4"},
      {"capacity max NaN", [](LinkTestPlan& p) { p.mutable_capacity()->set_max_mbps(std::nan("")); },
       "capacity.max_mbps must be a finite number"},
      {"capacity start infinite",
       [](LinkTestPlan& p) { p.mutable_capacity()->set_start_mbps(std::numeric_limits<double>::infinity()); },
       "capacity.start_mbps must be a finite number"},
      {"loss limit NaN", [](LinkTestPlan& p) { p.mutable_capacity()->set_loss_limit(std::nan("")); },
       "capacity.loss_limit must be a finite number"},
      {"sustained mbps NaN", [](LinkTestPlan& p) { p.mutable_sustained()->set_mbps(std::nan("")); },
       "sustained.mbps must be a finite number"},
      {"share infinite",
       [](LinkTestPlan& p) { p.mutable_sustained()->set_share(std::numeric_limits<double>::infinity()); },
       "sustained.share must be a finite number"},
      {"sustained too long", [](LinkTestPlan& p) { p.mutable_sustained()->set_duration_s(100000); },
       "sustained.duration_s is over the limit of 86400 s ([link_test] max_duration_s)"},
      {"valid", [](LinkTestPlan&) {}, ""},
  };
  for (const Case& c : cases) {
    // A fresh plan for each row keeps one row's damage from reaching the next.
    LinkTestPlan plan = ValidPlan();
    c.change(plan);
    EXPECT_EQ(NormalizePlan(plan, RunnerLimits{}), c.error) << c.name;
  }
}

TEST(NormalizePlanTest, DefaultsAndClamps) {
  struct Case {
    const char* name;
    std::function<void(LinkTestPlan&)> change;
    // Returning double lets integer, enum and floating-point fields share one table and one
    // comparison.
    std::function<double(const LinkTestPlan&)> read;
    double expected;
  };
  const auto packet = [](const LinkTestPlan& p) { return p.packet_size(); };
  const auto capacity_max = [](const LinkTestPlan& p) { return p.capacity().max_mbps(); };
  // Three rules are covered. A field left at zero takes its default (packet size 0 gives 1200), a
  // value under the range is raised (10 gives 64), and one over it is lowered (2000 gives 1472). A
  // value inside the range is kept, as capacity max 300 shows.
  const std::vector<Case> cases = {
      {"packet 0", [](LinkTestPlan&) {}, packet, 1200},
      {"packet 10", [](LinkTestPlan& p) { p.set_packet_size(10); }, packet, 64},
      {"packet 2000", [](LinkTestPlan& p) { p.set_packet_size(2000); }, packet, 1472},
      {"probes 5000", [](LinkTestPlan& p) { p.set_probe_rate_hz(5000); },
       [](const LinkTestPlan& p) { return p.probe_rate_hz(); }, 1000},
      {"probes 0", [](LinkTestPlan&) {}, [](const LinkTestPlan& p) { return p.probe_rate_hz(); }, 50},
      {"connect 500", [](LinkTestPlan& p) { p.set_connect_timeout_s(500); },
       [](const LinkTestPlan& p) { return p.connect_timeout_s(); }, 120},
      {"connect 0", [](LinkTestPlan&) {}, [](const LinkTestPlan& p) { return p.connect_timeout_s(); }, 10},
      {"idle 0", [](LinkTestPlan&) {}, [](const LinkTestPlan& p) { return p.idle_s(); }, 5},
      {"go 0", [](LinkTestPlan&) {}, [](const LinkTestPlan& p) { return p.go_timeout_s(); }, 120},
      {"step 100", [](LinkTestPlan& p) { p.mutable_capacity()->set_step_ms(100); },
       [](const LinkTestPlan& p) { return p.capacity().step_ms(); }, 500},
      {"step 0", [](LinkTestPlan&) {}, [](const LinkTestPlan& p) { return p.capacity().step_ms(); }, 2000},
      {"step 20000", [](LinkTestPlan& p) { p.mutable_capacity()->set_step_ms(20000); },
       [](const LinkTestPlan& p) { return p.capacity().step_ms(); }, 10000},
      {"capacity max 0", [](LinkTestPlan&) {}, capacity_max, 1000},
      {"capacity max 5000", [](LinkTestPlan& p) { p.mutable_capacity()->set_max_mbps(5000); }, capacity_max, 1000},
      {"capacity max 300", [](LinkTestPlan& p) { p.mutable_capacity()->set_max_mbps(300); }, capacity_max, 300},
      {"sustained mbps 5000", [](LinkTestPlan& p) { p.mutable_sustained()->set_mbps(5000); },
       [](const LinkTestPlan& p) { return p.sustained().mbps(); }, 1000},
      {"capacity directions", [](LinkTestPlan&) {},
       [](const LinkTestPlan& p) { return p.capacity().directions(); }, audio_worker::LINK_TEST_DIRECTIONS_SEQUENTIAL},
      {"sustained sequential", [](LinkTestPlan& p) {
         // Sequential is a valid choice for the capacity phases but not for the sustained load,
         // where it is quietly turned into both at once instead of being refused.
         p.mutable_sustained()->set_directions(audio_worker::LINK_TEST_DIRECTIONS_SEQUENTIAL); },
       [](const LinkTestPlan& p) { return p.sustained().directions(); }, audio_worker::LINK_TEST_DIRECTIONS_BOTH_AT_ONCE},
      {"rate mode", [](LinkTestPlan&) {}, [](const LinkTestPlan& p) { return p.sustained().rate_mode(); },
       audio_worker::LINK_TEST_RATE_MODE_SHARE_OF_CAPACITY},
      {"share", [](LinkTestPlan&) {}, [](const LinkTestPlan& p) { return p.sustained().share(); }, 0.8},
      {"loss limit", [](LinkTestPlan&) {}, [](const LinkTestPlan& p) { return p.capacity().loss_limit(); }, 0.02},
      {"start", [](LinkTestPlan&) {}, [](const LinkTestPlan& p) { return p.capacity().start_mbps(); }, 1.0},
      {"phase", [](LinkTestPlan&) {}, [](const LinkTestPlan& p) { return p.capacity().phase_s(); }, 20},
      {"interval", [](LinkTestPlan&) {}, [](const LinkTestPlan& p) { return p.sustained().report_interval_s(); }, 10},
  };
  for (const Case& c : cases) {
    LinkTestPlan plan = ValidPlan();
    c.change(plan);
    // An assert, because the fields of a refused plan would say nothing about defaults. It ends
    // the whole test, so later rows are not run.
    ASSERT_EQ(NormalizePlan(plan, RunnerLimits{}), "") << c.name;
    EXPECT_DOUBLE_EQ(c.read(plan), c.expected) << c.name;
  }
}

// UDP gives one step with listener 0, while TCP and SRT give two each, listener 2 before listener
// 1. Three protocols therefore make 1 + 2 + 2 = 5 steps, in the order the plan lists them.
TEST(BuildStepsTest, OneStepPerProtocolAndListener) {
  LinkTestPlan plan = ValidPlan();
  plan.add_protocols(audio_worker::LINK_TEST_PROTOCOL_TCP);
  plan.add_protocols(audio_worker::LINK_TEST_PROTOCOL_SRT);
  const auto steps = BuildSteps(plan);
  // Must stop the test on a mismatch, since the loop below uses the same index on the five
  // expected pairs.
  ASSERT_EQ(steps.size(), 5U);
  const std::vector<std::pair<int, int>> expected = {{1, 0}, {2, 2}, {2, 1}, {3, 2}, {3, 1}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The index runs on across protocols, 0 to 4, and does not restart for each one.
    EXPECT_EQ(steps[i].index(), i);
    EXPECT_EQ(steps[i].protocol(), expected[i].first);
    EXPECT_EQ(steps[i].listener(), expected[i].second);
  }
}

// Phases are described from the point of view of one end, so the same plan gives mirrored send and
// receive flags for the two roles. Kind 1 is idle, 2 and 3 are the two sequential capacity
// directions, 4 is capacity in both at once, and 5 is the sustained load.
TEST(BuildPhasesTest, PhasesPerRoleAndLiveStreams) {
  using namespace audio_worker;
  struct Case {
    const char* name;
    std::function<void(LinkTestPlan&)> change;
    LinkTestRole role;
    // Set when this end must not put load on the link. A phase in which it would send is then
    // skipped, but one in which it just receives still runs: for the source, kind 2 is skipped and
    // kind 3 is not. A sustained load in audio mode is exempt and runs anyway.
    bool no_load;
    // kind, send, receive, skipped
    std::vector<std::tuple<int, bool, bool, bool>> phases;
  };
  // Leaves the capacity directions unset on purpose: normalisation makes them sequential, which is
  // why kinds 2 and 3 appear in the rows using this.
  const auto capacity_on = [](LinkTestPlan& p) {
    p.mutable_capacity()->set_enabled(true);
    p.mutable_sustained()->set_duration_s(30);
  };
  // A skipped phase stays in the list with its send and receive flags unchanged, so the sequence
  // has the same length with or without live streams.
  const std::vector<Case> cases = {
      {"idle only", [](LinkTestPlan&) {}, LINK_TEST_ROLE_SOURCE, false, {{1, false, false, false}}},
      {"capacity off, sustained on", [](LinkTestPlan& p) { p.mutable_sustained()->set_duration_s(30); },
       LINK_TEST_ROLE_SOURCE, false, {{1, false, false, false}, {5, true, true, false}}},
      {"sequential, source", capacity_on, LINK_TEST_ROLE_SOURCE, false,
       {{1, false, false, false}, {2, true, false, false}, {3, false, true, false}, {5, true, true, false}}},
      {"sequential, destination", capacity_on, LINK_TEST_ROLE_DESTINATION, false,
       {{1, false, false, false}, {2, false, true, false}, {3, true, false, false}, {5, true, true, false}}},
      {"live streams", capacity_on, LINK_TEST_ROLE_SOURCE, true,
       {{1, false, false, false}, {2, true, false, true}, {3, false, true, false}, {5, true, true, true}}},
      {"live streams, audio load",
       [&](LinkTestPlan& p) {
         capacity_on(p);
         p.mutable_sustained()->set_rate_mode(LINK_TEST_RATE_MODE_AUDIO);
       },
       LINK_TEST_ROLE_SOURCE, true,
       {{1, false, false, false}, {2, true, false, true}, {3, false, true, false}, {5, true, true, false}}},
      {"both at once, to destination sustained",
       [](LinkTestPlan& p) {
         p.mutable_capacity()->set_enabled(true);
         // Both at once puts the single kind 4 in place of kinds 2 and 3.
         p.mutable_capacity()->set_directions(LINK_TEST_DIRECTIONS_BOTH_AT_ONCE);
         p.mutable_sustained()->set_duration_s(30);
         // Seen from the destination, load towards the destination is receive only, hence send
         // false and receive true in kind 5.
         p.mutable_sustained()->set_directions(LINK_TEST_DIRECTIONS_TO_DESTINATION);
       },
       LINK_TEST_ROLE_DESTINATION, false, {{1, false, false, false}, {4, true, true, false}, {5, false, true, false}}},
  };
  for (const Case& c : cases) {
    LinkTestPlan plan = ValidPlan();
    c.change(plan);
    // Has to come before BuildPhases, which is given the directions filled in here.
    ASSERT_EQ(NormalizePlan(plan, RunnerLimits{}), "");
    const auto phases = BuildPhases(plan, c.role, c.no_load, "busy");
    ASSERT_EQ(phases.size(), c.phases.size()) << c.name;
    for (std::size_t i = 0; i < phases.size(); ++i) {
      const auto& [kind, send, receive, skipped] = c.phases[i];
      EXPECT_EQ(phases[i].kind, kind) << c.name << " " << i;
      EXPECT_EQ(phases[i].send, send) << c.name << " " << i;
      EXPECT_EQ(phases[i].receive, receive) << c.name << " " << i;
      EXPECT_EQ(phases[i].skipped, skipped) << c.name << " " << i;
      // The reason passed in is copied to skipped phases only; the others keep it empty.
      EXPECT_EQ(phases[i].skipped_reason, skipped ? "busy" : "") << c.name << " " << i;
      EXPECT_EQ(phases[i].capacity_search, kind >= 2 && kind <= 4) << c.name << " " << i;
    }
  }
  LinkTestPlan plan = ValidPlan();
  capacity_on(plan);
  ASSERT_EQ(NormalizePlan(plan, RunnerLimits{}), "");
  // Phase 1 is the first capacity phase. Its length comes from the default phase_s of 20, turned
  // into 20000 ms.
  EXPECT_EQ(BuildPhases(plan, audio_worker::LINK_TEST_ROLE_SOURCE, false, "")[1].duration_ms, 20000);
}

// Plays a link that carries a rate cleanly when good_at says so, and returns the rates the search
// offered. The ceiling pointer also selects the mode: with it, the loop ends once the search is
// done and at_ceiling is stored; without it, exactly the given number of steps is run, which shows
// what is offered after the search has finished.
std::vector<double> Offers(double start, double max, const std::function<bool(double)>& good_at, int steps,
                           bool* ceiling = nullptr) {
  CapacitySearch search({start, max, 0.02, 0.9, 0.05, 4});
  std::vector<double> offers;
  for (int i = 0; i < steps && !(ceiling && search.done()); ++i) {
    const double offered = search.current_mbps();
    offers.push_back(offered);
    CapacitySearch::Outcome outcome;
    outcome.offered_mbps = offered;
    // A bad rate delivers half of what was offered and loses 30 %, far beyond the 0.02 loss limit,
    // so the verdict is never borderline.
    outcome.goodput_mbps = good_at(offered) ? offered : offered * 0.5;
    outcome.loss = good_at(offered) ? 0.0 : 0.3;
    // Results are reported only while the search is running. Afterwards the outcome is merely
    // judged and its verdict dropped, so the offered rate should stay put.
    if (search.done()) {
      search.IsGood(outcome);
    } else {
      search.Report(outcome);
    }
  }
  if (ceiling) *ceiling = search.at_ceiling();
  return offers;
}

TEST(CapacitySearchTest, DoublesThenBisects) {
  // Doubling from 1 first fails at 64, leaving 32 good and 64 bad. Four halvings follow: 48 is
  // good, 56 bad, 52 bad, 50 good. The search is then done, and the last two steps stay at 50, the
  // best good rate.
  EXPECT_EQ(Offers(1, 1000, [](double r) { return r <= 50; }, 13),
            (std::vector<double>{1, 2, 4, 8, 16, 32, 64, 48, 56, 52, 50, 50, 50}));
  bool ceiling = false;
  // With no bad rate, doubling 512 would give 1024, so the maximum of 1000 is offered instead. It
  // succeeds and ends the search after 11 of the 20 allowed steps.
  EXPECT_EQ(Offers(1, 1000, [](double) { return true; }, 20, &ceiling),
            (std::vector<double>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1000}));
  EXPECT_TRUE(ceiling);

  // A start and a maximum of zero are both raised, so the search never offers a rate of nothing.
  CapacitySearch search({0, 0, 0.02, 0.9, 0.05, 4});
  EXPECT_DOUBLE_EQ(search.current_mbps(), 0.01) << "rates are at least 0.01";
  CapacitySearch::Outcome silent;
  silent.offered_mbps = 1;
  silent.no_feedback = true;
  silent.loss = 1.0;
  EXPECT_FALSE(search.IsGood(silent));
  // Full delivery and no loss would pass; the 0.06 alone makes this outcome bad.
  CapacitySearch::Outcome retransmitting{1, 1, 0, 0.06, false};
  EXPECT_FALSE(search.IsGood(retransmitting));
}

// The first step is dropped before the median is taken. Of 95, 90, 100 and 92 the middle two are
// 92 and 95, giving 93.5; with three left the middle one, 95, is used. A lone step is kept because
// nothing else remains, and no steps give 0.
TEST(CapacitySearchTest, TcpCapacityIsTheMedianWithoutTheFirstStep) {
  EXPECT_DOUBLE_EQ(TcpCapacity({80, 95, 90, 100, 92}), 93.5);
  EXPECT_DOUBLE_EQ(TcpCapacity({80, 95, 90, 100}), 95);
  EXPECT_DOUBLE_EQ(TcpCapacity({80}), 80);
  EXPECT_DOUBLE_EQ(TcpCapacity({}), 0);
}

// In audio mode the rate follows from record size and packet time: 300 bytes every 1000 us is 300
// x 8 x 1000 = 2.4 Mbps. A record too big for the link is cut to 1472 bytes, and the rate is
// worked out from the cut size: 1472 x 8 x 250 = 2.944 Mbps.
TEST(SustainedLoadTest, RatesAndRecordSizes) {
  struct Case {
    const char* name;
    audio_worker::LinkTestRateMode mode;
    std::uint32_t channels;
    std::uint32_t packet_us;
    double mbps;
    double capacity;
    std::size_t size;
    double rate;
    // Zero means no limit. A limit lowers the rate and leaves the record size alone: 1164 bytes
    // every 125 us would be 74.496 Mbps, but with a limit of 2 it is sent at 2. A limit above the
    // rate, 20 against 12, changes nothing.
    double limit = 0;
  };
  const std::vector<Case> cases = {
      {"audio 2 x 1 ms", audio_worker::LINK_TEST_RATE_MODE_AUDIO, 2, 1000, 0, 0, 300, 2.4},
      {"audio 8 x 250 us", audio_worker::LINK_TEST_RATE_MODE_AUDIO, 8, 250, 0, 0, 300, 9.6},
      {"audio 64 x 4 ms, cut", audio_worker::LINK_TEST_RATE_MODE_AUDIO, 64, 4000, 0, 0, 1472, 2.944},
      {"mbps", audio_worker::LINK_TEST_RATE_MODE_MBPS, 0, 0, 12, 0, 1200, 12},
      {"share, nothing measured", audio_worker::LINK_TEST_RATE_MODE_SHARE_OF_CAPACITY, 0, 0, 0, 0, 1200, 0.8},
      {"share of 50", audio_worker::LINK_TEST_RATE_MODE_SHARE_OF_CAPACITY, 0, 0, 0, 50, 1200, 40},
      {"audio 64 x 125 us, limit 2", audio_worker::LINK_TEST_RATE_MODE_AUDIO, 64, 125, 0, 0, 1164, 2, 2},
      {"mbps under the limit", audio_worker::LINK_TEST_RATE_MODE_MBPS, 0, 0, 12, 0, 1200, 12, 20},
  };
  for (const Case& c : cases) {
    // Share and packet size are left at the config's own defaults, which give the 1200-byte
    // records and the factor 0.8. A measured 50 gives 40, while a capacity of 0 is treated as 1
    // and gives 0.8, so the load is never zero.
    SessionConfig config;
    config.rate_mode = c.mode;
    config.audio_channels = c.channels;
    config.audio_packet_time_us = c.packet_us;
    config.mbps = c.mbps;
    config.limit_mbps = c.limit;
    const SustainedLoad load = SustainedLoadOf(config, 1472, c.capacity);
    EXPECT_EQ(load.size, c.size) << c.name;
    // Compared with a tolerance because the rates come from floating-point products.
    EXPECT_NEAR(load.mbps, c.rate, 1e-9) << c.name;
  }
}

}  // namespace
}  // namespace orvex::linktest
