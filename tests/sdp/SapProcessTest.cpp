// SAP/SDP of the running engine, in network namespace a, judged by the RFC
// 2974 / RFC 4566 peer in namespace b: the announcements of an outgoing
// stream's multicast destinations on the IPv4 and IPv6 SAP groups, one
// deletion per removal, deletion and new announcement on a new session
// version, deletions when the engine stops, none while an NMOS controller
// parks the stream; and listening: sessions the peer
// announces are shown by GetSdpRecords and StreamSdpRecords and removed by
// their deletion, an inbound stream takes the clock the peer announces for
// it, malformed SAP changes nothing, and a record stream that is not read is
// ended with RESOURCE_EXHAUSTED while a read one goes on; the clock named while
// no PTP grandmaster is known; and the SAP settings
// changed while the engine runs, which apply at once.

#include <gtest/gtest.h>

#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "sdp/SdpWorker.h"
#include "sdp/SapPeer.h"
#include "inbound_stream.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "sdp.grpc.pb.h"
#include "system.grpc.pb.h"
#include "support/ActiveConditions.h"
#include "support/FreePort.h"
#include "support/NetworkNamespace.h"
#include "support/PrivateMounts.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

namespace sap_process_test {

using orvex::testing::CallDeadline;
using orvex::testing::RunningEngine;
using orvex::testing::WaitUntil;
using orvex::testing::sap::Capture;
using orvex::testing::sap::MakePacket;
using orvex::testing::sap::Packet;
using orvex::testing::sap::ParseDescription;
using orvex::testing::sap::ParsePacket;
using namespace std::chrono_literals;

constexpr const char* kGroup = "239.255.255.255";
constexpr int kPort = 9875;
constexpr int kOk = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;

std::string EngineSettings(bool listen) {
  return std::string("ptp_interface_address = ") + NetworkNamespacePair::kA1 +
         "\naudio_interface_address = " + NetworkNamespacePair::kA1 + "\nlisten_for_sdp = " +
         (listen ? "true" : "false") + "\nmdns_enabled = false\n[network]\nipv6_enabled = true\n";
}

// A description the peer announces for a stream of its own.
std::string PeerSdp(std::uint64_t id, std::int64_t version, const std::string& address, int port,
                    const std::string& refclk, const std::string& origin = NetworkNamespacePair::kB) {
  return "v=0\r\no=- " + std::to_string(id) + " " + std::to_string(version) + " IN IP4 " + origin +
         "\r\ns=peer\r\nc=IN IP4 " + address + "/32\r\nt=0 0\r\nm=audio " + std::to_string(port) +
         " RTP/AVP 96\r\na=rtpmap:96 L24/48000/2\r\na=ts-refclk:" + refclk + "\r\na=mediaclk:direct=0\r\n";
}

class SapProcessTest : public ::testing::Test {
 protected:
  // listen_for_sdp
  virtual bool ListenFromStart() const { return true; }
  // Sections of the settings file after the ones every case takes.
  virtual std::string MoreSettings() const { return ""; }
  // Runs in SetUp once the captures are open, before the engine starts.
  virtual void BeforeEngineStarts() {}
  // Runs on the engine's data folder before its first start.
  virtual RunningEngine::Prepare Prepare() const { return {}; }
  // Whether SetUp waits for the engine's audio, which starts at once on the
  // free-running clock every case's engine runs.
  virtual bool AudioStartsAtOnce() const { return true; }
  void SetUp() override {
    if (!ns_.Available()) GTEST_SKIP() << ns_.WhyNot();
    ASSERT_TRUE(ns_.EnterB());
    v4_ = std::make_unique<Capture>(kGroup, kPort, NetworkNamespacePair::kB);
    v6_ = std::make_unique<Capture>("ff05::2:7ffe", kPort, "", if_nametoindex(NetworkNamespacePair::kLinkB));
    ns_.Leave();
    ASSERT_TRUE(v4_->ok()) << v4_->error();
    ASSERT_TRUE(v6_->ok()) << v6_->error();
    BeforeEngineStarts();
    engine_ = std::make_unique<RunningEngine>(EngineSettings(ListenFromStart()) + MoreSettings(), ns_.NameA(),
                                              std::vector<std::string>{}, 0, Prepare());
    if (AudioStartsAtOnce()) ASSERT_TRUE(engine_->WaitAudioStarted()) << engine_->Log();
    channel_ = engine_->Channel();
    outbound_ = audio_worker::OutboundAudioService::NewStub(channel_);
    inbound_ = audio_worker::InboundStreamService::NewStub(channel_);
    sdp_ = audio_worker::SdpService::NewStub(channel_);
  }

