/*
 * Makes random group keys, wraps them for a receiver and unwraps them again, and rotates the pair
 * a sending leg holds. Wrap and Unwrap both derive an AES key from the pairwise secret with
 * WrappingKey and pass it to Gcm, which binds the key id to the ciphertext. Schedule draws its
 * keys through Distinct, which keeps ids apart. Key id 0 marks an empty schedule, so it is never
 * generated or unwrapped. Temporary key copies are wiped as soon as they have been used.
 */
#include "crypto/MeshGroupKeys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>

namespace mesh_group_keys {
namespace {

constexpr std::size_t kTagBytes = 16;

// Both ends must use the same hash, info string and absent salt, or the keys differ and unwrapping
// fails.
bool WrappingKey(const Secret& wrapping_secret, Secret& out) {
  // derive takes the room in out through length and writes back the size produced, which is why it
  // is compared again at the end.
  std::size_t length = out.size();
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  const bool ok = context != nullptr && EVP_PKEY_derive_init(context) == 1 &&
                  EVP_PKEY_CTX_set_hkdf_md(context, EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_key(context, wrapping_secret.data(),
                                             static_cast<int>(wrapping_secret.size())) == 1 &&
                  EVP_PKEY_CTX_add1_hkdf_info(context, reinterpret_cast<const unsigned char*>(kWrapInfo.data()),
                                              static_cast<int>(kWrapInfo.size())) == 1 &&
                  EVP_PKEY_derive(context, out.data(), &length) == 1 && length == out.size();
  EVP_PKEY_CTX_free(context);
  if (!ok) OPENSSL_cleanse(out.data(), out.size());
  return ok;
}

// Big-endian, so both ends authenticate the same bytes whatever their own byte order: 0x01020304
// becomes 01 02 03 04.
void KeyIdBytes(std::uint32_t key_id, std::uint8_t out[4]) {
  out[0] = static_cast<std::uint8_t>(key_id >> 24);
  out[1] = static_cast<std::uint8_t>(key_id >> 16);
  out[2] = static_cast<std::uint8_t>(key_id >> 8);
  out[3] = static_cast<std::uint8_t>(key_id);
}

// AES-256-GCM, IV 12 bytes, the key id as additional data. Seals 32 bytes into
// 48 (ciphertext, tag) or opens 48 into 32.
bool Gcm(bool seal, const Secret& key, const std::uint8_t* nonce, std::uint32_t key_id, const std::uint8_t* in,
         std::uint8_t* out) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) return false;
  std::uint8_t aad[4];
  KeyIdBytes(key_id, aad);
  int length = 0;
  bool ok = false;
  if (seal) {
    // The order matters: cipher first, then the IV length, then key and nonce, then the additional
    // data, passed with a null output. The tag can be read only after the final call, which adds
    // no bytes in GCM mode.
    ok = EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
         EVP_EncryptInit_ex(context, nullptr, nullptr, key.data(), nonce) == 1 &&
         EVP_EncryptUpdate(context, nullptr, &length, aad, sizeof(aad)) == 1 &&
         EVP_EncryptUpdate(context, out, &length, in, 32) == 1 && length == 32 &&
         EVP_EncryptFinal_ex(context, out + 32, &length) == 1 &&
         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out + 32) == 1;
  } else {
    std::uint8_t tag[kTagBytes];
    // The tag is copied because the control call takes a pointer to non-const data.
    std::memcpy(tag, in + 32, kTagBytes);
    // The plaintext is written to out before the final call has checked the tag, so on false the
    // caller must discard out, as Unwrap does. A changed key id fails that check just as changed
    // ciphertext does.
    ok = EVP_DecryptInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
         EVP_DecryptInit_ex(context, nullptr, nullptr, key.data(), nonce) == 1 &&
         EVP_DecryptUpdate(context, nullptr, &length, aad, sizeof(aad)) == 1 &&
         EVP_DecryptUpdate(context, out, &length, in, 32) == 1 && length == 32 &&
         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1 &&
         EVP_DecryptFinal_ex(context, out + 32, &length) == 1;
  }
  EVP_CIPHER_CTX_free(context);
  return ok;
}

// A key with a repeated 32-bit id is a one-in-four-billion draw: a source
// that gives one this many times in a row is broken.
constexpr int kDrawsForADistinctId = 8;

