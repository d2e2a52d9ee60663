// The user agent's media without a SIP peer: telephone-event packets, the
// sending thread's pacing on an injected PTP clock, received events and
// audio filtered by source and negotiated payload number, send channels, and
// the caller allow list.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "audio/AudioFormatConverter.h"
#include "sip/SipUserAgent.h"
#include "config/AudioTuning.h"
#include "config/SipAccountConfig.h"
#include "support/CapturingLogSink.h"
#include "timing/FakePtpClockSource.h"
#include "timing/PtpWorker.h"
#include "timing/RtpTimestamp.h"

namespace sip_user_agent_test {

using namespace std::chrono_literals;

sockaddr_storage Endpoint(const char* address, std::uint16_t port) {
  sockaddr_storage storage{};
  auto* in = reinterpret_cast<sockaddr_in*>(&storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  inet_pton(AF_INET, address, &in->sin_addr);
  return storage;
}

SipAccountConfig Account(const std::string& user = "alice") {
  SipAccountConfig account;
  account.session_id = 5;
  account.username = user;
  account.password = "secret";
  account.domain = "example.test";
  return account;
}

// One RTP packet the agent sent, as the peer would parse it.
struct Sent {
  bool marker;
  int payload_type;
  std::uint32_t timestamp;
  std::vector<std::uint8_t> payload;
};

// An agent whose packets go to a list instead of a socket.
class CapturedAgent {
 public:
  explicit CapturedAgent(std::uint8_t opus = 96, std::uint8_t events = 101, std::uint32_t frames = 960,
                         std::uint32_t event_rate = 48000)
      : agent(Account(), nullptr) {
    agent.SetNegotiatedForTesting(Endpoint("127.0.0.1", 40000), opus, events, frames, event_rate);
    agent.SetPacketSinkForTesting([this](const std::uint8_t* p, std::size_t n, const sockaddr_storage& to) {
      std::lock_guard hold(mutex);
      last_to = to;
      packets.push_back({(p[1] & 0x80) != 0, p[1] & 0x7F,
                         (std::uint32_t{p[4]} << 24) | (std::uint32_t{p[5]} << 16) | (std::uint32_t{p[6]} << 8) | p[7],
                         std::vector<std::uint8_t>(p + 12, p + n)});
    });
  }
  ~CapturedAgent() { agent.StopSendingForTesting(); }

  std::vector<Sent> Packets(int payload_type) {
    std::lock_guard hold(mutex);
    std::vector<Sent> out;
    for (const Sent& s : packets)
      if (s.payload_type == payload_type) out.push_back(s);
    return out;
  }
  std::size_t Count(int payload_type) { return Packets(payload_type).size(); }
  bool WaitFor(int payload_type, std::size_t count, std::chrono::milliseconds limit = 3s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Count(payload_type) >= count) return true;
      std::this_thread::sleep_for(1ms);
    }
    return Count(payload_type) >= count;
  }
  // Lets the sending thread run a few wake-ups on the frozen clock.
  static void Settle() { std::this_thread::sleep_for(30ms); }

  std::size_t Total() {
    std::lock_guard hold(mutex);
    return packets.size();
  }
  std::uint16_t LastPort() {
    std::lock_guard hold(mutex);
    return ntohs(reinterpret_cast<const sockaddr_in&>(last_to).sin_port);
  }

  SipUserAgent agent;
  std::mutex mutex;
  std::vector<Sent> packets;
  sockaddr_storage last_to{};
};

std::uint32_t Duration(const Sent& s) { return (std::uint32_t{s.payload[2]} << 8) | s.payload[3]; }

TEST(SipUserAgentTest, TelephoneEventPacketsGrowThenEndThreeTimes) {
  struct Case {
    std::uint32_t frames;
    std::vector<std::uint32_t> durations;
  };
  for (const Case& c : {Case{960, {960, 1920, 2880, 2880, 2880, 2880}}, Case{480, {480, 960, 1440, 1440, 1440, 1440}}}) {
    for (int k = 0; k < SipUserAgent::kEventPackets; ++k) {
      const auto payload = SipUserAgent::TelephoneEventPayload(5, k, c.frames);
      EXPECT_EQ(payload[0], 5);
      EXPECT_EQ(payload[1], k < 3 ? 0x0A : 0x8A) << "k " << k;
      EXPECT_EQ((std::uint32_t{payload[2]} << 8) | payload[3], c.durations[k]) << "frames " << c.frames << " k " << k;
    }
  }
}

