// A panel connection's keys, sealed texts and encrypted frames, judged by
// @noble/post-quantum (the browser's ML-KEM-768) and Web Crypto under node.

#include "panel/crypto/PanelFrameCrypto.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/MlkemChannel.h"
#include "support/ChildProcess.h"

namespace pc = orvex::panel_crypto;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The bytes count up from start, so KeyOf(1) is 1, 2, 3 and so on, and KeyOf(2) differs from it at
// every position. Equal arguments give equal keys, which the grace period test relies on.
pc::Key32 KeyOf(std::uint8_t start) {
  pc::Key32 key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(start + i);
  return key;
}

// Digits are lower case, as node's toString('hex') prints them, so values from the script can be
// compared as strings: 0x7C becomes "7c".
std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : bytes) text += {kDigits[byte >> 4], kDigits[byte & 15]};
  return text;
}

// An empty text gives no bytes, so a value the script did not print fails the size check of its
// caller. An odd last digit is ignored, and std::stoi throws on a pair that does not start as hex.
Bytes FromHex(const std::string& text) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Values wrap after 255, so lengths such as 1184 work; Counting(6, 250) ends at 255.
Bytes Counting(std::size_t length, std::uint8_t start = 0) {
  Bytes bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(start + i);
  return bytes;
}

}  // namespace

TEST(PanelFrameCryptoTest, SealedTextsOpenOnlyWithTheirKeyAndType) {
  const auto key = KeyOf(1), other = KeyOf(2);
  // With 28 bytes added, the four texts seal to 28, 33, 40 and 1028 bytes. These leave 1, 0, 1 and
  // 2 over a multiple of three, so every form of base64 padding occurs.
  for (const std::string& text : {std::string(), std::string("hello"), std::string("Grüße \xF0\x9F\x8E\xA7"),
                                 std::string(1000, 'x')}) {
    SCOPED_TRACE(text.size());
    const auto sealed = pc::Seal(key, pc::kTextToBrowser, text);
    ASSERT_TRUE(sealed);
    // The 28 bytes are a 12-byte nonce in front and a 16-byte AES-GCM tag behind; an empty text
    // still carries both.
    EXPECT_EQ(pc::Base64Decode(*sealed)->size(), text.size() + 28);
    EXPECT_EQ(sealed->size() % 4, 0u);
    EXPECT_EQ(pc::Open(key, pc::kTextToBrowser, *sealed), text);
    EXPECT_FALSE(pc::Open(other, pc::kTextToBrowser, *sealed));
    // The message type is authenticated with the text, so a text sealed for one direction does not
    // open as one of the other, even under the same key.
    EXPECT_FALSE(pc::Open(key, pc::kTextFromBrowser, *sealed));
    EXPECT_NE(pc::Seal(key, pc::kTextToBrowser, text), sealed) << "a new nonce every time";
    // One bit is changed in the first nonce byte, in the first byte after the nonce and in the
    // last tag byte. For "hello" these are bytes 0, 12 and 32 of 33; for the empty text byte 12
    // already belongs to the tag.
    for (const std::size_t at : {std::size_t{0}, std::size_t{12}, text.size() + 27}) {
      auto bytes = *pc::Base64Decode(*sealed);
      bytes[at] ^= 0x01;
      EXPECT_FALSE(pc::Open(key, pc::kTextToBrowser, pc::Base64Encode(bytes))) << at;
    }
  }
  // One byte less than a nonce and a tag, so there is no complete box to open.
  EXPECT_FALSE(pc::Open(key, pc::kTextToBrowser, pc::Base64Encode(Counting(27))));
  EXPECT_FALSE(pc::Open(key, pc::kTextToBrowser, "not base64!"));
  // Text that opens to bytes that are not UTF-8 is not opened.
  const auto latin1 = pc::Seal(key, pc::kTextFromBrowser, "caf\xE9");
  // Sealing accepts any bytes; it is Open that checks for UTF-8. The 0xE9 would start a three-byte
  // sequence, but nothing follows it.
  ASSERT_TRUE(latin1);
  EXPECT_FALSE(pc::Open(key, pc::kTextFromBrowser, *latin1));
  // These three bytes have the bit pattern of a UTF-8 sequence but encode the surrogate U+D800,
  // which UTF-8 forbids. A check of lead and continuation bits alone would let them through.
  EXPECT_FALSE(pc::Open(key, pc::kTextFromBrowser, *pc::Seal(key, pc::kTextFromBrowser, "\xED\xA0\x80")));
}

