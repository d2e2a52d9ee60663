/*
 * Carries panel texts between cores, sealed where either side asks for it. FanOut posts one job
 * per target core, and each job runs SendTo, which seals the text to the peer's last known key and
 * tries again when the answer brings a new one. Receive admits the caller, offers this core's
 * current key, opens a sealed text with KeyFor and Open, and passes the plain text to the deliver
 * hook. Keys spread only through answers: Receive puts its key into the Outcome, and Remember
 * stores what a peer returned for the next attempt.
 */
#include "mesh/peer_calls/MeshText.h"

#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <set>

#include "crypto/MlKem768.h"
#include "mesh_state.pb.h"
#include "web_user.grpc.pb.h"
#include "logging/Log.h"
#include "logging/WiringReport.h"

namespace {

using audio_worker::DeliverPeerTextRequest;
using audio_worker::DeliverPeerTextResponse;

constexpr std::string_view kTextKeyLabel = "orvex mesh text v1";  // 18 bytes
constexpr std::string_view kAadPrefix = "orvex peer text:";     // 16 bytes
// Both cores must use the same bytes for the key and for the authenticated data, or no sealed text
// opens. The asserts catch a change of length, not a change of wording.
static_assert(kTextKeyLabel.size() == 18 && kAadPrefix.size() == 16);
// A sealed text is laid out as KEM ciphertext, nonce, encrypted body, tag. Seal and Open both
// compute their offsets from these sizes, and kSealOverhead is the sum of the three fixed parts.
constexpr std::size_t kCiphertext = MlkemChannel::KeyPair::kCiphertextBytes;
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
constexpr int kAttempts = 3;
// The most panels a text is counted as reaching.
constexpr std::uint64_t kMostDelivered = std::numeric_limits<std::uint32_t>::max();

// Frees the context on each way out. EVP_CIPHER_CTX_new can return null, which the users of this
// type test before the first cipher call; freeing null does nothing.
struct CipherContext {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(context); }
};

template <typename T>
void Wipe(T& secret) {
  // OPENSSL_cleanse isn't optimised away as a plain memset of a dying buffer can be.
  OPENSSL_cleanse(secret.data(), secret.size());
}

const std::uint8_t* Bytes(std::string_view text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

}  // namespace

MeshText::MeshText(Clock clock) : clock_(std::move(clock)) {}

MeshText& MeshText::Instance() {
  static MeshText relay;
  return relay;
}