  // A two-channel L24 stream to the destinations, its name "Studio <id>" when none is given.
  static audio_worker::OutboundAudioStream Stream(std::uint32_t id, std::int32_t version,
                                                  const std::vector<std::pair<std::string, int>>& to,
                                                  const std::string& name = "") {
    audio_worker::OutboundAudioStream s;
    s.set_session_id(id);
    s.set_session_version(version);
    s.set_stream_name(name.empty() ? "Studio " + std::to_string(id) : name);
    s.set_number_of_channels(2);
    s.set_sample_rate(48000);
    s.set_codec(audio_worker::CODEC_L24);
    s.set_packet_time(audio_worker::PACKETTIME_1MS);
    for (const auto& [address, port] : to) {
      auto* d = s.add_destination_addresses();
      d->set_ip_address(address);
      d->set_port(port);
      d->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    }
    return s;
  }
  // The outcome of adding the streams, one per stream.
  std::vector<int> AddStreams(const std::vector<audio_worker::OutboundAudioStream>& streams) {
    audio_worker::AddOutboundAudioStreamsRequest request;
    for (const auto& s : streams) *request.add_streams() = s;
    audio_worker::AddOutboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    EXPECT_TRUE(outbound_->AddOutboundAudioStreams(&context, request, &response).ok());
    return {response.status().begin(), response.status().end()};
  }
  void AddOutbound(std::uint32_t id, std::int32_t version, const std::vector<std::pair<std::string, int>>& to,
                   const std::string& name = "") {
    ASSERT_EQ(AddStreams({Stream(id, version, to, name)}), std::vector<int>{kOk}) << engine_->Log();
  }
  // A two-channel L24 stream of 1 ms packets received over UDP.
  void AddInbound(std::uint32_t id, const std::string& address, int port) {
    audio_worker::AddInboundAudioStreamsRequest add;
    auto* s = add.add_inbound_streams();
    s->set_session_id(id);
    s->mutable_remote_address()->set_ip_address(address);
    s->mutable_remote_address()->set_port(port);
    s->mutable_remote_address()->set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
    s->set_number_of_channels(2);
    s->set_sample_rate(48000);
    s->set_codec(audio_worker::CODEC_L24);
    s->set_packet_time(audio_worker::PACKETTIME_1MS);
    audio_worker::AddInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(inbound_->AddInboundAudioStreams(&context, add, &response).ok());
    ASSERT_EQ(response.status(0), kOk) << engine_->Log();
  }
  void RemoveOutbound(std::uint32_t id) {
    audio_worker::RemoveOutboundAudioStreamsRequest request;
    request.add_session_ids(id);
    audio_worker::RemoveOutboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(outbound_->RemoveOutboundAudioStreams(&context, request, &response).ok());
  }
  std::vector<std::string> Records() {
    audio_worker::GetSdpRecordsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(sdp_->GetSdpRecords(&context, google::protobuf::Empty(), &response).ok());
    return {response.sdp_records().begin(), response.sdp_records().end()};
  }
  // The packets heard so far on a group, of one session of the engine's.
  static std::vector<Packet> OfSession(const Capture& capture, std::uint64_t id) {
    std::vector<Packet> out;
    for (const auto& heard : capture.Packets()) {
      Packet p = ParsePacket(heard.bytes);
      if (!p.ok) continue;
      const auto d = ParseDescription(p.payload);
      if (d.ok && d.session_id == id) out.push_back(std::move(p));
    }
    return out;
  }
  void Scan(bool start) {
    google::protobuf::Empty response;
    grpc::ClientContext context;
    CallDeadline(context);
    const auto status = start ? sdp_->StartSdpScan(&context, google::protobuf::Empty(), &response)
                              : sdp_->StopSdpScan(&context, google::protobuf::Empty(), &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  bool Recorded(const std::string& datagram) {
    const auto records = Records();
    return std::find(records.begin(), records.end(), datagram) != records.end();
  }
  // How many descriptions of its own streams the engine lists.
  std::size_t OwnRecords() {
    audio_worker::GetMySdpRecordsResponse mine;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(sdp_->GetMySdpRecords(&context, google::protobuf::Empty(), &mine).ok());
    return static_cast<std::size_t>(mine.sdp_records_size());
  }
  bool PeerSends(const std::string& bytes) {
    if (!ns_.EnterB()) return false;
    const bool sent = orvex::testing::sap::SendTo(kGroup, kPort, NetworkNamespacePair::kB, bytes);
    ns_.Leave();
    return sent;
  }

  NetworkNamespacePair ns_;
  std::unique_ptr<Capture> v4_;
  std::unique_ptr<Capture> v6_;
  std::unique_ptr<RunningEngine> engine_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<audio_worker::OutboundAudioService::Stub> outbound_;
  std::unique_ptr<audio_worker::InboundStreamService::Stub> inbound_;
  std::unique_ptr<audio_worker::SdpService::Stub> sdp_;
};

TEST_F(SapProcessTest, AnnouncesWithdrawsAndReannouncesTheEnginesStreams) {
  AddOutbound(5, 1, {{"239.69.5.5", 5004}, {"ff05::1234", 5006}, {NetworkNamespacePair::kB, 5010}});
  // The IPv6 group is the stream's second multicast destination, a session of its own.
  const std::uint64_t v6_id = SdpWorker::DescribedSessionId(SdpWorker::Described::kOutboundAudio, 5, 1);
  ASSERT_TRUE(WaitUntil([&] { return !OfSession(*v4_, 5).empty() && !OfSession(*v6_, v6_id).empty(); }, 10s))
      << engine_->Log();

  const Packet v4 = OfSession(*v4_, 5).front();
  EXPECT_EQ(static_cast<std::uint8_t>(v4.raw[0]), 0x20);
  EXPECT_EQ(static_cast<std::uint8_t>(v4.raw[1]), 0);
  EXPECT_EQ(v4.version, 1);
  EXPECT_EQ(v4.origin, NetworkNamespacePair::kA1);
  EXPECT_EQ(v4.hash, SdpWorker::MessageIdHash(5, 1, true));
  EXPECT_EQ(v4.payload_type, "application/sdp");
  EXPECT_EQ(v4.size, 24 + v4.payload.size());
  const auto d = ParseDescription(v4.payload);
  ASSERT_TRUE(d.ok) << d.error << "\n" << v4.payload;
  EXPECT_EQ(d.origin_user, "-");
  EXPECT_EQ(d.session_version, 1);
  EXPECT_EQ(d.origin_nettype, "IN");
  EXPECT_EQ(d.origin_addrtype, "IP4");
  EXPECT_EQ(d.origin_address, NetworkNamespacePair::kA1);
  EXPECT_EQ(d.session_name, "Studio 5");
  EXPECT_EQ(d.connection, "IN IP4 239.69.5.5/32");
  EXPECT_EQ(d.media, std::vector<std::string>{"audio 5004 RTP/AVP 96"});
  // The engine's clock runs free (ignore_master_clock, as every engine of
  // the tests): it follows and serves no PTP, so the timestamps are named as
  // its interface's own clock, by the interface's MAC address, as the NMOS
  // node's transport files name them; no PTP grandmaster or domain.
  const auto link = orvex::testing::RunShellCommand("ip -n " + ns_.NameA() + " -br link show " +
                                                    NetworkNamespacePair::kLinkA);
  std::istringstream words(link.out);
  std::string name, state, mac;
  ASSERT_TRUE(words >> name >> state >> mac) << link.out << link.err;
  for (char& c : mac) c = c == ':' ? '-' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::string> attributes = {"rtpmap:96 L24/48000/2", "sync-time:0", "framecount:48", "ptime:1",
                                               "mediaclk:direct=0",     "recvonly",    "ts-refclk:localmac=" + mac};
  for (const std::string& a : attributes) {
    EXPECT_TRUE(d.HasAttribute(a)) << a << "\n" << v4.payload;
  }
  EXPECT_FALSE(d.AttributeStarting("clock-domain:")) << v4.payload;
  EXPECT_FALSE(d.AttributeStarting("ts-refclk:ptp=")) << v4.payload;

  const Packet v6 = OfSession(*v6_, v6_id).front();
  EXPECT_EQ(v6.hash, SdpWorker::MessageIdHash(v6_id, 1, true));
  EXPECT_EQ(v6.origin, NetworkNamespacePair::kA1);
  const auto d6 = ParseDescription(v6.payload);
  ASSERT_TRUE(d6.ok) << d6.error;
  EXPECT_EQ(d6.connection, "IN IP6 ff05::1234");
  EXPECT_EQ(d6.media, std::vector<std::string>{"audio 5006 RTP/AVP 96"});
  // The unicast destination is not described anywhere.
  for (const auto& heard : v4_->Packets()) EXPECT_EQ(heard.bytes.find(NetworkNamespacePair::kB), std::string::npos);

  // The engine's own packets, byte for byte, from GetMySdpRecords.
  audio_worker::GetMySdpRecordsResponse mine;
  {
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(sdp_->GetMySdpRecords(&context, google::protobuf::Empty(), &mine).ok());
  }
  ASSERT_EQ(mine.sdp_records_size(), 2);
  EXPECT_EQ(mine.sdp_records(0), v4.raw);
  EXPECT_EQ(mine.sdp_records(1), v6.raw);

  // A removal is one deletion on each group, with the last text.
  v4_->Clear();
  v6_->Clear();
  RemoveOutbound(5);
  ASSERT_TRUE(WaitUntil([&] { return !OfSession(*v4_, 5).empty() && !OfSession(*v6_, v6_id).empty(); }, 5s));
  std::this_thread::sleep_for(1500ms);  // a cycle and a half: nothing more comes
  for (const auto& [capture, id] : {std::pair{v4_.get(), std::uint64_t{5}}, std::pair{v6_.get(), v6_id}}) {
    const auto after = OfSession(*capture, id);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(static_cast<std::uint8_t>(after[0].raw[0]), 0x24);
    EXPECT_EQ(after[0].hash, SdpWorker::MessageIdHash(id, 1, true));
  }
  EXPECT_EQ(OfSession(*v4_, 5)[0].payload, v4.payload);

  // A new session version: the old description deleted, then the new one announced.
  AddOutbound(6, 1, {{"239.69.6.6", 5004}});
  ASSERT_TRUE(WaitUntil([&] { return !OfSession(*v4_, 6).empty(); }, 5s));
  v4_->Clear();
  RemoveOutbound(6);
  AddOutbound(6, 2, {{"239.69.6.6", 5004}});
  ASSERT_TRUE(WaitUntil([&] { return OfSession(*v4_, 6).size() >= 2; }, 5s));
  const auto change = OfSession(*v4_, 6);
  EXPECT_TRUE(change[0].deletion);
  EXPECT_EQ(change[0].hash, SdpWorker::MessageIdHash(6, 1, true));
  EXPECT_FALSE(change[1].deletion);
  EXPECT_EQ(change[1].hash, SdpWorker::MessageIdHash(6, 2, true));
  EXPECT_EQ(ParseDescription(change[1].payload).session_version, 2);

  // Stopping the engine withdraws what it announces.
  v4_->Clear();
  ASSERT_EQ(engine_->Stop(), 0);
  ASSERT_TRUE(WaitUntil([&] { return !OfSession(*v4_, 6).empty(); }, 2s));
  const auto last = OfSession(*v4_, 6);
  // (A repeat of the tenth cycle may come just before it.)
  ASSERT_FALSE(last.empty());
  EXPECT_TRUE(last.back().deletion);
  EXPECT_EQ(last.back().hash, SdpWorker::MessageIdHash(6, 2, true));
  EXPECT_EQ(std::count_if(last.begin(), last.end(), [](const Packet& p) { return p.deletion; }), 1);
}

// A stream's name is the session name of its description and nothing more:
// line breaks and other control characters in it cannot add lines (another
// media section, another connection) to what every receiver reads.
TEST_F(SapProcessTest, AStreamNameStaysOnItsOwnLine) {
  const std::string name = std::string("Desk\r\nc=IN IP4 239.1.2.3/32\r\nm=video 9 RTP/AVP 96\n\ta=x") + '\0' + "end";
  AddOutbound(7, 1, {{"239.69.7.7", 5004}}, name);
  ASSERT_TRUE(WaitUntil([&] { return !OfSession(*v4_, 7).empty(); }, 10s)) << engine_->Log();
  const Packet heard = OfSession(*v4_, 7).front();
  const auto d = ParseDescription(heard.payload);
  ASSERT_TRUE(d.ok) << d.error << "\n" << heard.payload;
  EXPECT_EQ(d.session_name, "Desk  c=IN IP4 239.1.2.3/32  m=video 9 RTP/AVP 96  a=x end");
  EXPECT_EQ(d.connection, "IN IP4 239.69.7.7/32");
  EXPECT_EQ(d.media, std::vector<std::string>{"audio 5004 RTP/AVP 96"}) << heard.payload;
}

// A session version the API takes as a negative number (a client counting
// past 2^31 - 1) is the stream's unsigned 32-bit version, as its NMOS transport
// file writes it: the origin line holds digits only (RFC 4566), so receivers,
// the engine's own listener among them, take the description.
TEST_F(SapProcessTest, ANegativeSessionVersionIsAnnouncedAsItsUnsignedNumber) {
  AddOutbound(12, -2, {{"239.69.12.12", 5004}});
  ASSERT_TRUE(WaitUntil([&] { return !OfSession(*v4_, 12).empty(); }, 10s)) << engine_->Log();
  const Packet heard = OfSession(*v4_, 12).front();
  EXPECT_NE(heard.payload.find("\r\no=- 12 4294967294 IN IP4 "), std::string::npos) << heard.payload;
  EXPECT_EQ(heard.hash, SdpWorker::MessageIdHash(12, -2, true));
  EXPECT_TRUE(WaitUntil([&] { return Recorded(heard.raw); }, 5s)) << "the engine hears its own description";
}

// One stream is sent to at most 16 multicast groups, each announced once:
// 8000 groups made one stream's announcements 2.4 MB, and some 13,600 would
// have passed what a client's GetMySdpRecords receives by default. Its name,
// in every announcement, is at most 256 bytes. Both hold for a stream added
// by a client and for one restored from the stored configuration.
TEST_F(SapProcessTest, AStreamIsSentToAtMostSixteenMulticastGroupsUnderANameOfAtMost256Bytes) {
  const std::string longest(256, 'n');
  // The stream, its groups, its name.
  struct Case {
    std::uint32_t id;
    int groups;
    std::string name;
    std::string refusal;  // empty when the stream is taken
  };
  const std::vector<Case> cases = {
      {8, 16, longest, ""},
      {9, 17, "Studio 9", "17 multicast destinations, over the limit of 16 for one stream"},
      {10, 1, longest + "n", "stream_name is 257 bytes long, over the limit of 256 bytes"},
  };
  // The groups, then two unicast destinations that do not count.
  const auto stream = [](const Case& c) {
    std::vector<std::pair<std::string, int>> to;
    for (int i = 0; i < c.groups + 2; ++i)
      to.emplace_back(i < c.groups ? "239.69." + std::to_string(c.id) + "." + std::to_string(i + 1)
                                   : std::string(NetworkNamespacePair::kB),
                      5004 + 2 * i);
    return Stream(c.id, 1, to, c.name);
  };
  std::vector<audio_worker::OutboundAudioStream> streams;
  std::vector<int> outcomes;
  for (const Case& c : cases) {
    streams.push_back(stream(c));
    outcomes.push_back(c.refusal.empty() ? kOk : audio_worker::AUDIO_ACTION_STATUS_INVALID);
  }
  EXPECT_EQ(AddStreams(streams), outcomes) << engine_->Log();
  EXPECT_TRUE(engine_->WaitForLog(
      "AddOutboundAudioStreams: refusing stream 9, 17 multicast destinations, over the limit of 16 for one stream",
      5s))
      << engine_->Log();

  audio_worker::GetMySdpRecordsResponse mine;
  {
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(sdp_->GetMySdpRecords(&context, google::protobuf::Empty(), &mine).ok());
  }
  const auto only_stream_8 = [&] {
    EXPECT_EQ(mine.sdp_records_size(), 16);
    for (const std::string& record : mine.sdp_records()) {
      const auto d = ParseDescription(ParsePacket(record).payload);
      EXPECT_EQ(d.session_id & 0xFFFFFFFFu, 8u);
      EXPECT_EQ(d.session_name, longest);
    }
  };
  only_stream_8();

  // A stored configuration that holds them all is restored with the first only.
  ASSERT_EQ(engine_->Stop(), 0) << engine_->FinalLog();
  const auto stored = [](const Case& c) {
    std::string text = R"({"audio_format":4,"number_of_channels":2,"packet_time":3,"sample_rate":48000,)"
                       R"("session_version":1,"stream_name":")" + c.name + R"(","session_id":)" +
                       std::to_string(c.id) + R"(,"remote_addresses":[)";
    for (int i = 0; i < c.groups; ++i)
      text += std::string(i ? "," : "") + R"({"address":"239.69.)" + std::to_string(c.id) + "." +
              std::to_string(i + 1) + R"(","port":)" + std::to_string(5004 + 2 * i) + R"(,"transport_protocol":1})";
    return text + "]}";
  };
  {
    std::ofstream file(engine_->data().file("default.config.json"));
    file << R"({"outboundAudioStreams":[)";
    for (std::size_t i = 0; i < cases.size(); ++i) file << (i ? "," : "") << stored(cases[i]);
    file << "]}";
  }
  engine_->Restart();
  ASSERT_TRUE(engine_->WaitAudioStarted()) << engine_->Log();
  ASSERT_TRUE(engine_->WaitForLog("(config apply completed)", 30s)) << engine_->Log();
  const std::string log = engine_->LogThroughMarker();
  // A name past its bound is left out as the file is read, the groups when
  // the stream is made.
  for (const Case& c : cases) {
    if (c.refusal.empty()) continue;
    EXPECT_TRUE(log.find("refusing outbound stream " + std::to_string(c.id) + ", " + c.refusal) != std::string::npos ||
                log.find("of \"outboundAudioStreams\": " + c.refusal) != std::string::npos)
        << c.id << "\n" << engine_->Log();
  }
  sdp_ = audio_worker::SdpService::NewStub(engine_->Channel());
  {
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(sdp_->GetMySdpRecords(&context, google::protobuf::Empty(), &mine).ok());
  }
  only_stream_8();
}