TEST(SipUserAgentTest, DtmfKeysAndEventCodes) {
  const std::string keys = "0123456789*#ABCD";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(SipUserAgent::DtmfEventOf(keys[i]), static_cast<std::uint8_t>(i));
    EXPECT_EQ(SipUserAgent::DtmfKeyOf(static_cast<std::uint8_t>(i)), keys[i]);
  }
  EXPECT_EQ(SipUserAgent::DtmfEventOf('b'), 13);
  for (char bad : {'e', 'E', 'x', ' ', '\0'}) EXPECT_FALSE(SipUserAgent::DtmfEventOf(bad)) << int{bad};
  EXPECT_EQ(SipUserAgent::DtmfKeyOf(20), '?');
}

TEST(SipUserAgentTest, AllowListMatchesWholeUrisUsersAndTrailingDigits) {
  struct Case {
    std::vector<std::string> list;
    std::string caller;
    bool admitted;
  };
  const Case cases[] = {
      {{}, "sip:bob@example.test", false},
      {{"<SIP:Bob@Example.Test>"}, "sip:bob@example.test", true},
      {{"bob"}, "sip:BOB@elsewhere.test", true},
      {{"bob"}, "sip:carol@example.test", false},
      {{"sip:34@a.test"}, "sip:+134@b.test", true},
      {{"12345678"}, "sip:5678@b.test", false},
      {{"sip:3a4@a.test"}, "sip:34@b.test", false},
      {{"", "sips:carol@x"}, "sip:carol@y", true},
      {{"sip:@host"}, "sip:anyone@host", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SipUserAgent::CallerMatchesAllowList(c.list, c.caller), c.admitted) << c.caller;
}

TEST(SipUserAgentTest, TargetIsTheLastPacketBoundaryLessThePlayoutDelay) {
  // 10 s + 30 ms at 48 kHz is index 481440; the boundary 480960; a 25 ms delay is two packets.
  EXPECT_EQ(SipUserAgent::TargetTimestamp(10, 30'000'000, 48000, 960, 0), 480960u);
  EXPECT_EQ(SipUserAgent::TargetTimestamp(10, 30'000'000, 48000, 960, 25), 480960u - 1920u);
  EXPECT_EQ(SipUserAgent::TargetTimestamp(10, 30'000'000, 48000, 960, -5), 480960u);
  EXPECT_EQ(SipUserAgent::TargetTimestamp(10, 30'000'000, 48000, 480, 10), 481440u - 480u);
}

TEST(SipUserAgentTest, SendingThreadCatchesUpAfterAStepAndResyncsAfterALargeOne) {
  orvex::FakePtpClockSource clock;
  orvex::testing::CapturingLogSink log;
  CapturedAgent captured(111, 100);
  captured.agent.StartSendingForTesting();
  // The thread's first wake-up sends the packet that is due, then nothing while the clock stands.
  ASSERT_TRUE(captured.WaitFor(111, 1));
  CapturedAgent::Settle();
  const std::size_t start = captured.Count(111);
  EXPECT_EQ(start, 1u);

  // One second: the 50 packets that fell due, at once, in timestamp order.
  clock.AdvanceSeconds(1.0);
  ASSERT_TRUE(captured.WaitFor(111, start + 50));
  CapturedAgent::Settle();
  const auto audio = captured.Packets(111);
  ASSERT_EQ(audio.size(), start + 50);
  for (std::size_t i = 1; i < audio.size(); ++i) EXPECT_EQ(audio[i].timestamp - audio[i - 1].timestamp, 960u);
  EXPECT_FALSE(log.any("Sending clock off PTP"));

  // Three seconds: beyond 100 packets, one warning and sending goes on from the new time.
  clock.AdvanceSeconds(3.0);
  ASSERT_TRUE(captured.WaitFor(111, start + 51));
  CapturedAgent::Settle();
  EXPECT_EQ(captured.Count(111), start + 51);
  const auto warnings = log.matching("Sending clock off PTP by 14");
  ASSERT_EQ(warnings.size(), 1u) << (log.matching("Sending clock").empty() ? "" : log.matching("Sending clock")[0]);
  EXPECT_NE(warnings[0].find("frames, resyncing"), std::string::npos);
  EXPECT_EQ(captured.Count(96), 0u) << "audio went out with the offer's number, not the negotiated one";
}

TEST(SipUserAgentTest, QueuedKeysGoOutAsSixEventPacketsEachWithTheNegotiatedNumber) {
  struct Case {
    std::uint32_t frames;
    std::uint32_t event_rate;
    std::vector<std::uint32_t> durations;
  };
  for (const Case& c : {Case{960, 48000, {960, 1920, 2880, 2880, 2880, 2880}},
                        Case{480, 48000, {480, 960, 1440, 1440, 1440, 1440}},
                        Case{960, 8000, {160, 320, 480, 480, 480, 480}}}) {
    orvex::FakePtpClockSource clock;
    CapturedAgent captured(96, 100, c.frames, c.event_rate);
    EXPECT_FALSE(captured.agent.sendDtmf('5')) << "no call: refused";
    captured.agent.StartSendingForTesting();
    ASSERT_TRUE(captured.WaitFor(96, 1));
    ASSERT_TRUE(captured.agent.sendDtmf('1'));
    ASSERT_TRUE(captured.agent.sendDtmf('2'));
    EXPECT_FALSE(captured.agent.sendDtmf('e'));
    clock.AdvanceSeconds(0.5);
    ASSERT_TRUE(captured.WaitFor(100, 12));
    const auto events = captured.Packets(100);
    const auto audio = captured.Packets(96);
    ASSERT_EQ(events.size(), 12u);
    for (int key = 0; key < 2; ++key) {
      for (int k = 0; k < 6; ++k) {
        const Sent& e = events[key * 6 + k];
        EXPECT_EQ(e.payload[0], key + 1);
        EXPECT_EQ(e.marker, k == 0);
        EXPECT_EQ(e.timestamp, events[key * 6].timestamp);
        EXPECT_EQ(Duration(e), c.durations[k]) << "frames " << c.frames << " rate " << c.event_rate << " k " << k;
        EXPECT_EQ((e.payload[1] & 0x80) != 0, k >= 3);
      }
    }
    // The second key starts with the audio packet after the first key's sixth.
    EXPECT_EQ(events[6].timestamp - events[0].timestamp, 6 * c.frames);
    EXPECT_GE(audio.size(), 12u);
    EXPECT_EQ(captured.Count(101), 0u);
  }
}

TEST(SipUserAgentTest, ReceivedPacketsCountOnlyFromTheRemoteWithNegotiatedNumbers) {
  orvex::FakePtpClockSource clock;
  SipUserAgent agent(Account(), nullptr);
  agent.SetNegotiatedForTesting(Endpoint("127.0.0.1", 40000), 111, 100, 960);
  std::vector<std::pair<char, std::uint32_t>> reported;
  agent.setDtmfCallback([&](std::uint32_t, char key, std::uint32_t ms) { reported.emplace_back(key, ms); });
  const auto event = [&](const sockaddr_storage& from, std::uint8_t pt, std::uint8_t code, std::uint32_t ts,
                         std::uint16_t seq) {
    const std::uint8_t payload[4] = {code, 0x8A, 0x12, 0xC0};  // ended, 4800 samples
    agent.HandleRtp(from, false, pt, seq, ts, payload, sizeof(payload));
  };
  const auto remote = Endpoint("127.0.0.1", 40000);
  struct Case {
    sockaddr_storage from;
    std::uint8_t pt;
  };
  // From another address or port, or in a number the peer did not negotiate: nothing.
  for (const Case& c : {Case{Endpoint("127.0.0.2", 40000), 100}, Case{Endpoint("127.0.0.1", 40001), 100},
                        Case{remote, 101}, Case{remote, 96}})
    event(c.from, c.pt, 3, 1000, 1);
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(agent.drop_counters().foreign_source.load(), 2u);
  EXPECT_EQ(agent.drop_counters().foreign_payload.load(), 2u);

  // The three end packets of one event: one report of 100 ms; an unknown code is '?'.
  for (std::uint16_t seq = 10; seq < 13; ++seq) event(remote, 100, 7, 2000, seq);
  event(remote, 100, 20, 3000, 13);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0], std::make_pair('7', 100u));
  EXPECT_EQ(reported[1].first, '?');

  // Events on an 8 kHz clock: 800 samples are 100 ms.
  agent.SetNegotiatedForTesting(remote, 111, 100, 960, 8000);
  const std::uint8_t narrow[4] = {9, 0x8A, 0x03, 0x20};
  agent.HandleRtp(remote, false, 100, 20, 4000, narrow, sizeof(narrow));
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[2], std::make_pair('9', 100u));
}

