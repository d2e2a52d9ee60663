#include "crypto/PskCipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace stream_keys {

PskCipher::PskCipher(const Key& key) : PskCipher(key, [] { return Clock::now(); }) {}

PskCipher::PskCipher(const Key& key, std::function<Clock::time_point()> now) : now_(std::move(now)) {
  std::copy(key.begin(), key.end(), key_.begin());

  // HKDF-SHA256 without salt: PRK = HMAC(32 zero bytes, key); the channel key of
  // a key id is then the first expand block HMAC(PRK, info || 0x01). The PRK is
  // the same for every key id, so it is computed once here.
  std::uint8_t zeros[32] = {};
  std::uint8_t prk[32];
  unsigned prk_length = 0;
  const bool have_prk = HMAC(EVP_sha256(), zeros, sizeof(zeros), key_.data(), key_.size(), prk, &prk_length) != nullptr &&
                        prk_length == sizeof(prk);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (have_prk && mac != nullptr) {
    expand_ = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (expand_ != nullptr && EVP_MAC_init(expand_, prk, sizeof(prk), params) != 1) {
      EVP_MAC_CTX_free(expand_);
      expand_ = nullptr;
    }
  }
  EVP_MAC_free(mac);
  OPENSSL_cleanse(prk, sizeof(prk));

  probe_ = EVP_CIPHER_CTX_new();
  if (probe_ != nullptr && (EVP_DecryptInit_ex(probe_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
                            EVP_CIPHER_CTX_ctrl(probe_, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1)) {
    EVP_CIPHER_CTX_free(probe_);
    probe_ = nullptr;
  }
}

PskCipher::~PskCipher() {
  EVP_MAC_CTX_free(expand_);
  EVP_CIPHER_CTX_free(probe_);
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(probe_key_.data(), probe_key_.size());
}

std::shared_ptr<MlkemChannel> PskCipher::NewSendingChannel() {
  std::uint32_t key_id = 0;
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&key_id), sizeof(key_id)) != 1) return nullptr;
  } while (key_id == 0);
  std::uint64_t counter = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&counter), sizeof(counter)) == 1)
    counter &= ~(1ULL << 63);
  else
    counter = 0;
  return std::make_shared<MlkemChannel>(key_, key_id, MlkemChannel::kPreSharedKeyLabel, counter);
}

std::size_t PskCipher::Seal(const std::uint8_t* clear, std::size_t clear_length, std::uint8_t* out,
                            std::size_t out_capacity) {
  std::shared_ptr<MlkemChannel> channel;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = now_();
    if (!sending_ || now - sending_made_ >= kRotateAfter) {
      if (auto fresh = NewSendingChannel()) {
        sending_ = std::move(fresh);
        sending_made_ = now;
      }
    }
    channel = sending_;
  }
  return channel ? channel->Seal(clear, clear_length, out, out_capacity) : 0;
}

void PskCipher::RotateAt(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto fresh = NewSendingChannel()) {
    sending_ = std::move(fresh);
    sending_made_ = now;
  }
}

std::uint32_t PskCipher::SendingKeyId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sending_ ? sending_->key_id() : 0;
}

std::size_t PskCipher::ReceivingChannelCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return receiving_.size();
}

std::size_t PskCipher::Open(std::uint8_t* buffer, std::size_t length) {
  const auto key_id = MlkemChannel::KeyIdOf(buffer, length);
  if (!key_id || *key_id == 0) return 0;
  std::shared_ptr<MlkemChannel> channel;
  std::optional<std::uint64_t> floor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = receiving_.find(*key_id);
    if (found != receiving_.end()) {
      channel = found->second;
    } else {
      const auto retired = std::find_if(retired_.begin(), retired_.end(),
                                        [&](const auto& entry) { return entry.first == *key_id; });
      if (retired != retired_.end()) floor = retired->second;
    }
  }
  if (!channel) return OpenUnknown(*key_id, buffer, length, floor);
  const std::size_t opened = channel->Open(buffer, length);
  if (opened > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_use_[*key_id] = ++use_counter_;
  }
  return opened;
}

