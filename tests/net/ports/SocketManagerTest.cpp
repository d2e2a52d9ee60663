// The receive port registry: ports shared by keys, fan-outs shared by streams,
// multicast joins counted, protocols refused, secured streams opened only for
// their own packets; and two engines' worth of transports: sealed outbound
// streams received through the registry.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/FakeReceiveStream.h"
#include "support/NetworkNamespace.h"
#include "support/UdpTestSupport.h"
#include "avb/AvbFormats.h"
#include "OutputTransport/MultiDestinationTransport.h"
#include "config/SystemConfig.h"
#include "net/ports/SocketManager.h"
#include "support/CapturingLogSink.h"

namespace {

using orvex::SocketManager;

// A receiver that opens nothing and records what the registry asks of it.
class RecordingReceiver : public IInboundTransport {
 public:
  // The attempt is counted before the answer, so a refused start still shows in starts.
  bool StartListening(int port, const std::string&, int) override {
    ++starts;
    port_ = port;
    return !refuse_start;
  }
  // A count instead of a flag lets a test tell "not stopped yet" from "stopped once" and "stopped
  // twice": with two keys on a port it must read 0 after the first leaves and 1 after the second.
  void StopListening() override { ++stops; }
  // A key that is already present gets its entry replaced, which happens when the registry
  // registers a key again after its combined sender filter changed. streams then holds the latest
  // object, while registrations counts both calls.
  void RegisterStream(StreamKey key, std::shared_ptr<IReceiveStream> stream) override {
    std::lock_guard<std::mutex> lock(mutex);
    streams[key] = std::move(stream);
    ++registrations;
  }
  void UnregisterStream(StreamKey key) override {
    std::lock_guard<std::mutex> lock(mutex);
    streams.erase(key);
  }
  // The request is recorded before it is answered, so a refused join is listed too. The text is
  // group@interface; an empty interface leaves the @ at the end, as in "ff15::2@".
  bool JoinMulticast(const std::string& group, const std::string& interface) override {
    joins.push_back(group + "@" + interface);
    return !refuse_join;
  }
  bool LeaveMulticast(const std::string& group, const std::string& interface) override {
    leaves.push_back(group + "@" + interface);
    return true;
  }
  bool IsReady() const override { return true; }
  std::string GetLastError() const override { return {}; }
  std::string GetDescription() const override { return "recording receiver"; }
  std::int32_t GetTransportProtocol() const override { return kTransportUdp; }
  std::size_t GetRegisteredStreamCount() const override { return streams.size(); }

  std::mutex mutex;
  std::map<StreamKey, std::shared_ptr<IReceiveStream>> streams;
  int starts = 0, stops = 0, registrations = 0;
  std::vector<std::string> joins, leaves;
  // These are read during the Subscribe that creates the receiver, so a test has to set them
  // inside the factory, before the receiver is returned to the registry.
  bool refuse_start = false, refuse_join = false;

 private:
  int port_ = 0;
};

// The settings come from default data in memory, with no file read. They name no certificate,
// which the TLS and DTLS refusals further down depend on.
orvex::ArcRwLock<orvex::SystemConfig> RegistrySettings() { return *orvex::SystemConfig::inMemory(orvex::SystemConfigData{}); }

// The protocol numbers used here are 1 for UDP, 2 for TCP, 3 for TLS, 4 for DTLS and 6 for SRT.
// The role is left as Destination made it; a test that needs one sets tcp_role afterwards.
RemoteAddressConfig RegistrySource(const std::string& address, int port, int protocol = 1) {
  auto config = udp_test::Destination(address, port);
  config.transport_protocol = protocol;
  return config;
}

// A fresh stream of the registry's own receivers, keyed by its sender and the address's port.
std::optional<SocketManager::Subscription> SubscribeFrom(SocketManager& manager,
                                                         const orvex::ArcRwLock<orvex::SystemConfig>& settings,
                                                         const RemoteAddressConfig& config, const char* sender) {
  // The sender is passed apart from the config so that an address naming no sender, such as an SRT
  // listener's, can still be keyed. The port of the key is read from config, so it must be set
  // before this call. The empty group means that no multicast join is asked for, and since the
  // stream is handed over without keeping a reference, this helper suits tests that look at status
  // and logs rather than packets.
  return manager.Subscribe(config, StreamKey::Ipv4(udp_test::V4(sender), config.port),
                           std::make_shared<FakeReceiveStream>(), {}, {}, 8, settings, "InboundStreamManager",
                           orvex::TrafficClass::Audio);
}

// The config is taken by value, so the caller's address stays unsecured and can be reused. The key
// text is not checked here: "bad" passes through, and it is Subscribe that refuses it.
RemoteAddressConfig WithStreamKey(RemoteAddressConfig config, const std::string& key) {
  config.security.method = 1;
  config.security.key = key;
  return config;
}

// 64 hex digits of 4 bits each give the 256 bits that a stream key must have. Senders and
// receivers share it, so each can open what the other sealed.
const std::string kSharedKey(64, 'c');

// Runs a registry of its own, apart from the process-wide instance, on recording receivers. Fixed
// ports such as 5004 can therefore be used without opening a socket. receivers_ lists the
// receivers in the order their ports were opened, and its shared ownership keeps their counters
// readable after the registry has let go of them.
class SocketManagerTest : public ::testing::Test {
 protected:
  SocketManagerTest()
      : manager_([this](std::int32_t) {
          // The requested protocol is ignored and a UDP-like receiver is made for whatever is
          // asked, so a refusal of a protocol in these tests is the registry's own decision.
          receivers_.push_back(std::make_shared<RecordingReceiver>());
          return receivers_.back();
        }) {}

