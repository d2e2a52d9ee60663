/*
 * Answers a browser's ML-KEM public key with a ciphertext and two derived keys, one for texts and
 * one for media, and applies AES-GCM to both kinds of data. Respond makes the keys; Seal and Open
 * take a key on each call and keep no state, while the media key goes to MediaCryptoState::Enable,
 * which turns it into a FrameCrypto. AudioCryptoHandler fetches that cipher anew for each packet,
 * finds the payload with RtpPayloadBounds and rewrites the packet in its own buffer. Until Enable
 * succeeds, audio passes unencrypted, unless Await was called, which holds outgoing media back.
 * Text and frames both end in Gcm, the one place that drives the OpenSSL cipher.
 */
#include "panel/crypto/PanelFrameCrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "crypto/MlkemChannel.h"

namespace orvex::panel_crypto {
namespace {

constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// One AES-GCM operation with a 12-byte IV: encrypts in to out and writes the
// tag, or decrypts in to out and checks the tag. in and out may be the same.
bool Gcm(bool encrypt, const EVP_CIPHER* cipher, const std::uint8_t* key, const std::uint8_t* iv,
         std::span<const std::uint8_t> associated, const std::uint8_t* in, std::size_t length, std::uint8_t* out,
         std::uint8_t* tag) {
  // The smart pointer frees the context on every early return below.
  const std::unique_ptr<EVP_CIPHER_CTX, ContextFree> context(EVP_CIPHER_CTX_new());
  if (!context) return false;
  auto* c = context.get();
  int written = 0;
  // The cipher is chosen first, then the IV length, and only then are key and IV loaded, because
  // the length decides how many IV bytes are read.
  if (EVP_CipherInit_ex(c, cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
      EVP_CipherInit_ex(c, nullptr, nullptr, key, iv, encrypt ? 1 : 0) != 1)
    return false;
  // A null output marks the bytes as associated data: they are authenticated but not encrypted,
  // and GCM needs them before the message itself.
  if (!associated.empty() &&
      EVP_CipherUpdate(c, nullptr, &written, associated.data(), static_cast<int>(associated.size())) != 1)
    return false;
  if (length > 0 && EVP_CipherUpdate(c, out, &written, in, static_cast<int>(length)) != 1) return false;
  // The expected tag must be in place before the final call, since that is the call that compares
  // it when decrypting.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) != 1) return false;
  // With an empty message, written may still hold the size of the associated data, so the offset
  // is forced to 0 rather than pointing past out. GCM writes no further bytes here.
  if (EVP_CipherFinal_ex(c, out + (length > 0 ? written : 0), &written) != 1) return false;
  // The tag exists only once the final call is done, so encryption reads it last.
  return !encrypt || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) == 1;
}

std::span<const std::uint8_t> BytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void PutBe32(std::uint8_t* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

void PutBe64(std::uint8_t* out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
}

}  // namespace

bool ValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p;
    std::size_t extra = 0;
    char32_t point = 0;
    // The smallest code point that needs a sequence of this length. It exposes overlong forms: C0
    // AF decodes to 0x2F, below 0x80, and is refused.
    char32_t least = 0;
    if (lead < 0x80) {
      ++p;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, point = lead & 0x1F, least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, point = lead & 0x0F, least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, point = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its continuation bytes are read:
    // with extra = 2, at least three bytes must remain.
    if (static_cast<std::size_t>(end - p) <= extra) return false;
    for (std::size_t i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      point = (point << 6) | (p[i] & 0x3F);
    }
    // The lead byte test lets F5 to F7 through, so the upper bound is needed here: F4 90 80 80
    // gives 0x110000 and fails. ED A0 80 gives 0xD800, a surrogate, and fails too.
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

std::string Base64Encode(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Four characters for each begun group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // Missing bytes count as zero bits. The single byte 0x41 gives the group 0x410000, whose first
    // two sextets are both 16, so the text is "QQ==".
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (left > 2 ? bytes[i + 2] : 0);
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += left > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    text += left > 2 ? kAlphabet[group & 63] : '=';
  }
  return text;
}

// Collects six bits per character and releases a byte as soon as eight are there. For "QQ==" the
// two values 16 make 1040 in 12 bits; 1040 >> 4 is 0x41, and the four bits left over are dropped.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  bool ended = false;
  for (const char c : text) {
    int value = 0;
    if (c == ' ' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      ended = true;
      continue;
    }
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= 'a' && c <= 'z')
      value = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      value = c - '0' + 52;
    else if (c == '+' || c == '-')
      value = 62;
    else if (c == '/' || c == '_')
      value = 63;
    else
      return std::nullopt;
    if (ended) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<std::uint8_t>(bits >> count));
      // Keeps just the bits not yet released, so the accumulator holds at most 12 bits however
      // long the text is.
      bits &= (1u << count) - 1;
    }
  }
  return bytes;
}