TEST(PanelFrameCryptoTest, Base64DecodesEitherAlphabetWithBreaksAndWithoutPadding) {
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  // Split into six-bit groups these bytes are 62, 63, 62, 63, the two values on which the standard
  // and the URL-safe alphabet differ.
  const Bytes high{0xFB, 0xFF, 0xBF};
  struct Case {
    std::string text;
    std::optional<Bytes> bytes;
  };
  // CR, LF and space are skipped, but a tab is refused. Padding may be absent or stand alone, but
  // no data may follow it. Empty input decodes to an empty value, which is different from the
  // nullopt of a refusal.
  const std::vector<Case> cases = {
      {"aGVsbG8=", hello},
      {"aGVsbG8", hello},
      {"aGV\r\nsb G8=", hello},
      {"aGVs\nbG8=\n", hello},
      {"+/+/", high},
      {"-_-_", high},
      {"", Bytes{}},
      {"====", Bytes{}},
      {"aGVs\tbG8=", std::nullopt},
      {"aGVsbG8=A", std::nullopt},
      {"aG=VsbG8", std::nullopt},
      {"aGVs*bG8", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pc::Base64Decode(c.text), c.bytes) << c.text;
  // Lengths 0 to 6 go through each remainder of three, so each padding length is encoded and
  // decoded again.
  for (std::size_t n = 0; n < 7; ++n) {
    const auto bytes = Counting(n, 250);
    EXPECT_EQ(pc::Base64Decode(pc::Base64Encode(bytes)), bytes) << n;
  }
  EXPECT_EQ(pc::Base64Encode(hello), "aGVsbG8=");
  EXPECT_EQ(pc::Base64Encode(high), "+/+/");
}

TEST(PanelFrameCryptoTest, RespondRefusesKeysOfTheWrongSizeAndAnswersAGoodOne) {
  // One byte on either side of 1184, a text that does not decode and an empty one all get the same
  // sentence, and the ciphertext stays empty.
  for (const std::string& key : {pc::Base64Encode(Counting(1183)), pc::Base64Encode(Counting(1185)),
                                std::string("not\tbase64"), std::string()}) {
    std::string ciphertext, error;
    EXPECT_FALSE(pc::Respond(key, ciphertext, error));
    EXPECT_EQ(error, "the ML-KEM public key must be 1184 bytes of base64");
    EXPECT_TRUE(ciphertext.empty());
  }
  // 1184 bytes that fail the public-key check (coefficients above q).
  std::string ciphertext, error;
  // The size is right, so this key passes the length check and reaches the second refusal. Each
  // 12-bit coefficient reads as 4095, while q is 3329.
  EXPECT_FALSE(pc::Respond(pc::Base64Encode(Bytes(1184, 0xFF)), ciphertext, error));
  EXPECT_EQ(error, "the ML-KEM public key was refused");

  const auto pair = MlkemChannel::KeyPair::Generate();
  ASSERT_TRUE(pair);
  // The text still holds the refusal above and would be printed by the next assertion if it
  // failed.
  error.clear();
  const auto keys = pc::Respond(pc::Base64Encode({pair->public_key(), pc::kPublicKeyBytes}), ciphertext, error);
  ASSERT_TRUE(keys) << error;
  // An ML-KEM-768 ciphertext has 1088 bytes, which is 363 groups of three when rounded up, so 363
  // * 4 = 1452 characters.
  EXPECT_EQ(ciphertext.size(), 1452u);
  const auto encapsulated = pc::Base64Decode(ciphertext);
  ASSERT_TRUE(encapsulated);
  // The test takes the browser's part here: it recovers the secret with the private key and
  // derives the keys again, so equal keys mean that both ends agree without a key having been
  // sent.
  const auto secret = pair->Decapsulate(encapsulated->data(), encapsulated->size());
  ASSERT_TRUE(secret);
  const auto derived = pc::KeysFromSecret(*secret, keys->key_id);
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->text_key, keys->text_key);
  EXPECT_EQ(derived->media_key, keys->media_key);
  // Both keys come from one secret; they must still differ so that texts and media do not share a
  // key.
  EXPECT_NE(keys->text_key, keys->media_key);
}

