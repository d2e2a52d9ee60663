// The MSRP participant on a veth pair between two network namespaces, its
// timers on an injected clock: what it declares and when, what it registers
// of a peer (a raw socket on the other end) and for how long, the bound on
// peer registrations and the split of long transmissions.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "avb/MsrpCodec.h"
#include "avb/MsrpParticipant.h"
#include "net/RawEthernetSocket.h"
#include "support/NetworkNamespace.h"

namespace {

using namespace std::chrono_literals;
using namespace orvex::avb;
using orvex::RawEthernetSocket;

// Steady time that moves only when the test says so.
class ManualClock {
 public:
  MsrpParticipant::Clock::time_point Now() const {
    return base_ + std::chrono::nanoseconds(offset_ns_.load());
  }
  void Advance(std::chrono::nanoseconds step) { offset_ns_ += step.count(); }
  MsrpParticipant::ClockFunction Function() {
    return [this] { return Now(); };
  }

 private:
  const MsrpParticipant::Clock::time_point base_ = MsrpParticipant::Clock::now();
  std::atomic<std::int64_t> offset_ns_{0};
};

class MsrpParticipantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespaces_ = std::make_unique<NetworkNamespacePair>();
    if (!namespaces_->Available()) GTEST_SKIP() << "MSRP test skipped: " << namespaces_->WhyNot();
    std::string error;
    ASSERT_TRUE(namespaces_->EnterB());
    ASSERT_TRUE(peer_.Open(NetworkNamespacePair::kLinkB, kMsrpEthertype, error)) << error;
    ASSERT_TRUE(peer_.AddMulticast(MsrpParticipant::kNearestBridgeMulticast));
    ASSERT_TRUE(peer_mvrp_.Open(NetworkNamespacePair::kLinkB, kMvrpEthertype, error)) << error;
    ASSERT_TRUE(namespaces_->EnterA());
    participant_ = std::make_unique<MsrpParticipant>(NetworkNamespacePair::kLinkA, clock_.Function());
    ASSERT_TRUE(participant_->Open(error)) << error;
    namespaces_->Leave();
  }
  void TearDown() override {
    participant_.reset();
    if (namespaces_) namespaces_->Leave();
  }

  // The next MSRP PDU the peer hears within the wait (its frame length too).
  std::optional<MsrpPdu> NextPdu(std::chrono::milliseconds wait = 3000ms, std::size_t* frame_length = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<std::uint8_t> frame(2048);
    while (std::chrono::steady_clock::now() < deadline) {
      const int n = peer_.Receive(frame.data(), frame.size(), nullptr, 20);
      if (n <= 14) continue;
      if (frame_length) *frame_length = static_cast<std::size_t>(n);
      return DecodeMsrp(frame.data() + 14, static_cast<std::size_t>(n) - 14);
    }
    return std::nullopt;
  }
  std::optional<MvrpPdu> NextMvrp() {
    std::vector<std::uint8_t> frame(2048);
    for (int i = 0; i < 150; ++i) {
      const int n = peer_mvrp_.Receive(frame.data(), frame.size(), nullptr, 20);
      if (n > 14) return DecodeMvrp(frame.data() + 14, static_cast<std::size_t>(n) - 14);
    }
    return std::nullopt;
  }
  void Drain() {
    std::uint8_t frame[2048];
    while (peer_.Receive(frame, sizeof(frame), nullptr, 0) > 0) {
    }
    while (peer_mvrp_.Receive(frame, sizeof(frame), nullptr, 0) > 0) {
    }
  }
  // Sends one MSRP PDU from the peer to the nearest-bridge address.
  void PeerSends(const std::vector<std::uint8_t>& pdu) { ASSERT_TRUE(PeerTriesToSend(pdu)); }
  // The same, false when the frame could not go (the link was down).
  bool PeerTriesToSend(const std::vector<std::uint8_t>& pdu) {
    std::vector<std::uint8_t> frame(14);
    EthernetHeader header;
    header.destination = MsrpParticipant::kNearestBridgeMulticast;
    header.source = peer_.mac();
    header.ethertype = kMsrpEthertype;
    WriteEthernetHeader(header, frame.data());
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    frame.resize(std::max<std::size_t>(frame.size(), 60));
    return peer_.Send(frame.data(), frame.size());
  }
  bool WaitFor(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  static const MsrpAttribute* Find(const MsrpPdu& pdu, std::uint8_t type) {
    for (const MsrpAttribute& a : pdu.attributes)
      if (a.type == type) return &a;
    return nullptr;
  }

  std::unique_ptr<NetworkNamespacePair> namespaces_;
  ManualClock clock_;
  RawEthernetSocket peer_;
  RawEthernetSocket peer_mvrp_;
  std::unique_ptr<MsrpParticipant> participant_;
};

