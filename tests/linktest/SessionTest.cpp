// Two link sessions, and two runners, talking over loopback on a fast clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "linktest/FastClock.h"
#include "linktest/LinkChannel.h"
#include "linktest/LinkRecord.h"
#include "linktest/LinkSession.h"
#include "linktest/LinkTestPlan.h"
#include "linktest/LinkTestReport.h"
#include "linktest/LinkTestRunner.h"
#include "support/FreePort.h"

namespace orvex::linktest {
namespace {

using namespace audio_worker;
using orvex::testing::FreePort;

// How much faster than real time the sessions' clock runs. Durations given to sessions and plans
// are on that clock, so a phase of 1000 ms takes about 100 ms of real time.
constexpr int kSpeed = 10;

// Send and receive are from the view of one session, so the two ends of a link need mirrored
// values for a phase with load in one direction.
PhasePlan Phase(LinkTestPhaseKind kind, std::int64_t ms, bool send, bool receive, bool search = false) {
  PhasePlan phase;
  phase.kind = kind;
  phase.duration_ms = ms;
  phase.send = send;
  phase.receive = receive;
  phase.capacity_search = search;
  return phase;
}

// Both ends get the same token, since a record with another token counts as stray. The tests pass
// transport 0 for UDP, 1 for TCP and 2 for SRT.
SessionConfig Config(std::uint32_t transport, std::vector<PhasePlan> phases, const SessionTimers& timers) {
  SessionConfig config;
  config.token = RecordToken("session");
  config.transport = transport;
  config.phases = std::move(phases);
  config.max_mbps = 8;
  // A capacity phase of 4000 ms has room for at most eight such steps, and the test below asks for
  // at least four.
  config.step_ms = 500;
  config.report_interval_s = 1;
  config.rate_mode = LINK_TEST_RATE_MODE_AUDIO;
  config.timers = timers;
  return config;
}

TEST(LinkSessionTest, UdpContactCapacityAndSustainedLoad) {
  const int port_a = FreePort(SOCK_DGRAM);
  const int port_b = FreePort(SOCK_DGRAM);
  OpenResult result;
  // Each channel is bound to its own port and told the other's, so both configured addresses are
  // right and both sides should be heard directly.
  auto channel_a = OpenUdp({"127.0.0.1", port_a, {"127.0.0.1", port_b}}, result);
  auto channel_b = OpenUdp({"127.0.0.1", port_b, {"127.0.0.1", port_a}}, result);
  ASSERT_TRUE(channel_a && channel_b);
  const SessionTimers timers = FastTimers(kSpeed);
  std::atomic<bool> cancel{false};
  std::vector<SessionProgress> progress;
  // Guards the list between the session's callback and the check at the end. Like the list it is
  // declared before the session, so both outlive it.
  std::mutex progress_mutex;
  LinkSession a(*channel_a,
                Config(0,
                       {Phase(LINK_TEST_PHASE_IDLE, 1000, false, false),
                        Phase(LINK_TEST_PHASE_CAPACITY_TO_DESTINATION, 4000, true, false, true),
                        Phase(LINK_TEST_PHASE_SUSTAINED, 2000, true, true)},
                       timers),
                cancel, [&](const SessionProgress& p) {
                  std::lock_guard hold(progress_mutex);
                  progress.push_back(p);
                });
  // The same phases seen from the other end: in the capacity phase this session receives what the
  // first one sends. It has no progress callback.
  LinkSession b(*channel_b,
                Config(0,
                       {Phase(LINK_TEST_PHASE_IDLE, 1000, false, false),
                        Phase(LINK_TEST_PHASE_CAPACITY_TO_DESTINATION, 4000, false, true, true),
                        Phase(LINK_TEST_PHASE_SUSTAINED, 2000, true, true)},
                       timers),
                cancel, {});
  // Half a real second of hellos: on a busy host the peer's thread may start
  // well after this one.
  auto contact_b = std::async(std::launch::async, [&] { return b.Contact(5000); });
  // Contact blocks until its exchange is over, so the two sides must run it at the same time, one
  // here and one on its own thread.
  const ContactResult contact_a = a.Contact(5000);
  ASSERT_EQ(contact_a.udp_heard, LINK_TEST_UDP_PATH_DIRECT);
  ASSERT_EQ(contact_a.udp_peer_heard, LINK_TEST_UDP_PATH_DIRECT);
  EXPECT_EQ(contact_a.observed_peer, "127.0.0.1:" + std::to_string(port_b));
  // Waits for the other side's exchange to end as well, which has to happen before Run is called
  // on that session.
  EXPECT_EQ(contact_b.get().udp_heard, LINK_TEST_UDP_PATH_DIRECT);

  // After the exchange a record with the test's token from a third address is
  // stray: it neither becomes the peer nor draws the load.
  const int third = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port_a));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Filled with zeros and just a header long, without payload. EncodeHeader writes the header over
  // it, and the sends below expect its 64 bytes to go out whole.
  std::vector<std::uint8_t> hello(kHeaderSize);
  RecordHeader header;
  header.kind = static_cast<std::uint8_t>(Kind::Hello);
  header.token = RecordToken("session");
  header.sequence = 99;
  EncodeHeader(header, hello.data());
  // Sent before either Run starts, so the record waits in the socket's buffer until the session
  // reads it. Sending also gives this unbound socket a port of its own, to which a wrong answer
  // could come back.
  ASSERT_EQ(::sendto(third, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 64);
  // And one of another test.
  header.token = RecordToken("other");
  EncodeHeader(header, hello.data());
  ASSERT_EQ(::sendto(third, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 64);

  // Both sides must run their phases together: each one measures what the other sends or answers.
  auto run_b = std::async(std::launch::async, [&] { return b.Run(); });
  const auto results_a = a.Run();
  const auto results_b = run_b.get();
  EXPECT_EQ(a.ObservedPeer(), "127.0.0.1:" + std::to_string(port_b));
  std::uint8_t buffer[2048];
  // With MSG_DONTWAIT the call returns at once, and -1 means that nothing was queued. It is made
  // after both runs are over, when a load sent to the wrong address would already have arrived.
  EXPECT_EQ(::recv(third, buffer, sizeof(buffer), MSG_DONTWAIT), -1) << "no record went to the third address";
  ::close(third);

  ASSERT_EQ(results_a.size(), 3U);
  ASSERT_EQ(results_b.size(), 3U);
  const auto& idle = results_a[0];
  EXPECT_EQ(idle.kind(), LINK_TEST_PHASE_IDLE);
  EXPECT_FALSE(idle.sending());
  // The idle phase carries no load, so sending is false, but its probes still go out and are
  // counted as packets.
  EXPECT_GT(idle.sent().rtt().count(), 10U) << "probes are answered";
  EXPECT_GT(idle.sent().packets(), 0U);

  const auto& capacity = results_a[1];
  EXPECT_TRUE(capacity.sending());
  // An ASSERT, because the first two steps are read right below. The search starts at 1 Mbit/s,
  // and the first step's result decides whether the second offers 2.0 or 0.5.
  ASSERT_GE(capacity.sent().capacity_steps_size(), 4);
  EXPECT_DOUBLE_EQ(capacity.sent().capacity_steps(0).offered_mbps(), 1.0);
  // A good first step doubles, a bad one (a loaded host may lose even 1 Mb/s on
  // loopback) halves.
  EXPECT_DOUBLE_EQ(capacity.sent().capacity_steps(1).offered_mbps(),
                   capacity.sent().capacity_steps(0).good() ? 2.0 : 0.5);
  EXPECT_GT(capacity.sent().capacity_mbps(), 0.5);
  EXPECT_GT(results_b[1].received().packets(), 100U);
  EXPECT_FALSE(results_b[1].sending());

  // Both send audio-sized load at 2.4 Mb/s in the sustained phase.
  for (const auto* results : {&results_a, &results_b}) {
    const auto& sustained = (*results)[2];
    EXPECT_TRUE(sustained.sending());
    // Well below the 8 Mbit/s ceiling, since this phase follows the audio rate and not the
    // capacity found before. The wide tolerance allows for a busy host.
    EXPECT_NEAR(sustained.received().average_mbps(), 2.4, 0.5);
    EXPECT_LT(sustained.received().loss(), 0.01);
    EXPECT_GE(sustained.samples_size(), 1);
    EXPECT_GT(sustained.received().delay_variation().count(), 0U);
    EXPECT_GT(sustained.sent().average_mbps(), 2.0);
  }
  // The two are the record with the right token from a third address and the one with another
  // test's token.
  EXPECT_EQ(results_a[2].received().stray_packets(), 2U);
  EXPECT_EQ(results_a[0].received().stray_packets(), 0U) << "only the last phase carries it";
  std::lock_guard hold(progress_mutex);
  EXPECT_GE(progress.size(), 5U);
}

TEST(LinkSessionTest, RecordsToWhereThePeerWasSeenAreNotHeardDirect) {
  // a is told a port where nothing listens; it sees b elsewhere and answers
  // there. Its load and probes (it finishes its exchange first) must not make
  // b believe that records sent to b's configured address arrive.
  const int port_a = FreePort(SOCK_DGRAM);
  const int port_b = FreePort(SOCK_DGRAM);
  const int nowhere = FreePort(SOCK_DGRAM);
  OpenResult result;
  auto channel_a = OpenUdp({"127.0.0.1", port_a, {"127.0.0.1", nowhere}}, result);
  auto channel_b = OpenUdp({"127.0.0.1", port_b, {"127.0.0.1", port_a}}, result);
  ASSERT_TRUE(channel_a && channel_b);
  const SessionTimers timers = FastTimers(kSpeed);
  // Each session has its own flag, so the first can be stopped while the second finishes
  // undisturbed.
  std::atomic<bool> cancel_a{false};
  std::atomic<bool> cancel_b{false};
  const std::vector<PhasePlan> phases = {Phase(LINK_TEST_PHASE_IDLE, 3000, false, false)};
  LinkSession a(*channel_a, Config(0, phases, timers), cancel_a, {});
  LinkSession b(*channel_b, Config(0, phases, timers), cancel_b, {});
  // This side starts first and looks for contact longer, 2000 ms against 300, so it is still in
  // its exchange when the other has moved on to its phases.
  auto contact_b = std::async(std::launch::async, [&] { return b.Contact(2000); });
  // 100 ms on the fast clock, about 10 ms of real time: a head start for the hellos of the side
  // already running.
  timers.SleepUntil(timers.Now() + 100000000);
  const ContactResult contact_a = a.Contact(300);
  // The point of the test: from here the first side's probes reach the second one while that is
  // still in Contact.
  auto run_a = std::async(std::launch::async, [&] { return a.Run(); });
  const ContactResult heard_by_b = contact_b.get();
  // Ends the 3000 ms phase early, as its results aren't needed. The get after it waits until the
  // session has stopped using its channel.
  cancel_a.store(true);
  run_a.get();
  // The two ends differ on purpose. Hellos to the first side went to its real port, so it hears
  // them directly. The second side gets traffic only because its own packets showed where it is,
  // so it must report replies only.
  EXPECT_EQ(contact_a.udp_heard, LINK_TEST_UDP_PATH_DIRECT);
  EXPECT_EQ(contact_a.observed_peer, "127.0.0.1:" + std::to_string(port_b));
  EXPECT_EQ(heard_by_b.udp_heard, LINK_TEST_UDP_PATH_REPLY_ONLY);
}

TEST(LinkSessionTest, StampsNoClockCanShowGoIntoNoFigure) {
  // A peer sends records stamped with times no clock shows: each still counts
  // as a packet, but only the readable stamps make the delay figures.
  const int port_a = FreePort(SOCK_DGRAM);
  const int port_peer = FreePort(SOCK_DGRAM);
  // A plain socket plays the peer, so the test can put any stamp into a record. There is no
  // exchange of hellos here: the session goes straight to Run.
  const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in here{};
  here.sin_family = AF_INET;
  here.sin_port = htons(static_cast<std::uint16_t>(port_peer));
  here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound to the port the channel knows as its peer, so the records come from the expected address
  // and aren't stray.
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&here), sizeof(here)), 0);
  OpenResult result;
  auto channel = OpenUdp({"127.0.0.1", port_a, {"127.0.0.1", port_peer}}, result);
  ASSERT_TRUE(channel);
  const SessionTimers timers = FastTimers(kSpeed);
  SessionConfig config = Config(0, {Phase(LINK_TEST_PHASE_IDLE, 1000, false, true)}, timers);
  constexpr std::uint64_t kGrandmaster = 0x0011223344556677ULL;
  // The session and the records must name the same grandmaster for a PTP stamp to be usable as a
  // one-way delay. The PTP time here is simply the session's own clock.
  config.clock.grandmaster = [] { return kGrandmaster; };
  config.clock.ptp_now_ns = [timers] { return timers.Now(); };
  std::atomic<bool> cancel{false};
  LinkSession a(*channel, config, cancel, {});

  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port_a));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::uint64_t sequence = 0;
  // Sends one record with the given stamps, numbered without gaps or repeats. A failing ASSERT in
  // here leaves only this lambda and not the test, but the packet count at the end would show the
  // missing record.
  const auto send = [&](Kind kind, std::int64_t send_ns, std::int64_t ptp_ns, std::int64_t echo_ns) {
    std::vector<std::uint8_t> record(kHeaderSize);
    RecordHeader header;
    header.kind = static_cast<std::uint8_t>(kind);
    // Phases are numbered from 1 in the header: these records are counted in results[0].
    header.phase = 1;
    header.token = RecordToken("session");
    header.sequence = sequence++;
    header.send_ns = send_ns;
    header.ptp_ns = ptp_ns;
    // A PTP stamp of 0 means the record has none, so it names no grandmaster either.
    header.grandmaster = ptp_ns != 0 ? kGrandmaster : 0;
    header.echo_ns = echo_ns;
    EncodeHeader(header, record.data());
    ASSERT_EQ(::sendto(peer, record.data(), record.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(record.size()));
  };
  // Taken before the session runs, so echoing it looks like the answer to a probe sent a moment
  // ago and gives a small round trip.
  const std::int64_t now = timers.Now();
  // Readable: a send stamp of the peer's clock, a PTP time, an echo of ours.
  send(Kind::Data, 1000, now, 0);
  send(Kind::Reply, 2000, 0, now);
  // Unreadable: negative times (down to the smallest the type holds), and
  // echoes of times this session never stamped.
  for (const std::int64_t bad : {kMin, kMin + 1, -(std::int64_t{1} << 62), std::int64_t{-1}}) {
    // Four bad values with two records each make eight. The data record tests the send and PTP
    // stamps, the reply tests the send stamp and the echo.
    send(Kind::Data, bad, bad, 0);
    send(Kind::Reply, bad, 0, bad);
  }
  // Echoes from the future, the largest value there is and one an hour ahead. Their send stamps
  // are readable, so they count for the delay variation but not for the round trip.
  send(Kind::Reply, 3000, 0, kMax);
  send(Kind::Reply, 3000, 0, now + 3600 * std::int64_t{1000000000});
  // A PTP stamp far ahead of ours is a reading of a clock that disagrees: it
  // still fits the figures without overflow.
  send(Kind::Data, 4000, kMax, 0);

  // The records were sent before this call and wait in the socket's buffer, so they are read in
  // the session's only phase.
  const auto results = a.Run();
  ::close(peer);
  ASSERT_EQ(results.size(), 1U);
  const auto& phase = results[0];
  // 2 readable records, 8 with negative times, 2 with future echoes and 1 with the far PTP stamp
  // make 13.
  EXPECT_EQ(phase.received().packets(), 13U) << "every record arrived and counts";
  EXPECT_EQ(phase.sent().rtt().count(), 1U) << "only the echo of our own stamp";
  EXPECT_LT(phase.sent().rtt().max_ms(), 1000.0);
  // The send stamps 1000, 2000, 3000, 3000 and 4000.
  EXPECT_EQ(phase.received().delay_variation().count(), 5U) << "the records with readable send stamps";
  EXPECT_LT(phase.received().rfc3550_jitter_ms(), 1000.0);
  // Two records carry a usable PTP stamp: the one stamped now and the one far ahead. The second
  // gives a negative latency, so it can't raise the maximum.
  ASSERT_EQ(phase.received().one_way_latency().count(), 2U);
  EXPECT_LT(phase.received().one_way_latency().max_ms(), 1000.0) << "no negative time read as a huge delay";
}