// The sender check: the SDP's address is always the peer; while it has sent
// nothing, the first source of the negotiated Opus number becomes the peer
// once (symmetric RTP), both for what the call hears and where it sends.
// Everything else is counted and logged once.
TEST(SipUserAgentTest, SilentSdpAddressLatchesOnceOntoTheFirstOpusSource) {
  orvex::FakePtpClockSource clock;
  orvex::testing::CapturingLogSink log;
  const auto sdp = Endpoint("127.0.0.1", 40000);
  const auto nat = Endpoint("192.0.2.7", 61000);
  const auto intruder = Endpoint("192.0.2.8", 61002);
  const std::uint8_t bytes[4] = {0x08, 0x0A, 0x12, 0xC0};
  struct Step {
    const char* what;
    sockaddr_storage from;
    std::uint8_t pt;
    bool taken;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint16_t sends_to;
    int latches;
    std::uint64_t foreign_sources;
  };
  const Case cases[] = {
      {"the SDP's address speaks first",
       {{"from the SDP", sdp, 111, true}, {"another source later", nat, 111, false},
        {"and again", nat, 111, false}, {"the SDP again", sdp, 111, true}},
       40000, 0, 2},
      {"a NAT'd peer",
       {{"an event from elsewhere latches nothing", nat, 100, false}, {"a foreign number", nat, 96, false},
        {"Opus from the NAT address latches", nat, 111, true}, {"and stays", nat, 111, true},
        {"a second source does not", intruder, 111, false}, {"the SDP's address still counts", sdp, 111, true},
        {"events from the latched source", nat, 100, true}},
       61000, 1, 3},
  };
  for (const Case& c : cases) {
    log.clear();
    CapturedAgent captured(111, 100);
    SipUserAgent& agent = captured.agent;
    std::uint16_t seq = 0;
    for (const Step& s : c.steps) {
      const auto dropped = agent.drop_counters().foreign_source.load();
      agent.HandleRtp(s.from, false, s.pt, seq, 960u * seq, bytes, sizeof(bytes));
      ++seq;
      const bool taken = agent.drop_counters().foreign_source.load() == dropped;
      EXPECT_EQ(taken, s.taken) << c.name << ": " << s.what;
    }
    EXPECT_EQ(log.matching("latched onto").size(), static_cast<std::size_t>(c.latches)) << c.name;
    if (c.latches == 1) {
      EXPECT_EQ(log.matching("latched onto 192.0.2.7:61000").size(), 1u) << c.name;
    }
    EXPECT_EQ(log.matching("not the call's peer").size(), 1u) << c.name << ": a foreign sender is logged once";
    EXPECT_EQ(agent.drop_counters().foreign_source.load(), c.foreign_sources) << c.name;
    EXPECT_EQ(agent.drop_counters().total(), c.foreign_sources) << c.name;
    captured.agent.StartSendingForTesting();
    ASSERT_TRUE(captured.WaitFor(111, 1)) << c.name;
    EXPECT_EQ(captured.LastPort(), c.sends_to) << c.name << ": the call sends where its peer is";
    captured.agent.StopSendingForTesting();
  }
}

