#include "crypto/MlkemChannel.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <cstring>

#include "crypto/MlKem768.h"

namespace {

inline void PutBe32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

inline void PutBe64(std::uint8_t* out, std::uint64_t value) {
  PutBe32(out, static_cast<std::uint32_t>(value >> 32));
  PutBe32(out + 4, static_cast<std::uint32_t>(value));
}

EVP_CIPHER_CTX* NewGcmContext(const std::uint8_t* key, bool encrypt) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) return nullptr;
  const int ok = encrypt ? EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr)
                         : EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  if (ok != 1 || EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      (encrypt ? EVP_EncryptInit_ex(context, nullptr, nullptr, key, nullptr)
               : EVP_DecryptInit_ex(context, nullptr, nullptr, key, nullptr)) != 1) {
    EVP_CIPHER_CTX_free(context);
    return nullptr;
  }
  return context;
}

}  // namespace

MlkemChannel::MlkemChannel(const Secret& secret, std::uint32_t key_id)
    : MlkemChannel(secret, key_id, kMlkemLabel, 0) {}

MlkemChannel::MlkemChannel(const Secret& secret, std::uint32_t key_id, std::string_view label,
                           std::uint64_t initial_counter)
    : key_id_(key_id), next_counter_(initial_counter) {
  if (!DeriveKey(secret, key_id, label, key_)) {
    OPENSSL_cleanse(key_.data(), key_.size());
    return;
  }
  seal_ = NewGcmContext(key_.data(), true);
  open_ = NewGcmContext(key_.data(), false);
  if (seal_ == nullptr || open_ == nullptr) {
    EVP_CIPHER_CTX_free(seal_);
    EVP_CIPHER_CTX_free(open_);
    seal_ = open_ = nullptr;
  }
}