// Streams with no channels are taken in any number, each announced on each of
// its groups: enough of them pass what one reply holds, and the call says how
// many there are instead of failing on the client's side with no word of why.
TEST_F(SapProcessTest, OwnAnnouncementsPastOneReplyAreRefusedNamingTheirCount) {
  constexpr std::uint32_t kFirst = 1000;
  constexpr std::uint32_t kStreams = 700;
  constexpr std::uint32_t kKept = 200;
  std::vector<audio_worker::OutboundAudioStream> streams;
  for (std::uint32_t id = kFirst; id < kFirst + kStreams; ++id) {
    std::vector<std::pair<std::string, int>> to;
    for (int g = 0; g < 16; ++g)
      to.emplace_back("239." + std::to_string(70 + id / 250) + "." + std::to_string(id % 250) + "." +
                          std::to_string(g + 1),
                      5004 + 2 * g);
    streams.push_back(Stream(id, 1, to, std::string(256, 'n')));
    // Packets of 20 ms: seven hundred senders of 1 ms packets to 16 groups
    // each would fill two processors with packets nobody reads.
    streams.back().set_number_of_channels(0);
    streams.back().set_packet_time(audio_worker::PACKETTIME_20MS);
  }
  ASSERT_EQ(AddStreams(streams), std::vector<int>(kStreams, kOk)) << engine_->Log();

  const auto ask = [&](audio_worker::GetMySdpRecordsResponse& mine) {
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    return sdp_->GetMySdpRecords(&context, google::protobuf::Empty(), &mine);
  };
  audio_worker::GetMySdpRecordsResponse mine;
  const grpc::Status over = ask(mine);
  EXPECT_EQ(over.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(over.error_message(), "the engine's " + std::to_string(kStreams * 16) +
                                      " announcements are more than one reply holds (4194304 bytes)")
      << engine_->Log();

  // Fewer again, and the reply holds them all.
  audio_worker::RemoveOutboundAudioStreamsRequest request;
  for (std::uint32_t id = kFirst + kKept; id < kFirst + kStreams; ++id) request.add_session_ids(id);
  audio_worker::RemoveOutboundAudioStreamsResponse removed;
  {
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(outbound_->RemoveOutboundAudioStreams(&context, request, &removed).ok());
  }
  const grpc::Status fits = ask(mine);
  ASSERT_TRUE(fits.ok()) << fits.error_message();
  EXPECT_EQ(mine.sdp_records_size(), static_cast<int>(kKept * 16));
}

TEST_F(SapProcessTest, HeardSessionsAreShownStreamedAndWithdrawnAndGiveTheirClock) {
  grpc::ClientContext stream_context;
  stream_context.set_deadline(std::chrono::system_clock::now() + 30s);
  auto reader = sdp_->StreamSdpRecords(&stream_context, google::protobuf::Empty());
  std::mutex streamed_mutex;
  std::vector<std::string> streamed;
  std::thread reading([&] {
    for (audio_worker::SdpRecordMessage m; reader->Read(&m);) {
      std::lock_guard hold(streamed_mutex);
      streamed.push_back(m.sdp_record());
    }
  });
  const auto was_streamed = [&](const std::string& record) {
    std::lock_guard hold(streamed_mutex);
    return std::find(streamed.begin(), streamed.end(), record) != streamed.end();
  };

  // An inbound stream from the peer's unicast address, whose sender announces
  // a clock of its own (not PTP): the stream takes it as independent.
  const std::string sdp = PeerSdp(777, 3, NetworkNamespacePair::kB, 5020, "localmac=02-00-00-00-00-01");
  const std::string announcement = MakePacket(sdp, 0x1234, NetworkNamespacePair::kB);
  // Announced again until the stream (which the engine sets up on its own
  // time) has passed it on, as a SAP sender repeats anyway.
  EXPECT_TRUE(WaitUntil([&] { return PeerSends(announcement) && WaitUntil([&] { return was_streamed(announcement); }, 200ms); },
                        10s));
  ASSERT_TRUE(WaitUntil([&] {
    const auto records = Records();
    return std::find(records.begin(), records.end(), announcement) != records.end();
  }, 5s));

  ASSERT_NO_FATAL_FAILURE(AddInbound(9, NetworkNamespacePair::kB, 5020));
  const auto clock_of_stream = [&] {
    audio_worker::GetInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    if (!inbound_->GetInboundAudioStreams(&context, google::protobuf::Empty(), &response).ok()) return -1;
    for (const auto& stream : response.inbound_streams())
      if (stream.session_id() == 9) return static_cast<int>(stream.remote_address().live_status().clock_reference());
    return -1;
  };
  EXPECT_TRUE(WaitUntil([&] { return clock_of_stream() == audio_worker::CLOCK_REFERENCE_INDEPENDENT; }, 5s))
      << clock_of_stream();

  // Malformed SAP is ignored: truncated, wrong versions, encrypted, no origin.
  std::string version2 = announcement;
  version2[0] = 0x40;
  std::string encrypted = announcement;
  encrypted[0] = 0x22;
  for (const std::string& bad : {announcement.substr(0, 6), version2, encrypted,
                                 MakePacket("v=0\r\ns=none\r\n", 1, NetworkNamespacePair::kB),
                                 std::string(3000, '\x20')}) {
    ASSERT_TRUE(PeerSends(bad));
  }
  // A datagram longer than the listener takes is skipped whole, never kept
  // cut short; the announcement after it, whose session id is an NTP time
  // stamp past the signed 64-bit range, is kept.
  std::string too_long = PeerSdp(778, 1, "239.7.7.8", 5030, "ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0");
  too_long += "a=x-padding:" + std::string(SdpWorker::kMaxDatagramBytes, 'p') + "\r\n";
  ASSERT_TRUE(PeerSends(MakePacket(too_long, 0x0778, NetworkNamespacePair::kB)));
  const std::string marker =
      MakePacket(PeerSdp(16138823439017951232u, 1, "239.7.7.9", 5032, "ptp=traceable"), 0x0779, NetworkNamespacePair::kB);
  EXPECT_TRUE(WaitUntil([&] {
    const auto records = Records();
    if (std::find(records.begin(), records.end(), marker) != records.end()) return true;
    (void)PeerSends(marker);  // UDP: sent again until heard
    return false;
  }, 5s));
  for (const std::string& record : Records()) EXPECT_EQ(record.find("o=- 778 "), std::string::npos) << record.size();
  EXPECT_TRUE(engine_->WaitForLog("is longer than " + std::to_string(SdpWorker::kMaxDatagramBytes), 2s));
  // The deletion withdraws the session from the records.
  ASSERT_TRUE(PeerSends(MakePacket("v=0\r\no=- 777 3 IN IP4 " + std::string(NetworkNamespacePair::kB) + "\r\n",
                                   0x1234, NetworkNamespacePair::kB, true)));
  EXPECT_TRUE(WaitUntil([&] {
    const auto records = Records();
    return std::find(records.begin(), records.end(), announcement) == records.end();
  }, 5s));
  for (const std::string& record : Records()) {
    const Packet p = ParsePacket(record);
    EXPECT_TRUE(p.ok && p.version == 1 && !p.encrypted) << record.size();
  }
  EXPECT_TRUE(engine_->WaitForLog("SdpWorker: SDP session " + std::string(NetworkNamespacePair::kB) + " 777 withdrawn",
                                  2s));
  stream_context.TryCancel();
  reading.join();
}

TEST_F(SapProcessTest, ARecordStreamThatIsNotReadIsEnded) {
  // A channel of its own that never reads, with its receive window kept small.
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  arguments.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 8192);
  arguments.SetInt("grpc.http2.max_frame_size", 16384);
  auto idle_channel = engine_->Channel(arguments);
  auto idle_stub = audio_worker::SdpService::NewStub(idle_channel);
  grpc::ClientContext idle_context;
  idle_context.set_deadline(std::chrono::system_clock::now() + 60s);
  auto idle = idle_stub->StreamSdpRecords(&idle_context, google::protobuf::Empty());

  grpc::ClientContext read_context;
  auto reader = sdp_->StreamSdpRecords(&read_context, google::protobuf::Empty());
  std::atomic<int> read{0};
  std::thread reading([&] {
    audio_worker::SdpRecordMessage m;
    while (reader->Read(&m)) ++read;
  });

  const std::string announcement = MakePacket(PeerSdp(888, 1, "239.69.8.8", 5004, "ptp=IEEE1588-2008:traceable"),
                                              0x4321, NetworkNamespacePair::kB);
  // A stream call returns to its client before the engine has opened it: the
  // flood starts once both streams are open, each having been sent a record
  // (the stream that never reads gets its response headers with its first).
  std::atomic<bool> idle_open{false};
  std::thread idle_headers([&] {
    idle->WaitForInitialMetadata();
    idle_open = true;
  });
  const bool open = WaitUntil(
      [&] {
        return PeerSends(announcement) &&
               WaitUntil([&] { return idle_open.load() && read.load() > 0; }, 200ms);
      },
      10s);
  if (!open) idle_context.TryCancel();
  idle_headers.join();
  ASSERT_TRUE(open) << read.load();
  ASSERT_TRUE(ns_.EnterB());
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ns_.Leave();
  in_addr interface{};
  inet_pton(AF_INET, NetworkNamespacePair::kB, &interface);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, kGroup, &to.sin_addr);
  constexpr int kSent = 12000;
  for (int i = 0; i < kSent; ++i) {
    ::sendto(fd, announcement.data(), announcement.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (i % 10 == 9) std::this_thread::sleep_for(2ms);
  }
  ::close(fd);

  // Now the backlog is read: what the engine held back before it cut the
  // stream off, then its status.
  int backlog = 0;
  for (audio_worker::SdpRecordMessage m; idle->Read(&m);) ++backlog;
  const grpc::Status ended = idle->Finish();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << ended.error_message();
  EXPECT_EQ(ended.error_message(), "Client is not reading the stream");
  EXPECT_LT(backlog, kSent);
  // The stream that reads got (nearly) everything and is still open.
  EXPECT_TRUE(WaitUntil([&] { return read.load() > kSent / 2; }, 10s)) << read.load();
  const int before = read.load();
  EXPECT_TRUE(WaitUntil([&] { return PeerSends(announcement) && WaitUntil([&] { return read.load() > before; }, 200ms); },
                        5s));
  read_context.TryCancel();
  reading.join();
  // And the engine goes on serving.
  EXPECT_FALSE(Records().empty());
}

