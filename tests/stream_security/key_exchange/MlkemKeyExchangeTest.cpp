// The key exchange manager in the test process: its jobs on injected time,
// driven pass by pass, calling its own MlkemKeyExchangeService on a loopback
// port (the one manager plays sender and receiver, as all legs of the process
// share one registry). Unicast exchanges, group keys, paired exchanges,
// rekey requests, the responder's admission rules and the conditions.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "stream_security/LegSecurity.h"
#include "stream_security/key_exchange/MlkemKeyExchangeManager.h"
#include "config/HostResolution.h"
#include "config/HostResolver.h"
#include "RpcServer/services/MlkemKeyExchangeServiceFactory.h"
#include "events/SystemEventManager.h"
#include "crypto/MlkemChannel.h"
#include "crypto/Pairing.h"
#include "key_exchange.grpc.pb.h"
#include "support/CapturingLogSink.h"
#include "support/FreePort.h"
#include "support/LoopbackCertificateAuthority.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using Direction = LegSecurity::Direction;
using Severity = SystemEventManager::Severity;

std::optional<SystemEventManager::Event> ActiveCondition(const std::string& id) {
  for (const auto& event : SystemEventManager::Instance().Active(Severity::kUnspecified))
    if (event.condition_id == id) return event;
  return std::nullopt;
}

std::vector<std::uint8_t> RtpPacket(std::uint16_t sequence) {
  std::vector<std::uint8_t> packet(12 + 48, 0x5a);
  packet[0] = 0x80;
  packet[1] = 96;
  packet[2] = static_cast<std::uint8_t>(sequence >> 8);
  packet[3] = static_cast<std::uint8_t>(sequence);
  return packet;
}

// Seals a packet with the sending leg and opens it with the receiving one.
bool Carries(LegSecurity& sender, LegSecurity& receiver, std::uint16_t sequence) {
  if (!sender.cipher().Ready()) return false;
  const auto clear = RtpPacket(sequence);
  std::vector<std::uint8_t> sealed(clear.size() + MlkemChannel::kSealOverhead);
  const std::size_t length = sender.cipher().Seal(clear.data(), clear.size(), sealed.data(), sealed.size());
  if (length == 0) return false;
  const std::size_t opened = receiver.cipher().Open(sealed.data(), length);
  return opened == clear.size() && std::equal(clear.begin(), clear.end(), sealed.begin());
}

std::uint32_t KeyIdOf(LegSecurity& leg) {
  const auto current = leg.key_ring().Current();
  return current ? current->key_id() : 0;
}

class KeyExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = *orvex::SystemConfig::inMemory(orvex::SystemConfigData{});
    manager_ = std::make_shared<MlkemKeyExchangeManager>(settings_, false);
    manager_->SetClock({[this] { return Now(); }, [this] { return unix_ms_.load(); }});
    service_ = MakeMlkemKeyExchangeService(manager_);
    grpc::ServerBuilder builder;
    port_ = orvex::testing::FreePort();
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port_), ServerCredentials());
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
  }

  void TearDown() override {
    server_->Shutdown(std::chrono::system_clock::now() + 1s);
  }

  // How the service's port is served: in plaintext, or over TLS in the
  // cases that say so.
  virtual std::shared_ptr<grpc::ServerCredentials> ServerCredentials() { return grpc::InsecureServerCredentials(); }

  MlkemKeyExchangeManager::SteadyTime Now() const {
    return MlkemKeyExchangeManager::SteadyTime(std::chrono::nanoseconds(now_ns_.load()));
  }
  void Advance(std::chrono::nanoseconds step) {
    now_ns_ += step.count();
    unix_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(step).count();
  }
  std::chrono::nanoseconds DueIn(const LegSecurity& leg) const {
    const auto due = manager_->JobDue(leg.leg_id());
    return due ? *due - Now() : std::chrono::nanoseconds(-1);
  }

  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  std::shared_ptr<LegSecurity> Leg(Direction direction, const std::string& address, int port, int trust = 0,
                                   const std::string& endpoint = "", const std::string& pairing = "",
                                   const std::string& fingerprint = "") {
    RemoteAddressConfig config;
    config.ip_address = address;
    config.port = port;
    config.security.method = 2;
    config.security.trust = trust;
    config.security.key_exchange_endpoint = endpoint;
    config.security.pairing_code = pairing;
    config.security.partner_fingerprint = fingerprint;
    std::string error;
    auto leg = LegSecurity::Create(config, direction, "leg " + address + ":" + std::to_string(port), &error, 0);
    EXPECT_TRUE(leg) << error;
    return leg;
  }

  static std::string PublicKey() {
    const auto pair = MlkemChannel::KeyPair::Generate();
    return std::string(reinterpret_cast<const char*>(pair->public_key()), MlkemChannel::KeyPair::kPublicKeyBytes);
  }

  orvex::testing::CapturingLogSink log_;
  orvex::ArcRwLock<orvex::SystemConfig> settings_ = *orvex::SystemConfig::inMemory(orvex::SystemConfigData{});
  std::atomic<std::int64_t> now_ns_{std::chrono::nanoseconds(1000h).count()};
  std::atomic<std::int64_t> unix_ms_{1'800'000'000'000};
  std::shared_ptr<MlkemKeyExchangeManager> manager_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

TEST_F(KeyExchangeTest, UnicastExchangeKeysBothEndsAndRekeysWithoutAGap) {
  const auto receiver = Leg(Direction::Inbound, "127.0.0.1", 5004);
  const auto sender = Leg(Direction::Outbound, "127.0.0.1", 5004, 0, Endpoint());
  EXPECT_FALSE(sender->cipher().Ready());
  manager_->RunOnce();
  ASSERT_TRUE(sender->cipher().Ready());
  EXPECT_EQ(KeyIdOf(*sender), KeyIdOf(*receiver));
  EXPECT_TRUE(Carries(*sender, *receiver, 1));
  EXPECT_EQ(DueIn(*sender), 60s);
  EXPECT_TRUE(log_.any("MlkemKeyExchange: leg 127.0.0.1:5004 keyed with " + Endpoint() + " (key id "));

  // A packet sealed under the old key and still on its way opens after the
  // rekey, and so does everything sealed under the new one.
  const auto late = RtpPacket(2);
  std::vector<std::uint8_t> in_flight(late.size() + MlkemChannel::kSealOverhead);
  ASSERT_NE(sender->cipher().Seal(late.data(), late.size(), in_flight.data(), in_flight.size()), 0u);
  const std::uint32_t first = KeyIdOf(*sender);
  Advance(60s);
  manager_->RunOnce();
  EXPECT_NE(KeyIdOf(*sender), first);
  EXPECT_EQ(receiver->cipher().Open(in_flight.data(), in_flight.size()), late.size());
  EXPECT_TRUE(Carries(*sender, *receiver, 3));
}

