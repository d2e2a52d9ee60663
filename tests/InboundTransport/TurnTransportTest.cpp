// The TURN sender and receiver against a coturn relay on loopback that the
// test starts: allocations, permissions, relayed delivery, a peer name looked
// up once off the loop (and one that does not resolve, shown in the sender's
// status), datagrams that bypass the relay dropped, the 401
// answer to wrong credentials, the refusals of an unconfigured server, a send
// the host refuses shown only while sends fail (in a network namespace), and
// (against a relay of the test's own) a lapsed allocation, whose relay is no
// longer shown, and a relay that goes away, found by the liveness probes. The
// libre event loop runs on a thread of the fixture, as the facade's SIP thread
// runs it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "InboundTransport/TurnInboundTransport.h"
#include "OutputTransport/CreateOutputTransport.h"
#include "OutputTransport/TurnOutputTransport.h"
#include "config/EngineConfigs.h"
#include "net/LibreLoop.h"
#include "net/TurnAllocation.h"
#include "support/CapturingLogSink.h"
#include "support/ChildProcess.h"
#include "support/FakeReceiveStream.h"
#include "support/FreePort.h"
#include "support/NameLookupsHook.h"
#include "support/NetworkNamespace.h"
#include "support/ShellCommand.h"
#include "support/TurnServer.h"
#include "support/WaitUntil.h"

namespace turn_transport_test {

using orvex::testing::TurnServer;
using orvex::testing::WaitUntil;

constexpr auto kAllocationWait = std::chrono::seconds(20);

orvex::EngineConfigs SettingsFor(int port, const std::string& user, const std::string& password,
                                 const std::string& server = "127.0.0.1") {
  auto system = orvex::SystemConfigData::defaults();
  if (!server.empty()) system.turn.turn_server_address = server;
  system.turn.turn_server_port = static_cast<std::uint16_t>(port);
  if (!user.empty()) system.turn.turn_username = user;
  if (!password.empty()) system.turn.turn_password = orvex::Secret(password);
  auto settings = orvex::EngineConfigs::inMemory(system, orvex::WebPanelConfigData::defaults(),
                                                 orvex::IntrameshConfigData::defaults());
  return *settings;
}

RemoteAddressConfig Peer(const std::string& address, int port) {
  RemoteAddressConfig peer;
  peer.ip_address = address;
  peer.port = port;
  peer.transport_protocol = 5;
  return peer;
}

StreamKey LoopbackKey(int port) { return StreamKey::Ipv4(inet_addr("127.0.0.1"), port); }

class TurnTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = std::thread([] { orvex::LibreLoop::Instance().Run(); });
    ASSERT_TRUE(WaitUntil([] { return orvex::LibreLoop::Instance().Running(); }));
  }
  void TearDown() override {
    orvex::LibreLoop::Instance().Stop();
    loop_.join();
  }
  std::thread loop_;
};

