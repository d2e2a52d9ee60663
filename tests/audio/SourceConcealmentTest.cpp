#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioMixer.h"
#include "common/EntityKey.h"
#include "events/SystemEventManager.h"
#include "audio/SourceConcealment.h"
#include "support/HeldEventStore.h"
#include "support/LtcSignal.h"

namespace source_concealment_test {

constexpr unsigned kBlock = 48;  // 1 ms at 48 kHz
constexpr const char* kPrefix = "concealment/outbound/7";

// A 48 kHz channel of 1 ms blocks owned by (session, type).
struct Source {
  Source(std::uint32_t session, std::uint32_t type, int index = 0, const char* label = "") {
    channel.enable(MakeEntityKey(session, type), index, 48000, 4, 3, 0);
    channel.set_label(label);
  }
  void Write(unsigned block, float value) {
    const std::vector<float> samples(kBlock, value);
    channel.set_buffer(block * kBlock, samples.data(), kBlock);
  }
  AudioChannel channel;
};

class SourceConcealmentTest : public ::testing::Test {
 protected:
  void SetUp() override { SystemEventManager::Instance().ResetForTesting(); }
  void TearDown() override { SystemEventManager::Instance().ResetForTesting(); }

  // Applies one block of the source at `block` as the mixer would; returns its first sample.
  float Mix(SourceConcealment& concealment, int sink, Source& source, unsigned block) {
    std::array<float, kBlock> scratch{};
    source.channel.get_buffer(48000, block * kBlock, scratch.data(), kBlock, false);
    concealment.Apply(sink, &source.channel, block * kBlock, scratch.data(), kBlock);
    return scratch[0];
  }
  // The alarms reach the store through the concealment's hand-off: handed over first.
  static bool Active(SourceConcealment& concealment, const std::string& key) {
    concealment.HandOverConditions();
    return SystemEventManager::Instance().IsActive(std::string(kPrefix) + "/" + key);
  }
};

TEST_F(SourceConcealmentTest, LocalSourcesPassUntouched) {
  SourceConcealment concealment({}, 48000, kPrefix, "Outbound 7");
  const std::uint32_t types[] = {kEntityTypeInputDevice, kEntityTypeAudioFileChannel, kEntityTypeToneChannel,
                                 kEntityTypeSipChannel, 15, kEntityTypeEvent};
  for (std::uint32_t type : types) {
    Source source(3, type);
    source.Write(0, 0.4f);
    std::array<float, kBlock> block;
    block.fill(0.25f);  // a block never written, as the caller left it
    concealment.Apply(0, &source.channel, 5 * kBlock, block.data(), kBlock);
    EXPECT_EQ(block[0], 0.25f) << type;
    EXPECT_FALSE(SourceConcealment::IsNetworkSource(&source.channel)) << type;
  }
  EXPECT_EQ(concealment.entry_count(), 0u);
  for (std::uint32_t type : {kEntityTypeAudioChannel, kEntityTypeInboundChannel, kEntityTypeWebRtcChannel}) {
    Source source(3, type);
    EXPECT_TRUE(SourceConcealment::IsNetworkSource(&source.channel)) << type;
  }
  concealment.Apply(0, nullptr, 0, nullptr, kBlock);  // ignored
}

TEST_F(SourceConcealmentTest, NothingToRepeatBeforeTheFirstRealBlock) {
  SourceConcealment concealment({}, 48000, kPrefix, "Outbound 7");
  Source source(12, kEntityTypeInboundChannel);
  std::array<float, kBlock> block;
  block.fill(0.125f);
  concealment.Apply(0, &source.channel, 0, block.data(), kBlock);
  EXPECT_EQ(block[0], 0.125f);
  EXPECT_EQ(concealment.entry_count(), 1u);
  EXPECT_EQ(concealment.GetTotals().packets_concealed, 0u);
}

// The alarm of an inbound source (session 12) of outbound stream 7, raised at
// the 4th missing block and cleared when the fade-in completes.
TEST_F(SourceConcealmentTest, FadingOutRaisesTheSourcesAlarmAndRestoringClearsIt) {
  SourceConcealment concealment({}, 48000, kPrefix, "Studio out");
  Source source(12, kEntityTypeInboundChannel, 0, "Desk A");
  unsigned block = 0;
  for (; block < 10; ++block) {
    source.Write(block, 0.5f);
    EXPECT_EQ(Mix(concealment, 0, source, block), 0.5f);
  }
  for (; block < 13; ++block) EXPECT_EQ(Mix(concealment, 0, source, block), 0.5f);  // repeated
  EXPECT_FALSE(Active(concealment, "9:12"));
  Mix(concealment, 0, source, block++);
  ASSERT_TRUE(Active(concealment, "9:12"));
  const auto active = SystemEventManager::Instance().Active(SystemEventManager::Severity::kUnspecified);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].condition_id, "concealment/outbound/7/9:12");
  EXPECT_EQ(active[0].title, "Studio out: Desk A faded out");
  EXPECT_EQ(active[0].detail, "Packets from Desk A stopped arriving, so its audio is faded out until it comes back.");
  EXPECT_EQ(active[0].severity, SystemEventManager::Severity::kAlarm);
  EXPECT_EQ(active[0].category, SystemEventManager::Category::kStreams);
  EXPECT_EQ(active[0].entity_type, 0);
  for (; block < 40; ++block) Mix(concealment, 0, source, block);
  EXPECT_TRUE(concealment.GetTotals().muted);
  // Back: 8 blocks to start the fade-in, about 20 more to complete it.
  for (unsigned end = block + 7; block < end; ++block) {
    source.Write(block, 0.5f);
    EXPECT_EQ(Mix(concealment, 0, source, block), 0.0f);
  }
  EXPECT_TRUE(Active(concealment, "9:12"));
  for (unsigned end = block + 22; block < end; ++block) {
    source.Write(block, 0.5f);
    Mix(concealment, 0, source, block);
  }
  EXPECT_FALSE(Active(concealment, "9:12"));
  const auto totals = concealment.GetTotals();
  EXPECT_EQ(totals.packets_concealed, 30u);
  EXPECT_EQ(totals.fades, 1u);
  EXPECT_FALSE(totals.muted);
}