TEST_F(KeyExchangeTest, KeysWithoutACertificateAuthoritySayThePeerIsUnauthenticated) {
  auto receiver = Leg(Direction::Inbound, "127.0.0.1", 5006);
  auto sender = Leg(Direction::Outbound, "127.0.0.1", 5006, 0, Endpoint());
  manager_->RunOnce();
  ASSERT_TRUE(Carries(*sender, *receiver, 1));
  const std::string send_id = "encryption/send/" + std::to_string(sender->leg_id()) + "/unauthenticated";
  const std::string receive_id = "encryption/receive/" + std::to_string(receiver->leg_id()) + "/unauthenticated";
  const auto sent = ActiveCondition(send_id);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->severity, Severity::kWarning);
  EXPECT_EQ(sent->title, "Stream leg 127.0.0.1:5006: encryption peer not authenticated");
  EXPECT_NE(sent->detail.find("no CA certificate is configured"), std::string::npos);
  const auto received = ActiveCondition(receive_id);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->title, "Stream from leg 127.0.0.1:5006: encryption peer not authenticated");

  // The conditions go with their legs.
  sender.reset();
  manager_->RunOnce();
  EXPECT_FALSE(ActiveCondition(send_id));
  EXPECT_TRUE(ActiveCondition(receive_id));
  receiver.reset();
  manager_->RunOnce();
  EXPECT_FALSE(ActiveCondition(receive_id));
}

TEST_F(KeyExchangeTest, FailingJobBacksOffRaisesItsConditionAndRecovers) {
  std::vector<bool> told;
  manager_->SetKeyStateListener([&told](const LegSecurity&, bool keyed) { told.push_back(keyed); });
  auto sender = Leg(Direction::Outbound, "127.0.0.1", 5010, 0, Endpoint());
  const std::string id = "encryption/send/" + std::to_string(sender->leg_id());
  for (const auto wait : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    manager_->RunOnce();
    ASSERT_EQ(DueIn(*sender), wait);
    Advance(wait);
  }
  const auto alarm = ActiveCondition(id);
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->severity, Severity::kAlarm);
  EXPECT_EQ(alarm->title, "Stream leg 127.0.0.1:5010: no encryption key, nothing is sent");
  EXPECT_EQ(alarm->detail, "key exchange with " + Endpoint() +
                               " failed: no ML-KEM stream from 127.0.0.1 on port 5010");
  EXPECT_EQ(told, std::vector<bool>{false});

  auto receiver = Leg(Direction::Inbound, "127.0.0.1", 5010);
  manager_->RunOnce();
  EXPECT_TRUE(Carries(*sender, *receiver, 1));
  EXPECT_FALSE(ActiveCondition(id));
  EXPECT_EQ(told, (std::vector<bool>{false, true}));

  receiver.reset();
  Advance(60s);
  manager_->RunOnce();
  const auto warning = ActiveCondition(id);
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->severity, Severity::kWarning);
  EXPECT_EQ(warning->title, "Stream leg 127.0.0.1:5010: encryption rekey failing");
  EXPECT_EQ(DueIn(*sender), 1s);
  EXPECT_EQ(told, (std::vector<bool>{false, true, false}));

  // A removed stream takes its job and its condition at the next pass.
  sender.reset();
  manager_->RunOnce();
  EXPECT_FALSE(ActiveCondition(id));
}

// A receiver's engine whose key exchange refuses at once or, while held, only
// once the test lets it go: another leg's call in flight.
class HeldPeer final : public audio_worker::MlkemKeyExchangeService::Service {
 public:
  grpc::Status InitiateKeyExchange(grpc::ServerContext*, const audio_worker::MlkemPublicKeyMessage*,
                                   audio_worker::MlkemCiphertextMessage*) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_) {
      entered_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
    }
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the receiver is down");
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool entered_ = false;
};

TEST_F(KeyExchangeTest, AStreamRemovedWhileAnotherLegIsBeingKeyedTakesItsCondition) {
  HeldPeer peer;
  grpc::ServerBuilder builder;
  const int peer_port = orvex::testing::FreePort();
  builder.AddListeningPort("127.0.0.1:" + std::to_string(peer_port), grpc::InsecureServerCredentials());
  builder.RegisterService(&peer);
  const auto peer_server = builder.BuildAndStart();
  ASSERT_TRUE(peer_server);
  // Made first, so its job runs first in a pass.
  const auto slow = Leg(Direction::Outbound, "127.0.0.1", 5014, 0, "127.0.0.1:" + std::to_string(peer_port));
  auto removed = Leg(Direction::Outbound, "127.0.0.1", 5015, 0, Endpoint());
  const std::string id = "encryption/send/" + std::to_string(removed->leg_id());
  manager_->RunOnce();
  ASSERT_TRUE(ActiveCondition(id));
  ASSERT_TRUE(ActiveCondition("encryption/send/" + std::to_string(slow->leg_id())));

  Advance(1s);
  peer.Hold();
  std::thread pass([this] { manager_->RunOnce(); });
  const bool entered = peer.WaitEntered();
  removed.reset();
  peer.Release();
  pass.join();
  ASSERT_TRUE(entered);
  EXPECT_FALSE(ActiveCondition(id));
  EXPECT_TRUE(ActiveCondition("encryption/send/" + std::to_string(slow->leg_id())));
  peer_server->Shutdown(std::chrono::system_clock::now() + 1s);
}