std::int64_t MeshText::Now() const {
  // An injected clock replaces the steady clock; key age is the difference of two readings, so
  // changes of the wall clock don't matter.
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void MeshText::Configure(Hooks hooks) {
  std::lock_guard hold(mutex_);
  hooks_ = std::move(hooks);
}

void MeshText::Reset() {
  std::lock_guard hold(mutex_);
  hooks_ = {};
  // The keys go with the hooks. Texts sealed to the old pairs no longer open afterwards, and their
  // senders are asked to seal again to a new key.
  peer_keys_.clear();
  current_ = {};
  previous_ = {};
}

MeshText::Hooks MeshText::HooksCopy() const {
  std::lock_guard hold(mutex_);
  return hooks_;
}

std::vector<std::int32_t> MeshText::TargetCores(std::int32_t self, const audio_worker::MeshState& state,
                                                const DeliverPeerTextRequest& request) {
  // A text that names users goes to every other core, as the mesh state is searched by party line
  // only. Without users, only cores exporting one of the wanted lines are left.
  const std::set<std::string> wanted(request.line_uuids().begin(), request.line_uuids().end());
  return mesh_peer_call::TargetCores(self, state, request.from_core_id(), !request.user_ids().empty(), wanted);
}

std::string MeshText::Refusal(const audio_worker::MeshState& state, const orvex::AuthPrincipal& caller,
                              bool mutual_tls) {
  return mesh_peer_call::Refusal(state, caller, mutual_tls, "text");
}

std::string MeshText::Aad(const DeliverPeerTextRequest& request) {
  // From core 3 with message id abc this gives "orvex peer text:3:abc". The GCM tag covers it, so
  // a sealed text moved to another message id or origin fails to open.
  return std::string(kAadPrefix) + std::to_string(request.from_core_id()) + ":" + request.msg_id();
}

std::optional<MlkemChannel::Secret> MeshText::TextKey(const MlkemChannel::Secret& shared_secret) {
  MlkemChannel::Secret key{};
  if (!MlkemChannel::DeriveKey(shared_secret, Bytes(kTextKeyLabel), kTextKeyLabel.size(), key)) return std::nullopt;
  return key;
}

std::optional<std::string> MeshText::Seal(std::string_view public_key, std::string_view aad, std::string_view text) {
  if (public_key.size() != MlkemChannel::KeyPair::kPublicKeyBytes) return std::nullopt;
  // With ML-KEM-768's 1088-byte ciphertext the overhead is 1088 + 12 + 16 = 1116, so a text of 5
  // bytes takes 1121.
  std::string sealed(text.size() + kSealOverhead, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(sealed.data());
  // Encapsulate writes the ciphertext to the front of sealed and gives a new secret for each text,
  // so two texts to the same peer don't share an AES key.
  MlkemChannel::Secret secret{};
  if (!MlkemChannel::Encapsulate(Bytes(public_key), public_key.size(), out, secret.data())) return std::nullopt;
  auto key = TextKey(secret);
  // Wiped before the key is tested, so the failure path leaves no secret behind either.
  Wipe(secret);
  if (!key) return std::nullopt;
  std::uint8_t* nonce = out + kCiphertext;
  std::uint8_t* body = nonce + kNonce;
  CipherContext cipher;
  int length = 0;
  // The chain stops at the first failing step. The nonce length is set before the nonce is given,
  // the null output marks the aad as authenticated but not encrypted, and the tag can be read only
  // after the final step.
  const bool sealed_ok =
      cipher.context != nullptr && RAND_bytes(nonce, static_cast<int>(kNonce)) == 1 &&
      EVP_EncryptInit_ex(cipher.context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonce), nullptr) == 1 &&
      EVP_EncryptInit_ex(cipher.context, nullptr, nullptr, key->data(), nonce) == 1 &&
      EVP_EncryptUpdate(cipher.context, nullptr, &length, Bytes(aad), static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(cipher.context, body, &length, Bytes(text), static_cast<int>(text.size())) == 1 &&
      EVP_EncryptFinal_ex(cipher.context, body + text.size(), &length) == 1 &&
      EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag), body + text.size()) == 1;
  Wipe(*key);
  if (!sealed_ok) return std::nullopt;
  return sealed;
}

std::optional<std::string> MeshText::Open(const MlkemChannel::KeyPair& pair, std::string_view aad,
                                          std::string_view sealed) {
  // Keeps the subtraction for plain_length from wrapping. A sealed text of exactly the overhead is
  // an empty text.
  if (sealed.size() < kSealOverhead) return std::nullopt;
  // ML-KEM answers a ciphertext made for another key with an unrelated secret and not with an
  // error, so such a text is found out only by the tag check below.
  auto secret = pair.Decapsulate(Bytes(sealed), kCiphertext);
  if (!secret) return std::nullopt;
  auto key = TextKey(*secret);
  Wipe(*secret);
  if (!key) return std::nullopt;
  const std::size_t plain_length = sealed.size() - kSealOverhead;
  const std::uint8_t* nonce = Bytes(sealed) + kCiphertext;
  const std::uint8_t* body = nonce + kNonce;
  std::string plain(plain_length, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(plain.data());
  std::array<std::uint8_t, kTag> tag{};
  // Copied because EVP_CIPHER_CTX_ctrl takes a pointer to non-const data.
  std::copy_n(body + plain_length, kTag, tag.begin());
  CipherContext cipher;
  int length = 0;
  // out already holds decrypted bytes after the update, but they count for nothing until
  // EVP_DecryptFinal_ex has compared the tag, which must be set before it.
  const bool opened =
      cipher.context != nullptr &&
      EVP_DecryptInit_ex(cipher.context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonce), nullptr) == 1 &&
      EVP_DecryptInit_ex(cipher.context, nullptr, nullptr, key->data(), nonce) == 1 &&
      EVP_DecryptUpdate(cipher.context, nullptr, &length, Bytes(aad), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(cipher.context, out, &length, body, static_cast<int>(plain_length)) == 1 &&
      EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(cipher.context, out + plain_length, &length) == 1;
  Wipe(*key);
  if (!opened) {
    Wipe(plain);
    return std::nullopt;
  }
  return plain;
}

MeshText::Key MeshText::CurrentKey() {
  // Read before the lock, since the clock may be a callback.
  const std::int64_t now = Now();
  std::lock_guard hold(mutex_);
  // Renewal happens on demand, with no timer: a key made at 0 is still returned at
  // 3,599,999,999,999 ns and replaced at 3,600,000,000,000.
  if (current_.pair && now - current_.created_ns < kKeyLifetimeNs) return current_;
  std::uint64_t epoch = 0;
  // Zero is drawn again because epoch 0 stands for no key. If random bytes or a pair can't be had,
  // the current key stays in use even past its lifetime, or is empty if there never was one.
  while (epoch == 0)
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&epoch), sizeof epoch) != 1) return current_;
  auto pair = MlkemChannel::KeyPair::Generate();
  if (!pair) return current_;
  // Moved only once the new pair exists, so a failed renewal loses neither key. The key that was
  // previous until now is dropped, and texts sealed to it no longer open.
  previous_ = current_;
  current_ = Key{std::make_shared<const MlkemChannel::KeyPair>(std::move(*pair)), epoch, now};
  return current_;
}

