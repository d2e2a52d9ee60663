// The TLS sender and receiver on loopback, against each other and against
// openssl s_server / s_client, with a certificate the test makes.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "support/FakeReceiveStream.h"
#include "InboundTransport/StreamLegSupport.h"
#include "InboundTransport/TlsInboundTransport.h"
#include "OutputTransport/TlsOutputTransport.h"
#include "support/CapturingLogSink.h"
#include "support/ChildProcess.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

namespace {

using leg_test::FreeTcpPort;
using leg_test::LegDestination;
using orvex::testing::WaitUntil;
using udp_test::Packet;
using udp_test::V4;

class TlsTransportTest : public leg_test::CertifiedLegTest {
 protected:
  // Sends numbered packets until the stream holds count of them.
  static bool PumpTls(TlsOutputTransport& sender, FakeReceiveStream& stream, std::size_t count) {
    std::uint32_t index = 0;
    return WaitUntil(
        [&] {
          const auto packet = Packet(3, index++, 400);
          sender.SendAudio(packet.data(), packet.size(), 0, 0);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return stream.packet_count() >= count;
        },
        std::chrono::milliseconds(8000));
  }
};

TEST_F(TlsTransportTest, PacketsCrossOneRecordEachAndTheSenderReconnectsAfterTheReceiverRestarts) {
  const int port = FreeTcpPort();
  auto stream = std::make_shared<FakeReceiveStream>();
  const StreamKey key = StreamKey::Ipv4(V4("127.0.0.1"), port);
  auto receiver = std::make_unique<TlsInboundTransport>(settings_);
  ASSERT_TRUE(receiver->StartListening(port, "", 0)) << receiver->GetLastError();
  EXPECT_TRUE(receiver->StartListening(port, "", 0));
  receiver->RegisterStream(key, stream);
  EXPECT_EQ(receiver->GetDescription(), "TLS port " + std::to_string(port));

  const auto destination = LegDestination(3, port);
  const auto started = std::chrono::steady_clock::now();
  TlsOutputTransport sender({destination}, settings_, 46);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  ASSERT_TRUE(WaitUntil([&] { return sender.IsReady(); }, std::chrono::milliseconds(5000))) << sender.GetLastError();
  EXPECT_EQ(sender.GetDescription(), "TLS[127.0.0.1:" + std::to_string(port) + "]");
  for (std::uint32_t i = 0; i < 40; ++i) {
    const auto packet = Packet(3, i, 200 + i);
    ASSERT_TRUE(sender.SendAudio(packet.data(), packet.size(), 0, 0));
  }
  ASSERT_TRUE(stream->WaitForPackets(40));
  const auto packets = stream->packets();
  for (std::uint32_t i = 0; i < 40; ++i) EXPECT_EQ(packets[i], Packet(3, i, 200 + i)) << i;
  EXPECT_EQ(sender.GetLiveStatus(destination).status, orvex::kStatusConnected);

  receiver.reset();  // goes away; a write fails and the sender connects again
  auto stream_again = std::make_shared<FakeReceiveStream>();
  TlsInboundTransport back(settings_);
  ASSERT_TRUE(back.StartListening(port, "", 0));
  back.RegisterStream(key, stream_again);
  ASSERT_TRUE(PumpTls(sender, *stream_again, 5));
  EXPECT_EQ(sender.GetLiveStatus(destination).connect_count, 2u);
}

// A stream defined again under the same source (removed and added while
// another stream keeps the port open) gets the packets of the connection that
// was up; one removed closes that connection, and the sender, connecting
// again, reaches the stream defined after it.
TEST_F(TlsTransportTest, ConnectionsFollowTheStreamRegisteredUnderTheirSource) {
  orvex::testing::CapturingLogSink log;
  const int port = FreeTcpPort();
  const StreamKey key = StreamKey::Ipv4(V4("127.0.0.1"), port);
  TlsInboundTransport receiver(settings_);
  ASSERT_TRUE(receiver.StartListening(port, "", 0)) << receiver.GetLastError();
  receiver.RegisterStream(StreamKey::Ipv4(V4("127.0.0.2"), port), std::make_shared<FakeReceiveStream>());
  auto first = std::make_shared<FakeReceiveStream>();
  receiver.RegisterStream(key, first);
  TlsOutputTransport sender({LegDestination(3, port)}, settings_, 46);
  ASSERT_TRUE(WaitUntil([&] { return sender.IsReady(); }, std::chrono::milliseconds(5000))) << sender.GetLastError();
  ASSERT_TRUE(PumpTls(sender, *first, 5));

  receiver.UnregisterStream(key);
  auto again = std::make_shared<FakeReceiveStream>();
  receiver.RegisterStream(key, again);
  ASSERT_TRUE(PumpTls(sender, *again, 5));

  receiver.UnregisterStream(key);
  ASSERT_TRUE(WaitUntil([&] { return log.any("whose stream is no longer registered"); }, std::chrono::milliseconds(3000)));
  const std::size_t delivered = again->packet_count();
  auto later = std::make_shared<FakeReceiveStream>();
  receiver.RegisterStream(key, later);
  ASSERT_TRUE(PumpTls(sender, *later, 5));
  EXPECT_EQ(again->packet_count(), delivered);
  EXPECT_GE(sender.GetLiveStatus(LegDestination(3, port)).connect_count, 2u);
}

TEST_F(TlsTransportTest, PeerThatAcceptsTcpButNeverAnswersTheHandshakeIsReportedAndBlocksNothing) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const auto destination = LegDestination(3, ntohs(address.sin_port));

