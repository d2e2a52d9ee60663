// The SAP announcer on the wire, judged by the RFC 2974 / RFC 4566 peer in a
// second network namespace, with the announce cycle shortened to 100 ms: the
// first cycle announces everything, the next nine send nothing, the tenth
// repeats; a removal is one deletion; a new session version is a deletion of
// the old description and an announcement of the new one in one cycle; a stop
// withdraws everything, at once; IPv6 streams go to the SAP group of their
// scope; a description whose origin changes is withdrawn under the old one.

#include <gtest/gtest.h>

#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sdp/SdpWorker.h"
#include "common/NetworkPolicy.h"
#include "mesh/MeshIdentity.h"
#include "sdp/SapPeer.h"
#include "sdp/SdpStreamsFixture.h"
#include "support/NetworkNamespace.h"
#include "support/WaitUntil.h"

namespace sap_announcer_test {

using orvex::testing::WaitUntil;
using orvex::testing::sap::Capture;
using orvex::testing::sap::Packet;
using orvex::testing::sap::ParseDescription;
using orvex::testing::sap::ParsePacket;
using namespace std::chrono_literals;

constexpr int kSapPort = 9875;
constexpr const char* kSapGroup = "239.255.255.255";
constexpr auto kCycle = 100ms;

struct SapAnnouncerTest : orvex::testing::SdpStreamsFixture {
  NetworkNamespacePair ns;
  std::unique_ptr<Capture> v4;
  std::unique_ptr<Capture> v6;
  std::unique_ptr<SdpWorker> worker;

