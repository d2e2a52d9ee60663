// The mesh relays of panel texts and remote mic kills on one host: which
// cores a call goes to, who is admitted, the sealed text's bytes, the
// sender's attempts against a receiving relay (probe, plain refused, sealed,
// a key renewed in between on an injected clock), the merged kills, and how
// few calls a core that does not answer holds (a held core on loopback).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "common/EntityKey.h"
#include "mesh/peer_calls/MeshPeerCall.h"
#include "mesh/peer_calls/MeshRmk.h"
#include "mesh/peer_calls/MeshText.h"
#include "mesh/peer_calls/PeerCallQueue.h"
#include "mesh_state.pb.h"
#include "web_user.grpc.pb.h"
#include "support/CapturingLogSink.h"
#include "support/WaitUntil.h"

namespace {

using audio_worker::DeliverPeerRmkRequest;
using audio_worker::DeliverPeerTextRequest;
using audio_worker::DeliverPeerTextResponse;
using audio_worker::RemoteMicKillResponse;
using orvex::AuthPrincipal;
using orvex::AuthPrincipalKind;
using orvex::AuthRole;
using orvex::testing::WaitUntil;
using namespace std::chrono_literals;

// Both texts are compared word for word with what the relays answer, so a change of wording there
// has to be made here too.
constexpr const char* kCertificateSentence = "the caller's certificate doesn't belong to a member of this mesh";
constexpr const char* kTlsTail =
    " from another core is taken only from a peer core presenting its certificate over mutually authenticated TLS";

// Cores 1 to 4: 2 exports line "blue", 3 exports "red" and a party line
// without a uuid, 4 exports nothing; member 7 presents "urn:orvex:core:b".
audio_worker::MeshState State() {
  // The protobuf map has no fixed iteration order, and the cores are added unsorted as well, so
  // tests that expect ascending targets depend on the code under test sorting them.
  audio_worker::MeshState state;
  auto add = [&](std::int32_t core, std::vector<std::string> lines) {
    auto& record = (*state.mutable_cores())[core];
    for (const auto& line : lines) {
      auto& share = *record.add_exports();
      share.set_entity_type(static_cast<audio_worker::EntityType>(kEntityTypePartyLine));
      share.set_line_uuid(line);
    }
  };
  add(4, {});
  add(3, {"red", ""});
  // Core 1 shares blue with core 2. Most fan-out tests run as core 1, so a text or kill for blue
  // goes to core 2 alone.
  add(1, {"blue"});
  add(2, {"blue"});
  (*state.mutable_member_core_uris())[7] = "urn:orvex:core:b";
  return state;
}

// With no uri given the principal has an empty one, which stands for a certificate that names no
// core.
AuthPrincipal Caller(AuthPrincipalKind kind, AuthRole role, std::string uri = "") {
  AuthPrincipal caller;
  caller.kind = kind;
  caller.role = role;
  caller.uri = std::move(uri);
  return caller;
}

// The URI has to equal the one State() records for member 7; the receiving tests count on this
// caller passing the membership check.
AuthPrincipal Peer() { return Caller(AuthPrincipalKind::kCertificate, AuthRole::kPeer, "urn:orvex:core:b"); }

// An origin of 0 means that the call started here. The origin is left out even when it shares the
// line: for core 1 with origin 2, blue leaves no target at all. Core 3's line without a uuid must
// not match an empty wanted uuid, or unrelated lines would be joined.
TEST(MeshPeerCall, TargetsAreTheOtherCoresSharingAWantedLineInAscendingOrder) {
  const auto state = State();
  struct Row {
    const char* name;
    std::int32_t self, origin;
    bool every;
    std::set<std::string> wanted;
    std::vector<std::int32_t> targets;
  } rows[] = {
      {"every core but this one and the origin", 1, 3, true, {}, {2, 4}},
      {"the cores exporting blue", 3, 0, false, {"blue"}, {1, 2}},
      {"this core exports blue too", 1, 0, false, {"blue", "red"}, {2, 3}},
      {"the origin is never called back", 1, 2, false, {"blue"}, {}},
      {"an empty uuid names no line", 1, 0, false, {""}, {}},
      {"nothing wanted", 1, 0, false, {}, {}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(mesh_peer_call::TargetCores(row.self, state, row.origin, row.every, row.wanted), row.targets) << row.name;
}

// An empty refusal means admitted. A peer certificate is checked against the members' URIs with or
// without mutual TLS, while other kinds of caller are turned away just when mutual TLS is on. The
// role counts too: an admin certificate with member 7's URI is still no peer.
TEST(MeshPeerCall, OnlyMembersCertificatesAreTakenAndWithMutualTlsNothingElse) {
  const auto state = State();
  struct Row {
    const char* name;
    AuthPrincipal caller;
    bool mutual_tls;
    std::string refusal;  // "TAIL": what + the mutual-TLS tail
  } rows[] = {
      {"a member's certificate", Peer(), true, ""},
      {"a member's certificate, no mutual TLS", Peer(), false, ""},
      {"another core's certificate", Caller(AuthPrincipalKind::kCertificate, AuthRole::kPeer, "urn:orvex:core:x"),
       false, kCertificateSentence},
      {"a peer certificate without URI", Caller(AuthPrincipalKind::kCertificate, AuthRole::kPeer), false,
       kCertificateSentence},
      {"an admin certificate", Caller(AuthPrincipalKind::kCertificate, AuthRole::kAdmin, "urn:orvex:core:b"), true,
       "TAIL"},
      {"an API key, no mutual TLS", Caller(AuthPrincipalKind::kApiKey, AuthRole::kPeer), false, ""},
      {"an API key with mutual TLS", Caller(AuthPrincipalKind::kApiKey, AuthRole::kPeer), true, "TAIL"},
      {"the local socket with mutual TLS", Caller(AuthPrincipalKind::kLocalSocket, AuthRole::kAdmin), true, "TAIL"},
      {"the local socket", Caller(AuthPrincipalKind::kLocalSocket, AuthRole::kAdmin), false, ""},
      {"anonymous with mutual TLS", Caller(AuthPrincipalKind::kAnonymous, AuthRole::kNone), true, "TAIL"},
  };
  for (const auto& row : rows) {
    // The relays share the rule and differ in the words in front, so TAIL expands to "text from
    // another core..." for one and "a remote mic kill from another core..." for the other.
    const auto expected = [&](const std::string& what) { return row.refusal == "TAIL" ? what + kTlsTail : row.refusal; };
    EXPECT_EQ(MeshText::Refusal(state, row.caller, row.mutual_tls), expected("text")) << row.name;
    EXPECT_EQ(MeshRmk::Refusal(state, row.caller, row.mutual_tls), expected("a remote mic kill")) << row.name;
  }
}

// A missing factory and a factory that returns null both end in a null channel and a log line. The
// first has no reason to give, so its line ends after the colon; the second passes on the text the
// factory wrote to its error argument.
TEST(MeshPeerCall, NoFactoryMeansNoChannelAndOneInfoLine) {
  orvex::testing::CapturingLogSink log;
  EXPECT_EQ(mesh_peer_call::Channel({}, 5, "MeshText"), nullptr);
  const auto gone = [](std::int32_t, std::string* error) -> std::shared_ptr<grpc::Channel> {
    *error = "the mesh is not running";
    return nullptr;
  };
  EXPECT_EQ(mesh_peer_call::Channel(gone, 6, "MeshRmk"), nullptr);
  EXPECT_EQ(log.matching("MeshText: no channel to core 5: "), std::vector<std::string>{"MeshText: no channel to core 5: "});
  EXPECT_TRUE(log.has(orvex::log::LogSeverity::kInfo, "MeshRmk: no channel to core 6: the mesh is not running"));
}

// From member 7, the instance the test peer's certificate names.
DeliverPeerTextRequest Text(std::string text, std::string msg_id = "m-1", std::int32_t from = 7) {
  // The defaults fit Peer() and State(): origin 7 is the member whose certificate the test peer
  // shows, and line blue gives core 1 a target. A test that changes the origin without changing
  // the caller gets a refusal from Receive.
  DeliverPeerTextRequest request;
  request.set_msg_id(std::move(msg_id));
  request.set_sent_at(1767225600123);
  request.set_from_core_id(from);
  request.set_from_user_id("ann");
  request.set_text(std::move(text));
  request.add_line_uuids("blue");
  return request;
}

// A certificate proves which member is calling, and this check ties the origin named in the
// request to that member. Member 7 may speak for core 5 because group 5 lists it as standby;
// member 8 is in no group and may not. Callers without a certificate have no instance to compare,
// so the local socket and the API key pass with any core.
TEST(MeshPeerCall, APeerSpeaksOnlyForItsOwnInstanceOrTheCoreWhoseGroupNamesIt) {
  auto state = State();  // member 7 presents "urn:orvex:core:b"
  (*state.mutable_member_core_uris())[8] = "urn:orvex:core:c";
  auto& group = (*state.mutable_failover_groups())[5];
  group.set_core_id(5);
  group.set_primary_instance_id(5);
  group.set_standby_instance_id(7);
  const auto c = Caller(AuthPrincipalKind::kCertificate, AuthRole::kPeer, "urn:orvex:core:c");
  struct Row {
    const char* name;
    AuthPrincipal caller;
    std::int32_t origin;
    std::string refusal;
  } rows[] = {
      {"its own instance", Peer(), 7, ""},
      {"the core whose group names it as standby", Peer(), 5, ""},
      {"another member's core", Peer(), 8, "the caller's certificate isn't core 8's"},
      {"a group it is not in", c, 5, "the caller's certificate isn't core 5's"},
      {"a core of no member", Peer(), 42, "the caller's certificate isn't core 42's"},
      {"the local socket names any core", Caller(AuthPrincipalKind::kLocalSocket, AuthRole::kAdmin), 42, ""},
      {"an API key names any core", Caller(AuthPrincipalKind::kApiKey, AuthRole::kPeer), 8, ""},
  };
  for (const auto& row : rows)
    EXPECT_EQ(mesh_peer_call::OriginRefusal(state, row.caller, row.origin), row.refusal) << row.name;

  // Both relays ask it after the membership check: a member naming another core as the origin is refused.
  MeshText::Hooks text_hooks;
  // The hook holds its own copy of the state, because the relay is a process-wide instance that
  // keeps the hook until Reset.
  text_hooks.mesh_state = [state] { return state; };
  MeshText::Instance().Configure(text_hooks);
  EXPECT_EQ(MeshText::Instance().Receive(Peer(), Text("hi", "m-origin", 8)).refusal,
            "the caller's certificate isn't core 8's");
  MeshRmk::Hooks rmk_hooks;
  rmk_hooks.mesh_state = [state] { return state; };
  MeshRmk::Instance().Configure(rmk_hooks);
  audio_worker::DeliverPeerRmkRequest kill;
  kill.set_scope(audio_worker::RMK_SCOPE_KIND_ALL);
  kill.set_by_core_id(8);
  EXPECT_EQ(MeshRmk::Instance().Receive(Peer(), kill).refusal, "the caller's certificate isn't core 8's");
  // Both instances are shared by the whole test process, so hooks left here would leak into later
  // tests. The expectations above don't abort the test, so this cleanup runs even when one fails.
  MeshText::Instance().Reset();
  MeshRmk::Instance().Reset();
}

// The length is passed explicitly because key bytes may contain zeros, at which a plain C string
// conversion would stop.
std::string PublicKey(const MeshText::Key& key) {
  return {reinterpret_cast<const char*>(key.pair->public_key()), MlkemChannel::KeyPair::kPublicKeyBytes};
}

// A receiving core: its relay, what it was sent and what reached its panels.
struct Receiver {
  // The relay reads its time from the now member, so a test can age keys by adding to it. The
  // hooks capture this object's address; it therefore has to stay where it was built for as long
  // as the relay is used.
  explicit Receiver(bool seal) : relay([this] { return now.load(); }) {
    MeshText::Hooks hooks;
    hooks.mesh_state = [] { return State(); };
    hooks.seal = [seal] { return seal; };
    hooks.deliver = [this](const DeliverPeerTextRequest& request) {
      std::lock_guard hold(mutex);
      delivered.push_back(request.text());
      // The count of panels reached. The 2 that senders report in the tests below comes from here.
      return 2u;
    };
    relay.Configure(std::move(hooks));
  }
  // The call a sender makes to this core; records each request in its form on the wire.
  MeshText::CallFunction Call() {
    // The returned function points back at this receiver, which must outlive every send that uses
    // it. It stands in for the network: the request goes straight to Receive as if Peer() had sent
    // it.
    return [this](std::int32_t, const DeliverPeerTextRequest& request) -> std::optional<DeliverPeerTextResponse> {
      {
        // The lock ends with this block because Receive may run the deliver hook, which takes the
        // same mutex. Holding it across the call would deadlock.
        std::lock_guard hold(mutex);
        // Sealed bytes are looked at first. Text alone can't tell the forms apart, since a probe
        // has none and a sealed request need not have it either.
        calls.push_back(!request.sealed_text().empty() ? "sealed" : request.text().empty() ? "probe" : "plain");
      }
      const auto outcome = relay.Receive(Peer(), request);
      DeliverPeerTextResponse response;
      response.set_delivered(outcome.delivered);
      // The key and its epoch travel back with each answer, and that is how a sender learns what
      // to seal to next.
      if (outcome.public_key) response.set_public_key(*outcome.public_key);
      response.set_key_epoch(outcome.key_epoch);
      response.set_sealed_required(outcome.sealed_required);
      return response;
    };
  }
  // Declared before the relay so that the clock is initialised by the time the relay's constructor
  // could read it; members are built in order of declaration.
  std::atomic<std::int64_t> now{1};
  MeshText relay;
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::string> delivered;
};

// A sender needs no mesh state or channels here, because SendTo is handed the function that makes
// the call.
std::unique_ptr<MeshText> Sender(bool seal) {
  auto sender = std::make_unique<MeshText>();
  MeshText::Hooks hooks;
  hooks.seal = [seal] { return seal; };
  sender->Configure(std::move(hooks));
  return sender;
}

// A sealing sender without a key first sends an empty probe, so the text never goes out in the
// clear. A plain sender tries the plain text; a sealing receiver delivers nothing, answers with
// its key and demands sealing, and the second try is sealed. A receiver that doesn't demand
// sealing still opens sealed text.
TEST(MeshText, TheSenderProbesSealsOrFallsBackToSealingAsTheReceiverAsks) {
  struct Row {
    const char* name;
    bool sender_seals, receiver_seals, key_known;
    std::vector<std::string> calls;
    std::uint32_t count;
  } rows[] = {
      {"plain to plain", false, false, false, {"plain"}, 2},
      {"plain to a sealing core: refused, then sealed", false, true, false, {"plain", "sealed"}, 2},
      {"sealing, key unknown: a probe, then sealed", true, true, false, {"probe", "sealed"}, 2},
      {"sealing to a plain core", true, false, false, {"probe", "sealed"}, 2},
      {"sealing, key known", true, true, true, {"sealed"}, 2},
  };
  for (const auto& row : rows) {
    Receiver receiver(row.receiver_seals);
    const auto sender_relay = Sender(row.sender_seals);
    MeshText& sender = *sender_relay;
    if (row.key_known) {
      // Gives the sender the receiver's key the way an earlier answer would have, which saves it
      // the probe.
      const auto key = receiver.relay.CurrentKey();
      DeliverPeerTextResponse known;
      known.set_public_key(PublicKey(key));
      known.set_key_epoch(key.epoch);
      sender.Remember(3, known);
    }
    EXPECT_EQ(sender.SendTo(3, Text("hello ✓"), receiver.Call()), row.count) << row.name;
    EXPECT_EQ(receiver.calls, row.calls) << row.name;
    // One entry, also where two calls were made: neither a refused plain text nor a probe may
    // reach the panels.
    EXPECT_EQ(receiver.delivered, std::vector<std::string>{"hello ✓"}) << row.name;
    // Holds for the plain row too, since even that answer carried a key to remember.
    ASSERT_TRUE(sender.PeerKey(3)) << row.name;
    EXPECT_EQ(sender.PeerKey(3)->first, receiver.relay.CurrentKey().epoch) << row.name;
  }
}

// A core that could not be served once is tried afresh with the next text.
TEST(MeshText, AttemptsEndWithNothingWhenThePeerCannotBeServed) {
  // Nothing is ever opened with this key. It just has to be well formed, so that the sender
  // manages to seal to it.
  const auto key = MeshText().CurrentKey();
  const std::string good_key = PublicKey(key);
  struct Row {
    const char* name;
    bool seals;
    std::optional<std::string> answer_key;  // none: the core does not answer
    bool sealed_required;
    std::vector<std::string> calls;
  } rows[] = {
      // The same epoch demanded again after a sealed try: it cannot open what it gets.
      {"the same epoch twice", false, good_key, true, {"plain", "sealed"}},
      {"no answer", false, std::nullopt, false, {"plain"}},
      {"sealing required, no key given", false, std::string(), true, {"plain"}},
      // Nothing goes out unsealed when the peer's key cannot be used.
      {"a key of the wrong length", true, std::string(1183, 'k'), true, {"probe"}},
      // Of the right length, but with coefficients beyond the modulus.
      {"a key no encapsulation takes", true, std::string(1184, '\xff'), true, {"probe"}},
  };
  for (const auto& row : rows) {
    const auto sender_relay = Sender(row.seals);
    MeshText& sender = *sender_relay;
    std::vector<std::string> calls;
    const auto call = [&](std::int32_t, const DeliverPeerTextRequest& request) -> std::optional<DeliverPeerTextResponse> {
      calls.push_back(!request.sealed_text().empty() ? "sealed" : request.text().empty() ? "probe" : "plain");
      if (!row.answer_key) return std::nullopt;
      DeliverPeerTextResponse response;
      // A misleading count: SendTo has to return 0 in every row, so a number that comes with a
      // demand for sealing, or with a key that can't be used, must not be added.
      response.set_delivered(5);
      response.set_public_key(*row.answer_key);
      // The epoch is the same in each answer. After the sealed try the sender sees the epoch it
      // has just sealed to demanded again and gives up instead of looping.
      response.set_key_epoch(row.answer_key->empty() ? 0 : 77);
      response.set_sealed_required(row.sealed_required);
      return response;
    };
    EXPECT_EQ(sender.SendTo(2, Text("hi"), call), 0u) << row.name;
    EXPECT_EQ(calls, row.calls) << row.name;
    // The core mended (restarted with a sound key): the next text reaches it.
    Receiver mended(true);
    // The same sender goes on to a receiver with a different key under the same core id. Whatever
    // it remembered from the failed attempts must not block this text.
    EXPECT_EQ(sender.SendTo(2, Text("again", "m-again"), mended.Call()), 2u) << row.name;
    EXPECT_EQ(mended.delivered, std::vector<std::string>{"again"}) << row.name;
  }
}

// The receiver keeps its current key and the one before. A text sealed shortly before a renewal
// thus still opens, while after two renewals the first key is gone and the sender has to seal
// again.
TEST(MeshText, ATextSealedToTheKeyJustRenewedStillOpensButNotToTheOneBefore) {
  Receiver receiver(true);
  const auto sender_relay = Sender(true);
  MeshText& sender = *sender_relay;
  ASSERT_EQ(sender.SendTo(3, Text("first"), receiver.Call()), 2u);
  // Copies, not references: the sender replaces its remembered key below, and the test needs the
  // first one again later.
  const auto [first, first_key] = *sender.PeerKey(3);

  // An hour later the receiver renews on its next use; the old key still opens.
  receiver.now += MeshText::kKeyLifetimeNs;
  receiver.calls.clear();
  // The sender still seals to the first key. The receiver renews while handling the call, opens
  // the text with the key it just retired and returns the new one, so a single call is enough.
  EXPECT_EQ(sender.SendTo(3, Text("second", "m-2"), receiver.Call()), 2u);
  EXPECT_EQ(receiver.calls, std::vector<std::string>{"sealed"});
  const std::uint64_t second = sender.PeerKey(3)->first;
  EXPECT_NE(second, first);
  EXPECT_TRUE(receiver.relay.KeyFor(first));
  // Epoch 0 is what a request has when no epoch was set, so it must not find a key.
  EXPECT_EQ(receiver.relay.KeyFor(0), nullptr);

  // Renewed once more, the first key is gone: sealed again to the current one.
  receiver.now += MeshText::kKeyLifetimeNs;
  // The last answer taught the sender the second key, which would still open after one more
  // renewal. Putting the first key back makes it seal to one that is no longer held.
  DeliverPeerTextResponse stale;
  stale.set_public_key(first_key);
  stale.set_key_epoch(first);
  sender.Remember(3, stale);
  receiver.calls.clear();
  EXPECT_EQ(sender.SendTo(3, Text("third", "m-3"), receiver.Call()), 2u);
  // The first sealed call fails to open and brings back the current key, the second uses it. Here
  // the epoch demanded differs from the one tried, so the sender doesn't give up as it does when
  // the same epoch returns.
  EXPECT_EQ(receiver.calls, (std::vector<std::string>{"sealed", "sealed"}));
  EXPECT_EQ(receiver.relay.KeyFor(first), nullptr);
  EXPECT_EQ(receiver.delivered, (std::vector<std::string>{"first", "second", "third"}));
}

// The additional data, made from the request, is authenticated along with the text. Bytes lifted
// into a request with another message id or another origin core therefore fail to open, just as
// altered or shortened bytes do.
TEST(MeshText, ASealedTextOpensOnlyWholeAndForItsOwnMessageAndOrigin) {
  const MeshText::Key key = MeshText().CurrentKey();
  ASSERT_TRUE(key.pair);
  const DeliverPeerTextRequest request = Text("hello");
  const std::string sealed = *MeshText::Seal(PublicKey(key), MeshText::Aad(request), request.text());
  // Sealing adds a fixed 1116 bytes, so the 5 bytes of "hello" become 1121. It follows that 1116
  // bytes are the shortest that can open, to an empty text, and that 1115 must be turned down.
  EXPECT_EQ(sealed.size(), request.text().size() + 1116);
  const std::string empty = *MeshText::Seal(PublicKey(key), MeshText::Aad(request), "");
  struct Row {
    const char* name;
    std::string bytes;
    DeliverPeerTextRequest as;
    std::optional<std::string> opened;
  } rows[] = {
      {"intact", sealed, request, "hello"},
      {"1116 bytes: an empty text", empty, request, ""},
      {"1115 bytes", empty.substr(0, 1115), request, std::nullopt},
      {"another msg_id", sealed, Text("hello", "m-2"), std::nullopt},
      {"another origin core", sealed, Text("hello", "m-1", 2), std::nullopt},
      {"a flipped tag bit", sealed.substr(0, sealed.size() - 1) + static_cast<char>(sealed.back() ^ 1), request,
       std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(MeshText::Open(*key.pair, MeshText::Aad(row.as), row.bytes), row.opened) << row.name;
  // A key one byte short yields no result, which the sender relies on to stop before anything is
  // sent.
  EXPECT_FALSE(MeshText::Seal(PublicKey(key).substr(1), MeshText::Aad(request), "x"));
  // After 16 leading bytes the additional data is the origin core, a colon and the message id.
  // Sender and receiver build it separately, so both have to agree on this form to the byte.
  EXPECT_EQ(MeshText::Aad(Text("", "id", -4)).substr(16), "-4:id");
}

// Text that can't be opened is no refusal of the caller: the answer asks for sealing and brings
// the current key, so that the sender can try again. A probe and a sealed empty text deliver
// nothing and ask for nothing.
TEST(MeshText, AReceiverDeliversOnlyWhatItCanOpen) {
  Receiver receiver(false);
  const MeshText::Key key = receiver.relay.CurrentKey();
  DeliverPeerTextRequest altered = Text("");
  // Sealed for message m-1, but the request goes out as m-9, so the additional data no longer
  // matches although key and epoch are right.
  altered.set_sealed_text(*MeshText::Seal(PublicKey(key), MeshText::Aad(Text("", "m-1")), "x"));
  altered.set_key_epoch(key.epoch);
  altered.set_msg_id("m-9");  // changed in transit
  DeliverPeerTextRequest empty = Text("");
  empty.set_sealed_text(*MeshText::Seal(PublicKey(key), MeshText::Aad(empty), ""));
  empty.set_key_epoch(key.epoch);
  // The sealed bytes stay good; just the epoch names a key the receiver doesn't have.
  DeliverPeerTextRequest unknown_epoch = empty;
  unknown_epoch.set_key_epoch(key.epoch + 1);
  struct Row {
    const char* name;
    DeliverPeerTextRequest request;
    std::uint32_t delivered;
    bool sealed_required;
  } rows[] = {
      {"plain", Text("x"), 2, false},
      {"a probe", Text(""), 0, false},
      {"an altered msg_id", altered, 0, true},
      {"sealed to an epoch not held", unknown_epoch, 0, true},
      {"an empty sealed text", empty, 0, false},
  };
  for (const auto& row : rows) {
    const auto outcome = receiver.relay.Receive(Peer(), row.request);
    EXPECT_FALSE(outcome.refusal) << row.name;
    EXPECT_EQ(outcome.delivered, row.delivered) << row.name;
    EXPECT_EQ(outcome.sealed_required, row.sealed_required) << row.name;
    // Checked for each row, the probe included, because a sender can't seal without the epoch and
    // key from an answer.
    EXPECT_EQ(outcome.key_epoch, key.epoch) << row.name;
    EXPECT_EQ(outcome.public_key->size(), 1184u) << row.name;
  }
  EXPECT_EQ(receiver.delivered, std::vector<std::string>{"x"});
}

// Without a running mesh, a core id or another core, nothing is sent and no
// count of other cores is given; with another core but no channel to it the
// count is 0.
TEST(MeshText, WithoutARunningMeshOrACoreIdNothingIsSent) {
  orvex::testing::CapturingLogSink log;
  // A state with core 1 as its sole core, so a fan-out from core 1 finds nobody to call.
  audio_worker::MeshState alone;
  (*alone.mutable_cores())[1].add_exports()->set_line_uuid("blue");
  struct Row {
    const char* name;
    bool running;
    std::int32_t core;
    audio_worker::MeshState state;
    std::optional<std::uint32_t> reached;
  } rows[] = {{"the Raft node stopped", false, 1, State(), std::nullopt},
              {"a standby (core 0)", true, 0, State(), std::nullopt},
              {"the mesh's only core", true, 1, alone, std::nullopt},
              {"no channel", true, 1, State(), 0u}};
  for (const auto& row : rows) {
    MeshText relay;
    MeshText::Hooks hooks;
    hooks.running = [row] { return row.running; };
    hooks.core_id = [row] { return row.core; };
    hooks.mesh_state = [state = row.state] { return state; };
    relay.Configure(std::move(hooks));
    // No value and 0 are different answers: no value says that there was no other core to ask, 0
    // that there was one and nobody was reached.
    EXPECT_EQ(relay.FanOut(Text("hi")), row.reached) << row.name;
  }
  // Only the last row reached its target (core 2 shares blue), and found no channel to it.
  EXPECT_EQ(log.matching("MeshText: no channel to core ").size(), 1u);
  MeshText reset;
  reset.Configure({.mesh_state = [] { return State(); }, .mutual_tls = [] { return true; }});
  reset.Reset();
  // Under the hooks set above, an API key would be refused for lack of a certificate. Its being
  // admitted shows that Reset dropped the mutual-TLS hook.
  EXPECT_FALSE(reset.Receive(Caller(AuthPrincipalKind::kApiKey, AuthRole::kPeer), Text("x")).refusal);
  EXPECT_EQ(reset.Receive(Peer(), Text("x")).delivered, 0u);
}

// A core on loopback whose DeliverPeerText answers only when released, with
// the count of panels it says it reached.
class HeldCore final : public audio_worker::WebUserService::Service {
 public:
  explicit HeldCore(std::uint32_t delivered = 1) : delivered_(delivered) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, which is written to port_ when the server starts.
    // Tests running side by side can't collide on it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  ~HeldCore() override {
    // Waiting handlers have to be let go first. They sleep on the condition variable, which the
    // cancellation at the shutdown deadline doesn't wake, and the server can't finish while a
    // handler is still inside.
    Release();
    server_->Shutdown(std::chrono::system_clock::now() + 2s);
  }
  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }
  grpc::Status DeliverPeerText(grpc::ServerContext*, const DeliverPeerTextRequest*,
                               DeliverPeerTextResponse* response) override {
    std::unique_lock hold(mutex_);
    // Counts the calls inside the handler and keeps the highest number seen, which later shows how
    // many calls ran at once.
    most_ = std::max(most_, ++now_);
    // The wait gives up the mutex, so further calls can enter and be counted while this one is
    // held.
    wake_.wait(hold, [&] { return released_; });
    --now_;
    response->set_delivered(delivered_);
    return grpc::Status::OK;
  }
  void Release() {
    {
      std::lock_guard hold(mutex_);
      // Stays set, so calls that arrive after a release pass straight through. A test may release
      // the core before sending anything.
      released_ = true;
    }
    wake_.notify_all();
  }
  std::size_t Now() {
    std::lock_guard hold(mutex_);
    return now_;
  }
  std::size_t Most() {
    std::lock_guard hold(mutex_);
    return most_;
  }

 private:
  std::uint32_t delivered_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false;
  std::size_t now_ = 0, most_ = 0;
};

// Eight texts more than one core's queue may hold are sent at once to a core that doesn't answer.
// The surplus must come back without waiting, and no more than kWorkersPerCore calls may be open
// at the core; the rest of the held texts wait in the queue.
TEST(MeshText, ACoreThatDoesNotAnswerHoldsOnlyItsShareOfTexts) {
  // Declared before the relay, so it is destroyed after it and outlives the channel hook that
  // refers to it.
  HeldCore core2;
  MeshText relay;
  relay.Configure({.core_id = [] { return 1; },
                   .running = [] { return true; },
                   .mesh_state = [] { return State(); },
                   .channel = [&](std::int32_t core, std::string*) {
                     return core == 2 ? core2.Channel() : std::shared_ptr<grpc::Channel>();
                   }});
  constexpr std::size_t kTexts = PeerCallQueue::kHeldPerCore + 8;
  std::atomic<std::size_t> done{0};
  // Sized before the threads start. Each thread writes its own element, so no lock is needed, and
  // the values are read after the joins.
  std::vector<std::uint32_t> reached(kTexts);
  std::vector<std::thread> panels;
  for (std::size_t i = 0; i < kTexts; ++i)
    panels.emplace_back([&, i] {
      reached[i] = relay.FanOut(Text("hi", "m-" + std::to_string(i))).value_or(0);
      ++done;
    });
  // The texts core 2 can't hold come back at once, reaching nobody.
  const bool refused_at_once = WaitUntil(
      [&] { return done >= kTexts - PeerCallQueue::kHeldPerCore && core2.Now() == PeerCallQueue::kWorkersPerCore; },
      20s);
  // An expectation rather than an assertion: leaving the test here would destroy threads that are
  // still joinable, which terminates the process. The release and the joins below have to run
  // either way.
  EXPECT_TRUE(refused_at_once) << done << " texts came back and " << core2.Now() << " wait at core 2";
  EXPECT_EQ(core2.Most(), PeerCallQueue::kWorkersPerCore);
  core2.Release();
  for (auto& panel : panels) panel.join();
  EXPECT_LE(std::count(reached.begin(), reached.end(), 1u), PeerCallQueue::kHeldPerCore);
  EXPECT_GE(std::count(reached.begin(), reached.end(), 0u), kTexts - PeerCallQueue::kHeldPerCore);
}

TEST(MeshText, TheCountsOfTheCoresAddUpToTheLargestACountHolds) {
  // A text to a user goes to every other core: 2 and 3 answer, 4 has no channel.
  constexpr std::uint32_t kMost = std::numeric_limits<std::uint32_t>::max();
  // The sum stops at the largest 32-bit value instead of wrapping. With kMost - 1 and 5, plain
  // addition would give 3, and a text that reached very many panels would look as if it had hardly
  // reached any.
  struct Row {
    const char* name;
    std::uint32_t two, three, reached;
  } rows[] = {{"counts that fit", 3, 4, 7},
              {"counts that reach the largest exactly", kMost - 4, 4, kMost},
              {"counts past the largest", kMost - 1, 5, kMost},
              {"two largest counts", kMost, kMost, kMost}};
  for (const Row& row : rows) {
    HeldCore core2(row.two), core3(row.three);
    // Released before any text is sent, so both cores answer at once with their count.
    core2.Release();
    core3.Release();
    MeshText relay;
    relay.Configure({.core_id = [] { return 1; },
                     .running = [] { return true; },
                     .mesh_state = [] { return State(); },
                     .channel = [&](std::int32_t core, std::string*) {
                       return core == 2 ? core2.Channel() : core == 3 ? core3.Channel() : nullptr;
                     }});
    DeliverPeerTextRequest text = Text("hi");
    // Naming a user widens the targets from the cores sharing blue to every other core. Without it
    // core 3, which exports red, would not be asked.
    text.add_user_ids("bob");
    EXPECT_EQ(relay.FanOut(text), std::optional<std::uint32_t>(row.reached)) << row.name;
  }
}

// Origin core 1 suits the fan-out tests, which run as core 1. The receiving test has to replace
// it, since the test peer can't speak for core 1.
DeliverPeerRmkRequest Kill(audio_worker::RmkScopeKind scope, std::vector<std::string> lines = {}) {
  DeliverPeerRmkRequest request;
  request.set_scope(scope);
  for (auto& line : lines) request.add_line_uuids(std::move(line));
  request.set_by_core_id(1);
  request.set_request_id("rmk-1");
  return request;
}

// Scopes tied to a line go to the cores exporting it, scopes tied to a user or to everybody go to
// all other cores. For everybody, cores 2 and 3 report 1 and 2 users and 1 and 4 keys, which gives
// 3 and 5, and the silent core 4 joins the 9 that core 3 passed on.
TEST(MeshRmk, KillsGoToTheConcernedCoresAndTheAnswersAreMerged) {
  MeshRmk relay;
  relay.Configure({.core_id = [] { return 1; }, .running = [] { return true; }, .mesh_state = [] { return State(); }});
  struct Row {
    const char* name;
    DeliverPeerRmkRequest request;
    std::vector<std::int32_t> called;
    std::uint32_t users, keys;
    std::vector<std::string> unreachable;
    // Core 3 answers the largest counts and names a flood of cores, some
    // twice, some not core ids.
    bool flood = false;
    // Cores 2 and 3 name the users they silenced: dave, and dave and erin.
    bool named = false;
  } rows[] = {
      {"unknown scope", Kill(audio_worker::RMK_SCOPE_KIND_UNKNOWN, {"blue"}), {}, 0, 0, {}},
      {"a line without uuids", Kill(audio_worker::RMK_SCOPE_KIND_PARTY_LINE), {}, 0, 0, {}},
      {"line red", Kill(audio_worker::RMK_SCOPE_KIND_PARTY_LINE, {"red"}), {3}, 2, 4, {"9"}},
      {"a user on blue", Kill(audio_worker::RMK_SCOPE_KIND_USER_ON_PARTY_LINE, {"blue"}), {2}, 1, 1, {}},
      // 4 does not answer: only it is named, after what 3 passed on.
      {"everybody", Kill(audio_worker::RMK_SCOPE_KIND_ALL), {2, 3, 4}, 3, 5, {"9", "4"}},
      {"one user, whatever the lines", Kill(audio_worker::RMK_SCOPE_KIND_USER, {"red"}), {2, 3, 4}, 3, 5, {"9", "4"}},
      // The sums stop at the top; each core is named once, and no more
      // are passed on than the mesh has cores (five).
      {"a peer's answer at the top of the counts",
       Kill(audio_worker::RMK_SCOPE_KIND_ALL),
       {2, 3, 4},
       std::numeric_limits<std::uint32_t>::max(),
       std::numeric_limits<std::uint32_t>::max(),
       {"9", "4", "100", "101", "102"},
       true},
      // Dave, signed in on both cores, is one user.
      {"everybody, the users named", Kill(audio_worker::RMK_SCOPE_KIND_ALL), {2, 3, 4}, 2, 5, {"9", "4"}, false, true},
  };
  for (const auto& row : rows) {
    // The calls to the cores may run on several threads at once, so the list they share needs a
    // lock.
    std::mutex mutex;
    std::vector<std::int32_t> called;
    const auto call = [&](std::int32_t core, const DeliverPeerRmkRequest&) -> std::optional<RemoteMicKillResponse> {
      {
        std::lock_guard hold(mutex);
        called.push_back(core);
      }
      // No value stands for a core that didn't answer, which puts its id among the unreachable
      // ones.
      if (core == 4) return std::nullopt;
      RemoteMicKillResponse response;
      response.set_killed_users(core == 2 ? 1 : 2);
      response.set_killed_keys(core == 2 ? 1 : 4);
      if (core == 3) response.add_unreachable_cores("9");
      // With names given, users are counted by name: dave from core 2 and dave and erin from core
      // 3 make 2, although the two counts add up to 3. Keys are still summed.
      if (row.named) response.add_killed_user_ids("dave");
      if (row.named && core == 3) response.add_killed_user_ids("erin");
      if (core == 3 && row.flood) {
        response.set_killed_users(std::numeric_limits<std::uint32_t>::max());
        response.set_killed_keys(std::numeric_limits<std::uint32_t>::max());
        // Names that are no plain core id are dropped, such as x, 007, -3 and the empty one, and
        // repeats of 9 and 4 are taken once. The thousand ids that follow test the cap: after 9
        // and 4 there is room for 100, 101 and 102.
        for (const char* name : {"9", "4", "x", "007", "-3", ""}) response.add_unreachable_cores(name);
        for (int i = 100; i < 1100; ++i) response.add_unreachable_cores(std::to_string(i));
      }
      return response;
    };
    const RemoteMicKillResponse merged = relay.FanOutWith(row.request, call);
    // The order in which the cores are called isn't fixed, so the list is sorted before it is
    // compared.
    std::sort(called.begin(), called.end());
    EXPECT_EQ(called, row.called) << row.name;
    EXPECT_EQ(merged.killed_users(), row.users) << row.name;
    EXPECT_EQ(merged.killed_keys(), row.keys) << row.name;
    EXPECT_EQ(std::vector<std::string>(merged.unreachable_cores().begin(), merged.unreachable_cores().end()),
              row.unreachable)
        << row.name;
  }
}

// Each kill concerns a core that hangs and one that answers. The hanging core may delay the kills
// it holds, but it may neither take more than its share nor keep core 3 from being served.
TEST(MeshRmk, ACoreThatDoesNotAnswerHoldsOnlyItsShareOfKillsWhileTheOthersAreServed) {
  MeshRmk relay;
  relay.Configure({.core_id = [] { return 1; }, .running = [] { return true; }, .mesh_state = [] { return State(); }});
  // Core 2 (line blue) answers only when released; core 3 (line red) at once.
  std::mutex mutex;
  std::condition_variable wake;
  bool released = false;
  // The mutex guards these counters and the released flag, since the calls arrive on the queues'
  // worker threads while the test thread reads them.
  std::size_t at_core_2 = 0, most_at_core_2 = 0, calls_to_core_2 = 0, calls_to_core_3 = 0;
  const auto call = [&](std::int32_t core, const DeliverPeerRmkRequest&) -> std::optional<RemoteMicKillResponse> {
    RemoteMicKillResponse response;
    response.set_killed_users(1);
    std::unique_lock hold(mutex);
    if (core != 2) {
      ++calls_to_core_3;
      return response;
    }
    ++calls_to_core_2;
    most_at_core_2 = std::max(most_at_core_2, ++at_core_2);
    // Waiting frees the mutex. Were it kept, calls to core 3 would block on it and the test would
    // hang on its own lock.
    wake.wait(hold, [&] { return released; });
    --at_core_2;
    return response;
  };
  constexpr std::size_t kKills = PeerCallQueue::kHeldPerCore + 8;
  std::atomic<std::size_t> done{0};
  std::vector<RemoteMicKillResponse> merged(kKills);
  std::vector<std::thread> panels;
  // One kill after another has reached core 3: its own queue, answered at
  // once, never holds a burst, however late a busy host runs its workers.
  for (std::size_t i = 0; i < kKills; ++i) {
    panels.emplace_back([&, i] {
      // Blue brings in core 2 and red core 3, so every kill has exactly these two targets.
      merged[i] = relay.FanOutWith(Kill(audio_worker::RMK_SCOPE_KIND_PARTY_LINE, {"blue", "red"}), call);
      ++done;
    });
    const bool reached_core_3 = WaitUntil(
        [&] {
          std::lock_guard hold(mutex);
          return calls_to_core_3 == i + 1;
        },
        20s);
    if (!reached_core_3) {
      ADD_FAILURE() << "kill " << i << " did not reach core 3";
      // Leaves the loop rather than the test, so that the threads already started are still
      // released and joined below.
      break;
    }
  }
  // The kills core 2 can't hold come back at once with core 3's answer and core 2 named.
  const bool refused_at_once = WaitUntil(
      [&] {
        std::lock_guard hold(mutex);
        // Exactly the eight kills beyond core 2's share have returned by now. The others can't
        // finish before the release, because each waits for its answer from core 2.
        return done == kKills - PeerCallQueue::kHeldPerCore && at_core_2 == PeerCallQueue::kWorkersPerCore;
      },
      20s);
  {
    std::lock_guard hold(mutex);
    EXPECT_TRUE(refused_at_once) << done << " kills came back and " << at_core_2 << " wait at core 2";
    EXPECT_EQ(most_at_core_2, PeerCallQueue::kWorkersPerCore);
    // Set under the mutex, so a worker that is just checking the flag can't miss the change and
    // sleep on after the notification.
    released = true;
  }
  wake.notify_all();
  for (auto& panel : panels) panel.join();
  // The refused kills never became calls: core 2 sees the ones it had room for, even after it
  // answers again.
  EXPECT_EQ(calls_to_core_2, PeerCallQueue::kHeldPerCore);
  std::size_t named = 0;
  for (const auto& response : merged) {
    // Core 3's one user is in every merged answer, also in those where core 2 was full.
    EXPECT_GE(response.killed_users(), 1u);
    // A full queue is reported like a core that doesn't answer, so the caller learns that the kill
    // did not take effect there.
    if (response.unreachable_cores_size() == 1 && response.unreachable_cores(0) == "2") ++named;
  }
  EXPECT_EQ(named, kKills - PeerCallQueue::kHeldPerCore);
}

TEST(MeshRmk, AReceivingCoreAdmitsTheCallerBeforeItKills) {
  MeshRmk relay;
  std::vector<std::string> killed;
  relay.Configure({.mesh_state = [] { return State(); },
                   .mutual_tls = [] { return true; },
                   .kill = [&](const DeliverPeerRmkRequest& request) {
                     // Notes each request that gets as far as the kill itself, which lets the test
                     // show that refused and unknown ones don't.
                     killed.push_back(request.request_id());
                     RemoteMicKillResponse response;
                     response.set_killed_users(1);
                     return response;
                   }});
  const auto by_key = relay.Receive(Caller(AuthPrincipalKind::kApiKey, AuthRole::kPeer), Kill(audio_worker::RMK_SCOPE_KIND_ALL));
  EXPECT_EQ(by_key.refusal, std::string("a remote mic kill") + kTlsTail);
  EXPECT_EQ(by_key.response.killed_users(), 0u);
  // The peer presents member 7's certificate and speaks for core 7.
  const auto from_peer = [](audio_worker::RmkScopeKind scope) {
    auto request = Kill(scope);
    // Kill() names core 1 as the origin, and member 7's certificate would be refused for that
    // before the scope was looked at.
    request.set_by_core_id(7);
    return request;
  };
  // An unknown scope from an admitted peer kills nobody, and the list checked below shows that the
  // kill hook wasn't called for it.
  EXPECT_EQ(relay.Receive(Peer(), from_peer(audio_worker::RMK_SCOPE_KIND_UNKNOWN)).response.killed_users(), 0u);
  EXPECT_EQ(relay.Receive(Peer(), from_peer(audio_worker::RMK_SCOPE_KIND_ALL)).response.killed_users(), 1u);
  EXPECT_EQ(killed, std::vector<std::string>{"rmk-1"});
  // Not running: nothing sent, nothing merged.
  relay.Configure({.core_id = [] { return 1; }, .running = [] { return false; }, .mesh_state = [] { return State(); }});
  // While the mesh isn't running no targets are worked out, so no core is reported as unreachable.
  EXPECT_EQ(relay.FanOut(Kill(audio_worker::RMK_SCOPE_KIND_ALL)).unreachable_cores_size(), 0);
  // No channel: every target is unreachable.
  relay.Configure({.core_id = [] { return 1; }, .running = [] { return true; }, .mesh_state = [] { return State(); }});
  // With the mesh running but no channel hook set, each target fails. A kill must name them all,
  // since an empty list would read as success everywhere.
  const auto merged = relay.FanOut(Kill(audio_worker::RMK_SCOPE_KIND_ALL));
  EXPECT_EQ(std::vector<std::string>(merged.unreachable_cores().begin(), merged.unreachable_cores().end()),
            (std::vector<std::string>{"2", "3", "4"}));
}

}  // namespace