TalkerInfo Info(std::uint64_t id, std::uint16_t vlan = 2) {
  TalkerInfo info;
  info.stream_id = id;
  info.destination = DefaultDestinationMac(id);
  info.vlan_id = vlan;
  info.max_frame_size = 78;
  return info;
}

TEST_F(MsrpParticipantTest, TalkerDeclarationsNewThenJoinAndLeavesTwice) {
  // Nothing declared: nothing sent, even when the period passes.
  clock_.Advance(1s);
  EXPECT_FALSE(NextPdu(200ms));

  // A declaration goes out at least 100 ms after the last (empty) pass.
  participant_->DeclareTalker(Info(0x11), kSrClassA);
  EXPECT_FALSE(NextPdu(100ms));
  clock_.Advance(100ms);
  auto pdu = NextPdu();
  ASSERT_TRUE(pdu);
  const MsrpAttribute* talker = Find(*pdu, kTalkerAdvertise);
  ASSERT_TRUE(talker);
  EXPECT_EQ(talker->event, MrpEvent::New);
  EXPECT_EQ(talker->talker, Info(0x11));
  const MsrpAttribute* domain = Find(*pdu, kDomain);
  ASSERT_TRUE(domain);
  EXPECT_EQ(domain->domain_class_id, 6);
  EXPECT_EQ(domain->domain_priority, 3);
  EXPECT_EQ(domain->domain_vid, 2);
  const auto vlans = NextMvrp();
  ASSERT_TRUE(vlans);
  ASSERT_EQ(vlans->attributes.size(), 1u);
  EXPECT_EQ(vlans->attributes[0].vlan_id, 2);
  EXPECT_EQ(vlans->attributes[0].event, MrpEvent::JoinMt);
  EXPECT_EQ(participant_->TalkerStatus(0x11).state, ReservationState::Pending);

  // An unchanged declaration sends nothing before the period ends.
  participant_->DeclareTalker(Info(0x11), kSrClassA);
  EXPECT_FALSE(NextPdu(200ms));
  clock_.Advance(1s);
  pdu = NextPdu();
  ASSERT_TRUE(pdu && Find(*pdu, kTalkerAdvertise));
  EXPECT_EQ(Find(*pdu, kTalkerAdvertise)->event, MrpEvent::JoinMt);

  // A change goes out 100 ms after the last transmission, as New again.
  Drain();
  participant_->DeclareTalker(Info(0x11, 5), kSrClassA);
  EXPECT_FALSE(NextPdu(100ms));
  clock_.Advance(100ms);
  pdu = NextPdu();
  ASSERT_TRUE(pdu && Find(*pdu, kTalkerAdvertise));
  EXPECT_EQ(Find(*pdu, kTalkerAdvertise)->event, MrpEvent::New);
  EXPECT_EQ(Find(*pdu, kTalkerAdvertise)->talker.vlan_id, 5);

  // A withdrawal is sent as Lv in exactly two transmissions.
  Drain();
  participant_->WithdrawTalker(0x11);
  EXPECT_EQ(participant_->TalkerStatus(0x11).state, ReservationState::Unknown);
  for (int i = 0; i < 2; ++i) {
    clock_.Advance(1s);
    pdu = NextPdu();
    ASSERT_TRUE(pdu && Find(*pdu, kTalkerAdvertise)) << i;
    EXPECT_EQ(Find(*pdu, kTalkerAdvertise)->event, MrpEvent::Lv);
    EXPECT_EQ(Find(*pdu, kTalkerAdvertise)->talker.stream_id, 0x11u);
  }
  clock_.Advance(1s);
  EXPECT_FALSE(NextPdu(200ms));
}