// Hosts enough to fill every heard session, each with its share, in
// datagrams of the largest size kept: one answer still carries them all to a
// client that takes gRPC's default 4 MiB.
TEST_F(SapProcessTest, AsManyLargeSessionsAsAreKeptFitOneAnswer) {
  const std::size_t hosts = SdpWorker::kMaxRecords / SdpWorker::kMaxRecordsPerSender + 1;
  std::vector<std::string> packets;
  std::vector<int> sockets;
  ASSERT_TRUE(ns_.EnterB());
  for (std::size_t h = 0; h < hosts; ++h) {
    const std::string host = "10.231.0." + std::to_string(20 + h);
    ASSERT_EQ(std::system(("ip -n " + ns_.NameB() + " addr add " + host + "/24 dev " + NetworkNamespacePair::kLinkB +
                           " >/dev/null 2>&1").c_str()),
              0);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockets.push_back(fd);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &from.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << host;
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from.sin_addr, sizeof from.sin_addr);
    for (std::size_t id = 0; id < SdpWorker::kMaxRecordsPerSender; ++id) {
      std::string packet = MakePacket(PeerSdp(1000 + id, 1, "239.70." + std::to_string(h) + "." + std::to_string(id),
                                              5004, "ptp=IEEE1588-2008:traceable", host),
                                      static_cast<std::uint16_t>(h << 8 | id), host);
      packet += "a=x-fill:";
      packet += std::string(SdpWorker::kMaxDatagramBytes - packet.size() - 2, 'f') + "\r\n";
      ASSERT_EQ(packet.size(), SdpWorker::kMaxDatagramBytes);
      packets.push_back(std::move(packet));
    }
  }
  ns_.Leave();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  inet_pton(AF_INET, kGroup, &to.sin_addr);
  grpc::Status answered;
  std::size_t held = 0;
  // Announced again until all are heard, as SAP senders repeat anyway.
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (std::size_t i = 0; i < packets.size(); ++i) {
          ::sendto(sockets[i / SdpWorker::kMaxRecordsPerSender], packets[i].data(), packets[i].size(), 0,
                   reinterpret_cast<sockaddr*>(&to), sizeof to);
          if (i % 8 == 7) std::this_thread::sleep_for(1ms);
        }
        audio_worker::GetSdpRecordsResponse response;
        grpc::ClientContext context;
        CallDeadline(context);
        answered = sdp_->GetSdpRecords(&context, google::protobuf::Empty(), &response);
        held = static_cast<std::size_t>(response.sdp_records_size());
        return !answered.ok() || held == SdpWorker::kMaxRecords;
      },
      30s));
  for (const int fd : sockets) ::close(fd);
  EXPECT_TRUE(answered.ok()) << answered.error_code() << " " << answered.error_message();
  EXPECT_EQ(held, SdpWorker::kMaxRecords);
}

