// The sealed packet format, the replay window, the two-slot key ring and a
// channel opened from two receive threads at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "crypto/KeyRingCipher.h"
#include "crypto/MlkemChannel.h"
#include "crypto/MlkemKeyRing.h"

namespace {

MlkemChannel::Secret SecretOf(std::uint8_t fill) {
  MlkemChannel::Secret secret{};
  secret.fill(fill);
  return secret;
}

std::vector<std::uint8_t> RtpPacket(std::size_t size, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> packet(size);
  for (std::size_t i = 0; i < size; ++i) packet[i] = static_cast<std::uint8_t>(seed + i * 7);
  packet[0] = 0x80;
  return packet;
}

std::vector<std::uint8_t> SealWith(MlkemChannel& channel, const std::vector<std::uint8_t>& clear) {
  std::vector<std::uint8_t> sealed(clear.size() + MlkemChannel::kSealOverhead);
  sealed.resize(channel.Seal(clear.data(), clear.size(), sealed.data(), sealed.size()));
  return sealed;
}

// Opens a copy; the clear bytes, or empty when refused.
std::vector<std::uint8_t> OpenCopy(MlkemChannel& channel, std::vector<std::uint8_t> sealed) {
  sealed.resize(channel.Open(sealed.data(), sealed.size()));
  return sealed;
}

}  // namespace

TEST(SealedPacketTest, LayoutAndRoundTrip) {
  MlkemChannel sender(SecretOf(7), 0x01020304, MlkemChannel::kMlkemLabel, 0x1122334455667788ULL);
  MlkemChannel receiver(SecretOf(7), 0x01020304, MlkemChannel::kMlkemLabel, 0);
  for (std::size_t size : {12, 13, 300, 1500}) {
    SCOPED_TRACE(size);
    const auto clear = RtpPacket(size);
    const auto sealed = SealWith(sender, clear);
    ASSERT_EQ(sealed.size(), size + 28);
    EXPECT_TRUE(std::equal(clear.begin(), clear.begin() + 12, sealed.begin()));  // header in clear
    EXPECT_EQ(MlkemChannel::KeyIdOf(sealed.data(), sealed.size()), 0x01020304u);
    if (size > 12) {
      EXPECT_FALSE(std::equal(clear.begin() + 12, clear.end(), sealed.begin() + 24));
    }
    EXPECT_EQ(OpenCopy(receiver, sealed), clear);
  }
  // Counters follow on from the initial one.
  const auto next = SealWith(sender, RtpPacket(20));
  EXPECT_EQ(MlkemChannel::CounterOf(next.data()), 0x1122334455667788ULL + 4);
}

// A channel whose counter is spent seals nothing more, however often asked:
// its counter never wraps round to a nonce it gave before.
TEST(SealedPacketTest, ASpentCounterSealsNoMore) {
  MlkemChannel channel(SecretOf(3), 9, MlkemChannel::kMlkemLabel, UINT64_MAX - 2);
  const auto clear = RtpPacket(40);
  EXPECT_EQ(MlkemChannel::CounterOf(SealWith(channel, clear).data()), UINT64_MAX - 2);
  EXPECT_EQ(MlkemChannel::CounterOf(SealWith(channel, clear).data()), UINT64_MAX - 1);
  for (int again = 0; again < 3; ++again) EXPECT_TRUE(SealWith(channel, clear).empty()) << again;
}

TEST(SealedPacketTest, CapacityAndShortInputs) {
  MlkemChannel channel(SecretOf(1), 5);
  const auto clear = RtpPacket(100);
  std::vector<std::uint8_t> out(200);
  EXPECT_EQ(channel.Seal(clear.data(), clear.size(), out.data(), 127), 0u);
  EXPECT_EQ(channel.Seal(clear.data(), clear.size(), out.data(), 128), 128u);
  EXPECT_EQ(channel.Seal(clear.data(), 11, out.data(), out.size()), 0u);
  EXPECT_FALSE(MlkemChannel::KeyIdOf(out.data(), 39));
  EXPECT_EQ(channel.Open(out.data(), 39), 0u);
}