// Destinations of one stream to one address and port over two protocols are
// legs of one condition id: it stays while any of them fails, showing the
// failure of one that never had a key before a failing rekey, and goes once
// none fails; likewise their unauthenticated-peer condition while any of them
// is keyed so.
TEST_F(KeyExchangeTest, LegsSharingAConditionKeepItWhileAnyOfThemFails) {
  const auto session_leg = [](const std::string& endpoint) {
    RemoteAddressConfig config;
    config.ip_address = "127.0.0.1";
    config.port = 5040;
    config.security.method = 2;
    config.security.key_exchange_endpoint = endpoint;
    std::string error;
    auto leg = LegSecurity::Create(config, Direction::Outbound, "to 127.0.0.1:5040", &error, 9);
    EXPECT_TRUE(leg) << error;
    return leg;
  };
  auto receiver = Leg(Direction::Inbound, "127.0.0.1", 5040);
  auto keyed = session_leg(Endpoint());
  const std::string dead = "127.0.0.1:" + std::to_string(orvex::testing::FreePort());
  auto failing = session_leg(dead);
  auto also_keyed = session_leg(Endpoint());
  const std::string id = "encryption/outbound/9/127.0.0.1:5040";
  const std::string unauthenticated = id + "/unauthenticated";
  manager_->RunOnce();
  ASSERT_TRUE(keyed->cipher().Ready());
  ASSERT_FALSE(failing->cipher().Ready());
  ASSERT_TRUE(ActiveCondition(id));
  ASSERT_TRUE(ActiveCondition(unauthenticated));

  // The failing leg's retries (1, 2, 4, 8, 16 and 30 s) leave it due just
  // after the keyed legs' rekey at 60 s.
  for (const auto wait : {1s, 2s, 4s, 8s, 16s}) {
    Advance(wait);
    manager_->RunOnce();
  }
  ASSERT_EQ(DueIn(*keyed), 29s);
  ASSERT_EQ(DueIn(*failing), 30s);
  Advance(29s);
  manager_->RunOnce();
  ASSERT_EQ(DueIn(*keyed), 60s);
  const auto still = ActiveCondition(id);
  ASSERT_TRUE(still);
  EXPECT_EQ(still->title, "Outbound stream session 9: no encryption key, nothing is sent");
  EXPECT_TRUE(still->detail.starts_with("key exchange with " + dead + " failed")) << still->detail;

  keyed.reset();
  manager_->RunOnce();
  EXPECT_TRUE(ActiveCondition(unauthenticated));
  EXPECT_TRUE(ActiveCondition(id));

  // The receiver goes: the keyed leg's rekey fails too, after the unkeyed leg's retry.
  receiver.reset();
  Advance(60s);
  manager_->RunOnce();
  const auto both = ActiveCondition(id);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->severity, Severity::kAlarm);
  EXPECT_EQ(both->title, "Outbound stream session 9: no encryption key, nothing is sent");
  failing.reset();
  manager_->RunOnce();
  const auto rekey = ActiveCondition(id);
  ASSERT_TRUE(rekey);
  EXPECT_EQ(rekey->severity, Severity::kWarning);
  EXPECT_EQ(rekey->title, "Outbound stream session 9: encryption rekey failing");
  also_keyed.reset();
  manager_->RunOnce();
  EXPECT_FALSE(ActiveCondition(id));
  EXPECT_FALSE(ActiveCondition(unauthenticated));
}

TEST_F(KeyExchangeTest, GroupKeysReachTheReceiverAheadOfEachRotation) {
  const auto sender = Leg(Direction::Outbound, "239.1.2.3", 5020);
  const auto receiver = Leg(Direction::Inbound, "239.1.2.3", 5020, 0, Endpoint());
  const auto other_leg = Leg(Direction::Outbound, "239.1.2.3", 5022);
  manager_->RunOnce();
  ASSERT_TRUE(Carries(*sender, *receiver, 1));
  EXPECT_NE(KeyIdOf(*other_leg), KeyIdOf(*sender));  // each leg has its own schedule
  EXPECT_EQ(DueIn(*sender), 60s);
  EXPECT_EQ(DueIn(*receiver), 20s);
  EXPECT_TRUE(log_.any("MlkemKeyExchange: leg 239.1.2.3:5020 sends with group key "));

  // A refetch that brings nothing new installs nothing.
  const auto held = receiver->key_ring().Current();
  Advance(20s);
  manager_->RunOnce();
  EXPECT_EQ(receiver->key_ring().Current(), held);

  // The rotation moves the sender to the key the receiver already has.
  Advance(40s);
  const std::uint32_t before = KeyIdOf(*sender);
  manager_->RunOnce();
  EXPECT_NE(KeyIdOf(*sender), before);
  EXPECT_TRUE(Carries(*sender, *receiver, 2));
}

// One stream sending to one group through two interfaces (the group on two
// networks): a receiver on either network asks by group and port alone and
// is given one set of keys, so both legs seal with them, on one counter.
TEST_F(KeyExchangeTest, LegsOfOneStreamToOneGroupSealWithOneGroupKey) {
  const auto first = Leg(Direction::Outbound, "239.1.2.8", 5024);
  const auto second = Leg(Direction::Outbound, "239.1.2.8", 5024);
  const auto other_stream = Leg(Direction::Outbound, "239.1.2.8", 5024);
  first->set_session_id(61);
  second->set_session_id(61);
  other_stream->set_session_id(62);
  const auto receiver = Leg(Direction::Inbound, "239.1.2.8", 5024, 0, Endpoint());
  manager_->RunOnce();
  EXPECT_EQ(first->key_ring().Current().get(), second->key_ring().Current().get());
  EXPECT_NE(KeyIdOf(*other_stream), KeyIdOf(*first));
  ASSERT_TRUE(Carries(*first, *receiver, 1));
  EXPECT_TRUE(Carries(*second, *receiver, 2));
  EXPECT_TRUE(Carries(*first, *receiver, 3));

  // Each rotation moves both at once.
  for (int rotation = 0; rotation < 2; ++rotation) {
    Advance(20s);
    manager_->RunOnce();
    Advance(20s);
    manager_->RunOnce();
    Advance(20s);
    const std::uint32_t before = KeyIdOf(*first);
    manager_->RunOnce();
    ASSERT_NE(KeyIdOf(*first), before);
    EXPECT_EQ(first->key_ring().Current().get(), second->key_ring().Current().get());
    EXPECT_TRUE(Carries(*second, *receiver, 10 + rotation));
    EXPECT_TRUE(Carries(*first, *receiver, 20 + rotation));
  }
}

