// The gPTP port against a fake link and injected clocks: peer delay both ways,
// master choice, following a grandmaster to lock, acting as grandmaster, and
// the frames it must ignore. The port runs without its thread (RunOnce) except
// where the thread itself is under test. Last, the port on a real veth pair
// between two network namespaces, whose interface is removed and made again.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/RawEthernetSocket.h"
#include "support/CapturingLogSink.h"
#include "support/NetworkNamespace.h"
#include "support/WaitUntil.h"
#include "timing/FakeGptpSocket.h"
#include "timing/GptpMessage.h"
#include "timing/GptpRawSocket.h"
#include "timing/GptpWorker.h"

namespace gptp_worker_test {

using namespace orvex;
using orvex::gptp::ClockIdentity;
using orvex::gptp::PortIdentity;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;
// The fake system clock starts at a plausible date; PTP time is 37 s ahead
// of it (TAI), so grandmaster times are told apart from system times.
constexpr std::int64_t kWallStart = 1'700'000'000 * kSecond;
constexpr std::int64_t kPtpMinusWall = 37 * kSecond;

// A neighbour on the link: builds the frames it would send.
struct GptpTestPeer {
  ClockIdentity clock;
  PortIdentity port;
  std::array<std::uint8_t, 6> mac;

  explicit GptpTestPeer(std::uint8_t last) : mac{0x02, 0x00, 0x00, 0x00, 0x00, last} {
    clock = gptp::ClockIdentityFromMac(mac);
    port = gptp::PortIdentityOf(clock, 1);
  }
  gptp::Header HeaderFor(std::uint16_t sequence_id, std::uint8_t domain = 0) const {
    gptp::Header h;
    h.domain = domain;
    h.sequence_id = sequence_id;
    h.source_port_identity = port;
    return h;
  }
  std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& message, bool vlan = false) const {
    std::vector<std::uint8_t> frame{0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E};
    frame.insert(frame.end(), mac.begin(), mac.end());
    if (vlan) frame.insert(frame.end(), {0x81, 0x00, 0x00, 0x02});
    frame.insert(frame.end(), {0x88, 0xF7});
    frame.insert(frame.end(), message.begin(), message.end());
    return frame;
  }
  std::vector<std::uint8_t> Announce(std::uint16_t sequence_id, std::uint8_t priority1,
                                     std::vector<ClockIdentity> extra_path = {}) const {
    gptp::AnnounceBody body;
    body.priority1 = priority1;
    body.grandmaster_identity = clock;
    body.path_trace = {clock};
    body.path_trace.insert(body.path_trace.end(), extra_path.begin(), extra_path.end());
    return Frame(gptp::BuildAnnounce(HeaderFor(sequence_id), body));
  }
};

class GptpWorkerTest : public ::testing::Test {
 protected:
  GptpWorkerTest() {
    state_->wall_ns = [this] { return wall_.load(); };
    GptpWorker::Clocks clocks{[this] { return steady_.load(); }, [this] { return wall_.load(); },
                              [this] { return wall_.load() + kPtpMinusWall; }};
    worker_ = std::make_unique<GptpWorker>(
        [this] { return std::make_unique<FakeGptpSocket>(state_); }, clocks, false);
  }