TEST_F(MsrpParticipantTest, ListenerFollowsThePeersTalkerAndItsRegistrationLapses) {
  constexpr std::uint64_t kId = 0x0200000000000007;
  participant_->DeclareListener(kId, 2, kSrClassA);
  auto pdu = NextPdu();
  ASSERT_TRUE(pdu);
  EXPECT_FALSE(Find(*pdu, kListener));  // no talker heard yet
  EXPECT_TRUE(Find(*pdu, kDomain));
  EXPECT_EQ(participant_->ListenerStatus(kId).state, ReservationState::Pending);

  // The peer's talker advertise: the listener's Ready follows within 100 ms.
  clock_.Advance(100ms);
  MsrpAttribute advertise;
  advertise.type = kTalkerAdvertise;
  advertise.event = MrpEvent::JoinMt;
  advertise.talker = Info(kId);
  PeerSends(EncodeMsrp({advertise}, false));
  pdu = NextPdu();
  ASSERT_TRUE(pdu && Find(*pdu, kListener));
  EXPECT_EQ(Find(*pdu, kListener)->listener_stream_id, kId);
  EXPECT_EQ(Find(*pdu, kListener)->event, MrpEvent::JoinMt);
  EXPECT_EQ(Find(*pdu, kListener)->declaration, ListenerDeclaration::Ready);
  EXPECT_EQ(participant_->ListenerStatus(kId).state, ReservationState::Ready);

  // A talker failed: the listener asks-failed and reports the bridge's code.
  MsrpAttribute failed = advertise;
  failed.type = kTalkerFailed;
  failed.talker.failure_bridge_id = 0x8000AABBCCDDEEFF;
  failed.talker.failure_code = 3;
  PeerSends(EncodeMsrp({failed}, false));
  ASSERT_TRUE(WaitFor([&] { return participant_->ListenerStatus(kId).state == ReservationState::TalkerFailed; }));
  const ReservationStatus status = participant_->ListenerStatus(kId);
  EXPECT_EQ(status.failure_code, 3);
  EXPECT_EQ(status.failure_bridge_id, 0x8000AABBCCDDEEFFu);
  // The declaration it changed goes out within 100 ms, as a new one does.
  Drain();
  clock_.Advance(100ms);
  pdu = NextPdu();
  ASSERT_TRUE(pdu && Find(*pdu, kListener));
  EXPECT_EQ(Find(*pdu, kListener)->declaration, ListenerDeclaration::AskingFailed);
  clock_.Advance(900ms);

  // Not refreshed for 30 s, the registration is gone (it was last refreshed
  // one second ago).
  clock_.Advance(28s);
  ASSERT_TRUE(WaitFor([&] { return participant_->RegisteredTalkerCount() == 1; }));
  clock_.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return participant_->RegisteredTalkerCount() == 0; }));
  EXPECT_EQ(participant_->ListenerStatus(kId).state, ReservationState::Pending);

  // After a peer's leave-all a registration lapses within 1 s unless declared
  // again: the PDU with the leave-all declares a second stream, which stays.
  PeerSends(EncodeMsrp({advertise}, false));
  ASSERT_TRUE(WaitFor([&] { return participant_->RegisteredTalkerCount() == 1; }));
  MsrpAttribute second = advertise;
  second.talker = Info(kId + 1);
  PeerSends(EncodeMsrp({second}, true));
  ASSERT_TRUE(WaitFor([&] { return participant_->RegisteredTalkerCount() == 2; }));
  clock_.Advance(1s);
  ASSERT_TRUE(WaitFor([&] { return participant_->RegisteredTalkerCount() == 1; }));
  EXPECT_EQ(participant_->ListenerStatus(kId).state, ReservationState::Pending);

  participant_->WithdrawListener(kId);
  EXPECT_EQ(participant_->ListenerStatus(kId).state, ReservationState::Unknown);
}