TEST(SealedPacketTest, ReplayedTamperedAndForeignPacketsAreRefused) {
  MlkemChannel sender(SecretOf(3), 9);
  MlkemChannel receiver(SecretOf(3), 9);
  const auto sealed = SealWith(sender, RtpPacket(300));
  ASSERT_FALSE(OpenCopy(receiver, sealed).empty());
  EXPECT_TRUE(OpenCopy(receiver, sealed).empty()) << "replay";

  // A flipped bit anywhere in the header, key id, counter, body or tag.
  for (std::size_t position : {0, 5, 11, 13, 20, 24, 200, 327}) {
    SCOPED_TRACE(position);
    MlkemChannel fresh(SecretOf(3), 9);
    auto bad = SealWith(sender, RtpPacket(300));
    bad[position] ^= 0x10;
    EXPECT_TRUE(OpenCopy(fresh, bad).empty());
  }

  // Another key id is refused without touching the replay state.
  MlkemChannel other(SecretOf(3), 10);
  MlkemChannel receiver2(SecretOf(3), 9);
  const auto foreign = SealWith(other, RtpPacket(50));
  EXPECT_TRUE(OpenCopy(receiver2, foreign).empty());
  EXPECT_TRUE(receiver2.Accept(0));  // still the first accepted counter
}

TEST(SealedPacketTest, ReplayWindowOf64) {
  MlkemChannel channel(SecretOf(1), 1);
  EXPECT_TRUE(channel.Accept(100));
  EXPECT_FALSE(channel.Accept(100));
  EXPECT_TRUE(channel.Accept(37));   // d = 63
  EXPECT_FALSE(channel.Accept(37));
  EXPECT_FALSE(channel.Accept(36));  // d = 64
  EXPECT_TRUE(channel.Accept(99));   // reordered within the window

  MlkemChannel jump(SecretOf(1), 1);
  EXPECT_TRUE(jump.Accept(10));
  EXPECT_TRUE(jump.Accept(200));     // a jump of 64 or more clears the window
  EXPECT_TRUE(jump.Accept(150));
  EXPECT_FALSE(jump.Accept(136));
}

TEST(SealedPacketTest, KeyIdsAndLabelsSeparateKeys) {
  const auto clear = RtpPacket(64);
  MlkemChannel a(SecretOf(4), 1, MlkemChannel::kMlkemLabel, 0);
  MlkemChannel b(SecretOf(4), 2, MlkemChannel::kMlkemLabel, 0);
  MlkemChannel c(SecretOf(4), 1, MlkemChannel::kPreSharedKeyLabel, 0);
  const auto sa = SealWith(a, clear), sb = SealWith(b, clear), sc = SealWith(c, clear);
  EXPECT_FALSE(std::equal(sa.begin() + 24, sa.end(), sb.begin() + 24));
  EXPECT_FALSE(std::equal(sa.begin() + 24, sa.end(), sc.begin() + 24));
  MlkemChannel c_receiver(SecretOf(4), 1, MlkemChannel::kMlkemLabel, 0);
  EXPECT_TRUE(OpenCopy(c_receiver, sc).empty());
}