// A sealed frame is the clear bytes, the ciphertext, a 16-byte tag, a 12-byte IV and two trailer
// bytes, hence 16 + 12 + 2 = 30 more than the frame. The IV is the stream id followed by an
// eight-byte counter, both big-endian.
TEST(PanelFrameCryptoTest, FramesGrowByThirtyBytesKeepTheirClearBytesAndCountTheirIvs) {
  pc::FrameCrypto crypto(KeyOf(9));
  ASSERT_TRUE(crypto.ok());
  struct Case {
    std::size_t length, clear;
  };
  // The pairs include frames that are clear throughout (1/1, 2/2), one with no clear byte (7/0)
  // and an empty one (0/0). They get the full overhead too, as the tag also covers the clear
  // bytes.
  for (const auto& c : std::vector<Case>{{1, 1}, {20, 1}, {200, 10}, {50, 3}, {0, 0}, {7, 0}, {2, 2}}) {
    SCOPED_TRACE(testing::Message() << c.length << "/" << c.clear);
    const auto frame = Counting(c.length, 0x40);
    Bytes sealed(c.length + pc::kFrameOverhead);
    ASSERT_TRUE(crypto.Encrypt(frame.data(), frame.size(), c.clear, 0x01020304, sealed.data()));
    EXPECT_EQ(sealed[sealed.size() - 2], 0x0C);
    EXPECT_EQ(sealed[sealed.size() - 1], 0x00);
    EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + static_cast<long>(c.clear), sealed.begin()));
    // The IV starts 14 bytes before the end. For the 20-byte frame, sealed to 50, the stream id is
    // at 36 to 39 and the trailer at 48 and 49.
    const Bytes streamId(sealed.end() - 14, sealed.end() - 10);
    EXPECT_EQ(streamId, (Bytes{1, 2, 3, 4}));
    Bytes plain(c.length);
    ASSERT_TRUE(crypto.Decrypt(sealed.data(), sealed.size(), c.clear, plain.data()));
    EXPECT_EQ(plain, frame);
    // The clear bytes are authenticated too.
    if (c.clear > 0) {
      auto changed = sealed;
      changed[0] ^= 0x80;
      EXPECT_FALSE(crypto.Decrypt(changed.data(), changed.size(), c.clear, plain.data()));
    }
  }

  const auto frame = Counting(40);
  Bytes first(70), second(70), out(40);
  ASSERT_TRUE(crypto.Encrypt(frame.data(), 40, 1, 7, first.data()));
  ASSERT_TRUE(crypto.Encrypt(frame.data(), 40, 1, 7, second.data()));
  std::uint64_t a = 0, b = 0;
  // In a 70-byte sealed frame the IV is at 56 to 67, so its counter is at 60 to 67. The difference
  // is unsigned, so it is 1 whatever value the counter starts from.
  for (int i = 0; i < 8; ++i) {
    a = (a << 8) | first[60 + i];
    b = (b << 8) | second[60 + i];
  }
  EXPECT_EQ(b - a, 1u);
  // The same frame sealed twice under one key must not reuse an IV, because AES-GCM loses its
  // protection when one repeats.
  EXPECT_NE(first, second);

  // Too short after the clear bytes, a wrong trailer, a changed tag.
  EXPECT_FALSE(crypto.Decrypt(first.data() + 41, 29, 0, out.data()));
  // Thirty bytes would hold the overhead, but the one clear byte leaves 29 for it.
  EXPECT_FALSE(crypto.Decrypt(first.data(), 30, 1, out.data()));
  // The untouched frame opens, so the refusals below come from the changed byte.
  EXPECT_TRUE(crypto.Decrypt(first.data(), 70, 1, out.data()));
  // Bytes 68 and 69 are the trailer, 45 lies in the tag (40 to 55) and 62 in the IV's counter.
  for (const std::size_t at : {std::size_t{69}, std::size_t{68}, std::size_t{45}, std::size_t{62}}) {
    auto changed = first;
    changed[at] ^= 0x01;
    EXPECT_FALSE(crypto.Decrypt(changed.data(), changed.size(), 1, out.data())) << at;
  }
  // Fewer bytes than the clear count, and another connection's key.
  EXPECT_FALSE(crypto.Encrypt(frame.data(), 2, 3, 7, first.data()));
  pc::FrameCrypto other(KeyOf(10));
  // This opens the second frame because the first was just handed to Encrypt as its output buffer.
  EXPECT_FALSE(other.Decrypt(second.data(), 70, 1, out.data()));
  // In place, as the media paths use it.
  Bytes buffer = frame;
  // Encrypt writes 30 bytes past the plain frame, so the buffer must have that room before the
  // call.
  buffer.resize(70);
  ASSERT_TRUE(crypto.Encrypt(buffer.data(), 40, 1, 7, buffer.data()));
  ASSERT_TRUE(crypto.Decrypt(buffer.data(), 70, 1, buffer.data()));
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buffer.begin()));
}