// The call's peer chooses what it sends: audio that does not decode, or
// decodes to another length than 20 ms, is logged once a call and otherwise
// only counted, however many such packets come.
TEST(SipUserAgentTest, AudioThatDoesNotDecodeIsLoggedOnceACallAndCounted) {
  orvex::FakePtpClockSource clock;
  orvex::testing::CapturingLogSink log;
  AudioChannelManager pool(nullptr);
  AudioChannel* receive = pool.ClaimChannel(MakeEntityKey(5, kEntityTypeSipChannel), 0, 48000, 4, 3, 0);
  ASSERT_NE(receive, nullptr);
  const auto remote = Endpoint("127.0.0.1", 40000);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;  // sent 50 times
    const char* line;
    std::uint64_t undecodable;
  };
  const Case cases[] = {
      {"not Opus (a code 3 packet of no frames)", {0x03, 0x00}, "Failed to decode Opus audio", 50},
      {"10 ms frames", {0xF0}, "Opus decoded 480 frames, expected 960", 0},
  };
  for (const Case& c : cases) {
    log.clear();
    SipUserAgent agent(Account(), nullptr);
    agent.SetNegotiatedForTesting(remote, 111, 100, 960);
    agent.add_receive_channel(receive);
    for (std::uint16_t seq = 0; seq < 50; ++seq)
      agent.HandleRtp(remote, false, 111, seq, 960u * seq, c.payload.data(), c.payload.size());
    EXPECT_EQ(log.matching(c.line).size(), 1u) << c.name;
    EXPECT_LE(log.matching("Opus decoding failed").size(), 1u) << c.name << ": the decoder's own line too";
    EXPECT_EQ(agent.drop_counters().undecodable.load(), c.undecodable) << c.name;
    EXPECT_EQ(agent.drop_counters().total(), c.undecodable) << c.name;
    agent.release_receive_channels();
  }
}

