// The TCP and TLS stream listeners of the running engine flooded from the
// sender's own address: 1000 idle TCP connections and 300 TLS handshakes that
// never finish keep the engine's threads and memory within the connection
// limit, and the real senders (outbound streams of the same engine, made over
// gRPC) connect at once and their audio arrives. A TLS or DTLS receive stream
// is shown connected, with its sender as its peer, only while that sender is;
// a TLS sender sent nothing lets go of a receiver that left; a UDP stream
// from any source takes its sender's datagrams; a DTLS sender
// to a port where nothing receives shows that it cannot connect.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "InboundTransport/StreamLegSupport.h"
#include "inbound_stream.grpc.pb.h"
#include "outbound_stream.grpc.pb.h"
#include "support/ChildProcess.h"
#include "support/ForwardingStreams.h"
#include "support/InboundStreams.h"
#include "support/NetworkNamespace.h"
#include "support/OutboundStreams.h"
#include "support/OutgoingDrop.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "tone_channel.grpc.pb.h"

namespace stream_listeners_process_test {

using orvex::testing::CallDeadline;
using orvex::testing::FreePort;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

constexpr int kOk = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
constexpr int kLimit = 32;

// A field of /proc/<pid>/status as a number ("Threads", "VmRSS" in kB).
long ProcStatus(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

bool PollUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

class StreamListenersProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certified_) << "openssl could not make the loopback certificate";
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
    auto channel = engine_.Channel();
    inbound_ = audio_worker::InboundStreamService::NewStub(channel);
    outbound_ = audio_worker::OutboundAudioService::NewStub(channel);
    tones_ = audio_worker::ToneChannelService::NewStub(channel);
  }

  // IPv6 is on, so that a destination may be written as an IPv4-mapped address.
  static std::string Settings(const orvex::testing::TempFolder& certificates) {
    return "[network]\nipv6_enabled = true\nstream_listener_max_connections = " + std::to_string(kLimit) +
           "\n[certificates]\ncertificate_file = " + certificates.file("leg-cert.pem") +
           "\nprivate_key_file = " + certificates.file("leg-key.pem") +
           "\nca_cert_file = " + certificates.file("leg-cert.pem") + "\n";
  }

  void AddInbound(unsigned id, int port, audio_worker::TransportProtocol protocol) {
    ASSERT_EQ(orvex::testing::AddInboundStream(
                  *inbound_, orvex::testing::L24InboundStream(id, "127.0.0.1", port, protocol, audio_worker::TCP_ROLE_LISTEN)),
              kOk)
        << engine_.Log();
  }

  // An outbound stream to 127.0.0.1:port carrying tone 5 on both channels.
  void AddSender(unsigned id, int port, audio_worker::TransportProtocol protocol) {
    ASSERT_EQ(orvex::testing::AddOutboundStream(
                  *outbound_, orvex::testing::L24OutboundStream(id, "127.0.0.1", port, protocol,
                                                                audio_worker::TCP_ROLE_CONNECT)),
              kOk)
        << engine_.Log();
    ASSERT_TRUE(orvex::testing::RouteToneToBothChannels(*outbound_, 5, id));
  }

  void AddTone() {
    audio_worker::AddToneChannelsRequest request;
    auto* tone = request.add_channels();
    tone->set_session_id(5);
    tone->set_frequency(1000);
    tone->set_gain(-6);
    tone->set_sample_rate(48000);
    tone->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
    audio_worker::AddToneChannelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(tones_->AddToneChannels(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), kOk);
  }

  // A line of the engine's log holds both texts.
  bool LogLineWith(const std::string& first, const std::string& second) {
    std::istringstream log(engine_.LogThroughMarker());
    for (std::string line; std::getline(log, line);)
      if (line.find(first) != std::string::npos && line.find(second) != std::string::npos) return true;
    return false;
  }

  audio_worker::InboundAudioStream Inbound(unsigned id) { return orvex::testing::ListedInboundStream(*inbound_, id); }
  audio_worker::RemoteConnectionLiveStatus InboundStatus(unsigned id) { return Inbound(id).remote_address().live_status(); }

  orvex::testing::TempFolder certificates_;
  bool certified_ = leg_test::MakeLoopbackCertificate(certificates_.path());
  RunningEngine engine_{Settings(certificates_)};
  std::unique_ptr<audio_worker::InboundStreamService::Stub> inbound_;
  std::unique_ptr<audio_worker::OutboundAudioService::Stub> outbound_;
  std::unique_ptr<audio_worker::ToneChannelService::Stub> tones_;
};