// One source heard on two sinks: two concealers, one alarm, cleared only when
// both are gone. Retain keeps what is still mixed and drops the rest.
TEST_F(SourceConcealmentTest, TwoSinksShareOneAlarmAndRetainDropsWhatLeaves) {
  SourceConcealment concealment({}, 48000, kPrefix, "Outbound 7");
  Source source(12, kEntityTypeInboundChannel);
  Source other(13, kEntityTypeInboundChannel);
  for (unsigned b = 0; b < 2; ++b) {
    source.Write(b, 0.5f);
    other.Write(b, 0.5f);
    Mix(concealment, 0, source, b);
    Mix(concealment, 1, source, b);
    Mix(concealment, 0, other, b);
  }
  for (unsigned b = 2; b < 10; ++b) {
    Mix(concealment, 0, source, b);
    Mix(concealment, 1, source, b);
  }
  ASSERT_EQ(concealment.entry_count(), 3u);
  EXPECT_TRUE(Active(concealment, "9:12"));
  const auto changes = SystemEventManager::Instance().Recent(SystemEventManager::Severity::kUnspecified, 0);
  EXPECT_EQ(std::count_if(changes.begin(), changes.end(),
                          [](const auto& e) { return e.kind == SystemEventManager::Kind::kRaised; }),
            1);

  concealment.Retain(0, {{0.0f, &source.channel}, {0.0f, &other.channel}});  // nothing leaves
  EXPECT_EQ(concealment.entry_count(), 3u);
  concealment.Retain(0, {{0.0f, &other.channel}});  // the source leaves sink 0
  EXPECT_EQ(concealment.entry_count(), 2u);
  EXPECT_TRUE(Active(concealment, "9:12"));  // sink 1 still conceals it
  concealment.Retain(1, {});
  EXPECT_EQ(concealment.entry_count(), 1u);
  EXPECT_FALSE(Active(concealment, "9:12"));
  // Dropped entries keep their counts in the totals; late arrivals do not.
  const auto totals = concealment.GetTotals();
  EXPECT_EQ(totals.packets_concealed, 16u);
  EXPECT_EQ(totals.fades, 2u);
  EXPECT_EQ(totals.concealed_then_arrived, 0u);
}

