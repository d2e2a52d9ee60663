// Two engine programs key their sealed stream legs with each other, driven
// only over gRPC (each engine's local socket, which works across network
// namespaces): engine A sends a tone over an ML-KEM leg to engine B, which
// plays it into a plain stream the test receives. Unicast on loopback (with a
// rekey while audio flows), callers over IPv6 loopback, a paired exchange, a
// wrong pairing code, and a multicast group whose key a receiver in another
// network namespace fetches over IPv4 and over IPv6. In the unicast and
// paired cases a packet forwarder of B receives the same sealed leg beside
// the inbound stream. One engine alone shows the conditions of a forwarder's
// and an outbound stream's sealed destinations, which share a number.
// Each engine runs on its own free-running PTP clock, counted from its own
// start, so the receiving engine takes the sealed stream as an independent
// source and holds its audio until the media-clock offset is calibrated.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "crypto/MlkemChannel.h"
#include "crypto/Pairing.h"
#include "inbound_stream.grpc.pb.h"
#include "key_exchange.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "packet_forwarding.grpc.pb.h"
#include "stream_security/key_exchange/MlkemKeyExchangeManager.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/LoopbackCertificateAuthority.h"
#include "support/LoopbackOnlyNamespace.h"
#include "support/NetworkNamespace.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "support/RtpPacket.h"
#include "auth.grpc.pb.h"
#include "system.grpc.pb.h"
#include "system_events.grpc.pb.h"
#include "tone_channel.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using orvex::testing::ChildProcess;
using TwoEngineClock = std::chrono::steady_clock;

constexpr std::uint32_t kToneSession = 41;
constexpr std::uint32_t kSealedSession = 42;
constexpr std::uint32_t kInboundSession = 43;
// A forwarder receiving the sealed leg beside the inbound stream, and one
// taking its source in the clear.
constexpr std::uint32_t kForwarderSession = 45;
constexpr std::uint32_t kClearForwarderSession = 46;
constexpr std::uint32_t kPlainSession = 44;
// A sealed stream to a destination whose key exchange never answers.
constexpr std::uint32_t kSilentSession = 47;

// One engine program on its own data folder and gRPC port, optionally in a
// network namespace; its log is read all the time.
class EngineUnderTest : public orvex::testing::RunningEngine {
 public:
  explicit EngineUnderTest(const std::string& netns = "", const std::string& settings = "", int rpc_port = 0)
      : RunningEngine(settings, netns, {}, rpc_port) {}

  bool Start() { return WaitForLog("The engine is running.", 60s) && Local()->WaitForConnected(Deadline(60s)); }

  std::shared_ptr<grpc::Channel> Local() {
    if (!channel_)
      channel_ = grpc::CreateChannel("unix:" + data().file("grpc.sock"), grpc::InsecureChannelCredentials());
    return channel_;
  }

  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 30s) { return WaitForLog(text, limit); }
  // Waits until the text is in the log more than `count` times.
  bool WaitCountAbove(const std::string& text, std::size_t count, std::chrono::milliseconds limit = 30s) {
    return WaitForLogCount(text, count + 1, limit) > count;
  }

 private:
  static std::chrono::system_clock::time_point Deadline(std::chrono::seconds limit) {
    return std::chrono::system_clock::now() + limit;
  }
  std::shared_ptr<grpc::Channel> channel_;
};

template <typename Service, typename Request, typename Response, typename Method>
grpc::Status AskEngine(const std::shared_ptr<grpc::Channel>& channel, Method method, const Request& request,
                 Response& response) {
  auto stub = Service::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  return ((*stub).*method)(&context, request, &response);
}

audio_worker::RemoteAddress Address(const std::string& ip, int port) {
  audio_worker::RemoteAddress address;
  address.set_ip_address(ip);
  address.set_port(port);
  address.set_transport_protocol(audio_worker::TRANSPORT_PROTOCOL_UDP);
  return address;
}

audio_worker::RemoteAddress Sealed(const std::string& ip, int port, const std::string& endpoint,
                                   const std::string& pairing_code = "") {
  auto address = Address(ip, port);
  auto* security = address.mutable_security();
  security->set_encryption(audio_worker::STREAM_ENCRYPTION_MLKEM);
  if (pairing_code.empty()) {
    security->set_trust(audio_worker::STREAM_KEY_TRUST_SAME_ADMIN);
    security->set_key_exchange_endpoint(endpoint);
  } else {
    security->set_trust(audio_worker::STREAM_KEY_TRUST_PAIRING);
    security->set_pairing_code(pairing_code);
  }
  return address;
}

audio_worker::OutboundAudioStream Outbound(std::uint32_t session, const audio_worker::RemoteAddress& to) {
  audio_worker::OutboundAudioStream stream;
  stream.set_session_id(session);
  *stream.add_destination_addresses() = to;
  stream.set_number_of_channels(1);
  stream.set_sample_rate(48000);
  stream.set_codec(audio_worker::CODEC_L24);
  stream.set_packet_time(audio_worker::PACKETTIME_1MS);
  stream.set_stream_name("key exchange " + std::to_string(session));
  return stream;
}