  std::optional<SocketManager::Subscription> Subscribe(const RemoteAddressConfig& config, StreamKey key,
                                                       std::shared_ptr<IReceiveStream> stream,
                                                       const std::string& group = {},
                                                       const std::string& interface = {}) {
    return manager_.Subscribe(config, key, std::move(stream), group, interface, 8, settings_, "InboundStreamManager",
                              orvex::TrafficClass::Audio);
  }

  orvex::testing::CapturingLogSink log_;
  orvex::ArcRwLock<orvex::SystemConfig> settings_ = RegistrySettings();
  std::vector<std::shared_ptr<RecordingReceiver>> receivers_;
  // Declared last because members are destroyed in reverse order: the registry goes first, while
  // the settings, the log sink and the list its factory writes to still exist.
  SocketManager manager_;
};

TEST_F(SocketManagerTest, TwoKeysShareOneReceiverUntilBothLeave) {
  // The sender's address is part of the key, so two senders on port 5004 make two keys, and the
  // port has to stay open until neither is left.
  const auto a = Subscribe(RegistrySource("10.0.0.1", 5004), StreamKey::Ipv4(udp_test::V4("10.0.0.1"), 5004),
                           std::make_shared<FakeReceiveStream>());
  const auto b = Subscribe(RegistrySource("10.0.0.2", 5004), StreamKey::Ipv4(udp_test::V4("10.0.0.2"), 5004),
                           std::make_shared<FakeReceiveStream>());
  ASSERT_TRUE(a && b);
  // The factory ran once: the second subscription found port 5004 open and added its key to the
  // existing receiver.
  ASSERT_EQ(receivers_.size(), 1u);
  EXPECT_EQ(log_.matching("SocketManager: started recording receiver on port 5004 for InboundStreamManager").size(), 1u);
  EXPECT_EQ(manager_.SourceCount(5004), 2u);
  manager_.Unsubscribe(*a);
  EXPECT_EQ(receivers_[0]->stops, 0);
  manager_.Unsubscribe(*b);
  EXPECT_EQ(receivers_[0]->stops, 1);
  EXPECT_FALSE(manager_.OpenProtocol(5004));
  EXPECT_TRUE(log_.any("SocketManager: nothing receives on port 5004 any more, stopping its transport"));
  // Asking about a closed port is a valid query that answers "not running". The key is still
  // readable because Unsubscribe leaves the caller's subscription object in place.
  EXPECT_EQ(manager_.GetLiveStatus(5004, a->key).status, orvex::kStatusNotRunning);
}

TEST_F(SocketManagerTest, OnePortOneProtocolAndUnsupportedOnes) {
  ASSERT_TRUE(Subscribe(RegistrySource("10.0.0.1", 6000), StreamKey::Ipv4(1, 6000), std::make_shared<FakeReceiveStream>()));
  EXPECT_FALSE(Subscribe(RegistrySource("10.0.0.1", 6000, 2), StreamKey::Ipv4(1, 6000), std::make_shared<FakeReceiveStream>()));
  EXPECT_TRUE(log_.any("InboundStreamManager: port 6000 already receives transport protocol 1 in this core; one "
                       "port can only have one transport type"));
  // The refused TCP subscription must leave no trace on the port: it still runs protocol 1 with
  // the one key it had before.
  EXPECT_EQ(manager_.OpenProtocol(6000), 1);
  EXPECT_EQ(manager_.SourceCount(6000), 1u);
  EXPECT_FALSE(Subscribe(RegistrySource("10.0.0.1", 6001, 9), StreamKey::Ipv4(1, 6001), std::make_shared<FakeReceiveStream>()));
  EXPECT_TRUE(log_.any("InboundStreamManager: unsupported transport protocol 9 on port 6001"));
  // A secured address whose key is unusable opens no port.
  EXPECT_FALSE(Subscribe(WithStreamKey(RegistrySource("10.0.0.1", 6002), "bad"), StreamKey::Ipv4(1, 6002),
                         std::make_shared<FakeReceiveStream>()));
  EXPECT_TRUE(log_.any("InboundStreamManager: can't receive encrypted from port 6002: security.key is not a 256-bit key"));
  EXPECT_FALSE(manager_.OpenProtocol(6002));
}

// All three subscriptions use one key on one port and differ in the interface alone. eth0 is
// wanted twice and eth1 once, yet the receiver sees one join for each, and a leave is due when the
// last user of a pair goes.
TEST_F(SocketManagerTest, MulticastJoinsAreCountedPerGroupAndInterface) {
  const auto key = StreamKey::Ipv4(udp_test::V4("239.1.1.1"), 5004);
  const auto first = Subscribe(RegistrySource("239.1.1.1", 5004), key, std::make_shared<FakeReceiveStream>(), "239.1.1.1", "eth0");
  const auto second = Subscribe(RegistrySource("239.1.1.1", 5004), key, std::make_shared<FakeReceiveStream>(), "239.1.1.1", "eth0");
  const auto other = Subscribe(RegistrySource("239.1.1.1", 5004), key, std::make_shared<FakeReceiveStream>(), "239.1.1.1", "eth1");
  ASSERT_TRUE(first && second && other);
  // This refers to the receiver itself and not to the vector's element, so it stays valid when
  // later subscriptions make receivers_ grow.
  auto& receiver = *receivers_[0];
  EXPECT_EQ(receiver.joins, (std::vector<std::string>{"239.1.1.1@eth0", "239.1.1.1@eth1"}));
  manager_.Unsubscribe(*first);
  EXPECT_TRUE(receiver.leaves.empty());
  // A subscription already undone counts nothing again: the group stays joined for the second.
  manager_.Unsubscribe(*first);
  EXPECT_TRUE(receiver.leaves.empty());
  manager_.Unsubscribe(*second);
  // The users of eth0 went from 2 to 1 with the first undo, stayed at 1 with the repeated one and
  // reached 0 here. Had the repeat been counted, the group would have been left while the second
  // stream still needed it.
  EXPECT_EQ(receiver.leaves, std::vector<std::string>{"239.1.1.1@eth0"});
  manager_.Unsubscribe(*other);

  // An IPv6 group is joined, and left, on the interface as the stream names it,
  // whatever IPv4 text the caller found for it (none for an IPv6-only one).
  auto v6_source = RegistrySource("ff15::1", 5006);
  v6_source.destination_interface_address = "fd00::1";
  const auto v6_key = StreamKey::Ipv6(udp_test::V6("ff15::1"), 5006);
  // The caller's interface text is empty, so the fd00::1 seen in the join below can only have come
  // from destination_interface_address.
  const auto v6 = Subscribe(v6_source, v6_key, std::make_shared<FakeReceiveStream>(), "ff15::1", "");
  ASSERT_TRUE(v6);
  EXPECT_EQ(receivers_.back()->joins, std::vector<std::string>{"ff15::1@fd00::1"});
  manager_.Unsubscribe(*v6);
  EXPECT_EQ(receivers_.back()->leaves, std::vector<std::string>{"ff15::1@fd00::1"});

  // One interface named by its name and by an address of it, or one group
  // spelt two ways, is one membership of the port's socket (a second join of
  // it fails): joined once, and left once, with the texts it was joined with.
  const auto loopback_key = StreamKey::Ipv4(udp_test::V4("239.1.1.5"), 5008);
  const auto by_name = Subscribe(RegistrySource("239.1.1.5", 5008), loopback_key,
                                 std::make_shared<FakeReceiveStream>(), "239.1.1.5", "lo");
  const auto by_address = Subscribe(RegistrySource("239.1.1.5", 5008), loopback_key,
                                    std::make_shared<FakeReceiveStream>(), "239.1.1.5", "127.0.0.1");
  auto v6_spelt = RegistrySource("ff15::2", 5010);
  const auto spelt_key = StreamKey::Ipv6(udp_test::V6("ff15::2"), 5010);
  const auto lower = Subscribe(v6_spelt, spelt_key, std::make_shared<FakeReceiveStream>(), "ff15::2", "");
  // "FF15:0::2" and "ff15::2" are the same 128-bit address, so comparing groups as text would take
  // them for two memberships.
  const auto upper = Subscribe(v6_spelt, spelt_key, std::make_shared<FakeReceiveStream>(), "FF15:0::2", "");
  ASSERT_TRUE(by_name && by_address && lower && upper);
  // Port 5008 was opened just before port 5010, so its receiver is next to last. Another port
  // opened in between would break this lookup.
  const auto loopback_receiver = receivers_[receivers_.size() - 2];
  const auto spelt_receiver = receivers_.back();
  EXPECT_EQ(loopback_receiver->joins, std::vector<std::string>{"239.1.1.5@lo"});
  EXPECT_EQ(spelt_receiver->joins, std::vector<std::string>{"ff15::2@"});
  manager_.Unsubscribe(*by_name);
  manager_.Unsubscribe(*upper);
  EXPECT_TRUE(loopback_receiver->leaves.empty());
  EXPECT_TRUE(spelt_receiver->leaves.empty());
  manager_.Unsubscribe(*by_address);
  manager_.Unsubscribe(*lower);
  EXPECT_EQ(loopback_receiver->leaves, std::vector<std::string>{"239.1.1.5@lo"});
  EXPECT_EQ(spelt_receiver->leaves, std::vector<std::string>{"ff15::2@"});

  // A failed join on a port this call opened leaves no port; on an open port the port stays.
  receivers_.clear();
  // A second registry that shares the fixture's list and log. The flag has to be set before the
  // factory returns, because the join follows within the same Subscribe call that creates the
  // receiver.
  SocketManager refusing([this](std::int32_t) {
    receivers_.push_back(std::make_shared<RecordingReceiver>());
    receivers_.back()->refuse_join = true;
    return receivers_.back();
  });
  // Address, key and port stay the same from call to call; the group alone decides whether a join
  // is attempted.
  auto subscribe = [&](const std::string& group) {
    return refusing.Subscribe(RegistrySource("239.2.2.2", 7000), key, std::make_shared<FakeReceiveStream>(), group, "", 8,
                              settings_, "InboundStreamManager", orvex::TrafficClass::Audio);
  };
  EXPECT_FALSE(subscribe("239.2.2.2"));
  EXPECT_FALSE(refusing.OpenProtocol(7000));
  EXPECT_TRUE(log_.any("InboundStreamManager: failed to join multicast 239.2.2.2 on interface default"));
  // With no group there is no join to fail, so the port opens even on a receiver that refuses
  // joins. The failed join after it then meets a port that another stream still uses and must not
  // close it.
  ASSERT_TRUE(subscribe(""));
  EXPECT_FALSE(subscribe("239.2.2.2"));
  EXPECT_EQ(refusing.OpenProtocol(7000), 1);
}

TEST_F(SocketManagerTest, FanoutCombinesSenderFiltersAndReRegistersOnChange) {
  // The three streams share one key, so the receiver sees a single fan-out that has to speak for
  // all their sender filters.
  const auto key = StreamKey::Ipv4(udp_test::V4("239.3.3.3"), 5004);
  ASSERT_TRUE(Subscribe(RegistrySource("239.3.3.3", 5004), key, std::make_shared<FakeReceiveStream>(0, "fd00::1")));
  auto& receiver = *receivers_[0];
  EXPECT_EQ(receiver.registrations, 1);
  ASSERT_TRUE(Subscribe(RegistrySource("239.3.3.3", 5004), key, std::make_shared<FakeReceiveStream>(0, "fd00::1")));
  EXPECT_EQ(receiver.registrations, 1) << "same combined address: not registered again";
  ASSERT_TRUE(Subscribe(RegistrySource("239.3.3.3", 5004), key, std::make_shared<FakeReceiveStream>(7, "fd00::2")));
  // The first two streams agree on fd00::1, the third asks for fd00::2. That changes the combined
  // address, and the registry passes the change on by registering the key a second time.
  EXPECT_EQ(receiver.registrations, 2);
  EXPECT_TRUE(log_.any("is also received by another stream with a different multicast_sender_ip"));
  // The registered object is the registry's fan-out, not one of the three subscribed streams.
  // Where their filters disagree it reports 0 and an empty address, since narrowing to one
  // stream's sender would keep packets from the others.
  const auto& fanout = receiver.streams.at(key);
  EXPECT_EQ(fanout->GetMulticastSenderFilter(), 0u);
  EXPECT_EQ(fanout->GetMulticastSenderAddress(), "");
  // SourceCount counts keys, not streams: three subscriptions to one key are one source.
  EXPECT_EQ(manager_.SourceCount(5004), 1u);
}

TEST_F(SocketManagerTest, SealedPacketsReachOnlyTheSecuredStreamOfAKey) {
  // Both streams use the same key, so the sender's address cannot separate them; what decides is
  // whether a packet opens with the secured stream's key.
  const auto key = StreamKey::Ipv4(udp_test::V4("10.0.0.9"), 5004);
  auto clear_stream = std::make_shared<FakeReceiveStream>();
  auto sealed_stream = std::make_shared<FakeReceiveStream>();
  const auto clear_sub = Subscribe(RegistrySource("10.0.0.9", 5004), key, clear_stream);
  const auto sealed_sub = Subscribe(WithStreamKey(RegistrySource("10.0.0.9", 5004), kSharedKey), key, sealed_stream);
  ASSERT_TRUE(clear_sub && sealed_sub);
  EXPECT_EQ(manager_.SourceCount(5004), 1u);
  // The fan-out is taken from the receiver so that the test can feed it packets directly, in the
  // place of a socket.
  auto fanout = receivers_[0]->streams.at(key);

  // A sender with the same key seals one packet; a clear packet follows.
  RemoteAddressConfig sending = WithStreamKey(RegistrySource("10.0.0.9", 5004), kSharedKey);
  auto leg = LegSecurity::Create(sending, LegSecurity::Direction::Outbound, "to", nullptr, 1);
  const auto clear = udp_test::Packet(1, 1, 300);
  // Sealing adds 28 bytes to the packet, so the 300 clear bytes need room for 328, which is also
  // the length Seal must return.
  std::vector<std::uint8_t> sealed(clear.size() + 28);
  ASSERT_EQ(leg->cipher().Seal(clear.data(), clear.size(), sealed.data(), sealed.size()), 328u);
  fanout->ProcessPacket(sealed.data(), static_cast<std::uint32_t>(sealed.size()));
  auto plain = udp_test::Packet(2, 2, 200);
  fanout->ProcessPacket(plain.data(), static_cast<std::uint32_t>(plain.size()));

  ASSERT_EQ(sealed_stream->packets().size(), 1u);
  // The secured stream receives the opened packet, equal to the 300 bytes from before sealing and
  // not the 328 that arrived.
  EXPECT_EQ(sealed_stream->packets()[0], clear);
  ASSERT_EQ(clear_stream->packets().size(), 1u) << "the sealed bytes never reach the clear stream";
  EXPECT_EQ(clear_stream->packets()[0], udp_test::Packet(2, 2, 200));

  // The overload that takes the subscription is needed here: both streams have the same port and
  // key, so those two alone could not say whose encryption status is wanted.
  const auto status = manager_.GetLiveStatus(*sealed_sub);
  EXPECT_EQ(status.encryption, 1);
  EXPECT_TRUE(status.encryption_keyed);
  EXPECT_EQ(status.packets_undecryptable, 1u);  // the clear packet, from the sealed leg's view
  // The clear stream of the key shows no encryption of its own.
  const auto clear_status = manager_.GetLiveStatus(*clear_sub);
  EXPECT_EQ(clear_status.encryption, 0);
  EXPECT_EQ(clear_status.packets_undecryptable, 0u);
}

TEST_F(SocketManagerTest, DroppedSubscriptionStaysRegistered) {
  const auto key = StreamKey::Ipv4(5, 5004);
  {
    // The subscription is a plain record whose destructor undoes nothing. Whoever holds it must
    // pass it to Unsubscribe, or the key and its port stay open, as the end of this scope shows.
    auto subscription = Subscribe(RegistrySource("10.0.0.5", 5004), key, std::make_shared<FakeReceiveStream>());
    ASSERT_TRUE(subscription);
  }
  EXPECT_EQ(manager_.SourceCount(5004), 1u);
  EXPECT_EQ(receivers_[0]->stops, 0);
}

// Two streams of one AVB stream id, the AAF listener of a link in a namespace:
// undoing one subscription a second time leaves the other registered, with
// the listener's status.
TEST(SocketManagerAvbTest, AnAvbSubscriptionUndoneTwiceLeavesTheOtherOfItsKey) {
  NetworkNamespacePair namespaces;
  if (!namespaces.Available()) GTEST_SKIP() << "AVB registry test skipped: " << namespaces.WhyNot();
  constexpr std::uint64_t kStreamId = 0x0200000000020007;
  // The port is left at its default, and the status queries below pass the same config.port. The
  // AVB stream is chosen by media_transport and the stream id, while the key is an arbitrary value
  // that both subscriptions share.
  RemoteAddressConfig config;
  config.media_transport = 1;
  config.avb_settings.interface_name = NetworkNamespacePair::kLinkB;
  config.avb_settings.stream_id = kStreamId;
  config.avb_settings.reservation_enabled = false;
  config.avb_settings.destination_mac = orvex::avb::DefaultDestinationMac(kStreamId);
  const StreamKey key = StreamKey::Ipv4(0x0A0B0C0D, 7);
  const auto settings = RegistrySettings();
  SocketManager manager;
  // Must come before the subscriptions: the link's interface exists in this namespace, and a
  // socket belongs to the namespace it was created in.
  ASSERT_TRUE(namespaces.EnterB());
  const auto first = manager.Subscribe(config, key, std::make_shared<FakeReceiveStream>(), {}, {}, 8, settings,
                                       "InboundStreamManager", orvex::TrafficClass::Audio);
  // Subscribed under another owner's name, so the sharing is shown not to depend on who asks.
  const auto second = manager.Subscribe(config, key, std::make_shared<FakeReceiveStream>(), {}, {}, 8, settings,
                                        "PacketForwardingStreamManager", orvex::TrafficClass::Audio);
  // The listener's sockets stay in the namespace where they were opened, so the thread can go back
  // now. It does so before the assertion, which returns from the test when it fails.
  namespaces.Leave();
  ASSERT_TRUE(first && second);
  // This counts the subscriptions behind the key, where SourceCount would count keys.
  EXPECT_EQ(manager.GetLiveStatus(config.port, key).streams_sharing_port, 2u);

  manager.Unsubscribe(*first);
  manager.Unsubscribe(*first);
  const auto status = manager.GetLiveStatus(config.port, key);
  // One of two subscriptions is left. If the second undo had been counted, the number would have
  // reached 0 and the listener would have been stopped, giving "not running" here.
  EXPECT_EQ(status.status, orvex::kStatusListening);
  EXPECT_EQ(status.streams_sharing_port, 1u);
  manager.Unsubscribe(*second);
  EXPECT_EQ(manager.GetLiveStatus(config.port, key).status, orvex::kStatusNotRunning);
}

// Two engines' worth of transports on loopback: outbound streams sealed with a
// pre-shared key, received through the process-wide registry.
TEST(SocketManagerEndToEnd, SealedStreamsFromThreeSourcesShareOnePort) {
  orvex::testing::CapturingLogSink log;
  auto settings = RegistrySettings();
  const int port = udp_test::FreePort();
  // The instance outlives this test, so each subscription made on it has to be undone at the end
  // or the port would stay open for the tests that follow.
  auto& registry = SocketManager::Instance();

  // Keeps each stream beside its subscription, so the packets can be read back per source. The
  // initializer runs for each element of the vector, which gives every source a stream of its own.
  struct Receiving {
    std::shared_ptr<FakeReceiveStream> stream = std::make_shared<FakeReceiveStream>();
    std::optional<SocketManager::Subscription> subscription;
  };
  const std::vector<std::string> sources = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  std::vector<Receiving> receiving(sources.size());
  for (std::size_t i = 0; i < sources.size(); ++i) {
    receiving[i].subscription =
        registry.Subscribe(WithStreamKey(RegistrySource(sources[i], port), kSharedKey), StreamKey::Ipv4(udp_test::V4(sources[i].c_str()), port),
                           receiving[i].stream, "", "", 8, settings, "InboundStreamManager", orvex::TrafficClass::Audio);
    ASSERT_TRUE(receiving[i].subscription) << sources[i];
  }
  EXPECT_EQ(registry.SourceCount(port), 3u);
  EXPECT_EQ(log.matching("SocketManager: started ").size(), 1u);

  std::vector<std::unique_ptr<MultiDestinationTransport>> senders;
  for (const auto& source : sources) {
    // All three senders aim at the same address and port and differ only in the source address,
    // the third argument. That is what the registry has to tell them apart by.
    RemoteAddressConfig destination = WithStreamKey(udp_test::Destination("127.0.0.1", port, source), kSharedKey);
    senders.push_back(std::make_unique<MultiDestinationTransport>(std::vector<RemoteAddressConfig>{destination}, settings,
                                                                  OutputMediaFormat{48000, 2, 3, 48, 100},
                                                                  orvex::TrafficClass::Audio));
    EXPECT_NE(senders.back()->GetDescription().find("(AES-256)"), std::string::npos);
  }
  constexpr std::uint32_t kPackets = 50;
  // The senders take turns packet by packet, so the shared port sees the three sources mixed
  // instead of one finished stream after another.
  for (std::uint32_t n = 0; n < kPackets; ++n)
    for (std::size_t i = 0; i < senders.size(); ++i) {
      // The sender's index goes into the packet's content, so a packet delivered to the wrong
      // source's stream fails the comparison below even if its number fits.
      const auto packet = udp_test::Packet(static_cast<std::uint8_t>(i), n);
      // The timestamp advances by 48 per packet, the same 48 as in the format above: packet 0
      // carries 0 and packet 49 carries 2352.
      ASSERT_TRUE(senders[i]->SendAudio(packet.data(), packet.size(), n * 48, static_cast<std::uint16_t>(n)));
    }
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Delivery goes on apart from the sending loop, so the test waits for all 50 packets before
    // indexing them; a shorter list would be read past its end.
    ASSERT_TRUE(receiving[i].stream->WaitForPackets(kPackets)) << sources[i];
    const auto packets = receiving[i].stream->packets();
    for (std::uint32_t n = 0; n < kPackets; ++n)
      EXPECT_EQ(packets[n], udp_test::Packet(static_cast<std::uint8_t>(i), n)) << "audio intact";
    const auto status = registry.GetLiveStatus(*receiving[i].subscription);
    EXPECT_EQ(status.encryption, 1);
    EXPECT_EQ(status.packets_undecryptable, 0u);
  }
  // The port closes with the last of the three keys, which the check after this loop confirms.
  for (auto& r : receiving) registry.Unsubscribe(*r.subscription);
  EXPECT_FALSE(registry.OpenProtocol(port));
}