MlkemChannel::~MlkemChannel() {
  EVP_CIPHER_CTX_free(seal_);
  EVP_CIPHER_CTX_free(open_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

std::size_t MlkemChannel::KeyInfo(std::string_view label, std::uint32_t key_id, std::uint8_t* out) {
  std::memcpy(out, label.data(), label.size());
  PutBe32(out + label.size(), key_id);
  return label.size() + 4;
}

bool MlkemChannel::DeriveKey(const Secret& secret, std::uint32_t key_id, std::string_view label, Secret& key) {
  std::uint8_t info[256];
  if (label.size() + 4 > sizeof(info)) return false;
  return DeriveKey(secret, info, KeyInfo(label, key_id, info), key);
}

bool MlkemChannel::DeriveKey(const Secret& secret, const std::uint8_t* info, std::size_t info_length, Secret& key) {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (context == nullptr) return false;
  std::size_t length = key.size();
  const bool ok = EVP_PKEY_derive_init(context) == 1 && EVP_PKEY_CTX_set_hkdf_md(context, EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_key(context, secret.data(), static_cast<int>(secret.size())) == 1 &&
                  EVP_PKEY_CTX_add1_hkdf_info(context, info, static_cast<int>(info_length)) == 1 &&
                  EVP_PKEY_derive(context, key.data(), &length) == 1 && length == key.size();
  EVP_PKEY_CTX_free(context);
  return ok;
}

std::size_t MlkemChannel::Seal(const std::uint8_t* clear, std::size_t clear_length, std::uint8_t* out,
                               std::size_t out_capacity) {
  if (clear == nullptr || out == nullptr || clear_length < kRtpHeaderBytes || seal_ == nullptr ||
      out_capacity < clear_length + kSealOverhead)
    return 0;
  // A spent counter stays spent: the last value is never used, and the
  // counter never wraps round to give a nonce a second packet (a new key,
  // the next exchange or rotation, starts a new channel).
  std::uint64_t counter = next_counter_.load(std::memory_order_relaxed);
  do {
    if (counter == UINT64_MAX) return 0;
  } while (!next_counter_.compare_exchange_weak(counter, counter + 1, std::memory_order_relaxed));
  std::lock_guard<std::mutex> hold(seal_mutex_);
  std::memmove(out, clear, kRtpHeaderBytes);
  PutBe32(out + 12, key_id_);
  PutBe64(out + 16, counter);
  int written = 0;
  const int body = static_cast<int>(clear_length - kRtpHeaderBytes);
  if (EVP_EncryptInit_ex(seal_, nullptr, nullptr, nullptr, out + 12) != 1 ||
      EVP_EncryptUpdate(seal_, nullptr, &written, out, 24) != 1 ||
      EVP_EncryptUpdate(seal_, out + 24, &written, clear + kRtpHeaderBytes, body) != 1 ||
      EVP_EncryptFinal_ex(seal_, out + 24 + written, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_GCM_GET_TAG, 16, out + clear_length + 12) != 1)
    return 0;
  return clear_length + kSealOverhead;
}

bool MlkemChannel::AuthenticateAndDecrypt(EVP_CIPHER_CTX* context, const std::uint8_t* key, std::uint8_t* buffer,
                                          std::size_t length) {
  if (context == nullptr || buffer == nullptr || length < kMinSealedBytes) return false;
  int written = 0;
  const int body = static_cast<int>(length - kMinSealedBytes);
  std::uint8_t tag[16];
  std::memcpy(tag, buffer + length - 16, 16);
  return EVP_DecryptInit_ex(context, nullptr, nullptr, key, buffer + 12) == 1 &&
         EVP_DecryptUpdate(context, nullptr, &written, buffer, 24) == 1 &&
         EVP_DecryptUpdate(context, buffer + 24, &written, buffer + 24, body) == 1 &&
         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
         EVP_DecryptFinal_ex(context, buffer + 24 + written, &written) == 1;
}

std::size_t MlkemChannel::Open(std::uint8_t* buffer, std::size_t length) {
  if (buffer == nullptr || length < kMinSealedBytes || open_ == nullptr) return 0;
  if (KeyIdOf(buffer, length) != key_id_) return 0;
  const std::uint64_t counter = CounterOf(buffer);
  std::lock_guard<std::mutex> hold(open_mutex_);
  if (!AuthenticateAndDecrypt(open_, nullptr, buffer, length)) return 0;
  if (!Accept(counter)) return 0;
  std::memmove(buffer + kRtpHeaderBytes, buffer + 24, length - kMinSealedBytes);
  return length - kSealOverhead;
}

std::optional<std::uint64_t> MlkemChannel::HighestAccepted() {
  std::lock_guard<std::mutex> hold(open_mutex_);
  if (!any_accepted_) return std::nullopt;
  return highest_;
}

std::optional<std::uint32_t> MlkemChannel::KeyIdOf(const std::uint8_t* packet, std::size_t length) {
  if (packet == nullptr || length < kMinSealedBytes) return std::nullopt;
  return (static_cast<std::uint32_t>(packet[12]) << 24) | (static_cast<std::uint32_t>(packet[13]) << 16) |
         (static_cast<std::uint32_t>(packet[14]) << 8) | packet[15];
}

std::uint64_t MlkemChannel::CounterOf(const std::uint8_t* packet) {
  std::uint64_t counter = 0;
  for (int i = 16; i < 24; ++i) counter = (counter << 8) | packet[i];
  return counter;
}

bool MlkemChannel::AcceptShared(std::uint64_t counter) {
  std::lock_guard<std::mutex> hold(open_mutex_);
  return Accept(counter);
}

void MlkemChannel::RefuseUpTo(std::uint64_t counter) {
  has_floor_ = true;
  floor_ = counter;
}

bool MlkemChannel::Accept(std::uint64_t counter) {
  if (has_floor_ && counter <= floor_) return false;
  if (!any_accepted_) {
    any_accepted_ = true;
    highest_ = counter;
    window_ = 1;
    return true;
  }
  if (counter <= highest_) {
    const std::uint64_t d = highest_ - counter;
    if (d >= kReplayWindow) return false;
    const std::uint64_t bit = 1ULL << d;
    if (window_ & bit) return false;
    window_ |= bit;
    return true;
  }
  const std::uint64_t shift = counter - highest_;
  window_ = shift < kReplayWindow ? ((window_ << shift) | 1ULL) : 1ULL;
  highest_ = counter;
  return true;
}

std::optional<MlkemChannel::KeyPair> MlkemChannel::KeyPair::Generate() {
  KeyPair pair;
  orvex::crypto::MlKem768::PublicKey public_key{};
  orvex::crypto::MlKem768::SecretKey secret_key{};
  if (!orvex::crypto::MlKem768::KeyPair(public_key, secret_key)) return std::nullopt;
  std::memcpy(pair.bytes_.data(), public_key.data(), kPublicKeyBytes);
  std::memcpy(pair.bytes_.data() + kPublicKeyBytes, secret_key.data(), kSecretKeyBytes);
  OPENSSL_cleanse(secret_key.data(), secret_key.size());
  return pair;
}

MlkemChannel::KeyPair::~KeyPair() { OPENSSL_cleanse(bytes_.data() + kPublicKeyBytes, kSecretKeyBytes); }

std::optional<MlkemChannel::Secret> MlkemChannel::KeyPair::Decapsulate(const std::uint8_t* ciphertext,
                                                                       std::size_t length) const {
  if (length != kCiphertextBytes) return std::nullopt;
  Secret secret{};
  if (!orvex::crypto::MlKem768::Decapsulate(secret_key(), kSecretKeyBytes, ciphertext, length, secret))
    return std::nullopt;
  return secret;
}

bool MlkemChannel::Encapsulate(const std::uint8_t* public_key, std::size_t length, std::uint8_t* ciphertext_out,
                               std::uint8_t* secret_out) {
  if (ciphertext_out == nullptr || secret_out == nullptr) return false;
  orvex::crypto::MlKem768::Ciphertext ciphertext{};
  orvex::crypto::MlKem768::SharedSecret secret{};
  if (!orvex::crypto::MlKem768::Encapsulate(public_key, length, ciphertext, secret)) return false;
  std::memcpy(ciphertext_out, ciphertext.data(), ciphertext.size());
  std::memcpy(secret_out, secret.data(), secret.size());
  OPENSSL_cleanse(secret.data(), secret.size());
  return true;
}
