// The DTLS sender and receiver on loopback, against each other and against
// openssl s_server / s_client, with a certificate the test makes.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "InboundTransport/DtlsInboundTransport.h"
#include "support/FakeReceiveStream.h"
#include "InboundTransport/StreamLegSupport.h"
#include "OutputTransport/DtlsOutputTransport.h"
#include "support/ChildProcess.h"
#include "support/TempFolder.h"
#include "support/ShellCommand.h"
#include "support/WaitUntil.h"
#include "system/SocketHelpers.h"

namespace {

using leg_test::FreeUdpPort;
using leg_test::LegDestination;
using orvex::testing::WaitUntil;
using udp_test::Packet;
using udp_test::V4;

class DtlsTransportTest : public leg_test::CertifiedLegTest {
 protected:
  static bool PumpDtls(DtlsOutputTransport& sender, FakeReceiveStream& stream, std::size_t count) {
    std::uint32_t index = 0;
    return WaitUntil(
        [&] {
          const auto packet = Packet(4, index++, 300);
          sender.SendAudio(packet.data(), packet.size(), 0, 0);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          return stream.packet_count() >= count;
        },
        std::chrono::milliseconds(8000));
  }
};

TEST_F(DtlsTransportTest, PacketsCrossAfterTheCookieExchangeAndTheSenderShakesHandsAgainAfterARestart) {
  const int port = FreeUdpPort();
  auto stream = std::make_shared<FakeReceiveStream>();
  const StreamKey key = StreamKey::Ipv4(V4("127.0.0.1"), port);
  auto receiver = std::make_unique<DtlsInboundTransport>(settings_);
  ASSERT_TRUE(receiver->StartListening(port, "", 0)) << receiver->GetLastError();
  receiver->RegisterStream(key, stream);
  EXPECT_EQ(receiver->GetDescription(), "DTLS port " + std::to_string(port));

  const auto destination = LegDestination(4, port);
  const auto started = std::chrono::steady_clock::now();
  DtlsOutputTransport sender({destination}, settings_, 46);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  ASSERT_TRUE(WaitUntil([&] { return sender.IsReady(); }, std::chrono::milliseconds(5000))) << sender.GetLastError();
  EXPECT_EQ(sender.GetDescription(), "DTLS[127.0.0.1:" + std::to_string(port) + "]");
  for (std::uint32_t i = 0; i < 30; ++i) {
    const auto packet = Packet(4, i, 100 + i);
    ASSERT_TRUE(sender.SendAudio(packet.data(), packet.size(), 0, 0));
  }
  ASSERT_TRUE(stream->WaitForPackets(30));
  const auto packets = stream->packets();
  for (std::uint32_t i = 0; i < 30; ++i) EXPECT_EQ(packets[i], Packet(4, i, 100 + i)) << i;
  EXPECT_EQ(receiver->GetPeerCount(), 1u);

  receiver.reset();  // the port closes: writes fail (port unreachable) and the sender shakes hands again
  ASSERT_TRUE(WaitUntil(
      [&] {
        sender.SendAudio(Packet(4, 0).data(), 300, 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return !sender.IsReady();
      },
      std::chrono::milliseconds(3000)));
  auto stream_again = std::make_shared<FakeReceiveStream>();
  DtlsInboundTransport back(settings_);
  ASSERT_TRUE(back.StartListening(port, "", 0));
  back.RegisterStream(key, stream_again);
  ASSERT_TRUE(PumpDtls(sender, *stream_again, 5));
  EXPECT_EQ(sender.GetLiveStatus(destination).connect_count, 2u);
}

// The receiver restarts while nothing is sent, so no write meets its closed
// port: its new listener, which has no session with the sender, tells the
// sender so at its next record, and the sender shakes hands again.
TEST_F(DtlsTransportTest, ASenderWhoseReceiverRestartedUnnoticedShakesHandsAgain) {
  const int port = FreeUdpPort();
  const StreamKey key = StreamKey::Ipv4(V4("127.0.0.1"), port);
  auto stream = std::make_shared<FakeReceiveStream>();
  auto receiver = std::make_unique<DtlsInboundTransport>(settings_);
  ASSERT_TRUE(receiver->StartListening(port, "", 0)) << receiver->GetLastError();
  receiver->RegisterStream(key, stream);
  const auto destination = LegDestination(4, port);
  DtlsOutputTransport sender({destination}, settings_, 46);
  ASSERT_TRUE(WaitUntil([&] { return sender.IsReady(); }, std::chrono::milliseconds(5000))) << sender.GetLastError();
  ASSERT_TRUE(PumpDtls(sender, *stream, 5));

  receiver.reset();
  auto stream_again = std::make_shared<FakeReceiveStream>();
  DtlsInboundTransport back(settings_);
  ASSERT_TRUE(back.StartListening(port, "", 0));
  back.RegisterStream(key, stream_again);
  EXPECT_TRUE(PumpDtls(sender, *stream_again, 5)) << sender.GetLastError();
  EXPECT_EQ(sender.GetLiveStatus(destination).connect_count, 2u);
}

// A sender with nothing to send learns its receiver left (the port closed)
// or restarted (a listener with no session) from its own probes: it stops
// showing itself connected and, for a receiver back, shakes hands again.
TEST_F(DtlsTransportTest, AnIdleSenderLearnsItsReceiverLeftOrRestarted) {
  for (const bool back : {false, true}) {
    SCOPED_TRACE(back ? "restarted" : "left");
    const int port = FreeUdpPort();
    const StreamKey key = StreamKey::Ipv4(V4("127.0.0.1"), port);
    auto stream = std::make_shared<FakeReceiveStream>();
    auto receiver = std::make_unique<DtlsInboundTransport>(settings_);
    ASSERT_TRUE(receiver->StartListening(port, "", 0)) << receiver->GetLastError();
    receiver->RegisterStream(key, stream);
    const auto destination = LegDestination(4, port);
    DtlsOutputTransport sender({destination}, settings_, 46);
    ASSERT_TRUE(PumpDtls(sender, *stream, 5)) << sender.GetLastError();

    receiver.reset();
    std::unique_ptr<DtlsInboundTransport> again;
    if (back) {
      again = std::make_unique<DtlsInboundTransport>(settings_);
      ASSERT_TRUE(again->StartListening(port, "", 0));
      again->RegisterStream(key, std::make_shared<FakeReceiveStream>());
      EXPECT_TRUE(WaitUntil([&] { return sender.GetLiveStatus(destination).connect_count == 2u; },
                            std::chrono::milliseconds(8000)))
          << sender.GetLastError();
    } else {
      EXPECT_TRUE(WaitUntil([&] { return !sender.IsReady(); }, std::chrono::milliseconds(8000)));
      EXPECT_NE(sender.GetLiveStatus(destination).status, orvex::kStatusConnected);
    }
  }
}

// A stream removed while another keeps its port open: its sender, still in
// its session, is told the session is gone and stops showing itself ready
// (its new handshakes find no stream); defined again, the stream gets its
// packets once more.
TEST_F(DtlsTransportTest, ASenderWhoseStreamWasRemovedStopsShowingItselfReady) {
  const int port = FreeUdpPort();
  const StreamKey key = StreamKey::Ipv4(V4("127.0.0.1"), port);
  DtlsInboundTransport receiver(settings_);
  ASSERT_TRUE(receiver.StartListening(port, "", 0)) << receiver.GetLastError();
  receiver.RegisterStream(StreamKey::Ipv4(V4("127.0.0.2"), port), std::make_shared<FakeReceiveStream>());
  auto stream = std::make_shared<FakeReceiveStream>();
  receiver.RegisterStream(key, stream);
  const auto destination = LegDestination(4, port);
  DtlsOutputTransport sender({destination}, settings_, 46);
  ASSERT_TRUE(PumpDtls(sender, *stream, 5)) << sender.GetLastError();

  receiver.UnregisterStream(key);
  EXPECT_TRUE(WaitUntil(
      [&] {
        sender.SendAudio(Packet(4, 0).data(), 300, 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return !sender.IsReady();
      },
      std::chrono::milliseconds(3000)));
  EXPECT_NE(sender.GetLiveStatus(destination).status, orvex::kStatusConnected);

  auto again = std::make_shared<FakeReceiveStream>();
  receiver.RegisterStream(key, again);
  EXPECT_TRUE(PumpDtls(sender, *again, 5)) << sender.GetLastError();
}

TEST_F(DtlsTransportTest, ClientHelloWithoutCookieOrFromAStrangerLeavesNoState) {
  DtlsInboundTransport receiver(settings_);
  const int port = FreeUdpPort();
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  // A ClientHello as a client would send it first, made in memory.
  SSL_CTX* client_context = SSL_CTX_new(DTLS_client_method());
  SSL* client = SSL_new(client_context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(client, in, out);
  SSL_connect(client);
  char* hello = nullptr;
  const long hello_length = BIO_get_mem_data(out, &hello);
  ASSERT_GT(hello_length, 0);
  sockaddr_storage source{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&source);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(40000);
  v4->sin_addr.s_addr = V4("10.0.0.9");
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(hello);
  receiver.HandleDatagram(bytes, static_cast<std::size_t>(hello_length), source, sizeof(sockaddr_in));
  EXPECT_EQ(receiver.GetPeerCount(), 0u);  // no stream for the source
  receiver.RegisterStream(StreamKey::Ipv4(V4("10.0.0.9"), port), std::make_shared<FakeReceiveStream>());
  for (int i = 0; i < 20; ++i)
    receiver.HandleDatagram(bytes, static_cast<std::size_t>(hello_length), source, sizeof(sockaddr_in));
  EXPECT_EQ(receiver.GetPeerCount(), 0u);  // answered with a cookie request each time, nothing kept
  SSL_free(client);
  SSL_CTX_free(client_context);
}

TEST_F(DtlsTransportTest, StalledAndIdleStatesExpire) {
  DtlsInboundTransport::Limits limits;
  limits.idle_expiry = std::chrono::milliseconds(300);
  limits.handshake_expiry = std::chrono::milliseconds(300);
  DtlsInboundTransport receiver(settings_, limits);
  const int port = FreeUdpPort();
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  auto stream = std::make_shared<FakeReceiveStream>();
  receiver.RegisterStream(StreamKey::Ipv4(V4("127.0.0.1"), port), stream);
  {
    DtlsOutputTransport sender({LegDestination(4, port)}, settings_, 46);
    ASSERT_TRUE(PumpDtls(sender, *stream, 1));
    EXPECT_EQ(receiver.GetPeerCount(), 1u);
  }
  ASSERT_TRUE(WaitUntil([&] { return receiver.GetPeerCount() == 0; }, std::chrono::milliseconds(3000)));
}

// Sources that finished their handshake and send nothing fill the port's
// states but cannot keep a sender out: a new source past the cookie exchange
// takes the place of the oldest one that has delivered nothing, and its
// packets arrive; with every state delivering, a new source is refused.
TEST_F(DtlsTransportTest, SilentSourcesCannotKeepASenderOut) {
  DtlsInboundTransport::Limits limits;
  limits.max_peers = 2;
  DtlsInboundTransport receiver(settings_, limits);
  const int port = FreeUdpPort();
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  auto stream = std::make_shared<FakeReceiveStream>();
  receiver.RegisterStream(StreamKey::Ipv4(V4("127.0.0.1"), port), stream);
  std::vector<std::unique_ptr<DtlsOutputTransport>> silent;
  for (int i = 0; i < 2; ++i) {
    silent.push_back(std::make_unique<DtlsOutputTransport>(std::vector{LegDestination(4, port)}, settings_, 46));
    ASSERT_TRUE(WaitUntil([&] { return silent.back()->IsReady(); }, std::chrono::milliseconds(5000)));
  }
  ASSERT_EQ(receiver.GetPeerCount(), 2u);
  DtlsOutputTransport first({LegDestination(4, port)}, settings_, 46);
  ASSERT_TRUE(PumpDtls(first, *stream, 5)) << first.GetLastError();
  DtlsOutputTransport second({LegDestination(4, port)}, settings_, 46);
  ASSERT_TRUE(PumpDtls(second, *stream, stream->packet_count() + 5)) << second.GetLastError();
  EXPECT_EQ(receiver.GetPeerCount(), 2u);

  // Both states deliver now: a third sender is refused, the two keep sending.
  DtlsOutputTransport third({LegDestination(4, port)}, settings_, 46);
  const auto sends = [&] {
    for (DtlsOutputTransport* sender : {&first, &second}) sender->SendAudio(Packet(4, 0).data(), 300, 0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return third.IsReady();
  };
  EXPECT_FALSE(WaitUntil(sends, std::chrono::milliseconds(1500)));
  EXPECT_EQ(receiver.GetPeerCount(), 2u);
}

// A datagram may carry several records (RFC 6347, 4.1.1): each is delivered,
// and none is left waiting behind the next datagram (a source sending thirty
// records a datagram had all but one of them pile up in its state for good).
TEST_F(DtlsTransportTest, EveryRecordOfADatagramIsDelivered) {
  DtlsInboundTransport receiver(settings_);
  const int port = FreeUdpPort();
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  auto stream = std::make_shared<FakeReceiveStream>();
  receiver.RegisterStream(StreamKey::Ipv4(V4("127.0.0.1"), port), stream);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // A client over memory: whatever it writes leaves as one datagram.
  SSL_CTX* context = SSL_CTX_new(DTLS_client_method());
  SSL* client = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(client, in, out);
  SSL_set_options(client, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(client, 1400);
  SSL_set_connect_state(client);
  const auto flush = [&] {
    char* bytes = nullptr;
    const long length = BIO_get_mem_data(out, &bytes);
    if (length > 0) ::send(fd, bytes, static_cast<std::size_t>(length), 0);
    (void)BIO_reset(out);
  };
  const bool shook = WaitUntil(
      [&] {
        const bool done = SSL_do_handshake(client) == 1;
        flush();
        if (done) return true;
        if (orvex::WaitForReadable(fd, 20) > 0) {
          char reply[2048];
          const ssize_t n = ::recv(fd, reply, sizeof(reply), 0);
          if (n > 0) BIO_write(in, reply, static_cast<int>(n));
        }
        return false;
      },
      std::chrono::milliseconds(5000));
  ASSERT_TRUE(shook);
  constexpr std::size_t kDatagrams = 100, kRecords = 30;
  for (std::size_t d = 0; d < kDatagrams; ++d) {
    for (std::size_t r = 0; r < kRecords; ++r) ASSERT_EQ(SSL_write(client, "x", 1), 1);
    flush();
    if (d % 10 == 9) ASSERT_TRUE(stream->WaitForPackets((d + 1) * kRecords)) << stream->packet_count();
  }
  EXPECT_EQ(stream->packet_count(), kDatagrams * kRecords);
  SSL_free(client);
  SSL_CTX_free(context);
  ::close(fd);
}

TEST_F(DtlsTransportTest, SenderRefusesAServerItCannotVerify) {
  const int port = FreeUdpPort();
  DtlsInboundTransport receiver(settings_);
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  receiver.RegisterStream(StreamKey::Ipv4(V4("127.0.0.1"), port), std::make_shared<FakeReceiveStream>());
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
  for (const Case& c : {Case{"no CA named, the system store", *orvex::SystemConfig::inMemory(orvex::SystemConfigData{}),
                             nullptr, ""},
                        // The system store would vouch for the receiver: a
                        // named CA that is gone used to fall back to it.
                        Case{"a named CA that is gone", *orvex::SystemConfig::inMemory(named_gone), receivers.c_str(),
                             folder_.file("gone-ca.pem") + " (certificates.ca_cert_file) could not be loaded"}}) {
    SCOPED_TRACE(c.what);
    const orvex::testing::ScopedEnv store("SSL_CERT_FILE", c.system_store);
    const auto destination = LegDestination(4, port);
    DtlsOutputTransport sender({destination}, c.settings, 46);
    ASSERT_TRUE(WaitUntil([&] { return sender.GetLiveStatus(destination).HasError(orvex::ConnectionError::HandshakeFailed); },
                          std::chrono::milliseconds(5000)))
        << sender.GetLastError();
    EXPECT_NE(sender.GetLastError().find("certificate verify failed"), std::string::npos) << sender.GetLastError();
    EXPECT_NE(sender.GetLastError().find(c.named), std::string::npos) << sender.GetLastError();
    EXPECT_FALSE(sender.IsReady());
  }
}

// The DTLS listener has the engine's TLS policy: AEAD suites of DTLS 1.2 only.
TEST_F(DtlsTransportTest, ListenerOffersOnlyAeadSuites) {
  const int port = FreeUdpPort();
  DtlsInboundTransport receiver(settings_);
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  receiver.RegisterStream(StreamKey::Ipv4(V4("127.0.0.1"), port), std::make_shared<FakeReceiveStream>());
  struct Case {
    const char* cipher;
    bool accepted;
  };
  for (const Case& c : {Case{"ECDHE-ECDSA-AES128-SHA", false}, Case{"ECDHE-ECDSA-AES256-SHA384", false},
                        Case{"ECDHE-ECDSA-AES128-GCM-SHA256", true}}) {
    SCOPED_TRACE(c.cipher);
    const auto run = orvex::testing::RunShellCommand("openssl s_client -brief -dtls1_2 -cipher " +
                                                     std::string(c.cipher) + " -connect 127.0.0.1:" +
                                                     std::to_string(port));
    EXPECT_EQ(run.err.find("CONNECTION ESTABLISHED") != std::string::npos, c.accepted) << run.out << run.err;
  }
}

TEST_F(DtlsTransportTest, OpensslServerAndClientShakeHandsWithUs) {
  const int server_port = FreeUdpPort();
  orvex::testing::ChildProcess server(
      "/bin/sh", {"-c", "sleep 8 | /usr/bin/openssl s_server -dtls -accept " + std::to_string(server_port) +
                            " -cert '" + CertificateFile() + "' -key '" + KeyFile() + "' -quiet"});
  ASSERT_TRUE(server.started());
  DtlsOutputTransport sender({LegDestination(4, server_port)}, settings_, 46);
  ASSERT_TRUE(WaitUntil([&] { return sender.IsReady(); }, std::chrono::milliseconds(6000))) << sender.GetLastError();
  const std::string text = "hello over dtls\n";
  ASSERT_TRUE(sender.SendAudio(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 0, 0));
  server.ReadFor(std::chrono::milliseconds(800));
  EXPECT_NE(server.out().find("hello over dtls"), std::string::npos) << server.out() << server.err();

  const int port = FreeUdpPort();
  auto stream = std::make_shared<FakeReceiveStream>();
  DtlsInboundTransport receiver(settings_);
  ASSERT_TRUE(receiver.StartListening(port, "", 0));
  receiver.RegisterStream(StreamKey::Ipv4(V4("127.0.0.1"), port), stream);
  orvex::testing::ChildProcess client(
      "/bin/sh", {"-c", "(sleep 1; printf 'hello from openssl'; sleep 3) | /usr/bin/openssl s_client -dtls "
                        "-connect 127.0.0.1:" + std::to_string(port) + " -CAfile '" + CertificateFile() +
                            "' -verify_return_error -quiet"});
  ASSERT_TRUE(client.started());
  ASSERT_TRUE(stream->WaitForPackets(1, std::chrono::milliseconds(6000)));
  const auto packet = stream->packets()[0];
  EXPECT_EQ(std::string(packet.begin(), packet.end()), "hello from openssl");
}

}  // namespace
