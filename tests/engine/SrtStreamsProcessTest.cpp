// SRT streams of the running engine, made only over gRPC, with Debian's
// srt-live-transmit as the peer: an outbound stream whose destination listens
// for SRT callers (a caller with the wrong passphrase is refused and shown in
// the live status, the library's own lines about it paced; one with the right
// passphrase gets the tone, which the test decodes from the UDP side of
// srt-live-transmit), and an inbound stream whose
// SRT listener receives L24 that srt-live-transmit carries in from UDP. A
// stored listening destination whose port was taken at start listens once it
// is free, SRT and TCP in one table. A second receive stream with its own
// pass phrase is refused on an SRT port another stream opened.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <srt/srt.h>

#include "certificates.grpc.pb.h"
#include "inbound_stream.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "support/ChildProcess.h"
#include "support/InboundStreams.h"
#include "support/LoopbackCertificateAuthority.h"
#include "support/LoopbackOnlyNamespace.h"
#include "support/NetworkNamespace.h"
#include "support/OutboundStreams.h"
#include "support/OutgoingDrop.h"
#include "support/RtpPacket.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "support/ToneMeasure.h"
#include "system_events.grpc.pb.h"
#include "tone_channel.grpc.pb.h"

namespace srt_streams_process_test {

using orvex::testing::CallDeadline;
using orvex::testing::FreePort;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

constexpr const char* kSrtTool = "/usr/bin/srt-live-transmit";
constexpr const char* kPhrase = "orvex-process-srt-phrase";
constexpr int kOk = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;

// srt-live-transmit with its output discarded, so that it never blocks on a
// pipe; inside the network namespace when one is named.
std::unique_ptr<orvex::testing::ChildProcess> SrtLiveTransmit(const std::string& input, const std::string& output,
                                                              const std::string& network_namespace = "") {
  const std::string in_namespace = network_namespace.empty() ? "" : "ip netns exec " + network_namespace + " ";
  const std::string command = "exec " + in_namespace + kSrtTool + " -q -ll:fatal '" + input + "' '" + output +
                              "' >/dev/null 2>&1";
  return std::make_unique<orvex::testing::ChildProcess>("/bin/sh", std::vector<std::string>{"-c", command});
}

// Polls every 50 ms (each poll is a gRPC call) until the condition holds.
bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// An inbound L24 stream from the sender whose SRT listener on the port takes
// that sender's calls (latency_ms 0 keeps the default); the answer's status.
int AddSrtListenStream(audio_worker::InboundStreamService::Stub& inbound, unsigned id, const std::string& sender,
                       int port, int latency_ms, const std::string& name = "") {
  auto stream = orvex::testing::L24InboundStream(id, sender, port, audio_worker::TRANSPORT_PROTOCOL_SRT,
                                                 audio_worker::TCP_ROLE_LISTEN);
  if (!name.empty()) stream.set_stream_name(name);
  stream.mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_INDEPENDENT);
  if (latency_ms > 0) stream.mutable_remote_address()->mutable_srt_settings()->set_latency_ms(latency_ms);
  return orvex::testing::AddInboundStream(inbound, stream);
}

audio_worker::RemoteConnectionLiveStatus InboundLive(audio_worker::InboundStreamService::Stub& inbound, unsigned id) {
  return orvex::testing::ListedInboundStream(inbound, id).remote_address().live_status();
}

// Tone id: 1 kHz at -6 dB.
bool AddTone(audio_worker::ToneChannelService::Stub& tones, unsigned id) {
  audio_worker::AddToneChannelsRequest request;
  auto* tone = request.add_channels();
  tone->set_session_id(id);
  tone->set_frequency(1000);
  tone->set_gain(-6);
  tone->set_sample_rate(48000);
  tone->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
  audio_worker::AddToneChannelsResponse response;
  grpc::ClientContext context;
  CallDeadline(context);
  return tones.AddToneChannels(&context, request, &response).ok() && response.status_size() == 1 &&
         response.status(0) == kOk;
}

// An outbound stereo L24 stream in 1 ms packets whose one SRT destination
// listens for callers on the port, carrying the tone on both channels.
bool AddListeningSender(audio_worker::OutboundAudioService::Stub& outbound, unsigned id, int port,
                        const audio_worker::SrtSettings& settings, unsigned tone) {
  auto stream = orvex::testing::L24OutboundStream(id, "", port, audio_worker::TRANSPORT_PROTOCOL_SRT,
                                                  audio_worker::TCP_ROLE_LISTEN);
  *stream.mutable_destination_addresses(0)->mutable_srt_settings() = settings;
  return orvex::testing::AddOutboundStream(outbound, stream) == kOk &&
         orvex::testing::RouteToneToBothChannels(outbound, tone, id);
}

// The live status of the first destination of an outbound stream.
audio_worker::RemoteConnectionLiveStatus OutboundLive(audio_worker::OutboundAudioService::Stub& outbound,
                                                      unsigned id) {
  audio_worker::GetOutboundAudioStreamsResponse response;
  grpc::ClientContext context;
  CallDeadline(context);
  EXPECT_TRUE(outbound.GetOutboundAudioStreams(&context, google::protobuf::Empty(), &response).ok());
  for (const auto& stream : response.streams())
    if (stream.session_id() == id && stream.destination_addresses_size() > 0)
      return stream.destination_addresses(0).live_status();
  return {};
}

// A live-mode SRT caller (latency 40 ms) of the test's own, connected to the
// port on loopback (from the loopback address given, or the kernel's choice)
// and sending nothing; -1 when the connect failed. The test starts the SRT
// library first.
int ConnectSrtCaller(int port, const char* from = nullptr) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int caller = srt_create_socket();
  const int live_mode = SRTT_LIVE;
  const int latency = 40;
  srt_setsockflag(caller, SRTO_TRANSTYPE, &live_mode, sizeof live_mode);
  srt_setsockflag(caller, SRTO_LATENCY, &latency, sizeof latency);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (from != nullptr && (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
                          srt_bind(caller, reinterpret_cast<const sockaddr*>(&local), sizeof local) == SRT_ERROR)) {
    srt_close(caller);
    return -1;
  }
  if (srt_connect(caller, reinterpret_cast<const sockaddr*>(&to), sizeof to) != SRT_ERROR) return caller;
  srt_close(caller);
  return -1;
}