bool DeriveKey(const Key32& secret, std::string_view label, Key32& out) {
  return MlkemChannel::DeriveKey(secret, reinterpret_cast<const std::uint8_t*>(label.data()), label.size(), out);
}

// Both keys come from the same secret and differ only through their labels. The key id is carried
// along and plays no part in the derivation.
std::optional<PanelCryptoKeys> KeysFromSecret(const Key32& secret, std::uint32_t key_id) {
  PanelCryptoKeys keys;
  keys.key_id = key_id;
  if (!DeriveKey(secret, kTextKeyLabel, keys.text_key) || !DeriveKey(secret, kMediaKeyLabel, keys.media_key)) {
    // If the second derivation fails, the first key is already in the structure, so the whole of
    // it is wiped.
    OPENSSL_cleanse(&keys, sizeof keys);
    return std::nullopt;
  }
  return keys;
}

// The ciphertext is assigned only after every step has succeeded; on failure the caller's string
// is left as it was.
std::optional<PanelCryptoKeys> Respond(std::string_view public_key, std::string& ciphertext, std::string& error) {
  const auto key = Base64Decode(public_key);
  if (!key || key->size() != kPublicKeyBytes) {
    error = "the ML-KEM public key must be " + std::to_string(kPublicKeyBytes) + " bytes of base64";
    return std::nullopt;
  }
  std::array<std::uint8_t, kCiphertextBytes> encapsulated{};
  Key32 secret{};
  if (!MlkemChannel::Encapsulate(key->data(), key->size(), encapsulated.data(), secret.data())) {
    error = "the ML-KEM public key was refused";
    return std::nullopt;
  }
  std::uint8_t id[4];
  if (RAND_bytes(id, sizeof id) != 1) {
    OPENSSL_cleanse(secret.data(), secret.size());
    error = "no randomness for the key id";
    return std::nullopt;
  }
  auto keys = KeysFromSecret(secret, (std::uint32_t{id[0]} << 24) | (std::uint32_t{id[1]} << 16) |
                                         (std::uint32_t{id[2]} << 8) | id[3]);
  // Wiped before the result is looked at, so that the success and the failure path both leave no
  // shared secret behind in this buffer.
  OPENSSL_cleanse(secret.data(), secret.size());
  if (!keys) {
    error = "the panel keys could not be derived";
    return std::nullopt;
  }
  ciphertext = Base64Encode(encapsulated);
  return keys;
}

std::optional<std::string> Seal(const Key32& key, std::string_view associated_data, std::string_view plain) {
  // One buffer for nonce, ciphertext and tag, so the result is encoded in one go. A plain text of
  // 2 bytes gives 12 + 2 + 16 = 30 bytes, or 40 characters.
  std::vector<std::uint8_t> sealed(kNonceBytes + plain.size() + kTagBytes);
  if (RAND_bytes(sealed.data(), static_cast<int>(kNonceBytes)) != 1) return std::nullopt;
  if (!Gcm(true, EVP_aes_256_gcm(), key.data(), sealed.data(), BytesOf(associated_data),
           reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(), sealed.data() + kNonceBytes,
           sealed.data() + kNonceBytes + plain.size()))
    return std::nullopt;
  return Base64Encode(sealed);
}