// Opus packets run from 2.5 to 120 ms; a peer may send any of them whatever
// packet time the call itself sends, and each is heard in the receive channel.
TEST(SipUserAgentTest, OpusPacketsOfEveryLengthAreHeard) {
  orvex::FakePtpClockSource clock;
  AudioChannelManager pool(nullptr);
  const auto remote = Endpoint("127.0.0.1", 40000);
  for (const std::uint32_t frames : {480u, 960u, 1920u, 2880u, 5760u}) {
    AudioChannel* receive = pool.ClaimChannel(MakeEntityKey(frames, kEntityTypeSipChannel), 0, 48000, 4, 3, 0);
    ASSERT_NE(receive, nullptr);
    SipUserAgent agent(Account(), nullptr);
    agent.SetNegotiatedForTesting(remote, 111, 100, 960);
    agent.add_receive_channel(receive);
    AudioFormatConverter encoder(48000, 1, false);
    std::vector<float> tone(frames);
    for (std::uint32_t i = 0; i < frames; ++i) tone[i] = 0.5f * std::sin(static_cast<float>(i) * 0.06f);
    std::vector<std::uint8_t> packet(4000);
    const std::size_t bytes = encoder.ConvertToOpus(tone.data(), packet.data(), frames);
    ASSERT_GT(bytes, 0u) << frames;
    for (std::uint16_t seq = 0; seq < 3; ++seq)
      agent.HandleRtp(remote, false, 111, seq, frames * seq, packet.data(), bytes);
    EXPECT_EQ(agent.drop_counters().undecodable.load(), 0u) << frames << " frames";
    EXPECT_EQ(receive->get_activity(), 1) << frames << " frames: nothing reached the receive channel";
    agent.release_receive_channels();
  }
}