TEST_F(KeyExchangeTest, GroupFetchFailuresAndAKeyWantedRequest) {
  const auto unencrypted_group = Leg(Direction::Inbound, "239.1.2.4", 5030, 0, Endpoint());
  const auto no_endpoint = Leg(Direction::Inbound, "239.1.2.5", 5030);
  manager_->RunOnce();
  const auto not_found = ActiveCondition("encryption/receive/" + std::to_string(unencrypted_group->leg_id()));
  ASSERT_TRUE(not_found);
  EXPECT_EQ(not_found->title, "Stream from leg 239.1.2.4:5030: no encryption key, its audio can't be played");
  EXPECT_EQ(not_found->detail, "group key request to " + Endpoint() +
                                   " failed: no ML-KEM multicast stream to 239.1.2.4:5030 for this caller");
  const auto missing = ActiveCondition("encryption/receive/" + std::to_string(no_endpoint->leg_id()));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->detail, "no sender to ask for the group key (set security.key_exchange_endpoint)");

  // Wait out the back-off up to 30 s, then ask for a key: the job runs at once
  // and its next failure follows 5 s later.
  for (const auto wait : {1s, 2s, 4s, 8s, 16s}) {
    Advance(wait);
    manager_->RunOnce();
  }
  ASSERT_EQ(DueIn(*no_endpoint), 30s);
  Advance(3s);
  manager_->KeyWanted(no_endpoint->leg_id());
  manager_->RunOnce();
  EXPECT_EQ(DueIn(*no_endpoint), 5s);
}

// An inbound stream gives its leg its session id once the port registry made
// the leg, and a pass can come in between: what the leg raised under its first
// id goes when it next reports, on success and on failure alike.
TEST_F(KeyExchangeTest, AConditionRaisedBeforeTheLegHadItsSessionGoesAtItsNextReport) {
  // Made before their sender's first rotation, so the fetch fails once.
  const auto keyed = Leg(Direction::Inbound, "239.1.2.6", 5034, 0, Endpoint());
  const auto failing = Leg(Direction::Inbound, "239.1.2.7", 5034);
  const auto sender = Leg(Direction::Outbound, "239.1.2.6", 5034);
  manager_->RunOnce();
  const std::string keyed_before = "encryption/receive/" + std::to_string(keyed->leg_id());
  const std::string failing_before = "encryption/receive/" + std::to_string(failing->leg_id());
  ASSERT_TRUE(ActiveCondition(keyed_before));
  ASSERT_TRUE(ActiveCondition(failing_before));

  keyed->set_session_id(7);
  failing->set_session_id(8);
  Advance(1s);
  manager_->RunOnce();
  EXPECT_TRUE(Carries(*sender, *keyed, 1));
  EXPECT_FALSE(ActiveCondition(keyed_before));
  EXPECT_FALSE(ActiveCondition("encryption/inbound/7/239.1.2.6:5034"));
  EXPECT_FALSE(ActiveCondition(failing_before));
  const auto failing_now = ActiveCondition("encryption/inbound/8/239.1.2.7:5034");
  ASSERT_TRUE(failing_now);
  EXPECT_EQ(failing_now->title, "Inbound stream session 8: no encryption key, its audio can't be played");
}

TEST_F(KeyExchangeTest, AReceiverWithoutAKeyAsksTheSenderToRekey) {
  const auto receiver = Leg(Direction::Inbound, "127.0.0.1", 5040, 0, Endpoint());
  const auto sender = Leg(Direction::Outbound, "127.0.0.1", 5040, 0, Endpoint());
  manager_->RunOnce();
  const std::uint32_t first = KeyIdOf(*sender);
  ASSERT_NE(first, 0u);
  Advance(2s);
  // The receiver's rekey request makes the sender's job due in the same pass.
  manager_->KeyWanted(receiver->leg_id());
  manager_->RunOnce();
  EXPECT_TRUE(log_.any("MlkemKeyExchange: leg 127.0.0.1:5040 has no key; asked " + Endpoint() + " to rekey"));
  EXPECT_NE(KeyIdOf(*sender), first);
  EXPECT_TRUE(Carries(*sender, *receiver, 1));
}

TEST_F(KeyExchangeTest, RekeyRequestsAreLimitedPerLegAndTheirTimesGoWithTheLegs) {
  auto sender = Leg(Direction::Outbound, "10.9.9.9", 5050, 0, "127.0.0.1:1");
  manager_->RunOnce();  // fails: nothing listens on port 1
  Advance(1s);
  manager_->RunOnce();
  ASSERT_EQ(DueIn(*sender), 2s);

  audio_worker::MlkemRekeyRequest request;
  request.set_destination_port(5050);
  audio_worker::MlkemRekeyResponse response;
  ASSERT_TRUE(manager_->RespondRekey("ipv4:10.9.9.9:41000", request, &response).ok());
  EXPECT_EQ(response.legs(), 1u);
  EXPECT_EQ(DueIn(*sender), 0s);
  manager_->RunOnce();
  ASSERT_EQ(DueIn(*sender), 1s);  // ran, failed again with back-off 1 s
  Advance(500ms);
  ASSERT_TRUE(manager_->RespondRekey("ipv4:10.9.9.9:41001", request, &response).ok());
  EXPECT_EQ(response.legs(), 1u);  // counted, but held off
  EXPECT_EQ(DueIn(*sender), 500ms);
  Advance(500ms);
  ASSERT_TRUE(manager_->RespondRekey("ipv4:10.9.9.9:41002", request, &response).ok());
  EXPECT_EQ(DueIn(*sender), 0s);

  const auto refused = manager_->RespondRekey("ipv4:10.9.9.8:41000", request, &response);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(refused.error_message(), "no ML-KEM stream to 10.9.9.8 on port 5050");

  EXPECT_EQ(manager_->RekeyTimesKept(), 1u);
  sender.reset();
  manager_->RunOnce();
  EXPECT_EQ(manager_->RekeyTimesKept(), 0u);
}

