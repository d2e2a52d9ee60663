// The inbound stream manager: refusals with their log lines, sessions and
// redundant legs, sealed legs, and its subscriptions with the port registry.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/AudioChannelManager.h"
#include "config/EngineConfigs.h"
#include "inbound/InboundStream.h"
#include "inbound/InboundStreamManager.h"
#include "stream_security/LegSecurity.h"
#include "stream_security/LegSecurityRegistry.h"
#include "net/ports/SocketManager.h"
#include "support/CapturingLogSink.h"
#include "support/FreePort.h"
#include "support/NameLookupsHook.h"
#include "support/WaitUntil.h"

namespace inbound_stream_manager_test {

class InboundStreamManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto settings = orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                   orvex::WebPanelConfigData::defaults(),
                                                   orvex::IntrameshConfigData::defaults());
    ASSERT_TRUE(settings);
    pool_ = std::make_shared<AudioChannelManager>(nullptr);
    manager_ = std::make_unique<InboundStreamManager>(*settings, nullptr, pool_);
    port_ = orvex::testing::FreePort(SOCK_DGRAM);
  }

  InboundAudioStreamConfig Config(std::uint32_t session, const std::string& address, std::int32_t channels = 2) const {
    InboundAudioStreamConfig c;
    c.session_id = session;
    c.source_address.ip_address = address;
    c.source_address.port = port_;
    c.source_address.transport_protocol = 1;
    c.number_of_channels = channels;
    c.sample_rate = 48000;
    c.packet_time = 3;
    c.audio_format = 4;
    return c;
  }

  bool Logged(const std::string& text) const {
    const auto m = log_.messages();
    return std::any_of(m.begin(), m.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
  }

  orvex::testing::CapturingLogSink log_;
  std::shared_ptr<AudioChannelManager> pool_;
  std::unique_ptr<InboundStreamManager> manager_;
  int port_ = 0;
};

TEST_F(InboundStreamManagerTest, RefusalsNameTheirReason) {
  ASSERT_TRUE(manager_->StartInboundStream(Config(1, "127.0.0.1")));
  struct Case {
    const char* what;
    InboundAudioStreamConfig config;
    const char* line;
  };
  auto same_key = Config(2, "127.0.0.1");
  auto same_session = Config(1, "127.0.0.2");
  auto other_format = Config(1, "127.0.0.3");
  other_format.redundant_leg = true;
  other_format.packet_time = 4;
  auto bad_rate = Config(3, "127.0.0.4");
  bad_rate.sample_rate = 1000;
  auto unresolved = Config(4, "no-such-host.invalid");
  auto bad_interface = Config(5, "239.69.30.1");
  bad_interface.source_address.destination_interface_address = "no-such-interface";
  auto bad_key = Config(6, "127.0.0.5");
  bad_key.source_address.security.method = 1;
  bad_key.source_address.security.key = "not-a-key";
  const auto no_channels = Config(7, "127.0.0.7", 0);
  auto no_protocol = Config(10, "127.0.0.6");
  no_protocol.source_address.transport_protocol = 0;
  no_protocol.source_address.port = orvex::testing::FreePort(SOCK_DGRAM);
  for (const Case& c : {Case{"same key", same_key, "refusing inbound stream 2, an inbound stream already receives from 127.0.0.1:"},
                        Case{"same session", same_session, "which is already in use by the stream on port"},
                        Case{"other format", other_format, "doesn't match the format of its leg on port"},
                        Case{"bad rate", bad_rate, "refusing inbound stream 3, sample rate 1000 Hz is outside"},
                        Case{"unresolved", unresolved, "refusing inbound stream 4, source address 'no-such-host.invalid' "},
                        Case{"bad interface", bad_interface, "refusing inbound stream 5, destination_interface_address 'no-such-interface' isn't an interface"},
                        Case{"bad key", bad_key, "refusing inbound stream 6, source security.key is not a 256-bit key"},
                        Case{"no channels", no_channels, "refusing inbound stream 7, an inbound stream needs at least one channel"},
                        Case{"no protocol", no_protocol, "InboundStreamManager: unsupported transport protocol 0 on port"}}) {
    EXPECT_FALSE(manager_->StartInboundStream(c.config)) << c.what;
    EXPECT_TRUE(Logged(c.line)) << c.what;
  }
  EXPECT_EQ(manager_->GetInboundStreams().size(), 1u);
  EXPECT_EQ(pool_->GetUsedRemoteChannelCount(), 2u);
}