TEST_F(SourceConcealmentTest, AReusedPoolSlotGetsAFreshConcealerAndClearsTheOldAlarm) {
  SourceConcealment concealment({}, 48000, kPrefix, "Outbound 7");
  Source source(12, kEntityTypeInboundChannel);
  source.Write(0, 0.5f);
  Mix(concealment, 0, source, 0);
  for (unsigned b = 1; b < 6; ++b) Mix(concealment, 0, source, b);
  ASSERT_TRUE(Active(concealment, "9:12"));
  // The slot goes to inbound session 20 between two mixes.
  source.channel.disable();
  source.channel.enable(MakeEntityKey(20, kEntityTypeInboundChannel), 0, 48000, 4, 3, 0);
  std::array<float, kBlock> block;
  block.fill(0.0f);
  concealment.Apply(0, &source.channel, 6 * kBlock, block.data(), kBlock);
  EXPECT_FALSE(Active(concealment, "9:12"));
  EXPECT_EQ(block[0], 0.0f);  // the new source was never heard: nothing repeated
  EXPECT_EQ(concealment.GetTotals().fades, 1u);
  // A disabled source is dropped by Retain even while listed.
  source.channel.disable();
  concealment.Retain(0, {{0.0f, &source.channel}});
  EXPECT_EQ(concealment.entry_count(), 0u);
}

// The same stream made again under its id (an update, a configuration
// apply) may get its old pool slot back between two mixes: same key, same
// index, but a new claim with its own packet time and late count.
TEST_F(SourceConcealmentTest, ASlotClaimedAgainByTheSameChannelGetsAFreshConcealer) {
  SourceConcealment concealment({}, 48000, kPrefix, "Outbound 7");
  Source source(12, kEntityTypeInboundChannel);
  source.Write(0, 0.5f);
  Mix(concealment, 0, source, 0);
  ASSERT_EQ(Mix(concealment, 0, source, 1), 0.5f);  // lost: the last block repeated
  source.channel.disable();
  source.channel.enable(MakeEntityKey(12, kEntityTypeInboundChannel), 0, 48000, 4, 3, 0);
  // The new claim was never heard: the old stream's audio is not repeated.
  EXPECT_EQ(Mix(concealment, 0, source, 2), 0.0f);
  EXPECT_EQ(concealment.entry_count(), 1u);
  EXPECT_EQ(concealment.GetTotals().packets_concealed, 1u);  // the old claim's, retired
  source.Write(3, 0.25f);
  Mix(concealment, 0, source, 3);
  Mix(concealment, 0, source, 4);  // missing: marked
  source.Write(4, 0.25f);          // arrives late
  EXPECT_EQ(concealment.GetTotals().concealed_then_arrived, 1u);
}

// Sink 0 heard the old claim last, after two late blocks; only sink 1 has
// heard the new claim since: its late blocks are read from sink 1's entry.
TEST_F(SourceConcealmentTest, TheNewClaimsLateBlocksAreCountedBeforeEverySinkHeardIt) {
  SourceConcealment concealment({}, 48000, kPrefix, "Outbound 7");
  Source source(12, kEntityTypeInboundChannel);
  source.Write(0, 0.5f);
  Mix(concealment, 1, source, 0);
  for (unsigned b = 1; b < 3; ++b) {
    Mix(concealment, 1, source, b);  // missing: marked
    source.Write(b, 0.5f);           // arrives late
  }
  source.Write(3, 0.5f);
  Mix(concealment, 0, source, 3);
  ASSERT_EQ(concealment.GetTotals().concealed_then_arrived, 2u);
  source.channel.disable();
  source.channel.enable(MakeEntityKey(12, kEntityTypeInboundChannel), 0, 48000, 4, 3, 0);
  source.Write(4, 0.5f);
  Mix(concealment, 1, source, 4);
  Mix(concealment, 1, source, 5);  // missing: marked
  source.Write(5, 0.5f);           // arrives late
  EXPECT_EQ(concealment.GetTotals().concealed_then_arrived, 1u);
}

TEST_F(SourceConcealmentTest, LateBlocksCountAsConcealedThenArrived) {
  SourceConcealment concealment({}, 48000, kPrefix, "Outbound 7");
  Source source(12, kEntityTypeInboundChannel);
  source.Write(0, 0.5f);
  Mix(concealment, 0, source, 0);
  Mix(concealment, 1, source, 0);
  Mix(concealment, 0, source, 1);  // missing: marked
  source.Write(1, 0.5f);           // arrives late
  const auto totals = concealment.GetTotals();
  EXPECT_EQ(totals.packets_concealed, 1u);
  EXPECT_EQ(totals.concealed_then_arrived, 1u);  // one source counted once over two sinks
}