TEST(LinkSessionTest, TcpPeerClosingSkipsTheRemainingPhases) {
  const int port = FreePort();
  OpenResult result;
  std::atomic<bool> cancel{false};
  auto listener = ListenTcp({"127.0.0.1", port, {"127.0.0.1", 1}, 2000}, result);
  ASSERT_TRUE(listener);
  std::unique_ptr<LinkChannel> accepted;
  // Each side reports into a result of its own: they run at once.
  OpenResult accept_result;
  // Accept blocks until a connection arrives, so it needs a thread of its own while this one
  // connects.
  std::thread accepting([&] { accepted = listener->Accept(2000, cancel, accept_result); });
  auto connected = ConnectTcp({"", 0, {"127.0.0.1", port}, 2000}, cancel, result);
  // The accepted channel is written on the other thread, so it may be read only after this join.
  accepting.join();
  ASSERT_TRUE(accepted && connected);
  const SessionTimers timers = FastTimers(kSpeed);
  const std::vector<PhasePlan> phases = {Phase(LINK_TEST_PHASE_IDLE, 1000, false, false),
                                         Phase(LINK_TEST_PHASE_SUSTAINED, 3000, true, true),
                                         Phase(LINK_TEST_PHASE_SUSTAINED, 3000, true, true)};
  // Held by pointer so that the closing thread can destroy it while the test goes on. Run is never
  // called on this session.
  auto b = std::make_unique<LinkSession>(*connected, Config(1, phases, timers), cancel, ProgressCallback{});
  LinkSession a(*accepted, Config(1, phases, timers), cancel, {});
  auto run_a = std::async(std::launch::async, [&] { return a.Run(); });
  std::thread closing([&] {
    // Halfway through the second phase (1 s idle, 0.5 s gap, then 1.5 s).
    timers.SleepUntil(timers.Now() + 3000000000LL);
    // The session goes first because it holds a reference to the channel. Destroying the channel
    // before it would leave that reference dangling.
    b.reset();
    connected.reset();
  });
  const auto results = run_a.get();
  closing.join();
  EXPECT_TRUE(a.peer_closed());
  EXPECT_TRUE(a.peer_closed_early());
  // A skipped phase still has its place in the results, so the indexes match the plan. The phase
  // during which the connection ended isn't marked as skipped and keeps what it had counted.
  ASSERT_EQ(results.size(), 3U);
  EXPECT_FALSE(results[1].skipped());
  EXPECT_GT(results[1].received().packets(), 0U);
  EXPECT_TRUE(results[2].skipped());
  EXPECT_EQ(results[2].skipped_reason(), "the connection ended before this phase");
}