TEST_F(KeyExchangeTest, TheResponderKeysOnlyTheLegsThatAdmitTheCaller) {
  const auto configured_source = Leg(Direction::Inbound, "10.0.0.5", 5060);
  audio_worker::MlkemPublicKeyMessage request;
  request.set_public_key(PublicKey());
  request.set_destination_port(5060);
  request.set_key_id(77);
  request.set_session_id(9);
  audio_worker::MlkemCiphertextMessage response;
  orvex::AuthPrincipal core;
  core.kind = orvex::AuthPrincipalKind::kCertificate;
  core.role = orvex::AuthRole::kPeer;
  core.id = "core-2";

  auto status = manager_->Respond(core, "ipv4:10.0.0.9:40000", request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(status.error_message(), "no ML-KEM stream from 10.0.0.9 on port 5060");
  EXPECT_FALSE(configured_source->cipher().Ready());

  // The active instance of a failover pair sends from its virtual IP.
  manager_->SetVirtualIpOwner([](const std::string& address, const orvex::AuthPrincipal& caller) {
    return address == "10.0.0.5" && caller.id == "core-2";
  });
  status = manager_->Respond(core, "ipv4:10.0.0.9:40000", request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.session_id(), 9u);
  EXPECT_EQ(response.ciphertext().size(), MlkemChannel::KeyPair::kCiphertextBytes);
  EXPECT_EQ(KeyIdOf(*configured_source), 77u);

  // Two legs on one port from one sender get one key; a stream partner only
  // keys the partner leg carrying its fingerprint.
  const auto first = Leg(Direction::Inbound, "", 5062);
  const auto second = Leg(Direction::Inbound, "", 5062);
  const auto partner_leg = Leg(Direction::Inbound, "", 5062, 2, "", "", "ab12");
  // The same fingerprint as openssl prints it.
  const auto partner_leg_written_otherwise = Leg(Direction::Inbound, "", 5062, 2, "", "", "AB:12");
  orvex::AuthPrincipal partner;
  partner.kind = orvex::AuthPrincipalKind::kCertificate;
  partner.role = orvex::AuthRole::kStreamPartner;
  partner.partner_fingerprint = "ab12";
  request.set_destination_port(5062);
  request.set_key_id(78);
  ASSERT_TRUE(manager_->Respond(core, "ipv6:[2001:db8:0::1]:40000", request, &response).ok());
  EXPECT_EQ(KeyIdOf(*first), 78u);
  EXPECT_EQ(KeyIdOf(*second), 78u);
  EXPECT_EQ(KeyIdOf(*partner_leg), 0u);
  EXPECT_EQ(KeyIdOf(*partner_leg_written_otherwise), 0u);
  request.set_key_id(79);
  ASSERT_TRUE(manager_->Respond(partner, "ipv4:10.0.0.9:40000", request, &response).ok());
  EXPECT_EQ(KeyIdOf(*partner_leg), 79u);
  EXPECT_EQ(KeyIdOf(*partner_leg_written_otherwise), 79u);
  EXPECT_EQ(KeyIdOf(*first), 78u);

  request.set_key_id(0);
  EXPECT_EQ(manager_->Respond(core, "ipv4:10.0.0.9:1", request, &response).error_message(), "key_id must not be 0");
  request.set_key_id(80);
  request.set_public_key(std::string(1184, '\xff'));
  status = manager_->Respond(core, "ipv4:10.0.0.9:1", request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "not an ML-KEM-768 public key");
  EXPECT_EQ(KeyIdOf(*first), 78u);
}

TEST_F(KeyExchangeTest, PartnerLegsNeverFallBackToAnUnauthenticatedChannel) {
  const auto sender = Leg(Direction::Outbound, "127.0.0.1", 5070, 2, Endpoint(), "", "00ff");
  const auto receiver = Leg(Direction::Inbound, "127.0.0.1", 5070);
  std::string error;
  EXPECT_EQ(manager_->Credentials(*sender, error), nullptr);
  EXPECT_EQ(error, "partner certificate 00ff is not in this core's stream partner store");
  manager_->RunOnce();
  EXPECT_FALSE(sender->cipher().Ready());
  EXPECT_FALSE(receiver->cipher().Ready());
  const auto alarm = ActiveCondition("encryption/send/" + std::to_string(sender->leg_id()));
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->detail, "partner certificate 00ff is not in this core's stream partner store");
}

TEST_F(KeyExchangeTest, TargetIsTheEndpointOrThePeerAtOurOwnPort) {
  settings_.write()->data.base.rpc_port = 50123;
  const auto plain = Leg(Direction::Outbound, "10.1.1.1", 5080);
  const auto v6 = Leg(Direction::Outbound, "2001:db8::7", 5080);
  const auto group = Leg(Direction::Inbound, "239.9.9.9", 5080);
  const auto configured = Leg(Direction::Outbound, "10.1.1.1", 5080, 0, "keys.example:7000");
  EXPECT_EQ(manager_->Target(*plain), "10.1.1.1:50123");
  EXPECT_EQ(manager_->Target(*v6), "[2001:db8::7]:50123");
  EXPECT_EQ(manager_->Target(*group), "");
  EXPECT_EQ(manager_->Target(*configured), "keys.example:7000");
}

TEST(KeyExchangeWorkerTest, TheWorkerThreadKeysNewLegsAndAnswersAKeyRequestAtOnce) {
  const auto settings = *orvex::SystemConfig::inMemory(orvex::SystemConfigData{});
  auto manager = std::make_shared<MlkemKeyExchangeManager>(settings, true);
  const auto service = MakeMlkemKeyExchangeService(manager);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service.get());
  const auto server = builder.BuildAndStart();
  ASSERT_NE(port, 0);
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  RemoteAddressConfig config;
  config.ip_address = "127.0.0.1";
  config.port = 5200;
  config.security.method = 2;
  config.security.key_exchange_endpoint = endpoint;
  std::string error;
  const auto receiver = LegSecurity::Create(config, Direction::Inbound, "worker in", &error, 0);
  const auto sender = LegSecurity::Create(config, Direction::Outbound, "worker out", &error, 0);
  ASSERT_TRUE(receiver && sender) << error;
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return sender->cipher().Ready(); }, 10s));
  const std::uint32_t first = KeyIdOf(*sender);

  // The receiver's request reaches the sender's job through the worker (a
  // rekey request to the service), well before the 60 s refresh.
  manager->KeyWanted(receiver->leg_id());
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return KeyIdOf(*sender) != first; }, 10s));
  EXPECT_TRUE(Carries(*sender, *receiver, 1));
  server->Shutdown(std::chrono::system_clock::now() + 1s);
}