// A UDP socket on loopback: the test's side of srt-live-transmit.
class LoopbackUdp {
 public:
  explicit LoopbackUdp(int port = 0) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    timeval wait{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~LoopbackUdp() { ::close(fd_); }
  bool bound() const { return bound_; }
  ssize_t Receive(std::uint8_t* buffer, std::size_t size) const { return ::recv(fd_, buffer, size, 0); }
  void SendTo(int port, const std::vector<std::uint8_t>& packet) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
  bool bound_ = false;
};

class SrtStreamsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kSrtTool, X_OK) != 0) GTEST_SKIP() << "srt-live-transmit is not installed (package srt-tools)";
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
    auto channel = engine_.Channel();
    inbound_ = audio_worker::InboundStreamService::NewStub(channel);
    outbound_ = audio_worker::OutboundAudioService::NewStub(channel);
    tones_ = audio_worker::ToneChannelService::NewStub(channel);
  }

  audio_worker::RemoteConnectionLiveStatus OutboundStatus(unsigned id) { return OutboundLive(*outbound_, id); }

  bool RouteToneToEveryChannel(unsigned tone, unsigned id, int channels) {
    audio_worker::AddSourceChannelsToOutboundAudioStreamRequest request;
    for (int channel = 0; channel < channels; ++channel) {
      auto* route = request.add_associations();
      route->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
      route->mutable_source_channel()->set_session_id(tone);
      route->mutable_destination_channel()->set_entity_type(audio_worker::ENTITYTYPE_OUTBOUND_CHANNEL);
      route->mutable_destination_channel()->set_session_id(id);
      route->mutable_destination_channel()->set_channel_index(channel);
    }
    audio_worker::AddSourceChannelsToOutboundAudioStreamResponse response;
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context);
    return outbound_->AddSourceChannelsToOutboundAudioStream(&context, request, &response).ok() &&
           response.status_size() == channels;
  }
  audio_worker::InboundAudioStream InboundStream(unsigned id) {
    audio_worker::GetInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(inbound_->GetInboundAudioStreams(&context, google::protobuf::Empty(), &response).ok());
    for (const auto& stream : response.inbound_streams())
      if (stream.session_id() == id) return stream;
    return {};
  }

  RunningEngine engine_{"[audio_tuning]\nplayout_delay_ms = 40\n"};
  std::unique_ptr<audio_worker::InboundStreamService::Stub> inbound_;
  std::unique_ptr<audio_worker::OutboundAudioService::Stub> outbound_;
  std::unique_ptr<audio_worker::ToneChannelService::Stub> tones_;
};