TEST(SealedPacketTest, KeyRingKeepsThePreviousKeyForOneChange) {
  MlkemKeyRing ring;
  stream_keys::KeyRingCipher cipher(&ring);
  EXPECT_FALSE(cipher.Ready());
  std::vector<std::uint8_t> out(100);
  const auto clear = RtpPacket(40);
  EXPECT_EQ(cipher.Seal(clear.data(), clear.size(), out.data(), out.size()), 0u);

  MlkemChannel first_sender(SecretOf(1), 1), second_sender(SecretOf(2), 2);
  const auto first_a = SealWith(first_sender, clear), first_b = SealWith(first_sender, clear);
  ring.Install(std::make_shared<MlkemChannel>(SecretOf(1), 1));
  EXPECT_TRUE(cipher.Ready());
  ring.Install(std::make_shared<MlkemChannel>(SecretOf(2), 2));
  auto copy = first_a;
  EXPECT_EQ(cipher.Open(copy.data(), copy.size()), clear.size()) << "previous key still opens";
  copy = SealWith(second_sender, clear);
  EXPECT_EQ(cipher.Open(copy.data(), copy.size()), clear.size());
  ring.Install(std::make_shared<MlkemChannel>(SecretOf(3), 3));
  copy = first_b;
  EXPECT_EQ(cipher.Open(copy.data(), copy.size()), 0u) << "two installs later the first key is gone";
}

// A leg received over TCP, TLS or SRT delivers each connection's packets on
// that connection's thread, and two connections may feed one stream: the
// channel opens packets from both at once. Every authentic packet opens to its
// own clear bytes; one the replay window finds too old (a thread that fell
// behind the other by 64 packets) is refused after it authenticated, its clear
// body left at offset 24.
TEST(SealedPacketTest, PacketsOpenedFromTwoThreadsAtOnceAllAuthenticate) {
  constexpr std::size_t kPackets = 20000;
  constexpr std::size_t kSize = 200;
  MlkemChannel sender(SecretOf(9), 9);
  MlkemChannel receiver(SecretOf(9), 9);
  std::vector<std::vector<std::uint8_t>> clear;
  std::vector<std::vector<std::uint8_t>> sealed;
  for (std::size_t i = 0; i < kPackets; ++i) {
    clear.push_back(RtpPacket(kSize, static_cast<std::uint8_t>(i)));
    sealed.push_back(SealWith(sender, clear.back()));
  }
  std::atomic<std::size_t> next{0};
  std::atomic<int> waiting{2};
  std::atomic<std::size_t> unauthentic{0};
  std::atomic<std::size_t> wrong{0};
  const auto receive = [&] {
    std::vector<std::uint8_t> buffer(kSize + MlkemChannel::kSealOverhead);
    waiting.fetch_sub(1);
    while (waiting.load() > 0) std::this_thread::yield();
    for (std::size_t i = next.fetch_add(1); i < kPackets; i = next.fetch_add(1)) {
      std::copy(sealed[i].begin(), sealed[i].end(), buffer.begin());
      const std::size_t opened = receiver.Open(buffer.data(), buffer.size());
      const auto body = clear[i].begin() + MlkemChannel::kRtpHeaderBytes;
      if (opened == 0) {
        if (!std::equal(body, clear[i].end(), buffer.begin() + 24)) unauthentic.fetch_add(1);
      } else if (opened != kSize || !std::equal(clear[i].begin(), clear[i].end(), buffer.begin())) {
        wrong.fetch_add(1);
      }
    }
  };
  std::thread first(receive);
  std::thread second(receive);
  first.join();
  second.join();
  EXPECT_EQ(unauthentic.load(), 0u);
  EXPECT_EQ(wrong.load(), 0u);
}

TEST(SealedPacketTest, KeyPairDecapsulationAndEncapsulationLengths) {
  auto pair = MlkemChannel::KeyPair::Generate();
  ASSERT_TRUE(pair);
  std::vector<std::uint8_t> ciphertext(1088);
  MlkemChannel::Secret secret{};
  EXPECT_FALSE(MlkemChannel::Encapsulate(pair->public_key(), 1183, ciphertext.data(), secret.data()));
  ASSERT_TRUE(MlkemChannel::Encapsulate(pair->public_key(), 1184, ciphertext.data(), secret.data()));
  EXPECT_FALSE(pair->Decapsulate(ciphertext.data(), 1087));
  EXPECT_EQ(pair->Decapsulate(ciphertext.data(), 1088), secret);
}
