// Leg security: creation from a leg's settings, the registry, and the two
// decorators that seal and open on the packet path.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "InboundTransport/SecureReceiveStream.h"
#include "stream_security/LegSecurity.h"
#include "stream_security/LegSecurityRegistry.h"
#include "OutputTransport/SecureOutputTransport.h"
#include "crypto/MlkemChannel.h"
#include "crypto/StreamKeys.h"
#include "config/HostResolver.h"
#include "net/TcpFramer.h"
#include "common/SourceClockIdentity.h"

namespace {

RemoteAddressConfig SecuredAddress(int method, const std::string& address = "10.0.0.1") {
  RemoteAddressConfig config;
  config.ip_address = address;
  config.port = 5004;
  config.transport_protocol = 1;
  config.security.method = method;
  if (method == 1) config.security.key = std::string(64, 'b');
  return config;
}

// A sender that records what reaches the network.
class RecordingSender : public IOutputTransport {
 public:
  explicit RecordingSender(bool carries_clock_identity = true) : clock_identity_(carries_clock_identity) {}
  bool SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t, std::uint16_t) override {
    sent.emplace_back(data, data + size);
    return true;
  }
  bool SendsSourceClockIdentity() const override { return clock_identity_; }
  bool IsReady() const override { return true; }
  std::string GetLastError() const override { return {}; }
  std::string GetDescription() const override { return "UDP:test"; }
  std::uint64_t GetDroppedPackets() const override { return 3; }
  std::vector<std::vector<std::uint8_t>> sent;

 private:
  bool clock_identity_;
};

class RecordingStream : public IReceiveStream {
 public:
  void ProcessPacket(std::uint8_t* data, std::uint32_t size) override { packets.emplace_back(data, data + size); }
  std::vector<std::vector<std::uint8_t>> packets;
};

std::vector<std::uint8_t> RtpOf(std::size_t size, std::uint8_t fill) {
  std::vector<std::uint8_t> packet(size, fill);
  packet[0] = 0x80;
  return packet;
}

}  // namespace

TEST(LegSecurityTest, CreateFromSettings) {
  std::string error;
  RemoteAddressConfig clear = SecuredAddress(0);
  EXPECT_EQ(LegSecurity::Create(clear, LegSecurity::Direction::Outbound, "to x", &error, 1), nullptr);
  EXPECT_TRUE(error.empty());
  auto stream = std::make_shared<RecordingStream>();
  EXPECT_EQ(SecureReceiver(stream, nullptr), stream);
  auto sender = std::make_shared<RecordingSender>();
  EXPECT_EQ(SecureLeg(sender, nullptr), sender);

  RemoteAddressConfig no_key = SecuredAddress(1);
  no_key.security.key.clear();
  EXPECT_EQ(LegSecurity::Create(no_key, LegSecurity::Direction::Outbound, "to x", &error, 1), nullptr);
  EXPECT_EQ(error, "AES-256 needs security.key or security.passphrase");

  RemoteAddressConfig passphrase = no_key;
  passphrase.security.passphrase = "correct horse battery";
  auto from_passphrase = LegSecurity::Create(passphrase, LegSecurity::Direction::Inbound, "in", &error, 0);
  ASSERT_TRUE(from_passphrase);
  EXPECT_EQ(from_passphrase->MethodName(), "AES-256");
  EXPECT_TRUE(from_passphrase->cipher().Ready());

  auto mlkem = LegSecurity::Create(SecuredAddress(2), LegSecurity::Direction::Outbound, "to y", &error, 7);
  ASSERT_TRUE(mlkem);
  EXPECT_EQ(mlkem->MethodName(), "ML-KEM");
  EXPECT_FALSE(mlkem->cipher().Ready());
  EXPECT_EQ(mlkem->session_id(), 7u);
  EXPECT_GT(mlkem->leg_id(), from_passphrase->leg_id());
}