TEST_F(MsrpParticipantTest, TalkerStatusFollowsThePeersListener) {
  constexpr std::uint64_t kId = 0x33;
  participant_->DeclareTalker(Info(kId), kSrClassA);
  // Our own stream's talker advertise from a peer is not registered.
  MsrpAttribute echo;
  echo.type = kTalkerAdvertise;
  echo.event = MrpEvent::JoinIn;
  echo.talker = Info(kId);
  PeerSends(EncodeMsrp({echo}, false));

  struct Case {
    ListenerDeclaration declaration;
    MrpEvent event;
    ReservationState state;
  };
  const Case cases[] = {
      {ListenerDeclaration::Ready, MrpEvent::JoinIn, ReservationState::Ready},
      {ListenerDeclaration::ReadyFailed, MrpEvent::In, ReservationState::ReadyFailed},
      {ListenerDeclaration::AskingFailed, MrpEvent::New, ReservationState::AskingFailed},
      {ListenerDeclaration::Ignore, MrpEvent::JoinMt, ReservationState::Pending},
      {ListenerDeclaration::Ready, MrpEvent::JoinMt, ReservationState::Ready},
      {ListenerDeclaration::Ready, MrpEvent::Lv, ReservationState::Pending},
  };
  for (const Case& c : cases) {
    MsrpAttribute listener;
    listener.type = kListener;
    listener.event = c.event;
    listener.listener_stream_id = kId;
    listener.declaration = c.declaration;
    // A listener of a stream we do not talk is ignored.
    MsrpAttribute other = listener;
    other.listener_stream_id = kId + 1;
    PeerSends(EncodeMsrp({other, listener}, false));
    EXPECT_TRUE(WaitFor([&] { return participant_->TalkerStatus(kId).state == c.state; }))
        << static_cast<int>(c.state);
  }
  EXPECT_EQ(participant_->RegisteredTalkerCount(), 0u);

  // The peer's answer to a withdrawn declaration is not kept for the next
  // one: its own leave comes after ours, when this stream is not declared,
  // and the stream declared again is pending until the peer answers anew.
  MsrpAttribute ready;
  ready.type = kListener;
  ready.event = MrpEvent::JoinIn;
  ready.listener_stream_id = kId;
  ready.declaration = ListenerDeclaration::Ready;
  PeerSends(EncodeMsrp({ready}, false));
  ASSERT_TRUE(WaitFor([&] { return participant_->TalkerStatus(kId).state == ReservationState::Ready; }));
  participant_->WithdrawTalker(kId);
  participant_->DeclareTalker(Info(kId), kSrClassA);
  EXPECT_EQ(participant_->TalkerStatus(kId).state, ReservationState::Pending);
  PeerSends(EncodeMsrp({ready}, false));
  EXPECT_TRUE(WaitFor([&] { return participant_->TalkerStatus(kId).state == ReservationState::Ready; }));

  // A link without carrier holds no reservation: the peer's answer goes
  // with it at once, not when it lapses 30 s on; once the link is back the
  // peer's next answer counts.
  const auto peer_link = [&](const char* state) {
    return std::system(("ip -n " + namespaces_->NameB() + " link set " + NetworkNamespacePair::kLinkB + " " + state)
                           .c_str()) == 0;
  };
  ASSERT_TRUE(peer_link("down"));
  EXPECT_TRUE(WaitFor([&] { return participant_->TalkerStatus(kId).state == ReservationState::Pending; }));
  ASSERT_TRUE(peer_link("up"));
  EXPECT_TRUE(WaitFor([&] {
    (void)PeerTriesToSend(EncodeMsrp({ready}, false));
    std::this_thread::sleep_for(20ms);
    return participant_->TalkerStatus(kId).state == ReservationState::Ready;
  }));
}