std::shared_ptr<const MlkemChannel::KeyPair> MeshText::KeyFor(std::uint64_t epoch) {
  // May renew the key first, in which case the epoch asked for is found in previous_. It must run
  // before the lock, as CurrentKey takes the same non-recursive mutex.
  CurrentKey();
  std::lock_guard hold(mutex_);
  if (epoch == 0) return nullptr;
  if (epoch == current_.epoch) return current_.pair;
  if (epoch == previous_.epoch) return previous_.pair;
  return nullptr;
}

void MeshText::Remember(std::int32_t core, const DeliverPeerTextResponse& response) {
  // Only a key a text can be sealed to: one kept that cannot would end every
  // later text to the core before its call, so the core's next, sound key
  // would never be asked for.
  const std::string& key = response.public_key();
  if (response.key_epoch() == 0 || !orvex::crypto::MlKem768::CheckPublicKey(Bytes(key), key.size())) return;
  std::lock_guard hold(mutex_);
  peer_keys_[core] = {response.key_epoch(), response.public_key()};
}

std::optional<std::pair<std::uint64_t, std::string>> MeshText::PeerKey(std::int32_t core) const {
  std::lock_guard hold(mutex_);
  const auto found = peer_keys_.find(core);
  if (found == peer_keys_.end()) return std::nullopt;
  return found->second;
}

std::uint32_t MeshText::SendTo(std::int32_t core, const DeliverPeerTextRequest& request, const CallFunction& call) {
  const Hooks hooks = HooksCopy();
  bool sealing = hooks.seal && hooks.seal();
  // Examples: a sealing core without the peer's key sends a probe, learns the key and seals on the
  // second attempt. A plain text answered with sealed_required is sealed next. A text sealed to
  // epoch 7 whose peer now answers with epoch 9 is sealed again to 9.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    DeliverPeerTextRequest copy = request;
    copy.clear_sealed_text();
    copy.clear_key_epoch();
    std::optional<std::uint64_t> sealed_epoch;
    if (sealing) {
      // Cleared before the key is looked up, so without a known key the call goes out as a probe
      // with no text in it.
      copy.clear_text();
      if (const auto known = PeerKey(core)) {
        auto sealed = Seal(known->second, Aad(request), request.text());
        // A failed seal ends the sending; the text doesn't fall back to plain.
        if (!sealed) return 0;
        copy.set_sealed_text(std::move(*sealed));
        copy.set_key_epoch(known->first);
        sealed_epoch = known->first;
      }
    }
    const auto answer = call ? call(core, copy) : std::nullopt;
    if (!answer) return 0;
    Remember(core, *answer);
    // The count is final only if a text was really sent and accepted. A probe carries none, so its
    // answer leads to another attempt even when the peer doesn't require sealing.
    if ((!sealing || sealed_epoch) && !answer->sealed_required()) return answer->delivered();
    const auto now_known = PeerKey(core);
    if (!now_known) return 0;
    // The peer cannot open what it is sent: sealing again to the same key won't help.
    if (sealed_epoch && now_known->first == *sealed_epoch) return 0;
    // Stays on for the remaining attempts: once a peer has asked for sealing, the plain text isn't
    // sent again.
    sealing = true;
  }
  return 0;
}

std::optional<DeliverPeerTextResponse> MeshText::Call(std::int32_t core, const DeliverPeerTextRequest& request) {
  DeliverPeerTextResponse response;
  const bool answered = mesh_peer_call::Call(
      HooksCopy().channel, core, "MeshText", "message " + request.msg_id(),
      [&](const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext& context) {
        return audio_worker::WebUserService::NewStub(channel)->DeliverPeerText(&context, request, &response);
      });
  if (!answered) return std::nullopt;
  return response;
}