// LTC on sink channel 2: that sink's concealer continues the timecode and is
// never faded, while sink 0 hearing the same source repeats and fades.
TEST_F(SourceConcealmentTest, TheLtcSinkContinuesTimecode) {
  orvex::ConcealmentOptions options;
  options.ltc_enabled = 1;
  options.ltc_channel = 2;
  SourceConcealment concealment(options, 48000, kPrefix, "Outbound 7");
  Source source(12, kEntityTypeInboundChannel);
  const auto ltc = orvex::testing::LtcSignal({2, 0, 0, 0, false}, orvex::ltc::FrameRate::Fps25, 48000, 300 * kBlock);
  std::array<float, kBlock> block;
  for (unsigned b = 0; b < 300; ++b) {
    const bool lost = b >= 200;
    if (!lost) source.channel.set_buffer(b * kBlock, ltc.data() + b * kBlock, kBlock);
    for (int sink : {0, 2}) {
      source.channel.get_buffer(48000, b * kBlock, block.data(), kBlock, false);
      if (lost) block.fill(0.0f);
      concealment.Apply(sink, &source.channel, b * kBlock, block.data(), kBlock);
      if (sink == 2) {
        for (unsigned i = 0; i < kBlock; ++i) ASSERT_EQ(block[i], ltc[b * kBlock + i]) << "block " << b;
      } else if (b == 299) {
        EXPECT_EQ(block[0], 0.0f);  // faded out
      }
    }
  }
  const auto totals = concealment.GetTotals();
  EXPECT_TRUE(totals.ltc_locked);
  EXPECT_TRUE(totals.muted);
}

// The source's link goes dead (its stream marks its channels lost): its
// timecode is no longer run on, the lock is no longer shown and nothing more
// is counted concealed; once it is back and its timecode runs, it locks
// again. (A dead source had made-up timecode and a lock shown for good.)
TEST_F(SourceConcealmentTest, ALostSourceEndsItsTimecode) {
  orvex::ConcealmentOptions options;
  options.ltc_enabled = 1;
  options.ltc_channel = 2;
  SourceConcealment concealment(options, 48000, kPrefix, "Outbound 7");
  Source source(12, kEntityTypeInboundChannel);
  const auto ltc = orvex::testing::LtcSignal({2, 0, 0, 0, false}, orvex::ltc::FrameRate::Fps25, 48000, 600 * kBlock);
  std::array<float, kBlock> block;
  const auto mix = [&](unsigned b) {
    source.channel.get_buffer(48000, b * kBlock, block.data(), kBlock, false);
    concealment.Apply(2, &source.channel, b * kBlock, block.data(), kBlock);
  };
  for (unsigned b = 0; b < 200; ++b) {
    source.channel.set_buffer(b * kBlock, ltc.data() + b * kBlock, kBlock);
    mix(b);
  }
  for (unsigned b = 200; b < 250; ++b) mix(b);  // lost: continued
  ASSERT_TRUE(concealment.GetTotals().ltc_locked);
  source.channel.clear_buffer();
  source.channel.set_lost(true);
  const std::uint64_t concealed = concealment.GetTotals().packets_concealed;
  for (unsigned b = 250; b < 300; ++b) {
    mix(b);
    ASSERT_TRUE(std::all_of(block.begin(), block.end(), [](float x) { return x == 0.0f; })) << "block " << b;
  }
  auto totals = concealment.GetTotals();
  EXPECT_FALSE(totals.ltc_locked);
  EXPECT_EQ(totals.packets_concealed, concealed);
  source.channel.set_lost(false);
  for (unsigned b = 300; b < 600; ++b) {
    source.channel.set_buffer(b * kBlock, ltc.data() + b * kBlock, kBlock);
    mix(b);
  }
  EXPECT_TRUE(concealment.GetTotals().ltc_locked);
}