// Adds what each engine needs and fails the test with the engine's answer.
::testing::AssertionResult Succeeded(const grpc::Status& status,
                                     const google::protobuf::RepeatedField<int>& results, const std::string& what) {
  if (!status.ok()) return ::testing::AssertionFailure() << what << ": " << status.error_message();
  for (const int result : results)
    if (result != audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
      return ::testing::AssertionFailure() << what << ": status " << result;
  return ::testing::AssertionSuccess();
}

// Engine A: a 1 kHz tone into a sealed outbound stream.
::testing::AssertionResult SendTone(EngineUnderTest& engine, const audio_worker::RemoteAddress& to) {
  audio_worker::AddToneChannelsRequest tones;
  auto* tone = tones.add_channels();
  tone->set_session_id(kToneSession);
  tone->set_stream_name("tone");
  tone->set_frequency(1000);
  tone->set_gain(-12);
  tone->set_sample_rate(48000);
  tone->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
  audio_worker::AddToneChannelsResponse tones_added;
  auto status = AskEngine<audio_worker::ToneChannelService>(engine.Local(),
                                                            &audio_worker::ToneChannelService::Stub::AddToneChannels,
                                                            tones, tones_added);
  if (auto result = Succeeded(status, tones_added.status(), "tone"); !result) return result;

  audio_worker::AddOutboundAudioStreamsRequest streams;
  *streams.add_streams() = Outbound(kSealedSession, to);
  audio_worker::AddOutboundAudioStreamsResponse streams_added;
  status = AskEngine<audio_worker::OutboundAudioService>(
      engine.Local(), &audio_worker::OutboundAudioService::Stub::AddOutboundAudioStreams, streams, streams_added);
  if (auto result = Succeeded(status, streams_added.status(), "sealed outbound stream"); !result) return result;

  audio_worker::AddGeneratedToneChannelsToOutboundAudioStreamRequest route;
  auto* association = route.add_tone_channel_associations();
  association->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
  association->mutable_destination_channel()->set_session_id(kSealedSession);
  association->mutable_destination_channel()->set_channel_index(0);
  association->set_tone_channel_index(0);
  association->set_tone_session_id(kToneSession);
  association->set_gain(1.0f);
  audio_worker::AddGeneratedToneChannelsToOutboundAudioStreamResponse routed;
  status = AskEngine<audio_worker::OutboundAudioService>(
      engine.Local(), &audio_worker::OutboundAudioService::Stub::AddGeneratedToneChannelsToOutboundAudioStream, route,
      routed);
  return Succeeded(status, routed.status(), "tone route");
}

// Engine B: the sealed leg received and played into a plain stream to the test.
::testing::AssertionResult PlayInto(EngineUnderTest& engine, const audio_worker::RemoteAddress& from,
                                    const audio_worker::RemoteAddress& plain_to) {
  audio_worker::AddInboundAudioStreamsRequest inbound;
  auto* stream = inbound.add_inbound_streams();
  stream->set_session_id(kInboundSession);
  *stream->mutable_remote_address() = from;
  // The other engine's free-running clock is not this one's.
  stream->mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_INDEPENDENT);
  stream->set_number_of_channels(1);
  stream->set_sample_rate(48000);
  stream->set_codec(audio_worker::CODEC_L24);
  stream->set_packet_time(audio_worker::PACKETTIME_1MS);
  stream->set_stream_name("sealed in");
  audio_worker::AddInboundAudioStreamsResponse inbound_added;
  auto status = AskEngine<audio_worker::InboundStreamService>(
      engine.Local(), &audio_worker::InboundStreamService::Stub::AddInboundAudioStreams, inbound, inbound_added);
  if (auto result = Succeeded(status, inbound_added.status(), "sealed inbound stream"); !result) return result;

  audio_worker::AddOutboundAudioStreamsRequest streams;
  *streams.add_streams() = Outbound(kPlainSession, plain_to);
  audio_worker::AddOutboundAudioStreamsResponse streams_added;
  status = AskEngine<audio_worker::OutboundAudioService>(
      engine.Local(), &audio_worker::OutboundAudioService::Stub::AddOutboundAudioStreams, streams, streams_added);
  if (auto result = Succeeded(status, streams_added.status(), "plain outbound stream"); !result) return result;

  audio_worker::AddInboundChannelsToOutboundAudioStreamRequest route;
  auto* association = route.add_outbound_channel_associations();
  association->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_INBOUND_CHANNEL);
  association->mutable_source_channel()->set_session_id(kInboundSession);
  association->mutable_source_channel()->set_channel_index(0);
  association->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
  association->mutable_destination_channel()->set_session_id(kPlainSession);
  association->mutable_destination_channel()->set_channel_index(0);
  association->set_gain(1.0f);
  audio_worker::AddInboundChannelsToOutboundAudioStreamResponse routed;
  status = AskEngine<audio_worker::OutboundAudioService>(
      engine.Local(), &audio_worker::OutboundAudioService::Stub::AddInboundChannelsToOutboundAudioStream, route,
      routed);
  return Succeeded(status, routed.status(), "inbound route");
}