std::size_t PskCipher::OpenUnknown(std::uint32_t key_id, std::uint8_t* buffer, std::size_t length,
                                   std::optional<std::uint64_t> floor) {
  {
    std::lock_guard<std::mutex> lock(probe_mutex_);
    std::uint8_t info[MlkemChannel::kPreSharedKeyLabel.size() + 5];
    MlkemChannel::KeyInfo(MlkemChannel::kPreSharedKeyLabel, key_id, info);
    info[sizeof(info) - 1] = 0x01;  // the first HKDF expand block
    std::size_t written = 0;
    const bool derived = expand_ != nullptr && probe_ != nullptr && EVP_MAC_init(expand_, nullptr, 0, nullptr) == 1 &&
                         EVP_MAC_update(expand_, info, sizeof(info)) == 1 &&
                         EVP_MAC_final(expand_, probe_key_.data(), &written, probe_key_.size()) == 1 &&
                         written == probe_key_.size();
    const bool authentic = derived && MlkemChannel::AuthenticateAndDecrypt(probe_, probe_key_.data(), buffer, length);
    OPENSSL_cleanse(probe_key_.data(), probe_key_.size());
    if (!authentic) {
      unknown_key_packets_.fetch_add(1, std::memory_order_relaxed);
      return 0;
    }
  }

  // Authentic: the packet is decrypted in place already. Make its channel for
  // the packets that follow and let it record this packet's counter. A
  // retired key id's channel refuses every counter its earlier one could
  // have accepted: those are replays.
  if (floor && MlkemChannel::CounterOf(buffer) <= *floor) return 0;  // before anything is made
  auto channel = std::make_shared<MlkemChannel>(key_, key_id, MlkemChannel::kPreSharedKeyLabel, 0);
  if (floor) channel->RefuseUpTo(*floor);
  if (!channel->usable() || !channel->Accept(MlkemChannel::CounterOf(buffer))) return 0;
  channels_made_.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<MlkemChannel> evicted;
  std::shared_ptr<MlkemChannel> made_meanwhile;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto found = receiving_.find(key_id); found != receiving_.end()) {
      // Another thread opened this key id's first packet meanwhile (two
      // connections of one leg): its channel judges this counter, so the
      // same packet arriving twice opens once.
      made_meanwhile = found->second;
    } else {
      std::erase_if(retired_, [&](const auto& entry) { return entry.first == key_id; });
      if (receiving_.size() >= kMaxReceivingChannels) {
        // Least recently used to open a packet; the one that opened last is never chosen.
        auto oldest = receiving_.begin();
        std::uint64_t oldest_use = UINT64_MAX;
        for (auto it = receiving_.begin(); it != receiving_.end(); ++it) {
          const auto use = last_use_.find(it->first);
          const std::uint64_t value = use == last_use_.end() ? 0 : use->second;
          if (value < oldest_use) {
            oldest_use = value;
            oldest = it;
          }
        }
        retired_.emplace_back(oldest->first, oldest->second->HighestAccepted().value_or(0));
        if (retired_.size() > kRetiredKeyIds) retired_.pop_front();
        last_use_.erase(oldest->first);
        evicted = std::move(oldest->second);
        receiving_.erase(oldest);
      }
      receiving_[key_id] = channel;
    }
    last_use_[key_id] = ++use_counter_;
  }
  if (made_meanwhile && !made_meanwhile->AcceptShared(MlkemChannel::CounterOf(buffer))) return 0;
  std::memmove(buffer + MlkemChannel::kRtpHeaderBytes, buffer + 24, length - MlkemChannel::kMinSealedBytes);
  return length - MlkemChannel::kSealOverhead;
}

}  // namespace stream_keys