// The registry's own receivers for TCP, TLS and DTLS: a TCP address with the
// connect role makes a receiver that connects out to the sender's address.
TEST(SocketManagerReceiversTest, TcpTlsAndDtlsPortsGetTheirReceivers) {
  orvex::testing::CapturingLogSink log;
  SocketManager manager;
  const auto settings = RegistrySettings();
  auto subscribe = [&](const RemoteAddressConfig& config) {
    return SubscribeFrom(manager, settings, config, "127.0.0.1");
  };
  // The free port is sought with the socket type the transport uses, a stream socket for TCP and
  // TLS and a datagram socket for DTLS, because TCP and UDP ports are taken independently of each
  // other.
  const int listen_port = orvex::testing::FreePort(SOCK_STREAM);
  const auto listening = subscribe(RegistrySource("127.0.0.1", listen_port, 2));
  ASSERT_TRUE(listening);
  EXPECT_TRUE(log.any("SocketManager: started TCP port " + std::to_string(listen_port)));
  EXPECT_EQ(manager.GetLiveStatus(listen_port, listening->key).status, orvex::kStatusListening);

  auto connect_role = RegistrySource("127.0.0.1", orvex::testing::FreePort(SOCK_STREAM), 2);
  connect_role.tcp_role = 1;
  // No listener is set up on the target port. Subscribing in the connect role succeeds all the
  // same, since the receiver starts its attempts without waiting for a peer.
  const auto connecting = subscribe(connect_role);
  ASSERT_TRUE(connecting);
  EXPECT_TRUE(log.any("TcpInboundTransport: Connect mode started, will connect to 127.0.0.1:" +
                      std::to_string(connect_role.port)));
  manager.Unsubscribe(*connecting);
  manager.Unsubscribe(*listening);

  // Without the engine's certificate TLS and DTLS ports cannot open, and say why.
  EXPECT_FALSE(subscribe(RegistrySource("127.0.0.1", orvex::testing::FreePort(SOCK_STREAM), 3)));
  EXPECT_FALSE(subscribe(RegistrySource("127.0.0.1", orvex::testing::FreePort(SOCK_DGRAM), 4)));
  // Two refused subscriptions give four matching entries, so this count also changes if a layer
  // starts or stops reporting the reason.
  EXPECT_EQ(log.matching("certificate_file and private_key_file must be set in [certificates] section").size(), 4u);
}