// An SRT channel whose statistics can be read at a phase's start and no
// longer at its end: the library drops a broken connection's socket, and
// with it its counters, about a second after the break.
class StatsLostChannel final : public LinkChannel {
 public:
  // Claims success and sends nothing, so a session on this channel runs its phases without a peer.
  bool Send(const std::uint8_t*, std::size_t, bool) override { return true; }
  ReceiveStatus Receive(std::uint8_t*, std::size_t, int, std::size_t&, SocketAddress&) override {
    // The short sleep keeps the session's receive loop from spinning, as no record ever comes. The
    // requested timeout is ignored.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ReceiveStatus::Timeout;
  }
  std::size_t MaxRecord() const override { return 1316; }
  void Close() override {}
  bool ReadSrtStats(orvex::SrtLinkStats& stats) override {
    // fetch_add returns the count before adding: 0 for the first read, which succeeds, and more
    // than 0 for later ones. A failed read leaves the caller's struct as it was.
    if (reads_.fetch_add(1) > 0) return false;
    stats.packets_retransmitted = 40;
    stats.packets_send_dropped = 3;
    stats.packets_receive_lost = 25;
    stats.packets_receive_dropped = 2;
    stats.rtt_ms = 30;
    return true;
  }

 private:
  std::atomic<int> reads_{0};
};