  const auto started = std::chrono::steady_clock::now();
  {
    TlsOutputTransport sender({destination}, settings_, 46, TlsOutputTransport::Limits{3000, 300});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    EXPECT_FALSE(sender.IsReady());
    EXPECT_FALSE(sender.SendAudio(Packet(3, 0).data(), 300, 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return sender.GetLiveStatus(destination).HasError(orvex::ConnectionError::HandshakeFailed); },
                          std::chrono::milliseconds(3000)));
    const auto status = sender.GetLiveStatus(destination);
    EXPECT_EQ(status.status, orvex::kStatusConnecting);
    EXPECT_NE(status.last_error.find("TLS handshake timed out after 300 ms"), std::string::npos);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
  ::close(listener);
}

TEST_F(TlsTransportTest, ReceiverRefusesStrangersAndClosesSilentClients) {
  orvex::testing::CapturingLogSink log;
  const int port = FreeTcpPort();
  TlsInboundTransport receiver(settings_);
  receiver.SetHandshakeTimeout(std::chrono::milliseconds(300));
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  const int stranger = leg_test::ConnectLoopbackTcp(port);
  ASSERT_GE(stranger, 0);
  ASSERT_TRUE(WaitUntil([&] { return log.any("TlsInboundTransport: Rejected connection from unknown peer"); }));
  ::close(stranger);

  receiver.RegisterStream(StreamKey::Ipv4(V4("127.0.0.1"), port), std::make_shared<FakeReceiveStream>());
  const int silent = leg_test::ConnectLoopbackTcp(port);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(WaitUntil([&] { return receiver.GetHandshakeTimeouts() == 1; }, std::chrono::milliseconds(3000)));
  EXPECT_TRUE(log.any("TlsInboundTransport: TLS handshake timed out on port " + std::to_string(port)));
  ::close(silent);
  receiver.StopListening();
  EXPECT_EQ(receiver.GetRegisteredStreamCount(), 0u);
}

