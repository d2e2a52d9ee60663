// The pre-shared-key cipher: interoperation, hourly rotation, eviction, and a
// flood of made-up key ids against a running stream.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crypto/PskCipher.h"
#include "support/ThreadCpuTime.h"

using stream_keys::PskCipher;

namespace {

stream_keys::Key KeyOf(std::uint8_t fill) {
  stream_keys::Key key{};
  key.fill(fill);
  return key;
}

// The size must be at least 1, because the first byte is overwritten whatever the seed.
std::vector<std::uint8_t> PskClear(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> packet(size, seed);
  packet[0] = 0x80;
  return packet;
}

// Leaves room for the 28 bytes sealing adds, then shrinks to the length Seal returned; a return of
// 0 gives an empty vector.
std::vector<std::uint8_t> SealBy(PskCipher& cipher, const std::vector<std::uint8_t>& clear) {
  std::vector<std::uint8_t> out(clear.size() + 28);
  out.resize(cipher.Seal(clear.data(), clear.size(), out.data(), out.size()));
  return out;
}

// Takes the packet by value because Open decrypts in place: the caller's sealed bytes stay intact
// and can be sent again as a replay.
std::size_t OpenBy(PskCipher& cipher, std::vector<std::uint8_t> sealed) {
  return cipher.Open(sealed.data(), sealed.size());
}

double ThreadCpuSeconds() {
  return std::chrono::duration<double>(orvex::testing::ThreadCpuTime()).count();
}

}  // namespace

TEST(PskCipherTest, TwoCiphersWithOneKeyInteroperate) {
  PskCipher a(KeyOf(9)), b(KeyOf(9)), stranger(KeyOf(8));
  EXPECT_TRUE(a.Ready());
  const auto clear = PskClear(300, 3);
  auto sealed = SealBy(a, clear);
  ASSERT_EQ(sealed.size(), 328u);
  EXPECT_NE(a.SendingKeyId(), 0u);
  auto copy = sealed;
  ASSERT_EQ(b.Open(copy.data(), copy.size()), 300u);
  EXPECT_EQ(std::vector<std::uint8_t>(copy.begin(), copy.begin() + 300), clear);
  // The untouched original goes in again, so only the memory of having opened it can cause the
  // refusal.
  EXPECT_EQ(OpenBy(b, sealed), 0u) << "replay";
  EXPECT_EQ(OpenBy(a, SealBy(b, clear)), 300u) << "other direction";
  EXPECT_EQ(OpenBy(stranger, SealBy(a, clear)), 0u) << "another key";
}

TEST(PskCipherTest, SendingChannelRotatesOnTheFirstSealAfterAnHour) {
  auto now = PskCipher::Clock::time_point{} + std::chrono::hours(100);
  // The sender reads now through the reference, so advancing the variable moves its clock; the
  // receiver runs on its default clock.
  PskCipher sender(KeyOf(1), [&] { return now; });
  PskCipher receiver(KeyOf(1));
  const auto clear = PskClear(40, 1);
  ASSERT_GT(OpenBy(receiver, SealBy(sender, clear)), 0u);
  const auto first = sender.SendingKeyId();
  now += std::chrono::seconds(3599);
  ASSERT_GT(OpenBy(receiver, SealBy(sender, clear)), 0u);
  EXPECT_EQ(sender.SendingKeyId(), first);
  // 3599 s kept the old key id and 3600 s changes it, so the limit itself already counts as an
  // hour. The change happens inside Seal, which is why the id is read after sealing.
  now += std::chrono::seconds(1);
  ASSERT_GT(OpenBy(receiver, SealBy(sender, clear)), 0u) << "the receiver follows within one packet";
  EXPECT_NE(sender.SendingKeyId(), first);
  EXPECT_NE(sender.SendingKeyId(), 0u);
}