// Destinations that are switched off (their engines never answer) must not
// keep the others waiting: the worker keys a leg while another leg's call
// still waits for its peer's answer.
TEST(KeyExchangeWorkerTest, APeerThatNeverAnswersHoldsOnlyItsOwnLeg) {
  HeldPeer peer;
  peer.Hold();
  grpc::ServerBuilder peer_builder;
  const int peer_port = orvex::testing::FreePort();
  peer_builder.AddListeningPort("127.0.0.1:" + std::to_string(peer_port), grpc::InsecureServerCredentials());
  peer_builder.RegisterService(&peer);
  const auto peer_server = peer_builder.BuildAndStart();
  ASSERT_TRUE(peer_server);

  const auto settings = *orvex::SystemConfig::inMemory(orvex::SystemConfigData{});
  auto manager = std::make_shared<MlkemKeyExchangeManager>(settings, true);
  const auto service = MakeMlkemKeyExchangeService(manager);
  const int port = orvex::testing::FreePort();
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials());
  builder.RegisterService(service.get());
  const auto server = builder.BuildAndStart();
  ASSERT_TRUE(server);

  const auto leg = [](int leg_port, const std::string& endpoint, Direction direction) {
    RemoteAddressConfig config;
    config.ip_address = "127.0.0.1";
    config.port = leg_port;
    config.security.method = 2;
    config.security.key_exchange_endpoint = endpoint;
    std::string error;
    auto made = LegSecurity::Create(config, direction, "held " + std::to_string(leg_port), &error, 0);
    EXPECT_TRUE(made) << error;
    return made;
  };
  // Made first, so its job comes first in a pass.
  const auto waiting = leg(5210, "127.0.0.1:" + std::to_string(peer_port), Direction::Outbound);
  ASSERT_TRUE(peer.WaitEntered());
  const auto receiver = leg(5211, "127.0.0.1:" + std::to_string(port), Direction::Inbound);
  const auto sender = leg(5211, "127.0.0.1:" + std::to_string(port), Direction::Outbound);
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return sender->cipher().Ready(); }, 10s));
  // The waiting leg's call has not ended: its job has not reported a failure.
  EXPECT_FALSE(ActiveCondition("encryption/send/" + std::to_string(waiting->leg_id())));
  EXPECT_TRUE(Carries(*sender, *receiver, 1));
  peer.Release();
  server->Shutdown(std::chrono::system_clock::now() + 1s);
  peer_server->Shutdown(std::chrono::system_clock::now() + 1s);
}

TEST(KeyExchangePeerAddressTest, AddressPartOfThePeerText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ipv4:10.0.0.1:5000", "10.0.0.1"},
      {"ipv6:[2001:0db8::0001]:5000", "2001:db8::1"},
      {"ipv6:[::ffff:127.0.0.1]:443", "127.0.0.1"},
      {"ipv6:[fe80::1%1]:5000", "fe80::1%1"},
      // As the gRPC library writes them.
      {"ipv6:%5B::1%5D:40312", "::1"},
      {"ipv6:%5Bfe80::1%253%5D:34014", "fe80::1%3"},
      {"localhost", "localhost"},
  };
  for (const auto& [peer, address] : cases) EXPECT_EQ(MlkemKeyExchangeManager::PeerAddress(peer), address) << peer;
  // A leg's address in another form names the same caller.
  EXPECT_TRUE(MlkemKeyExchangeManager::SameAddress("::1", "::1"));
  EXPECT_TRUE(MlkemKeyExchangeManager::SameAddress("0:0::1", "::1"));
  EXPECT_TRUE(MlkemKeyExchangeManager::SameAddress("fe80::1%3", "fe80::1%3"));
  EXPECT_FALSE(MlkemKeyExchangeManager::SameAddress("fe80::1%3", "fe80::1%4"));
  EXPECT_FALSE(MlkemKeyExchangeManager::SameAddress("::2", "::1"));
  EXPECT_FALSE(MlkemKeyExchangeManager::SameAddress("core-b", "::1"));
  // A leg made before its host name had an answer keeps the name; its sender
  // is judged by the name's addresses once they are known.
  const auto local = orvex::ResolveHostAddresses(
      "localhost", [](const std::string& host, int family) {
        return orvex::HostResolver::Instance().Resolve(host, family, std::chrono::seconds(5));
      });
  ASSERT_FALSE(local.empty());
  for (const auto& address : local) {
    EXPECT_TRUE(MlkemKeyExchangeManager::SameAddress("localhost", address.toString())) << address.toString();
  }
  EXPECT_FALSE(MlkemKeyExchangeManager::SameAddress("localhost", "192.0.2.1"));
  EXPECT_FALSE(MlkemKeyExchangeManager::SameAddress("localhost", "localhost-not"));
}

// ---- Paired exchanges ----

class PairedKeyExchangeTest : public KeyExchangeTest {
 protected:
  // A request signed with the code, as an initiator makes it.
  audio_worker::PairedKeyRequest SignedRequest(const stream_keys::pairing::Code& code, std::uint32_t port,
                                               std::int64_t timestamp_ms, char nonce_fill) {
    audio_worker::PairedKeyRequest request;
    request.set_pairing_id(std::string(reinterpret_cast<const char*>(code.pairing_id.data()), 16));
    request.set_public_key(PublicKey());
    request.set_key_id(5);
    request.set_destination_port(port);
    request.set_nonce(std::string(16, nonce_fill));
    request.set_timestamp_ms(timestamp_ms);
    const auto proof = stream_keys::pairing::Proof(code.pairing_secret, "initiator",
                                                   MlkemKeyExchangeManager::PairedRequestTranscript(request));
    request.set_proof(std::string(reinterpret_cast<const char*>(proof.data()), proof.size()));
    return request;
  }
};

TEST_F(PairedKeyExchangeTest, APairingCodeKeysUnicastAndGroupLegs) {
  const auto code = stream_keys::pairing::NewCode(Endpoint());
  ASSERT_TRUE(code);
  const std::string text = stream_keys::pairing::Encode(*code);
  const auto receiver = Leg(Direction::Inbound, "127.0.0.1", 5100, 1, "", text);
  const auto sender = Leg(Direction::Outbound, "127.0.0.1", 5100, 1, "", text);
  const auto group_sender = Leg(Direction::Outbound, "239.2.2.2", 5102, 1, "", text);
  const auto group_receiver = Leg(Direction::Inbound, "239.2.2.2", 5102, 1, "", text);
  // The same IPv6 group, written otherwise on each side.
  const auto group6_sender = Leg(Direction::Outbound, "FF3E:0::2:2", 5104, 1, "", text);
  const auto group6_receiver = Leg(Direction::Inbound, "ff3e::2:2", 5104, 1, "", text);
  manager_->RunOnce();
  EXPECT_TRUE(Carries(*sender, *receiver, 1));
  EXPECT_TRUE(Carries(*group_sender, *group_receiver, 1));
  EXPECT_TRUE(Carries(*group6_sender, *group6_receiver, 1));
  const std::string id = stream_keys::pairing::PairingIdText(code->pairing_id);
  EXPECT_TRUE(log_.any("MlkemKeyExchange: leg 127.0.0.1:5100 keyed by pairing " + id + " with " + Endpoint()));
  EXPECT_TRUE(log_.any("MlkemKeyExchange: gave the group keys for 239.2.2.2:5102 to 127.0.0.1 by pairing " + id));
  // The pairing proof authenticates the peer: no unauthenticated condition.
  EXPECT_FALSE(ActiveCondition("encryption/send/" + std::to_string(sender->leg_id()) + "/unauthenticated"));
}

