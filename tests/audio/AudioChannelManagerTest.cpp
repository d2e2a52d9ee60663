/*
 * Checks the channel pool through its claims, lookups, enabled-channel list, release listeners and
 * counts. A claim takes the lowest free slot and enables it under an entity key and a signed
 * channel index; lookups then match both parts until the channel is disabled, which runs the
 * listeners and frees the slot. Most tests use one thread, while the last has one thread claiming
 * and releasing a slot as another looks it up and reads it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/AudioChannelKey.h"
#include "audio/AudioChannelManager.h"
#include "common/EntityKey.h"

namespace audio_channel_manager_test {

TEST(AudioChannelKeyOrder, SessionFirstThenTypeThenSignedIndex) {
  const AudioChannelKey keys[] = {
      {MakeEntityKey(1, 14), 0},
      {MakeEntityKey(2, 5), 0},
      {MakeEntityKey(2, 9), -1},
      {MakeEntityKey(2, 9), 0},
  };
  // Comparing neighbours is enough, as a strict order is transitive. Session 1 with type 14 sorts
  // before session 2 with type 5, so the session outweighs the type, and index -1 sorts before 0,
  // which an unsigned comparison would reverse.
  for (std::size_t i = 0; i + 1 < std::size(keys); ++i) EXPECT_LT(keys[i], keys[i + 1]) << i;
  EXPECT_EQ(MakeEntityKey(7, 9), 7ull * (1ull << 32) + 9);
}

TEST(AudioChannelManagerClaims, LowestFreeSlotAndExhaustion) {
  AudioChannelManager pool(nullptr);
  std::vector<AudioChannel*> claimed;
  for (int i = 0; i < 5; ++i) claimed.push_back(pool.ClaimChannel(MakeEntityKey(1, 9), i, 48000, 4, 3, 0));
  EXPECT_EQ(claimed[2], &pool.channel(2));
  ASSERT_TRUE(claimed[2]->disable());
  // Slots 0, 1, 3 and 4 are still enabled and 5 onwards have not been used, so getting slot 2
  // shows that a released slot is reused before a higher one.
  EXPECT_EQ(pool.ClaimChannel(MakeEntityKey(2, 9), 0, 48000, 4, 3, 0), &pool.channel(2));

  // Five slots are enabled again at this point, so starting at 5 fills exactly the rest of the
  // 256.
  for (std::size_t i = 5; i < AudioChannelManager::kChannelCount; ++i) {
    ASSERT_NE(pool.ClaimChannel(MakeEntityKey(3, 9), static_cast<int>(i), 48000, 4, 3, 0), nullptr);
  }
  EXPECT_EQ(pool.ClaimChannel(MakeEntityKey(4, 9), 0, 48000, 4, 3, 0), nullptr);
  EXPECT_EQ(pool.GetUnusedRemoteChannelCount(), 0u);
  EXPECT_EQ(pool.GetUsedRemoteChannelCount(), 256u);
}

TEST(AudioChannelManagerFind, MatchesKeyAndIndexOfEnabledChannelsOnly) {
  AudioChannelManager pool(nullptr);
  pool.ClaimChannel(MakeEntityKey(7, 9), 0, 48000, 4, 3, 0);
  pool.ClaimChannel(MakeEntityKey(7, 11), 1, 48000, 16, 3, 0);
  AudioChannel* wanted = pool.ClaimChannel(MakeEntityKey(7, 9), 1, 48000, 4, 3, 0);

  AudioChannel* found = nullptr;
  ASSERT_TRUE(pool.FindRemoteChannel(MakeEntityKey(7, 9), 1, &found));
  EXPECT_EQ(found, wanted);
  // A marker address that is only compared, not dereferenced: a failed lookup must leave the
  // caller's pointer as it was.
  AudioChannel* untouched = reinterpret_cast<AudioChannel*>(0x1);
  EXPECT_FALSE(pool.FindRemoteChannel(AudioChannelKey{MakeEntityKey(7, 9), 2}, &untouched));
  EXPECT_EQ(untouched, reinterpret_cast<AudioChannel*>(0x1));
  wanted->disable();
  EXPECT_FALSE(pool.FindRemoteChannel(MakeEntityKey(7, 9), 1, &found));
}

// The list a reader of many members takes finds each key where a lookup of
// the pool finds it, and nothing the pool would not find.
TEST(AudioChannelManagerFind, EnabledChannelsFindWhatTheLookupFinds) {
  AudioChannelManager pool(nullptr);
  // Gives sessions 9, 8, 7, 9, 8, 7 with indexes 5 down to 0, so slot order differs from key
  // order. Slot 2 holds session 7 index 3, and slot 3 holds session 9 index 2.
  for (int i = 0; i < 6; ++i) pool.ClaimChannel(MakeEntityKey(9 - i % 3, 9), 5 - i, 48000, 4, 3, 0);
  pool.ClaimChannel(MakeEntityKey(7, 11), -1, 48000, 16, 3, 0);
  pool.channel(2).disable();
  const AudioChannelManager::EnabledChannels enabled = pool.GetEnabledChannels();
  EXPECT_EQ(enabled.size(), 6u);
  const AudioChannelKey asked[] = {{MakeEntityKey(9, 9), 5},  {MakeEntityKey(8, 9), 4}, {MakeEntityKey(7, 9), 3},
                                   {MakeEntityKey(9, 9), 2},  {MakeEntityKey(7, 9), 0}, {MakeEntityKey(7, 11), -1},
                                   {MakeEntityKey(7, 11), 0}, {MakeEntityKey(1, 9), 5}, {MakeEntityKey(10, 9), 0}};
  for (const AudioChannelKey key : asked) {
    // Reset for each key, because a miss does not write the pointer and the previous result would
    // otherwise be compared.
    AudioChannel* looked_up = nullptr;
    pool.FindRemoteChannel(key, &looked_up);
    EXPECT_EQ(AudioChannelManager::FindEnabled(enabled, key), looked_up) << key.key << "/" << key.channel_index;
  }
  // Fixed answers as well, since the loop above would also pass if both lookups were wrong in the
  // same way.
  EXPECT_EQ(AudioChannelManager::FindEnabled(enabled, {MakeEntityKey(7, 9), 3}), nullptr);
  EXPECT_EQ(AudioChannelManager::FindEnabled(enabled, {MakeEntityKey(9, 9), 2}), &pool.channel(3));
}

TEST(AudioChannelManagerListeners, RunInIdOrderWhileTheChannelKeepsItsKey) {
  AudioChannelManager pool(nullptr);
  std::vector<std::pair<int, AudioChannelKey>> calls;
  // The key is read inside the callback, so a channel that dropped its key before notifying would
  // be recorded with the wrong one.
  pool.RegisterReleaseListener([&](const AudioChannel& c) { calls.push_back({1, c.channel_key()}); });
  const auto second = pool.RegisterReleaseListener([&](const AudioChannel& c) { calls.push_back({2, c.channel_key()}); });
  pool.RegisterReleaseListener([&](const AudioChannel& c) { calls.push_back({3, c.channel_key()}); });
  EXPECT_EQ(pool.RegisterReleaseListener(nullptr), 0u);
  pool.UnregisterReleaseListener(second);
  pool.UnregisterReleaseListener(999);

  // Disabling a channel that was not enabled fails and must not notify anyone.
  EXPECT_FALSE(pool.channel(0).disable());
  EXPECT_TRUE(calls.empty());

  const AudioChannelKey key{MakeEntityKey(5, 11), 0};
  pool.ClaimChannel(key.key, 0, 48000, 16, 3, 0)->disable();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::pair<int, AudioChannelKey>{1, key}));
  EXPECT_EQ(calls[1].first, 3);

  calls.clear();
  for (int i = 0; i < 3; ++i) pool.ClaimChannel(MakeEntityKey(6, 9), i, 48000, 4, 3, 0);
  EXPECT_TRUE(pool.TeardownAllChannels());
  // Three channels released, each reported to the two remaining listeners.
  EXPECT_EQ(calls.size(), 6u);
  EXPECT_EQ(pool.GetUnusedRemoteChannelCount(), 256u);
}

TEST(AudioChannelManagerConcurrency, LookupsAndReadsRaceClaimsAndReleases) {
  AudioChannelManager pool(nullptr);
  const EntityKey key = MakeEntityKey(9, kEntityTypeInboundChannel);
  std::atomic<bool> done{false};
  // Claims at changing rates replace the ring geometry under readers that
  // still hold the channel from an earlier claim.
  std::thread owner([&] {
    const unsigned long rates[] = {48000, 96000, 44100, 16000};
    // Sized for the largest block among these rates, 96 frames for 1 ms at 96 kHz; each write
    // passes only the channel's current block length.
    std::vector<float> block(96, 0.25f);
    for (int round = 0; round < 120; ++round) {
      AudioChannel* channel = pool.ClaimChannel(key, 0, rates[round % 4], 4, 3, 0);
      ASSERT_NE(channel, nullptr);
      channel->set_buffer(static_cast<unsigned>(round) * 48, block.data(), channel->frames_per_block());
      channel->disable();
    }
    done = true;
  });
  std::thread reader([&] {
    std::vector<float> out(48);
    while (!done.load()) {
      AudioChannel* found = nullptr;
      if (pool.FindRemoteChannel(key, 0, &found)) {
        // The result is not checked: the channel may be released or claimed at another rate
        // between the lookup and this read.
        found->get_buffer(48000, 0, out.data(), 48, true);
        (void)found->get_activity();
      }
      (void)pool.GetUsedRemoteChannelCount();
    }
  });
  owner.join();
  reader.join();
  // Each round ends with a release, so no slot stays in use once the owner has finished.
  EXPECT_EQ(pool.GetUsedRemoteChannelCount(), 0u);
}

}  // namespace audio_channel_manager_test