std::optional<std::string> Open(const Key32& key, std::string_view associated_data, std::string_view sealed) {
  auto bytes = Base64Decode(sealed);
  // Exactly 28 bytes is allowed and opens to an empty text; anything shorter would make the
  // subtraction below wrap around.
  if (!bytes || bytes->size() < kNonceBytes + kTagBytes) return std::nullopt;
  const std::size_t length = bytes->size() - kNonceBytes - kTagBytes;
  std::string plain(length, '\0');
  // The text is returned only after the tag has matched, so a wrong key, a changed byte or a
  // different message type all give no result.
  if (!Gcm(false, EVP_aes_256_gcm(), key.data(), bytes->data(), BytesOf(associated_data), bytes->data() + kNonceBytes,
           length, reinterpret_cast<std::uint8_t*>(plain.data()), bytes->data() + kNonceBytes + length))
    return std::nullopt;
  if (!ValidUtf8(plain)) return std::nullopt;
  return plain;
}

std::size_t Vp8ClearBytes(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return 0;
  // Bit 0 of a VP8 frame is 0 for a key frame. Its 10 clear bytes are the 3-byte frame tag, the
  // 3-byte start code and 4 bytes of dimensions; an interframe has only the tag.
  const std::size_t clear = (frame[0] & 0x01) != 0 ? 3 : 10;
  return std::min(clear, frame.size());
}

// offset and size are written only on success. Each header length is checked against the packet
// before the bytes behind it are read.
bool RtpPayloadBounds(const std::uint8_t* packet, std::size_t length, std::size_t& offset, std::size_t& size) {
  if (packet == nullptr || length < 12 || (packet[0] & 0xC0) != 0x80) return false;
  std::size_t header = 12 + 4 * std::size_t{packet[0] & 0x0Fu};
  if (length < header) return false;
  if ((packet[0] & 0x10) != 0) {
    if (length < header + 4) return false;
    // The extension states its length in 32-bit words, not counting its own 4-byte header. With
    // two CSRCs and one word the payload starts at 12 + 8 + 4 + 4 = 28.
    const std::size_t words = (std::size_t{packet[header + 2]} << 8) | packet[header + 3];
    header += 4 + 4 * words;
    if (length < header) return false;
  }
  std::size_t end = length;
  if ((packet[0] & 0x20) != 0) {
    // The last byte counts the padding including itself, so 0 is malformed. A 100-byte packet with
    // a 12-byte header and padding 4 has a payload of 84; a packet of nothing but padding succeeds
    // with size 0.
    const std::size_t padding = packet[length - 1];
    if (padding == 0 || padding > length - header) return false;
    end -= padding;
  }
  offset = header;
  size = end - header;
  return true;
}

FrameCrypto::FrameCrypto(const Key32& media_key) {
  // A failed derivation does not throw: ok_ stays false, Encrypt and Decrypt then refuse, and
  // Enable does not take the object.
  ok_ = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(media_key.data()), static_cast<int>(media_key.size()),
                          reinterpret_cast<const unsigned char*>(kFrameKeySalt.data()),
                          static_cast<int>(kFrameKeySalt.size()), kFrameKeyIterations, EVP_sha256(),
                          static_cast<int>(key_.size()), key_.data()) == 1;
  std::uint8_t start[8];
  std::uint64_t counter = 0;
  if (RAND_bytes(start, sizeof start) == 1)
    for (const std::uint8_t byte : start) counter = (counter << 8) | byte;
  counter_.store(counter, std::memory_order_relaxed);
}

FrameCrypto::~FrameCrypto() { OPENSSL_cleanse(key_.data(), key_.size()); }

bool FrameCrypto::Encrypt(const std::uint8_t* frame, std::size_t length, std::size_t clear, std::uint32_t stream_id,
                          std::uint8_t* out) {
  std::uint8_t iv[kNonceBytes];
  PutBe32(iv, stream_id);
  // GCM must not see the same IV twice under one key. The atomic increment gives concurrent
  // callers different values; relaxed order is enough because only the value matters, not its
  // order with other memory.
  PutBe64(iv + 4, counter_.fetch_add(1, std::memory_order_relaxed));
  return EncryptWithIv(frame, length, clear, iv, out);
}