TEST_F(InboundStreamManagerTest, ARedundantLegSharesTheChannelsUntilTheLastLegStops) {
  auto first = Config(7, "127.0.0.1");
  auto second = Config(7, "127.0.0.2");
  second.redundant_leg = true;
  ASSERT_TRUE(manager_->StartInboundStream(first));
  ASSERT_TRUE(manager_->StartInboundStream(second));
  EXPECT_EQ(pool_->GetUsedRemoteChannelCount(), 2u);
  {
    const auto streams = manager_->GetInboundStreams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams.begin()->second->channel_set(), std::next(streams.begin())->second->channel_set());
  }
  EXPECT_FALSE(manager_->StopInboundStream("127.0.0.9", static_cast<unsigned>(port_)));
  EXPECT_TRUE(manager_->StopInboundStream("127.0.0.1", static_cast<unsigned>(port_)));
  EXPECT_EQ(pool_->GetUsedRemoteChannelCount(), 2u);
  EXPECT_TRUE(manager_->StopInboundStream("127.0.0.2", static_cast<unsigned>(port_)));
  EXPECT_EQ(pool_->GetUsedRemoteChannelCount(), 0u);
}

// Legs start in any order (a stored configuration lists them by session and
// source): a leg marked redundant first, then the unmarked one, share the
// channels; a second unmarked leg is still refused.
TEST_F(InboundStreamManagerTest, TheUnmarkedLegJoinsRedundantLegsThatStartedFirst) {
  auto redundant = Config(8, "127.0.0.1");
  redundant.redundant_leg = true;
  ASSERT_TRUE(manager_->StartInboundStream(redundant));
  ASSERT_TRUE(manager_->StartInboundStream(Config(8, "127.0.0.2")));
  EXPECT_EQ(pool_->GetUsedRemoteChannelCount(), 2u);
  const auto streams = manager_->GetInboundStreams();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams.begin()->second->channel_set(), std::next(streams.begin())->second->channel_set());
  EXPECT_FALSE(manager_->StartInboundStream(Config(8, "127.0.0.3")));
  EXPECT_TRUE(Logged("Attempted to add an inbound stream with session id 8, which is already in use"));
  auto other_format = Config(9, "127.0.0.4");
  other_format.redundant_leg = true;
  ASSERT_TRUE(manager_->StartInboundStream(other_format));
  auto unmarked = Config(9, "127.0.0.5");
  unmarked.packet_time = 4;
  EXPECT_FALSE(manager_->StartInboundStream(unmarked));
  EXPECT_TRUE(Logged("Redundant leg of inbound session 9 doesn't match the format of its leg on port"));
}

// A source given by name is stopped by that name even when the name no longer
// resolves (or resolves elsewhere): its port and channels are given back.
TEST_F(InboundStreamManagerTest, ASourceGivenByNameStopsByThatNameWhenItNoLongerResolves) {
  ASSERT_TRUE(manager_->StartInboundStream(Config(9, "localhost")));
  ASSERT_TRUE(orvex::SocketManager::Instance().OpenProtocol(port_));
  orvex::testing::NameLookups::Watch("localhost", /*refuse*/ true);
  const bool stopped = manager_->StopInboundStream("localhost", static_cast<unsigned>(port_));
  orvex::testing::NameLookups::Watch("localhost", /*refuse*/ false);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(manager_->GetInboundStreams().empty());
  EXPECT_FALSE(orvex::SocketManager::Instance().OpenProtocol(port_));
  EXPECT_EQ(pool_->GetUsedRemoteChannelCount(), 0u);
}