// A fresh key whose id is neither 0 nor one of the two held, or none.
std::optional<GroupKey> Distinct(const std::function<std::optional<GroupKey>()>& generate, std::uint32_t held,
                                 std::uint32_t other) {
  for (int draw = 0; draw < kDrawsForADistinctId; ++draw) {
    auto key = generate();
    if (!key) return std::nullopt;
    // Callers pass 0 for a slot that holds nothing, which excludes no further id because 0 is
    // refused anyway.
    if (key->key_id != 0 && key->key_id != held && key->key_id != other) return key;
    Wipe(*key);
  }
  return std::nullopt;
}

}  // namespace

std::optional<GroupKey> Generate() {
  GroupKey key;
  do {
    std::uint8_t id[4];
    // The id only names the key and later travels in clear beside it; the secret itself is drawn
    // separately below.
    if (RAND_bytes(id, sizeof(id)) != 1) return std::nullopt;
    key.key_id = (std::uint32_t{id[0]} << 24) | (std::uint32_t{id[1]} << 16) | (std::uint32_t{id[2]} << 8) | id[3];
  } while (key.key_id == 0);
  if (RAND_bytes(key.key.data(), static_cast<int>(key.key.size())) != 1) return std::nullopt;
  return key;
}

std::optional<WrappedKey> Wrap(const Secret& wrapping_secret, const GroupKey& group_key) {
  Secret key{};
  if (!WrappingKey(wrapping_secret, key)) return std::nullopt;
  WrappedKey wrapped;
  wrapped.key_id = group_key.key_id;
  // The nonce is drawn anew for each wrap, because GCM breaks down if a key and nonce pair is used
  // twice.
  const bool ok = RAND_bytes(wrapped.nonce.data(), static_cast<int>(wrapped.nonce.size())) == 1 &&
                  Gcm(true, key, wrapped.nonce.data(), group_key.key_id, group_key.key.data(), wrapped.sealed.data());
  // Runs before the result is examined, so the derived key is cleared on failure too.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return std::nullopt;
  return wrapped;
}

std::optional<GroupKey> Unwrap(const Secret& wrapping_secret, std::uint32_t key_id, const std::uint8_t* nonce,
                               std::size_t nonce_length, const std::uint8_t* sealed, std::size_t sealed_length) {
  // Gcm reads fixed lengths, 12 bytes of nonce and 48 of sealed data, so the sizes have to be
  // settled before it is called.
  if (key_id == 0 || nonce == nullptr || sealed == nullptr || nonce_length != kNonceBytes ||
      sealed_length != kSealedBytes)
    return std::nullopt;
  Secret key{};
  if (!WrappingKey(wrapping_secret, key)) return std::nullopt;
  GroupKey result;
  result.key_id = key_id;
  const bool ok = Gcm(false, key, nonce, key_id, sealed, result.key.data());
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    // After a failed tag check the buffer may already hold unauthenticated plaintext.
    Wipe(result);
    return std::nullopt;
  }
  return result;
}

// Clears the secret alone; key_id keeps its value.
void Wipe(GroupKey& key) { OPENSSL_cleanse(key.key.data(), key.key.size()); }

bool Schedule::Rotate() { return Rotate(Generate); }

bool Schedule::Rotate(const std::function<std::optional<GroupKey>()>& generate) {
  if (current.key_id == 0) {
    auto first = Distinct(generate, 0, 0);
    if (!first) return false;
    // The first id is passed as held so the two initial keys cannot share one. Nothing is stored
    // until both exist, which leaves the schedule empty if either draw fails.
    auto second = Distinct(generate, first->key_id, 0);
    if (!second) {
      Wipe(*first);
      return false;
    }
    current = *first;
    next = *second;
    Wipe(*first);
    Wipe(*second);
    return true;
  }
  // The outgoing key's id is excluded as well, although that key is about to be dropped. With ids
  // 5 and 9 held and 12 drawn, the schedule becomes 9 and 12.
  auto fresh = Distinct(generate, current.key_id, next.key_id);
  if (!fresh) return false;
  Wipe(current);
  current = next;
  next = *fresh;
  // Assignment copied the secret, so the local copy is cleared separately.
  Wipe(*fresh);
  return true;
}

Schedule::~Schedule() {
  Wipe(current);
  Wipe(next);
}

}  // namespace mesh_group_keys