// Works in place or into another buffer. With length 100 and clear 1, the ciphertext takes bytes 1
// to 99, the tag 100 to 115, the IV 116 to 127, and the last two bytes 128 and 129.
bool FrameCrypto::EncryptWithIv(const std::uint8_t* frame, std::size_t length, std::size_t clear,
                                const std::uint8_t* iv, std::uint8_t* out) const {
  if (!ok_ || length < clear || (frame == nullptr && length > 0) || out == nullptr || iv == nullptr) return false;
  if (out != frame && clear > 0) std::memmove(out, frame, clear);  // frame may be null when empty
  std::uint8_t ivCopy[kNonceBytes];
  std::memcpy(ivCopy, iv, kNonceBytes);  // iv may lie inside out
  // The associated data is read from out, where the clear bytes stand by now in either case.
  if (!Gcm(true, EVP_aes_128_gcm(), key_.data(), ivCopy, {out, clear}, frame + clear, length - clear, out + clear,
           out + length))
    return false;
  std::memcpy(out + length + kTagBytes, ivCopy, kNonceBytes);
  out[length + 28] = kIvLength;
  out[length + 29] = kKeyIndex;
  return true;
}

bool FrameCrypto::Decrypt(const std::uint8_t* frame, std::size_t length, std::size_t clear, std::uint8_t* out) const {
  // Guarantees that plain below is at least clear, so plain - clear cannot wrap.
  if (!ok_ || frame == nullptr || length < clear + kFrameOverhead) return false;
  std::uint8_t none = 0;
  if (out == nullptr && length == kFrameOverhead) out = &none;  // an empty frame opens to nothing
  if (out == nullptr) return false;
  if (frame[length - 2] != kIvLength || frame[length - 1] != kKeyIndex) return false;
  const std::size_t plain = length - kFrameOverhead;
  std::uint8_t tag[kTagBytes];
  std::uint8_t iv[kNonceBytes];
  std::memcpy(tag, frame + plain, kTagBytes);
  std::memcpy(iv, frame + plain + kTagBytes, kNonceBytes);
  if (out != frame) std::memmove(out, frame, clear);
  // The tag is checked last, when out has already been written, so a caller may use out only if
  // this returns true.
  return Gcm(false, EVP_aes_128_gcm(), key_.data(), iv, {out, clear}, frame + clear, plain - clear, out + clear, tag);
}

MediaCryptoState::MediaCryptoState() : MediaCryptoState([] { return std::chrono::steady_clock::now(); }) {}

MediaCryptoState::MediaCryptoState(Clock clock)
    : MediaCryptoState(std::move(clock), [](const Key32& key) { return std::make_shared<FrameCrypto>(key); }) {}

MediaCryptoState::MediaCryptoState(Clock clock, Derive derive) : clock_(std::move(clock)), derive_(std::move(derive)) {}

// The slow key derivation runs before the lock is taken; otherwise packet threads calling Active
// would wait for it.
bool MediaCryptoState::Enable(const Key32& media_key) {
  auto crypto = derive_(media_key);
  if (!crypto || !crypto->ok()) return false;
  const std::lock_guard hold(mutex_);
  // Cipher and start time change under one lock, so InGrace never pairs a new cipher with an old
  // time. A replaced cipher lives on until the last packet using it lets go of its pointer.
  active_ = std::move(crypto);
  enabled_ = clock_();
  awaiting_ = false;
  return true;
}

void MediaCryptoState::Await() {
  const std::lock_guard hold(mutex_);
  // Has no effect once a cipher is active, as nothing needs to be held back then.
  if (active_ == nullptr) awaiting_ = true;
}

// Only ends the waiting; a cipher that is already active stays in use.
void MediaCryptoState::Decline() {
  const std::lock_guard hold(mutex_);
  awaiting_ = false;
}

bool MediaCryptoState::Withheld() const {
  const std::lock_guard hold(mutex_);
  return awaiting_ && active_ == nullptr;
}