TEST_F(PairedKeyExchangeTest, APairedReceiverWithoutAKeyAsksItsSenderNotItself) {
  // The code names the receiving engine's own endpoint, where its sender
  // calls it (nothing answers there in this test); the sender's engine serves
  // gRPC at this engine's port.
  const int own_port = orvex::testing::FreePort();
  const auto code = stream_keys::pairing::NewCode("127.0.0.1:" + std::to_string(own_port));
  ASSERT_TRUE(code);
  const std::string text = stream_keys::pairing::Encode(*code);
  settings_.write()->data.base.rpc_port = static_cast<std::uint16_t>(port_);
  const auto receiver = Leg(Direction::Inbound, "127.0.0.1", 5130, 1, "", text);
  const auto sender = Leg(Direction::Outbound, "127.0.0.1", 5130, 1, "", text);
  manager_->RunOnce();
  Advance(2s);
  manager_->KeyWanted(receiver->leg_id());
  manager_->RunOnce();
  EXPECT_TRUE(log_.any("MlkemKeyExchange: leg 127.0.0.1:5130 has no key; asked " + Endpoint() + " to rekey"));
  EXPECT_TRUE(log_.any("MlkemKeyExchange: 127.0.0.1 asked for new keys on port 5130"));
  EXPECT_FALSE(log_.any(" did not rekey"));
}

TEST_F(PairedKeyExchangeTest, AWrongPairingCodeIsRefused) {
  const auto code = stream_keys::pairing::NewCode(Endpoint());
  ASSERT_TRUE(code);
  auto wrong = *code;
  wrong.pairing_secret[0] ^= 0x40;
  const auto receiver = Leg(Direction::Inbound, "127.0.0.1", 5110, 1, "", stream_keys::pairing::Encode(*code));
  const auto sender = Leg(Direction::Outbound, "127.0.0.1", 5110, 1, "", stream_keys::pairing::Encode(wrong));
  manager_->RunOnce();
  EXPECT_FALSE(sender->cipher().Ready());
  EXPECT_FALSE(receiver->cipher().Ready());
  const auto alarm = ActiveCondition("encryption/send/" + std::to_string(sender->leg_id()));
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->severity, Severity::kAlarm);
  EXPECT_EQ(alarm->detail, "paired key exchange with " + Endpoint() + " failed: the pairing proof is wrong");
  EXPECT_TRUE(log_.has(orvex::log::LogSeverity::kWarning,
                       "MlkemKeyExchange: refused a paired request from 127.0.0.1: the pairing proof is wrong"));

  // A code that no leg here holds is not found, and not counted.
  const auto unknown = stream_keys::pairing::NewCode(Endpoint());
  audio_worker::PairedKeyResponse response;
  const auto status =
      manager_->RespondPaired("ipv4:10.5.5.5:1", SignedRequest(*unknown, 5110, unix_ms_, 'u'), &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no stream here holds that pairing code (yet)");
}

TEST_F(PairedKeyExchangeTest, ResponderChecksClockReplayAndDirection) {
  const auto code = stream_keys::pairing::NewCode(Endpoint());
  const std::string text = stream_keys::pairing::Encode(*code);
  const auto receiver = Leg(Direction::Inbound, "127.0.0.1", 5120, 1, "", text);
  const auto outbound = Leg(Direction::Outbound, "127.0.0.1", 5122, 1, "", text);
  audio_worker::PairedKeyResponse response;
  const std::string peer = "ipv4:10.6.6.6:1";

  auto status = manager_->RespondPaired(peer, SignedRequest(*code, 5120, unix_ms_ - 120000, 'a'), &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(KeyIdOf(*receiver), 5u);
  EXPECT_EQ(response.proof().size(), 32u);

  const struct {
    std::int64_t skew_ms;
    char nonce;
    std::uint32_t port;
    grpc::StatusCode code;
    const char* message;
  } cases[] = {
      {120001, 'b', 5120, grpc::StatusCode::FAILED_PRECONDITION,
       "the request's clock is more than two minutes off this core's"},
      {-120001, 'c', 5120, grpc::StatusCode::FAILED_PRECONDITION,
       "the request's clock is more than two minutes off this core's"},
      // So far off that the difference does not fit in 64 bits.
      {std::numeric_limits<std::int64_t>::min(), 'e', 5120, grpc::StatusCode::FAILED_PRECONDITION,
       "the request's clock is more than two minutes off this core's"},
      // The same nonce again, in a request signed anew.
      {120000, 'a', 5120, grpc::StatusCode::ALREADY_EXISTS, "replayed pairing request"},
      // The code is held by an outbound leg only on that port.
      {0, 'd', 5122, grpc::StatusCode::PERMISSION_DENIED, "the pairing proof is wrong"},
  };
  for (const auto& c : cases) {
    status = manager_->RespondPaired(peer, SignedRequest(*code, c.port, unix_ms_ + c.skew_ms, c.nonce), &response);
    EXPECT_EQ(status.error_code(), c.code) << c.message;
    EXPECT_EQ(status.error_message(), c.message);
  }
  EXPECT_FALSE(outbound->cipher().Ready());
}

// A peer holding a code answers every request it can send: the nonces kept
// for its code stay bounded, and other codes' peers are still answered.
TEST_F(PairedKeyExchangeTest, TheNoncesKeptForOneCodeAreBounded) {
  const auto code = stream_keys::pairing::NewCode(Endpoint());
  const auto other_code = stream_keys::pairing::NewCode(Endpoint());
  const auto receiver = Leg(Direction::Inbound, "127.0.0.1", 5130, 1, "", stream_keys::pairing::Encode(*code));
  const auto other = Leg(Direction::Inbound, "127.0.0.1", 5132, 1, "", stream_keys::pairing::Encode(*other_code));
  const std::string public_key = PublicKey();
  std::uint32_t sent = 0;
  const auto ask = [&](const stream_keys::pairing::Code& with, std::uint32_t port) {
    auto request = SignedRequest(with, port, unix_ms_, 'n');
    std::string nonce(16, 'n');
    for (int i = 0; i < 4; ++i) nonce[i] = static_cast<char>(sent >> (8 * i));
    ++sent;
    request.set_nonce(nonce);
    request.set_public_key(public_key);
    const auto proof = stream_keys::pairing::Proof(with.pairing_secret, "initiator",
                                                   MlkemKeyExchangeManager::PairedRequestTranscript(request));
    request.set_proof(std::string(reinterpret_cast<const char*>(proof.data()), proof.size()));
    audio_worker::PairedKeyResponse response;
    return manager_->RespondPaired("ipv4:10.8.8.8:1", request, &response);
  };
  for (std::size_t i = 0; i < MlkemKeyExchangeManager::kNoncesPerCode; ++i)
    ASSERT_TRUE(ask(*code, 5130).ok()) << i;
  const auto refused = ask(*code, 5130);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.error_message(), "too many pairing requests with this code; try again in a few minutes");
  EXPECT_TRUE(ask(*other_code, 5132).ok());
  EXPECT_EQ(manager_->PairingNoncesKept(), MlkemKeyExchangeManager::kNoncesPerCode + 1);
  Advance(MlkemKeyExchangeManager::kNonceMemory + 1s);
  EXPECT_TRUE(ask(*code, 5130).ok());
  EXPECT_EQ(manager_->PairingNoncesKept(), 1u);
}