TEST_F(SapProcessTest, AnInboundMulticastStreamKeepsItsSendersClock) {
  ASSERT_EQ(std::system(("ip -n " + ns_.NameA() + " route add 224.0.0.0/4 dev " + NetworkNamespacePair::kLinkA +
                         " >/dev/null 2>&1").c_str()),
            0);
  const std::string sender = MakePacket(PeerSdp(990, 1, "239.69.9.9", 5004, "localmac=02-00-00-00-00-02"), 990,
                                        NetworkNamespacePair::kB);
  EXPECT_TRUE(WaitUntil([&] { return PeerSends(sender) && WaitUntil([&] { return Recorded(sender); }, 200ms); }, 5s));
  ASSERT_NO_FATAL_FAILURE(AddInbound(11, "239.69.9.9", 5004));
  // The engine describes the stream too (sendonly, with its own clock) and
  // hears that description back...
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& record : Records()) {
      const auto d = ParseDescription(ParsePacket(record).payload);
      if (d.ok && d.session_id == SdpWorker::DescribedSessionId(SdpWorker::Described::kInboundAudio, 11) &&
          d.origin_address == NetworkNamespacePair::kA1 && d.HasAttribute("sendonly"))
        return true;
    }
    return false;
  }, 5s));
  // ...but the stream keeps the clock its sender announced, past the stream's
  // next look at the registry (about once a second).
  std::this_thread::sleep_for(1500ms);
  audio_worker::GetInboundAudioStreamsResponse listed;
  grpc::ClientContext context;
  CallDeadline(context);
  ASSERT_TRUE(inbound_->GetInboundAudioStreams(&context, google::protobuf::Empty(), &listed).ok());
  ASSERT_EQ(listed.inbound_streams_size(), 1);
  EXPECT_EQ(listed.inbound_streams(0).remote_address().live_status().clock_reference(),
            audio_worker::CLOCK_REFERENCE_INDEPENDENT);
}

// An outgoing and an incoming stream of one session id are two sessions to a
// peer (two message-id hashes, two origins) and to the engine's own listener,
// which hears both back: one would flip between the two descriptions, and the
// withdrawal of either would take the other with it.
TEST_F(SapProcessTest, AnOutgoingAndAnIncomingStreamOfOneSessionIdAreTwoSessions) {
  ASSERT_EQ(std::system(("ip -n " + ns_.NameA() + " route add 224.0.0.0/4 dev " + NetworkNamespacePair::kLinkA +
                         " >/dev/null 2>&1").c_str()),
            0);
  AddOutbound(5, 0, {{"239.69.5.5", 5004}});
  ASSERT_NO_FATAL_FAILURE(AddInbound(5, "239.69.6.6", 5004));
  // What a peer hears: a description of each, under a hash and an origin of its own.
  std::map<std::string, std::pair<std::uint16_t, std::string>> heard;  // connection -> hash, origin line
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const auto& packet : v4_->Packets()) {
          const Packet p = ParsePacket(packet.bytes);
          if (!p.ok || p.deletion) continue;
          const auto d = ParseDescription(p.payload);
          if (d.ok && d.origin_address == NetworkNamespacePair::kA1)
            heard[d.connection] = {p.hash, d.lines.size() > 1 ? d.lines[1] : ""};
        }
        return heard.size() == 2;
      },
      5s));
  ASSERT_EQ(heard.size(), 2u);
  const auto& out = heard["IN IP4 239.69.5.5/32"];
  const auto& in = heard["IN IP4 239.69.6.6/32"];
  EXPECT_NE(out.first, in.first) << "one message-id hash";
  EXPECT_EQ(out.second, "o=- 5 0 IN IP4 " + std::string(NetworkNamespacePair::kA1));
  EXPECT_EQ(in.second, "o=- " +
                           std::to_string(SdpWorker::DescribedSessionId(SdpWorker::Described::kInboundAudio, 5)) +
                           " 0 IN IP4 " + NetworkNamespacePair::kA1);
  // The engine hears both back and keeps both.
  const auto own = [&] {
    std::set<std::string> connections;
    for (const std::string& record : Records()) {
      const auto d = ParseDescription(ParsePacket(record).payload);
      if (d.ok && d.origin_address == NetworkNamespacePair::kA1) connections.insert(d.connection);
    }
    return connections;
  };
  EXPECT_TRUE(WaitUntil([&] { return own().size() == 2; }, 5s)) << own().size();
}

// The groups one stream is sent to are sessions of their own: announced
// under one origin line, a receiver kept one of them, and the withdrawal of
// one group took the others with it.
TEST_F(SapProcessTest, TheGroupsOfOneStreamAreSessionsOfTheirOwn) {
  AddOutbound(9, 1, {{NetworkNamespacePair::kB, 5010}, {"239.69.9.1", 5004}, {"239.69.9.2", 5004}});
  std::map<std::string, std::pair<std::uint16_t, std::string>> heard;  // connection -> hash, origin line
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const auto& packet : v4_->Packets()) {
          const Packet p = ParsePacket(packet.bytes);
          if (!p.ok || p.deletion) continue;
          const auto d = ParseDescription(p.payload);
          if (d.ok && d.origin_address == NetworkNamespacePair::kA1)
            heard[d.connection] = {p.hash, d.lines.size() > 1 ? d.lines[1] : ""};
        }
        return heard.size() == 2;
      },
      5s))
      << engine_->Log();
  ASSERT_EQ(heard.size(), 2u);
  const auto& first = heard["IN IP4 239.69.9.1/32"];
  const auto& second = heard["IN IP4 239.69.9.2/32"];
  const std::uint64_t second_id = SdpWorker::DescribedSessionId(SdpWorker::Described::kOutboundAudio, 9, 1);
  EXPECT_EQ(first.second, "o=- 9 1 IN IP4 " + std::string(NetworkNamespacePair::kA1));
  EXPECT_EQ(first.first, SdpWorker::MessageIdHash(9, 1, true));
  EXPECT_EQ(second.second, "o=- " + std::to_string(second_id) + " 1 IN IP4 " + NetworkNamespacePair::kA1);
  EXPECT_EQ(second.first, SdpWorker::MessageIdHash(second_id, 1, true));
  EXPECT_NE(first.first, second.first);
  // The engine hears both back and keeps both.
  const auto own = [&] {
    std::set<std::string> connections;
    for (const std::string& record : Records()) {
      const auto d = ParseDescription(ParsePacket(record).payload);
      if (d.ok && d.origin_address == NetworkNamespacePair::kA1) connections.insert(d.connection);
    }
    return connections;
  };
  EXPECT_TRUE(WaitUntil([&] { return own().size() == 2; }, 5s)) << own().size();
}

TEST_F(SapProcessTest, AnIpv4MappedDestinationIsDescribedAsItsIpv4Group) {
  // A receiver cannot join ::ffff:239.69.13.13 as an IPv6 group; the packets
  // go to the IPv4 group, and that is what the description names.
  AddOutbound(13, 1, {{"::ffff:239.69.13.13", 5004}});
  ASSERT_TRUE(WaitUntil([&] { return !OfSession(*v4_, 13).empty(); }, 10s)) << engine_->Log();
  const auto d = ParseDescription(OfSession(*v4_, 13).front().payload);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.connection, "IN IP4 239.69.13.13/32");
  EXPECT_TRUE(OfSession(*v6_, 13).empty());
}

TEST_F(SapProcessTest, AClientCannotStopTheListeningTheSettingKeepsOn) {
  Scan(false);
  const std::string heard = MakePacket(PeerSdp(901, 1, "239.69.9.1", 5004, "ptp=IEEE1588-2008:traceable"), 901,
                                       NetworkNamespacePair::kB);
  EXPECT_TRUE(WaitUntil([&] { return PeerSends(heard) && WaitUntil([&] { return Recorded(heard); }, 200ms); }, 5s));
}