// A TCP port has one receiver in one role: a second stream on it shares that
// receiver only in the same role, and one that connects out only towards the
// same sender (the receiver connects to one target; a stream towards another
// would show "connecting" while nothing ever connects for it).
TEST(SocketManagerReceiversTest, TcpPortsAreSharedOnlyInOneRoleAndTowardsOneSender) {
  orvex::testing::CapturingLogSink log;
  SocketManager manager;
  const auto settings = RegistrySettings();
  auto subscribe = [&](const RemoteAddressConfig& config, const char* sender) {
    return SubscribeFrom(manager, settings, config, sender);
  };
  const int port = orvex::testing::FreePort(SOCK_STREAM);
  auto connect_role = RegistrySource("127.0.0.1", port, 2);
  connect_role.tcp_role = 1;
  const auto first = subscribe(connect_role, "127.0.0.1");
  ASSERT_TRUE(first);
  // Sender and port are the same as before, so this adds a second subscription to an existing key.
  // That is why SourceCount still reads 1 further down.
  const auto again = subscribe(connect_role, "127.0.0.1");  // the same sender again: shared
  ASSERT_TRUE(again);
  auto elsewhere = connect_role;
  elsewhere.ip_address = "127.0.0.2";
  // The new sender has a key of its own, which would be welcome on a listening port. Here it is
  // refused because the port's receiver already has its one target.
  EXPECT_FALSE(subscribe(elsewhere, "127.0.0.2"));
  EXPECT_TRUE(log.any("InboundStreamManager: port " + std::to_string(port) +
                      " already connects out to 127.0.0.1 for TCP; it cannot also connect to 127.0.0.2. Use a "
                      "different port for each TCP sender this core connects to"));
  // tcp_role is not set, which for TCP means listening, so this address conflicts with the
  // connecting receiver whatever its sender.
  auto listen_role = RegistrySource("127.0.0.3", port, 2);
  EXPECT_FALSE(subscribe(listen_role, "127.0.0.3"));
  EXPECT_TRUE(log.any("InboundStreamManager: port " + std::to_string(port) +
                      " already connects out for TCP; a stream that needs a TCP listener must use a different port"));
  EXPECT_EQ(manager.SourceCount(port), 1u);
  manager.Unsubscribe(*again);
  manager.Unsubscribe(*first);

  const int listen_port = orvex::testing::FreePort(SOCK_STREAM);
  // Changing the port in the config is enough to reuse it, because SubscribeFrom builds the key
  // from that same field.
  listen_role.port = listen_port;
  const auto listening = subscribe(listen_role, "127.0.0.3");
  ASSERT_TRUE(listening);
  auto other_listener = RegistrySource("127.0.0.4", listen_port, 2);
  other_listener.tcp_role = 2;  // listen role named: the same as none here
  const auto shared = subscribe(other_listener, "127.0.0.4");
  ASSERT_TRUE(shared);
  auto connect_there = RegistrySource("127.0.0.1", listen_port, 2);
  connect_there.tcp_role = 1;
  // The role alone causes this refusal: the listener on the port accepted a second sender just
  // before, but it cannot also connect out.
  EXPECT_FALSE(subscribe(connect_there, "127.0.0.1"));
  EXPECT_TRUE(log.any("InboundStreamManager: port " + std::to_string(listen_port) +
                      " is already a TCP listener; a stream that connects out must use a different port"));
  manager.Unsubscribe(*shared);
  manager.Unsubscribe(*listening);
}

