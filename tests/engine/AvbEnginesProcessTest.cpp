// Two engine programs on the ends of a veth pair between two network
// namespaces, driven over gRPC: each reports AVB support with its interface;
// a tone goes out of one as an AVB talker stream and into the other as an AVB
// listener stream, both reservations ready, its frames not counted as dropped
// by the listener's host. Two talkers of one engine never
// send one stream id on one interface. A listener takes the talker a bridge
// advertises beside a leave-all of no values. An engine without CAP_NET_RAW
// reports AVB as unavailable with the reason.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "avb/AvbFormats.h"
#include "avb/MsrpCodec.h"
#include "inbound_stream.grpc.pb.h"
#include "net/RawEthernetSocket.h"
#include "outbound_stream.grpc.pb.h"
#include "support/NetworkNamespace.h"
#include "support/RunningEngine.h"
#include "system.grpc.pb.h"
#include "tone_channel.grpc.pb.h"

namespace avb_engines_test {

using orvex::testing::CallDeadline;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

constexpr std::uint64_t kStreamId = 0x0200000000030003;

audio_worker::ServerInfo ServerInfo(RunningEngine& engine) {
  audio_worker::ServerInfo info;
  grpc::ClientContext context;
  CallDeadline(context);
  EXPECT_TRUE(audio_worker::SystemService::NewStub(engine.Channel())
                  ->GetServerInfo(&context, google::protobuf::Empty(), &info)
                  .ok());
  return info;
}

// The receive drops the host counts for one interface of a namespace, as the
// engine's host health check reads them ("drop" of /proc/net/dev).
std::uint64_t ReceiveDrops(const std::string& namespace_name, const std::string& interface_name) {
  const std::string command = "ip netns exec " + namespace_name + " cat /proc/net/dev";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << command;
    return 0;
  }
  std::string text;
  char chunk[4096];
  while (const std::size_t got = fread(chunk, 1, sizeof(chunk), pipe)) text.append(chunk, got);
  pclose(pipe);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream name_part(line.substr(0, colon));
    std::string name;
    name_part >> name;
    if (name != interface_name) continue;
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t bytes = 0, packets = 0, errors = 0, dropped = 0;
    fields >> bytes >> packets >> errors >> dropped;
    return dropped;
  }
  ADD_FAILURE() << interface_name << " not in " << text;
  return 0;
}

void AvbEndpoint(audio_worker::RemoteAddress* address) {
  address->set_media_transport(audio_worker::MEDIA_TRANSPORT_AVB);
  auto* avb = address->mutable_avb_settings();
  avb->set_stream_id(kStreamId);
  avb->set_reservation_enabled(true);
  avb->set_sr_class(audio_worker::AVB_SR_CLASS_A);
}

// The listener of that stream id: inbound stream 70, two channels of L24 at
// 48 kHz in 1 ms packets.
void AddAvbListener(audio_worker::InboundStreamService::Stub& inbound, RunningEngine& engine) {
  audio_worker::AddInboundAudioStreamsRequest request;
  auto* stream = request.add_inbound_streams();
  stream->set_session_id(70);
  stream->set_number_of_channels(2);
  stream->set_sample_rate(48000);
  stream->set_codec(audio_worker::CODEC_L24);
  stream->set_packet_time(audio_worker::PACKETTIME_1MS);
  AvbEndpoint(stream->mutable_remote_address());
  audio_worker::AddInboundAudioStreamsResponse response;
  grpc::ClientContext context;
  CallDeadline(context, 20s);
  ASSERT_TRUE(inbound.AddInboundAudioStreams(&context, request, &response).ok());
  ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine.Log();
}