TEST_F(MsrpParticipantTest, PeerRegistrationsAreBoundedAndLongDeclarationsSplit) {
  // One vector of 3000 talker values: a bound of 1024, the rest refused.
  std::vector<std::uint8_t> flood = EncodeMsrp({[] {
                                                 MsrpAttribute a;
                                                 a.type = kTalkerAdvertise;
                                                 a.event = MrpEvent::JoinIn;
                                                 a.talker = Info(0x1000);
                                                 return a;
                                               }()},
                                               false);
  // Vector header of 3000 values and 1000 event bytes in place of one.
  flood[5] = 3000 >> 8;
  flood[6] = 3000 & 0xff;
  const std::size_t events_at = 5 + 2 + 25;
  flood.insert(flood.begin() + events_at + 1, 999, PackThreeEvents(MrpEvent::JoinIn, MrpEvent::JoinIn, MrpEvent::JoinIn));
  flood[events_at] = PackThreeEvents(MrpEvent::JoinIn, MrpEvent::JoinIn, MrpEvent::JoinIn);
  const std::size_t list_length = flood.size() - 5 - 2;
  flood[3] = static_cast<std::uint8_t>(list_length >> 8);
  flood[4] = static_cast<std::uint8_t>(list_length);
  ASSERT_LE(flood.size() + 14, 1514u);
  ASSERT_EQ(DecodeMsrp(flood.data(), flood.size())->attributes.size(), 3000u);
  PeerSends(flood);
  ASSERT_TRUE(WaitFor([&] { return participant_->RefusedRegistrations() == 3000 - MsrpParticipant::kMaxRegistrations; }));
  EXPECT_EQ(participant_->RegisteredTalkerCount(), MsrpParticipant::kMaxRegistrations);
  // Refreshing a registered stream is no refusal; a new one is.
  const auto talker_attribute = [](std::uint64_t id) {
    MsrpAttribute a;
    a.type = kTalkerAdvertise;
    a.event = MrpEvent::JoinMt;
    a.talker = Info(id);
    return a;
  };
  PeerSends(EncodeMsrp({talker_attribute(0x1000)}, false));
  PeerSends(EncodeMsrp({talker_attribute(0x9999)}, false));
  const std::uint64_t refused = 3000 - MsrpParticipant::kMaxRegistrations + 1;
  ASSERT_TRUE(WaitFor([&] { return participant_->RefusedRegistrations() >= refused; }));
  EXPECT_EQ(participant_->RefusedRegistrations(), refused);
  // The talker of a stream listened to here is taken all the same, in the
  // place of one nobody listens to: the listener is reserved.
  participant_->DeclareListener(0x9999, 2, kSrClassA);
  PeerSends(EncodeMsrp({talker_attribute(0x9999)}, false));
  ASSERT_TRUE(WaitFor([&] { return participant_->ListenerStatus(0x9999).state == ReservationState::Ready; }));
  EXPECT_EQ(participant_->RegisteredTalkerCount(), MsrpParticipant::kMaxRegistrations);
  EXPECT_EQ(participant_->RefusedRegistrations(), refused);
  participant_->WithdrawListener(0x9999);

  // 150 talkers do not fit one frame: one transmission is several PDUs.
  Drain();
  for (std::uint64_t id = 1; id <= 150; ++id) participant_->DeclareTalker(Info(id), kSrClassA);
  clock_.Advance(1s);
  std::vector<std::uint64_t> seen;
  int frames = 0;
  while (seen.size() < 150) {
    std::size_t length = 0;
    const auto pdu = NextPdu(3000ms, &length);
    ASSERT_TRUE(pdu) << "after " << seen.size() << " talkers";
    EXPECT_LE(length, 1514u);
    ++frames;
    for (const MsrpAttribute& a : pdu->attributes)
      if (a.type == kTalkerAdvertise) seen.push_back(a.talker.stream_id);
  }
  EXPECT_GE(frames, 3);
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), 150u);
}