// A 1 kHz cosine at half scale in 1 ms blocks (one whole period per block)
// loses 30 packets. Through the mixer with concealment, no sample-to-sample
// step exceeds the sine's own bound (2 A sin(pi f / fs)) plus one fade step of
// A / 960; without concealment the gap starts with a step of nearly A.
TEST_F(SourceConcealmentTest, TheMixerPlaysConcealedAudioInsteadOfAClick) {
  constexpr float kA = 0.5f;
  const double bound = 2.0 * kA * std::sin(std::numbers::pi * 1000.0 / 48000.0) + kA / 960.0 + 1e-5;
  auto run = [&](bool conceal) {
    Source source(12, kEntityTypeInboundChannel);
    SourceConcealment concealment({}, 48000, kPrefix, "Outbound 7");
    AudioMixer mixer(48000, kBlock);
    if (conceal) mixer.SetConcealment(&concealment);
    std::vector<float> played;
    std::array<float, kBlock> out{};
    std::array<float, kBlock> cosine{};
    for (unsigned i = 0; i < kBlock; ++i) cosine[i] = kA * static_cast<float>(std::cos(2 * std::numbers::pi * i / kBlock));
    for (unsigned b = 0; b < 120; ++b) {
      if (b < 40 || b >= 70) source.channel.set_buffer(b * kBlock, cosine.data(), kBlock);
      EXPECT_TRUE(mixer.MixAudioChannels({{0.0f, &source.channel}}, b * kBlock, out.data(), 0));
      played.insert(played.end(), out.begin(), out.end());
    }
    return played;
  };
  auto largest_step = [](const std::vector<float>& s) {
    double step = 0;
    for (std::size_t i = 1; i < s.size(); ++i) step = std::max(step, std::fabs(double(s[i]) - s[i - 1]));
    return step;
  };
  const auto concealed = run(true);
  EXPECT_LE(largest_step(concealed), bound);
  // The first three lost packets are the repeated cosine at full level.
  EXPECT_NEAR(concealed[42 * kBlock], kA, 1e-6);
  // Silence while muted, the cosine again once faded back in.
  EXPECT_EQ(concealed[68 * kBlock], 0.0f);
  EXPECT_NEAR(concealed[119 * kBlock], kA, 1e-6);
  const auto plain = run(false);
  EXPECT_GT(largest_step(plain), 0.45);
}

// The mixing thread conceals and raises alarms while a status thread reads
// the totals and the event store (run under ThreadSanitizer too).
TEST_F(SourceConcealmentTest, StatusReadsRaceTheMixingThread) {
  Source source(12, kEntityTypeInboundChannel);
  SourceConcealment concealment({}, 48000, kPrefix, "Outbound 7");
  AudioMixer mixer(48000, kBlock);
  mixer.SetConcealment(&concealment);
  std::atomic<bool> done{false};
  std::thread status([&] {
    while (!done.load()) {
      (void)concealment.GetTotals();
      (void)SystemEventManager::Instance().Active(SystemEventManager::Severity::kUnspecified);
    }
  });
  std::array<float, kBlock> out{};
  const std::vector<float> tone(kBlock, 0.25f);
  for (unsigned b = 0; b < 2000; ++b) {
    if ((b / 50) % 2 == 0) source.channel.set_buffer(b * kBlock, tone.data(), kBlock);  // 50 ms on, 50 ms off
    mixer.MixAudioChannels({{0.0f, &source.channel}}, b * kBlock, out.data(), 0);
  }
  done = true;
  status.join();
  EXPECT_EQ(concealment.GetTotals().fades, 20u);
}

// A subscriber of the event store that blocks (holding the store's mutex)
// does not hold up the mixing thread: it fades the source out and back in
// meanwhile, and the alarm's raise and clear reach the store afterwards, in order.
TEST_F(SourceConcealmentTest, TheMixingThreadGoesOnWhileTheEventStoreIsHeld) {
  auto& store = SystemEventManager::Instance();
  orvex::testing::HeldEventStore held;
  ASSERT_TRUE(held.held());

  Source source(12, kEntityTypeInboundChannel);
  SourceConcealment concealment({}, 48000, kPrefix, "Outbound 7");
  AudioMixer mixer(48000, kBlock);
  mixer.SetConcealment(&concealment);
  auto mixing = std::async(std::launch::async, [&] {
    std::array<float, kBlock> out{};
    const std::vector<float> tone(kBlock, 0.25f);
    for (unsigned b = 0; b < 100; ++b) {  // 10 blocks, 30 lost, 60 back
      if (b < 10 || b >= 40) source.channel.set_buffer(b * kBlock, tone.data(), kBlock);
      mixer.MixAudioChannels({{0.0f, &source.channel}}, b * kBlock, out.data(), 0);
    }
    return concealment.GetTotals().fades;
  });
  const bool finished = mixing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  held.Release();
  ASSERT_TRUE(finished) << "the mixing thread waited for the event store";
  EXPECT_EQ(mixing.get(), 1u);

  concealment.HandOverConditions();
  std::vector<SystemEventManager::Kind> kinds;
  for (const auto& e : store.Recent(SystemEventManager::Severity::kUnspecified, 0)) {
    if (e.condition_id == std::string(kPrefix) + "/9:12") kinds.push_back(e.kind);
  }
  EXPECT_EQ(kinds, (std::vector{SystemEventManager::Kind::kRaised, SystemEventManager::Kind::kCleared}));
}

}  // namespace source_concealment_test