TEST_F(TurnTransportTest, RelaysPacketsFromSenderToReceiverThroughCoturn) {
  TurnServer server;
  if (!server.Ready()) GTEST_SKIP() << server.WhyNot();
  const auto settings = SettingsFor(server.port(), TurnServer::kUser, TurnServer::kPassword);

  TurnInboundTransport receiver(settings.system);
  // A stream registered before the allocation completes gets its permission then.
  auto early = std::make_shared<FakeReceiveStream>();
  receiver.RegisterStream(LoopbackKey(5004), early);
  ASSERT_TRUE(receiver.StartListening(5004, "", 8));
  ASSERT_TRUE(WaitUntil([&] { return receiver.IsReady(); }, kAllocationWait)) << receiver.GetLastError();
  const orvex::ConnectionLiveStatus inbound = receiver.GetLiveStatus(LoopbackKey(5004));
  EXPECT_EQ(inbound.status, orvex::kStatusReady);
  EXPECT_EQ(inbound.turn_relay_address, "127.0.0.1");
  ASSERT_GT(inbound.turn_relay_port, 0);
  EXPECT_EQ(receiver.GetDescription(), "TURN inbound via 127.0.0.1:" + std::to_string(server.port()) +
                                           " relay=127.0.0.1:" + std::to_string(inbound.turn_relay_port));
  EXPECT_FALSE(receiver.JoinMulticast("239.1.1.1", ""));
  EXPECT_EQ(receiver.GetTransportProtocol(), 5);

  // The sender comes from the factory, as a stream's leg does.
  const RemoteAddressConfig destination = Peer("127.0.0.1", inbound.turn_relay_port);
  std::shared_ptr<IOutputTransport> sender =
      CreateOutputTransport(destination, settings.system, OutputMediaFormat{}, orvex::TrafficClass::Audio);
  ASSERT_NE(dynamic_cast<TurnOutputTransport*>(sender.get()), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return sender->IsReady(); }, kAllocationWait)) << sender->GetLastError();
  const orvex::ConnectionLiveStatus outbound = sender->GetLiveStatus(destination);
  EXPECT_EQ(outbound.status, orvex::kStatusReady);
  EXPECT_TRUE(outbound.connected);
  ASSERT_GT(outbound.turn_relay_port, 0);
  EXPECT_EQ(sender->GetDescription(), "TURN[127.0.0.1:" + std::to_string(server.port()) + "->127.0.0.1:" +
                                          std::to_string(inbound.turn_relay_port) + "] relay=127.0.0.1:" +
                                          std::to_string(outbound.turn_relay_port));

  // A stream under the sender's exact relay address and port takes its packets;
  // the early stream (same address, the port entry's number) would take them otherwise.
  auto exact = std::make_shared<FakeReceiveStream>();
  receiver.RegisterStream(LoopbackKey(outbound.turn_relay_port), exact);
  std::vector<std::uint8_t> packet(1500);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 7);
  // Permissions travel to the server as the loop gets to them: send until one arrives.
  ASSERT_TRUE(WaitUntil(
      [&] {
        sender->SendAudio(packet.data(), packet.size(), 0, 0);
        return exact->WaitForPackets(1, std::chrono::milliseconds(50));
      },
      kAllocationWait));
  EXPECT_EQ(exact->packets().front(), packet);
  EXPECT_TRUE(early->packets().empty());
  // A relayed datagram over 1500 bytes is dropped; the next one arrives.
  const std::vector<std::uint8_t> oversized(1600, 0x55);
  const std::vector<std::uint8_t> marker = {0x80, 0x60, 9, 9};
  const std::size_t before = exact->packets().size();
  EXPECT_TRUE(sender->SendAudio(oversized.data(), oversized.size(), 0, 0));
  EXPECT_TRUE(sender->SendAudio(marker.data(), marker.size(), 0, 0));
  ASSERT_TRUE(WaitUntil([&] {
    const auto got = exact->packets();
    return !got.empty() && got.back() == marker;
  }));
  for (const auto& p : exact->packets()) EXPECT_LE(p.size(), 1500u);
  EXPECT_GE(exact->packets().size(), before + 1);

  // Without the exact stream, the port entry's stream of that address gets them.
  receiver.UnregisterStream(LoopbackKey(outbound.turn_relay_port));
  const std::vector<std::uint8_t> small = {0x80, 0x60, 1, 2, 3};
  ASSERT_TRUE(WaitUntil(
      [&] {
        EXPECT_TRUE(sender->SendAudio(small.data(), small.size(), 0, 0));
        return early->WaitForPackets(1, std::chrono::milliseconds(50));
      },
      kAllocationWait));
  EXPECT_EQ(early->packets().back(), small);
  EXPECT_EQ(receiver.GetRegisteredStreamCount(), 1u);

  sender.reset();
  receiver.StopListening();
  EXPECT_FALSE(receiver.IsReady());
  EXPECT_EQ(receiver.GetRegisteredStreamCount(), 0u);
}