// The plain stream engine B plays: mono L24 RTP on a UDP port of the test.
class ToneListener {
 public:
  ToneListener() {
    socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    timeval timeout{0, 100000};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~ToneListener() { ::close(socket_); }
  int port() const { return port_; }

  // Peak of each packet received during the time, in arrival order (full scale 1).
  std::vector<double> Peaks(std::chrono::milliseconds duration) {
    std::vector<double> peaks;
    const auto end = TwoEngineClock::now() + duration;
    std::uint8_t buffer[2048];
    while (TwoEngineClock::now() < end) {
      const ssize_t got = ::recv(socket_, buffer, sizeof(buffer), 0);
      if (got < 12) continue;
      double peak = 0;
      for (ssize_t at = 12; at + 2 < got; at += 3) {
        peak = std::max(peak, std::abs(orvex::testing::L24Value(&buffer[at])) / 8388608.0);
      }
      peaks.push_back(peak);
    }
    return peaks;
  }

  // Whether the tone is heard: packets keep coming and most carry it.
  bool Hears(std::chrono::milliseconds duration) {
    const auto peaks = Peaks(duration);
    std::size_t loud = 0;
    for (const double peak : peaks)
      if (peak > 0.05) ++loud;
    return peaks.size() > 50 && loud * 10 >= peaks.size() * 9;
  }

  // Waits, a second at a time, until the tone is heard: the receiving engine
  // holds an independent source's audio while it calibrates the offset
  // (about ten seconds of clean packets).
  bool WaitHears(std::chrono::milliseconds limit = 90s) {
    const auto end = TwoEngineClock::now() + limit;
    while (TwoEngineClock::now() < end)
      if (Hears(1000ms)) return true;
    return false;
  }

 private:
  int socket_ = -1;
  int port_ = 0;
};

// The live status of engine A's sealed destination.
std::optional<audio_worker::RemoteConnectionLiveStatus> OutboundLegStatus(EngineUnderTest& engine) {
  google::protobuf::Empty empty;
  audio_worker::GetOutboundAudioStreamsResponse streams;
  const auto status = AskEngine<audio_worker::OutboundAudioService>(
      engine.Local(), &audio_worker::OutboundAudioService::Stub::GetOutboundAudioStreams, empty, streams);
  if (!status.ok()) return std::nullopt;
  for (const auto& stream : streams.streams())
    if (stream.session_id() == kSealedSession && stream.destination_addresses_size() == 1)
      return stream.destination_addresses(0).live_status();
  return std::nullopt;
}

std::optional<audio_worker::RemoteConnectionLiveStatus> InboundStatus(EngineUnderTest& engine) {
  google::protobuf::Empty empty;
  audio_worker::GetInboundAudioStreamsResponse streams;
  const auto status = AskEngine<audio_worker::InboundStreamService>(
      engine.Local(), &audio_worker::InboundStreamService::Stub::GetInboundAudioStreams, empty, streams);
  if (!status.ok()) return std::nullopt;
  for (const auto& stream : streams.inbound_streams())
    if (stream.session_id() == kInboundSession) return stream.remote_address().live_status();
  return std::nullopt;
}

// Engine B: a packet forwarder beside the inbound stream on the sealed leg.
::testing::AssertionResult ForwardFrom(EngineUnderTest& engine, const audio_worker::RemoteAddress& from,
                                       std::uint32_t session = kForwarderSession) {
  audio_worker::AddPacketForwardingStreamsRequest forwarders;
  auto* forwarder = forwarders.add_packet_forwarding_streams();
  forwarder->set_session_id(session);
  forwarder->set_kind(audio_worker::PACKET_FORWARDING_KIND_AUDIO);
  forwarder->set_stream_name("sealed in again");
  forwarder->set_sample_rate(48000);
  forwarder->set_packet_time(audio_worker::PACKETTIME_1MS);
  *forwarder->mutable_source_address() = from;
  *forwarder->add_destination_addresses() = Address("127.0.0.1", orvex::testing::FreePort(SOCK_DGRAM));
  audio_worker::AddPacketForwardingStreamsResponse added;
  const auto status = AskEngine<audio_worker::PacketForwardingService>(
      engine.Local(), &audio_worker::PacketForwardingService::Stub::AddPacketForwardingStreams, forwarders, added);
  return Succeeded(status, added.status(), "forwarder of the sealed leg");
}

// The live status of engine B's forwarder's sealed source.
std::optional<audio_worker::RemoteConnectionLiveStatus> ForwarderSourceStatus(EngineUnderTest& engine,
                                                                              std::uint32_t session = kForwarderSession) {
  google::protobuf::Empty empty;
  audio_worker::GetPacketForwardingStreamsResponse forwarders;
  const auto status = AskEngine<audio_worker::PacketForwardingService>(
      engine.Local(), &audio_worker::PacketForwardingService::Stub::GetPacketForwardingStreams, empty, forwarders);
  if (!status.ok()) return std::nullopt;
  for (const auto& forwarder : forwarders.packet_forwarding_streams())
    if (forwarder.session_id() == session) return forwarder.source_address().live_status();
  return std::nullopt;
}

class KeyExchangeTwoEnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.Start()) << a_.Log();
    ASSERT_TRUE(b_.Start()) << b_.Log();
  }
  std::string EndpointOf(EngineUnderTest& engine) const { return "127.0.0.1:" + std::to_string(engine.port()); }

  EngineUnderTest a_;
  EngineUnderTest b_;
  ToneListener listener_;
  int media_port_ = orvex::testing::FreePort(SOCK_DGRAM);
};

TEST_F(KeyExchangeTwoEnginesTest, SealedUnicastCarriesAudioAndRekeysWithoutAGap) {
  ASSERT_TRUE(PlayInto(b_, Sealed("127.0.0.1", media_port_, EndpointOf(a_)), Address("127.0.0.1", listener_.port())));
  // A packet forwarder of engine B receives the same sealed leg: one exchange
  // keys both, and each opens its own copy of every packet.
  ASSERT_TRUE(ForwardFrom(b_, Sealed("127.0.0.1", media_port_, EndpointOf(a_))));
  // One in the clear on the same source gets no sealed packet and shows no
  // encryption: each stream's status is of its own leg.
  ASSERT_TRUE(ForwardFrom(b_, Address("127.0.0.1", media_port_), kClearForwarderSession));
  ASSERT_TRUE(SendTone(a_, Sealed("127.0.0.1", media_port_, EndpointOf(b_))));
  ASSERT_TRUE(a_.WaitLog("keyed with " + EndpointOf(b_))) << a_.Log();
  EXPECT_TRUE(b_.WaitLog("keyed by 127.0.0.1 (key id ")) << b_.Log();
  ASSERT_TRUE(listener_.WaitHears()) << b_.Log();

  const auto before = InboundStatus(b_);
  const auto second_before = ForwarderSourceStatus(b_);
  const auto sent_before = OutboundLegStatus(a_);
  ASSERT_TRUE(before);
  ASSERT_TRUE(second_before);
  ASSERT_TRUE(sent_before);
  EXPECT_TRUE(before->encryption_keyed());
  EXPECT_TRUE(second_before->encryption_keyed());

  // The receiving side asks the sender for new keys, as a receiver without a
  // key does; the sender rekeys at once while the tone keeps flowing.
  audio_worker::MlkemRekeyRequest rekey;
  rekey.set_destination_port(media_port_);
  audio_worker::MlkemRekeyResponse rekeyed;
  const auto keyed_before = a_.CountInLog("keyed with " + EndpointOf(b_));
  ASSERT_TRUE(AskEngine<audio_worker::MlkemKeyExchangeService>(
                  grpc::CreateChannel(EndpointOf(a_), grpc::InsecureChannelCredentials()),
                  &audio_worker::MlkemKeyExchangeService::Stub::RequestRekey, rekey, rekeyed)
                  .ok());
  EXPECT_EQ(rekeyed.legs(), 1u);
  EXPECT_TRUE(a_.WaitCountAbove("keyed with " + EndpointOf(b_), keyed_before)) << a_.Log();
  // The gap a rekey could make is on the sealed leg: packets the sender held
  // back unkeyed, or the receiver could not open or never got. None of them
  // (a loaded host may delay the sending thread, which the counters do not
  // mistake for the rekey), and the tone is still heard.
  EXPECT_TRUE(listener_.WaitHears(20s));
  const auto after = InboundStatus(b_);
  const auto second_after = ForwarderSourceStatus(b_);
  const auto sent_after = OutboundLegStatus(a_);
  ASSERT_TRUE(after);
  ASSERT_TRUE(second_after);
  ASSERT_TRUE(sent_after);
  EXPECT_TRUE(after->encryption_keyed());
  EXPECT_EQ(after->packets_undecryptable(), before->packets_undecryptable());
  // The forwarder opens every packet the inbound stream does, none refused as
  // a replay of the other's copy.
  EXPECT_EQ(second_after->packets_undecryptable(), second_before->packets_undecryptable());
  EXPECT_GT(second_after->packets_received(), second_before->packets_received());
  const auto clear = ForwarderSourceStatus(b_, kClearForwarderSession);
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->encryption(), audio_worker::STREAM_ENCRYPTION_NONE);
  EXPECT_FALSE(clear->encryption_keyed());
  EXPECT_EQ(clear->packets_undecryptable(), 0u);
  EXPECT_EQ(after->receive_statistics().packets_lost(), before->receive_statistics().packets_lost());
  EXPECT_EQ(sent_after->packets_unkeyed(), sent_before->packets_unkeyed());
  EXPECT_GT(after->packets_received(), before->packets_received());
}