// The name moved to the address of another source, given as that address: a
// stop by the name stops the stream started by the name, and one by the
// address the other.
TEST_F(InboundStreamManagerTest, AStopByANameThatMovedStopsTheStreamOfThatName) {
  using orvex::testing::NameLookups;
  ASSERT_TRUE(manager_->StartInboundStream(Config(51, "localhost")));
  NameLookups::Watch("localhost");
  NameLookups::Answer("localhost", "127.0.0.2");
  ASSERT_TRUE(manager_->StartInboundStream(Config(52, "127.0.0.2")));
  EXPECT_TRUE(manager_->StopInboundStream("localhost", static_cast<unsigned>(port_)));
  std::vector<std::uint32_t> left;
  for (const auto& [key, stream] : manager_->GetInboundStreams()) left.push_back(stream->session_id());
  EXPECT_EQ(left, std::vector<std::uint32_t>{52}) << "the stop by the name took the stream of the address it gives now";
  EXPECT_TRUE(manager_->StopInboundStream("127.0.0.2", static_cast<unsigned>(port_)));
  EXPECT_TRUE(manager_->GetInboundStreams().empty());
}

// A multicast stream whose sender is given by name, started from a network
// namespace of its own (only loopback, which carries the group): the name
// server answers the lookups that judge the sender, then is slow. The
// subscription looked the sender up again under the manager's lock, and every
// other start waited on it.
TEST_F(InboundStreamManagerTest, AMulticastSenderGivenByNameIsLookedUpOnlyBeforeTheLock) {
  using orvex::testing::NameLookups;
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const std::string name = "localhost";
  NameLookups::Watch(name);
  // The lookups the start makes before the lock: two judging the sender, one
  // for the stream.
  NameLookups::HoldAfter(name, 3);
  auto group = Config(33, "239.255.71.3");
  group.source_address.multicast_sender_ip = name;
  group.source_address.destination_interface_address = "lo";
  std::atomic<bool> named_done{false}, named_started{false}, isolated{false};
  std::thread starting([&] {
    isolated = unshare(CLONE_NEWNET) == 0 &&
               std::system("ip link set lo up multicast on && ip route add 224.0.0.0/4 dev lo") == 0;
    if (isolated) named_started = manager_->StartInboundStream(group);
    named_done = true;
  });
  const bool settled =
      orvex::testing::WaitUntil([&] { return named_done.load() || NameLookups::Of(name).size() >= 4; });
  std::atomic<bool> literal_done{false}, literal_started{false};
  std::thread other([&] {
    literal_started = manager_->StartInboundStream(Config(34, "127.0.0.2"));
    literal_done = true;
  });
  const bool other_went_on = orvex::testing::WaitUntil([&] { return literal_done.load(); }, std::chrono::seconds(1));
  NameLookups::Release(name);
  other.join();
  starting.join();
  ASSERT_TRUE(isolated) << "could not make the namespace";
  EXPECT_TRUE(settled);
  EXPECT_TRUE(other_went_on) << "another start waited on a lookup of the sender made under the manager's lock";
  EXPECT_TRUE(named_started);
  EXPECT_TRUE(literal_started);
  manager_->TeardownAllInboundStreams();
}

// A stream from a host name starts while the name server is slow to answer:
// the other streams' starts and listings go on meanwhile, and the named one
// starts once its name is answered.
TEST_F(InboundStreamManagerTest, AStartIsNotHeldUpByTheNameOfAnotherSource) {
  using orvex::testing::NameLookups;
  const std::string name = "localhost";
  NameLookups::Watch(name);
  NameLookups::Hold(name);
  std::atomic<bool> named_started{false};
  std::thread starting([&] { named_started = manager_->StartInboundStream(Config(21, name)); });
  if (!orvex::testing::WaitUntil([&] { return !NameLookups::Of(name).empty(); })) {
    NameLookups::Release(name);
    starting.join();
    FAIL() << "the name was never looked up";
  }
  // The name is being looked up; another source starts and is listed now.
  const bool literal_started = manager_->StartInboundStream(Config(22, "127.0.0.2"));
  const std::size_t listed = manager_->GetInboundStreams().size();
  NameLookups::Release(name);
  starting.join();
  EXPECT_TRUE(literal_started);
  EXPECT_EQ(listed, 1u);
  EXPECT_TRUE(named_started) << "the start from a name waited out its lookup under the manager's lock";
  EXPECT_EQ(manager_->GetInboundStreams().size(), 2u);
}