TEST_F(SrtStreamsProcessTest, OutboundSrtListenerRefusesAWrongPassphraseAndCarriesTheToneToTheRightOne) {
  ASSERT_TRUE(AddTone(*tones_, 5)) << engine_.Log();
  // Outbound 60: one SRT destination listening for callers.
  const int srt_port = FreePort(SOCK_DGRAM);
  audio_worker::SrtSettings settings;
  settings.set_latency_ms(40);
  settings.set_passphrase(kPhrase);
  ASSERT_TRUE(AddListeningSender(*outbound_, 60, srt_port, settings, 5)) << engine_.Log();
  EXPECT_EQ(OutboundStatus(60).status(), audio_worker::REMOTE_CONNECTION_STATUS_LISTENING);

  const int udp_port = FreePort(SOCK_DGRAM);
  LoopbackUdp udp(udp_port);
  ASSERT_TRUE(udp.bound());
  const std::string output = "udp://127.0.0.1:" + std::to_string(udp_port);
  const std::string caller = "srt://127.0.0.1:" + std::to_string(srt_port) + "?mode=caller&latency=40&passphrase=";

  // The wrong passphrase: the library refuses the caller; the live status counts and names it.
  {
    const auto started = std::chrono::steady_clock::now();
    auto wrong = SrtLiveTransmit(caller + "not-the-stream-phrase", output);
    ASSERT_TRUE(PollUntil([&] { return OutboundStatus(60).rejected_connection_count() >= 1; }, 15s)) << engine_.Log();
    const auto status = OutboundStatus(60);
    EXPECT_FALSE(status.connected());
    EXPECT_EQ(status.connect_count(), 0u);
    EXPECT_EQ(status.status(), audio_worker::REMOTE_CONNECTION_STATUS_LISTENING);
    EXPECT_EQ(status.last_error().rfind("SRT refused the handshake of 127.0.0.1:", 0), 0u) << status.last_error();
    // The caller retries its handshake many times a second, and the library
    // speaks of each refusal: in the log, each place of the library's code
    // once each 10 s, in the engine's own line form.
    ASSERT_TRUE(PollUntil([&] { return OutboundStatus(60).rejected_connection_count() >= 20; }, 15s)) << engine_.Log();
    ASSERT_TRUE(engine_.WaitForLog("] srt[")) << engine_.Log();
    const std::string log = engine_.LogThroughMarker();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    std::map<std::string, std::size_t> lines_of_area;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("] srt[");
      if (at == std::string::npos) continue;
      ++lines_of_area[line.substr(at + 2, line.find(']', at + 2) - at - 1)];
      EXPECT_EQ(line.find("*E:SRT."), std::string::npos) << "the library's own header: " << line;
    }
    for (const auto& [area, count] : lines_of_area)
      EXPECT_LE(count, 1u + static_cast<std::size_t>(seconds.count() / 10)) << area << "\n" << log;
  }

  // The right one: the tone arrives on the UDP side of srt-live-transmit.
  auto peer = SrtLiveTransmit(caller + kPhrase, output);
  std::vector<float> left;
  std::uint8_t buffer[2048];
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (left.size() < 24000 && std::chrono::steady_clock::now() < end) {
    const ssize_t n = udp.Receive(buffer, sizeof buffer);
    if (n != 12 + 48 * 6 || (buffer[0] & 0xC0) != 0x80) continue;
    for (int frame = 0; frame < 48; ++frame) {
      left.push_back(orvex::testing::L24Sample(buffer + 12 + frame * 6));
    }
  }
  ASSERT_GE(left.size(), 24000u) << engine_.Log();
  // Past the first tenth of a second: 1 kHz at half scale.
  EXPECT_NEAR(orvex::testing::ToneFrequency(left, 4800, 24000 - 4800, 48000.0), 1000.0, 2.0);
  EXPECT_NEAR(orvex::testing::ToneRms(left, 4800, 24000 - 4800), 0.501 / std::sqrt(2.0), 0.01);

  const auto status = OutboundStatus(60);
  EXPECT_EQ(status.status(), audio_worker::REMOTE_CONNECTION_STATUS_CONNECTED);
  EXPECT_TRUE(status.connected());
  EXPECT_EQ(status.connect_count(), 1u);
  EXPECT_GE(status.rejected_connection_count(), 1u);
  // Connected, the earlier refusal no longer stands; it stays counted.
  EXPECT_EQ(status.last_error(), "") << engine_.Log();
  EXPECT_GT(status.packets_sent(), 500u);
  ASSERT_EQ(status.peers_size(), 1);
  EXPECT_EQ(status.peers(0).ip_address(), "127.0.0.1");
  EXPECT_GT(status.peers(0).srt_statistics().packets_sent(), 500);
  EXPECT_EQ(status.srt_statistics().latency_ms(), 40);
  EXPECT_TRUE(status.errors().empty());
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// Two receivers calling one listening destination: each new caller used to
// take it from the other, which called again and took it back, many times a
// second, and neither heard the stream. While the connected one acknowledges
// what it is sent it keeps the destination; the other is refused and
// counted, and is taken once the first has gone.
TEST_F(SrtStreamsProcessTest, ASecondCallerIsRefusedWhileTheConnectedOneAnswers) {
  ASSERT_TRUE(AddTone(*tones_, 5)) << engine_.Log();
  const int srt_port = FreePort(SOCK_DGRAM);
  audio_worker::SrtSettings settings;
  settings.set_latency_ms(40);
  ASSERT_TRUE(AddListeningSender(*outbound_, 61, srt_port, settings, 5)) << engine_.Log();
  srt_startup();
  const int first = ConnectSrtCaller(srt_port);
  ASSERT_NE(first, -1);
  ASSERT_TRUE(PollUntil([&] { return OutboundStatus(61).connected(); }, 15s)) << engine_.Log();
  const auto connected = OutboundStatus(61);
  ASSERT_EQ(connected.peers_size(), 1);
  const int first_port = connected.peers(0).port();

  int second = ConnectSrtCaller(srt_port);
  ASSERT_TRUE(PollUntil([&] { return OutboundStatus(61).rejected_connection_count() >= 1; }, 15s)) << engine_.Log();
  const auto held = OutboundStatus(61);
  EXPECT_EQ(held.connect_count(), 1u);
  ASSERT_EQ(held.peers_size(), 1);
  EXPECT_EQ(held.peers(0).port(), first_port);
  EXPECT_TRUE(engine_.WaitForLog(":" + std::to_string(first_port) +
                                 " is connected and answering; one caller at a time is served"))
      << engine_.Log();

  srt_close(first);
  if (second != -1) srt_close(second);
  ASSERT_TRUE(PollUntil([&] { return OutboundStatus(61).status() == audio_worker::REMOTE_CONNECTION_STATUS_LISTENING; },
                        15s))
      << engine_.Log();
  second = ConnectSrtCaller(srt_port);
  ASSERT_NE(second, -1);
  EXPECT_TRUE(PollUntil(
      [&] {
        const auto status = OutboundStatus(61);
        return status.connect_count() == 2u && status.connected();
      },
      15s))
      << engine_.Log();
  srt_close(second);
  srt_cleanup();
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// A stream whose packets are larger than one SRT message carries (the
// stream's channels and packet time against the leg's payload size) would
// have every packet dropped: it is refused when it is added, sending or
// receiving, with the reason, and when a stored configuration holds it; one
// whose packets fit is taken and its packets leave.
TEST_F(SrtStreamsProcessTest, StreamsWhosePacketsExceedOneSrtMessageAreRefused) {
  struct Case {
    const char* name;
    unsigned id;
    bool inbound;
    int channels;               // of L24 at 1 ms: 12 + channels x 144 bytes
    std::int32_t payload_size;  // 0: the 1316-byte default
    std::string refusal;        // empty: taken
    audio_worker::Codec codec = audio_worker::CODEC_L24;
    audio_worker::PacketTime packet_time = audio_worker::PACKETTIME_1MS;
  };
  const Case cases[] = {
      {"16 channels at the default payload size", 91, false, 16, 0,
       "packets of 2316 bytes are over the 1316 byte SRT payload limit; use fewer channels or a shorter packet "
       "time"},
      {"8 channels at a payload size of 1000", 92, false, 8, 1000,
       "packets of 1164 bytes are over the 1000 byte SRT payload limit; use fewer channels or a shorter packet "
       "time, or raise srt_settings.payload_size (max 1456)"},
      {"9 channels at the default payload size", 93, false, 9, 0, ""},  // 1308 bytes
      {"receiving 11 channels", 94, true, 11, 0,
       "packets of 1596 bytes are over the 1456 byte SRT payload limit; use fewer channels or a shorter packet "
       "time"},
      {"receiving 10 channels", 95, true, 10, 0, ""},  // 1452 bytes: a sender at the largest payload carries them
      // Its worst-case block: 12 + 1152 samples' bytes + 48 + 192 of header.
      {"WavPack, 2 channels at 4 ms", 96, false, 2, 0,
       "packets of 1404 bytes are over the 1316 byte SRT payload limit; use fewer channels or a shorter packet "
       "time, or raise srt_settings.payload_size (max 1456)",
       audio_worker::CODEC_WAVPACK, audio_worker::PACKETTIME_4MS},
      // A tone in each of 16 channels codes past one SRT message at the
      // automatic bitrate unless each packet is coded to fit it.
      {"Opus, 16 channels at 20 ms", 98, false, 16, 0, "", audio_worker::CODEC_OPUS, audio_worker::PACKETTIME_20MS},
  };
  ASSERT_TRUE(AddTone(*tones_, 6)) << engine_.Log();
  std::string stored;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int srt_port = FreePort(SOCK_DGRAM);
    const int expected = c.refusal.empty() ? kOk : audio_worker::AUDIO_ACTION_STATUS_INVALID;
    if (c.inbound) {
      auto stream = orvex::testing::L24InboundStream(c.id, "127.0.0.1", srt_port, audio_worker::TRANSPORT_PROTOCOL_SRT,
                                                     audio_worker::TCP_ROLE_LISTEN);
      stream.set_number_of_channels(c.channels);
      EXPECT_EQ(orvex::testing::AddInboundStream(*inbound_, stream), expected) << engine_.Log();
      if (!c.refusal.empty())
        EXPECT_TRUE(engine_.WaitForLog(
            "AddInboundAudioStreams: refusing stream " + std::to_string(c.id) + ", " + c.refusal, 5s))
            << engine_.Log();
      continue;
    }
    auto stream = orvex::testing::L24OutboundStream(c.id, "", srt_port, audio_worker::TRANSPORT_PROTOCOL_SRT,
                                                    audio_worker::TCP_ROLE_LISTEN);
    stream.set_number_of_channels(c.channels);
    stream.set_codec(c.codec);
    stream.set_packet_time(c.packet_time);
    stream.mutable_destination_addresses(0)->mutable_srt_settings()->set_latency_ms(40);
    stream.mutable_destination_addresses(0)->mutable_srt_settings()->set_payload_size(c.payload_size);
    EXPECT_EQ(orvex::testing::AddOutboundStream(*outbound_, stream), expected) << engine_.Log();
    const std::string destination = "destination :" + std::to_string(srt_port) + ": ";
    const int format = c.codec == audio_worker::CODEC_WAVPACK ? 260 : c.codec == audio_worker::CODEC_OPUS ? 256 : 4;
    const int packet_time = static_cast<int>(c.packet_time);
    stored += std::string(stored.empty() ? "" : ",") + R"({"audio_format":)" + std::to_string(format) +
              R"(,"packet_time":)" + std::to_string(packet_time) + R"(,"sample_rate":48000,)" +
              R"("session_version":1,"session_id":)" + std::to_string(c.id) +
              R"(,"number_of_channels":)" + std::to_string(c.channels) + R"(,"remote_addresses":[{"port":)" +
              std::to_string(srt_port) + R"(,"transport_protocol":6,"tcp_role":2,"srt_settings":{"payload_size":)" +
              std::to_string(c.payload_size) + "}}]}";
    if (!c.refusal.empty()) {
      EXPECT_TRUE(engine_.WaitForLog("AddOutboundAudioStreams: refusing stream " + std::to_string(c.id) + ", " +
                                         destination + c.refusal,
                                     5s))
          << engine_.Log();
      continue;
    }
    ASSERT_TRUE(RouteToneToEveryChannel(6, c.id, c.channels)) << engine_.Log();
    const int udp_port = FreePort(SOCK_DGRAM);
    LoopbackUdp udp(udp_port);
    ASSERT_TRUE(udp.bound());
    auto peer = SrtLiveTransmit("srt://127.0.0.1:" + std::to_string(srt_port) + "?mode=caller&latency=40",
                                "udp://127.0.0.1:" + std::to_string(udp_port));
    const unsigned packets = c.packet_time == audio_worker::PACKETTIME_20MS ? 25 : 100;
    ASSERT_TRUE(PollUntil([&] { return OutboundStatus(c.id).packets_sent() >= packets; }, 15s))
        << "sent " << OutboundStatus(c.id).packets_sent() << "\n"
        << engine_.Log();
    EXPECT_EQ(OutboundStatus(c.id).packets_dropped(), 0u);
  }

  // The same streams read from the stored configuration at start.
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  orvex::testing::WriteWholeFile(engine_.data().file("default.config.json"),
                                 R"({"outboundAudioStreams":[)" + stored + "]}");
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  for (const Case& c : cases) {
    if (c.inbound || c.refusal.empty()) continue;
    EXPECT_TRUE(engine_.WaitForLog("refusing outbound stream " + std::to_string(c.id) + ", destination :", 30s))
        << c.name << "\n" << engine_.Log();
  }
  const std::string log = engine_.LogThroughMarker();
  EXPECT_EQ(log.find("refusing outbound stream 93,"), std::string::npos) << log;
  EXPECT_EQ(log.find("every packet will be dropped"), std::string::npos) << log;
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// A stored stream whose destination listens (SRT, and TCP beside it, whose
// listener opens again the same way) on a port another program holds when the
// engine starts shows the port in use; once the port is free the destination
// listens again, the error goes, and a caller is served.
TEST_F(SrtStreamsProcessTest, AListenDestinationWhosePortWasTakenAtStartListensOnceItIsFree) {
  struct Row {
    const char* name;
    int protocol;  // TransportProtocol: 6 SRT, 2 TCP
    int socket_type;
  };
  const Row rows[] = {{"SRT", 6, SOCK_DGRAM}, {"TCP", 2, SOCK_STREAM}};
  std::string stored;
  std::vector<int> ports;
  for (const Row& row : rows) {
    const unsigned id = 98 + static_cast<unsigned>(ports.size());
    ports.push_back(FreePort(row.socket_type));
    stored += std::string(stored.empty() ? "" : ",") +
              R"({"audio_format":4,"packet_time":3,"sample_rate":48000,"session_version":1,"session_id":)" +
              std::to_string(id) + R"(,"number_of_channels":2,"remote_addresses":[{"port":)" +
              std::to_string(ports.back()) + R"(,"transport_protocol":)" + std::to_string(row.protocol) +
              R"(,"tcp_role":2)" + (row.protocol == 6 ? R"(,"srt_settings":{"latency_ms":40})" : "") + "}]}";
  }
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  orvex::testing::WriteWholeFile(engine_.data().file("default.config.json"),
                                 R"({"outboundAudioStreams":[)" + stored + "]}");
  // The other program: a socket on each port's wildcard address (not
  // inherited by the engine the test starts).
  std::vector<int> holders;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const int holder = ::socket(AF_INET, rows[i].socket_type | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(static_cast<std::uint16_t>(ports[i]));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << rows[i].name;
    if (rows[i].socket_type == SOCK_STREAM) ASSERT_EQ(::listen(holder, 1), 0);
    holders.push_back(holder);
  }
  engine_.Restart();
  ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
  auto outbound = audio_worker::OutboundAudioService::NewStub(engine_.Channel());
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const unsigned id = 98 + static_cast<unsigned>(i);
    const auto port_in_use = [&] {
      const auto live = OutboundLive(*outbound, id);
      return live.status() == audio_worker::REMOTE_CONNECTION_STATUS_ERROR && live.errors_size() == 1 &&
             live.errors(0) == audio_worker::REMOTE_CONNECTION_ERROR_PORT_IN_USE;
    };
    EXPECT_TRUE(PollUntil(port_in_use, 10s)) << rows[i].name << "\n"
                                              << OutboundLive(*outbound, id).DebugString() << engine_.Log();
  }
  for (const int holder : holders) ::close(holder);
  srt_startup();
  for (std::size_t i = 0; i < ports.size(); ++i) {
    const unsigned id = 98 + static_cast<unsigned>(i);
    const auto listening = [&] {
      const auto live = OutboundLive(*outbound, id);
      return live.status() == audio_worker::REMOTE_CONNECTION_STATUS_LISTENING && live.errors_size() == 0 &&
             live.last_error().empty();
    };
    EXPECT_TRUE(PollUntil(listening, 10s)) << rows[i].name << "\n"
                                            << OutboundLive(*outbound, id).DebugString() << engine_.Log();
    int caller = -1;
    if (rows[i].protocol == 6) {
      caller = ConnectSrtCaller(ports[i]);
    } else {
      caller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<std::uint16_t>(ports[i]));
      if (::connect(caller, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(caller);
        caller = -1;
      }
    }
    EXPECT_NE(caller, -1) << rows[i].name;
    EXPECT_TRUE(PollUntil(
        [&] { return OutboundLive(*outbound, id).status() == audio_worker::REMOTE_CONNECTION_STATUS_CONNECTED; },
        10s))
        << rows[i].name << "\n"
        << OutboundLive(*outbound, id).DebugString() << engine_.Log();
    if (caller != -1) rows[i].protocol == 6 ? static_cast<void>(srt_close(caller)) : static_cast<void>(::close(caller));
  }
  srt_cleanup();
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// An SRT destination that listens with DTLS on an engine that has no
// certificate cannot be set up; its lines still name the listener, and its
// status says why. Once the engine has a certificate, it listens.
TEST_F(SrtStreamsProcessTest, ADtlsListenerThatCannotBeSetUpIsNamedInItsLinesAndListensOnceThereIsACertificate) {
  const int port = FreePort(SOCK_DGRAM);
  auto stream = orvex::testing::L24OutboundStream(97, "", port, audio_worker::TRANSPORT_PROTOCOL_SRT,
                                                  audio_worker::TCP_ROLE_LISTEN);
  stream.mutable_destination_addresses(0)->mutable_srt_settings()->set_dtls(true);
  orvex::testing::AddOutboundStream(*outbound_, stream);
  EXPECT_TRUE(engine_.WaitForLog("OutboundStream[97]: Created SRT+DTLS[listen:" + std::to_string(port) + "] transport",
                                 5s))
      << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("SrtOutputTransport: DTLS setup failed: ", 5s)) << engine_.Log();
  EXPECT_EQ(OutboundStatus(97).last_error().rfind("DTLS setup failed: ", 0), 0u) << OutboundStatus(97).DebugString();

  auto certificates = audio_worker::CertificateService::NewStub(engine_.Channel());
  audio_worker::GenerateCertificatesRequest request;
  request.set_common_name("srt.test");
  request.add_ip_addresses("127.0.0.1");
  request.set_validity_days(30);
  audio_worker::CertificateActionResponse response;
  grpc::ClientContext context;
  CallDeadline(context, 20s);
  ASSERT_TRUE(certificates->GenerateCertificates(&context, request, &response).ok());
  ASSERT_EQ(response.status(), kOk) << response.error();
  EXPECT_TRUE(PollUntil(
      [&] {
        const auto status = OutboundStatus(97);
        return status.status() == audio_worker::REMOTE_CONNECTION_STATUS_LISTENING && status.last_error().empty();
      },
      20s))
      << OutboundStatus(97).DebugString() << engine_.Log();
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// FEC rows, layout and ARQ mode without columns do nothing and are neither
// stored nor answered, so two receive streams on one SRT port that differ
// only in them have the same settings: no warning that the first one's win.
TEST_F(SrtStreamsProcessTest, FecFieldsWithoutColumnsDoNotMakeTwoStreamsDiffer) {
  const int port = FreePort(SOCK_DGRAM);
  const auto first = orvex::testing::L24InboundStream(98, "127.0.0.2", port, audio_worker::TRANSPORT_PROTOCOL_SRT,
                                                      audio_worker::TCP_ROLE_LISTEN);
  auto second = orvex::testing::L24InboundStream(99, "127.0.0.3", port, audio_worker::TRANSPORT_PROTOCOL_SRT,
                                                 audio_worker::TCP_ROLE_LISTEN);
  auto* fec = second.mutable_remote_address()->mutable_srt_settings()->mutable_fec();
  fec->set_rows(5);
  fec->set_layout(audio_worker::SRT_FEC_LAYOUT_EVEN);
  fec->set_arq(audio_worker::SRT_FEC_ARQ_NEVER);
  ASSERT_EQ(orvex::testing::AddInboundStream(*inbound_, first), kOk) << engine_.Log();
  ASSERT_EQ(orvex::testing::AddInboundStream(*inbound_, second), kOk) << engine_.Log();
  const std::string log = engine_.LogThroughMarker();
  EXPECT_EQ(log.find("has different srt_settings"), std::string::npos) << log;
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// One SRT receiver serves a port and decrypts with the pass phrase and DTLS
// setting of the stream that opened it: a second stream on the port that asks
// for a pass phrase of its own is refused, not left to take its sender's media
// in the clear, while the first stream goes on listening.
TEST(SrtSharedPortProcessTest, AStreamWithItsOwnEncryptionIsRefusedOnASharedSrtPort) {
  orvex::testing::LoopbackOnlyNamespace network("srtshare");
  if (!network.Available()) GTEST_SKIP() << network.WhyNot();
  RunningEngine engine("", network.Name());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  auto inbound = audio_worker::InboundStreamService::NewStub(engine.Channel());
  const int port = FreePort(SOCK_DGRAM);
  const auto plain = orvex::testing::L24InboundStream(93, "127.0.0.2", port, audio_worker::TRANSPORT_PROTOCOL_SRT,
                                                      audio_worker::TCP_ROLE_LISTEN);
  auto encrypted = orvex::testing::L24InboundStream(94, "127.0.0.3", port, audio_worker::TRANSPORT_PROTOCOL_SRT,
                                                    audio_worker::TCP_ROLE_LISTEN);
  encrypted.mutable_remote_address()->mutable_srt_settings()->set_passphrase(kPhrase);
  ASSERT_EQ(orvex::testing::AddInboundStream(*inbound, plain), kOk) << engine.Log();
  EXPECT_NE(orvex::testing::AddInboundStream(*inbound, encrypted), kOk) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("already receives SRT with another srt_settings.passphrase or dtls", 5s))
      << engine.Log();
  EXPECT_EQ(engine.Log().find(kPhrase), std::string::npos);
  EXPECT_EQ(InboundLive(*inbound, 93).status(), audio_worker::REMOTE_CONNECTION_STATUS_LISTENING);
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// SRT settings the library cannot carry (a latency past the handshake's 16
// bits, a payload size past the live-mode 1456 bytes, a pass phrase outside
// 10 to 80 characters or a key length other than 16, 24 or 32 beside it, a
// stream id over 512 bytes) are refused when the stream is added, never taken
// and retried for ever; the bounds themselves are taken.
TEST_F(SrtStreamsProcessTest, SettingsTheLibraryCannotCarryAreRefusedWhenTheStreamIsAdded) {
  struct Case {
    const char* name;
    std::int32_t latency_ms;
    std::string passphrase;
    std::string stream_id;
    bool taken;
    std::int32_t pbkey_len = 0;
    std::int32_t payload_size = 0;
    std::int32_t fec_cols = 0;
    std::int32_t fec_rows = 0;
  };
  const std::string passphrase(12, 'q');
  const Case cases[] = {
      {"latency 65535", 65535, "", "", true},
      {"latency 65536", 65536, "", "", false},
      {"pass phrase of 9", 40, std::string(9, 'p'), "", false},
      {"pass phrase of 80", 40, std::string(80, 'p'), "", true},
      {"pass phrase of 81", 40, std::string(81, 'p'), "", false},
      {"stream id of 512", 40, "", std::string(512, 's'), true},
      {"stream id of 513", 40, "", std::string(513, 's'), false},
      {"key length 32", 40, passphrase, "", true, 32},
      {"key length 20", 40, passphrase, "", false, 20},
      {"payload size 1456", 40, "", "", true, 0, 1456},
      {"payload size 1457", 40, "", "", false, 0, 1457},
      {"FEC of 65535 columns", 40, "", "", true, 0, 0, 65535, 1},
      {"FEC of 65536 columns", 40, "", "", false, 0, 0, 65536, 1},
      {"FEC of 65535 rows", 40, "", "", true, 0, 0, 2, -65535},
      {"FEC of 65536 rows", 40, "", "", false, 0, 0, 2, -65536},
  };
  unsigned id = 70;
  for (const Case& c : cases) {
    audio_worker::SrtSettings settings;
    settings.set_latency_ms(c.latency_ms);
    settings.set_passphrase(c.passphrase);
    settings.set_stream_id(c.stream_id);
    settings.set_pbkey_len(c.pbkey_len);
    settings.set_payload_size(c.payload_size);
    settings.mutable_fec()->set_cols(c.fec_cols);
    settings.mutable_fec()->set_rows(c.fec_rows);
    auto stream = orvex::testing::L24OutboundStream(++id, "", FreePort(SOCK_DGRAM),
                                                    audio_worker::TRANSPORT_PROTOCOL_SRT, audio_worker::TCP_ROLE_LISTEN);
    *stream.mutable_destination_addresses(0)->mutable_srt_settings() = settings;
    EXPECT_EQ(orvex::testing::AddOutboundStream(*outbound_, stream) == kOk, c.taken) << c.name << "\n" << engine_.Log();
  }
  EXPECT_EQ(engine_.Log().find(std::string(9, 'p') + "\n"), std::string::npos) << "a pass phrase in the log";
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

TEST_F(SrtStreamsProcessTest, InboundSrtListenerReceivesL24FromSrtLiveTransmit) {
  const int srt_port = FreePort(SOCK_DGRAM);
  ASSERT_EQ(AddSrtListenStream(*inbound_, 70, "127.0.0.1", srt_port, 40), kOk) << engine_.Log();
  EXPECT_EQ(InboundStream(70).remote_address().live_status().status(),
            audio_worker::REMOTE_CONNECTION_STATUS_LISTENING);

  const int input = FreePort(SOCK_DGRAM);
  auto peer = SrtLiveTransmit("udp://127.0.0.1:" + std::to_string(input),
                              "srt://127.0.0.1:" + std::to_string(srt_port) + "?mode=caller&latency=40");
  ASSERT_TRUE(PollUntil([&] { return InboundStream(70).remote_address().live_status().connected(); }, 15s))
      << engine_.Log();

  // 1 ms packets of a 1 kHz sine at half scale, paced by the clock, until the
  // channels are active: srt-live-transmit sends no source clock identity, so
  // the engine waits for one a few seconds, then calibrates the independent
  // source against its own clock (a round of about ten seconds).
  LoopbackUdp udp;
  std::uint16_t sequence = 0;
  auto next = std::chrono::steady_clock::now();
  const auto give_up = next + 40s;
  const auto active = [&] {
    int count = 0;
    const auto stream = InboundStream(70);
    for (const auto& channel : stream.audio_channels())
      count += channel.activity() == audio_worker::CHANNEL_ACTIVITY_ACTIVE;
    return count == 2;
  };
  auto next_check = next;
  bool all_active = false;
  while (std::chrono::steady_clock::now() < give_up) {
    std::vector<std::int32_t> samples;
    for (int frame = 0; frame < 48; ++frame) {
      const double phase = 2 * M_PI * 1000.0 * (sequence * 48 + frame) / 48000.0;
      const auto value = static_cast<std::int32_t>(std::lround(std::sin(phase) * 0.5 * 8388607.0));
      samples.push_back(value);
      samples.push_back(value);
    }
    orvex::testing::RtpPacketFields fields;
    fields.sequence = sequence;
    fields.timestamp = 48u * sequence;
    fields.payload_type = 96;
    udp.SendTo(input, orvex::testing::MakeRtpPacket(fields, orvex::testing::PcmPayload(samples, 3)));
    ++sequence;
    next += 1ms;
    std::this_thread::sleep_until(next);
    if (std::chrono::steady_clock::now() >= next_check) {
      next_check += 200ms;
      if (sequence > 2000 && (all_active = active())) break;
    }
  }
  EXPECT_TRUE(all_active) << engine_.Log();

  const auto status = InboundStream(70).remote_address().live_status();
  EXPECT_EQ(status.status(), audio_worker::REMOTE_CONNECTION_STATUS_CONNECTED);
  EXPECT_EQ(status.connect_count(), 1u);
  EXPECT_GT(status.packets_received(), 1000u);
  ASSERT_EQ(status.peers_size(), 1);
  EXPECT_EQ(status.peers(0).ip_address(), "127.0.0.1");
  EXPECT_GT(status.peers(0).srt_statistics().packets_received(), 1000);
  EXPECT_EQ(status.srt_statistics().latency_ms(), 40);
  for (const int error : status.errors())
    EXPECT_NE(error, audio_worker::REMOTE_CONNECTION_ERROR_SOURCE_CLOCK_UNKNOWN) << "calibrated, yet still waiting";
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// A receive stream that listens with FEC gives its grid to a caller with no
// FEC of its own: srt-live-transmit, calling without a packet filter, counts
// the FEC packets it sends in its statistics. The engine's line about the
// listener says so (not that the setting would do nothing).
TEST_F(SrtStreamsProcessTest, AListenersFecIsTakenByACallerWithoutFecOfItsOwn) {
  const int srt_port = FreePort(SOCK_DGRAM);
  auto stream = orvex::testing::L24InboundStream(75, "127.0.0.1", srt_port, audio_worker::TRANSPORT_PROTOCOL_SRT,
                                                 audio_worker::TCP_ROLE_LISTEN);
  stream.mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_INDEPENDENT);
  auto* settings = stream.mutable_remote_address()->mutable_srt_settings();
  settings->set_latency_ms(300);
  settings->mutable_fec()->set_cols(4);
  settings->mutable_fec()->set_rows(2);
  ASSERT_EQ(orvex::testing::AddInboundStream(*inbound_, stream), kOk) << engine_.Log();
  EXPECT_TRUE(engine_.WaitForLog("SRT input on port " + std::to_string(srt_port) +
                                     " listens with FEC: a caller with no FEC of its own takes this grid",
                                 5s))
      << engine_.Log();

  const int input = FreePort(SOCK_DGRAM);
  orvex::testing::ChildProcess caller(
      "/bin/sh", std::vector<std::string>{"-c", std::string("exec ") + kSrtTool +
                                                    " -s:100 -pf:json -ll:fatal 'udp://127.0.0.1:" +
                                                    std::to_string(input) + "' 'srt://127.0.0.1:" +
                                                    std::to_string(srt_port) + "?mode=caller&latency=300' 2>/dev/null"});
  ASSERT_TRUE(PollUntil([&] { return InboundLive(*inbound_, 75).connected(); }, 15s)) << engine_.Log();
  LoopbackUdp udp;
  std::uint8_t packet[12 + 288] = {0x80, 96};
  for (int i = 0; i < 400; ++i) {
    packet[2] = static_cast<std::uint8_t>(i >> 8);
    packet[3] = static_cast<std::uint8_t>(i);
    udp.SendTo(input, std::vector<std::uint8_t>(packet, packet + sizeof packet));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(caller.WaitForStdout("\"packetsFilterExtra\":", 10s)) << caller.out();
  // The caller's FEC packets sent, in its latest report.
  const std::string reports = caller.out();
  const std::string key = "\"packetsFilterExtra\":";
  const std::size_t at = reports.find(key, reports.find("\"send\""));
  ASSERT_NE(at, std::string::npos) << reports;
  EXPECT_GT(std::strtol(reports.c_str() + at + key.size(), nullptr, 10), 0) << reports;
  EXPECT_EQ(orvex::testing::CountIn(engine_.LogThroughMarker(), "this setting does nothing"), 0u);
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// Callers from the stream's own sender address beyond the stream listeners'
// connection limit ([network] stream_listener_max_connections): each that
// sends nothing gives way to the next, and the one carrying audio stays.
TEST(SrtListenerLimit, SilentCallersBeyondTheLimitGiveWayAndTheSenderStays) {
  if (::access(kSrtTool, X_OK) != 0) GTEST_SKIP() << "srt-live-transmit is not installed (package srt-tools)";
  RunningEngine engine("[network]\nstream_listener_max_connections = 2\n");
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  auto inbound = audio_worker::InboundStreamService::NewStub(engine.Channel());
  const int srt_port = FreePort(SOCK_DGRAM);
  ASSERT_EQ(AddSrtListenStream(*inbound, 76, "127.0.0.1", srt_port, 40), kOk) << engine.Log();
  auto live = [&] { return InboundLive(*inbound, 76); };
  const int input = FreePort(SOCK_DGRAM);
  auto sender = SrtLiveTransmit("udp://127.0.0.1:" + std::to_string(input),
                                "srt://127.0.0.1:" + std::to_string(srt_port) + "?mode=caller&latency=40");
  ASSERT_TRUE(PollUntil([&] { return live().connected(); }, 15s)) << engine.Log();
  LoopbackUdp udp;
  std::uint16_t sequence = 0;
  // RTP packets into the sender until some have arrived.
  auto feed = [&](std::uint64_t until) {
    return PollUntil(
        [&] {
          for (int i = 0; i < 20; ++i) {
            orvex::testing::RtpPacketFields fields;
            fields.sequence = sequence;
            fields.timestamp = 48u * sequence++;
            fields.payload_type = 96;
            udp.SendTo(input, orvex::testing::MakeRtpPacket(
                                  fields, orvex::testing::PcmPayload(std::vector<std::int32_t>(96, 0), 3)));
          }
          return live().packets_received() >= until;
        },
        15s);
  };
  ASSERT_TRUE(feed(20)) << engine.Log();

  srt_startup();
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) {
    const int caller = ConnectSrtCaller(srt_port);
    ASSERT_NE(caller, -1) << i;
    silent.push_back(caller);
    ASSERT_TRUE(PollUntil([&] { return live().connect_count() == 2u + i; }, 5s)) << i << engine.Log();
  }
  EXPECT_EQ(live().peers_size(), 2);
  EXPECT_TRUE(engine.WaitForLog("SrtInboundTransport port " + std::to_string(srt_port) +
                                    ": closed its oldest connection that has sent no frame",
                                5s))
      << engine.Log();
  const std::uint64_t before = live().packets_received();
  EXPECT_TRUE(feed(before + 20)) << "the sender still delivers";
  for (int caller : silent) srt_close(caller);
  srt_cleanup();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// A caller whose handshake replies never come back: the engine runs in one
// network namespace, srt-live-transmit calls its SRT listener from the other,
// and nftables drops every datagram the listener sends. The listener sees the
// caller's induction requests go unconcluded and says so in its live status,
// its log and the health monitor's connection alarm; once the replies pass,
// the caller connects and all of it clears.
TEST(SrtHandshakeWatch, InductionsWithoutAConclusionAreReported) {
  if (::access(kSrtTool, X_OK) != 0) GTEST_SKIP() << "srt-live-transmit is not installed (package srt-tools)";
  if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed (package nftables)";
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << namespaces.WhyNot();
  RunningEngine engine("", namespaces.NameB());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  auto channel = engine.Channel();
  auto inbound = audio_worker::InboundStreamService::NewStub(channel);
  auto events = audio_worker::SystemEventService::NewStub(channel);

  const int srt_port = FreePort(SOCK_DGRAM);
  ASSERT_EQ(AddSrtListenStream(*inbound, 75, NetworkNamespacePair::kA1, srt_port, 0, "unanswered"), kOk)
      << engine.Log();
  orvex::testing::OutgoingDrop replies(namespaces.NameB(), "udp", srt_port);
  ASSERT_TRUE(replies.Active()) << replies.Error();

  auto live = [&] { return InboundLive(*inbound, 75); };
  auto incomplete = [&] {
    const auto status = live();
    return std::find(status.errors().begin(), status.errors().end(),
                     audio_worker::REMOTE_CONNECTION_ERROR_HANDSHAKE_INCOMPLETE) != status.errors().end();
  };
  const std::string condition_id = "inbound/75/" + std::string(NetworkNamespacePair::kA1) + ":" +
                                   std::to_string(srt_port) + "/connection";
  auto condition = [&]() -> std::optional<audio_worker::SystemEvent> {
    audio_worker::GetActiveConditionsResponse active;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(events->GetActiveConditions(&context, {}, &active).ok());
    for (const auto& c : active.conditions())
      if (c.condition_id() == condition_id) return c;
    return std::nullopt;
  };

  const int input = FreePort(SOCK_DGRAM);
  auto caller = SrtLiveTransmit("udp://127.0.0.1:" + std::to_string(input),
                                "srt://" + std::string(NetworkNamespacePair::kB) + ":" + std::to_string(srt_port) +
                                    "?mode=caller&latency=40",
                                namespaces.NameA());
  ASSERT_TRUE(PollUntil(incomplete, 20s)) << engine.Log();
  const auto status = live();
  EXPECT_FALSE(status.connected());
  EXPECT_NE(status.last_error().find(" is trying to connect but never completes the handshake ("), std::string::npos)
      << status.last_error();
  EXPECT_NE(status.last_error().find(" SRT induction requests in "), std::string::npos) << status.last_error();
  EXPECT_NE(status.last_error().find("s, no conclusion followed): its requests arrive, our replies do not reach it."),
            std::string::npos)
      << status.last_error();
  EXPECT_EQ(status.last_error().rfind(NetworkNamespacePair::kA1, 0), 0u) << "names the caller: " << status.last_error();
  EXPECT_TRUE(engine.WaitForLog("SRT listener *:" + std::to_string(srt_port) + ": " + NetworkNamespacePair::kA1, 5s))
      << engine.Log();
  ASSERT_TRUE(PollUntil([&] { return condition().has_value(); }, 10s)) << engine.Log();
  EXPECT_EQ(condition()->severity(), audio_worker::SYSTEM_EVENT_SEVERITY_ALARM);
  EXPECT_NE(condition()->title().find("Inbound stream \"unanswered\": handshake incomplete"), std::string::npos)
      << condition()->title();

  // The replies pass again: the caller's next attempt connects.
  ASSERT_TRUE(replies.Lift());
  ASSERT_TRUE(PollUntil([&] { return live().connected(); }, 20s)) << engine.Log();
  EXPECT_FALSE(incomplete());
  EXPECT_TRUE(PollUntil([&] { return !condition().has_value(); }, 10s));
}

// The settings of an engine serving DTLS with a loopback certificate
// authority made in the folder (a test failure when it cannot be made).
std::string DtlsEngineSettings(const orvex::testing::TempFolder& certificates) {
  const std::string made = orvex::testing::MakeLoopbackCertificateAuthority(certificates.path().string());
  EXPECT_TRUE(made.empty()) << made;
  return "[audio_tuning]\nplayout_delay_ms = 40\n[certificates]\ncertificate_file = " + certificates.file("server.crt") +
         "\nprivate_key_file = " + certificates.file("server.key") + "\nca_cert_file = " + certificates.file("ca.crt") +
         "\n";
}

// An SRT listener carrying DTLS, with callers that connect and then never
// begin their DTLS handshake, more of them than the listener handshakes with
// at once: the engine's own DTLS caller (an inbound stream of the same engine)
// is served long before any stalled handshake would time out, the oldest
// stalled ones give way to newer callers, and each stalled caller that goes
// is counted as a rejection while the served one stays connected.
TEST(SrtDtlsListener, CallersStallingTheirHandshakesCostOnlyThemselves) {
  orvex::testing::TempFolder certificates;
  RunningEngine engine(DtlsEngineSettings(certificates));
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  auto channel = engine.Channel();
  auto inbound = audio_worker::InboundStreamService::NewStub(channel);
  auto outbound = audio_worker::OutboundAudioService::NewStub(channel);
  auto tones = audio_worker::ToneChannelService::NewStub(channel);
  ASSERT_TRUE(AddTone(*tones, 5)) << engine.Log();
  const int srt_port = FreePort(SOCK_DGRAM);
  audio_worker::SrtSettings settings;
  settings.set_latency_ms(40);
  settings.set_dtls(true);
  ASSERT_TRUE(AddListeningSender(*outbound, 63, srt_port, settings, 5)) << engine.Log();
  auto sender = [&] { return OutboundLive(*outbound, 63); };
  ASSERT_EQ(sender().status(), audio_worker::REMOTE_CONNECTION_STATUS_LISTENING) << engine.Log();

  // Callers that complete the SRT handshake and then send nothing. The
  // listener queues one caller it has not taken yet; a caller refused for a
  // full queue tries again.
  srt_startup();
  auto stall = [&]() -> int {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (const int caller = ConnectSrtCaller(srt_port); caller != -1) return caller;
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  };
  constexpr int kStalled = 5;
  std::vector<int> stalled;
  for (int i = 0; i < kStalled; ++i) {
    const int caller = stall();
    EXPECT_NE(caller, -1) << "stalled caller " << i << " could not connect";
    if (caller != -1) stalled.push_back(caller);
  }

  // The real caller: served well within the 10 s a stalled handshake may take.
  auto stream = orvex::testing::L24InboundStream(64, "127.0.0.1", srt_port, audio_worker::TRANSPORT_PROTOCOL_SRT,
                                                 audio_worker::TCP_ROLE_CONNECT);
  stream.mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_INDEPENDENT);
  stream.mutable_remote_address()->mutable_srt_settings()->set_latency_ms(40);
  stream.mutable_remote_address()->mutable_srt_settings()->set_dtls(true);
  ASSERT_EQ(orvex::testing::AddInboundStream(*inbound, stream), kOk) << engine.Log();
  auto receiver = [&] { return InboundLive(*inbound, 64); };
  EXPECT_TRUE(PollUntil([&] { return receiver().packets_received() > 0; }, 5s)) << engine.Log();
  {
    const auto status = sender();
    EXPECT_TRUE(status.connected()) << engine.Log();
    EXPECT_EQ(status.connect_count(), 1u);
    ASSERT_EQ(status.peers_size(), 1);
    EXPECT_EQ(status.peers(0).security().rfind("DTLS", 0), 0u) << status.peers(0).security();
  }
  EXPECT_TRUE(engine.WaitForLog("DTLS handshake gave way to a newer caller", 5s)) << engine.Log();

  // The stalled callers go: each is one rejection, and the served one stays.
  for (int caller : stalled) srt_close(caller);
  srt_cleanup();
  EXPECT_TRUE(PollUntil([&] { return sender().rejected_connection_count() >= static_cast<unsigned>(kStalled); }, 5s))
      << engine.Log();
  const auto status = sender();
  EXPECT_EQ(status.rejected_connection_count(), static_cast<unsigned>(kStalled));
  EXPECT_TRUE(status.connected());
  EXPECT_EQ(status.connect_count(), 1u);
  const std::uint64_t before = receiver().packets_received();
  EXPECT_TRUE(PollUntil([&] { return receiver().packets_received() > before; }, 5s)) << "the served caller still receives";
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// One host calling a DTLS listener again and again, each caller stalling its
// handshake, used to make every other caller's handshake give way once four
// were under way. A caller whose address has two handshakes under way now
// makes the oldest of its own give way: the other host's handshake stays.
TEST(SrtDtlsListener, ACallerFloodingTheHandshakesDisplacesOnlyItsOwn) {
  orvex::testing::TempFolder certificates;
  RunningEngine engine(DtlsEngineSettings(certificates));
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  auto channel = engine.Channel();
  auto outbound = audio_worker::OutboundAudioService::NewStub(channel);
  auto tones = audio_worker::ToneChannelService::NewStub(channel);
  ASSERT_TRUE(AddTone(*tones, 5)) << engine.Log();
  const int srt_port = FreePort(SOCK_DGRAM);
  audio_worker::SrtSettings settings;
  settings.set_latency_ms(40);
  settings.set_dtls(true);
  ASSERT_TRUE(AddListeningSender(*outbound, 65, srt_port, settings, 5)) << engine.Log();
  auto sender = [&] { return OutboundLive(*outbound, 65); };

  srt_startup();
  auto stall = [&](const char* from) -> int {
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (const int caller = ConnectSrtCaller(srt_port, from); caller != -1) return caller;
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  };
  std::vector<int> callers;
  callers.push_back(stall("127.0.0.1"));
  for (int i = 0; i < 5; ++i) callers.push_back(stall("127.0.0.2"));
  for (int caller : callers) EXPECT_NE(caller, -1);
  // Each caller past its address's two gives way: three of them.
  EXPECT_TRUE(PollUntil([&] { return sender().rejected_connection_count() >= 3u; }, 10s)) << engine.Log();
  ASSERT_TRUE(engine.WaitForLog("DTLS handshake gave way to a newer caller", 5s)) << engine.Log();
  const std::string log = engine.LogThroughMarker();
  EXPECT_NE(log.find("rejecting 127.0.0.2:"), std::string::npos) << log;
  EXPECT_EQ(log.find("rejecting 127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(srt_getsockstate(callers.front()), SRTS_CONNECTED) << "the other host's handshake gave way";
  for (int caller : callers)
    if (caller != -1) srt_close(caller);
  srt_cleanup();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// A caller an inbound stream's DTLS listener has accepted but not yet shaken
// hands with (one that sends nothing) is no connected peer of the stream; the
// engine's own DTLS caller (an outbound stream of the same engine) is, once
// its handshake is done, and the only connection counted.
TEST(SrtDtlsListener, AReceiveStreamIsConnectedOnlyToCallersWhoseHandshakeIsDone) {
  orvex::testing::TempFolder certificates;
  RunningEngine engine(DtlsEngineSettings(certificates));
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  auto channel = engine.Channel();
  auto inbound = audio_worker::InboundStreamService::NewStub(channel);
  auto outbound = audio_worker::OutboundAudioService::NewStub(channel);
  auto tones = audio_worker::ToneChannelService::NewStub(channel);
  ASSERT_TRUE(AddTone(*tones, 5)) << engine.Log();
  const int srt_port = FreePort(SOCK_DGRAM);
  auto stream = orvex::testing::L24InboundStream(71, "127.0.0.1", srt_port, audio_worker::TRANSPORT_PROTOCOL_SRT,
                                                 audio_worker::TCP_ROLE_LISTEN);
  stream.mutable_remote_address()->set_clock_reference(audio_worker::CLOCK_REFERENCE_INDEPENDENT);
  stream.mutable_remote_address()->mutable_srt_settings()->set_latency_ms(40);
  stream.mutable_remote_address()->mutable_srt_settings()->set_dtls(true);
  ASSERT_EQ(orvex::testing::AddInboundStream(*inbound, stream), kOk) << engine.Log();
  auto receiver = [&] { return InboundLive(*inbound, 71); };
  ASSERT_TRUE(PollUntil([&] { return receiver().status() == audio_worker::REMOTE_CONNECTION_STATUS_LISTENING; }, 5s))
      << engine.Log();

  srt_startup();
  int stalled = -1;
  for (int attempt = 0; attempt < 20 && stalled == -1; ++attempt) {
    stalled = ConnectSrtCaller(srt_port);
    if (stalled == -1) std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(stalled, -1);
  ASSERT_TRUE(engine.WaitForLog("SrtInboundTransport: Accepted connection from 127.0.0.1:", 5s)) << engine.Log();
  {
    const auto status = receiver();
    EXPECT_EQ(status.status(), audio_worker::REMOTE_CONNECTION_STATUS_LISTENING);
    EXPECT_FALSE(status.connected());
    EXPECT_EQ(status.peers_size(), 0);
    EXPECT_EQ(status.connect_count(), 0u);
  }

  audio_worker::SrtSettings settings;
  settings.set_latency_ms(40);
  settings.set_dtls(true);
  auto sending = orvex::testing::L24OutboundStream(72, "127.0.0.1", srt_port, audio_worker::TRANSPORT_PROTOCOL_SRT,
                                                   audio_worker::TCP_ROLE_CONNECT);
  *sending.mutable_destination_addresses(0)->mutable_srt_settings() = settings;
  ASSERT_EQ(orvex::testing::AddOutboundStream(*outbound, sending), kOk) << engine.Log();
  ASSERT_TRUE(orvex::testing::RouteToneToBothChannels(*outbound, 5, 72)) << engine.Log();
  EXPECT_TRUE(PollUntil([&] { return receiver().packets_received() > 0; }, 5s)) << engine.Log();
  const auto status = receiver();
  EXPECT_TRUE(status.connected()) << engine.Log();
  EXPECT_EQ(status.connect_count(), 1u);
  ASSERT_EQ(status.peers_size(), 1);
  EXPECT_EQ(status.peers(0).security().rfind("DTLS", 0), 0u) << status.peers(0).security();
  srt_close(stalled);
  srt_cleanup();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

}  // namespace srt_streams_process_test