// A destination whose engine never answers (its port takes the connection
// and says nothing, as a host that hangs does) holds only its own stream:
// engine A keys its stream to B meanwhile, and the silent one fails when its
// call runs out.
TEST_F(KeyExchangeTwoEnginesTest, ADestinationThatNeverAnswersKeepsNoOtherStreamWaiting) {
  const int silent_port = orvex::testing::FreePort();
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(silent_port));
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&where), sizeof(where)), 0);
  ASSERT_EQ(::listen(silent, 16), 0);

  ASSERT_TRUE(PlayInto(b_, Sealed("127.0.0.1", media_port_, EndpointOf(a_)), Address("127.0.0.1", listener_.port())));
  audio_worker::AddOutboundAudioStreamsRequest streams;
  *streams.add_streams() = Outbound(kSilentSession, Sealed("127.0.0.1", orvex::testing::FreePort(SOCK_DGRAM),
                                                           "127.0.0.1:" + std::to_string(silent_port)));
  audio_worker::AddOutboundAudioStreamsResponse added;
  ASSERT_TRUE(Succeeded(AskEngine<audio_worker::OutboundAudioService>(
                            a_.Local(), &audio_worker::OutboundAudioService::Stub::AddOutboundAudioStreams, streams,
                            added),
                        added.status(), "silent outbound stream"));
  ASSERT_TRUE(SendTone(a_, Sealed("127.0.0.1", media_port_, EndpointOf(b_))));
  ASSERT_TRUE(a_.WaitLog("keyed with " + EndpointOf(b_))) << a_.Log();
  const std::string silent_failed = "[encryption/outbound/" + std::to_string(kSilentSession) + "/";
  const std::string log = a_.Log();
  const auto failed_at = log.find(silent_failed);
  EXPECT_TRUE(failed_at == std::string::npos || failed_at > log.find("keyed with " + EndpointOf(b_))) << log;
  EXPECT_TRUE(listener_.WaitHears()) << b_.Log();
  EXPECT_TRUE(a_.WaitLog(silent_failed)) << a_.Log();
  ::close(silent);
}

// Engine A names a CA file to verify its peers by, and the file is gone:
// its key exchange with B, which serves TLS under a certificate that the TLS
// library's default roots trust (a CA of the test's, standing in for a public
// one), is refused with the reason instead of being verified by those roots.
TEST(KeyExchangeUnreadableCa, TheExchangeIsRefusedNotVerifiedByOtherRoots) {
  orvex::testing::TempFolder certificates;
  ASSERT_EQ(orvex::testing::MakeLoopbackCertificateAuthority(certificates.path().string()), "");
  const std::string identity = "\n[certificates]\ncertificate_file = " + certificates.file("server.crt") +
                               "\nprivate_key_file = " + certificates.file("server.key") + "\n";
  const std::string missing = certificates.file("missing-ca.crt");
  EngineUnderTest b("", identity);
  ASSERT_TRUE(b.Start()) << b.Log();
  const orvex::testing::ScopedEnv default_roots("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH",
                                                certificates.file("ca.crt").c_str());
  EngineUnderTest a("", identity + "ca_cert_file = " + missing + "\n");
  ASSERT_TRUE(a.Start()) << a.Log();
  const int media_port = orvex::testing::FreePort(SOCK_DGRAM);
  const std::string endpoint_of_b = "127.0.0.1:" + std::to_string(b.port());
  ToneListener listener;
  ASSERT_TRUE(PlayInto(b, Sealed("127.0.0.1", media_port, "127.0.0.1:" + std::to_string(a.port())),
                       Address("127.0.0.1", listener.port())));
  ASSERT_TRUE(SendTone(a, Sealed("127.0.0.1", media_port, endpoint_of_b)));
  EXPECT_TRUE(a.WaitLog("this core's CA certificate file " + missing +
                        " (certificates.ca_cert_file) could not be read, so the peer cannot be verified"))
      << a.Log();
  EXPECT_EQ(a.CountInLog("keyed with " + endpoint_of_b), 0u) << a.Log();
}