std::optional<std::uint32_t> MeshText::FanOut(const DeliverPeerTextRequest& request) {
  const Hooks hooks = HooksCopy();
  if (!hooks.running || !hooks.running() || !hooks.mesh_state || !hooks.core_id) return std::nullopt;
  const std::int32_t self = hooks.core_id();
  if (self == 0) return std::nullopt;
  const audio_worker::MeshState state = hooks.mesh_state();
  // Every engine is a mesh of its own: one without another core has no other
  // cores' count to give.
  if (std::none_of(state.cores().begin(), state.cores().end(), [self](const auto& core) { return core.first != self; }))
    return std::nullopt;
  // An empty target list ends in a count of 0 and not in none: other cores exist, but none can
  // have recipients.
  const auto targets = TargetCores(self, state, request);
  std::vector<std::future<std::uint32_t>> tasks;
  tasks.reserve(targets.size());
  for (const std::int32_t core : targets) {
    auto reached = std::make_shared<std::promise<std::uint32_t>>();
    tasks.push_back(reached->get_future());
    // request is held by reference, which works because the summing loop waits for each future
    // before FanOut returns.
    const bool taken = calls_.Post(core, [this, core, &request, reached] {
      std::uint32_t count = 0;
      try {
        count = SendTo(core, request, [this](std::int32_t target, const DeliverPeerTextRequest& sent) {
          return Call(target, sent);
        });
      } catch (const std::exception& error) {
        LOG(ERROR) << "MeshText: message " << request.msg_id() << " to core " << core << " failed: " << error.what();
      }
      reached->set_value(count);
    });
    if (!taken) {
      LOG(INFO) << "MeshText: core " << core << " already holds " << calls_.Held(core) << " calls; message "
                << request.msg_id() << " isn't sent to it";
      reached->set_value(0);
    }
  }
  // The cores' counts add up without wrapping.
  std::uint64_t delivered = 0;
  // Limited after each addition, so the sum stays far within 64 bits and the cast below loses
  // nothing.
  for (auto& task : tasks) delivered = std::min<std::uint64_t>(delivered + task.get(), kMostDelivered);
  return static_cast<std::uint32_t>(delivered);
}

MeshText::Outcome MeshText::Receive(const orvex::AuthPrincipal& caller, const DeliverPeerTextRequest& request) {
  const Hooks hooks = HooksCopy();
  const audio_worker::MeshState state = hooks.mesh_state ? hooks.mesh_state() : audio_worker::MeshState();
  Outcome outcome;
  std::string refusal = Refusal(state, caller, hooks.mutual_tls && hooks.mutual_tls());
  if (refusal.empty()) refusal = mesh_peer_call::OriginRefusal(state, caller, request.from_core_id());
  if (!refusal.empty()) {
    outcome.refusal = std::move(refusal);
    return outcome;
  }
  const bool seal = hooks.seal && hooks.seal();
  // Fetched after the refusals, so a refused caller gets no key, and before the text is looked at,
  // so an answer that demands sealing already carries the key to seal to.
  const Key key = CurrentKey();
  if (key.pair) {
    outcome.public_key =
        std::string(reinterpret_cast<const char*>(key.pair->public_key()), MlkemChannel::KeyPair::kPublicKeyBytes);
    outcome.key_epoch = key.epoch;
  }
  DeliverPeerTextRequest copy = request;
  if (!request.sealed_text().empty()) {
    const auto pair = KeyFor(request.key_epoch());
    auto text = pair ? Open(*pair, Aad(request), request.sealed_text()) : std::nullopt;
    if (!text) {
      // An unknown epoch and a failed tag end alike: the sender is told to seal again, with the
      // current key in the same answer.
      outcome.sealed_required = true;
      return outcome;
    }
    copy.set_text(std::move(*text));
    copy.clear_sealed_text();
  } else if (seal) {
    // A plain text or a probe reaches this point when this core insists on sealing; the text isn't
    // delivered.
    outcome.sealed_required = true;
    return outcome;
  }
  // An empty text, as a probe has, isn't handed to the panels and counts as 0 delivered.
  if (!copy.text().empty() && hooks.deliver) outcome.delivered = hooks.deliver(copy);
  return outcome;
}

std::vector<std::string> MeshText::Hooks::Unset() const {
  return orvex::WiringReport::Unset({{"core_id", bool(core_id)},
                                     {"running", bool(running)},
                                     {"mesh_state", bool(mesh_state)},
                                     {"channel", bool(channel)},
                                     {"seal", bool(seal)},
                                     {"mutual_tls", bool(mutual_tls)},
                                     {"deliver", bool(deliver)}});
}