// A peer that restarts its stream mid-call (a new SSRC, as after a media
// switch in a PBX) starts new sequence numbers and timestamps: the call places
// the new stream afresh instead of dropping it as late or early, and a
// timestamp that wraps within one stream is placed as the next packet.
TEST(SipUserAgentTest, ANewSourceInTheCallIsPlacedAfreshAndWrappingTimestampsAreNot) {
  AudioChannelManager pool(nullptr);
  const auto remote = Endpoint("127.0.0.1", 40000);
  AudioFormatConverter encoder(48000, 1, false);
  std::vector<float> tone(960);
  for (std::uint32_t i = 0; i < 960; ++i) tone[i] = 0.5f * std::sin(static_cast<float>(i) * 0.06f);
  std::vector<std::uint8_t> packet(4000);
  const std::size_t bytes = encoder.ConvertToOpus(tone.data(), packet.data(), 960);
  ASSERT_GT(bytes, 0u);
  struct Stream {
    std::uint32_t ssrc;
    std::uint16_t first_sequence;
    std::uint32_t first_timestamp;
  };
  struct Case {
    const char* name;
    std::vector<Stream> streams;  // 20 packets each, 20 ms apart
    bool from_now = false;        // first timestamps count from the media clock's index
  };
  const Case cases[] = {
      {"one stream whose timestamps wrap", {{7, 65530, 0xFFFFFFFFu - 960u * 9}}},
      {"a new source with its own numbers", {{7, 100, 1000}, {8, 40000, 3000000000u}}},
      {"a new source whose numbers run on", {{7, 100, 1000}, {8, 120, 1000 + 960u * 20}}},
      {"a stream as far behind the media clock as 32 bits tell", {{7, 100, 0x80000001u}}, true},
      {"a stream just ahead of the media clock", {{7, 100, 0x7FFFFFFFu}}, true},
  };
  std::uint32_t entity = 100;
  for (const Case& c : cases) {
    orvex::FakePtpClockSource clock;
    AudioChannel* receive = pool.ClaimChannel(MakeEntityKey(entity++, kEntityTypeSipChannel), 0, 48000, 4, 3, 0);
    ASSERT_NE(receive, nullptr);
    SipUserAgent agent(Account(), nullptr);
    agent.SetNegotiatedForTesting(remote, 111, 100, 960);
    agent.add_receive_channel(receive);
    const std::uint32_t base = c.from_now ? orvex::MediaClockIndex(PtpWorker::GetPtpTime(), 48000) : 0;
    for (const Stream& s : c.streams) {
      for (std::uint16_t k = 0; k < 20; ++k) {
        agent.HandleRtp(remote, false, 111, static_cast<std::uint16_t>(s.first_sequence + k),
                        base + s.first_timestamp + 960u * k, packet.data(), bytes, s.ssrc);
        clock.Advance(20'000'000);
      }
    }
    const auto counters = agent.receive_statistics().counters();
    EXPECT_EQ(counters.late, 0) << c.name;
    EXPECT_EQ(counters.early, 0) << c.name;
    EXPECT_EQ(counters.duplicated, 0) << c.name;
    EXPECT_EQ(counters.lost, 0) << c.name;
    EXPECT_EQ(counters.resyncs, 0) << c.name << ": a new source is a new stream, not a resync of the old one";
    EXPECT_EQ(counters.rx, static_cast<std::int64_t>(20 * c.streams.size())) << c.name;
    agent.release_receive_channels();
  }
}

// A peer sending a key keeps its audio going and puts a telephone-event
// packet after each audio packet, in the same numbers: the call hears every
// audio packet, none taken for lost and silenced by the one after it.
TEST(SipUserAgentTest, AudioBesideTelephoneEventsIsHeardWhole) {
  AudioChannelManager pool(nullptr);
  const auto remote = Endpoint("127.0.0.1", 40000);
  AudioFormatConverter encoder(48000, 1, false);
  std::vector<float> tone(960);
  for (std::uint32_t i = 0; i < 960; ++i) tone[i] = 0.5f * std::sin(static_cast<float>(i) * 0.06f);
  std::vector<std::uint8_t> packet(4000);
  const std::size_t bytes = encoder.ConvertToOpus(tone.data(), packet.data(), 960);
  ASSERT_GT(bytes, 0u);
  std::size_t heard[2] = {};
  for (const bool events : {false, true}) {
    orvex::FakePtpClockSource clock;
    AudioChannel* receive =
        pool.ClaimChannel(MakeEntityKey(events ? 301 : 300, kEntityTypeSipChannel), 0, 48000, 4, 3, 0);
    ASSERT_NE(receive, nullptr);
    SipUserAgent agent(Account(), nullptr);
    agent.SetNegotiatedForTesting(remote, 111, 100, 960);
    agent.add_receive_channel(receive);
    const std::uint32_t base = orvex::MediaClockIndex(PtpWorker::GetPtpTime(), 48000);
    std::uint16_t seq = 0;
    for (std::uint32_t k = 0; k < 10; ++k) {
      agent.HandleRtp(remote, false, 111, seq++, base + 960 * k, packet.data(), bytes);
      if (events) {
        const std::uint8_t key[4] = {5, 0x0A, 0x03, 0xC0};  // key 5 for 960 samples so far, not ended
        agent.HandleRtp(remote, k == 0, 100, seq++, base, key, sizeof(key));
      }
    }
    std::vector<float> ring(receive->ring_samples());
    receive->get_buffer(48000, base - static_cast<unsigned>(ring.size() / 2), ring.data(),
                        static_cast<unsigned>(ring.size()), false);
    for (const float v : ring) heard[events ? 1 : 0] += std::fabs(v) > 0.01f ? 1 : 0;
    agent.release_receive_channels();
  }
  EXPECT_GT(heard[0], 960u);
  EXPECT_EQ(heard[1], heard[0]) << "samples of the tone heard beside the events, of those heard without";
}