  bool Start(std::uint8_t priority1 = 255) {
    GptpConfig config;
    config.interface_name = "veth-gptp";
    config.priority1 = priority1;
    std::string error;
    const bool ok = worker_->Start(config, error);
    if (!ok) ADD_FAILURE() << error;
    return ok;
  }
  // Moves both clocks on, then lets the port run its timers.
  void Advance(std::int64_t ns) {
    steady_ += ns;
    wall_ += ns;
    worker_->RunOnce(0);
  }
  void Receive(const std::vector<std::uint8_t>& frame, std::int64_t receipt_ns) {
    state_->Deliver(frame, receipt_ns);
    worker_->RunOnce(0);
  }
  // The messages sent since the last call, of one type.
  std::vector<FakeGptpSocket::Frame> SentOfType(std::uint8_t type) {
    std::vector<FakeGptpSocket::Frame> out;
    for (FakeGptpSocket::Frame& f : state_->TakeSent()) {
      if (f.bytes.size() > 14 && (f.bytes[14] & 0x0F) == type) out.push_back(std::move(f));
    }
    return out;
  }
  std::uint16_t LastPdelaySequence() {
    const std::vector<FakeGptpSocket::Frame> requests = SentOfType(gptp::kPdelayReq);
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? 0 : static_cast<std::uint16_t>((requests.back().bytes[44] << 8) | requests.back().bytes[45]);
  }
  // Answers the port's last Pdelay_Req as a responder whose clock reads the
  // port's system time: the link delay comes out as `delay`.
  void AnswerPdelay(const GptpTestPeer& peer, std::uint16_t sequence, std::int64_t t1, std::int64_t delay) {
    const PortIdentity ours = gptp::PortIdentityOf(gptp::ClockIdentityFromMac(state_->mac), 1);
    const std::int64_t t2 = t1 + delay;
    const std::int64_t t3 = t2 + 50'000;
    Receive(peer.Frame(gptp::BuildPdelayResp(peer.HeaderFor(sequence), gptp::Timestamp::FromNanoseconds(t2), ours)),
            t3 + delay);
    Receive(peer.Frame(gptp::BuildPdelayRespFollowUp(peer.HeaderFor(sequence), gptp::Timestamp::FromNanoseconds(t3),
                                                     ours)),
            t3 + delay + 10'000);
  }
  // Two Announce messages a second apart, then the evaluation that follows.
  void HearGrandmaster(const GptpTestPeer& peer, std::uint8_t priority1) {
    Receive(peer.Announce(1, priority1), wall_.load());
    Advance(kSecond);
    EXPECT_FALSE(log_.any("gPTP: following grandmaster")) << "one Announce does not qualify a master";
    Receive(peer.Announce(2, priority1), wall_.load());
    Advance(2 * kSecond);
  }
  // A Sync/Follow_Up pair whose origin says gPTP time = system time + offset.
  void SyncFrom(const GptpTestPeer& peer, std::uint16_t sequence, std::int64_t offset) {
    const std::int64_t receipt = wall_.load();
    Receive(peer.Frame(gptp::BuildSync(peer.HeaderFor(sequence))), receipt);
    Receive(peer.Frame(gptp::BuildFollowUp(peer.HeaderFor(sequence), gptp::Timestamp::FromNanoseconds(receipt + offset))),
            receipt + 20'000);
  }

  orvex::testing::CapturingLogSink log_;
  std::atomic<std::int64_t> steady_{5'000 * kSecond};
  std::atomic<std::int64_t> wall_{kWallStart};
  std::shared_ptr<FakeGptpSocket::State> state_ = std::make_shared<FakeGptpSocket::State>();
  std::unique_ptr<GptpWorker> worker_;
};

TEST_F(GptpWorkerTest, StartFailuresSayWhyAndLeaveThePortStopped) {
  GptpConfig config;
  config.interface_name = "fake0";
  std::string error;
  state_->open_succeeds = false;
  EXPECT_FALSE(worker_->Start(config, error));
  EXPECT_EQ(error, state_->open_error);
  EXPECT_FALSE(worker_->Running());
  EXPECT_EQ(worker_->Snapshot().detail, "not started: " + state_->open_error);

  state_->open_succeeds = true;
  state_->join_succeeds = false;
  EXPECT_FALSE(worker_->Start(config, error));
  EXPECT_EQ(error, "could not join the gPTP multicast address on fake0: fake receive error");
  EXPECT_FALSE(worker_->Running());
  EXPECT_FALSE(worker_->Snapshot().enabled);

  // No interface at all: said so, whatever a socket would make of the name.
  state_->join_succeeds = true;
  EXPECT_FALSE(worker_->Start(GptpConfig{}, error));
  EXPECT_EQ(error, "no AVB interface: set avb_interface_name in the core's AVB settings");
  EXPECT_FALSE(worker_->Running());
  EXPECT_EQ(worker_->Snapshot().detail, "not started: " + error);
}

TEST_F(GptpWorkerTest, WithoutGrandmasterAndPriority255ItNeverLeads) {
  ASSERT_TRUE(Start(255));
  EXPECT_TRUE(log_.any("gPTP: started on veth-gptp with user space timestamps, domain 0, priority1 255"));
  EXPECT_EQ(worker_->Snapshot().detail, "starting");
  worker_->RunOnce(0);
  // The first Pdelay_Req goes at once, from our own port, domain 0, 54 bytes.
  std::vector<FakeGptpSocket::Frame> requests = SentOfType(gptp::kPdelayReq);
  ASSERT_EQ(requests.size(), 1u);
  const std::vector<std::uint8_t>& frame = requests[0].bytes;
  ASSERT_EQ(frame.size(), 14u + 54u);
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 6),
            (std::vector<std::uint8_t>{0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E}));
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin() + 6, frame.begin() + 12),
            std::vector<std::uint8_t>(state_->mac.begin(), state_->mac.end()));
  EXPECT_EQ(frame[14], 0x12);
  EXPECT_EQ(frame[18], 0);
  for (int second = 1; second <= 4; ++second) Advance(kSecond);
  EXPECT_EQ(SentOfType(gptp::kPdelayReq).size(), 4u) << "one per second";
  const GptpSnapshot s = worker_->Snapshot();
  EXPECT_EQ(s.detail, "no gPTP grandmaster heard");
  EXPECT_TRUE(s.running);
  EXPECT_FALSE(s.synced);
  EXPECT_FALSE(s.grandmaster);
  EXPECT_FALSE(s.as_capable) << "nobody answered the Pdelay_Req";
  EXPECT_EQ(s.timestamping, "user space");
  std::int64_t now = 0;
  EXPECT_FALSE(worker_->Now(now));
  EXPECT_TRUE(SentOfType(gptp::kSync).empty());
}