std::shared_ptr<FrameCrypto> MediaCryptoState::Active() const {
  const std::lock_guard hold(mutex_);
  return active_;
}

bool MediaCryptoState::InGrace() const {
  const std::lock_guard hold(mutex_);
  // The bound is exclusive: a packet 1.9 s after Enable is within the period, one at exactly 2 s
  // is not.
  return active_ != nullptr && clock_() - enabled_ < kGracePeriod;
}

namespace {

// RTP/RTCP demultiplexing (RFC 5761): second byte 192..223 is RTCP.
bool IsRtcp(const std::uint8_t* packet, std::size_t length) {
  // RTP keeps its marker bit and payload type in this byte. Payload type 111, for example, reads
  // as 111 or, with the marker, 239, both outside the range.
  return length >= 2 && packet[1] >= 192 && packet[1] <= 223;
}

}  // namespace

AudioCryptoHandler::AudioCryptoHandler(std::shared_ptr<MediaCryptoState> state) : state_(std::move(state)) {}

AudioCryptoHandler::~AudioCryptoHandler() = default;

bool AudioCryptoHandler::outgoing(std::uint8_t* packet, std::size_t& length, std::size_t capacity) {
  // The local pointer keeps the cipher and its key alive for the whole packet, even if Enable
  // replaces it meanwhile. Without a state object, packets pass unchanged.
  const auto crypto = state_ ? state_->Active() : nullptr;
  if (!crypto) {
    // Protection asked for and not yet decided (the user's role is read once
    // the panel is bound): media waits rather than going out in clear.
    return IsRtcp(packet, length) || !state_ || !state_->Withheld();
  }
  if (length < 12 || IsRtcp(packet, length)) return true;
  std::size_t offset = 0, size = 0;
  if (!RtpPayloadBounds(packet, length, offset, size) || size == 0) return true;
  // Sending it plain would leak what the connection protects.
  if (offset + size + kFrameOverhead > capacity) return false;
  const std::uint32_t ssrc = (std::uint32_t{packet[8]} << 24) | (std::uint32_t{packet[9]} << 16) |
                             (std::uint32_t{packet[10]} << 8) | packet[11];
  // Encrypts in place: the tag and trailer follow the payload directly and may overwrite old
  // padding, which size already leaves out.
  if (!crypto->Encrypt(packet + offset, size, kAudioClearBytes, ssrc, packet + offset)) return false;
  // The packet now ends in the key index byte, which a receiver would read as a padding count if
  // the bit stayed set.
  packet[0] &= static_cast<std::uint8_t>(~0x20);
  // A packet with a 12-byte header and 160 bytes of payload grows from 172 to 202 bytes.
  length = offset + size + kFrameOverhead;
  return true;
}

bool AudioCryptoHandler::incoming(std::uint8_t* packet, std::size_t& length, std::size_t) {
  const auto crypto = state_ ? state_->Active() : nullptr;
  if (!crypto || IsRtcp(packet, length)) return true;
  const bool grace = state_->InGrace();
  std::size_t offset = 0, size = 0;
  if (!RtpPayloadBounds(packet, length, offset, size) || size == 0) return true;
  const std::size_t clear = kAudioClearBytes;
  // Decrypted apart, so that a packet that fails passes unchanged.
  std::uint8_t plain[orvex::rtc::kMaxIncomingPacket];
  // The size tests come first because Decrypt writes size - 30 bytes into plain without knowing
  // its capacity. The smallest payload that can open is 31 bytes, the clear byte and the overhead.
  const bool opened = size >= clear + kFrameOverhead && size - kFrameOverhead <= sizeof plain &&
                      crypto->Decrypt(packet + offset, size, clear, plain);
  if (!opened) return grace;
  std::memcpy(packet + offset, plain, size - kFrameOverhead);
  // Any padding lay behind the encrypted payload and is cut by the new length, so the bit must go
  // as well.
  packet[0] &= static_cast<std::uint8_t>(~0x20);
  length = offset + size - kFrameOverhead;
  return true;
}

}  // namespace orvex::panel_crypto