TEST(LegSecurityTest, PeerAddressAndMulticast) {
  for (const auto& [address, multicast] : std::vector<std::pair<std::string, bool>>{
           {"239.1.2.3", true}, {"ff02::1", true}, {"::ffff:239.1.2.3", true},
           {"10.0.0.1", false}, {"2001:db8::1", false}, {"::ffff:10.0.0.1", false}}) {
    auto leg = LegSecurity::Create(SecuredAddress(2, address), LegSecurity::Direction::Inbound, "l", nullptr, 0);
    ASSERT_TRUE(leg);
    EXPECT_EQ(leg->multicast(), multicast) << address;
  }
  auto unresolved = LegSecurity::Create(SecuredAddress(2, "no-such-host.invalid"), LegSecurity::Direction::Inbound,
                                        "l", nullptr, 0);
  EXPECT_EQ(unresolved->peer_address(), "no-such-host.invalid");
  orvex::HostResolver::Instance().Resolve("localhost", AF_INET, std::chrono::seconds(5));
  auto resolved = LegSecurity::Create(SecuredAddress(2, "localhost"), LegSecurity::Direction::Inbound, "l", nullptr, 0);
  EXPECT_EQ(resolved->peer_address().rfind("127.", 0), 0u) << resolved->peer_address();
}

TEST(LegSecurityTest, RegistryForgetsReleasedLegsAndLimitsKeyRequests) {
  std::vector<std::uint64_t> requests;
  std::mutex requests_mutex;
  LegSecurityRegistry::Instance().SetKeyWantedHandler([&](std::uint64_t id) {
    std::lock_guard<std::mutex> lock(requests_mutex);
    requests.push_back(id);
  });
  auto leg = LegSecurity::Create(SecuredAddress(2), LegSecurity::Direction::Inbound, "in", nullptr, 0);
  const auto alive_with = LegSecurityRegistry::Instance().Alive().size();
  {
    auto temporary = LegSecurity::Create(SecuredAddress(2), LegSecurity::Direction::Inbound, "tmp", nullptr, 0);
    EXPECT_EQ(LegSecurityRegistry::Instance().Alive().size(), alive_with + 1);
  }
  EXPECT_EQ(LegSecurityRegistry::Instance().Alive().size(), alive_with);

  // 100 packets that do not open within a second: 100 counted, one key request.
  RecordingStream* inner = new RecordingStream;
  SecureReceiveStream receiver(std::shared_ptr<IReceiveStream>(inner), leg);
  for (int i = 0; i < 100; ++i) {
    auto junk = RtpOf(100, static_cast<std::uint8_t>(i));
    receiver.ProcessPacket(junk.data(), static_cast<std::uint32_t>(junk.size()));
  }
  EXPECT_EQ(leg->packets_undecryptable.load(), 100u);
  EXPECT_TRUE(inner->packets.empty());
  EXPECT_EQ(requests, std::vector<std::uint64_t>{leg->leg_id()});
  LegSecurityRegistry::Instance().SetKeyWantedHandler({});
}