// One host on two networks, the engine's SAP on the first; another process of
// the host (a second core, a session browser) has joined the SAP group on the
// second. The engine's socket, bound to every address, took the second
// network's sessions too and listed them as its own network's.
TEST_F(SapProcessTest, ASessionOfAnotherNetworkOfTheHostIsNotListed) {
  ASSERT_TRUE(ns_.AddSecondNetwork());
  ASSERT_TRUE(ns_.EnterA());
  Capture other(kGroup, kPort, NetworkNamespacePair::kSecondA);
  ns_.Leave();
  ASSERT_TRUE(other.ok()) << other.error();
  const std::string elsewhere =
      MakePacket(PeerSdp(931, 1, "239.69.9.31", 5004, "ptp=traceable", NetworkNamespacePair::kSecondB), 931,
                 NetworkNamespacePair::kSecondB);
  const std::string here = MakePacket(PeerSdp(932, 1, "239.69.9.32", 5004, "ptp=traceable"), 932,
                                      NetworkNamespacePair::kB);
  // The second network's session first, then the first's: the engine's
  // socket takes them in that order, so its listing the first tells that it
  // took all it was going to of the second.
  const auto send_both = [&] {
    if (!ns_.EnterB()) return false;
    const bool sent = orvex::testing::sap::SendTo(kGroup, kPort, NetworkNamespacePair::kSecondB, elsewhere) &&
                      orvex::testing::sap::SendTo(kGroup, kPort, NetworkNamespacePair::kB, here);
    ns_.Leave();
    return sent;
  };
  ASSERT_TRUE(WaitUntil([&] { return send_both() && WaitUntil([&] { return Recorded(here); }, 200ms); }, 5s))
      << engine_->Log();
  EXPECT_FALSE(Recorded(elsewhere));
  // It did reach the host, on the network the engine does not serve.
  const auto packets = other.Packets();
  EXPECT_TRUE(std::any_of(packets.begin(), packets.end(), [&](const auto& heard) { return heard.bytes == elsewhere; }));
}

// The engine's NMOS node on, so that a controller can park a sender.
class SapNmosProcessTest : public SapProcessTest {
 protected:
  std::string MoreSettings() const override {
    return "[nmos]\nnmos_enabled = true\nnmos_port = " + std::to_string(nmos_port_) +
           "\nnmos_events_port = " + std::to_string(events_port_) + "\n";
  }
  // A request to the node from inside the engine's namespace: the answer's body.
  std::string Nmos(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string command = "ip netns exec " + ns_.NameA() + " curl -s -m 20 -X " + method;
    if (!body.empty()) command += " -H 'Content-Type: application/json' --data " + orvex::testing::ShellQuoted(body);
    command += " http://127.0.0.1:" + std::to_string(nmos_port_) + path;
    return orvex::testing::RunShellCommand(command).out;
  }
  const int nmos_port_ = orvex::testing::FreePort();
  const int events_port_ = orvex::testing::FreePort();
};

// A sender a controller parks sends nothing: its announcement is withdrawn
// until it is enabled again.
TEST_F(SapNmosProcessTest, AParkedSenderIsWithdrawnUntilItSendsAgain) {
  AddOutbound(8, 1, {{"239.69.8.8", 5004}});
  ASSERT_TRUE(WaitUntil([&] { return !OfSession(*v4_, 8).empty(); }, 10s)) << engine_->Log();
  EXPECT_EQ(OwnRecords(), 1u);

  // The IS-04 sender of stream 8 ("Studio 8", not its event sender "Studio 8 Active").
  std::string sender;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string senders = Nmos("GET", "/x-nmos/node/v1.3/senders");
        const std::size_t label = senders.find("\"label\":\"Studio 8\"");
        const std::size_t id = label == std::string::npos ? label : senders.rfind("\"id\":\"", label);
        if (id == std::string::npos) return false;
        sender = senders.substr(id + 6, 36);
        return true;
      },
      20s))
      << engine_->Log();
  const std::string staged = "/x-nmos/connection/v1.1/single/senders/" + sender + "/staged";
  const auto park = [&](bool enabled) {
    return Nmos("PATCH", staged,
                std::string("{\"master_enable\":") + (enabled ? "true" : "false") +
                    ",\"activation\":{\"mode\":\"activate_immediate\"}}");
  };

  v4_->Clear();
  ASSERT_NE(park(false).find("\"master_enable\":false"), std::string::npos) << engine_->Log();
  EXPECT_EQ(OwnRecords(), 0u) << "a parked sender sends nothing";
  ASSERT_TRUE(WaitUntil([&] { return !OfSession(*v4_, 8).empty(); }, 5s));
  EXPECT_TRUE(OfSession(*v4_, 8).front().deletion);
  EXPECT_EQ(OfSession(*v4_, 8).front().hash, SdpWorker::MessageIdHash(8, 1, true));

  v4_->Clear();
  ASSERT_NE(park(true).find("\"master_enable\":true"), std::string::npos) << engine_->Log();
  EXPECT_EQ(OwnRecords(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return !OfSession(*v4_, 8).empty(); }, 5s));
  EXPECT_FALSE(OfSession(*v4_, 8).front().deletion);
  EXPECT_EQ(OfSession(*v4_, 8).front().hash, SdpWorker::MessageIdHash(8, 1, true));
}

// The engine set to follow a PTP grandmaster, on a network that has none.
class SapPtpProcessTest : public SapProcessTest {
 protected:
  RunningEngine::Prepare Prepare() const override {
    return [](const orvex::testing::TempFolder& data) {
      const std::string path = data.file("audio_mixing_engine.ini");
      std::string ini = orvex::testing::ReadWholeFile(path);
      const std::string free = "ignore_master_clock = true\n";
      ini.replace(ini.find(free), free.size(), "ignore_master_clock = false\n");
      std::ofstream(path) << ini;
      return std::vector<std::string>{};
    };
  }
  // Its audio waits for a grandmaster (a minute at most); SAP does not.
  bool AudioStartsAtOnce() const override { return false; }
};

// While no grandmaster is known the streams are described as PTP-timed and
// traceable, as their IS-05 transport files are: a reference clock line that
// ended right after "ptp=IEEE1588-2008:" is one RFC 7273 does not allow.
TEST_F(SapPtpProcessTest, WithoutAGrandmasterTheClockIsTraceable) {
  AddOutbound(15, 1, {{"239.69.15.15", 5004}});
  ASSERT_TRUE(WaitUntil([&] { return !OfSession(*v4_, 15).empty(); }, 10s)) << engine_->Log();
  const Packet heard = OfSession(*v4_, 15).front();
  const auto d = ParseDescription(heard.payload);
  ASSERT_TRUE(d.ok) << d.error << "\n" << heard.payload;
  EXPECT_TRUE(d.HasAttribute("ts-refclk:ptp=IEEE1588-2008:traceable")) << heard.payload;
  EXPECT_TRUE(d.HasAttribute("clock-domain:PTPv2 0")) << heard.payload;
}

class SapScanProcessTest : public SapProcessTest {
 protected:
  bool ListenFromStart() const override { return false; }
};

TEST_F(SapScanProcessTest, ScansStartAndStopListening) {
  const std::string first = MakePacket(PeerSdp(902, 1, "239.69.9.2", 5004, "ptp=IEEE1588-2008:traceable"), 902,
                                       NetworkNamespacePair::kB);
  ASSERT_TRUE(PeerSends(first));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Records().empty()) << "nothing is heard before a scan";
  Scan(true);
  EXPECT_TRUE(WaitUntil([&] { return PeerSends(first) && WaitUntil([&] { return Recorded(first); }, 200ms); }, 5s));
  Scan(true);  // a second start changes nothing
  Scan(false);
  const std::string second = MakePacket(PeerSdp(903, 1, "239.69.9.3", 5004, "ptp=IEEE1588-2008:traceable"), 903,
                                        NetworkNamespacePair::kB);
  ASSERT_TRUE(PeerSends(second));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(Recorded(second));
  EXPECT_TRUE(Recorded(first)) << "what was heard stays";
  Scan(true);
  EXPECT_TRUE(WaitUntil([&] { return PeerSends(second) && WaitUntil([&] { return Recorded(second); }, 200ms); }, 5s));
}