TEST_F(KeyExchangeTwoEnginesTest, PairedExchangeAndAWrongPairingCode) {
  // The code names B's key exchange endpoint; both engines hold it.
  const auto code = stream_keys::pairing::NewCode(EndpointOf(b_));
  ASSERT_TRUE(code);
  const std::string text = stream_keys::pairing::Encode(*code);
  ASSERT_TRUE(PlayInto(b_, Sealed("127.0.0.1", media_port_, "", text), Address("127.0.0.1", listener_.port())));
  ASSERT_TRUE(ForwardFrom(b_, Sealed("127.0.0.1", media_port_, "", text)));
  auto wrong = *code;
  wrong.pairing_secret[5] ^= 0x11;
  ASSERT_TRUE(SendTone(a_, Sealed("127.0.0.1", media_port_, "", stream_keys::pairing::Encode(wrong))));
  EXPECT_TRUE(b_.WaitLog("MlkemKeyExchange: refused a paired request from 127.0.0.1: the pairing proof is wrong"))
      << b_.Log();
  EXPECT_FALSE(listener_.Hears(500ms));

  // The sender's condition names the refusal.
  audio_worker::GetActiveConditionsRequest request;
  audio_worker::GetActiveConditionsResponse events;
  ASSERT_TRUE(AskEngine<audio_worker::SystemEventService>(
                  a_.Local(), &audio_worker::SystemEventService::Stub::GetActiveConditions, request, events)
                  .ok());
  bool found = false;
  for (const auto& condition : events.conditions())
    if (condition.condition_id() == "encryption/outbound/" + std::to_string(kSealedSession) + "/127.0.0.1:" +
                                        std::to_string(media_port_)) {
      found = true;
      EXPECT_EQ(condition.title(),
                "Outbound stream session " + std::to_string(kSealedSession) + ": no encryption key, nothing is sent");
      EXPECT_EQ(condition.detail(),
                "paired key exchange with " + EndpointOf(b_) + " failed: the pairing proof is wrong");
    }
  EXPECT_TRUE(found);

  // With the right code the same streams are keyed and the tone arrives.
  audio_worker::RemoveOutboundAudioStreamsRequest remove;
  remove.add_session_ids(kSealedSession);
  audio_worker::RemoveOutboundAudioStreamsResponse removed;
  ASSERT_TRUE(AskEngine<audio_worker::OutboundAudioService>(
                  a_.Local(), &audio_worker::OutboundAudioService::Stub::RemoveOutboundAudioStreams, remove, removed)
                  .ok());
  audio_worker::AddOutboundAudioStreamsRequest streams;
  *streams.add_streams() = Outbound(kSealedSession, Sealed("127.0.0.1", media_port_, "", text));
  audio_worker::AddOutboundAudioStreamsResponse added;
  ASSERT_TRUE(Succeeded(AskEngine<audio_worker::OutboundAudioService>(
                            a_.Local(), &audio_worker::OutboundAudioService::Stub::AddOutboundAudioStreams, streams,
                            added),
                        added.status(), "paired outbound stream"));
  audio_worker::AddGeneratedToneChannelsToOutboundAudioStreamRequest route;
  auto* association = route.add_tone_channel_associations();
  association->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
  association->mutable_destination_channel()->set_session_id(kSealedSession);
  association->set_tone_channel_index(0);
  association->set_tone_session_id(kToneSession);
  association->set_gain(1.0f);
  audio_worker::AddGeneratedToneChannelsToOutboundAudioStreamResponse routed;
  ASSERT_TRUE(AskEngine<audio_worker::OutboundAudioService>(
                  a_.Local(), &audio_worker::OutboundAudioService::Stub::AddGeneratedToneChannelsToOutboundAudioStream,
                  route, routed)
                  .ok());
  ASSERT_TRUE(a_.WaitLog("keyed by pairing " + stream_keys::pairing::PairingIdText(code->pairing_id) + " with " +
                         EndpointOf(b_)))
      << a_.Log();
  EXPECT_TRUE(listener_.WaitHears()) << b_.Log();
  // The forwarder beside the inbound stream opens every packet too.
  const auto forwarded_before = ForwarderSourceStatus(b_);
  EXPECT_TRUE(listener_.Hears(1000ms));
  const auto forwarded_after = ForwarderSourceStatus(b_);
  ASSERT_TRUE(forwarded_before);
  ASSERT_TRUE(forwarded_after);
  EXPECT_TRUE(forwarded_after->encryption_keyed());
  EXPECT_EQ(forwarded_after->packets_undecryptable(), forwarded_before->packets_undecryptable());
  EXPECT_GT(forwarded_after->packets_received(), forwarded_before->packets_received());
}

// Engines that take calls on every address, IPv6 included: the gRPC library
// writes an IPv6 caller as "ipv6:%5B::1%5D:port", and the answering engine
// takes the caller's address from it as "::1". Inbound streams take IPv4
// sources only, so the sealed leg to ::1 has no receiver: engine B refuses
// its key naming the caller as ::1; the sender answers a rekey request of
// a caller on ::1, the destination of its leg; the open streaming calls list
// an IPv6 caller as [::1]:port.
TEST(KeyExchangeIpv6Test, AnIpv6CallerIsKnownByItsAddress) {
  const std::string every_address = "rpc_bind_address = ::\n[network]\nipv6_enabled = true\n";
  EngineUnderTest a("", every_address);
  EngineUnderTest b("", every_address);
  ASSERT_TRUE(a.Start()) << a.Log();
  ASSERT_TRUE(b.Start()) << b.Log();
  const int media_port = orvex::testing::FreePort(SOCK_DGRAM);
  const auto over_ipv6 = [](EngineUnderTest& engine) { return "[::1]:" + std::to_string(engine.port()); };
  ASSERT_TRUE(SendTone(a, Sealed("::1", media_port, over_ipv6(b)))) << a.Log();
  EXPECT_TRUE(b.WaitLog("MlkemKeyExchange: refused a key from ::1 for port " + std::to_string(media_port) +
                        ": no ML-KEM stream from that sender"))
      << b.Log();

  audio_worker::MlkemRekeyRequest rekey;
  rekey.set_destination_port(media_port);
  audio_worker::MlkemRekeyResponse rekeyed;
  const auto channel = grpc::CreateChannel(over_ipv6(a), grpc::InsecureChannelCredentials());
  const auto asked = AskEngine<audio_worker::MlkemKeyExchangeService>(
      channel, &audio_worker::MlkemKeyExchangeService::Stub::RequestRekey, rekey, rekeyed);
  ASSERT_TRUE(asked.ok()) << asked.error_message() << a.Log();
  EXPECT_EQ(rekeyed.legs(), 1u);
  EXPECT_TRUE(a.WaitLog("MlkemKeyExchange: ::1 asked for new keys on port " + std::to_string(media_port))) << a.Log();

  auto load = audio_worker::SystemService::NewStub(channel);
  grpc::ClientContext streaming;
  audio_worker::StreamLoadRequest every;
  every.set_interval_ms(250);
  auto samples = load->StreamLoad(&streaming, every);
  audio_worker::LoadSample sample;
  ASSERT_TRUE(samples->Read(&sample));
  google::protobuf::Empty empty;
  audio_worker::ListActiveRpcStreamsResponse listed;
  ASSERT_TRUE(AskEngine<audio_worker::AuthService>(a.Local(), &audio_worker::AuthService::Stub::ListActiveRpcStreams,
                                                   empty, listed)
                  .ok());
  bool found = false;
  for (const auto& stream : listed.streams()) {
    if (stream.method() != "/audio_worker.SystemService/StreamLoad") continue;
    found = true;
    EXPECT_EQ(stream.transport(), "ipv6");
    EXPECT_EQ(stream.address(), "::1");
    EXPECT_NE(stream.port(), 0u);
    EXPECT_EQ(stream.peer(), "ipv6:[::1]:" + std::to_string(stream.port()));
  }
  EXPECT_TRUE(found) << listed.DebugString();
  streaming.TryCancel();
  samples->Finish();
}