// A peer that trickles its bytes (a byte every 50 ms, each within the socket's
// read wait) is still held to the handshake and silence time-outs: one
// trickling a hello that never ends, and one that finished its handshake and
// trickles a record that never ends, are each closed at their time-out.
TEST_F(TlsTransportTest, PeersTricklingARecordAreClosedAtTheirTimeOut) {
  struct Case {
    const char* what;
    bool handshake_first;
    std::uint64_t handshake_timeouts;
  };
  for (const Case& c : {Case{"a hello trickled", false, 1}, Case{"a record trickled after the handshake", true, 0}}) {
    SCOPED_TRACE(c.what);
    const int port = FreeTcpPort();
    TlsInboundTransport receiver(settings_);
    receiver.SetHandshakeTimeout(std::chrono::milliseconds(300));
    receiver.SetSilenceTimeout(std::chrono::milliseconds(300));
    ASSERT_TRUE(receiver.StartListening(port, "", 0));
    receiver.RegisterStream(StreamKey::Ipv4(V4("127.0.0.1"), port), std::make_shared<FakeReceiveStream>());
    const int fd = leg_test::ConnectLoopbackTcp(port);
    ASSERT_GE(fd, 0);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    if (c.handshake_first) {
      SSL_set_fd(ssl, fd);
      ASSERT_EQ(SSL_connect(ssl), 1);
    }
    // A record header promising 16000 bytes, then its body a byte at a time.
    const std::uint8_t header[] = {static_cast<std::uint8_t>(c.handshake_first ? 0x17 : 0x16), 0x03, 0x03, 0x3e, 0x80};
    ASSERT_EQ(::send(fd, header, sizeof(header), MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(header)));
    const auto closed = [&] {
      const std::uint8_t byte = 0;
      if (::send(fd, &byte, 1, MSG_NOSIGNAL) < 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::uint8_t sink[64];
      const ssize_t n = ::recv(fd, sink, sizeof(sink), MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    };
    EXPECT_TRUE(WaitUntil(closed, std::chrono::milliseconds(4000)));
    EXPECT_EQ(receiver.GetHandshakeTimeouts(), c.handshake_timeouts);
    SSL_free(ssl);
    SSL_CTX_free(context);
    ::close(fd);
  }
}

// Slow handshakes (peers that connect and never say hello) fill the limit but
// cannot keep a sender out: each new connection displaces the oldest of them,
// and the sender's packets arrive at once; the silent ones are closed.
TEST_F(TlsTransportTest, SlowHandshakesCannotKeepTheSenderOut) {
  orvex::testing::CapturingLogSink log;
  const int port = FreeTcpPort();
  auto stream = std::make_shared<FakeReceiveStream>();
  TlsInboundTransport receiver(settings_);
  receiver.SetConnectionLimit(3);
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  receiver.RegisterStream(StreamKey::Ipv4(V4("127.0.0.1"), port), stream);
  std::vector<int> slow;
  for (int i = 0; i < 20; ++i) slow.push_back(leg_test::ConnectLoopbackTcp(port));
  ASSERT_TRUE(WaitUntil([&] { return receiver.GetDisplacedConnections() >= 17; }, std::chrono::milliseconds(5000)));
  EXPECT_TRUE(log.any("TlsInboundTransport port " + std::to_string(port) +
                      ": closed its oldest connection that has sent no frame, for a new one from 127.0.0.1:"));

  const auto started = std::chrono::steady_clock::now();
  TlsOutputTransport sender({LegDestination(3, port)}, settings_, 46);
  ASSERT_TRUE(PumpTls(sender, *stream, 5));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
  EXPECT_EQ(receiver.GetRefusedConnections(), 0u);
  for (const int fd : slow) ::close(fd);
}

// Every TLS listener offers TLS 1.2 and 1.3 with AEAD suites only: openssl
// s_client asking for CBC or SHA-1 suites, or an older protocol, is refused.
TEST_F(TlsTransportTest, ListenerOffersOnlyAeadSuitesOfTls12And13) {
  const int port = FreeTcpPort();
  TlsInboundTransport receiver(settings_);
  receiver.SetSilenceTimeout(std::chrono::milliseconds(300));
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  receiver.RegisterStream(StreamKey::Ipv4(V4("127.0.0.1"), port), std::make_shared<FakeReceiveStream>());
  struct Case {
    const char* options;
    bool accepted;
  };
  const Case cases[] = {
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", false},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-SHA", false},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-SHA384", false},
      {"-tls1_1 -cipher ALL@SECLEVEL=0", false},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", true},
      {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"-tls1_3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const auto run = orvex::testing::RunShellCommand("openssl s_client -brief -connect 127.0.0.1:" +
                                                     std::to_string(port) + " " + c.options);
    EXPECT_EQ(run.code == 0, c.accepted) << run.out << run.err;
    EXPECT_EQ(run.err.find("CONNECTION ESTABLISHED") != std::string::npos, c.accepted) << run.err;
  }
}

TEST_F(TlsTransportTest, SenderRefusesAServerItCannotVerifyAndReceiverNeedsItsCertificate) {
  const int port = FreeTcpPort();
  TlsInboundTransport receiver(settings_);
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  receiver.RegisterStream(StreamKey::Ipv4(V4("127.0.0.1"), port), std::make_shared<FakeReceiveStream>());
  auto untrusting = *orvex::SystemConfig::inMemory(orvex::SystemConfigData{});  // the system trust store only
  orvex::SystemConfigData named_gone;
  named_gone.certificates.ca_cert_file = folder_.path() / "gone-ca.pem";
  struct Case {
    const char* what;
    orvex::ArcRwLock<orvex::SystemConfig> settings;
    // The system trust store's file (SSL_CERT_FILE); null: the system's own.
    const char* system_store;
    std::string named;  // in the error
  };
  const std::string receivers = CertificateFile();
  for (const Case& c : {Case{"no CA named, the system store", untrusting, nullptr, ""},
                        // The system store would vouch for the receiver: a
                        // named CA that is gone used to fall back to it.
                        Case{"a named CA that is gone", *orvex::SystemConfig::inMemory(named_gone), receivers.c_str(),
                             folder_.file("gone-ca.pem") + " (certificates.ca_cert_file) could not be loaded"}}) {
    SCOPED_TRACE(c.what);
    const orvex::testing::ScopedEnv store("SSL_CERT_FILE", c.system_store);
    const auto destination = LegDestination(3, port);
    TlsOutputTransport sender({destination}, c.settings, 46);
    ASSERT_TRUE(WaitUntil([&] { return sender.GetLiveStatus(destination).HasError(orvex::ConnectionError::HandshakeFailed); },
                          std::chrono::milliseconds(5000)))
        << sender.GetLastError();
    EXPECT_FALSE(sender.IsReady());
    EXPECT_NE(sender.GetLastError().find("certificate verify failed"), std::string::npos) << sender.GetLastError();
    EXPECT_NE(sender.GetLastError().find(c.named), std::string::npos) << sender.GetLastError();
    EXPECT_EQ(sender.GetDescription(), "TLS[]");
  }

  TlsInboundTransport without(untrusting);
  EXPECT_FALSE(without.StartListening(FreeTcpPort(), "", 0));
  EXPECT_EQ(without.GetLastError(),
            "certificate_file and private_key_file must be set in [certificates] section of config");
}

TEST_F(TlsTransportTest, OpensslServerAndClientShakeHandsWithUs) {
  // Our sender to openssl s_server, which prints what it reads.
  const int server_port = FreeTcpPort();
  // s_server ends at the end of its input: it is fed a pipe that stays open for a while.
  orvex::testing::ChildProcess server(
      "/bin/sh", {"-c", "sleep 8 | /usr/bin/openssl s_server -accept " + std::to_string(server_port) + " -cert '" +
                            CertificateFile() + "' -key '" + KeyFile() + "' -quiet"});
  ASSERT_TRUE(server.started());
  // The sender retries every second until s_server has opened its port.
  TlsOutputTransport sender({LegDestination(3, server_port)}, settings_, 46);
  ASSERT_TRUE(WaitUntil([&] { return sender.IsReady(); }, std::chrono::milliseconds(5000))) << sender.GetLastError();
  const std::string text = "hello from the engine\n";
  ASSERT_TRUE(sender.SendAudio(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 0, 0));
  server.ReadFor(std::chrono::milliseconds(800));
  EXPECT_NE(server.out().find("hello from the engine"), std::string::npos) << server.out() << server.err();

  // openssl s_client to our receiver: its line arrives as one packet.
  const int port = FreeTcpPort();
  auto stream = std::make_shared<FakeReceiveStream>();
  TlsInboundTransport receiver(settings_);
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  receiver.RegisterStream(StreamKey::Ipv4(V4("127.0.0.1"), port), stream);
  orvex::testing::ChildProcess client(
      "/bin/sh", {"-c", "(printf 'hello from openssl'; sleep 3) | openssl s_client -connect 127.0.0.1:" +
                            std::to_string(port) + " -CAfile '" + CertificateFile() + "' -verify_return_error -quiet"});
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(stream->WaitForPackets(1, std::chrono::milliseconds(5000)));
  const auto packet = stream->packets()[0];
  EXPECT_EQ(std::string(packet.begin(), packet.end()), "hello from openssl");
}

}  // namespace