// The SAP settings changed while the engine runs apply at once, and the answer
// says so: listening follows listen_for_sdp; a new group and port withdraw
// every announcement where it was made and announce it again, with its
// version, on the new group from the new port (and under the new origin for
// a new interface); a new TTL goes onto the packets that follow. What was
// heard is kept through all of it, and a scan keeps listening on once the
// setting is switched off.
TEST_F(SapScanProcessTest, SapSettingsChangedWhileRunningApplyAtOnce) {
  auto system = audio_worker::SystemService::NewStub(channel_);
  const auto set = [&](const std::function<void(audio_worker::SystemSettings&)>& change) {
    audio_worker::SetSystemSettingsRequest request;
    change(*request.mutable_system_settings());
    audio_worker::SetSystemSettingsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    EXPECT_TRUE(system->SetSystemSettings(&context, request, &response).ok());
    EXPECT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << response.error();
    return response.error();
  };
  const auto sent_until_recorded = [&](const std::string& group, int port, const std::string& datagram) {
    return WaitUntil([&] {
      if (!ns_.EnterB()) return false;
      const bool sent = orvex::testing::sap::SendTo(group, port, NetworkNamespacePair::kB, datagram);
      ns_.Leave();
      return sent && WaitUntil([&] { return Recorded(datagram); }, 200ms);
    }, 5s);
  };
  // What a capture heard of one session, with how it arrived.
  const auto heard_of = [](const Capture& capture, std::uint64_t id) {
    std::vector<std::pair<Packet, Capture::Heard>> out;
    for (const auto& heard : capture.Packets()) {
      Packet p = ParsePacket(heard.bytes);
      if (p.ok && ParseDescription(p.payload).session_id == id) out.emplace_back(std::move(p), heard);
    }
    return out;
  };

  // listen_for_sdp on: heard at once, without a scan.
  EXPECT_EQ(set([](auto& m) { m.set_listen_for_sdp(true); }),
            "listen_for_sdp: SAP announces and listens with the new value now");
  const std::string before_move = MakePacket(PeerSdp(910, 1, "239.69.9.10", 5004, "ptp=IEEE1588-2008:traceable"), 910,
                                             NetworkNamespacePair::kB);
  EXPECT_TRUE(sent_until_recorded(kGroup, kPort, before_move)) << engine_->Log();

  AddOutbound(20, 3, {{"239.69.20.1", 5004}, {"ff05::20", 5006}});
  // The IPv6 group is the stream's second, a session of its own.
  const std::uint64_t v6_id = SdpWorker::DescribedSessionId(SdpWorker::Described::kOutboundAudio, 20, 1);
  ASSERT_TRUE(WaitUntil([&] { return !OfSession(*v4_, 20).empty() && !OfSession(*v6_, v6_id).empty(); }, 10s))
      << engine_->Log();
  EXPECT_EQ(heard_of(*v4_, 20).front().second.ttl, 8) << "the default TTL";

  // Another group and port, and another TTL.
  const std::string group = "239.255.0.77";
  const int port = orvex::testing::FreePort(SOCK_DGRAM);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(ns_.EnterB());
  Capture moved_v4(group, port, NetworkNamespacePair::kB);
  Capture moved_v6("ff05::2:7ffe", port, "", if_nametoindex(NetworkNamespacePair::kLinkB));
  ns_.Leave();
  ASSERT_TRUE(moved_v4.ok()) << moved_v4.error();
  ASSERT_TRUE(moved_v6.ok()) << moved_v6.error();
  v4_->Clear();
  v6_->Clear();
  EXPECT_EQ(set([&](auto& m) {
              m.set_sdp_address(group);
              m.set_sdp_port(port);
              m.set_multicast_ttl(5);
            }),
            "sdp_address and sdp_port and multicast_ttl: SAP announces and listens with the new value now");
  // Withdrawn where it was announced, announced on the new group from the new
  // port with the same version, well before a repeat would come.
  const std::uint16_t hash = SdpWorker::MessageIdHash(20, 3, true);
  ASSERT_TRUE(WaitUntil([&] { return !heard_of(moved_v4, 20).empty() && !heard_of(moved_v6, v6_id).empty(); }, 5s))
      << engine_->Log();
  for (const auto& [old, id] : {std::pair{v4_.get(), std::uint64_t{20}}, std::pair{v6_.get(), v6_id}}) {
    const auto withdrawn = heard_of(*old, id);
    ASSERT_FALSE(withdrawn.empty());
    EXPECT_TRUE(withdrawn.back().first.deletion);
    EXPECT_EQ(withdrawn.back().first.hash, SdpWorker::MessageIdHash(id, 3, true));
  }
  for (const auto& [moved, id] : {std::pair{&moved_v4, std::uint64_t{20}}, std::pair{&moved_v6, v6_id}}) {
    const auto [packet, heard] = heard_of(*moved, id).front();
    EXPECT_FALSE(packet.deletion);
    EXPECT_EQ(packet.hash, SdpWorker::MessageIdHash(id, 3, true));
    EXPECT_EQ(ParseDescription(packet.payload).session_version, 3);
    EXPECT_EQ(heard.source_port, port);
    EXPECT_EQ(heard.ttl, 5);
  }
  // The listener kept what it heard, and hears on the new group and port.
  EXPECT_TRUE(Recorded(before_move));
  const std::string after_move = MakePacket(PeerSdp(911, 1, "239.69.9.11", 5004, "ptp=IEEE1588-2008:traceable"), 911,
                                            NetworkNamespacePair::kB);
  EXPECT_TRUE(sent_until_recorded(group, port, after_move)) << engine_->Log();

  // A TTL alone: the packets that follow carry it, nothing is withdrawn.
  moved_v4.Clear();
  EXPECT_EQ(set([](auto& m) { m.set_multicast_ttl(9); }),
            "multicast_ttl: SAP announces and listens with the new value now");
  AddOutbound(21, 1, {{"239.69.21.1", 5004}});
  ASSERT_TRUE(WaitUntil([&] { return !heard_of(moved_v4, 21).empty(); }, 5s)) << engine_->Log();
  EXPECT_EQ(heard_of(moved_v4, 21).front().second.ttl, 9);
  for (const auto& [packet, heard] : heard_of(moved_v4, 20)) EXPECT_FALSE(packet.deletion);

  // Another interface: withdrawn under the old origin, announced under the new.
  moved_v4.Clear();
  EXPECT_EQ(set([](auto& m) { m.set_ptp_interface_address(NetworkNamespacePair::kA2); }),
            "ptp_interface_address: SAP announces and listens with the new value now");
  const auto origin_of = [](const Packet& p) { return ParseDescription(p.payload).origin_address; };
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& [packet, heard] : heard_of(moved_v4, 20))
      if (!packet.deletion && packet.origin == NetworkNamespacePair::kA2) return true;
    return false;
  }, 5s)) << engine_->Log();
  const auto moved_interface = heard_of(moved_v4, 20);
  ASSERT_GE(moved_interface.size(), 2u);
  EXPECT_TRUE(moved_interface[0].first.deletion);
  EXPECT_EQ(moved_interface[0].first.origin, NetworkNamespacePair::kA1);
  EXPECT_EQ(origin_of(moved_interface[0].first), NetworkNamespacePair::kA1);
  EXPECT_EQ(origin_of(moved_interface.back().first), NetworkNamespacePair::kA2);
  EXPECT_EQ(moved_interface.back().first.hash, hash);
  EXPECT_EQ(moved_interface.back().second.ttl, 9);

  // listen_for_sdp off: the listening ends, until a scan asks.
  constexpr const char* kListeningEnded = "SdpWorker: Not listening for SDP any more";
  EXPECT_EQ(set([](auto& m) { m.set_listen_for_sdp(false); }),
            "listen_for_sdp: SAP announces and listens with the new value now");
  EXPECT_TRUE(engine_->WaitForLog(kListeningEnded)) << engine_->Log();
  Scan(true);
  const std::string marker = MakePacket(PeerSdp(913, 1, "239.69.9.13", 5004, "ptp=IEEE1588-2008:traceable"), 913,
                                        NetworkNamespacePair::kB);
  EXPECT_TRUE(sent_until_recorded(group, port, marker)) << engine_->Log();
  // The scan, not the setting, keeps it on now: switching the setting on and
  // off again leaves the scan listening.
  EXPECT_EQ(set([](auto& m) { m.set_listen_for_sdp(true); }),
            "listen_for_sdp: SAP announces and listens with the new value now");
  EXPECT_EQ(set([](auto& m) { m.set_listen_for_sdp(false); }),
            "listen_for_sdp: SAP announces and listens with the new value now");
  const std::string scanned = MakePacket(PeerSdp(914, 1, "239.69.9.14", 5004, "ptp=IEEE1588-2008:traceable"), 914,
                                         NetworkNamespacePair::kB);
  EXPECT_TRUE(sent_until_recorded(group, port, scanned)) << engine_->Log();
  EXPECT_EQ(engine_->CountInLog(kListeningEnded), 1u) << engine_->Log();
}