// A receiver asks for a key only for a packet under a key it lacks: packets
// the network repeats, brings too late or damaged under a key it holds are
// counted but open no better with a new key, and asking would rekey the
// stream (or refetch its group keys) every second while they come.
TEST(LegSecurityTest, OnlyAPacketUnderAKeyTheLegLacksAsksForOne) {
  std::vector<std::uint64_t> requests;
  std::mutex requests_mutex;
  LegSecurityRegistry::Instance().SetKeyWantedHandler([&](std::uint64_t id) {
    std::lock_guard<std::mutex> lock(requests_mutex);
    requests.push_back(id);
  });
  MlkemChannel::Secret secret{};
  secret.fill(9);
  struct Case {
    const char* what;
    // The packets that open first (indexes into 80 sealed ones), then the one judged.
    std::vector<int> opened;
    int judged;
    bool damaged;
    std::uint32_t receiver_key;  // the key id the receiver holds (0: none)
    bool asks;
  };
  const std::vector<Case> cases = {
      {"under a key the leg lacks", {}, 0, false, 78, true},
      {"under no key at all", {}, 0, false, 0, true},
      {"a repeat of one that opened", {0}, 0, false, 77, false},
      {"damaged under the key held", {}, 0, true, 77, false},
      {"older than the replay window", {79}, 1, false, 77, false},
  };
  for (const Case& row : cases) {
    auto sending = LegSecurity::Create(SecuredAddress(2), LegSecurity::Direction::Outbound, "to", nullptr, 1);
    auto receiving = LegSecurity::Create(SecuredAddress(2), LegSecurity::Direction::Inbound, "in", nullptr, 0);
    sending->key_ring().Install(std::make_shared<MlkemChannel>(secret, 77));
    if (row.receiver_key != 0) receiving->key_ring().Install(std::make_shared<MlkemChannel>(secret, row.receiver_key));
    auto network = std::make_shared<RecordingSender>();
    auto secure = SecureLeg(network, sending);
    const auto clear = RtpOf(100, 0x33);
    for (int i = 0; i < 80; ++i) ASSERT_TRUE(secure->SendAudio(clear.data(), clear.size(), i, i));
    auto inner = std::make_shared<RecordingStream>();
    auto opener = SecureReceiver(inner, receiving);
    for (const int index : row.opened) {
      auto copy = network->sent[index];
      opener->ProcessPacket(copy.data(), static_cast<std::uint32_t>(copy.size()));
    }
    ASSERT_EQ(inner->packets.size(), row.opened.size()) << row.what;
    auto judged = network->sent[row.judged];
    if (row.damaged) judged[60] ^= 1;
    {
      std::lock_guard<std::mutex> lock(requests_mutex);
      requests.clear();
    }
    opener->ProcessPacket(judged.data(), static_cast<std::uint32_t>(judged.size()));
    EXPECT_EQ(inner->packets.size(), row.opened.size()) << row.what;
    EXPECT_EQ(receiving->packets_undecryptable.load(), 1u) << row.what;
    std::lock_guard<std::mutex> lock(requests_mutex);
    EXPECT_EQ(requests.size(), row.asks ? 1u : 0u) << row.what;
  }
  LegSecurityRegistry::Instance().SetKeyWantedHandler({});
}

TEST(LegSecurityTest, SealedLegRoundTripAndCounters) {
  auto sending = LegSecurity::Create(SecuredAddress(1), LegSecurity::Direction::Outbound, "to", nullptr, 1);
  auto receiving = LegSecurity::Create(SecuredAddress(1), LegSecurity::Direction::Inbound, "in", nullptr, 0);
  auto network = std::make_shared<RecordingSender>();
  auto secure = SecureLeg(network, sending);
  EXPECT_EQ(secure->GetDescription(), "UDP:test (AES-256)");

  auto inner = std::make_shared<RecordingStream>();
  auto opener = SecureReceiver(inner, receiving);
  const auto clear = RtpOf(300, 0x5A);
  ASSERT_TRUE(secure->SendAudio(clear.data(), clear.size(), 1, 1));
  ASSERT_EQ(network->sent.back().size(), 328u);
  auto wire = network->sent.back();
  opener->ProcessPacket(wire.data(), static_cast<std::uint32_t>(wire.size()));
  ASSERT_EQ(inner->packets.size(), 1u);
  EXPECT_EQ(inner->packets[0], clear);

  // Replayed and tampered packets are dropped and counted.
  auto replay = network->sent.back();
  opener->ProcessPacket(replay.data(), static_cast<std::uint32_t>(replay.size()));
  ASSERT_TRUE(secure->SendAudio(clear.data(), clear.size(), 2, 2));
  auto tampered = network->sent.back();
  tampered[100] ^= 1;
  opener->ProcessPacket(tampered.data(), static_cast<std::uint32_t>(tampered.size()));
  EXPECT_EQ(inner->packets.size(), 1u);
  EXPECT_EQ(receiving->packets_undecryptable.load(), 2u);

  // Reordered packets: within the 64-packet window they open, further back they are refused.
  std::vector<std::vector<std::uint8_t>> later;
  for (int i = 0; i < 70; ++i) {
    ASSERT_TRUE(secure->SendAudio(clear.data(), clear.size(), 3, 3));
    later.push_back(network->sent.back());
  }
  opener->ProcessPacket(later[69].data(), static_cast<std::uint32_t>(later[69].size()));
  opener->ProcessPacket(later[10].data(), static_cast<std::uint32_t>(later[10].size()));  // 59 back: opens
  opener->ProcessPacket(later[2].data(), static_cast<std::uint32_t>(later[2].size()));    // 67 back: refused
  EXPECT_EQ(inner->packets.size(), 3u);
  EXPECT_EQ(receiving->packets_undecryptable.load(), 3u);

  // A clear clock identity message on a secured leg is refused.
  std::uint8_t clock_message[42] = {};
  opener->ProcessPtpIDPacket(clock_message, sizeof(clock_message));
  EXPECT_EQ(receiving->packets_undecryptable.load(), 4u);

  orvex::ConnectionLiveStatus status;
  receiving->ApplyStatus(status);
  EXPECT_EQ(status.encryption, 1);
  EXPECT_TRUE(status.encryption_keyed);
  EXPECT_EQ(status.packets_undecryptable, 4u);
}