// The name server answers the start's lookup of its source, then is slow: the
// start looked the name up again while holding the manager's lock (building
// the stream), and every other start and listing waited on that answer.
TEST_F(InboundStreamManagerTest, ANamedStartLooksItsNameUpOnlyBeforeTheLock) {
  using orvex::testing::NameLookups;
  const std::string name = "localhost";
  NameLookups::Watch(name);
  NameLookups::HoldAfter(name, 1);
  std::atomic<bool> named_done{false}, named_started{false};
  std::thread starting([&] {
    named_started = manager_->StartInboundStream(Config(31, name));
    named_done = true;
  });
  // Until the start is done, or is looking the name up again.
  const bool settled =
      orvex::testing::WaitUntil([&] { return named_done.load() || NameLookups::Of(name).size() >= 2; });
  std::atomic<bool> literal_done{false}, literal_started{false};
  std::thread other([&] {
    literal_started = manager_->StartInboundStream(Config(32, "127.0.0.2"));
    literal_done = true;
  });
  const bool other_went_on = orvex::testing::WaitUntil([&] { return literal_done.load(); }, std::chrono::seconds(1));
  NameLookups::Release(name);
  other.join();
  starting.join();
  EXPECT_TRUE(settled);
  EXPECT_TRUE(other_went_on) << "another start waited on a lookup of the name made under the manager's lock";
  EXPECT_TRUE(named_started);
  EXPECT_TRUE(literal_started);
  EXPECT_EQ(manager_->GetInboundStreams().size(), 2u);
}

// A stream the engine opens for itself (a panel's talk, a mesh or scheduled
// receive) is marked as it is registered: a listing or configuration snapshot
// taken at any moment never finds it as a client's stream.
TEST_F(InboundStreamManagerTest, AStreamTheEngineOpensForItselfIsNeverSeenUnmarked) {
  std::atomic<bool> done{false};
  std::atomic<int> seen{0}, unmarked{0};
  // Two takers of snapshots, as the configuration and a listing are.
  std::vector<std::thread> snapshots;
  for (int t = 0; t < 2; ++t) snapshots.emplace_back([&] {
    while (!done.load()) {
      for (const auto& [key, stream] : manager_->GetInboundStreams()) {
        if (!stream || stream->session_id() != 5) continue;
        ++seen;
        if (!stream->infrastructure.load()) ++unmarked;
      }
    }
  });
  for (int i = 0; i < 1000; ++i) {
    const int before = seen.load();
    const bool started = manager_->StartInboundStream(Config(5, "127.0.0.1"), true);
    EXPECT_TRUE(started);
    if (!started) break;
    // Each stream is looked at before it stops, on a loaded host too.
    for (int wait = 0; wait < 1000 && seen.load() == before; ++wait)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_TRUE(manager_->StopInboundStream("127.0.0.1", static_cast<unsigned>(port_)));
  }
  done = true;
  for (std::thread& taker : snapshots) taker.join();
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(unmarked.load(), 0);
  ASSERT_TRUE(manager_->StartInboundStream(Config(6, "127.0.0.1")));
  for (const auto& [key, stream] : manager_->GetInboundStreams()) EXPECT_FALSE(stream->infrastructure.load());
}

TEST_F(InboundStreamManagerTest, ChannelsAreCheckedBeforeAnyReceiverIsTouched) {
  for (int i = 0; i < 249; ++i) ASSERT_NE(pool_->ClaimChannel(1000 + i, 0, 48000, 4, 3, 0), nullptr);
  EXPECT_FALSE(manager_->StartInboundStream(Config(8, "127.0.0.1", 8)));
  EXPECT_TRUE(Logged("refusing inbound stream 8, its 8 channels are more than the 7 inbound channels left unused"));
  EXPECT_TRUE(manager_->StartInboundStream(Config(8, "127.0.0.1", 7)));
}

// A stream may take the whole pool: its 256 channels, every one of them (over
// TCP, whose packets may be larger than a datagram's).
TEST_F(InboundStreamManagerTest, AStreamOfTheLargestChannelCountTakesTheWholePool) {
  auto whole = Config(11, "127.0.0.1", 256);
  whole.source_address.transport_protocol = 2;
  whole.source_address.tcp_role = 2;
  whole.packet_time = 1;
  whole.audio_format = 2;
  ASSERT_TRUE(manager_->StartInboundStream(whole));
  EXPECT_EQ(pool_->GetUnusedRemoteChannelCount(), 0u);
  AudioChannel* last = nullptr;
  EXPECT_TRUE(pool_->FindRemoteChannel(MakeEntityKey(11, kEntityTypeInboundChannel), 255, &last));
  EXPECT_TRUE(manager_->StopInboundStream("127.0.0.1", static_cast<unsigned>(port_)));
  EXPECT_EQ(pool_->GetUsedRemoteChannelCount(), 0u);
}