// Bit 0 of the first byte decides between 10 and 3 clear bytes, and the count is capped at the
// frame's length: the two-byte key frame gives 2, not 10. The cap matters because Encrypt refuses
// a clear count larger than the frame.
TEST(PanelFrameCryptoTest, Vp8FramesKeepTheirHeaderInClear) {
  struct Case {
    Bytes frame;
    std::size_t clear;
  };
  const std::vector<Case> cases = {
      {Counting(100, 0x10), 10},  // bit 0 clear: a key frame
      {Counting(100, 0x11), 3},   // an interframe
      {Bytes{0x10, 0x02}, 2},     // a key frame shorter than its header
      {Bytes{0x11}, 1},
      {Bytes{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(pc::Vp8ClearBytes(c.frame), c.clear) << Hex(c.frame);
}

TEST(PanelFrameCryptoTest, RtpPayloadBoundsSkipCsrcsExtensionAndPadding) {
  // Builds a 12-byte RTP header, extra bytes for CSRCs or an extension, and the payload. In the
  // first byte the top two bits are the version, 0x20 is padding, 0x10 is the extension and the
  // low four bits count CSRCs, so 0x82 goes with 8 extra bytes.
  const auto packet = [](std::uint8_t first, std::size_t extra, std::size_t payload, std::uint8_t last = 0) {
    Bytes bytes(12 + extra + payload, 0xAA);
    bytes[0] = first;
    bytes[1] = 111;
    if (!bytes.empty() && payload + extra > 0 && last != 0) bytes.back() = last;
    return bytes;
  };
  auto withExtension = packet(0x90, 12, 20);
  withExtension[12 + 2] = 0;
  withExtension[12 + 3] = 2;  // two words after the 4-byte extension header
  // The four-byte extension header is complete here, but the packet ends before the words it
  // announces.
  auto shortExtension = packet(0x90, 4, 0);
  shortExtension[12 + 3] = 1;
  struct Case {
    std::string name;
    Bytes bytes;
    bool ok;
    std::size_t offset, size;
  };
  // Offsets follow from the header: two CSRCs give 12 + 8 = 20, and the extension gives 12 + 4 + 8
  // = 24. Padding counts its own last byte, so 4 of 20 leaves 16, 4 of 4 leaves an empty but valid
  // payload, and 21 of 20 is refused. RTCP gets bounds as well, so the caller has to tell it
  // apart.
  const std::vector<Case> cases = {
      {"plain", packet(0x80, 0, 20), true, 12, 20},
      {"two CSRCs", packet(0x82, 8, 20), true, 20, 20},
      {"extension", withExtension, true, 24, 20},
      {"padding", packet(0xA0, 0, 20, 4), true, 12, 16},
      {"padding is the whole payload", packet(0xA0, 0, 4, 4), true, 12, 0},
      {"empty payload", packet(0x80, 0, 0), true, 12, 0},
      {"RTCP is shaped like RTP", Bytes{0x80, 0xC8, 0, 6, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true, 12, 2},
      {"zero padding", packet(0xA0, 0, 20, 0), false, 0, 0},
      {"padding beyond the payload", packet(0xA0, 0, 20, 21), false, 0, 0},
      {"CSRCs cut off", packet(0x83, 8, 0), false, 0, 0},
      {"extension header cut off", packet(0x90, 2, 0), false, 0, 0},
      {"extension cut off", shortExtension, false, 0, 0},
      {"version 1", packet(0x40, 0, 20), false, 0, 0},
      {"11 bytes", Bytes(11, 0x80), false, 0, 0},
  };
  for (const auto& c : cases) {
    std::size_t offset = 0, size = 0;
    EXPECT_EQ(pc::RtpPayloadBounds(c.bytes.data(), c.bytes.size(), offset, size), c.ok) << c.name;
    // The outputs are checked on success alone; a refusal makes no promise about them here.
    if (c.ok) {
      EXPECT_EQ(offset, c.offset) << c.name;
      EXPECT_EQ(size, c.size) << c.name;
    }
  }
}

TEST(PanelFrameCryptoTest, TheGracePeriodRunsTwoSecondsFromEachEnable) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock reads now by reference, so moving now forward moves the state's time without
  // waiting; now has to outlive the state.
  pc::MediaCryptoState state([&now] { return now; });
  EXPECT_FALSE(state.Active());
  EXPECT_FALSE(state.InGrace());
  state.Enable(KeyOf(3));
  const auto first = state.Active();
  ASSERT_TRUE(first);
  EXPECT_TRUE(state.InGrace());
  // The end of the period is exclusive: one nanosecond short of two seconds is still inside, two
  // seconds exactly is not.
  now += std::chrono::nanoseconds(1'999'999'999);
  EXPECT_TRUE(state.InGrace());
  now += std::chrono::nanoseconds(1);
  EXPECT_FALSE(state.InGrace());
  // The cipher stays active once the grace period is over.
  EXPECT_EQ(state.Active(), first);
  // A new cipher with the same frame key, and a new grace period.
  state.Enable(KeyOf(3));
  const auto second = state.Active();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(state.InGrace());
  const auto frame = Counting(30);
  Bytes sealed(60), plain(30);
  // The replaced cipher still works through the handle kept in first, and its frames open with the
  // new one, since both have the same key. Frames sealed around a second Enable are therefore not
  // lost.
  ASSERT_TRUE(first->Encrypt(frame.data(), 30, 1, 5, sealed.data()));
  EXPECT_TRUE(second->Decrypt(sealed.data(), 60, 1, plain.data()));
}

// The browser's side under node: @noble/post-quantum makes the key pair and
// decapsulates the engine's ciphertext; Web Crypto derives both keys by HKDF,
// opens the engine's sealed text and seals one, derives the frame key by
// PBKDF2 and decrypts and encrypts frames.
TEST(PanelFrameCryptoTest, TheBrowsersWebCryptoAndNobleAgreeWithTheEngine) {
  const std::filesystem::path folder = ORVEX_NOBLE_DIR;
  const auto module = folder / "node_modules/@noble/post-quantum/ml-kem.js";
  // Without node or the module there is nothing to judge by, so the test is skipped rather than
  // failed.
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (!std::filesystem::exists(module))
    GTEST_SKIP() << "@noble/post-quantum is not installed in " << folder.string()
                 << " (scripts/test installs it: npm install --prefix " << folder.string() << " @noble/post-quantum)";
  const auto script = folder / "orvex-panel-crypto-judge.mjs";
  {
    // The stream lives in a block of its own so that the file is flushed and closed before node
    // reads it.
    std::ofstream out(script);
    // The frame key salt is inserted from the engine's constant, while the HKDF labels, message
    // types and IV layout are written out in the script. Changing one of those in the engine makes
    // this test fail until the browser's side follows. Web Crypto expects the tag right behind the
    // ciphertext, as the frame has it.
    out << "import { ml_kem768 } from '" << module.string() << "';\n"
        << "const salt = new TextEncoder().encode('" << pc::kFrameKeySalt << "');\n"
        << R"(import { webcrypto } from 'node:crypto';
const subtle = webcrypto.subtle;
const hex = (b) => Buffer.from(b).toString('hex');
const from = (h) => Uint8Array.from(Buffer.from(h, 'hex'));
const text = (s) => new TextEncoder().encode(s);
const [phase, ...args] = process.argv.slice(2);
if (phase === 'keygen') {
  const keys = ml_kem768.keygen();
  console.log('pk=' + Buffer.from(keys.publicKey).toString('base64'));
  console.log('sk=' + hex(keys.secretKey));
} else {
  const [sk, ciphertext, sealed, frame, plainFrame] = args;
  const secret = ml_kem768.decapsulate(Uint8Array.from(Buffer.from(ciphertext, 'base64')), from(sk));
  const hkdf = await subtle.importKey('raw', secret, 'HKDF', false, ['deriveBits']);
  const derive = async (label) => new Uint8Array(await subtle.deriveBits(
      { name: 'HKDF', hash: 'SHA-256', salt: new Uint8Array(0), info: text(label) }, hkdf, 256));
  const textKey = await derive('orvex-panel text v1');
  const mediaKey = await derive('orvex-panel media v1');
  console.log('text=' + hex(textKey));
  console.log('media=' + hex(mediaKey));
  const aes = await subtle.importKey('raw', textKey, 'AES-GCM', false, ['encrypt', 'decrypt']);
  const box = Buffer.from(sealed, 'base64');
  const opened = await subtle.decrypt({ name: 'AES-GCM', iv: box.subarray(0, 12),
      additionalData: text('orvex.text_message') }, aes, box.subarray(12));
  console.log('opened=' + hex(new Uint8Array(opened)));
  const nonce = webcrypto.getRandomValues(new Uint8Array(12));
  const mine = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv: nonce,
      additionalData: text('orvex.text_send') }, aes, text('from the browser \u2713')));
  console.log('sealed=' + Buffer.concat([nonce, mine]).toString('base64'));
  const pbkdf2 = await subtle.importKey('raw', mediaKey, 'PBKDF2', false, ['deriveKey']);
  const frameKey = await subtle.deriveKey({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 100000 },
      pbkdf2, { name: 'AES-GCM', length: 128 }, false, ['encrypt', 'decrypt']);
  const f = from(frame);
  const n = f.length;
  if (f[n - 2] !== 12 || f[n - 1] !== 0) throw new Error('bad trailer');
  const body = Buffer.concat([f.subarray(1, n - 30), f.subarray(n - 30, n - 14)]);
  const plain = await subtle.decrypt({ name: 'AES-GCM', iv: f.subarray(n - 14, n - 2),
      additionalData: f.subarray(0, 1) }, frameKey, body);
  console.log('frame=' + hex(Buffer.concat([f.subarray(0, 1), new Uint8Array(plain)])));
  const p = from(plainFrame);
  const iv = webcrypto.getRandomValues(new Uint8Array(12));
  const out = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv, additionalData: p.subarray(0, 1) },
      frameKey, p.subarray(1)));
  console.log('browserframe=' + hex(Buffer.concat([p.subarray(0, 1), out, iv, Uint8Array.from([12, 0])])));
}
)";
  }
  // Runs one phase of the script and collects its name=value lines. If node cannot be started the
  // map is empty, and looking up a missing name yields an empty string, so the callers' checks
  // fail.
  const auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all{"node", script.string()};
    all.insert(all.end(), args.begin(), args.end());
    orvex::testing::ChildProcess node("/usr/bin/env", "env", all);
    std::map<std::string, std::string> values;
    if (!node.started()) return values;
    EXPECT_EQ(node.Wait(std::chrono::seconds(120)), 0) << node.err();
    std::istringstream lines(node.out());
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find('=');
      // The split is at the first equals sign, so base64 padding stays in the value: the 1184-byte
      // public key ends in one.
      if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
  };

  // The script runs twice because the engine has to answer the public key in between; the secret
  // key travels through the test as hex.
  auto browser = run({"keygen"});
  ASSERT_FALSE(browser["pk"].empty());
  std::string ciphertext, error;
  const auto keys = pc::Respond(browser["pk"], ciphertext, error);
  ASSERT_TRUE(keys) << error;
  const std::string message = "to the browser: Grüße";
  const auto sealed = pc::Seal(keys->text_key, pc::kTextToBrowser, message);
  ASSERT_TRUE(sealed);
  pc::FrameCrypto crypto(keys->media_key);
  const auto frame = Counting(61, 0x7C);  // an Opus TOC byte and 60 bytes
  Bytes encrypted(frame.size() + pc::kFrameOverhead);
  // The script treats exactly one byte as clear, so kAudioClearBytes has to agree with it. The
  // 61-byte frame becomes 91 bytes, with the tag from 61, the IV from 77 and the trailer at 89.
  ASSERT_TRUE(crypto.Encrypt(frame.data(), frame.size(), pc::kAudioClearBytes, 0xCAFE0001, encrypted.data()));
  const auto browserPlain = Counting(43, 0x78);

  // The order of these arguments must match the list that the script unpacks after the phase.
  auto judged = run({"judge", browser["sk"], ciphertext, *sealed, Hex(encrypted), Hex(browserPlain)});
  EXPECT_EQ(judged["text"], Hex(keys->text_key));
  EXPECT_EQ(judged["media"], Hex(keys->media_key));
  EXPECT_EQ(judged["opened"], Hex({reinterpret_cast<const std::uint8_t*>(message.data()), message.size()}));
  EXPECT_EQ(pc::Open(keys->text_key, pc::kTextFromBrowser, judged["sealed"]), "from the browser \u2713");
  EXPECT_EQ(judged["frame"], Hex(frame));
  const auto browserFrame = FromHex(judged["browserframe"]);
  // The size is settled first because Decrypt writes into a buffer sized for the expected plain
  // frame.
  ASSERT_EQ(browserFrame.size(), browserPlain.size() + pc::kFrameOverhead);
  Bytes decrypted(browserPlain.size());
  // The browser chose a random IV, so Decrypt has to take it from the frame and cannot expect the
  // engine's own counter.
  ASSERT_TRUE(crypto.Decrypt(browserFrame.data(), browserFrame.size(), pc::kAudioClearBytes, decrypted.data()));
  EXPECT_EQ(decrypted, browserPlain);
}