TEST_F(GptpWorkerTest, ActsAsGrandmasterFromThePtpClock) {
  ASSERT_TRUE(Start(100));
  Advance(2900 * kMs);
  EXPECT_FALSE(worker_->Snapshot().grandmaster) << "the first evaluation waits 3 s";
  state_->TakeSent();
  Advance(100 * kMs);
  EXPECT_TRUE(log_.any("gPTP: acting as grandmaster on veth-gptp"));
  GptpSnapshot s = worker_->Snapshot();
  EXPECT_TRUE(s.grandmaster);
  EXPECT_TRUE(s.synced);
  EXPECT_EQ(s.detail, "grandmaster");
  EXPECT_EQ(s.grandmaster_identity, "02-00-00-FF-FE-00-00-02");

  std::int64_t gptp_now = 0;
  ASSERT_TRUE(worker_->Now(gptp_now));
  EXPECT_EQ(gptp_now, wall_.load() + kPtpMinusWall) << "gPTP time is the PTP time";

  std::vector<FakeGptpSocket::Frame> sent = state_->TakeSent();
  for (int i = 0; i < 8; ++i) {
    Advance(125 * kMs);
    std::vector<FakeGptpSocket::Frame> more = state_->TakeSent();
    sent.insert(sent.end(), more.begin(), more.end());
  }
  int syncs = 0, announces = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const std::vector<std::uint8_t>& f = sent[i].bytes;
    const std::uint8_t* m = f.data() + 14;
    const std::size_t n = f.size() - 14;
    const auto header = gptp::ParseHeader(m, n);
    ASSERT_TRUE(header);
    if (header->message_type == gptp::kSync) {
      ++syncs;
      EXPECT_EQ(header->log_message_interval, -3);
      ASSERT_LT(i + 1, sent.size());
      const std::vector<std::uint8_t>& follow = sent[i + 1].bytes;
      const auto follow_header = gptp::ParseHeader(follow.data() + 14, follow.size() - 14);
      ASSERT_TRUE(follow_header);
      EXPECT_EQ(follow_header->message_type, gptp::kFollowUp);
      EXPECT_EQ(follow_header->sequence_id, header->sequence_id);
      const auto origin = gptp::ParseTimestampAt(follow.data() + 14, follow.size() - 14, 34);
      ASSERT_TRUE(origin);
      EXPECT_EQ(origin->ToNanoseconds(), sent[i].time_ns + kPtpMinusWall);
    } else if (header->message_type == gptp::kAnnounce) {
      ++announces;
      const auto body = gptp::ParseAnnounce(m, n);
      ASSERT_TRUE(body);
      EXPECT_EQ(body->priority1, 100);
      EXPECT_EQ(body->clock_class, 248);
      EXPECT_EQ(body->current_utc_offset, 37);
      EXPECT_EQ(body->time_source, 0xA0);
      EXPECT_EQ(body->path_trace, std::vector<ClockIdentity>{gptp::ClockIdentityFromMac(state_->mac)});
    }
  }
  EXPECT_EQ(syncs, 9) << "at once, then every 125 ms";
  EXPECT_EQ(announces, 2) << "at once, then after a second";
}