TEST(LinkSessionTest, SrtFiguresOfAPhaseWhoseEndCouldNotBeReadAreNotGiven) {
  StatsLostChannel channel;
  std::atomic<bool> cancel{false};
  LinkSession session(channel, Config(2, {Phase(LINK_TEST_PHASE_IDLE, 200, false, false)}, FastTimers(kSpeed)),
                      cancel, {});
  const auto results = session.Run();
  ASSERT_EQ(results.size(), 1U);
  // Not the end's zeros minus the start's counts: no figure is below zero.
  EXPECT_EQ(results[0].sent().srt_retransmitted(), 0);
  // If zeros were taken for the missing end reading, this would be 0 - 3 = -3, and the two receive
  // figures below -25 and -2.
  EXPECT_EQ(results[0].sent().srt_send_dropped(), 0);
  EXPECT_EQ(results[0].received().srt_receive_lost(), 0);
  EXPECT_EQ(results[0].received().srt_receive_dropped(), 0);
}

// Picks free ports on each call, so a test must build the plan once and give the same one to both
// sides. The role is left open, and Side sets it and normalizes its own copy.
LinkTestPlan RunnerPlan(std::vector<LinkTestProtocol> protocols) {
  LinkTestPlan plan;
  plan.set_test_id("runner-test");
  plan.mutable_source()->set_address("127.0.0.1");
  plan.mutable_source()->set_port(FreePort(SOCK_DGRAM));
  plan.mutable_destination()->set_address("127.0.0.1");
  plan.mutable_destination()->set_port(FreePort(SOCK_DGRAM));
  for (const auto p : protocols) plan.add_protocols(p);
  plan.set_idle_s(1);
  plan.set_connect_timeout_s(2);
  plan.mutable_capacity()->set_enabled(true);
  // With load in just one direction there is one capacity phase, so a step has three phases: 0
  // idle, 1 capacity, 2 sustained.
  plan.mutable_capacity()->set_directions(LINK_TEST_DIRECTIONS_TO_DESTINATION);
  plan.mutable_capacity()->set_phase_s(2);
  plan.mutable_capacity()->set_step_ms(500);
  plan.mutable_capacity()->set_max_mbps(8);
  plan.mutable_sustained()->set_duration_s(1);
  plan.mutable_sustained()->set_rate_mode(LINK_TEST_RATE_MODE_AUDIO);
  return plan;
}