TEST(PanelFrameCryptoTest, TheAudioHandlerEncryptsAndDecryptsRtpPayloadsInPlace) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto state = std::make_shared<pc::MediaCryptoState>([&now] { return now; });
  pc::AudioCryptoHandler handler(state);
  // An RTP packet with a one-word header extension, a 21-byte payload and 3 bytes of padding.
  Bytes padded{0xB0, 111, 0, 1, 0, 0, 3, 0xC0, 0xCA, 0xFE, 0x00, 0x01, 0xBE, 0xDE, 0, 1, 0x10, 0xAA, 0, 0};
  const auto payload = Counting(21, 0x78);
  padded.insert(padded.end(), payload.begin(), payload.end());
  padded.insert(padded.end(), {0, 0, 3});
  const Bytes rtcp{0x80, 0xC8, 0, 6, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Bytes empty{0x80, 111, 0, 2, 0, 0, 3, 0xC0, 0xCA, 0xFE, 0x00, 0x01};
  // Copies the packet into a buffer of the given capacity, since the handler changes it in place
  // and may lengthen it. The result is cut to the length the handler reports; nullopt means the
  // packet was dropped.
  const auto through = [&](bool outgoing, Bytes bytes, std::size_t capacity = 1500) -> std::optional<Bytes> {
    std::size_t length = bytes.size();
    bytes.resize(std::max(capacity, bytes.size()));
    const bool kept = outgoing ? handler.outgoing(bytes.data(), length, capacity)
                               : handler.incoming(bytes.data(), length, capacity);
    if (!kept) return std::nullopt;
    bytes.resize(length);
    return bytes;
  };

  // Not enabled yet: everything passes as it is.
  for (const bool outgoing : {true, false}) EXPECT_EQ(through(outgoing, padded), padded);
  // Protection asked for, not yet decided: no media goes out (RTCP does),
  // until it is declined (sent in clear) or enabled (sealed).
  state->Await();
  EXPECT_FALSE(through(true, padded)) << "withheld, not sent in clear";
  EXPECT_EQ(through(true, rtcp), rtcp);
  EXPECT_EQ(through(false, padded), padded);
  state->Decline();
  EXPECT_EQ(through(true, padded), padded);
  state->Await();
  EXPECT_FALSE(through(true, padded));
  // Enabling ends the withholding, just as declining did, but from here on media is sealed.
  state->Enable(KeyOf(5));
  EXPECT_FALSE(state->Withheld());
  state->Await();
  EXPECT_FALSE(state->Withheld()) << "enabled already: nothing to await";
  // RTCP, an RTP packet without payload and one shorter than the 12-byte header pass unchanged
  // both ways even with a cipher active.
  for (const bool outgoing : {true, false}) {
    EXPECT_EQ(through(outgoing, rtcp), rtcp) << outgoing;
    EXPECT_EQ(through(outgoing, empty), empty) << outgoing;
    EXPECT_EQ(through(outgoing, Bytes(11, 0x80)), Bytes(11, 0x80)) << outgoing;
  }

  const auto sealed = through(true, padded);
  ASSERT_TRUE(sealed);
  // The 44-byte packet has a 20-byte header, 21 bytes of payload and 3 of padding. The padding is
  // dropped before sealing, which leaves 20 + 21 + 30 = 71.
  ASSERT_EQ(sealed->size(), 20 + 21 + pc::kFrameOverhead);
  // 0xB0 without the padding bit 0x20 is 0x90; if the bit stayed, the receiver would read the last
  // trailer byte as a padding count.
  EXPECT_EQ((*sealed)[0], 0x90) << "the padding bit is cleared";
  EXPECT_TRUE(std::equal(padded.begin() + 1, padded.begin() + 21, sealed->begin() + 1)) << "header and first byte";
  EXPECT_EQ(Bytes(sealed->end() - 14, sealed->end() - 10), (Bytes{0xCA, 0xFE, 0x00, 0x01})) << "the SSRC leads the IV";
  // A capacity of 70 is one byte short of the 71 needed.
  EXPECT_FALSE(through(true, padded, 20 + 21 + 29)) << "no room: not sent in clear";

  // The expected result of opening: the original packet without the padding that sealing removed.
  Bytes unpadded(padded.begin(), padded.end() - 3);
  unpadded[0] = 0x90;
  EXPECT_EQ(through(false, *sealed), unpadded);
  // The grace period: plain packets pass for 2 s after Enable, then they are dropped.
  EXPECT_EQ(through(false, unpadded), unpadded);
  auto broken = *sealed;
  // The payload starts at byte 20 with its clear byte, so byte 30 is ciphertext and the tag no
  // longer matches.
  broken[30] ^= 1;
  EXPECT_EQ(through(false, broken), broken) << "unchanged during the grace period";
  // Moves to exactly the end of the period, which no longer counts as inside it. Packets that fail
  // to open are now dropped, while sealed ones and RTCP still get through.
  now += pc::kGracePeriod;
  EXPECT_FALSE(through(false, unpadded));
  EXPECT_FALSE(through(false, broken));
  EXPECT_EQ(through(false, *sealed), unpadded);
  EXPECT_EQ(through(false, rtcp), rtcp);
}