// Engines on two hosts serving gRPC on one port, paired by a code that names
// the receiver. A receiving leg made after the exchange (a second stream on
// the same source, as after the receiver's restart) has no key: it asks the
// sender to rekey, and the sender keys it at once rather than at its next
// exchange a minute later.
TEST(KeyExchangePairedRekeyTest, AReceiverWithoutAKeyAsksItsPairedSender) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << namespaces.WhyNot();
  const int rpc_port = orvex::testing::FreePort();
  EngineUnderTest sender(namespaces.NameA(), "", rpc_port);
  EngineUnderTest receiver(namespaces.NameB(), "", rpc_port);
  ASSERT_TRUE(sender.Start()) << sender.Log();
  ASSERT_TRUE(receiver.Start()) << receiver.Log();
  const int port = 5790;
  const auto code = stream_keys::pairing::NewCode(std::string(NetworkNamespacePair::kB) + ":" +
                                                  std::to_string(rpc_port));
  ASSERT_TRUE(code);
  const std::string text = stream_keys::pairing::Encode(*code);
  ASSERT_TRUE(PlayInto(receiver, Sealed(NetworkNamespacePair::kA1, port, "", text),
                       Address("127.0.0.1", orvex::testing::FreePort(SOCK_DGRAM))));
  ASSERT_TRUE(SendTone(sender, Sealed(NetworkNamespacePair::kB, port, "", text)));
  ASSERT_TRUE(receiver.WaitLog(std::string(" keyed by ") + NetworkNamespacePair::kA1 + " by pairing "))
      << sender.Log() << receiver.Log();

  ASSERT_TRUE(ForwardFrom(receiver, Sealed(NetworkNamespacePair::kA1, port, "", text)));
  const std::string sender_target = std::string(NetworkNamespacePair::kA1) + ":" + std::to_string(rpc_port);
  EXPECT_TRUE(receiver.WaitLog("has no key; asked " + sender_target + " to rekey", 20s)) << receiver.Log();
  EXPECT_TRUE(sender.WaitLog(std::string("MlkemKeyExchange: ") + NetworkNamespacePair::kB +
                                 " asked for new keys on port " + std::to_string(port),
                             20s))
      << sender.Log();
  bool keyed = false;
  for (int attempt = 0; attempt < 100 && !keyed; ++attempt) {
    const auto status = ForwarderSourceStatus(receiver);
    keyed = status && status->encryption_keyed();
    if (!keyed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(keyed) << receiver.Log();
  EXPECT_FALSE(receiver.WaitLog(" did not rekey", 1ms)) << receiver.Log();
}

// The address family the receiver fetches the group key over: its caller
// address as the sender logs it, and the sender's key exchange host.
struct KeyFamily {
  const char* name;
  const char* sender_host;
  const char* receiver_address;
  const char* settings;
};

class KeyExchangeGroupTest : public ::testing::TestWithParam<KeyFamily> {};

TEST_P(KeyExchangeGroupTest, AReceiverInAnotherNamespaceFetchesTheGroupKey) {
  const KeyFamily& family = GetParam();
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << namespaces.WhyNot();
  // Multicast leaves each namespace over the veth pair.
  ASSERT_EQ(std::system(("ip -n " + namespaces.NameA() + " route add 224.0.0.0/4 dev " +
                         NetworkNamespacePair::kLinkA + " >/dev/null 2>&1")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("ip -n " + namespaces.NameB() + " route add 224.0.0.0/4 dev " +
                         NetworkNamespacePair::kLinkB + " >/dev/null 2>&1")
                            .c_str()),
            0);
  EngineUnderTest sender(namespaces.NameA(), family.settings);
  EngineUnderTest receiver(namespaces.NameB(), family.settings);
  ASSERT_TRUE(sender.Start()) << sender.Log();
  ASSERT_TRUE(receiver.Start()) << receiver.Log();

  const std::string group = "239.77.1.1";
  const int port = 5770;
  const std::string endpoint = std::string(family.sender_host) + ":" + std::to_string(sender.port());
  // The receiver plays into a plain stream to its own loopback, where the
  // test listens from inside namespace b.
  ASSERT_TRUE(namespaces.EnterB());
  ToneListener listener;
  namespaces.Leave();

  auto from = Sealed(group, port, endpoint);
  from.set_destination_interface_address(NetworkNamespacePair::kB);
  ASSERT_TRUE(PlayInto(receiver, from, Address("127.0.0.1", listener.port())));
  auto to = Sealed(group, port, "");
  to.set_destination_interface_address(NetworkNamespacePair::kA1);
  ASSERT_TRUE(SendTone(sender, to));
  ASSERT_TRUE(sender.WaitLog("sends with group key ")) << sender.Log();
  ASSERT_TRUE(sender.WaitLog("MlkemKeyExchange: gave the group keys for " + group + ":" + std::to_string(port) +
                             " to " + family.receiver_address))
      << sender.Log() << receiver.Log();
  EXPECT_TRUE(listener.WaitHears()) << receiver.Log();
  const auto status = InboundStatus(receiver);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->encryption_keyed());
}