  void SetUp() override {
    if (!ns.Available()) GTEST_SKIP() << ns.WhyNot();
    orvex::NetworkPolicy::Instance().Initialize(true, orvex::AddressFamilyPreference::Auto);
    ASSERT_TRUE(ns.EnterB());
    v4 = std::make_unique<Capture>(kSapGroup, kSapPort, NetworkNamespacePair::kB);
    v6 = std::make_unique<Capture>("ff0e::2:7ffe", kSapPort, "", if_nametoindex(NetworkNamespacePair::kLinkB));
    ns.Leave();
    ASSERT_TRUE(v4->ok()) << v4->error();
    ASSERT_TRUE(v6->ok()) << v6->error();
  }
  void StartWorker() {
    worker = std::make_unique<SdpWorker>(nullptr, outbound, inbound);
    worker->SetCycleStepForTest(kCycle / SdpWorker::kStepsPerCycle);
    ASSERT_TRUE(ns.EnterA());
    worker->Start(NetworkNamespacePair::kA1, kSapGroup, kSapPort, 8, false);
    ns.Leave();
  }
  void TearDown() override {
    if (worker) worker->Stop();
    SdpStreamsFixture::TearDown();
  }
  static std::vector<Packet> Parsed(const Capture& capture) {
    std::vector<Packet> out;
    for (const auto& heard : capture.Packets()) out.push_back(ParsePacket(heard.bytes));
    return out;
  }
};

TEST_F(SapAnnouncerTest, AnnouncesRepeatsEveryTenthCycleAndWithdraws) {
  ASSERT_TRUE(StartOutbound(11, {Destination("239.69.1.1", 5004), Destination("10.231.0.2", 5004)}, 2, 1, 48000, 3,
                            "Tone"));
  ASSERT_TRUE(StartOutbound(12, {Destination("239.69.1.2", 5004)}));
  StartWorker();

  // Cycles 0, 10 and 20: each description three times, nothing in between.
  ASSERT_TRUE(WaitUntil([&] { return v4->Packets().size() >= 6; }, 10s)) << v4->Packets().size();
  const auto heard = v4->Packets();
  std::map<std::uint16_t, std::vector<std::chrono::steady_clock::time_point>> by_hash;
  for (const auto& h : heard) {
    const Packet p = ParsePacket(h.bytes);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.version, 1);
    EXPECT_FALSE(p.deletion);
    EXPECT_FALSE(p.ipv6_origin);
    EXPECT_EQ(p.auth_words, 0);
    EXPECT_EQ(p.origin, NetworkNamespacePair::kA1);
    EXPECT_EQ(p.payload_type, "application/sdp");
    EXPECT_EQ(p.size, 24 + p.payload.size());
    EXPECT_EQ(static_cast<std::uint8_t>(p.raw[0]), 0x20);
    EXPECT_EQ(h.source_port, kSapPort);
    const auto d = ParseDescription(p.payload);
    ASSERT_TRUE(d.ok) << d.error << "\n" << p.payload;
    EXPECT_EQ(p.hash, SdpWorker::MessageIdHash(d.session_id, d.session_version, true));
    EXPECT_EQ(d.origin_address, NetworkNamespacePair::kA1);
    by_hash[p.hash].push_back(h.at);
  }
  ASSERT_EQ(by_hash.size(), 2u);
  for (const auto& [hash, times] : by_hash) {
    ASSERT_EQ(times.size(), 3u) << hash;
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 9 * kCycle) << hash;
  }
  const auto tone = ParseDescription(ParsePacket(heard.front().bytes).payload);
  EXPECT_EQ(tone.session_id, 11u);
  EXPECT_EQ(tone.session_version, 3);
  EXPECT_EQ(tone.session_name, "Tone");
  EXPECT_EQ(tone.connection, "IN IP4 239.69.1.1/32");
  EXPECT_EQ(tone.media, std::vector<std::string>{"audio 5004 RTP/AVP 96"});
  EXPECT_TRUE(tone.HasAttribute("rtpmap:96 L16/48000/1"));
  EXPECT_TRUE(tone.HasAttribute("mediaclk:direct=0"));
  EXPECT_TRUE(tone.HasAttribute("recvonly"));
  EXPECT_TRUE(tone.AttributeStarting("ts-refclk:ptp=IEEE1588-2008:"));

  // One removal, one deletion with the last text and hash, and nothing after.
  v4->Clear();
  const auto before = ParsePacket(heard.front().bytes);
  ASSERT_TRUE(outbound->StopOutboundStream(11));
  ASSERT_TRUE(WaitUntil([&] { return !v4->Packets().empty(); }, 5s));
  std::this_thread::sleep_for(3 * kCycle);
  std::vector<Packet> deletions;
  for (const Packet& p : Parsed(*v4))
    if (p.deletion) deletions.push_back(p);
  ASSERT_EQ(deletions.size(), 1u);
  EXPECT_EQ(static_cast<std::uint8_t>(deletions[0].raw[0]), 0x24);
  EXPECT_EQ(deletions[0].hash, before.hash);
  EXPECT_EQ(deletions[0].payload, before.payload);

  // A new version of session 12: in one cycle the old one deleted, then the
  // new one announced. A cycle that began between the stop and the start saw
  // no session 12 at all, and rightly deleted it in that cycle and announced
  // the new version in the next: such a try says nothing of one cycle and is
  // made again.
  std::uint32_t version = 1;
  const auto first_of = [&](bool deletion, std::uint16_t hash) -> std::optional<std::size_t> {
    const auto packets = Parsed(*v4);
    for (std::size_t i = 0; i < packets.size(); ++i)
      if (packets[i].deletion == deletion && packets[i].hash == hash) return i;
    return std::nullopt;
  };
  bool judged = false;
  for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
    v4->Clear();
    const std::uint64_t cycles = worker->CyclesForTest();
    ASSERT_TRUE(outbound->StopOutboundStream(12));
    ASSERT_TRUE(StartOutbound(12, {Destination("239.69.1.2", 5004)}, 4, 2, 48000, version + 1));
    const bool cycle_between = worker->CyclesForTest() != cycles;
    const std::uint16_t old_hash = SdpWorker::MessageIdHash(12, version, true);
    const std::uint16_t new_hash = SdpWorker::MessageIdHash(12, version + 1, true);
    ++version;
    ASSERT_TRUE(WaitUntil([&] { return first_of(true, old_hash) && first_of(false, new_hash); }, 5s));
    if (cycle_between) continue;
    judged = true;
    const std::size_t deleted = *first_of(true, old_hash);
    const std::size_t announced = *first_of(false, new_hash);
    EXPECT_LT(deleted, announced);
    const auto packets = v4->Packets();
    EXPECT_LT(packets[announced].at - packets[deleted].at, kCycle);
  }
  EXPECT_TRUE(judged) << "a cycle began between the stop and the start of every try";

  // The stop withdraws what is announced.
  v4->Clear();
  worker->Stop();
  ASSERT_TRUE(WaitUntil([&] { return first_of(true, SdpWorker::MessageIdHash(12, version, true)).has_value(); }, 2s));
  std::this_thread::sleep_for(2 * kCycle);
  std::size_t deletions_heard = 0;
  for (const Packet& p : Parsed(*v4)) deletions_heard += p.deletion ? 1 : 0;
  EXPECT_EQ(deletions_heard, 1u);
}

// A stop ends the announcer at once instead of at the end of its step. The
// steps here are ten seconds long, so only a stop that cuts the wait short can
// end within a second, however loaded the machine is; the workers are stopped
// before, during and after their first announcement.
TEST_F(SapAnnouncerTest, AStopCutsTheCycleShort) {
  ASSERT_TRUE(StartOutbound(41, {Destination("239.69.1.41", 5004)}));
  for (const auto wait : {0ms, 20ms, 300ms}) {
    SCOPED_TRACE(wait.count());
    worker = std::make_unique<SdpWorker>(nullptr, outbound, inbound);
    worker->SetCycleStepForTest(10s);
    ASSERT_TRUE(ns.EnterA());
    worker->Start(NetworkNamespacePair::kA1, kSapGroup, kSapPort, 8, false);
    ns.Leave();
    std::this_thread::sleep_for(wait);
    const auto before = std::chrono::steady_clock::now();
    worker->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    worker.reset();
  }
}