TEST_F(InboundStreamManagerTest, AMulticastSenderOnAUnicastSourceIsIgnored) {
  auto c = Config(9, "127.0.0.1");
  c.source_address.multicast_sender_ip = "127.0.0.7";
  EXPECT_TRUE(manager_->StartInboundStream(c));
  EXPECT_TRUE(Logged("multicast_sender_ip 127.0.0.7 ignored; it only applies to UDP multicast sources"));
}

// The streams are legs of one session of one channel, as the pool holds 256
// channels in all.
TEST_F(InboundStreamManagerTest, OnePortCarriesAtMost256Streams) {
  for (std::uint32_t i = 0; i < 256; ++i) {
    const std::string address = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    auto leg = Config(100, address, 1);
    leg.redundant_leg = i > 0;
    ASSERT_TRUE(manager_->StartInboundStream(leg)) << i;
  }
  auto over = Config(100, "127.2.0.1", 1);
  over.redundant_leg = true;
  EXPECT_FALSE(manager_->StartInboundStream(over));
  EXPECT_TRUE(Logged("has reached maximum number of registered streams (256)"));
  EXPECT_TRUE(manager_->TeardownAllInboundStreams());
  EXPECT_TRUE(manager_->GetInboundStreams().empty());
}

// Sealed legs are received through the registry's decrypting stage: a
// pre-shared key leg opens at once; an ML-KEM leg waits unkeyed for the key
// exchange. Each leg carries its stream's session id.
TEST_F(InboundStreamManagerTest, SealedLegsSubscribeWithTheirSessionsSecurity) {
  auto psk = Config(11, "127.0.0.1");
  psk.source_address.security.method = 1;
  psk.source_address.security.key = std::string(64, 'b');
  auto mlkem = Config(12, "127.0.0.2");
  mlkem.encryption_method = kEncryptionMlkem;
  ASSERT_TRUE(manager_->StartInboundStream(psk));
  ASSERT_TRUE(manager_->StartInboundStream(mlkem));
  struct Expected {
    const char* address;
    std::int32_t encryption;
    bool keyed;
    std::uint32_t session;
  };
  for (const Expected& e : {Expected{"127.0.0.1", 1, true, 11}, Expected{"127.0.0.2", 2, false, 12}}) {
    const auto status = manager_->GetLiveStatus(StreamKey::Ipv4(inet_addr(e.address), port_));
    EXPECT_EQ(status.encryption, e.encryption) << e.address;
    EXPECT_EQ(status.encryption_keyed, e.keyed) << e.address;
    bool found = false;
    for (const auto& leg : LegSecurityRegistry::Instance().Alive()) {
      if (leg->direction() == LegSecurity::Direction::Inbound && leg->port() == port_ &&
          leg->peer_address() == e.address) {
        EXPECT_EQ(leg->session_id(), e.session) << e.address;
        found = true;
      }
    }
    EXPECT_TRUE(found) << e.address;
  }
  EXPECT_EQ(orvex::SocketManager::Instance().SourceCount(port_), 2u);
  EXPECT_TRUE(manager_->TeardownAllInboundStreams());
  EXPECT_EQ(orvex::SocketManager::Instance().SourceCount(port_), 0u);
}

TEST(WithStreamEncryption, MlkemStreamsWithoutTheirOwnSettingsBecomeSameAdminLegs) {
  RemoteAddressConfig plain;
  const auto sealed = WithStreamEncryption(kEncryptionMlkemGroup, "core-b:50051", plain);
  EXPECT_EQ(sealed.security.method, 2);
  EXPECT_EQ(sealed.security.trust, 0);
  EXPECT_EQ(sealed.security.key_exchange_endpoint, "core-b:50051");
  EXPECT_EQ(WithStreamEncryption(kEncryptionSrt, "x", plain).security.method, 0);
  RemoteAddressConfig own;
  own.security.method = 1;
  EXPECT_EQ(WithStreamEncryption(kEncryptionMlkem, "x", own).security.method, 1);
}

}  // namespace inbound_stream_manager_test