// Over IPv6 the engines take calls on every address; the receiver's call
// comes from its IPv6 address, which the gRPC library writes percent-encoded.
INSTANTIATE_TEST_SUITE_P(
    Families, KeyExchangeGroupTest,
    ::testing::Values(KeyFamily{"IPv4", NetworkNamespacePair::kA1, NetworkNamespacePair::kB, ""},
                      KeyFamily{"IPv6", "[fd31::1]", NetworkNamespacePair::kBv6,
                                "rpc_bind_address = ::\n[network]\nipv6_enabled = true\n"}),
    [](const ::testing::TestParamInfo<KeyFamily>& info) { return std::string(info.param.name); });

// A receiving engine asks for the group keys in the words of its own settings:
// the same IPv6 group written in another form than the sender's (letter case,
// zeros spelt out) is the same group, and its keys are given.
TEST(KeyExchangeGroupAddressTest, TheGroupIsFoundWhateverFormItsAddressIsWrittenIn) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << namespaces.WhyNot();
  EngineUnderTest sender(namespaces.NameA(), "[network]\nipv6_enabled = true\n");
  ASSERT_TRUE(sender.Start()) << sender.Log();
  const int port = orvex::testing::FreePort(SOCK_DGRAM);
  auto to = Sealed("FF3E:0:0::77:1", port, "");
  to.set_destination_interface_address(NetworkNamespacePair::kA1v6);
  ASSERT_TRUE(SendTone(sender, to));
  ASSERT_TRUE(sender.WaitLog("sends with group key ")) << sender.Log();

  const auto pair = MlkemChannel::KeyPair::Generate();
  ASSERT_TRUE(pair);
  const std::string public_key(reinterpret_cast<const char*>(pair->public_key()),
                               MlkemChannel::KeyPair::kPublicKeyBytes);
  for (const std::string group : {"ff3e::77:1", "FF3E:0:0::77:1", "ff3e:0:0:0:0:0:77:1"}) {
    audio_worker::MlkemGroupKeyRequest request;
    request.set_group_address(group);
    request.set_port(port);
    request.set_public_key(public_key);
    audio_worker::MlkemGroupKeyResponse keys;
    const auto status = AskEngine<audio_worker::MlkemKeyExchangeService>(
        sender.Local(), &audio_worker::MlkemKeyExchangeService::Stub::RequestGroupKeys, request, keys);
    EXPECT_TRUE(status.ok()) << group << ": " << status.error_message();
    EXPECT_EQ(keys.ciphertext().size(), MlkemChannel::KeyPair::kCiphertextBytes) << group;
  }
  // Another group on the same port is still not this one.
  audio_worker::MlkemGroupKeyRequest other;
  other.set_group_address("ff3e::77:2");
  other.set_port(port);
  other.set_public_key(public_key);
  audio_worker::MlkemGroupKeyResponse none;
  const auto refused = AskEngine<audio_worker::MlkemKeyExchangeService>(
      sender.Local(), &audio_worker::MlkemKeyExchangeService::Stub::RequestGroupKeys, other, none);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::NOT_FOUND) << refused.error_message();
}


// A paired group key request that the sender answered "not ready" (its
// stream's first key not made yet) is judged anew when it comes again, as an
// initiator's retry over another transport does; once answered with the keys,
// the same request is a replay.
TEST(KeyExchangePairedRetryTest, ARequestAnsweredNotReadyIsTakenWhenRetried) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << namespaces.WhyNot();
  EngineUnderTest sender(namespaces.NameA());
  ASSERT_TRUE(sender.Start()) << sender.Log();
  const auto code = stream_keys::pairing::NewCode("127.0.0.1:" + std::to_string(sender.port()));
  ASSERT_TRUE(code);
  const std::string group = "239.77.2.1";
  const auto pair = MlkemChannel::KeyPair::Generate();
  ASSERT_TRUE(pair);
  const auto unix_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto ask = [&](const audio_worker::PairedKeyRequest& request) {
    audio_worker::PairedKeyResponse response;
    return AskEngine<audio_worker::MlkemKeyExchangeService>(
        sender.Local(), &audio_worker::MlkemKeyExchangeService::Stub::PairedKeyExchange, request, response);
  };

  // The sender's key is made at its key worker's next pass, up to a second
  // after the stream is added: a request sent at once nearly always finds it
  // missing, and a stream on another port is tried when it did not.
  audio_worker::PairedKeyRequest request;
  grpc::Status first;
  for (std::uint32_t attempt = 0; attempt < 5; ++attempt) {
    const int port = orvex::testing::FreePort(SOCK_DGRAM);
    auto to = Sealed(group, port, "", stream_keys::pairing::Encode(*code));
    to.set_destination_interface_address(NetworkNamespacePair::kA1);
    request.Clear();
    request.set_pairing_id(std::string(reinterpret_cast<const char*>(code->pairing_id.data()), 16));
    request.set_public_key(std::string(reinterpret_cast<const char*>(pair->public_key()),
                                       MlkemChannel::KeyPair::kPublicKeyBytes));
    request.set_group_address(group);
    request.set_port(port);
    request.set_nonce(std::string(15, 'r') + static_cast<char>('0' + attempt));
    request.set_timestamp_ms(unix_ms());
    const auto proof = stream_keys::pairing::Proof(code->pairing_secret, stream_keys::pairing::kInitiatorRole,
                                                   MlkemKeyExchangeManager::PairedRequestTranscript(request));
    request.set_proof(std::string(reinterpret_cast<const char*>(proof.data()), proof.size()));
    audio_worker::AddOutboundAudioStreamsRequest streams;
    *streams.add_streams() = Outbound(kSealedSession + 100 + attempt, to);
    audio_worker::AddOutboundAudioStreamsResponse added;
    ASSERT_TRUE(Succeeded(AskEngine<audio_worker::OutboundAudioService>(
                              sender.Local(), &audio_worker::OutboundAudioService::Stub::AddOutboundAudioStreams,
                              streams, added),
                          added.status(), "paired multicast stream"));
    first = ask(request);
    if (first.error_code() == grpc::StatusCode::UNAVAILABLE) break;
  }
  ASSERT_EQ(first.error_code(), grpc::StatusCode::UNAVAILABLE) << first.error_message();
  ASSERT_EQ(first.error_message(), "the group key is not ready yet");

  const auto retried = ask(request);
  EXPECT_TRUE(retried.ok() || retried.error_code() == grpc::StatusCode::UNAVAILABLE)
      << retried.error_code() << " " << retried.error_message();
  // Asked again until the key is made (its next pass, within a second).
  auto answered = retried;
  const auto until = TwoEngineClock::now() + 10s;
  while (answered.error_code() == grpc::StatusCode::UNAVAILABLE && TwoEngineClock::now() < until) {
    std::this_thread::sleep_for(100ms);
    answered = ask(request);
  }
  EXPECT_TRUE(answered.ok()) << answered.error_message() << sender.Log();
  const auto replayed = ask(request);
  EXPECT_EQ(replayed.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(replayed.error_message(), "replayed pairing request");
}