// A caller whose clock runs 1 % fast gains 480 samples a second on the
// engine's: its lead over the playout point leaves the band before a window
// ends and is re-centred at the window's end. Meanwhile its packets lie up
// to a window's drift past the band, within the playout delay and the band
// beyond the present, and are heard, not dropped as early.
TEST(SipUserAgentTest, ACallerWhoseClockRunsFastIsHeardWhileItsLeadIsRecentred) {
  orvex::FakePtpClockSource clock;
  AudioChannelManager pool(nullptr);
  const auto remote = Endpoint("127.0.0.1", 40000);
  AudioChannel* receive = pool.ClaimChannel(MakeEntityKey(7, kEntityTypeSipChannel), 0, 48000, 4, 6, 0);
  ASSERT_NE(receive, nullptr);
  orvex::SystemConfigAudioTuning values;
  values.playout_delay_ms = std::chrono::milliseconds(18);
  SipUserAgent agent(Account(), std::make_shared<orvex::AudioTuning>(values));
  agent.SetNegotiatedForTesting(remote, 111, 100, 960);
  agent.add_receive_channel(receive);
  AudioFormatConverter encoder(48000, 1, false);
  std::vector<float> tone(960);
  for (std::uint32_t i = 0; i < 960; ++i) tone[i] = 0.5f * std::sin(static_cast<float>(i) * 0.06f);
  std::vector<std::uint8_t> packet(4000);
  const std::size_t bytes = encoder.ConvertToOpus(tone.data(), packet.data(), 960);
  ASSERT_GT(bytes, 0u);
  // Ten seconds of the caller's 20 ms packets, 19.8 ms apart on the engine's clock.
  constexpr int kPackets = 505;
  for (int k = 0; k < kPackets; ++k) {
    agent.HandleRtp(remote, false, 111, static_cast<std::uint16_t>(k), 5000u + 960u * static_cast<std::uint32_t>(k),
                    packet.data(), bytes, 9);
    clock.Advance(19'800'000);
  }
  const auto counters = agent.receive_statistics().counters();
  EXPECT_EQ(counters.early, 0);
  EXPECT_EQ(counters.late, 0);
  EXPECT_EQ(counters.rx, kPackets);
  agent.release_receive_channels();
}

TEST(SipUserAgentTest, DtmfIsRefusedWithItsReasonWithoutNegotiatedEvents) {
  orvex::FakePtpClockSource clock;
  CapturedAgent captured(111, 0xFF);  // the peer's SDP had no telephone-event
  std::string reason;
  EXPECT_FALSE(captured.agent.sendDtmf('5', &reason));
  EXPECT_EQ(reason, "No active call to send DTMF");
  captured.agent.StartSendingForTesting();
  ASSERT_TRUE(captured.WaitFor(111, 1));
  EXPECT_FALSE(captured.agent.sendDtmf('5', &reason));
  EXPECT_NE(reason.find("negotiated no telephone-event"), std::string::npos) << reason;
  EXPECT_FALSE(captured.agent.sendDtmf('x', &reason));
  EXPECT_EQ(reason, "Invalid DTMF key: x");
  clock.AdvanceSeconds(0.5);
  CapturedAgent::Settle();
  EXPECT_EQ(captured.Total(), captured.Count(111)) << "nothing but audio left";
}