// One core's runner with the updates it emitted; every Ready is answered with Go.
class Side {
 public:
  // The plan is taken by value because each side sets its own role in it. With go false a Ready is
  // left unanswered.
  Side(LinkTestPlan plan, LinkTestRole role, bool go, bool live_streams = false) {
    plan.set_role(role);
    EXPECT_EQ(NormalizePlan(plan, RunnerLimits{}), "");
    LinkTestRunner::Hooks hooks;
    hooks.emit = [this, go](const LinkTestUpdate& update) {
      // The lock is held through the call to Go below. It isn't recursive, so an update emitted
      // from within Go on the same thread would lock it twice.
      std::lock_guard hold(mutex_);
      updates_.push_back(update);
      if (update.has_ready() && go && runner_) runner_->Go(update.ready().step());
      // A promise can be set only once: a second finished update would throw here.
      if (update.has_finished()) finished_.set_value();
    };
    hooks.core_id = role == LINK_TEST_ROLE_SOURCE ? "core-a" : "core-b";
    hooks.timers = FastTimers(kSpeed);
    if (live_streams) hooks.live_streams = [] { return true; };
    // Held while the runner is made, so an update from another thread waits until runner_ is set
    // and its Ready can be answered.
    std::lock_guard hold(mutex_);
    runner_ = std::make_unique<LinkTestRunner>(plan, std::move(hooks));
  }
  void Start() { runner_->Start(); }
  // The limit is in real time, not on the fast clock. It keeps a hanging runner from blocking the
  // test forever.
  bool WaitFinished() { return finished_future_.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
  // Returns a copy made under the lock, so callers can read it while the runner may still be
  // adding updates.
  std::vector<LinkTestUpdate> Updates() {
    std::lock_guard hold(mutex_);
    return updates_;
  }
  std::vector<LinkTestStepResult> Results() {
    std::vector<LinkTestStepResult> results;
    for (const auto& update : Updates()) {
      if (update.has_result()) results.push_back(update.result());
    }
    return results;
  }

 private:
  std::mutex mutex_;
  std::vector<LinkTestUpdate> updates_;
  std::promise<void> finished_;
  std::future<void> finished_future_ = finished_.get_future();
  // Declared last so that it is destroyed first: its emit hook uses the mutex, the list and the
  // promise above.
  std::unique_ptr<LinkTestRunner> runner_;
};

TEST(LinkTestRunnerTest, TwoRunnersTestUdpTcpAndSrt) {
  // These make five steps: 0 is UDP, 1 and 2 are TCP, 3 and 4 are SRT, each pair with the listener
  // on one side and then the other.
  const LinkTestPlan plan = RunnerPlan({LINK_TEST_PROTOCOL_UDP, LINK_TEST_PROTOCOL_TCP, LINK_TEST_PROTOCOL_SRT});
  Side source(plan, LINK_TEST_ROLE_SOURCE, true);
  Side destination(plan, LINK_TEST_ROLE_DESTINATION, true);
  // Both must be started before either is waited for, since a step needs its two ends at the same
  // time.
  source.Start();
  destination.Start();
  ASSERT_TRUE(source.WaitFinished());
  ASSERT_TRUE(destination.WaitFinished());
  const auto updates = source.Updates();
  // The order matters to whoever drives the runner: first accepted, then the Ready of the first
  // step, and finished as the very last update.
  ASSERT_TRUE(updates.front().has_accepted());
  EXPECT_EQ(updates.front().accepted().steps_size(), 5);
  EXPECT_EQ(updates.front().accepted().core_id(), "core-a");
  EXPECT_FALSE(updates.front().accepted().ptp_synced());
  EXPECT_TRUE(updates.back().has_finished());
  EXPECT_FALSE(updates.back().finished().cancelled());
  EXPECT_TRUE(updates[1].has_ready());

  const auto results = source.Results();
  ASSERT_EQ(results.size(), 5U);
  for (const auto& r : results) {
    EXPECT_EQ(r.outcome(), LINK_TEST_OUTCOME_CONNECTED) << r.step().index() << " " << r.detail();
    EXPECT_EQ(r.phases_size(), 3) << r.step().index();
  }
  // Both cores ran every phase: the connection that one of them closes after
  // its End records, while the other lingers, did not end anything early.
  for (const auto& r : source.Results()) EXPECT_EQ(r.detail(), "") << "source step " << r.step().index();
  for (const auto& r : destination.Results()) EXPECT_EQ(r.detail(), "") << "destination step " << r.step().index();
  EXPECT_EQ(results[0].udp_heard(), LINK_TEST_UDP_PATH_DIRECT);
  EXPECT_EQ(results[0].peer_address(), "127.0.0.1:" + std::to_string(plan.destination().port()));
  EXPECT_GT(results[1].connect_ms(), 0.0);
  // SRT delivers after its 120 ms latency, longer than a step's drain on this
  // fast clock: its search is judged in real time by the two-engine test.
  std::uint64_t srt_received = 0;
  const auto destination_results = destination.Results();
  ASSERT_EQ(destination_results.size(), 5U);
  // Adds up the phases of the first SRT step as the destination counted them, instead of judging
  // the search.
  for (const auto& phase : destination_results[3].phases()) srt_received += phase.received().packets();
  EXPECT_GT(srt_received, 100U) << "SRT records arrive";
  EXPECT_GT(results[1].phases(1).sent().capacity_mbps(), 0.5) << "TCP capacity";
  // TCP's load, as fast as loopback takes it, stays within the plan's 8 Mbit/s
  // ceiling, which it reached.
  for (const auto& r : {results[1], results[2]}) {
    const auto& capacity = r.phases(1).sent();
    // 8.8 is the 8 Mbit/s ceiling with 10 % of room for timing.
    EXPECT_LE(capacity.average_mbps(), 8.8) << "TCP step " << r.step().index();
    EXPECT_LE(capacity.capacity_mbps(), 8.8) << "TCP step " << r.step().index();
    EXPECT_TRUE(capacity.capacity_at_ceiling()) << "TCP step " << r.step().index();
  }

  BuildLinkTestReportRequest request;
  *request.mutable_plan() = plan;
  // The plan made above has no role and was never normalized here, as each Side changed only its
  // own copy.
  request.mutable_plan()->set_role(LINK_TEST_ROLE_SOURCE);
  ASSERT_EQ(NormalizePlan(*request.mutable_plan(), RunnerLimits{}), "");
  for (const auto& r : results) *request.add_source_results() = r;
  for (const auto& r : destination.Results()) *request.add_destination_results() = r;
  const LinkTestReport report = BuildReport(request, 1);
  ASSERT_TRUE(report.recommendation().usable());
  EXPECT_EQ(report.recommendation().protocol(), LINK_TEST_PROTOCOL_UDP);
  // Finding the text at position 0 is a check for how the reason starts. What follows contains the
  // measured loss, which differs from run to run.
  EXPECT_EQ(report.recommendation().reasons(0).rfind("UDP works directly both ways", 0), 0U);
}

TEST(LinkTestRunnerTest, AMissingGoCancelsTheTest) {
  LinkTestPlan plan = RunnerPlan({LINK_TEST_PROTOCOL_UDP, LINK_TEST_PROTOCOL_TCP});
  // 1 s on the fast clock, so about 0.1 s of real time.
  plan.set_go_timeout_s(1);
  // No destination is created: a source that never gets its Go must finish alone.
  Side source(plan, LINK_TEST_ROLE_SOURCE, false);
  const auto start = std::chrono::steady_clock::now();
  source.Start();
  ASSERT_TRUE(source.WaitFinished());
  // The bound is below the 1 s timeout, so a runner that waited in real time would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900)) << "on the runner's clock";
  const auto results = source.Results();
  // The plan has three steps, one for UDP and two for TCP, but the test ends with the first one.
  ASSERT_EQ(results.size(), 1U) << "no later step runs";
  EXPECT_EQ(results[0].outcome(), LINK_TEST_OUTCOME_CANCELLED);
  EXPECT_EQ(results[0].detail(), "no Go for this step within 1 s");
  EXPECT_TRUE(source.Updates().back().finished().cancelled());
}

TEST(LinkTestRunnerTest, LiveStreamsSkipLoadButNotAudio) {
  const LinkTestPlan plan = RunnerPlan({LINK_TEST_PROTOCOL_UDP});
  // Only the source reports live streams, and that is enough to stop the load it would send.
  Side source(plan, LINK_TEST_ROLE_SOURCE, true, true);
  Side destination(plan, LINK_TEST_ROLE_DESTINATION, true);
  source.Start();
  destination.Start();
  ASSERT_TRUE(source.WaitFinished());
  ASSERT_TRUE(destination.WaitFinished());
  const auto results = source.Results();
  ASSERT_EQ(results.size(), 1U);
  ASSERT_EQ(results[0].phases_size(), 3);
  const auto& capacity = results[0].phases(1);
  EXPECT_TRUE(capacity.skipped());
  // A skipped phase says it isn't sending, although the plan has the source send in this
  // direction.
  EXPECT_FALSE(capacity.sending());
  EXPECT_EQ(capacity.skipped_reason(), LinkTestRunner::kLiveStreamsReason);
  EXPECT_EQ(capacity.sent().capacity_steps_size(), 0);
  EXPECT_FALSE(results[0].phases(2).skipped()) << "audio-rate load is never skipped";
  // Checked at the receiver: the audio-rate load really arrived while the source had live streams.
  EXPECT_GT(destination.Results()[0].phases(2).received().packets(), 100U);
}

}  // namespace
}  // namespace orvex::linktest