TEST(PskCipherTest, FifthKeyIdEvictsTheLeastRecentlyUsedAndRetiresIt) {
  PskCipher receiver(KeyOf(2));
  std::vector<std::unique_ptr<PskCipher>> senders;
  std::vector<std::vector<std::uint8_t>> first;  // each sender's first packet, as a listener captured it
  std::vector<std::vector<std::uint8_t>> spare;  // a second packet of each sender, kept back
  for (int i = 0; i < 5; ++i) {
    senders.push_back(std::make_unique<PskCipher>(KeyOf(2)));
    first.push_back(SealBy(*senders.back(), PskClear(30, 1)));
    ASSERT_GT(OpenBy(receiver, first.back()), 0u);
    // Sealed right after the first packet under the same key id, so it is authentic and still
    // unseen when it is delivered later.
    spare.push_back(SealBy(*senders.back(), PskClear(30, 2)));
    if (i == 3) {
      // Makes the order of use, oldest first, 1, 2, 3, 0. Sender 4 then evicts 1 and not 0, which
      // had arrived first.
      ASSERT_GT(OpenBy(receiver, SealBy(*senders[0], PskClear(30, 3))), 0u);  // sender 0 used again
    }
  }
  EXPECT_EQ(receiver.ReceivingChannelCount(), 4u);
  // Opening this also counts as use and leaves 2, 3, 4, 0. The return of sender 1 below therefore
  // evicts 2, and the return of sender 2 evicts 3.
  EXPECT_GT(OpenBy(receiver, spare[0]), 0u) << "recently used, kept";
  EXPECT_EQ(OpenBy(receiver, first[1]), 0u) << "least recently used: evicted, and its packets never replay";
  // Evicted by other key ids (replayed ones, say): a sender still sending under
  // its key id comes back at its next packet, and evicts the least recent.
  EXPECT_GT(OpenBy(receiver, spare[1]), 0u);
  EXPECT_EQ(OpenBy(receiver, spare[1]), 0u);
  EXPECT_GT(OpenBy(receiver, spare[2]), 0u);
  EXPECT_EQ(OpenBy(receiver, first[2]), 0u);
  EXPECT_EQ(receiver.ReceivingChannelCount(), 4u);
}

TEST(PskCipherTest, RandomKeyIdFloodLeavesTheRunningStreamAlone) {
  PskCipher sender(KeyOf(5)), receiver(KeyOf(5));
  const auto clear = PskClear(300, 9);
  ASSERT_EQ(OpenBy(receiver, SealBy(sender, clear)), 300u);
  // Opened once now and kept for the end. Only 20 stream packets follow it, at i = 0, 1000 and so
  // on up to 19000.
  const auto captured = SealBy(sender, clear);
  ASSERT_EQ(OpenBy(receiver, captured), 300u);

  constexpr int kFlood = 20000;
  // 300 + 28 bytes, the size of a real sealed packet here, so the length alone cannot get the junk
  // refused.
  std::vector<std::uint8_t> junk(328);
  double flood_seconds = 0;
  for (int i = 0; i < kFlood; ++i) {
    RAND_bytes(junk.data(), static_cast<int>(junk.size()));
    // Times only Open, in CPU time of this thread; making the random bytes and the stream packets
    // in between are left out.
    const double start = ThreadCpuSeconds();
    EXPECT_EQ(receiver.Open(junk.data(), junk.size()), 0u);
    flood_seconds += ThreadCpuSeconds() - start;
    if (i % 1000 == 0) {
      ASSERT_EQ(OpenBy(receiver, SealBy(sender, clear)), 300u) << "stream keeps opening";
    }
  }
  EXPECT_EQ(receiver.UnknownKeyIdPackets(), static_cast<std::uint64_t>(kFlood));
  // The one channel is the running stream's, made by the packet opened before the flood.
  EXPECT_EQ(receiver.ChannelsMade(), 1u) << "nothing made for unauthenticated key ids";
  EXPECT_EQ(receiver.ReceivingChannelCount(), 1u);
  EXPECT_EQ(OpenBy(receiver, captured), 0u) << "the replay window was never reset";
  // One HMAC and one GCM attempt per flood packet: far below 100 us even unoptimised.
  EXPECT_LT(flood_seconds / kFlood, 100e-6);
  RecordProperty("flood_us_per_packet", std::to_string(flood_seconds / kFlood * 1e6));
  std::cout << "flood: " << flood_seconds / kFlood * 1e6 << " us CPU per packet\n";
}

// Two connections delivering the same first packet of a new key id at once:
// the second copy is a replay and opens nowhere.
TEST(PskCipherTest, FirstPacketOfAKeyIdOpensOnceFromTwoThreadsAtOnce) {
  PskCipher sender(KeyOf(6));
  const auto sealed = SealBy(sender, PskClear(200, 3));
  ASSERT_FALSE(sealed.empty());
  int twice = 0;
  for (int round = 0; round < 300; ++round) {
    // Each round needs a new receiver, as the same sealed packet is used throughout and one that
    // had opened it would refuse both copies.
    PskCipher receiver(KeyOf(6));
    std::atomic<int> ready{0};
    std::size_t opened[2] = {};
    auto open = [&](int which) {
      auto copy = sealed;
      // Each thread makes its copy first, then reports in and waits for the other, so the two Open
      // calls start as close together as possible.
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      opened[which] = receiver.Open(copy.data(), copy.size());
    };
    std::thread first(open, 0), second(open, 1);
    first.join();
    second.join();
    // Exactly one must open: none would mean a lost packet, two an accepted replay. Each thread
    // writes its own element, read only after both joins.
    EXPECT_EQ((opened[0] > 0) + (opened[1] > 0), 1) << "round " << round;
    if (opened[0] > 0 && opened[1] > 0) ++twice;
    if (twice > 0) break;
  }
}