TEST_F(PairedKeyExchangeTest, TwentyCountedFailuresThrottleTheCallerForAMinute) {
  audio_worker::PairedKeyRequest malformed;
  malformed.set_pairing_id("short");
  audio_worker::PairedKeyResponse response;
  const std::string peer = "ipv4:10.7.7.7:1";
  for (int i = 0; i < 20; ++i) {
    const auto status = manager_->RespondPaired(peer, malformed, &response);
    ASSERT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << i;
    ASSERT_EQ(status.error_message(), "malformed pairing request");
    Advance(1s);
  }
  auto status = manager_->RespondPaired(peer, malformed, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "too many failed pairing attempts; try again in a minute");
  EXPECT_EQ(manager_->RespondPaired("ipv4:10.7.7.8:1", malformed, &response).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  Advance(41s);  // 61 s after the first counted failure
  EXPECT_EQ(manager_->RespondPaired(peer, malformed, &response).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(PairedKeyExchangeTest, FailuresFromManyAddressesKeepABoundedCount) {
  audio_worker::PairedKeyRequest malformed;
  audio_worker::PairedKeyResponse response;
  const std::size_t callers = MlkemKeyExchangeManager::kFailureLimit + 100;
  for (std::size_t i = 0; i < callers; ++i)
    manager_->RespondPaired("ipv6:[fd00::" + std::to_string(i % 10000) + ":" + std::to_string(i / 10000) + "]:1",
                            malformed, &response);
  EXPECT_EQ(manager_->PairingFailuresKept(), MlkemKeyExchangeManager::kFailureLimit);
}

// The service's port speaks TLS only, with a certificate of a CA of the case.
class PairedTlsKeyExchangeTest : public PairedKeyExchangeTest {
 protected:
  std::shared_ptr<grpc::ServerCredentials> ServerCredentials() override {
    const std::string made = orvex::testing::MakeLoopbackCertificateAuthority(authority_.path().string());
    EXPECT_EQ(made, "");
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({orvex::testing::ReadWholeFile(authority_.file("server.key")),
                                      orvex::testing::ReadWholeFile(authority_.file("server.crt"))});
    return grpc::SslServerCredentials(tls);
  }
  orvex::testing::TempFolder authority_;
};

// A responder that speaks TLS answers a group key request before its key is
// made: the leg's error is that answer, not what a plaintext call to the TLS
// port makes of it, and the next try is keyed over TLS.
TEST_F(PairedTlsKeyExchangeTest, AnAnswerOverTlsIsKeptAsTheError) {
  const auto code = stream_keys::pairing::NewCode(Endpoint());
  ASSERT_TRUE(code);
  const std::string text = stream_keys::pairing::Encode(*code);
  // The receiver's job runs first in the pass, before the sender's key is made.
  const auto receiver = Leg(Direction::Inbound, "239.2.2.9", 5130, 1, "", text);
  const auto sender = Leg(Direction::Outbound, "239.2.2.9", 5130, 1, "", text);
  manager_->RunOnce();
  const auto alarm = ActiveCondition("encryption/receive/" + std::to_string(receiver->leg_id()));
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->detail, "paired group key request to " + Endpoint() + " failed: the group key is not ready yet");
  Advance(1s);
  manager_->RunOnce();
  EXPECT_TRUE(Carries(*sender, *receiver, 1));
}

TEST(PairedTranscriptTest, RequestAndResponseTranscriptsFollowTheWireLayout) {
  audio_worker::PairedKeyRequest request;
  request.set_pairing_id(std::string(16, '\x01'));
  request.set_public_key("PK");
  request.set_key_id(0x01020304);
  request.set_destination_port(5004);
  request.set_nonce(std::string(16, '\x02'));
  request.set_timestamp_ms(-1);
  const auto transcript = MlkemKeyExchangeManager::PairedRequestTranscript(request);
  std::vector<std::uint8_t> expected;
  const std::string label = "orvex paired key request v1";
  expected.insert(expected.end(), label.begin(), label.end());
  const auto lv = [&expected](const std::string& bytes) {
    expected.insert(expected.end(), {0, 0, 0, static_cast<std::uint8_t>(bytes.size())});
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  };
  const auto num = [&expected](std::uint64_t value) {
    expected.insert(expected.end(), {0, 0, 0, 8});
    for (int shift = 56; shift >= 0; shift -= 8) expected.push_back(static_cast<std::uint8_t>(value >> shift));
  };
  lv(std::string(16, '\x01'));
  lv("PK");
  num(0x01020304);
  num(5004);
  lv("");
  num(0);
  lv(std::string(16, '\x02'));
  num(~std::uint64_t{0});
  EXPECT_EQ(transcript, expected);

  audio_worker::PairedKeyResponse response;
  response.set_ciphertext("CT");
  response.mutable_next()->set_key_id(9);
  response.mutable_next()->set_nonce("N");
  response.mutable_next()->set_sealed("S");
  response.set_rotate_in_ms(250);
  lv("orvex paired key response v1");
  lv("CT");
  num(0);
  lv("");
  lv("");
  num(9);
  lv("N");
  lv("S");
  num(250);
  EXPECT_EQ(MlkemKeyExchangeManager::PairedResponseTranscript(transcript, response), expected);
}

}  // namespace
