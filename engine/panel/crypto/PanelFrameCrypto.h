#pragma once

// The cryptography of a browser panel connection after its ML-KEM-768
// exchange: the engine's answer to the browser's public key, the connection's
// keys, sealed panel texts and encrypted media frames. The panel application
// implements the same formats byte for byte.
//
// Sealed text: base64 (standard, padded) of nonce (12) || AES-256-GCM
// ciphertext || tag (16); the associated data is the message type.
//
// Encrypted frame of L bytes, the first C left clear: clear bytes ||
// AES-128-GCM ciphertext of the rest || tag (16) || IV (12) || 0x0C || 0x00;
// 30 bytes longer than the frame, the clear bytes are the associated data.
// The engine's IVs are the 32-bit stream id (big-endian) followed by a 64-bit
// counter (big-endian) that starts at a random value.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/MediaHandler.h"

namespace orvex::panel_crypto {

using Key32 = std::array<std::uint8_t, 32>;

// HKDF info labels of the two connection keys, shared with the panel application.
inline constexpr std::string_view kTextKeyLabel = "orvex-panel text v1";
inline constexpr std::string_view kMediaKeyLabel = "orvex-panel media v1";
// PBKDF2 salt of the frame key: a protocol constant the panel application uses too.
inline constexpr std::string_view kFrameKeySalt = "orvex-panel frame salt v1";
static_assert(kFrameKeySalt.size() == 25);
inline constexpr int kFrameKeyIterations = 100'000;

inline constexpr std::size_t kPublicKeyBytes = 1184;
inline constexpr std::size_t kCiphertextBytes = 1088;
// Tag (16), IV (12), IV length and key index bytes after every encrypted frame.
inline constexpr std::size_t kFrameOverhead = 30;
inline constexpr std::uint8_t kIvLength = 0x0C;
inline constexpr std::uint8_t kKeyIndex = 0x00;
// An audio RTP payload keeps its first byte (the Opus TOC) readable.
inline constexpr std::size_t kAudioClearBytes = 1;
// After Enable, plain incoming packets are still accepted this long, so that
// the browser's change-over may lag.
inline constexpr std::chrono::nanoseconds kGracePeriod{2'000'000'000};

// Associated data of sealed texts: the message type each way.
inline constexpr std::string_view kTextFromBrowser = "orvex.text_send";
inline constexpr std::string_view kTextToBrowser = "orvex.text_message";

struct PanelCryptoKeys {
  std::uint32_t key_id = 0;
  Key32 text_key{};
  Key32 media_key{};
};

std::string Base64Encode(std::span<const std::uint8_t> bytes);
// Either alphabet, padding optional; spaces, line feeds and carriage returns
// are skipped; a data character after "=" or any other character fails.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

// HKDF-SHA256 of the secret, no salt, the label as info, 32 bytes.
bool DeriveKey(const Key32& secret, std::string_view label, Key32& out);
std::optional<PanelCryptoKeys> KeysFromSecret(const Key32& secret, std::uint32_t key_id);

// The engine's half of the exchange: encapsulates to the browser's public key
// (base64 of 1184 bytes) and derives the keys. On failure the error sentence
// is set and no keys are returned.
std::optional<PanelCryptoKeys> Respond(std::string_view public_key, std::string& ciphertext, std::string& error);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUtf8(std::string_view text);

std::optional<std::string> Seal(const Key32& key, std::string_view associated_data, std::string_view plain);
// None on bad base64, a short input, a tag that does not verify, or a plain
// text that is not valid UTF-8.
std::optional<std::string> Open(const Key32& key, std::string_view associated_data, std::string_view sealed);

// Clear bytes of a VP8 frame: 0 when empty, 3 for an interframe, 10 for a key
// frame, at most the frame's length.
std::size_t Vp8ClearBytes(std::span<const std::uint8_t> frame);

// The payload of an RTP packet without header, CSRCs, extension and padding;
// false for a packet that is not RTP version 2 or is malformed.
bool RtpPayloadBounds(const std::uint8_t* packet, std::size_t length, std::size_t& offset, std::size_t& size);

class FrameCrypto {
 public:
  // Derives the 16-byte frame key from the media key (PBKDF2-HMAC-SHA256,
  // 100,000 iterations): costly, never on a packet thread.
  explicit FrameCrypto(const Key32& media_key);
  ~FrameCrypto();
  FrameCrypto(const FrameCrypto&) = delete;
  FrameCrypto& operator=(const FrameCrypto&) = delete;

  bool ok() const { return ok_; }
  // out has room for length + 30 bytes; the IV is stream id || next counter.
  bool Encrypt(const std::uint8_t* frame, std::size_t length, std::size_t clear, std::uint32_t stream_id,
               std::uint8_t* out);
  bool EncryptWithIv(const std::uint8_t* frame, std::size_t length, std::size_t clear, const std::uint8_t* iv,
                     std::uint8_t* out) const;
  // out has room for length - 30 bytes.
  bool Decrypt(const std::uint8_t* frame, std::size_t length, std::size_t clear, std::uint8_t* out) const;

 private:
  std::array<std::uint8_t, 16> key_{};
  bool ok_ = false;
  std::atomic<std::uint64_t> counter_{0};
};

// The active frame cipher of one connection, shared by its record and the
// media handlers of its tracks.
class MediaCryptoState {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Makes the frame cipher of a media key (a FrameCrypto; tests fail it).
  using Derive = std::function<std::shared_ptr<FrameCrypto>(const Key32&)>;

  MediaCryptoState();
  explicit MediaCryptoState(Clock clock);
  MediaCryptoState(Clock clock, Derive derive);

  // A new FrameCrypto from the media key becomes the active one and restarts
  // the grace period; false, and nothing changes, when the derivation fails.
  bool Enable(const Key32& media_key);
  std::shared_ptr<FrameCrypto> Active() const;
  bool InGrace() const;
  // The client asked for its media to be protected: until Enable (or
  // Decline, when its role wants none) nothing is sent to it in clear.
  void Await();
  void Decline();
  bool Withheld() const;

 private:
  const Clock clock_;
  const Derive derive_;
  mutable std::mutex mutex_;
  bool awaiting_ = false;
  std::shared_ptr<FrameCrypto> active_;
  std::chrono::steady_clock::time_point enabled_{};
};

// The frame cipher on a panel's audio track: outgoing RTP payloads are
// encrypted with their first byte clear (IV: the packet's SSRC and the
// counter); incoming ones are decrypted, and a packet that does not decrypt
// passes during the grace period and is dropped after it. RTCP, malformed
// and empty packets pass untouched; padding is cut and its bit cleared.
// Nothing is rewritten while the connection's media is not enabled, and
// nothing is sent while its protection is awaited.
class AudioCryptoHandler final : public orvex::rtc::MediaHandler {
 public:
  explicit AudioCryptoHandler(std::shared_ptr<MediaCryptoState> state);
  ~AudioCryptoHandler() override;
  bool incoming(std::uint8_t* packet, std::size_t& length, std::size_t capacity) override;
  bool outgoing(std::uint8_t* packet, std::size_t& length, std::size_t capacity) override;

 private:
  const std::shared_ptr<MediaCryptoState> state_;
};

}  // namespace orvex::panel_crypto