TEST(SipUserAgentTest, AGainChangeFadesOverOnePacketWithoutAStep) {
  // A source plays a 1 kHz tone at 0 dB; its gain drops to -60 dB. The peer
  // hears the tone fade out over one packet, whatever the call's packet size:
  // the envelope (each millisecond's peak) never falls by much more than the
  // fade's slope.
  for (const std::uint32_t frames : {480u, 960u}) {
    orvex::FakePtpClockSource clock;
    AudioChannelManager pool(nullptr);
    AudioChannel* source = pool.ClaimChannel(MakeEntityKey(7, kEntityTypeToneChannel), 0, 48000, 4, 3, 0);
    ASSERT_NE(source, nullptr);
    const PtpTime now = PtpWorker::GetPtpTime();
    const std::uint32_t start = SipUserAgent::TargetTimestamp(now.seconds, now.nanoseconds, 48000, frames, 0);
    std::vector<float> tone(960);
    for (std::uint32_t block = 0; block < 56; ++block) {
      for (std::uint32_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * std::sin(2.0f * 3.14159265f * 1000.0f * static_cast<float>(block * 960 + i) / 48000.0f);
      ASSERT_EQ(source->set_buffer(start + block * 960, tone.data(), 960), 960u);
    }
    CapturedAgent captured(111, 100, frames);
    ASSERT_TRUE(captured.agent.add_send_channel(0, source, 0.0f));
    captured.agent.StartSendingForTesting();
    ASSERT_TRUE(captured.WaitFor(111, 1));
    clock.Advance(500'000'000);
    const std::size_t before = 1 + 24'000 / frames;
    ASSERT_TRUE(captured.WaitFor(111, before));
    CapturedAgent::Settle();
    ASSERT_TRUE(captured.agent.adjust_send_channel_gain(0, source, -60.0f));
    clock.Advance(500'000'000);
    ASSERT_TRUE(captured.WaitFor(111, 2 * before - 1));
    captured.agent.StopSendingForTesting();

    AudioFormatConverter decoder(48000, 1, false);
    std::vector<float> heard;
    std::vector<float> block(960);
    for (const Sent& packet : captured.Packets(111)) {
      const std::size_t n = decoder.ConvertFromFormat(packet.payload.data(), block.data(), packet.payload.size(), 960, 256);
      ASSERT_EQ(n, frames);
      heard.insert(heard.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
    }
    std::vector<float> envelope;
    for (std::size_t at = 0; at + 48 <= heard.size(); at += 48) {
      float peak = 0.0f;
      for (std::size_t i = at; i < at + 48; ++i) peak = std::max(peak, std::fabs(heard[i]));
      envelope.push_back(peak);
    }
    // The second half: the fade and the quiet tone after it.
    const std::size_t from = envelope.size() / 2 - 5;
    ASSERT_GT(envelope[from], 0.4f) << frames << ": the tone plays before the fade";
    ASSERT_LT(envelope.back(), 0.01f) << frames << ": the tone is quiet after it";
    const float slope = 0.5f * 48.0f / static_cast<float>(frames);
    float largest = 0.0f;
    for (std::size_t i = from + 1; i < envelope.size(); ++i) largest = std::max(largest, envelope[i - 1] - envelope[i]);
    EXPECT_LT(largest, 2.0f * slope) << frames << " frames a packet: the fade stops half-way and jumps";
  }
}

TEST(SipUserAgentTest, SendChannelsTakeOneEntryPerSourceOnChannelZero) {
  AudioChannelManager pool(nullptr);
  AudioChannel* native = pool.ClaimChannel(MakeEntityKey(3, kEntityTypeToneChannel), 0, 48000, 4, 3, 0);
  AudioChannel* cd = pool.ClaimChannel(MakeEntityKey(4, kEntityTypeToneChannel), 0, 44100, 4, 3, 0);
  ASSERT_NE(native, nullptr);
  ASSERT_NE(cd, nullptr);
  SipUserAgent agent(Account(), nullptr);
  EXPECT_TRUE(agent.add_send_channel(0, native, -6.0f));
  EXPECT_FALSE(agent.add_send_channel(0, native, -3.0f)) << "twice";
  EXPECT_FALSE(agent.add_send_channel(1, native, 0.0f)) << "a call has one send channel";
  EXPECT_FALSE(agent.add_send_channel(0, nullptr, 0.0f));
  EXPECT_TRUE(agent.add_send_channel(0, cd, 0.0f));
  EXPECT_TRUE(cd->resampled_rings()->contains(48000));
  EXPECT_TRUE(agent.adjust_send_channel_gain(0, native, -1.0f));
  EXPECT_EQ(agent.get_send_channels()[0][0].first, -1.0f);
  EXPECT_TRUE(agent.remove_send_source(cd));
  EXPECT_FALSE(agent.remove_send_channel(0, cd));
  EXPECT_TRUE(agent.remove_send_channel(0, native));
  EXPECT_TRUE(agent.get_send_channels()[0].empty());
  // The hang-up of a call empties every list.
  EXPECT_TRUE(agent.add_send_channel(0, native, 0.0f));
  agent.hangup();
  EXPECT_TRUE(agent.get_send_channels()[0].empty());
}

}  // namespace sip_user_agent_test