// A packet forwarder and an outbound stream have numbers of their own: the
// forwarder 7 and the outbound stream 7 that send, sealed, to one address
// and port get no key (the peer's key exchange does not answer), and each
// shows its own condition, named as its stream; removing the forwarder takes
// only its own.
TEST(KeyExchangeConditionsTest, AForwardersSealedDestinationIsNamedAsTheForwarder) {
  orvex::testing::LoopbackOnlyNamespace network("kxcond");
  if (!network.Available()) GTEST_SKIP() << network.WhyNot();
  EngineUnderTest engine(network.Name());
  ASSERT_TRUE(engine.Start()) << engine.Log();
  constexpr std::uint32_t kNumber = 7;
  const int port = orvex::testing::FreePort(SOCK_DGRAM);
  const auto to = Sealed("127.0.0.1", port, "127.0.0.1:" + std::to_string(orvex::testing::FreePort()));

  audio_worker::AddPacketForwardingStreamsRequest forwarders;
  auto* forwarder = forwarders.add_packet_forwarding_streams();
  forwarder->set_session_id(kNumber);
  forwarder->set_kind(audio_worker::PACKET_FORWARDING_KIND_AUDIO);
  forwarder->set_stream_name("sealed forwarder");
  forwarder->set_sample_rate(48000);
  forwarder->set_packet_time(audio_worker::PACKETTIME_1MS);
  *forwarder->mutable_source_address() = Address("127.0.0.1", orvex::testing::FreePort(SOCK_DGRAM));
  *forwarder->add_destination_addresses() = to;
  audio_worker::AddPacketForwardingStreamsResponse forwarder_added;
  ASSERT_TRUE(Succeeded(AskEngine<audio_worker::PacketForwardingService>(
                            engine.Local(), &audio_worker::PacketForwardingService::Stub::AddPacketForwardingStreams,
                            forwarders, forwarder_added),
                        forwarder_added.status(), "sealed forwarder"));
  audio_worker::AddOutboundAudioStreamsRequest streams;
  *streams.add_streams() = Outbound(kNumber, to);
  audio_worker::AddOutboundAudioStreamsResponse stream_added;
  ASSERT_TRUE(Succeeded(AskEngine<audio_worker::OutboundAudioService>(
                            engine.Local(), &audio_worker::OutboundAudioService::Stub::AddOutboundAudioStreams,
                            streams, stream_added),
                        stream_added.status(), "sealed outbound stream"));

  const std::string where = "/" + std::to_string(kNumber) + "/127.0.0.1:" + std::to_string(port);
  const std::string forwarder_id = "encryption/forwarding" + where;
  const std::string stream_id = "encryption/outbound" + where;
  const auto active = [&] {
    std::map<std::string, audio_worker::SystemEvent> found;
    audio_worker::GetActiveConditionsRequest request;
    audio_worker::GetActiveConditionsResponse events;
    if (!AskEngine<audio_worker::SystemEventService>(
             engine.Local(), &audio_worker::SystemEventService::Stub::GetActiveConditions, request, events)
             .ok())
      return found;
    for (const auto& condition : events.conditions())
      if (condition.condition_id().starts_with("encryption/")) found[condition.condition_id()] = condition;
    return found;
  };
  std::map<std::string, audio_worker::SystemEvent> raised;
  for (const auto until = TwoEngineClock::now() + 20s; TwoEngineClock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    raised = active();
    if (raised.size() >= 2) break;
  }
  ASSERT_EQ(raised.size(), 2u) << engine.Log();
  ASSERT_TRUE(raised.contains(forwarder_id)) << raised.begin()->first;
  EXPECT_EQ(raised[forwarder_id].title(), "Packet forwarding stream 7: no encryption key, nothing is sent");
  EXPECT_EQ(raised[forwarder_id].entity_type(), audio_worker::ENTITYTYPE_PACKET_FORWARDING_CHANNEL);
  EXPECT_EQ(raised[forwarder_id].session_id(), kNumber);
  ASSERT_TRUE(raised.contains(stream_id));
  EXPECT_EQ(raised[stream_id].title(), "Outbound stream session 7: no encryption key, nothing is sent");
  EXPECT_EQ(raised[stream_id].entity_type(), audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);

  audio_worker::RemovePacketForwardingStreamsRequest remove;
  remove.add_session_ids(kNumber);
  audio_worker::RemovePacketForwardingStreamsResponse removed;
  ASSERT_TRUE(AskEngine<audio_worker::PacketForwardingService>(
                  engine.Local(), &audio_worker::PacketForwardingService::Stub::RemovePacketForwardingStream, remove,
                  removed)
                  .ok());
  for (const auto until = TwoEngineClock::now() + 20s; TwoEngineClock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    raised = active();
    if (!raised.contains(forwarder_id)) break;
  }
  EXPECT_FALSE(raised.contains(forwarder_id)) << engine.Log();
  EXPECT_TRUE(raised.contains(stream_id));
}

}  // namespace