TEST_F(GptpWorkerTest, FollowsABetterGrandmasterToLock) {
  const GptpTestPeer gm(0x10);
  ASSERT_TRUE(Start(200));
  Advance(3 * kSecond);
  ASSERT_TRUE(worker_->Snapshot().grandmaster);

  HearGrandmaster(gm, 100);
  EXPECT_TRUE(log_.any("gPTP: following grandmaster 02-00-00-FF-FE-00-00-10"));
  GptpSnapshot s = worker_->Snapshot();
  EXPECT_FALSE(s.grandmaster);
  EXPECT_FALSE(s.synced);
  EXPECT_EQ(s.grandmaster_identity, "02-00-00-FF-FE-00-00-10");
  EXPECT_EQ(s.detail, "acquiring");
  state_->TakeSent();
  Advance(500 * kMs);
  EXPECT_TRUE(SentOfType(gptp::kSync).empty()) << "no grandmaster Sync once following";

  // Frames that must change nothing: a Sync from another port, a Follow_Up
  // of another sequence, and a Sync on another domain.
  const GptpTestPeer stranger(0x20);
  constexpr std::int64_t kOffset = 123'456;
  Receive(stranger.Frame(gptp::BuildSync(stranger.HeaderFor(5))), wall_.load());
  Receive(gm.Frame(gptp::BuildFollowUp(gm.HeaderFor(5), gptp::Timestamp::FromNanoseconds(wall_.load()))),
          wall_.load());
  Receive(gm.Frame(gptp::BuildSync(gm.HeaderFor(6))), wall_.load());
  Receive(gm.Frame(gptp::BuildFollowUp(gm.HeaderFor(7), gptp::Timestamp::FromNanoseconds(wall_.load()))),
          wall_.load());
  Receive(gm.Frame(gptp::BuildSync(gm.HeaderFor(8, 4))), wall_.load());
  EXPECT_EQ(worker_->Snapshot().detail, "acquiring");

  for (int i = 1; i <= 9; ++i) {
    Receive(gm.Announce(static_cast<std::uint16_t>(2 + i), 100), wall_.load());
    SyncFrom(gm, static_cast<std::uint16_t>(100 + i), kOffset);
    EXPECT_EQ(worker_->Snapshot().synced, i == 9) << "Follow_Up " << i;
    Advance(125 * kMs);
  }
  EXPECT_TRUE(log_.any("gPTP: locked to 02-00-00-FF-FE-00-00-10"));
  s = worker_->Snapshot();
  EXPECT_EQ(s.detail, "synced");
  EXPECT_EQ(s.offset_ns, 0) << "the servo's last error";
  std::int64_t gptp_now = 0;
  ASSERT_TRUE(worker_->Now(gptp_now));
  EXPECT_EQ(gptp_now, wall_.load() + kOffset);
  std::int64_t converted = 0;
  ASSERT_TRUE(worker_->LocalToGptp(kWallStart, converted));
  EXPECT_EQ(converted, kWallStart + kOffset);

  // The master's time steps by 2 ms: the servo takes it again from the
  // step, unlocked, and the time told meanwhile is the master's new time,
  // marked as not locked. Before, none was told until the lock came back,
  // and the AVB streams were stamped and read on the PTP timescale.
  SyncFrom(gm, 110, kOffset + 2 * kMs);
  s = worker_->Snapshot();
  EXPECT_FALSE(s.synced);
  EXPECT_EQ(s.detail, "acquiring");
  bool locked = true;
  ASSERT_TRUE(worker_->Now(gptp_now, &locked)) << "told on while the lock is taken again";
  EXPECT_FALSE(locked);
  EXPECT_EQ(gptp_now, wall_.load() + kOffset + 2 * kMs);

  // Announce keeps coming but Sync stops: after 3 s the lock (or the time
  // held over) is given up.
  for (int i = 0; i < 8; ++i) {
    Receive(gm.Announce(static_cast<std::uint16_t>(10 + i), 100), wall_.load());
    Advance(500 * kMs);
  }
  s = worker_->Snapshot();
  EXPECT_FALSE(s.synced);
  EXPECT_EQ(s.detail, "Announce received but no Sync/Follow_Up");
  EXPECT_FALSE(worker_->Now(gptp_now));
}