// The listener's interface passes only the groups joined on it, as a NIC's
// multicast filter does (a macvlan over the veth end; the veth itself passes
// every group): a listener given no destination MAC, like the talker, joins
// the group the talker sends to by default.
TEST(AvbEnginesProcessTest, AToneCrossesFromATalkerEngineToAListenerEngine) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << "AVB engine test skipped: " << namespaces.WhyNot();
  constexpr const char* kFilteringLink = "orvM";
  ASSERT_EQ(std::system(("ip -n " + namespaces.NameB() + " link add link " + NetworkNamespacePair::kLinkB + " name " +
                         kFilteringLink + " type macvlan mode bridge && ip -n " + namespaces.NameB() + " link set " +
                         kFilteringLink + " up")
                            .c_str()),
            0);
  RunningEngine talker_engine("\n[avb]\navb_interface_name = " + std::string(NetworkNamespacePair::kLinkA) + "\n",
                              namespaces.NameA());
  RunningEngine listener_engine("\n[avb]\navb_interface_name = " + std::string(kFilteringLink) + "\n",
                                namespaces.NameB());
  ASSERT_TRUE(talker_engine.WaitAudioStarted()) << talker_engine.Log();
  ASSERT_TRUE(listener_engine.WaitAudioStarted()) << listener_engine.Log();

  for (auto [engine, links] :
       {std::pair{&talker_engine, std::vector<std::string>{NetworkNamespacePair::kLinkA}},
        std::pair{&listener_engine, std::vector<std::string>{NetworkNamespacePair::kLinkB, kFilteringLink}}}) {
    const auto info = ServerInfo(*engine);
    EXPECT_TRUE(info.media_capabilities().avb_supported());
    EXPECT_EQ(info.media_capabilities().avb_unavailable_reason(), "");
    std::vector<std::string> listed(info.media_capabilities().avb_interfaces().begin(),
                                    info.media_capabilities().avb_interfaces().end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, links);
  }

  // The talker: a 1 kHz tone into a stereo L24 stream to the AVB stream id.
  auto talker_channel = talker_engine.Channel();
  {
    audio_worker::AddToneChannelsRequest request;
    auto* tone = request.add_channels();
    tone->set_session_id(5);
    tone->set_frequency(1000);
    tone->set_gain(-12);
    tone->set_sample_rate(48000);
    tone->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
    audio_worker::AddToneChannelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(audio_worker::ToneChannelService::NewStub(talker_channel)->AddToneChannels(&context, request, &response).ok());
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  }
  auto outbound = audio_worker::OutboundAudioService::NewStub(talker_channel);
  {
    audio_worker::AddOutboundAudioStreamsRequest request;
    auto* stream = request.add_streams();
    stream->set_session_id(60);
    stream->set_number_of_channels(2);
    stream->set_sample_rate(48000);
    stream->set_codec(audio_worker::CODEC_L24);
    stream->set_packet_time(audio_worker::PACKETTIME_1MS);
    stream->set_session_version(1);
    AvbEndpoint(stream->add_destination_addresses());
    audio_worker::AddOutboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(outbound->AddOutboundAudioStreams(&context, request, &response).ok());
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << talker_engine.Log();
  }
  {
    audio_worker::AddSourceChannelsToOutboundAudioStreamRequest request;
    for (int channel = 0; channel < 2; ++channel) {
      auto* route = request.add_associations();
      route->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
      route->mutable_source_channel()->set_session_id(5);
      route->mutable_source_channel()->set_channel_index(0);
      route->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
      route->mutable_destination_channel()->set_session_id(60);
      route->mutable_destination_channel()->set_channel_index(channel);
      route->set_gain(0);
    }
    audio_worker::AddSourceChannelsToOutboundAudioStreamResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(outbound->AddSourceChannelsToOutboundAudioStream(&context, request, &response).ok());
  }

  // The listener: the same stream id in.
  auto inbound = audio_worker::InboundStreamService::NewStub(listener_engine.Channel());
  ASSERT_NO_FATAL_FAILURE(AddAvbListener(*inbound, listener_engine));

  // Frames arrive in order, and both reservations become ready.
  audio_worker::RemoteConnectionLiveStatus heard;
  audio_worker::RemoteConnectionLiveStatus sent;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      audio_worker::GetInboundAudioStreamsResponse streams;
      grpc::ClientContext context;
      CallDeadline(context);
      ASSERT_TRUE(inbound->GetInboundAudioStreams(&context, google::protobuf::Empty(), &streams).ok());
      ASSERT_EQ(streams.inbound_streams_size(), 1);
      heard = streams.inbound_streams(0).remote_address().live_status();
    }
    {
      audio_worker::GetOutboundAudioStreamsResponse streams;
      grpc::ClientContext context;
      CallDeadline(context);
      ASSERT_TRUE(outbound->GetOutboundAudioStreams(&context, google::protobuf::Empty(), &streams).ok());
      ASSERT_EQ(streams.streams_size(), 1);
      sent = streams.streams(0).destination_addresses(0).live_status();
    }
    if (heard.avb_status().frames_received() >= 8000 &&
        heard.avb_status().reservation_state() == audio_worker::AVB_RESERVATION_READY &&
        sent.avb_status().reservation_state() == audio_worker::AVB_RESERVATION_READY)
      break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(sent.status(), audio_worker::REMOTE_CONNECTION_STATUS_READY) << sent.last_error();
  EXPECT_GE(sent.avb_status().frames_sent(), 8000u);
  EXPECT_EQ(sent.avb_status().reservation_state(), audio_worker::AVB_RESERVATION_READY);
  EXPECT_EQ(heard.status(), audio_worker::REMOTE_CONNECTION_STATUS_LISTENING) << heard.last_error();
  EXPECT_GE(heard.avb_status().frames_received(), 8000u) << listener_engine.Log();
  EXPECT_EQ(heard.avb_status().reservation_state(), audio_worker::AVB_RESERVATION_READY);
  EXPECT_TRUE(heard.connected());
  EXPECT_TRUE(heard.multicast());
  EXPECT_TRUE(heard.multicast_joined());
  // The talker sends to its group; it has none to join, so none it failed to join.
  EXPECT_TRUE(sent.multicast());
  EXPECT_TRUE(sent.multicast_joined());
  // The stream's frames are tagged for a VLAN the listener's host has no
  // interface for; the kernel counts such a frame as dropped unless a handler
  // of its type took it, and the listener took every one.
  EXPECT_LT(ReceiveDrops(namespaces.NameB(), kFilteringLink), heard.avb_status().frames_received() / 100)
      << "frames received: " << heard.avb_status().frames_received();
  EXPECT_TRUE(listener_engine.WaitForLog("AvbInboundTransport: listening for stream 02:00:00:00:00:03:0003", 1s));
  EXPECT_TRUE(talker_engine.WaitForLog("AvbOutputTransport: talker 02:00:00:00:00:03:0003 to 91:E0:F0:00:00:03", 1s));

  // The listener goes by the address it is listed with: an AVB one, named by its stream id.
  {
    audio_worker::GetInboundAudioStreamsResponse streams;
    grpc::ClientContext listing;
    CallDeadline(listing);
    ASSERT_TRUE(inbound->GetInboundAudioStreams(&listing, google::protobuf::Empty(), &streams).ok());
    ASSERT_EQ(streams.inbound_streams_size(), 1);
    audio_worker::RemoveInboundAudioStreamsRequest request;
    *request.add_remote_addresses() = streams.inbound_streams(0).remote_address();
    audio_worker::RemoveInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(inbound->RemoveInboundAudioStream(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    EXPECT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << listener_engine.Log();
    grpc::ClientContext after;
    CallDeadline(after);
    ASSERT_TRUE(inbound->GetInboundAudioStreams(&after, google::protobuf::Empty(), &streams).ok());
    EXPECT_EQ(streams.inbound_streams_size(), 0);
  }
}

// A talker without a stream id of its own sends under the interface's MAC and
// the low 16 bits of its session id: session ids 65536 apart would send one
// stream id, as would two talkers given the same one. The second is refused
// with the reason, whichever way its id came; once the first is gone it is
// taken.
TEST(AvbEnginesProcessTest, TwoTalkersOfOneEngineNeverSendOneStreamId) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << "AVB engine test skipped: " << namespaces.WhyNot();
  RunningEngine engine("\n[avb]\navb_interface_name = " + std::string(NetworkNamespacePair::kLinkA) + "\n",
                       namespaces.NameA());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  auto outbound = audio_worker::OutboundAudioService::NewStub(engine.Channel());
  const auto add = [&](unsigned id, std::uint64_t stream_id, const std::string& interface_name) {
    audio_worker::AddOutboundAudioStreamsRequest request;
    auto* stream = request.add_streams();
    stream->set_session_id(id);
    stream->set_number_of_channels(2);
    stream->set_sample_rate(48000);
    stream->set_codec(audio_worker::CODEC_L24);
    stream->set_packet_time(audio_worker::PACKETTIME_1MS);
    stream->set_session_version(1);
    auto* address = stream->add_destination_addresses();
    address->set_media_transport(audio_worker::MEDIA_TRANSPORT_AVB);
    auto* avb = address->mutable_avb_settings();
    avb->set_stream_id(stream_id);
    avb->set_interface_name(interface_name);
    avb->set_reservation_enabled(false);
    audio_worker::AddOutboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    if (!outbound->AddOutboundAudioStreams(&context, request, &response).ok() || response.status_size() != 1) return -1;
    return static_cast<int>(response.status(0));
  };
  constexpr int kOk = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
  constexpr int kFailed = audio_worker::AUDIO_ACTION_STATUS_FAIL;
  const std::string link = NetworkNamespacePair::kLinkA;
  orvex::RawEthernetSocket::Mac mac{};
  namespaces.EnterA();
  const bool found = orvex::RawEthernetSocket::LookupMac(link, mac);
  namespaces.Leave();
  ASSERT_TRUE(found);
  // The stream id a talker without one makes of the interface's MAC and its session id.
  const auto made = [&mac](std::uint16_t session_id) { return orvex::avb::MakeStreamId(mac, session_id); };
  struct Case {
    unsigned id;
    std::uint64_t stream_id;
    std::string interface_name;  // empty: the engine's AVB interface
    int status;
    std::string refusal;  // the log line's text when refused
  };
  const std::vector<Case> cases = {
      {61, 0, "", kOk, ""},
      {61 + 65536, 0, "", kFailed,
       "refusing outbound stream 65597, its AVB stream id on " + link +
           ", made of the interface's MAC and the low 16 bits of the session id, is that of outbound stream 61"},
      {61 + 2 * 65536, 0, link, kFailed, "refusing outbound stream 131133, its AVB stream id on " + link},
      {62, 0, "", kOk, ""},
      {63, kStreamId, "", kOk, ""},
      {64, kStreamId, link, kFailed,
       "refusing outbound stream 64, AVB stream id 02:00:00:00:00:03:0003 on " + link + " is sent by outbound stream 63"},
      {65, kStreamId + 1, "", kOk, ""},
      // A stream id given that is the one another talker makes of the
      // interface's MAC and its session id, and the other way round: both
      // were taken, two talkers sending one stream id.
      {66, made(62), "", kFailed,
       "refusing outbound stream 66, AVB stream id " + orvex::avb::FormatStreamId(made(62)) + " on " + link +
           " is sent by outbound stream 62"},
      {67, made(68), link, kOk, ""},
      {68, 0, "", kFailed,
       "refusing outbound stream 68, AVB stream id " + orvex::avb::FormatStreamId(made(68)) + " on " + link +
           " is sent by outbound stream 67"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("stream " + std::to_string(c.id));
    EXPECT_EQ(add(c.id, c.stream_id, c.interface_name), c.status) << engine.Log();
    if (!c.refusal.empty()) EXPECT_TRUE(engine.WaitForLog(c.refusal, 5s)) << engine.Log();
  }
  // The first gone, its session id's neighbour 65536 up is taken.
  {
    audio_worker::RemoveOutboundAudioStreamsRequest request;
    request.add_session_ids(61);
    audio_worker::RemoveOutboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(outbound->RemoveOutboundAudioStreams(&context, request, &response).ok());
  }
  EXPECT_EQ(add(61 + 65536, 0, ""), kOk) << engine.Log();
}

// A bridge's leave-all of an attribute type it has nothing to declare of is
// a vector of no values that still carries its first value. Read as having
// none, that value was taken for the next vector's header and the whole PDU
// dropped: the talker advertised beside it never registered, and the
// listener stayed pending while the bridge passed the talker on.
TEST(AvbEnginesProcessTest, AListenerTakesATalkerTheBridgeAdvertisesBesideALeaveAllOfNoValues) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << "AVB engine test skipped: " << namespaces.WhyNot();
  RunningEngine engine("\n[avb]\navb_interface_name = " + std::string(NetworkNamespacePair::kLinkB) + "\n",
                       namespaces.NameB());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  auto inbound = audio_worker::InboundStreamService::NewStub(engine.Channel());
  ASSERT_NO_FATAL_FAILURE(AddAvbListener(*inbound, engine));

  // The bridge's PDU: a listener leave-all of no values (its first value a
  // listener it once had), then the talker of the stream listened to.
  orvex::RawEthernetSocket bridge;
  std::string error;
  ASSERT_TRUE(namespaces.EnterA());
  const bool opened = bridge.Open(NetworkNamespacePair::kLinkA, orvex::avb::kMsrpEthertype, error);
  namespaces.Leave();
  ASSERT_TRUE(opened) << error;
  orvex::avb::MsrpAttribute talker;
  talker.type = orvex::avb::kTalkerAdvertise;
  talker.event = orvex::avb::MrpEvent::JoinIn;
  talker.talker.stream_id = kStreamId;
  talker.talker.destination = orvex::avb::DefaultDestinationMac(kStreamId);
  talker.talker.max_frame_size = 60;
  std::vector<std::uint8_t> pdu = orvex::avb::EncodeMsrp({talker}, false);
  const std::vector<std::uint8_t> leave_all = {0x03, 0x08, 0x00, 0x0C, 0x20, 0x00, 0x02, 0x00,
                                               0x00, 0x00, 0x00, 0x09, 0x00, 0x09, 0x00, 0x00};
  pdu.insert(pdu.begin() + 1, leave_all.begin(), leave_all.end());
  std::vector<std::uint8_t> frame = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E};
  frame.insert(frame.end(), bridge.mac().begin(), bridge.mac().end());
  frame.insert(frame.end(), {0x22, 0xEA});
  frame.insert(frame.end(), pdu.begin(), pdu.end());

  // Sent as a bridge repeats its declarations, until the listener is ready.
  audio_worker::AvbReservationState state = audio_worker::AVB_RESERVATION_UNKNOWN;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(bridge.Send(frame.data(), frame.size())) << bridge.last_error();
    audio_worker::GetInboundAudioStreamsResponse streams;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(inbound->GetInboundAudioStreams(&context, google::protobuf::Empty(), &streams).ok());
    ASSERT_EQ(streams.inbound_streams_size(), 1);
    state = streams.inbound_streams(0).remote_address().live_status().avb_status().reservation_state();
    if (state == audio_worker::AVB_RESERVATION_READY) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(state, audio_worker::AVB_RESERVATION_READY) << engine.Log();
}