// SRT ports get the SRT receiver in the address's role; a second stream on the
// port joins it only in the same role, and a caller only towards the same sender.
TEST(SocketManagerReceiversTest, SrtPortsGetTheSrtReceiverAndShareItByItsRule) {
  orvex::testing::CapturingLogSink log;
  SocketManager manager;
  const auto settings = RegistrySettings();
  auto subscribe = [&](const RemoteAddressConfig& config, const char* sender) {
    return SubscribeFrom(manager, settings, config, sender);
  };
  // SRT runs over UDP, so the free port is sought with a datagram socket.
  const int listen_port = orvex::testing::FreePort(SOCK_DGRAM);
  // A listener need not name its sender, so the address is empty; the keys come from the sender
  // given to subscribe.
  auto listener = RegistrySource("", listen_port, 6);
  listener.tcp_role = 2;
  const auto first = subscribe(listener, "127.0.0.1");
  ASSERT_TRUE(first);
  EXPECT_TRUE(log.any("SocketManager: started SRT port " + std::to_string(listen_port)));
  EXPECT_EQ(manager.GetLiveStatus(listen_port, first->key).status, orvex::kStatusListening);
  auto second_listener = listener;
  second_listener.srt_settings.latency_ms = 300;
  // A different latency does not keep the stream off the port. The registry accepts it and logs
  // that its settings differ from those of the stream that opened the port.
  const auto second = subscribe(second_listener, "127.0.0.2");
  ASSERT_TRUE(second);
  EXPECT_TRUE(log.any("has different srt_settings from the stream that opened the port"));
  EXPECT_EQ(manager.SourceCount(listen_port), 2u);
  auto caller_there = RegistrySource("127.0.0.1", listen_port, 6);
  caller_there.tcp_role = 1;
  EXPECT_FALSE(subscribe(caller_there, "127.0.0.1"));
  EXPECT_TRUE(log.any("is already an SRT listener; a stream that needs an SRT caller must use a different port"));
  manager.Unsubscribe(*second);
  manager.Unsubscribe(*first);

  auto caller = RegistrySource("127.0.0.1", orvex::testing::FreePort(SOCK_DGRAM), 6);
  caller.tcp_role = 1;
  const auto calling = subscribe(caller, "127.0.0.1");
  ASSERT_TRUE(calling);
  EXPECT_TRUE(log.any("SrtInboundTransport: Connect mode started, will connect to 127.0.0.1:" +
                      std::to_string(caller.port)));
  // Nothing answers on the target port, so the caller stays in "connecting", where the listener
  // above reported "listening" as soon as it was open.
  EXPECT_EQ(manager.GetLiveStatus(caller.port, calling->key).status, orvex::kStatusConnecting);
  auto elsewhere = caller;
  elsewhere.ip_address = "127.0.0.2";
  EXPECT_FALSE(subscribe(elsewhere, "127.0.0.2"));
  EXPECT_TRUE(log.any("Use a different port for each SRT caller"));
  manager.Unsubscribe(*calling);

  // The copy needs a fresh port and is otherwise the listener that was accepted above, so the
  // single FEC column, between the allowed 0 and 2, is what gets it refused.
  auto bad_fec = listener;
  bad_fec.port = orvex::testing::FreePort(SOCK_DGRAM);
  bad_fec.srt_settings.fec.cols = 1;
  EXPECT_FALSE(subscribe(bad_fec, "127.0.0.1"));
  // The copied listener has an empty address, so the message shows nothing between "from " and the
  // colon before the port.
  EXPECT_TRUE(log.any("SRT input from :" + std::to_string(bad_fec.port) +
                      " not created: srt_settings.fec.cols must be 0 (off) or at least 2, got 1"));
}

}  // namespace