TEST_F(GptpWorkerTest, AFigureIsShownOnlyWhileItHolds) {
  // Locked to a grandmaster over a measured link, then one of the things
  // that end a figure: the neighbour delay once it stops counting, the offset
  // once no master is followed or the following starts over. Both stayed
  // shown, the delay of a link unanswered for minutes and the offset of a
  // grandmaster long gone.
  const GptpTestPeer gm(0x10);
  const GptpTestPeer better(0x08);
  struct Case {
    const char* what;
    std::uint8_t priority1;
    bool link_answered;  // the neighbour keeps answering the Pdelay_Req
    bool sync_goes_on;
    bool announce_goes_on;
    bool better_comes;
    bool delay_shown;
    bool offset_shown;
    const char* detail;
  };
  const Case cases[] = {
      {"nothing ends", 200, true, true, true, false, true, true, "synced"},
      {"the link goes unanswered", 200, false, true, true, false, false, true, "synced"},
      {"Sync stops", 200, true, false, true, false, true, false, "Announce received but no Sync/Follow_Up"},
      {"the grandmaster goes silent", 255, true, false, false, false, true, false, "no gPTP grandmaster heard"},
      {"the grandmaster goes silent, this port leads", 200, true, false, false, false, true, false, "grandmaster"},
      {"a better grandmaster takes over", 200, true, false, true, true, true, false, "acquiring"},
  };
  // The neighbour answers each Pdelay_Req the port has sent since the last look.
  const auto answer_new_request = [&] {
    const std::vector<FakeGptpSocket::Frame> requests = SentOfType(gptp::kPdelayReq);
    if (requests.empty()) return;
    const std::vector<std::uint8_t>& last = requests.back().bytes;
    AnswerPdelay(gm, static_cast<std::uint16_t>((last[44] << 8) | last[45]), wall_.load(), 8'000);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Start(c.priority1));
    worker_->RunOnce(0);
    AnswerPdelay(gm, LastPdelaySequence(), wall_.load(), 8'000);
    // Heard twice, then chosen at the next evaluation.
    Receive(gm.Announce(1, 100), wall_.load());
    Advance(kSecond);
    Receive(gm.Announce(2, 100), wall_.load());
    Advance(2 * kSecond);
    answer_new_request();
    std::uint16_t announce = 3, sync = 100;
    // Offsets that move, so that the servo's last error is not 0.
    for (int i = 1; i <= 9; ++i) {
      Receive(gm.Announce(announce++, 100), wall_.load());
      SyncFrom(gm, sync++, 123'456 + (i % 2) * 3'000);
      Advance(125 * kMs);
      answer_new_request();
    }
    GptpSnapshot s = worker_->Snapshot();
    ASSERT_TRUE(s.synced);
    ASSERT_EQ(s.neighbor_prop_delay_ns, 8'000);
    ASSERT_NE(s.offset_ns, 0);

    for (int step = 0; step < 40; ++step) {  // 5 s
      if (c.announce_goes_on && step % 8 == 0) Receive(gm.Announce(announce++, 100), wall_.load());
      if (c.better_comes && step % 8 == 4) Receive(better.Announce(announce++, 50), wall_.load());
      if (c.sync_goes_on) SyncFrom(gm, sync++, 123'456);
      Advance(125 * kMs);
      if (c.link_answered) answer_new_request();
    }
    s = worker_->Snapshot();
    EXPECT_EQ(s.detail, c.detail);
    EXPECT_EQ(s.neighbor_prop_delay_ns != 0, c.delay_shown) << s.neighbor_prop_delay_ns;
    EXPECT_EQ(s.as_capable, c.delay_shown);
    EXPECT_EQ(s.offset_ns != 0, c.offset_shown) << s.offset_ns;
    worker_->Stop();
  }
}

TEST_F(GptpWorkerTest, StrangersHeardOnceDoNotKeepTheGrandmasterOut) {
  // Sixteen senders heard once each, announcing a 64 s interval (so kept for
  // 192 s), fill the table. The grandmaster heard after them took no place:
  // its Announces were dropped and it was not followed for over three minutes.
  // It takes the place of the stranger heard longest ago instead.
  ASSERT_TRUE(Start(255));
  for (std::uint8_t i = 0; i < 16; ++i) {
    const GptpTestPeer stranger(static_cast<std::uint8_t>(0x40 + i));
    gptp::Header header = stranger.HeaderFor(1);
    header.log_message_interval = 6;
    gptp::AnnounceBody body;
    body.priority1 = 250;
    body.grandmaster_identity = stranger.clock;
    body.path_trace = {stranger.clock};
    Receive(stranger.Frame(gptp::BuildAnnounce(header, body)), wall_.load());
    Advance(10 * kMs);
  }
  Advance(kSecond);
  EXPECT_FALSE(log_.any("gPTP: following grandmaster")) << "no stranger qualified";
  const GptpTestPeer gm(0x10);
  HearGrandmaster(gm, 100);
  EXPECT_TRUE(log_.any("gPTP: following grandmaster 02-00-00-FF-FE-00-00-10"));
  EXPECT_EQ(worker_->Snapshot().grandmaster_identity, "02-00-00-FF-FE-00-00-10");
}

TEST_F(GptpWorkerTest, IgnoresLoopsOwnFramesAndAWorseGrandmaster) {
  const GptpTestPeer gm(0x10);
  const ClockIdentity ours = gptp::ClockIdentityFromMac(state_->mac);
  ASSERT_TRUE(Start(100));
  // Through a loop: our own identity on the path trace.
  Receive(gm.Announce(1, 50, {ours}), wall_.load());
  Advance(kSecond);
  Receive(gm.Announce(2, 50, {ours}), wall_.load());
  // Our own frames coming back.
  GptpTestPeer self(0x02);
  Receive(self.Announce(3, 1), wall_.load());
  Advance(kSecond);
  Receive(self.Announce(4, 1), wall_.load());
  // A worse grandmaster.
  const GptpTestPeer worse(0x30);
  Receive(worse.Announce(5, 150), wall_.load());
  Advance(500 * kMs);
  Receive(worse.Announce(6, 150), wall_.load());
  Advance(1500 * kMs);
  const GptpSnapshot s = worker_->Snapshot();
  EXPECT_TRUE(s.grandmaster) << s.grandmaster_identity;
  EXPECT_FALSE(log_.any("gPTP: following grandmaster"));
}

TEST_F(GptpWorkerTest, AStoppedPortShowsNoLinkNoGrandmasterAndNoLock) {
  // Locked to a grandmaster over a measured link, then stopped, then started
  // again on a socket that fails: neither shows the link, the grandmaster or
  // the offset of the run before (they stayed, as-capable beside enabled false).
  const GptpTestPeer gm(0x10);
  ASSERT_TRUE(Start(200));
  worker_->RunOnce(0);
  AnswerPdelay(gm, LastPdelaySequence(), wall_.load(), 8'000);
  HearGrandmaster(gm, 100);
  for (int i = 1; i <= 9; ++i) {
    Receive(gm.Announce(static_cast<std::uint16_t>(2 + i), 100), wall_.load());
    SyncFrom(gm, static_cast<std::uint16_t>(100 + i), 123'456);
    Advance(125 * kMs);
  }
  AnswerPdelay(gm, LastPdelaySequence(), wall_.load(), 8'000);
  GptpSnapshot s = worker_->Snapshot();
  ASSERT_TRUE(s.synced);
  ASSERT_TRUE(s.as_capable);
  ASSERT_EQ(s.grandmaster_identity, "02-00-00-FF-FE-00-00-10");

  struct Step {
    const char* what;
    bool start_fails;
    std::string detail;
  };
  const Step steps[] = {{"stopped", false, "stopped"},
                        {"a start that fails", true, "not started: " + state_->open_error}};
  for (const Step& step : steps) {
    if (step.start_fails) {
      state_->open_succeeds = false;
      GptpConfig config;
      config.interface_name = "veth-gptp";
      std::string error;
      EXPECT_FALSE(worker_->Start(config, error));
    } else {
      worker_->Stop();
    }
    s = worker_->Snapshot();
    EXPECT_FALSE(s.enabled) << step.what;
    EXPECT_FALSE(s.synced) << step.what;
    EXPECT_FALSE(s.as_capable) << step.what;
    EXPECT_FALSE(s.grandmaster) << step.what;
    EXPECT_EQ(s.grandmaster_identity, "") << step.what;
    EXPECT_EQ(s.offset_ns, 0) << step.what;
    EXPECT_EQ(s.neighbor_prop_delay_ns, 0) << step.what;
    EXPECT_EQ(s.detail, step.detail) << step.what;
    std::int64_t gptp_now = 0;
    EXPECT_FALSE(worker_->Now(gptp_now)) << step.what;
  }
}

TEST_F(GptpWorkerTest, MeasuresTheLinkDelayAndReportsAsCapable) {
  const GptpTestPeer peer(0x10);
  ASSERT_TRUE(Start(255));
  worker_->RunOnce(0);

  struct Case {
    const char* name;
    std::int64_t measured;
    std::int64_t expected;  // the smoothed delay afterwards
    bool as_capable;
  };
  const std::vector<Case> cases = {
      {"first sample taken whole", 8'000, 8'000, true},
      {"smoothed (8000 + 7 x 8000) / 8", 16'000, 9'000, true},
      {"one answer 9 ms late: held back, the link has not changed", 9'000'000, 9'000, true},
      {"on time again: smoothed", 9'000, 9'000, true},
      {"negative: discarded", -5'000, 9'000, true},
      {"above 10 ms: discarded", 10'000'001, 9'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t t1 = wall_.load();
    const std::uint16_t sequence = LastPdelaySequence();
    AnswerPdelay(peer, sequence, t1, c.measured);
    const GptpSnapshot s = worker_->Snapshot();
    EXPECT_EQ(s.neighbor_prop_delay_ns, c.expected);
    EXPECT_EQ(s.as_capable, c.as_capable);
    Advance(kSecond);
  }
  // A response to an older request, or to another port, is not taken.
  const std::uint16_t current = LastPdelaySequence();
  AnswerPdelay(peer, static_cast<std::uint16_t>(current - 1), wall_.load(), 2'000);
  EXPECT_EQ(worker_->Snapshot().neighbor_prop_delay_ns, 9'000);
  // Two responders to one request (a link that is no point-to-point one):
  // the second answer is not taken, nor a Follow_Up from a port other than
  // the responder's; answered twice before either Follow_Up, nothing is.
  // Before, a later answer overwrote the earlier one, mixing two links'
  // times into one delay.
  const GptpTestPeer second(0x11);
  Advance(kSecond);
  {
    const std::uint16_t sequence = LastPdelaySequence();
    const PortIdentity ours = gptp::PortIdentityOf(gptp::ClockIdentityFromMac(state_->mac), 1);
    const std::int64_t t1 = wall_.load();
    Receive(peer.Frame(gptp::BuildPdelayResp(peer.HeaderFor(sequence), gptp::Timestamp::FromNanoseconds(t1), ours)),
            t1 + 16'000);
    Receive(second.Frame(gptp::BuildPdelayRespFollowUp(second.HeaderFor(sequence),
                                                       gptp::Timestamp::FromNanoseconds(t1), ours)),
            t1 + 17'000);
    EXPECT_EQ(worker_->Snapshot().neighbor_prop_delay_ns, 9'000) << "a Follow_Up from another port";
  }
  Advance(kSecond);
  {
    const std::uint16_t sequence = LastPdelaySequence();
    const std::int64_t t1 = wall_.load();
    AnswerPdelay(peer, sequence, t1, 1'000);
    AnswerPdelay(second, sequence, t1, 90'000);
    // The first answer alone, taken whole: the earlier delay is over 4 s old.
    EXPECT_EQ(worker_->Snapshot().neighbor_prop_delay_ns, 1'000) << "the first answer, once";
  }
  Advance(kSecond);
  {
    const std::uint16_t sequence = LastPdelaySequence();
    const std::int64_t t1 = wall_.load();
    const PortIdentity ours = gptp::PortIdentityOf(gptp::ClockIdentityFromMac(state_->mac), 1);
    // Both Pdelay_Resp first, then both Follow_Ups: nothing is measured.
    Receive(peer.Frame(gptp::BuildPdelayResp(peer.HeaderFor(sequence), gptp::Timestamp::FromNanoseconds(t1), ours)),
            t1 + 100'000);
    Receive(second.Frame(gptp::BuildPdelayResp(second.HeaderFor(sequence), gptp::Timestamp::FromNanoseconds(t1), ours)),
            t1 + 100'000);
    const std::int64_t before = worker_->Snapshot().neighbor_prop_delay_ns;
    Receive(peer.Frame(gptp::BuildPdelayRespFollowUp(peer.HeaderFor(sequence), gptp::Timestamp::FromNanoseconds(t1),
                                                     ours)),
            t1 + 100'000);
    Receive(second.Frame(gptp::BuildPdelayRespFollowUp(second.HeaderFor(sequence),
                                                       gptp::Timestamp::FromNanoseconds(t1), ours)),
            t1 + 100'000);
    EXPECT_EQ(worker_->Snapshot().neighbor_prop_delay_ns, before) << "answered twice";
  }

  // Beyond the software-timestamp limit: measured, but not as-capable; back
  // within it, as-capable again.
  struct Phase {
    std::int64_t measured;
    bool as_capable;
  };
  for (const Phase& phase : {Phase{150'000, false}, Phase{8'000, true}}) {
    for (int i = 0; i < 40; ++i) {
      Advance(kSecond);
      AnswerPdelay(peer, LastPdelaySequence(), wall_.load(), phase.measured);
    }
    EXPECT_EQ(worker_->Snapshot().as_capable, phase.as_capable) << worker_->Snapshot().neighbor_prop_delay_ns;
  }
  // A link without carrier is no neighbour to be capable with, at once (no
  // failed receive tells of it); back, the port starts again and is capable
  // once the delay is measured anew.
  {
    std::lock_guard hold(state_->lock);
    state_->link_up = false;
  }
  Advance(GptpWorker::kLinkCheckIntervalNs);
  EXPECT_FALSE(worker_->Snapshot().as_capable);
  EXPECT_EQ(worker_->Snapshot().neighbor_prop_delay_ns, 0);
  EXPECT_EQ(worker_->Snapshot().detail, "interface 'veth-gptp' is down");
  {
    std::lock_guard hold(state_->lock);
    state_->link_up = true;
  }
  Advance(GptpWorker::kLinkCheckIntervalNs);
  EXPECT_EQ(worker_->Snapshot().detail, "starting");
  EXPECT_FALSE(worker_->Snapshot().as_capable);
  Advance(kSecond);
  AnswerPdelay(peer, LastPdelaySequence(), wall_.load(), 8'000);
  EXPECT_TRUE(worker_->Snapshot().as_capable);
  EXPECT_EQ(worker_->Snapshot().neighbor_prop_delay_ns, 8'000);
  // Unanswered for more than 4 s: the delay stops counting.
  for (int i = 0; i < 4; ++i) Advance(kSecond);
  EXPECT_TRUE(worker_->Snapshot().as_capable) << "4 s are not yet more than 4 s";
  Advance(kSecond);
  EXPECT_FALSE(worker_->Snapshot().as_capable);
}

TEST_F(GptpWorkerTest, AnswersPeerDelayRequestsTaggedOrNot) {
  const GptpTestPeer peer(0x10);
  ASSERT_TRUE(Start(255));
  worker_->RunOnce(0);
  state_->TakeSent();
  for (const bool vlan : {false, true}) {
    SCOPED_TRACE(vlan ? "VLAN-tagged" : "untagged");
    gptp::Header request = peer.HeaderFor(77, 9);
    const std::int64_t receipt = wall_.load() - 30'000;
    Receive(peer.Frame(gptp::BuildPdelayReq(request), vlan), receipt);
    const std::vector<FakeGptpSocket::Frame> sent = state_->TakeSent();
    ASSERT_EQ(sent.size(), 2u);
    const std::uint8_t* resp = sent[0].bytes.data() + 14;
    const std::size_t resp_length = sent[0].bytes.size() - 14;
    const auto h = gptp::ParseHeader(resp, resp_length);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->message_type, gptp::kPdelayResp);
    EXPECT_EQ(h->sequence_id, 77);
    EXPECT_EQ(h->domain, 9);
    EXPECT_EQ(h->log_message_interval, 0x7F);
    EXPECT_EQ(gptp::ParseTimestampAt(resp, resp_length, 34)->ToNanoseconds(), receipt);
    EXPECT_EQ(gptp::ParsePortIdentityAt(resp, resp_length, 44), peer.port);
    const std::uint8_t* follow = sent[1].bytes.data() + 14;
    const std::size_t follow_length = sent[1].bytes.size() - 14;
    EXPECT_EQ(gptp::ParseHeader(follow, follow_length)->message_type, gptp::kPdelayRespFollowUp);
    EXPECT_EQ(gptp::ParseTimestampAt(follow, follow_length, 34)->ToNanoseconds(), sent[0].time_ns)
        << "the response's own send time";
  }
  // Not gPTP (transport specific 0) or another ethertype: no answer.
  std::vector<std::uint8_t> ieee1588 = peer.Frame(gptp::BuildPdelayReq(peer.HeaderFor(1)));
  ieee1588[14] &= 0x0F;
  Receive(ieee1588, wall_.load());
  std::vector<std::uint8_t> other = peer.Frame(gptp::BuildPdelayReq(peer.HeaderFor(1)));
  other[12] = 0x22;
  other[13] = 0xF0;
  Receive(other, wall_.load());
  const std::vector<std::uint8_t> whole = peer.Frame(gptp::BuildPdelayReq(peer.HeaderFor(1)));
  Receive(std::vector<std::uint8_t>(whole.begin(), whole.begin() + 40), wall_.load());  // cut short
  EXPECT_TRUE(state_->TakeSent().empty());
}

TEST_F(GptpWorkerTest, ThreadReportsReceiveErrorsAndStops) {
  GptpWorker::Clocks clocks{[this] { return steady_.load(); }, [this] { return wall_.load(); },
                            [this] { return wall_.load(); }};
  GptpWorker threaded([this] { return std::make_unique<FakeGptpSocket>(state_); }, clocks, true);
  GptpConfig config;
  config.interface_name = "veth-gptp";
  std::string error;
  ASSERT_TRUE(threaded.Start(config, error));
  EXPECT_TRUE(threaded.Running());
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return !state_->TakeSent().empty(); }, std::chrono::seconds(10)))
      << "the thread sends the first Pdelay_Req";
  {
    std::lock_guard hold(state_->lock);
    state_->receive_fails = true;
  }
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] { return threaded.Snapshot().detail == "receive failed: fake receive error"; }, std::chrono::seconds(10)));
  threaded.Stop();
  EXPECT_FALSE(threaded.Running());
  EXPECT_FALSE(threaded.Snapshot().enabled);
  EXPECT_FALSE(state_->open) << "the socket is closed";
  std::int64_t now = 0;
  EXPECT_FALSE(threaded.Now(now));
}

// A receive that failed as the link went away is the port's state while the
// link is gone, and not once it is back; an interface removed and made again under its name (a
// VLAN, USB or virtual interface) is another one, which the port opens anew
// and runs on, starting again. The port's thread is the test's (RunOnce), in
// namespace b, on an injected steady clock.
TEST(GptpWorkerLinkTest, APortWhoseInterfaceIsMadeAgainRunsOnItAgain) {
  NetworkNamespacePair net;
  if (!net.Available()) GTEST_SKIP() << net.WhyNot();
  std::string reason;
  if (!RawEthernetSocket::Supported(&reason)) GTEST_SKIP() << reason;
  std::atomic<std::int64_t> steady{kSecond};
  GptpWorker::Clocks clocks;
  clocks.steady_ns = [&] { return steady.load(); };
  GptpWorker worker([] { return std::make_unique<GptpRawSocket>(); }, clocks, false);
  RawEthernetSocket peer;
  std::string error;
  const auto open_peer = [&] {
    ASSERT_TRUE(net.EnterA());
    ASSERT_TRUE(peer.Open(NetworkNamespacePair::kLinkA, gptp::kEthertype, error)) << error;
    ASSERT_TRUE(peer.AddMulticast(gptp::kMulticastMac));
    ASSERT_TRUE(net.EnterB());
  };
  // A second on, a pass of the port, and what the peer hears: the
  // Pdelay_Req the port sends each second.
  const auto peer_hears_pdelay = [&] {
    std::vector<std::uint8_t> frame(2048);
    for (int pass = 0; pass < 20; ++pass) {
      steady += GptpWorker::kPdelayIntervalNs;
      worker.RunOnce(10);
      const int n = peer.Receive(frame.data(), frame.size(), nullptr, 50);
      if (n > 15 && (frame[14] & 0x0F) == gptp::kPdelayReq) return true;
    }
    return false;
  };
  const auto failed = [&] { return worker.Snapshot().detail.starts_with("receive failed"); };
  open_peer();
  GptpConfig config;
  config.interface_name = NetworkNamespacePair::kLinkB;
  ASSERT_TRUE(worker.Start(config, error)) << error;
  ASSERT_TRUE(peer_hears_pdelay());

  ASSERT_TRUE(net.RemoveLink());
  for (int pass = 0; pass < 50 && !failed(); ++pass) {
    steady += GptpWorker::kPdelayIntervalNs;
    worker.RunOnce(10);
  }
  EXPECT_TRUE(failed()) << worker.Snapshot().detail;
  // The master choice goes on while the link is gone (its evaluations come
  // every 500 ms): the port still says its frames cannot come and go.
  for (int pass = 0; pass < 5; ++pass) {
    steady += GptpWorker::kPdelayIntervalNs;
    worker.RunOnce(10);
  }
  EXPECT_TRUE(failed()) << worker.Snapshot().detail;
  ASSERT_TRUE(net.RemakeLink());
  open_peer();
  EXPECT_TRUE(peer_hears_pdelay());
  EXPECT_FALSE(failed()) << worker.Snapshot().detail;
  EXPECT_TRUE(worker.Running());
  worker.Stop();
  net.Leave();
}

}  // namespace gptp_worker_test