TEST(AvbEnginesProcessTest, WithoutCapNetRawAvbIsUnavailableWithTheReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop CAP_NET_RAW from a child";
  RunningEngine engine("", "", {"/usr/bin/setpriv", "--bounding-set=-net_raw", "--inh-caps=-net_raw"});
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto info = ServerInfo(engine);
  EXPECT_FALSE(info.media_capabilities().avb_supported());
  EXPECT_EQ(info.media_capabilities().avb_unavailable_reason(), "raw Ethernet needs root or CAP_NET_RAW");
}

// A talker of an engine without CAP_NET_RAW on an interface the engine has:
// its status named the interface as not found, sending the operator to look
// for a fault in the interface name. It now tells of the socket and why.
TEST(AvbEnginesProcessTest, WithoutCapNetRawATalkerSaysItsSocketFailedNotItsInterface) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop CAP_NET_RAW from a child";
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << "AVB engine test skipped: " << namespaces.WhyNot();
  RunningEngine engine("\n[avb]\navb_interface_name = " + std::string(NetworkNamespacePair::kLinkA) + "\n", "",
                       {"/usr/sbin/ip", "netns", "exec", namespaces.NameA(), "/usr/bin/setpriv",
                        "--bounding-set=-net_raw", "--inh-caps=-net_raw"});
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  ASSERT_FALSE(ServerInfo(engine).media_capabilities().avb_supported());
  auto outbound = audio_worker::OutboundAudioService::NewStub(engine.Channel());
  {
    audio_worker::AddOutboundAudioStreamsRequest request;
    auto* stream = request.add_streams();
    stream->set_session_id(60);
    stream->set_number_of_channels(2);
    stream->set_sample_rate(48000);
    stream->set_codec(audio_worker::CODEC_L24);
    stream->set_packet_time(audio_worker::PACKETTIME_1MS);
    AvbEndpoint(stream->add_destination_addresses());
    audio_worker::AddOutboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context, 20s);
    ASSERT_TRUE(outbound->AddOutboundAudioStreams(&context, request, &response).ok());
    ASSERT_EQ(response.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine.Log();
  }
  audio_worker::GetOutboundAudioStreamsResponse streams;
  grpc::ClientContext context;
  CallDeadline(context);
  ASSERT_TRUE(outbound->GetOutboundAudioStreams(&context, google::protobuf::Empty(), &streams).ok());
  ASSERT_EQ(streams.streams_size(), 1);
  const auto& status = streams.streams(0).destination_addresses(0).live_status();
  EXPECT_EQ(status.status(), audio_worker::REMOTE_CONNECTION_STATUS_ERROR);
  EXPECT_FALSE(status.connected());
  EXPECT_EQ(status.last_error(), "raw Ethernet needs root or CAP_NET_RAW");
  const std::vector<int> errors(status.errors().begin(), status.errors().end());
  EXPECT_EQ(errors, std::vector<int>{audio_worker::REMOTE_CONNECTION_ERROR_SOCKET_ERROR});
}

}  // namespace avb_engines_test