TEST_F(StreamListenersProcessTest, IdleConnectionsAndSlowHandshakesFromTheSendersAddressCannotKeepItOut) {
  const int tcp_port = FreePort(SOCK_STREAM);
  const int tls_port = FreePort(SOCK_STREAM);
  AddTone();
  AddInbound(80, tcp_port, audio_worker::TRANSPORT_PROTOCOL_TCP);
  AddInbound(81, tls_port, audio_worker::TRANSPORT_PROTOCOL_TLS);
  const pid_t pid = engine_.pid();
  const long threads_before = ProcStatus(pid, "Threads");
  const long rss_before = ProcStatus(pid, "VmRSS");
  ASSERT_GT(threads_before, 0);

  // 1000 idle TCP connections from 127.0.0.1, the stream's sender address.
  std::vector<int> held;
  for (int i = 0; i < 1000; ++i) {
    const int fd = leg_test::ConnectLoopbackTcp(tcp_port);
    ASSERT_GE(fd, 0) << "connection " << i;
    held.push_back(fd);
  }
  ASSERT_GE(engine_.WaitForToldCount("TcpInboundTransport: Accepted connection from", 1000, 20s), 1000u);
  // 300 TLS handshakes that send the first bytes of a record and no more.
  const std::string partial_hello("\x16\x03\x01\x01\x00\x01", 6);
  for (int i = 0; i < 300; ++i) {
    const int fd = leg_test::ConnectLoopbackTcp(tls_port);
    ASSERT_GE(fd, 0) << "handshake " << i;
    ASSERT_EQ(::send(fd, partial_hello.data(), partial_hello.size(), MSG_NOSIGNAL), 6);
    held.push_back(fd);
  }
  ASSERT_GE(engine_.WaitForToldCount("TlsInboundTransport: Accepted connection from", 300, 20s), 300u);
  const long threads_flooded = ProcStatus(pid, "Threads");
  const long rss_flooded = ProcStatus(pid, "VmRSS");
  // One thread and one 64 KiB buffer per served connection, two listeners.
  EXPECT_LE(threads_flooded, threads_before + 2 * kLimit + 4) << threads_before << " -> " << threads_flooded;
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's quarantine keeps freed blocks resident: the thread
  // count bounds the connections there.
  std::cout << "resident memory not bounded under AddressSanitizer\n";
#else
  EXPECT_LE(rss_flooded, rss_before + 2 * kLimit * 1024 + 32 * 1024) << rss_before << " -> " << rss_flooded << " kB";
#endif
  EXPECT_LE(InboundStatus(80).peers_size(), kLimit);
  std::cout << "engine threads " << threads_before << " -> " << threads_flooded << ", resident " << rss_before
            << " -> " << rss_flooded << " kB under 1000 idle TCP connections and 300 slow TLS handshakes\n";
  EXPECT_TRUE(engine_.WaitForLog("TcpInboundTransport port " + std::to_string(tcp_port) +
                                     ": closed its oldest connection that has sent no frame",
                                 1s));
  EXPECT_TRUE(engine_.WaitForLog("TlsInboundTransport port " + std::to_string(tls_port) +
                                     ": closed its oldest connection that has sent no frame",
                                 1s));

  // The real senders, while the flood still holds its connections: both
  // connect at once, and their audio reaches the receiving streams, which
  // take up the sender's media clock from it.
  AddSender(90, tcp_port, audio_worker::TRANSPORT_PROTOCOL_TCP);
  AddSender(91, tls_port, audio_worker::TRANSPORT_PROTOCOL_TLS);
  EXPECT_TRUE(PollUntil([&] { return InboundStatus(80).packets_received() > 200; }, 5s)) << engine_.Log();
  EXPECT_EQ(InboundStatus(80).status(), audio_worker::REMOTE_CONNECTION_STATUS_CONNECTED);
  EXPECT_TRUE(engine_.WaitForLog("TlsOutputTransport: TLS connected to 127.0.0.1:" + std::to_string(tls_port), 5s));
  for (const int id : {80, 81}) {
    const std::string stream = "InboundStream[" + std::to_string(id) + "] source=127.0.0.1:";
    EXPECT_TRUE(PollUntil([&] { return LogLineWith(stream, " holding audio until "); }, 5s)) << id;
    EXPECT_TRUE(PollUntil([&] { return LogLineWith(stream, " media clock offset "); }, 30s)) << id;
  }
  EXPECT_LE(ProcStatus(pid, "Threads"), threads_before + 2 * kLimit + 12);

  for (const int fd : held) ::close(fd);
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// A stranger (an address no stream is registered for) reconnecting in a loop
// to a TCP or TLS stream listener: every refusal is counted in the stream's
// live status, and the refusal line is logged at a pace, not once per connection.
// A TLS receive stream removed and defined again while a stream from another
// source keeps the port open gets the audio of the sender that stayed
// connected; removed, its sender's connection is closed.
TEST_F(StreamListenersProcessTest, ATlsStreamDefinedAgainOnASharedPortGetsTheConnectedSendersAudio) {
  const int tls_port = FreePort(SOCK_STREAM);
  AddTone();
  AddInbound(81, tls_port, audio_worker::TRANSPORT_PROTOCOL_TLS);
  ASSERT_EQ(orvex::testing::AddInboundStream(*inbound_, orvex::testing::L24InboundStream(
                                                            82, "127.0.0.2", tls_port, audio_worker::TRANSPORT_PROTOCOL_TLS,
                                                            audio_worker::TCP_ROLE_LISTEN)),
            kOk)
      << engine_.Log();
  AddSender(91, tls_port, audio_worker::TRANSPORT_PROTOCOL_TLS);
  const auto receiving = [&] { return InboundStatus(81).receive_statistics().packets_received() > 0; };
  ASSERT_TRUE(PollUntil(receiving, 10s)) << engine_.Log();

  const auto remove = [&] {
    audio_worker::RemoveInboundAudioStreamsRequest request;
    auto* address = request.add_remote_addresses();
    address->set_ip_address("127.0.0.1");
    address->set_port(tls_port);
    audio_worker::RemoveInboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    return inbound_->RemoveInboundAudioStream(&context, request, &response).ok() && response.status_size() == 1 &&
           response.status(0) == kOk;
  };
  ASSERT_TRUE(remove());
  AddInbound(81, tls_port, audio_worker::TRANSPORT_PROTOCOL_TLS);
  EXPECT_TRUE(PollUntil(receiving, 5s)) << engine_.Log();

  ASSERT_TRUE(remove());
  EXPECT_TRUE(engine_.WaitForLog("TlsInboundTransport: closing a connection on port " + std::to_string(tls_port) +
                                     " whose stream is no longer registered",
                                 5s))
      << engine_.Log();
}

// A TLS or DTLS receive stream, from its sender's address or from any source
// (0.0.0.0 or ::, as a TCP stream may be): listed as listening and not connected
// until its sender's handshake is done, then connected with the sender as its
// one peer and the packets counted, and listening again once the sender is
// removed. The sender holds the receiver's certificate (issued for 127.0.0.1)
// to its destination in any spelling of that address.
TEST_F(StreamListenersProcessTest, ATlsOrDtlsStreamIsShownConnectedOnlyWhileItsSenderIs) {
  struct Case {
    unsigned id;
    audio_worker::TransportProtocol protocol;
    int socket_type;
    std::string source;
    std::string destination = "127.0.0.1";
  };
  constexpr auto kTls = audio_worker::TRANSPORT_PROTOCOL_TLS;
  constexpr auto kDtls = audio_worker::TRANSPORT_PROTOCOL_DTLS;
  for (const Case& c : {Case{100, kTls, SOCK_STREAM, "127.0.0.1"}, Case{102, kTls, SOCK_STREAM, "0.0.0.0"},
                        Case{104, kDtls, SOCK_DGRAM, "127.0.0.1"}, Case{106, kDtls, SOCK_DGRAM, "0.0.0.0"},
                        Case{108, kTls, SOCK_STREAM, "127.0.0.1", "[::ffff:127.0.0.1]"},
                        Case{110, kDtls, SOCK_DGRAM, "127.0.0.1", "::ffff:127.0.0.1"},
                        Case{112, kTls, SOCK_STREAM, "::"}, Case{114, kDtls, SOCK_DGRAM, "::"}}) {
    SCOPED_TRACE(audio_worker::TransportProtocol_Name(c.protocol) + " from " + c.source + " to " + c.destination);
    const int port = FreePort(c.socket_type);
    ASSERT_EQ(orvex::testing::AddInboundStream(
                  *inbound_, orvex::testing::L24InboundStream(c.id, c.source, port, c.protocol,
                                                             audio_worker::TCP_ROLE_LISTEN)),
              kOk)
        << engine_.Log();
    const auto idle = InboundStatus(c.id);
    EXPECT_EQ(idle.status(), audio_worker::REMOTE_CONNECTION_STATUS_LISTENING);
    EXPECT_FALSE(idle.connected());
    EXPECT_EQ(idle.peers_size(), 0);

    ASSERT_EQ(orvex::testing::AddOutboundStream(
                  *outbound_, orvex::testing::L24OutboundStream(c.id + 1, c.destination, port, c.protocol,
                                                               audio_worker::TCP_ROLE_CONNECT)),
              kOk)
        << engine_.Log();
    EXPECT_TRUE(PollUntil([&] { return InboundStatus(c.id).packets_received() > 100; }, 10s)) << engine_.Log();
    const auto live = InboundStatus(c.id);
    EXPECT_EQ(live.status(), audio_worker::REMOTE_CONNECTION_STATUS_CONNECTED);
    EXPECT_TRUE(live.connected());
    ASSERT_EQ(live.peers_size(), 1);
    EXPECT_EQ(live.peers(0).ip_address(), "127.0.0.1");
    EXPECT_GT(live.peers(0).packets_received(), 100u);
    EXPECT_EQ(live.connect_count(), 1u);

    audio_worker::RemoveOutboundAudioStreamsRequest request;
    request.add_session_ids(c.id + 1);
    audio_worker::RemoveOutboundAudioStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(outbound_->RemoveOutboundAudioStreams(&context, request, &response).ok());
    EXPECT_TRUE(PollUntil(
        [&] {
          const auto gone = InboundStatus(c.id);
          return gone.status() == audio_worker::REMOTE_CONNECTION_STATUS_LISTENING && !gone.connected() &&
                 gone.peers_size() == 0;
        },
        5s))
        << InboundStatus(c.id).DebugString();
  }
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// A TLS destination that is sent nothing (a forwarding stream whose source is
// silent) is not shown connected to a receiver that has left: of two
// receivers, the one whose stream is removed shows its sender connecting
// again, while the one still there stays connected on its first connection.
TEST_F(StreamListenersProcessTest, ATlsDestinationNothingIsSentToIsNotShownConnectedToAReceiverThatLeft) {
  constexpr auto kTls = audio_worker::TRANSPORT_PROTOCOL_TLS;
  const int staying = FreePort(SOCK_STREAM);
  const int leaving = FreePort(SOCK_STREAM);
  AddInbound(130, staying, kTls);
  AddInbound(131, leaving, kTls);
  auto forwarding = audio_worker::PacketForwardingService::NewStub(engine_.Channel());
  audio_worker::AddPacketForwardingStreamsRequest request;
  auto* stream = request.add_packet_forwarding_streams();
  *stream = orvex::testing::ForwardingFromNobody(132);
  for (const int port : {staying, leaving}) {
    auto* destination = stream->add_destination_addresses();
    destination->set_ip_address("127.0.0.1");
    destination->set_port(port);
    destination->set_transport_protocol(kTls);
    destination->set_tcp_role(audio_worker::TCP_ROLE_CONNECT);
  }
  {
    audio_worker::AddPacketForwardingStreamsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(forwarding->AddPacketForwardingStreams(&context, request, &response).ok());
    ASSERT_EQ(response.status_size(), 1);
    ASSERT_EQ(response.status(0), kOk) << engine_.Log();
  }
  const auto live = [&](int port) {
    audio_worker::GetPacketForwardingStreamsResponse listing;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(forwarding->GetPacketForwardingStreams(&context, {}, &listing).ok());
    for (const auto& listed : listing.packet_forwarding_streams())
      if (listed.session_id() == 132)
        for (const auto& destination : listed.destination_addresses())
          if (destination.port() == port) return destination.live_status();
    return audio_worker::RemoteConnectionLiveStatus();
  };
  const auto connected = [&](int port) {
    return live(port).status() == audio_worker::REMOTE_CONNECTION_STATUS_CONNECTED;
  };
  ASSERT_TRUE(PollUntil([&] { return connected(staying) && connected(leaving); }, 10s)) << engine_.Log();

  audio_worker::RemoveInboundAudioStreamsRequest removal;
  *removal.add_remote_addresses() = Inbound(131).remote_address();
  audio_worker::RemoveInboundAudioStreamsResponse removed;
  grpc::ClientContext context;
  CallDeadline(context);
  ASSERT_TRUE(inbound_->RemoveInboundAudioStream(&context, removal, &removed).ok());
  ASSERT_EQ(removed.status_size(), 1);
  ASSERT_EQ(removed.status(0), kOk);
  EXPECT_TRUE(PollUntil(
      [&] {
        const auto gone = live(leaving);
        return gone.status() != audio_worker::REMOTE_CONNECTION_STATUS_CONNECTED && gone.peers_size() == 0;
      },
      10s))
      << live(leaving).DebugString() << engine_.Log();
  EXPECT_TRUE(LogLineWith("TlsOutputTransport: 127.0.0.1:" + std::to_string(leaving), "peer has gone"));
  const auto still = live(staying);
  EXPECT_EQ(still.status(), audio_worker::REMOTE_CONNECTION_STATUS_CONNECTED) << engine_.Log();
  EXPECT_EQ(still.connect_count(), 1u);
  EXPECT_EQ(still.peers_size(), 1);
}

// A UDP receive stream from any source (0.0.0.0, or :: as IPv6 writes it)
// takes the datagrams of a sender no other stream of its port names, as a
// TCP, TLS, DTLS or SRT one takes its connections.
TEST_F(StreamListenersProcessTest, AUdpStreamFromAnySourceGetsItsSendersPackets) {
  unsigned id = 110;
  for (const std::string source : {"0.0.0.0", "::"}) {
    SCOPED_TRACE("from " + source);
    const int port = FreePort(SOCK_DGRAM);
    ASSERT_EQ(orvex::testing::AddInboundStream(
                  *inbound_, orvex::testing::L24InboundStream(id, source, port, audio_worker::TRANSPORT_PROTOCOL_UDP,
                                                             audio_worker::TCP_ROLE_NONE)),
              kOk)
        << engine_.Log();
    ASSERT_EQ(orvex::testing::AddOutboundStream(
                  *outbound_, orvex::testing::L24OutboundStream(id + 1, "127.0.0.1", port,
                                                               audio_worker::TRANSPORT_PROTOCOL_UDP,
                                                               audio_worker::TCP_ROLE_NONE)),
              kOk)
        << engine_.Log();
    EXPECT_TRUE(PollUntil([&] { return InboundStatus(id).packets_received() > 100; }, 10s))
        << InboundStatus(id).DebugString() << engine_.Log();
    id += 2;
  }
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// A DTLS sender to a port where nothing receives is answered that nothing is
// there (port unreachable): it shows that it cannot connect, as a TCP or TLS
// sender does, not a failed handshake, which would send its user to the certificates.
TEST_F(StreamListenersProcessTest, ADtlsSenderToAPortWhereNothingReceivesShowsItCannotConnect) {
  const int port = FreePort(SOCK_DGRAM);
  ASSERT_EQ(orvex::testing::AddOutboundStream(
                *outbound_, orvex::testing::L24OutboundStream(112, "127.0.0.1", port, audio_worker::TRANSPORT_PROTOCOL_DTLS,
                                                             audio_worker::TCP_ROLE_NONE)),
            kOk)
      << engine_.Log();
  const auto status = [&] { return orvex::testing::ListedOutboundLive(*outbound_, 112); };
  EXPECT_TRUE(PollUntil([&] { return status().errors_size() > 0; }, 10s)) << status().DebugString();
  const auto live = status();
  EXPECT_EQ(live.status(), audio_worker::REMOTE_CONNECTION_STATUS_CONNECTING);
  ASSERT_EQ(live.errors_size(), 1) << live.DebugString();
  EXPECT_EQ(live.errors(0), audio_worker::REMOTE_CONNECTION_ERROR_CONNECT_FAILED) << live.DebugString();
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

TEST_F(StreamListenersProcessTest, AStrangerReconnectingInALoopIsCountedAndLoggedAtAPace) {
  struct Case {
    unsigned id;
    audio_worker::TransportProtocol protocol;
    std::string refusal;
  };
  const auto started = std::chrono::steady_clock::now();
  for (const Case& c : {Case{86, audio_worker::TRANSPORT_PROTOCOL_TCP, "TcpInboundTransport: Rejected connection from"},
                        Case{87, audio_worker::TRANSPORT_PROTOCOL_TLS, "TlsInboundTransport: Rejected connection from"}}) {
    SCOPED_TRACE(c.refusal);
    const int port = FreePort(SOCK_STREAM);
    // The stream's sender is 127.0.0.2; the connections come from 127.0.0.1.
    ASSERT_EQ(orvex::testing::AddInboundStream(
                  *inbound_, orvex::testing::L24InboundStream(c.id, "127.0.0.2", port, c.protocol,
                                                             audio_worker::TCP_ROLE_LISTEN)),
              kOk)
        << engine_.Log();
    constexpr unsigned kCallers = 40;
    for (unsigned i = 0; i < kCallers; ++i) {
      const int fd = leg_test::ConnectLoopbackTcp(port);
      ASSERT_GE(fd, 0) << "connection " << i;
      ::close(fd);
    }
    EXPECT_TRUE(PollUntil([&] { return InboundStatus(c.id).rejected_connection_count() >= kCallers; }, 10s))
        << InboundStatus(c.id).rejected_connection_count() << " refusals counted";
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
    const std::size_t lines = engine_.CountInLog(c.refusal);
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 1u + static_cast<std::size_t>(seconds / 10));
  }
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// A TLS stream carries each packet as one TLS record, whose payload is at most
// 16384 bytes, and a TCP stream as one frame of at most 131072 bytes: a stream
// whose packets fit is made on both sides and its audio arrives; one whose
// packets are larger (they would reach the receiver cut into pieces, or be
// taken for garbage, and never play) is refused on both sides with the reason.
TEST_F(StreamListenersProcessTest, StreamsWhosePacketsExceedOneRecordOrFrameAreRefused) {
  struct Case {
    unsigned id;
    audio_worker::TransportProtocol protocol;
    int channels;  // of L24 at 20 ms: 12 + channels x 960 x 3 bytes
    int expected;
    const char* limit;
  };
  constexpr auto kTls = audio_worker::TRANSPORT_PROTOCOL_TLS;
  constexpr auto kTcp = audio_worker::TRANSPORT_PROTOCOL_TCP;
  constexpr int kInvalid = audio_worker::AUDIO_ACTION_STATUS_INVALID;
  AddTone();
  for (const Case& c : {Case{94, kTls, 5, kOk, ""}, Case{96, kTls, 8, kInvalid, "16384 byte TLS record limit"},
                        Case{90, kTcp, 45, kOk, ""}, Case{92, kTcp, 46, kInvalid, "131072 byte TCP frame limit"}}) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels over " + audio_worker::TransportProtocol_Name(c.protocol));
    const int port = FreePort(SOCK_STREAM);
    auto receive =
        orvex::testing::L24InboundStream(c.id, "127.0.0.1", port, c.protocol, audio_worker::TCP_ROLE_LISTEN);
    receive.set_number_of_channels(c.channels);
    receive.set_packet_time(audio_worker::PACKETTIME_20MS);
    auto send =
        orvex::testing::L24OutboundStream(c.id + 1, "127.0.0.1", port, c.protocol, audio_worker::TCP_ROLE_CONNECT);
    send.set_number_of_channels(c.channels);
    send.set_packet_time(audio_worker::PACKETTIME_20MS);
    EXPECT_EQ(orvex::testing::AddInboundStream(*inbound_, receive), c.expected) << engine_.Log();
    EXPECT_EQ(orvex::testing::AddOutboundStream(*outbound_, send), c.expected) << engine_.Log();
    if (c.expected != kOk) {
      const std::string size =
          "packets of " + std::to_string(12 + c.channels * 960 * 3) + " bytes are over the " + c.limit;
      EXPECT_TRUE(engine_.WaitForLog("refusing stream " + std::to_string(c.id) + ", " + size, 5s)) << engine_.Log();
      EXPECT_TRUE(engine_.WaitForLog("refusing stream " + std::to_string(c.id + 1) + ", destination 127.0.0.1:" +
                                         std::to_string(port) + ": " + size,
                                     5s))
          << engine_.Log();
      continue;
    }
    ASSERT_TRUE(orvex::testing::RouteToneToBothChannels(*outbound_, 5, c.id + 1));
    // Whole packets arrive (held while the receiver calibrates its media clock, then played).
    EXPECT_TRUE(PollUntil(
        [&] {
          const auto status = InboundStatus(c.id);
          return status.packets_received() + status.held_for_calibration() > 20;
        },
        10s))
        << engine_.Log();
    const auto status = InboundStatus(c.id);
    EXPECT_EQ(std::count(status.errors().begin(), status.errors().end(),
                         audio_worker::REMOTE_CONNECTION_ERROR_FORMAT_MISMATCH),
              0)
        << status.last_error();
  }
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// A stream over TCP, TLS, DTLS or SRT connects two hosts: one whose address is
// a multicast group would never meet its peer (a connection from a group
// never comes, one to it never opens), so it is refused with the reason,
// sending or receiving; over UDP the group is taken, and so is the unused
// address of a sender that listens.
TEST_F(StreamListenersProcessTest, ConnectedTransportsRefuseAMulticastAddress) {
  struct Case {
    unsigned id;
    bool inbound;
    audio_worker::TransportProtocol protocol;
    const char* transport;  // as the refusal names it; empty: taken
    audio_worker::TcpRole role = audio_worker::TCP_ROLE_CONNECT;  // of a sender
  };
  const Case cases[] = {
      {60, true, audio_worker::TRANSPORT_PROTOCOL_TCP, "a TCP"},
      {61, true, audio_worker::TRANSPORT_PROTOCOL_SRT, "an SRT"},
      {62, false, audio_worker::TRANSPORT_PROTOCOL_TCP, "a TCP"},
      {63, false, audio_worker::TRANSPORT_PROTOCOL_TLS, "a TLS"},
      {64, true, audio_worker::TRANSPORT_PROTOCOL_UDP, ""},
      // A relay forwards to and from one peer, and has no listen role.
      {66, false, audio_worker::TRANSPORT_PROTOCOL_TURN, "a TURN", audio_worker::TCP_ROLE_LISTEN},
      {67, true, audio_worker::TRANSPORT_PROTOCOL_TURN, "a TURN"},
      // A listening sender takes whoever calls; its address is not used.
      {65, false, audio_worker::TRANSPORT_PROTOCOL_TCP, "", audio_worker::TCP_ROLE_LISTEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string group = "239.69.7." + std::to_string(c.id);
    const int port = FreePort(c.protocol == audio_worker::TRANSPORT_PROTOCOL_TCP ||
                                      c.protocol == audio_worker::TRANSPORT_PROTOCOL_TLS
                                  ? SOCK_STREAM
                                  : SOCK_DGRAM);
    const int expected = *c.transport ? audio_worker::AUDIO_ACTION_STATUS_INVALID : kOk;
    const std::string reason = std::string(c.transport) +
                               " stream connects two hosts and can't use the multicast address " + group +
                               "; multicast needs UDP";
    if (c.inbound) {
      EXPECT_EQ(orvex::testing::AddInboundStream(
                    *inbound_, orvex::testing::L24InboundStream(c.id, group, port, c.protocol,
                                                                audio_worker::TCP_ROLE_LISTEN)),
                expected)
          << engine_.Log();
      if (*c.transport)
        EXPECT_TRUE(engine_.WaitForLog(
            "AddInboundAudioStreams: refusing stream " + std::to_string(c.id) + ", " + reason, 5s))
            << engine_.Log();
      continue;
    }
    EXPECT_EQ(orvex::testing::AddOutboundStream(
                  *outbound_, orvex::testing::L24OutboundStream(c.id, group, port, c.protocol, c.role)),
              expected)
        << engine_.Log();
    if (!*c.transport) continue;
    EXPECT_TRUE(engine_.WaitForLog("AddOutboundAudioStreams: refusing stream " + std::to_string(c.id) +
                                       ", destination " + group + ":" + std::to_string(port) + ": " + reason,
                                   5s))
        << engine_.Log();
  }
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// The certificate, which is also the CA file, gone, then a folder in its
// place, then a named pipe nobody writes, while the engine runs: the TLS and
// DTLS receivers made after each find it unreadable and say why (not an empty
// reason of OpenSSL's), the TLS and DTLS senders say that they verify no
// server by it, and the engine answers and stops on SIGTERM.
TEST_F(StreamListenersProcessTest, ACertificateFileSwappedForAPipeIsReadAsUnreadable) {
  const std::string certificate = certificates_.file("leg-cert.pem");
  const std::string unreadable = "could not load the certificate file '" + certificate + "': ";
  struct Damage {
    const char* what;
    int (*make)(const char* path);
    const char* reason;
  };
  unsigned id = 80;
  for (const Damage& d : {Damage{"gone", [](const char* path) { return ::unlink(path); }, "No such file or directory"},
                          Damage{"a folder", [](const char* path) { return ::mkdir(path, 0700); }, "Is a directory"},
                          Damage{"a named pipe",
                                 [](const char* path) { return ::rmdir(path) == 0 ? ::mkfifo(path, 0600) : -1; },
                                 "not a regular file"}}) {
    SCOPED_TRACE(d.what);
    ASSERT_EQ(d.make(certificate.c_str()), 0);
    struct Receiver {
      unsigned id;
      int port;
      audio_worker::TransportProtocol protocol;
      std::string transport;
    };
    for (const Receiver& r :
         {Receiver{id++, FreePort(SOCK_STREAM), audio_worker::TRANSPORT_PROTOCOL_TLS, "TlsInboundTransport"},
          Receiver{id++, FreePort(SOCK_DGRAM), audio_worker::TRANSPORT_PROTOCOL_DTLS, "DtlsInboundTransport"}}) {
      SCOPED_TRACE(r.transport);
      orvex::testing::AddInboundStream(*inbound_, orvex::testing::L24InboundStream(r.id, "127.0.0.1", r.port, r.protocol,
                                                                                   audio_worker::TCP_ROLE_LISTEN));
      ASSERT_TRUE(engine_.WaitForLog(r.transport + ": " + unreadable, 10s)) << engine_.Log();
      EXPECT_TRUE(LogLineWith(r.transport + ": " + unreadable, d.reason)) << engine_.Log();
      EXPECT_EQ(Inbound(r.id).session_id(), 0u) << "a receiver without its certificate is not made";
    }
  }
  AddTone();
  AddSender(92, FreePort(SOCK_STREAM), audio_worker::TRANSPORT_PROTOCOL_TLS);
  AddSender(93, FreePort(SOCK_DGRAM), audio_worker::TRANSPORT_PROTOCOL_DTLS);
  EXPECT_GE(engine_.WaitForLogCount("the CA certificate file " + certificate +
                                        " (certificates.ca_cert_file) could not be loaded, so no server is verified",
                                    2, 10s),
            2u)
      << engine_.Log();
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// A sender whose connection requests arrive while the replies never get back:
// the engine runs in one network namespace with a TCP receive stream in the
// listen role (its listener is on every address, as the port registry opens
// them), a client connects from the other, and nftables drops every segment the
// listener sends. The stream says in its live status and its log that the
// handshake never completes; once the replies pass, a sender connecting anew
// gets through at once and the report clears (the first client's own retries
// back off at the kernel's pace, which says nothing of the engine). With IPv6
// on, the listener is dual-stack and the client's IPv4 requests are half-open
// in the IPv6 table, named by their IPv4 address. In the flood, the client
// asks from a new port every quarter second and gives each request up within
// half a second, and the engine's host gives it up after one unanswered reply:
// no half-open entry lasts much over a second, and the sender is still named.
TEST(StreamListenerHandshakeWatch, ATcpSenderWhoseRepliesNeverArriveIsReported) {
  if (::access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nft is not installed (package nftables)";
  struct Case {
    const char* name;
    const char* settings;
    bool flood;
  };
  for (const Case& c : {Case{"IPv4 only", "", false}, Case{"dual stack", "[network]\nipv6_enabled = true\n", false},
                        Case{"a flood of short-lived requests", "", true}}) {
    SCOPED_TRACE(c.name);
    NetworkNamespacePair namespaces;
    if (!namespaces.Available()) GTEST_SKIP() << namespaces.WhyNot();
    if (c.flood) {
      const auto set = orvex::testing::RunShellCommand(
          "ip netns exec " + namespaces.NameB() + " sysctl -qw net.ipv4.tcp_synack_retries=0 2>&1");
      ASSERT_EQ(set.code, 0) << set.out;
    }
    RunningEngine engine(c.settings, namespaces.NameB());
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    auto inbound = audio_worker::InboundStreamService::NewStub(engine.Channel());
    const int port = FreePort(SOCK_STREAM);
    ASSERT_EQ(orvex::testing::AddInboundStream(
                  *inbound, orvex::testing::L24InboundStream(85, NetworkNamespacePair::kA1, port,
                                                             audio_worker::TRANSPORT_PROTOCOL_TCP,
                                                             audio_worker::TCP_ROLE_LISTEN)),
              kOk)
        << engine.Log();
    orvex::testing::OutgoingDrop replies(namespaces.NameB(), "tcp", port);
    ASSERT_TRUE(replies.Active()) << replies.Error();
    auto live = [&] { return orvex::testing::ListedInboundStream(*inbound, 85).remote_address().live_status(); };
    auto incomplete = [&] {
      const auto status = live();
      return std::find(status.errors().begin(), status.errors().end(),
                       audio_worker::REMOTE_CONNECTION_ERROR_HANDSHAKE_INCOMPLETE) != status.errors().end();
    };

    // A client holds its connection once it is made; the kernel retries its
    // connection request meanwhile.
    const std::string target = "('" + std::string(NetworkNamespacePair::kB) + "', " + std::to_string(port) + ")";
    const std::string source = "('" + std::string(NetworkNamespacePair::kA1) + "', 0)";
    const std::string client = "import signal, socket\n"
                               "s = socket.create_connection(" + target + ", timeout=120, source_address=" + source +
                               ")\n"
                               "signal.pause()\n";
    // Each request from a port of its own, given up before the client's kernel
    // would send it again.
    const std::string flood = "import socket, time\n"
                              "held = []\n"
                              "while True:\n"
                              "    s = socket.socket()\n"
                              "    s.setblocking(False)\n"
                              "    s.bind(" + source + ")\n"
                              "    s.connect_ex(" + target + ")\n"
                              "    held.append(s)\n"
                              "    if len(held) > 2:\n"
                              "        held.pop(0).close()\n"
                              "    time.sleep(0.25)\n";
    auto run = [&](const std::string& program) {
      return std::make_unique<orvex::testing::ChildProcess>(
          "/usr/sbin/ip",
          std::vector<std::string>{"netns", "exec", namespaces.NameA(), "/usr/bin/python3", "-c", program});
    };
    auto connect = [&] { return run(client); };
    auto connecting = run(c.flood ? flood : client);
    ASSERT_TRUE(PollUntil(incomplete, 20s)) << engine.Log();
    const auto status = live();
    EXPECT_FALSE(status.connected());
    EXPECT_EQ(status.last_error().rfind(std::string(NetworkNamespacePair::kA1) +
                                            " is trying to connect but never completes the handshake (TCP SYN "
                                            "received, SYN-ACK unanswered for ",
                                        0),
              0u)
        << status.last_error();
    EXPECT_TRUE(engine.WaitForLog("TcpInboundTransport port " + std::to_string(port) + ": " +
                                      NetworkNamespacePair::kA1 + " is trying to connect",
                                  5s))
        << engine.Log();

    // The replies pass again: a client connecting anew gets through.
    if (c.flood) connecting.reset();
    ASSERT_TRUE(replies.Lift());
    const auto reconnecting = connect();
    ASSERT_TRUE(PollUntil([&] { return live().connected(); }, 10s)) << engine.Log();
    EXPECT_FALSE(incomplete());
    EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
  }
}

}  // namespace stream_listeners_process_test