// A SAP port that another program holds cannot be taken: the answer says
// so, and SAP goes on announcing where it was.
TEST_F(SapScanProcessTest, ASapPortThatCannotBeTakenLeavesSapWhereItWas) {
  AddOutbound(22, 1, {{"239.69.22.1", 5004}});
  ASSERT_TRUE(WaitUntil([&] { return !OfSession(*v4_, 22).empty(); }, 10s)) << engine_->Log();
  // The port held in the engine's namespace by a socket that does not share it.
  const int port = orvex::testing::FreePort(SOCK_DGRAM);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(ns_.EnterA());
  const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool held = holder >= 0 && ::bind(holder, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
  ns_.Leave();
  ASSERT_TRUE(held);

  auto system = audio_worker::SystemService::NewStub(channel_);
  audio_worker::SetSystemSettingsRequest request;
  request.mutable_system_settings()->set_sdp_port(port);
  audio_worker::SetSystemSettingsResponse response;
  {
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(system->SetSystemSettings(&context, request, &response).ok());
  }
  ::close(holder);
  EXPECT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_FAIL);
  const std::string port_text = std::to_string(port);
  EXPECT_EQ(response.error(), "sdp_port: saved, but SAP could not take the new value (SdpWorker: Failed to bind SDP "
                              "socket to " + std::string(NetworkNamespacePair::kA1) + ":" + port_text +
                              " (SAP expects source port " + port_text +
                              "): Address already in use); it goes on with the old one until the next start of "
                              "Orvex Core");
  // Still announced where it was: a new stream comes there within a cycle, nothing is withdrawn.
  v4_->Clear();
  AddOutbound(23, 1, {{"239.69.23.1", 5004}});
  ASSERT_TRUE(WaitUntil([&] { return !OfSession(*v4_, 23).empty(); }, 5s)) << engine_->Log();
  for (const Packet& p : OfSession(*v4_, 22)) EXPECT_FALSE(p.deletion);
}

// The SAP port held in the engine's namespace, from before the engine
// starts, by a socket that does not share it.
class SapPortHeldProcessTest : public SapProcessTest {
 protected:
  void BeforeEngineStarts() override {
    ASSERT_TRUE(ns_.EnterA());
    holder_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kPort);
    const bool held = holder_ >= 0 && ::bind(holder_, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
    ns_.Leave();
    ASSERT_TRUE(held);
  }
  void TearDown() override {
    if (holder_ >= 0) ::close(holder_);
  }
  int holder_ = -1;
};

// An engine whose SAP socket could not be bound announces nothing, tells no
// own record as announced and shows why as a condition, until a SAP port it
// can take gives it one.
TEST_F(SapPortHeldProcessTest, OwnRecordsAreToldOnlyWhileAnnounced) {
  ASSERT_TRUE(engine_->WaitForLog("SdpWorker: Failed to bind SDP socket to ")) << engine_->Log();
  AddOutbound(41, 1, {{"239.69.41.1", 5004}});
  EXPECT_EQ(OwnRecords(), 0u) << "nothing is announced";
  const auto shown = orvex::testing::ActiveCondition(*engine_, "sdp/port");
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->severity(), audio_worker::SYSTEM_EVENT_SEVERITY_ALARM);
  EXPECT_EQ(shown->title(), "SAP is not running");
  EXPECT_NE(shown->detail().find(":" + std::to_string(kPort) + " (SAP expects source port " +
                                 std::to_string(kPort) + "): Address already in use"),
            std::string::npos)
      << shown->detail();

  const int port = orvex::testing::FreePort(SOCK_DGRAM);
  ASSERT_GT(port, 0);
  auto system = audio_worker::SystemService::NewStub(channel_);
  audio_worker::SetSystemSettingsRequest request;
  request.mutable_system_settings()->set_sdp_port(port);
  audio_worker::SetSystemSettingsResponse response;
  {
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(system->SetSystemSettings(&context, request, &response).ok());
  }
  EXPECT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << response.error();
  EXPECT_EQ(OwnRecords(), 1u) << engine_->Log();
  EXPECT_FALSE(orvex::testing::ActiveCondition(*engine_, "sdp/port").has_value());
}

// A scan asked for while no SAP socket is open is refused with the reason,
// not answered as if it listened; once a SAP port it can take is set, a
// scan hears the sessions sent there.
TEST_F(SapPortHeldProcessTest, AScanThatCanHearNothingIsRefused) {
  ASSERT_TRUE(engine_->WaitForLog("SdpWorker: Failed to bind SDP socket to ")) << engine_->Log();
  const auto scan = [&] {
    google::protobuf::Empty response;
    grpc::ClientContext context;
    CallDeadline(context);
    return sdp_->StartSdpScan(&context, google::protobuf::Empty(), &response);
  };
  const grpc::Status refused = scan();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error_message(), "SAP has no socket: " + std::string(NetworkNamespacePair::kA1) + ":" +
                                         std::to_string(kPort) +
                                         " could not be bound (see the log), so nothing is heard until a SAP port "
                                         "it can take is set");

  const int port = orvex::testing::FreePort(SOCK_DGRAM);
  ASSERT_GT(port, 0);
  auto system = audio_worker::SystemService::NewStub(channel_);
  audio_worker::SetSystemSettingsRequest request;
  request.mutable_system_settings()->set_sdp_port(port);
  audio_worker::SetSystemSettingsResponse response;
  {
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(system->SetSystemSettings(&context, request, &response).ok());
  }
  ASSERT_EQ(response.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << response.error();
  const grpc::Status started = scan();
  EXPECT_TRUE(started.ok()) << started.error_message();
  const std::string heard = MakePacket(PeerSdp(951, 1, "239.69.9.51", 5004, "ptp=IEEE1588-2008:traceable"), 951,
                                       NetworkNamespacePair::kB);
  const auto sent = [&] {
    if (!ns_.EnterB()) return false;
    const bool ok = orvex::testing::sap::SendTo(kGroup, port, NetworkNamespacePair::kB, heard);
    ns_.Leave();
    return ok;
  };
  EXPECT_TRUE(WaitUntil([&] { return sent() && WaitUntil([&] { return Recorded(heard); }, 200ms); }, 5s))
      << engine_->Log();
}

// An inbound stream whose source is a host name, the engine's host names
// those of a file of the test's (a mount namespace of its own, inside
// network namespace a).
class SapHostNameProcessTest : public SapProcessTest {
 protected:
  void SetUp() override {
    if (const auto missing = orvex::testing::PrivateHostNames::Unavailable(); !missing.empty())
      GTEST_SKIP() << missing;
    SapProcessTest::SetUp();
  }
  RunningEngine::Prepare Prepare() const override {
    return [this](const orvex::testing::TempFolder&) {
      EXPECT_TRUE(names_.Mount(folder_.path())) << names_.HolderError();
      names_.Set({{"239.69.30.1", "group.test"}});
      return names_.Launcher({"/usr/sbin/ip", "netns", "exec", ns_.NameA()});
    };
  }
  // The group the engine describes an inbound stream of its own as receiving.
  std::string DescribedGroup(std::uint32_t id) {
    audio_worker::GetMySdpRecordsResponse mine;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(sdp_->GetMySdpRecords(&context, google::protobuf::Empty(), &mine).ok());
    for (const std::string& record : mine.sdp_records()) {
      const auto d = ParseDescription(ParsePacket(record).payload);
      if (d.ok && d.session_id == SdpWorker::DescribedSessionId(SdpWorker::Described::kInboundAudio, id))
        return d.connection;
    }
    return {};
  }

  orvex::testing::TempFolder folder_;
  mutable orvex::testing::PrivateHostNames names_;
};

// The stream joins the group its name gave when it started: that is the
// group its sender announces a clock for, and the group it is described as
// receiving, also once the name gives another address.
TEST_F(SapHostNameProcessTest, AStreamGivenByNameIsTheGroupItJoined) {
  ASSERT_EQ(std::system(("ip -n " + ns_.NameA() + " route add 224.0.0.0/4 dev " + NetworkNamespacePair::kLinkA +
                         " >/dev/null 2>&1").c_str()),
            0);
  const std::string sender = MakePacket(PeerSdp(930, 1, "239.69.30.1", 5004, "localmac=02-00-00-00-00-02"), 930,
                                        NetworkNamespacePair::kB);
  EXPECT_TRUE(WaitUntil([&] { return PeerSends(sender) && WaitUntil([&] { return Recorded(sender); }, 200ms); }, 5s));
  ASSERT_NO_FATAL_FAILURE(AddInbound(30, "group.test", 5004));
  EXPECT_EQ(DescribedGroup(30), "IN IP4 239.69.30.1/32");
  const auto clock = [&] {
    audio_worker::GetInboundAudioStreamsResponse listed;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(inbound_->GetInboundAudioStreams(&context, google::protobuf::Empty(), &listed).ok());
    for (const auto& s : listed.inbound_streams())
      if (s.session_id() == 30) return s.remote_address().live_status().clock_reference();
    return audio_worker::ClockReference{};
  };
  EXPECT_TRUE(WaitUntil([&] { return clock() == audio_worker::CLOCK_REFERENCE_INDEPENDENT; }, 5s))
      << "the clock its sender announced for 239.69.30.1:5004 was not found";

  // The name moves; a stream added now joins the new address...
  names_.Set({{"239.69.30.2", "group.test"}});
  ASSERT_NO_FATAL_FAILURE(AddInbound(31, "group.test", 5006));
  EXPECT_EQ(DescribedGroup(31), "IN IP4 239.69.30.2/32");
  // ...and the first one still receives, and is described, where it joined.
  EXPECT_EQ(DescribedGroup(30), "IN IP4 239.69.30.1/32");
}

}  // namespace sap_process_test