TEST_F(SapAnnouncerTest, Ipv6StreamsGoToTheSapGroupOfTheirScope) {
  ASSERT_TRUE(StartOutbound(21, {Destination("ff0e::1", 5004)}));
  StartWorker();
  ASSERT_TRUE(WaitUntil([&] { return !v6->Packets().empty(); }, 5s));
  const Packet p = ParsePacket(v6->Packets().front().bytes);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_FALSE(p.ipv6_origin);
  EXPECT_EQ(p.origin, NetworkNamespacePair::kA1);
  EXPECT_EQ(v6->Packets().front().source_port, kSapPort);
  const auto d = ParseDescription(p.payload);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.connection, "IN IP6 ff0e::1");
  // Nothing of it on the IPv4 group.
  std::this_thread::sleep_for(2 * kCycle);
  EXPECT_TRUE(v4->Packets().empty());
}

// The origin is a failover group's virtual IP while this engine holds it.
// A receiver knows a session by its origin: when the engine takes the address
// or gives it up, the description under the old origin is withdrawn, or it
// would stay with every receiver as a second session of the stream.
TEST_F(SapAnnouncerTest, AChangedOriginWithdrawsTheDescriptionUnderTheOldOne) {
  struct MeshReset {
    ~MeshReset() { MeshIdentity::Instance().Update({}, 0); }
  } reset;
  ASSERT_TRUE(StartOutbound(51, {Destination("239.69.1.51", 5004)}));
  StartWorker();
  // The packets of the capture so far: whether each is a deletion, and its origin.
  const auto heard = [&] {
    std::vector<std::pair<bool, std::string>> out;
    for (const Packet& p : Parsed(*v4)) {
      const auto d = ParseDescription(p.payload);
      if (p.ok && d.ok) out.emplace_back(p.deletion, d.origin_address);
    }
    return out;
  };
  const auto announced_from = [&](const std::string& origin) {
    const auto packets = heard();
    return std::find(packets.begin(), packets.end(), std::pair{false, origin}) != packets.end();
  };
  ASSERT_TRUE(WaitUntil([&] { return announced_from(NetworkNamespacePair::kA1); }, 5s));

  // Active in a group whose virtual IP is on the sending interface, then not.
  audio_worker::MeshState state;
  auto& group = (*state.mutable_failover_groups())[5];
  group.set_core_id(5);
  group.set_primary_instance_id(5);
  group.set_standby_instance_id(7);
  group.set_virtual_ip(std::string(NetworkNamespacePair::kA2) + "/24");
  struct Step {
    const char* name;
    std::int32_t instance;
    std::string old_origin;
    std::string new_origin;
  };
  for (const Step& step : std::vector<Step>{{"takes the virtual IP", 5, NetworkNamespacePair::kA1, NetworkNamespacePair::kA2},
                                            {"gives it up", 7, NetworkNamespacePair::kA2, NetworkNamespacePair::kA1}}) {
    SCOPED_TRACE(step.name);
    v4->Clear();
    MeshIdentity::Instance().Update(state, step.instance);
    ASSERT_TRUE(WaitUntil([&] { return announced_from(step.new_origin); }, 5s));
    const auto packets = heard();
    const auto announcement = std::find(packets.begin(), packets.end(), std::pair{false, step.new_origin});
    EXPECT_NE(std::find(packets.begin(), announcement, std::pair{true, step.old_origin}), announcement)
        << "no deletion under " << step.old_origin << " before the announcement under " << step.new_origin;
  }
}

TEST_F(SapAnnouncerTest, WithoutAnIpv4InterfaceNothingIsAnnounced) {
  ASSERT_TRUE(StartOutbound(31, {Destination("239.69.1.31", 5004)}));
  worker = std::make_unique<SdpWorker>(nullptr, outbound, inbound);
  worker->SetCycleStepForTest(kCycle / SdpWorker::kStepsPerCycle);
  ASSERT_TRUE(ns.EnterA());
  worker->Start("", kSapGroup, kSapPort, 8, true);
  ns.Leave();
  EXPECT_FALSE(worker->listening());
  std::vector<std::string> mine;
  worker->GetMySdpRecords(mine);
  EXPECT_TRUE(mine.empty());
  std::this_thread::sleep_for(3 * kCycle);
  EXPECT_TRUE(v4->Packets().empty());
}

}  // namespace sap_announcer_test