// An interface removed and made again under its name (a VLAN, USB or
// virtual interface) is another one: the participant opens its sockets anew
// on it and declares its talker again as new, in MSRP and MVRP.
TEST_F(MsrpParticipantTest, DeclarationsGoOutAgainOnAnInterfaceMadeAgain) {
  participant_->DeclareTalker(Info(0x21), kSrClassA);
  clock_.Advance(100ms);
  auto pdu = NextPdu();
  ASSERT_TRUE(pdu && Find(*pdu, kTalkerAdvertise));
  clock_.Advance(1s);
  pdu = NextPdu();
  ASSERT_TRUE(pdu && Find(*pdu, kTalkerAdvertise));
  EXPECT_EQ(Find(*pdu, kTalkerAdvertise)->event, MrpEvent::JoinMt);

  ASSERT_TRUE(namespaces_->RemoveLink());
  ASSERT_TRUE(namespaces_->RemakeLink());
  std::string error;
  ASSERT_TRUE(namespaces_->EnterB());
  ASSERT_TRUE(peer_.Open(NetworkNamespacePair::kLinkB, kMsrpEthertype, error)) << error;
  ASSERT_TRUE(peer_.AddMulticast(MsrpParticipant::kNearestBridgeMulticast));
  ASSERT_TRUE(peer_mvrp_.Open(NetworkNamespacePair::kLinkB, kMvrpEthertype, error)) << error;
  namespaces_->Leave();
  // Found again within a few passes of the worker: the next declaration to
  // go out is new again.
  const MsrpAttribute* talker = nullptr;
  for (int pass = 0; pass < 20 && !talker; ++pass) {
    clock_.Advance(1s);
    pdu = NextPdu(250ms);
    if (pdu) talker = Find(*pdu, kTalkerAdvertise);
  }
  ASSERT_TRUE(talker);
  EXPECT_EQ(talker->event, MrpEvent::New);
  EXPECT_EQ(talker->talker, Info(0x21));
  const auto vlans = NextMvrp();
  ASSERT_TRUE(vlans);
  ASSERT_EQ(vlans->attributes.size(), 1u);
  EXPECT_EQ(vlans->attributes[0].vlan_id, 2);
}

// A transport made while the interface's participant is being let go (a
// stream re-created) gets a new participant only once the old one's leaves
// are out: the peer hears the leave before the new declaration, so the
// stream stays registered. The old participant's clock holds its worker, and
// so its teardown, until the test lets it go on.
TEST_F(MsrpParticipantTest, AParticipantMadeWhileTheLastOneLeavesDeclaresAfterItsLeaves) {
  constexpr std::uint64_t kId = 0x21;
  // The talker attribute of the next PDU that carries one.
  const auto next_talker = [this]() -> std::optional<MsrpAttribute> {
    for (auto pdu = NextPdu(); pdu; pdu = NextPdu()) {
      if (const MsrpAttribute* talker = Find(*pdu, kTalkerAdvertise)) return *talker;
    }
    return std::nullopt;
  };
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool held = false;
  bool holding = false;
  const MsrpParticipant::ClockFunction gated = [&] {
    std::unique_lock lock(gate_mutex);
    if (held) {
      holding = true;
      gate_changed.notify_all();
      gate_changed.wait(lock, [&] { return !held; });
    }
    return MsrpParticipant::Clock::now();
  };
  const auto acquire = [this](MsrpParticipant::ClockFunction clock) {
    std::string error;
    EXPECT_TRUE(namespaces_->EnterA());
    auto participant = MsrpParticipant::Acquire(NetworkNamespacePair::kLinkA, error, std::move(clock));
    namespaces_->Leave();
    EXPECT_TRUE(participant) << error;
    return participant;
  };

  auto old = acquire(gated);
  ASSERT_TRUE(old);
  old->DeclareTalker(Info(kId), kSrClassA);
  const auto declared = next_talker();
  ASSERT_TRUE(declared);
  ASSERT_EQ(declared->event, MrpEvent::New);
  Drain();
  {
    std::unique_lock lock(gate_mutex);
    held = true;
    ASSERT_TRUE(gate_changed.wait_for(lock, 3s, [&] { return holding; }));
  }
  const std::weak_ptr<MsrpParticipant> watch = old;
  std::thread release([&old] { old.reset(); });
  while (!watch.expired()) std::this_thread::yield();

  std::atomic<bool> acquired{false};
  std::shared_ptr<MsrpParticipant> next;
  std::thread make([&] {
    next = acquire({});
    next->DeclareTalker(Info(kId), kSrClassA);
    acquired = true;
  });
  // While the old one is held, nothing is declared anew on the wire.
  const auto early = NextPdu(300ms);
  EXPECT_FALSE(early && Find(*early, kTalkerAdvertise)) << "declared anew before the old participant's leave";
  EXPECT_FALSE(acquired.load()) << "made while the old participant still declares";
  {
    std::lock_guard lock(gate_mutex);
    held = false;
  }
  gate_changed.notify_all();
  release.join();
  make.join();

  const auto first = next_talker();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event, MrpEvent::Lv) << "the old participant's leave comes first";
  const auto second = next_talker();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->event, MrpEvent::New) << "then the new one's declaration";
}

}  // namespace
