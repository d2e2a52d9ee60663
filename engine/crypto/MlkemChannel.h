#pragma once

// One key of one encrypted stream leg: seals RTP packets into the sealed form
// and opens them again, with a 64-packet replay window.
//
// Sealed packet (big-endian): the 12-byte RTP header in clear, key id (4),
// packet counter (8), AES-256-GCM ciphertext of the rest of the packet, 16-byte
// tag; 28 bytes longer than the clear packet. The nonce is bytes 12..23, the
// additional data bytes 0..23. The AES key is HKDF-SHA256(secret, label ||
// key id) and never changes: a new secret or key id is a new channel.
//
// Seal and Open calls are each serialised by the channel itself: the legs of
// one stream to one multicast group seal with one channel (one counter, so
// no two packets share a nonce) from their own senders, and a leg received
// over TCP, TLS or SRT opens each connection's packets on that connection's
// thread, while a cipher context and the replay window hold one packet's
// state at a time. Neither allocates.
// Also the ML-KEM-768 key pair and encapsulation every key exchange uses.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

class MlkemChannel {
 public:
  static constexpr std::size_t kRtpHeaderBytes = 12;
  static constexpr std::size_t kSealOverhead = 28;
  static constexpr std::size_t kMinSealedBytes = kRtpHeaderBytes + kSealOverhead;
  static constexpr std::size_t kReplayWindow = 64;
  static constexpr std::string_view kMlkemLabel = "orvex-core mlkem rtp v1";
  static constexpr std::string_view kPreSharedKeyLabel = "orvex-core aes256 rtp v1";

  using Secret = std::array<std::uint8_t, 32>;

  MlkemChannel(const Secret& secret, std::uint32_t key_id);
  MlkemChannel(const Secret& secret, std::uint32_t key_id, std::string_view label, std::uint64_t initial_counter);
  ~MlkemChannel();
  MlkemChannel(const MlkemChannel&) = delete;
  MlkemChannel& operator=(const MlkemChannel&) = delete;

  // The sealed length (clear_length + 28), or 0.
  std::size_t Seal(const std::uint8_t* clear, std::size_t clear_length, std::uint8_t* out,
                   std::size_t out_capacity);
  // Opens in place; the clear length (length - 28), or 0.
  std::size_t Open(std::uint8_t* buffer, std::size_t length);
  // The key id at bytes 12..15 of a packet of at least 40 bytes.
  static std::optional<std::uint32_t> KeyIdOf(const std::uint8_t* packet, std::size_t length);
  static std::uint64_t CounterOf(const std::uint8_t* packet);
  // Whether the counter passes the replay window; records it when it does.
  // Not locked: for a channel no other thread opens with yet (Open takes the lock).
  bool Accept(std::uint64_t counter);
  // Accept under the open lock: for a channel other threads may open with.
  bool AcceptShared(std::uint64_t counter);
  // From now on refuses every counter up to and including this one (a key id
  // whose earlier channel accepted up to it). Not locked, as Accept.
  void RefuseUpTo(std::uint64_t counter);

  // The highest counter Open accepted; none before the first.
  std::optional<std::uint64_t> HighestAccepted();
  std::uint32_t key_id() const { return key_id_; }
  bool usable() const { return seal_ != nullptr; }

  // The HKDF info of a key id: label || key id (BE32), into out (room for
  // label.size() + 4 bytes); its length.
  static std::size_t KeyInfo(std::string_view label, std::uint32_t key_id, std::uint8_t* out);
  // HKDF-SHA256 (no salt) of the secret with info = label || key id (BE32).
  static bool DeriveKey(const Secret& secret, std::uint32_t key_id, std::string_view label, Secret& key);
  // HKDF-SHA256 (no salt) of the secret with the given info bytes.
  static bool DeriveKey(const Secret& secret, const std::uint8_t* info, std::size_t info_length, Secret& key);
  // Authenticates a sealed packet under key with a caller's AES-256-GCM context
  // and decrypts bytes 24.. in place (not moved, no replay check). False on any
  // failure; the buffer may then hold garbage.
  static bool AuthenticateAndDecrypt(EVP_CIPHER_CTX* context, const std::uint8_t* key, std::uint8_t* buffer,
                                     std::size_t length);

  // An ML-KEM-768 key pair: the 1184-byte public key followed by the 2400-byte
  // secret key, wiped on destruction.
  class KeyPair {
   public:
    static constexpr std::size_t kPublicKeyBytes = 1184;
    static constexpr std::size_t kSecretKeyBytes = 2400;
    static constexpr std::size_t kCiphertextBytes = 1088;

    static std::optional<KeyPair> Generate();
    ~KeyPair();
    KeyPair(const KeyPair& other) = default;
    KeyPair& operator=(const KeyPair& other) = default;

    const std::uint8_t* public_key() const { return bytes_.data(); }
    const std::uint8_t* secret_key() const { return bytes_.data() + kPublicKeyBytes; }
    // The shared secret, or none when length is not 1088 or decapsulation fails.
    std::optional<Secret> Decapsulate(const std::uint8_t* ciphertext, std::size_t length) const;

   private:
    KeyPair() = default;
    std::array<std::uint8_t, kPublicKeyBytes + kSecretKeyBytes> bytes_{};
  };

  // True when length is 1184, the key passes the public-key check and
  // encapsulation succeeds; fills 1088 bytes of ciphertext and 32 of secret.
  static bool Encapsulate(const std::uint8_t* public_key, std::size_t length, std::uint8_t* ciphertext_out,
                          std::uint8_t* secret_out);

 private:
  const std::uint32_t key_id_;
  Secret key_{};
  EVP_CIPHER_CTX* seal_ = nullptr;
  EVP_CIPHER_CTX* open_ = nullptr;
  std::atomic<std::uint64_t> next_counter_;
  // Held across one Seal: the sealing context.
  std::mutex seal_mutex_;
  // Held across one Open: the opening context and the replay state.
  std::mutex open_mutex_;
  std::uint64_t highest_ = 0;
  std::uint64_t window_ = 0;
  bool any_accepted_ = false;
  bool has_floor_ = false;
  std::uint64_t floor_ = 0;
};