// A peer named by host name is looked up once, in the background, and kept:
// no lookup runs on the libre loop's thread, and the packets that follow cost
// none at all.
TEST_F(TurnTransportTest, APeerNameIsResolvedOnceOffTheLoopAndNotPerPacket) {
  TurnServer server;
  if (!server.Ready()) GTEST_SKIP() << server.WhyNot();
  const auto settings = SettingsFor(server.port(), TurnServer::kUser, TurnServer::kPassword);
  TurnInboundTransport receiver(settings.system);
  auto stream = std::make_shared<FakeReceiveStream>();
  receiver.RegisterStream(LoopbackKey(5012), stream);
  ASSERT_TRUE(receiver.StartListening(5012, "", 8));
  ASSERT_TRUE(WaitUntil([&] { return receiver.IsReady(); }, kAllocationWait)) << receiver.GetLastError();
  const int relay_port = receiver.GetLiveStatus(LoopbackKey(5012)).turn_relay_port;
  std::thread::id loop_thread;
  orvex::LibreLoop::Instance().Call([&] { loop_thread = std::this_thread::get_id(); });

  const std::string name = "localhost";
  orvex::testing::NameLookups::Watch(name);
  TurnOutputTransport sender({Peer(name, relay_port)}, settings.system, 46);
  ASSERT_TRUE(WaitUntil([&] { return sender.IsReady(); }, kAllocationWait)) << sender.GetLastError();
  const std::vector<std::uint8_t> packet = {0x80, 0x60, 0, 1, 2, 3};
  ASSERT_TRUE(WaitUntil(
      [&] {
        sender.SendAudio(packet.data(), packet.size(), 0, 0);
        return stream->WaitForPackets(1, std::chrono::milliseconds(50));
      },
      kAllocationWait));
  const std::vector<std::thread::id> resolved = orvex::testing::NameLookups::Of(name);
  ASSERT_FALSE(resolved.empty());
  for (const std::thread::id thread : resolved) EXPECT_NE(thread, loop_thread);

  const std::size_t before = stream->packets().size();
  for (int i = 0; i < 100; ++i) {
    EXPECT_TRUE(sender.SendAudio(packet.data(), packet.size(), 0, 0));
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  EXPECT_TRUE(stream->WaitForPackets(before + 90, std::chrono::seconds(5)));
  EXPECT_EQ(orvex::testing::NameLookups::Of(name).size(), resolved.size()) << "a lookup per packet";
  EXPECT_EQ(stream->packets().back(), packet);
  receiver.StopListening();
}

// A peer whose name does not resolve is shown: the sender's allocation is
// ready, but nothing reaches that peer, so its status says why instead of a
// clean ready.
TEST_F(TurnTransportTest, APeerWhoseNameDoesNotResolveIsShownInTheStatus) {
  TurnServer server;
  if (!server.Ready()) GTEST_SKIP() << server.WhyNot();
  const auto settings = SettingsFor(server.port(), TurnServer::kUser, TurnServer::kPassword);
  const std::string name = "turn-peer.invalid";
  orvex::testing::NameLookups::Watch(name, true);
  const RemoteAddressConfig peer = Peer(name, 40000);
  TurnOutputTransport sender({peer}, settings.system, 46);
  ASSERT_TRUE(WaitUntil([&] { return sender.IsReady(); }, kAllocationWait)) << sender.GetLastError();
  ASSERT_TRUE(WaitUntil([&] { return !sender.GetLastError().empty(); }, kAllocationWait));
  const orvex::ConnectionLiveStatus unresolved = sender.GetLiveStatus(peer);
  EXPECT_EQ(unresolved.last_error, "could not resolve peer " + name);
  EXPECT_TRUE(unresolved.HasError(orvex::ConnectionError::AddressUnresolved));
  const std::vector<std::uint8_t> packet = {0x80, 0x60, 0, 1, 2, 3};
  EXPECT_TRUE(WaitUntil([&] { return !sender.SendAudio(packet.data(), packet.size(), 0, 0); }));
  EXPECT_EQ(sender.GetLiveStatus(peer).status, orvex::kStatusReady);
}

// Only what comes through the relay is delivered: a datagram sent straight to
// the receiver's own socket, around the relay and its permissions, is dropped
// even when it comes from the address and port of a registered stream.
TEST_F(TurnTransportTest, DatagramsThatBypassTheRelayAreDropped) {
  TurnServer server;
  if (!server.Ready()) GTEST_SKIP() << server.WhyNot();
  orvex::testing::CapturingLogSink log;
  const auto settings = SettingsFor(server.port(), TurnServer::kUser, TurnServer::kPassword);
  TurnInboundTransport receiver(settings.system);
  auto stream = std::make_shared<FakeReceiveStream>();
  receiver.RegisterStream(LoopbackKey(5014), stream);
  ASSERT_TRUE(receiver.StartListening(5014, "", 8));
  ASSERT_TRUE(WaitUntil([&] { return receiver.IsReady(); }, kAllocationWait)) << receiver.GetLastError();
  // On loopback the address the server saw is the receiver's own socket.
  const auto mapped = log.matching("TurnInboundTransport: mapped (STUN-reflexive) address = 127.0.0.1:");
  ASSERT_EQ(mapped.size(), 1u);
  const int own_port = std::stoi(mapped.front().substr(mapped.front().rfind(':') + 1));

  const int intruder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(intruder, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
  socklen_t length = sizeof(from);
  ASSERT_EQ(::getsockname(intruder, reinterpret_cast<sockaddr*>(&from), &length), 0);
  receiver.RegisterStream(LoopbackKey(ntohs(from.sin_port)), stream);
  sockaddr_in to = from;
  to.sin_port = htons(static_cast<std::uint16_t>(own_port));
  const std::uint8_t injected[] = {0x80, 0x60, 6, 6, 6};
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(::sendto(intruder, injected, sizeof(injected), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(sizeof(injected)));
  ::close(intruder);

  // What a sender puts through the relay still arrives, and nothing else did.
  TurnOutputTransport sender({Peer("127.0.0.1", receiver.GetLiveStatus(LoopbackKey(5014)).turn_relay_port)},
                             settings.system, 46);
  ASSERT_TRUE(WaitUntil([&] { return sender.IsReady(); }, kAllocationWait)) << sender.GetLastError();
  const std::vector<std::uint8_t> relayed = {0x80, 0x60, 0, 1};
  ASSERT_TRUE(WaitUntil(
      [&] {
        sender.SendAudio(relayed.data(), relayed.size(), 0, 0);
        return stream->WaitForPackets(1, std::chrono::milliseconds(50));
      },
      kAllocationWait));
  for (const auto& packet : stream->packets()) EXPECT_EQ(packet, relayed);
  receiver.StopListening();
}

TEST_F(TurnTransportTest, WrongCredentialsEndInTheServersErrorCode) {
  TurnServer server;
  if (!server.Ready()) GTEST_SKIP() << server.WhyNot();
  const auto settings = SettingsFor(server.port(), TurnServer::kUser, "not-the-password");

  TurnOutputTransport sender({Peer("127.0.0.1", 40000)}, settings.system, 46);
  ASSERT_TRUE(WaitUntil([&] { return !sender.GetLastError().empty(); }, kAllocationWait));
  const orvex::ConnectionLiveStatus status = sender.GetLiveStatus(Peer("127.0.0.1", 40000));
  EXPECT_EQ(status.last_error, "TURN server error 401");
  EXPECT_EQ(status.status, orvex::kStatusNotRunning);
  EXPECT_FALSE(status.connected);
  EXPECT_FALSE(sender.SendAudio(reinterpret_cast<const std::uint8_t*>("x"), 1, 0, 0));

  TurnInboundTransport receiver(settings.system);
  ASSERT_TRUE(receiver.StartListening(5006, "", 8));
  ASSERT_TRUE(WaitUntil([&] { return !receiver.GetLastError().empty(); }, kAllocationWait));
  EXPECT_EQ(receiver.GetLiveStatus(LoopbackKey(5006)).last_error, "TURN server error 401");
  EXPECT_FALSE(receiver.IsReady());
}

// A relay that refuses the allocation's refresh of its first client (it
// restarted and lost it), started for one case. The relay is a small server
// of the test's own: coturn grants no lifetime short enough for a refresh
// within a second.
class RefusingRelay {
 public:
  RefusingRelay()
      : port_(orvex::testing::FreePort(SOCK_DGRAM)),
        process_("/usr/bin/python3",
                 std::vector<std::string>{std::string(ORVEX_TESTS_DIR) + "/InboundTransport/turn_refusing_refresh.py",
                                          std::to_string(port_)}) {}
  bool Ready() {
    return WaitUntil([&] {
      process_.ReadFor(std::chrono::milliseconds(20));
      return process_.out().find("ready") != std::string::npos;
    }, kAllocationWait);
  }
  int port() const { return port_; }
  std::string err() const { return process_.err(); }

 private:
  int port_;
  orvex::testing::ChildProcess process_;
};

// The receiver whose allocation lapses shows no relay while it has none
// (senders must not be sent to the lost one), allocates again, reports the
// new relay and is ready once more; stopped, it shows none again.
TEST_F(TurnTransportTest, AReceiverWhoseAllocationLapsesAllocatesAgain) {
  RefusingRelay relay;
  ASSERT_TRUE(relay.Ready()) << relay.err();
  const auto settings = SettingsFor(relay.port(), "user", "password");
  TurnInboundTransport receiver(settings.system);
  ASSERT_TRUE(receiver.StartListening(5010, "", 8));
  ASSERT_TRUE(WaitUntil([&] { return receiver.IsReady(); }, kAllocationWait));
  EXPECT_EQ(receiver.GetLiveStatus(LoopbackKey(5010)).turn_relay_port, 50001);
  orvex::ConnectionLiveStatus lapsed;
  ASSERT_TRUE(WaitUntil([&] {
    lapsed = receiver.GetLiveStatus(LoopbackKey(5010));
    return lapsed.status == orvex::kStatusNotRunning;
  }, kAllocationWait)) << "the refresh was not refused";
  EXPECT_EQ(lapsed.last_error, "TURN server error 437");
  EXPECT_EQ(lapsed.turn_relay_address, "");
  EXPECT_EQ(lapsed.turn_relay_port, 0);
  ASSERT_TRUE(WaitUntil([&] { return receiver.IsReady(); }, kAllocationWait)) << receiver.GetLastError();
  const orvex::ConnectionLiveStatus status = receiver.GetLiveStatus(LoopbackKey(5010));
  EXPECT_EQ(status.turn_relay_port, 50002);
  EXPECT_EQ(status.last_error, "");
  receiver.StopListening();
  const orvex::ConnectionLiveStatus stopped = receiver.GetLiveStatus(LoopbackKey(5010));
  EXPECT_EQ(stopped.turn_relay_address, "");
  EXPECT_EQ(stopped.turn_relay_port, 0);
  EXPECT_EQ(receiver.GetDescription(), "TURN inbound via 127.0.0.1:" + std::to_string(relay.port()));
}

// A relay that goes away without a word (coturn killed): the sender and the
// receiver stop showing themselves ready once the server has not answered
// for three liveness probes, not at the allocation's next refresh minutes
// later; while the server answers, the probes leave both ready and relaying.
TEST_F(TurnTransportTest, AllocationsWhoseRelayStopsAnsweringStopShowingReady) {
  struct ProbeInterval {
    const std::chrono::milliseconds before = orvex::TurnAllocation::LivenessInterval();
    ProbeInterval() { orvex::TurnAllocation::SetLivenessInterval(std::chrono::milliseconds(150)); }
    ~ProbeInterval() { orvex::TurnAllocation::SetLivenessInterval(before); }
  } probes;
  std::optional<TurnServer> server(std::in_place);
  if (!server->Ready()) GTEST_SKIP() << server->WhyNot();
  const auto settings = SettingsFor(server->port(), TurnServer::kUser, TurnServer::kPassword);
  TurnInboundTransport receiver(settings.system);
  auto stream = std::make_shared<FakeReceiveStream>();
  receiver.RegisterStream(LoopbackKey(5006), stream);
  ASSERT_TRUE(receiver.StartListening(5006, "", 8));
  ASSERT_TRUE(WaitUntil([&] { return receiver.IsReady(); }, kAllocationWait)) << receiver.GetLastError();
  const int relay_port = receiver.GetLiveStatus(LoopbackKey(5006)).turn_relay_port;
  const RemoteAddressConfig destination = Peer("127.0.0.1", relay_port);
  TurnOutputTransport sender({destination}, settings.system, 46);
  ASSERT_TRUE(WaitUntil([&] { return sender.IsReady(); }, kAllocationWait)) << sender.GetLastError();

  // Four probe intervals with the server there: still relaying.
  const std::vector<std::uint8_t> packet = {0x80, 0x60, 0, 1, 2, 3};
  const auto relays = [&] {
    return WaitUntil(
        [&] {
          sender.SendAudio(packet.data(), packet.size(), 0, 0);
          return stream->WaitForPackets(stream->packets().size() + 1, std::chrono::milliseconds(50));
        },
        kAllocationWait);
  };
  ASSERT_TRUE(relays());
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_TRUE(sender.IsReady());
  EXPECT_TRUE(receiver.IsReady());
  EXPECT_TRUE(relays());

  server.reset();
  EXPECT_TRUE(WaitUntil([&] { return !sender.IsReady() && !receiver.IsReady(); }, std::chrono::milliseconds(5000)))
      << "sender ready " << sender.IsReady() << ", receiver ready " << receiver.IsReady();
  EXPECT_NE(sender.GetLastError().find("the TURN server stopped answering"), std::string::npos)
      << sender.GetLastError();
  const orvex::ConnectionLiveStatus lapsed = receiver.GetLiveStatus(LoopbackKey(5006));
  EXPECT_NE(lapsed.last_error.find("the TURN server stopped answering"), std::string::npos) << lapsed.last_error;
  EXPECT_EQ(lapsed.turn_relay_port, 0);
  receiver.StopListening();
}

// A sender's lapsed allocation is not tried again by the sender itself (its
// stream builds a new one); until then it shows no relay.
TEST_F(TurnTransportTest, ASenderWhoseAllocationLapsesShowsNoRelay) {
  RefusingRelay relay;
  ASSERT_TRUE(relay.Ready()) << relay.err();
  const auto settings = SettingsFor(relay.port(), "user", "password");
  const RemoteAddressConfig peer = Peer("127.0.0.1", 40000);
  TurnOutputTransport sender({peer}, settings.system, 46);
  ASSERT_TRUE(WaitUntil([&] { return sender.IsReady(); }, kAllocationWait)) << sender.GetLastError();
  EXPECT_EQ(sender.GetLiveStatus(peer).turn_relay_port, 50001);
  ASSERT_TRUE(WaitUntil([&] { return !sender.IsReady(); }, kAllocationWait)) << "the refresh was not refused";
  const orvex::ConnectionLiveStatus lapsed = sender.GetLiveStatus(peer);
  EXPECT_EQ(lapsed.last_error, "TURN server error 437");
  EXPECT_EQ(lapsed.turn_relay_address, "");
  EXPECT_EQ(lapsed.turn_relay_port, 0);
  EXPECT_EQ(sender.GetDescription(), "TURN[127.0.0.1:" + std::to_string(relay.port()) + "->127.0.0.1:40000]");
}

// Packets that come while the loop is held up (by SIP work, say) wait in the
// sender's ring; those that find it full are dropped, counted, and shown as
// dropped in the live status.
TEST_F(TurnTransportTest, PacketsThatFindTheSendersRingFullAreShownDropped) {
  TurnServer server;
  if (!server.Ready()) GTEST_SKIP() << server.WhyNot();
  const auto settings = SettingsFor(server.port(), TurnServer::kUser, TurnServer::kPassword);
  const RemoteAddressConfig peer = Peer("127.0.0.1", 40000);
  TurnOutputTransport sender({peer}, settings.system, 46);
  ASSERT_TRUE(WaitUntil([&] { return sender.IsReady(); }, kAllocationWait)) << sender.GetLastError();
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  orvex::LibreLoop::Instance().Post([&held, released] {
    held = true;
    released.wait();
  });
  ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
  constexpr std::size_t kBeyond = 10;
  const std::vector<std::uint8_t> packet = {0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  for (std::size_t i = 0; i < TurnOutputTransport::kRingSlots + kBeyond; ++i)
    sender.SendAudio(packet.data(), packet.size(), 0, 0);
  release.set_value();
  EXPECT_EQ(sender.GetDroppedPackets(), kBeyond);
  EXPECT_EQ(sender.GetLiveStatus(peer).packets_dropped, kBeyond);
}

// A send the host refuses (a firewall dropping the way to the relay) is shown
// as the sender's error while it lasts, and no longer once sends pass again.
// The loop, coturn and the test run in a network namespace of their own, whose
// firewall the test sets.
TEST_F(TurnTransportTest, ASendErrorIsShownOnlyWhileSendsFail) {
  NetworkNamespacePair hosts;
  if (!hosts.Available()) GTEST_SKIP() << hosts.WhyNot();
  orvex::LibreLoop::Instance().Stop();
  loop_.join();
  loop_ = std::thread([&hosts] {
    if (hosts.EnterA()) orvex::LibreLoop::Instance().Run();
  });
  ASSERT_TRUE(WaitUntil([] { return orvex::LibreLoop::Instance().Running(); }));
  ASSERT_TRUE(hosts.EnterA());
  {
    TurnServer server;
    ASSERT_TRUE(server.Ready()) << server.WhyNot();
    const auto settings = SettingsFor(server.port(), TurnServer::kUser, TurnServer::kPassword);
    const RemoteAddressConfig peer = Peer("127.0.0.1", 40000);
    TurnOutputTransport sender({peer}, settings.system, 46);
    ASSERT_TRUE(WaitUntil([&] { return sender.IsReady(); }, kAllocationWait)) << sender.GetLastError();
    const std::vector<std::uint8_t> packet = {0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    const auto send_until = [&](const std::function<bool()>& condition) {
      return WaitUntil(
          [&] {
            sender.SendAudio(packet.data(), packet.size(), 0, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return condition();
          },
          std::chrono::milliseconds(5000));
    };
    const std::string nft = "ip netns exec " + hosts.NameA() + " nft ";
    ASSERT_EQ(orvex::testing::RunShellCommand(
                  nft + "'add table inet turn_drop; add chain inet turn_drop out { type filter hook output priority 0 ; "
                        "}; add rule inet turn_drop out udp dport " +
                  std::to_string(server.port()) + " drop'")
                  .code,
              0);
    EXPECT_TRUE(send_until([&] { return sender.GetLastError().rfind("turnc_send: ", 0) == 0; }))
        << sender.GetLastError();
    ASSERT_EQ(orvex::testing::RunShellCommand(nft + "delete table inet turn_drop").code, 0);
    EXPECT_TRUE(send_until([&] { return sender.GetLastError().empty(); })) << sender.GetLastError();
    EXPECT_TRUE(sender.IsReady());
    EXPECT_EQ(sender.GetLiveStatus(peer).last_error, "");
  }
  hosts.Leave();
}

TEST_F(TurnTransportTest, AnUnconfiguredServerIsRefusedAtOnce) {
  const auto settings = SettingsFor(3478, "", "", "");
  TurnOutputTransport sender({Peer("127.0.0.1", 40000)}, settings.system, 46);
  EXPECT_EQ(sender.GetLastError(), "TURN server resolve failed");
  EXPECT_FALSE(sender.IsReady());
  EXPECT_EQ(sender.GetDescription(), "TURN[:3478->127.0.0.1:40000]");

  TurnInboundTransport receiver(settings.system);
  EXPECT_FALSE(receiver.StartListening(5008, "", 8));
  EXPECT_EQ(receiver.GetLastError(),
            "TURN server not configured: set [turn] turn_server_address, and turn_auth_secret or turn_username and "
            "turn_password");
  EXPECT_EQ(receiver.GetDescription(), "TURN inbound");
}

// Streams may start before the facade's thread runs the loop (the engine
// starts the audio system last): their allocations complete once it runs.
TEST(TurnTransportBeforeTheLoop, AllocationsStartedBeforeTheLoopRunsCompleteOnceItRuns) {
  TurnServer server;
  if (!server.Ready()) GTEST_SKIP() << server.WhyNot();
  ASSERT_FALSE(orvex::LibreLoop::Instance().Running());
  const auto settings = SettingsFor(server.port(), TurnServer::kUser, TurnServer::kPassword);
  TurnInboundTransport receiver(settings.system);
  ASSERT_TRUE(receiver.StartListening(5010, "", 8));
  TurnOutputTransport sender({Peer("127.0.0.1", 40000)}, settings.system, 46);
  EXPECT_FALSE(receiver.IsReady());
  EXPECT_FALSE(sender.IsReady());
  std::thread loop([] { orvex::LibreLoop::Instance().Run(); });
  EXPECT_TRUE(WaitUntil([&] { return receiver.IsReady() && sender.IsReady(); }, kAllocationWait))
      << receiver.GetLastError() << " / " << sender.GetLastError();
  orvex::LibreLoop::Instance().Stop();
  loop.join();
  // The loop's end released both allocations.
  EXPECT_FALSE(receiver.IsReady());
  EXPECT_FALSE(sender.IsReady());
}

}  // namespace turn_transport_test