TEST(LegSecurityTest, UnkeyedMlkemLegSendsNothing) {
  auto leg = LegSecurity::Create(SecuredAddress(2), LegSecurity::Direction::Outbound, "to", nullptr, 1);
  auto network = std::make_shared<RecordingSender>();
  auto secure = SecureLeg(network, leg);
  const auto clear = RtpOf(100, 1);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(secure->SendAudio(clear.data(), clear.size(), 0, 0));
  EXPECT_TRUE(network->sent.empty());
  EXPECT_EQ(leg->packets_unkeyed.load(), 5u);
  EXPECT_EQ(secure->GetDroppedPackets(), 8u);  // the inner sender's 3 and the 5 unkeyed
  const auto status = secure->GetLiveStatus(RemoteAddressConfig{});
  EXPECT_EQ(status.encryption, 2);
  EXPECT_FALSE(status.encryption_keyed);
  EXPECT_EQ(status.packets_unkeyed, 5u);
}

TEST(LegSecurityTest, SealedClockIdentityMessage) {
  MlkemChannel::Secret secret{};
  secret.fill(6);
  auto sending = LegSecurity::Create(SecuredAddress(2), LegSecurity::Direction::Outbound, "to", nullptr, 1);
  auto receiving = LegSecurity::Create(SecuredAddress(2), LegSecurity::Direction::Inbound, "in", nullptr, 0);
  sending->key_ring().Install(std::make_shared<MlkemChannel>(secret, 77));
  receiving->key_ring().Install(std::make_shared<MlkemChannel>(secret, 77));

  orvex::SourceClockIdentity identity;
  identity.epoch = 12;
  identity.boot_value = 0xABCDEF;
  auto no_clock = std::make_shared<RecordingSender>(false);
  EXPECT_FALSE(SecureLeg(no_clock, sending)->SendPtpMaster(identity));
  EXPECT_TRUE(no_clock->sent.empty());

  auto network = std::make_shared<RecordingSender>(true);
  auto secure = SecureLeg(network, sending);
  ASSERT_TRUE(secure->SendPtpMaster(identity));
  ASSERT_EQ(network->sent.size(), 1u);
  auto wire = network->sent[0];
  ASSERT_EQ(wire.size(), 74u);
  EXPECT_EQ(wire[3], 0xD6);

  auto copy = wire;
  const auto opened = SecureReceiveStream::OpenPacket(*receiving, copy.data(), static_cast<std::uint32_t>(copy.size()));
  ASSERT_EQ(opened, 42u);
  copy.resize(opened);
  EXPECT_EQ(copy, TcpFramer::Framer::EncodeSourceClockIdentity(identity));

  // A sealed message whose length field does not match is dropped and counted.
  std::vector<std::uint8_t> pseudo(46, 0);
  pseudo[0] = 0x5E, pseudo[1] = 0xAF, pseudo[2] = 0x00, pseudo[3] = 0xD6, pseudo[7] = 33;
  std::vector<std::uint8_t> sealed(74);
  ASSERT_EQ(sending->cipher().Seal(pseudo.data(), pseudo.size(), sealed.data(), sealed.size()), 74u);
  const auto before = receiving->packets_undecryptable.load();
  EXPECT_EQ(SecureReceiveStream::OpenPacket(*receiving, sealed.data(), 74), 0u);
  EXPECT_EQ(receiving->packets_undecryptable.load(), before + 1);
}
