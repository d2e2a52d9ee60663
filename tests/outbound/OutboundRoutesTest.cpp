#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "outbound/ActivatorNotifier.h"
#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "support/CapturingOutputTransport.h"
#include "outbound/OutboundStream.h"
#include "outbound/OutboundStreamManager.h"
#include "config/EngineConfigs.h"
#include "support/CapturingLogSink.h"
#include "support/NameLookups.h"
#include "support/NameLookupsHook.h"
#include "support/WaitUntil.h"
#include "timing/FakePtpClockSource.h"

namespace {

using orvex::testing::CapturingLogSink;
using orvex::testing::CapturingOutputTransport;

OutboundAudioStreamConfig RouteTestStream(std::uint32_t id, std::uint8_t channels) {
  OutboundAudioStreamConfig c;
  c.session_id = id;
  c.number_of_channels = channels;
  RemoteAddressConfig d;
  d.ip_address = "127.0.0.1";
  d.port = 5004;
  c.remote_addresses.push_back(d);
  return c;
}

Orvex::StreamActivator Tag(std::uint32_t type, std::int32_t level, EntityKey owner = 0, std::int32_t index = 0) {
  Orvex::StreamActivator t;
  t.type = type;
  t.db_level = level;
  t.owner = owner;
  t.index = index;
  return t;
}

struct RoutesFixture : ::testing::Test {
  CapturingLogSink log;
  orvex::FakePtpClockSource clock;
  std::shared_ptr<AudioChannelManager> pool = std::make_shared<AudioChannelManager>(nullptr);
  orvex::EngineConfigs settings = *orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                                  orvex::WebPanelConfigData::defaults(),
                                                                  orvex::IntrameshConfigData::defaults());
  std::shared_ptr<CapturingOutputTransport> wire = std::make_shared<CapturingOutputTransport>();

  AudioChannel* Claim(std::uint32_t session, int index = 0) {
    return pool->ClaimChannel(MakeEntityKey(session, kEntityTypeInboundChannel), index, 48000, 4, 3, 0);
  }
  // The lines logged from index from on, but the sending threads' own (their
  // start and their catching up, which come whenever a loaded host runs them).
  std::vector<std::string> RouteLinesSince(std::size_t from) const {
    std::vector<std::string> out;
    const auto all = log.lines();
    for (std::size_t i = from; i < all.size(); ++i) {
      const std::string& text = all[i].text;
      if (text.find("OutboundStream::sending_thread") == std::string::npos &&
          text.find("OutboundStream: Needed to update") == std::string::npos)
        out.push_back(text);
    }
    return out;
  }
  static float GainOf(OutboundStream& stream, std::size_t c, const AudioChannel* source) {
    const auto lists = stream.get_audio_channels();
    for (const auto& [gain, channel] : lists[c])
      if (channel == source) return gain;
    return -1000.0f;
  }
  static std::size_t Entries(OutboundStream& stream, std::size_t c, const AudioChannel* source) {
    std::size_t n = 0;
    const auto lists = stream.get_audio_channels();
    for (const auto& entry : lists[c]) n += entry.second == source ? 1 : 0;
    return n;
  }
};

TEST_F(RoutesFixture, TheLoudestActivatorHoldsTheRoute) {
  OutboundStream stream(RouteTestStream(1, 2), settings, 1000, 18, 20, wire);
  AudioChannel* s = Claim(10);
  const auto line = Tag(kEntityTypePartyLine, -10, MakeEntityKey(4, kEntityTypePartyLine));
  const auto key = Tag(kEntityTypePanelKey, -3, MakeEntityKey(2, kEntityTypePanelKey), 5);
  ASSERT_TRUE(stream.add_channel(0, *s, -10.0f, line));
  ASSERT_TRUE(stream.add_channel(0, *s, -3.0f, key));
  EXPECT_EQ(Entries(stream, 0, s), 1u);
  EXPECT_EQ(GainOf(stream, 0, s), -3.0f);
  ASSERT_TRUE(stream.remove_channel(0, *s, key));
  EXPECT_EQ(GainOf(stream, 0, s), -10.0f);
  ASSERT_TRUE(stream.remove_channel(0, *s, line));
  EXPECT_EQ(Entries(stream, 0, s), 0u);
  // The empty activator entry stays, so a further remove still finds it.
  EXPECT_TRUE(stream.remove_channel(0, *s, line));
}

// Two parties re-levelling one route at once (a party line's crosspoint and
// the API's level of it), the stream sending meanwhile: once both are
// answered the route plays at the loudest of the two levels they hold, not
// at the level one of them computed before the other's change.
TEST_F(RoutesFixture, TwoPartiesRelevellingARouteAtOnceLeaveItAtTheLoudest) {
  OutboundStream stream(RouteTestStream(1, 2), settings, 1000, 18, 20, wire);
  AudioChannel* s = Claim(10);
  const auto line = Tag(kEntityTypePartyLine, -30, MakeEntityKey(4, kEntityTypePartyLine));
  const auto api = Tag(kEntityTypeSystem, -30);
  ASSERT_TRUE(stream.add_channel(0, *s, -30.0f, line));
  ASSERT_TRUE(stream.add_channel(0, *s, -30.0f, api));
  int wrong = 0;
  for (int round = 0; round < 20000; ++round) {
    // Each party alternates between two levels, in turns that cross.
    const float a = round % 2 == 0 ? -10.0f : -20.0f;
    const float b = round % 2 == 0 ? -20.0f : -10.0f;
    std::atomic<int> ready{0};
    std::thread one([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      stream.adjust_level_of_channel(0, *s, a, line);
    });
    std::thread two([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      stream.adjust_level_of_channel(0, *s, b, api);
    });
    one.join();
    two.join();
    if (GainOf(stream, 0, s) != -10.0f) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

TEST_F(RoutesFixture, EqualSystemTagsGoTogetherAndLevelsHaveAFloor) {
  OutboundStream stream(RouteTestStream(1, 2), settings, 1000, 18, 20, wire);
  AudioChannel* s = Claim(10);
  ASSERT_TRUE(stream.add_channel(1, *s, 0.0f, Tag(kEntityTypeSystem, -90)));
  EXPECT_EQ(GainOf(stream, 1, s), -72.0f);
  ASSERT_TRUE(stream.add_channel(1, *s, 0.0f, Tag(kEntityTypeSystem, -20)));
  // The route made again by the same party keeps one tag, at the louder level.
  EXPECT_EQ(stream.get_audio_activators()[1].at(s->channel_key()).size(), 1u);
  EXPECT_EQ(GainOf(stream, 1, s), -20.0f);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(stream.add_channel(1, *s, 0.0f, Tag(kEntityTypeSystem, -30)));
  EXPECT_EQ(stream.get_audio_activators()[1].at(s->channel_key()).size(), 1u);
  EXPECT_EQ(GainOf(stream, 1, s), -20.0f);
  // Adjusting with a tag that matches none is refused and changes nothing.
  EXPECT_FALSE(stream.adjust_level_of_channel(1, *s, 6.0f, Tag(kEntityTypePartyLine, 0, 99)));
  EXPECT_EQ(GainOf(stream, 1, s), -20.0f);
  // -6.5 dB, as asked, on every equal tag.
  EXPECT_TRUE(stream.adjust_level_of_channel(1, *s, -6.5f, Tag(kEntityTypeSystem, 0)));
  EXPECT_EQ(GainOf(stream, 1, s), -6.5f);
  // One system remove removes both system tags.
  EXPECT_TRUE(stream.remove_channel(1, *s, Tag(kEntityTypeSystem, 0)));
  EXPECT_EQ(Entries(stream, 1, s), 0u);
}

TEST_F(RoutesFixture, RefusalsLeaveTheTableAlone) {
  OutboundStream stream(RouteTestStream(1, 2), settings, 1000, 18, 20, wire);
  AudioChannel* s = Claim(10);
  EXPECT_FALSE(stream.add_channel(255, *s, 0.0f, Tag(kEntityTypeSystem, 0)));
  EXPECT_TRUE(log.any("add_channel to a non-existant channel"));
  EXPECT_FALSE(stream.adjust_level_of_channel(0, *s, 0.0f, Tag(kEntityTypeSystem, 0)));
  EXPECT_TRUE(log.any("adjust_level_of_channel to a non-existant mixing channel"));
  EXPECT_FALSE(stream.remove_channel(2, *s, Tag(kEntityTypeSystem, 0)));
  EXPECT_TRUE(log.any("remove_channel to a non-existant channel"));
  AudioChannel* released = Claim(11);
  released->disable();
  EXPECT_FALSE(stream.add_channel(0, *released, 0.0f, Tag(kEntityTypeSystem, 0)));
  EXPECT_TRUE(log.any("add_channel: source channel was released"));
  for (const auto& list : stream.get_audio_channels()) EXPECT_TRUE(list.empty());
}

TEST_F(RoutesFixture, ARateOtherThanTheStreamsIsReadThroughAResampledRing) {
  OutboundStream stream(RouteTestStream(1, 1), settings, 1000, 18, 20, wire);
  AudioChannel* s = pool->ClaimChannel(MakeEntityKey(12, kEntityTypeInboundChannel), 0, 44100, 4, 3, 0);
  ASSERT_TRUE(stream.add_channel(0, *s, 0.0f, Tag(kEntityTypeSystem, 0)));
  EXPECT_TRUE(s->resampled_rings()->contains(48000));
}

TEST_F(RoutesFixture, ReleasingASourceDropsItEverywhereAndNotifiesOnce) {
  OutboundStream stream(RouteTestStream(1, 4), settings, 1000, 18, 20, wire);
  AudioChannel* s = Claim(10);
  AudioChannel* other = Claim(10, 1);
  for (std::uint8_t c = 0; c < 3; ++c) ASSERT_TRUE(stream.add_channel(c, *s, 0.0f, Tag(kEntityTypeSystem, 0)));
  ASSERT_TRUE(stream.add_channel(3, *other, 0.0f, Tag(kEntityTypeSystem, 0)));
  int notified = 0;
  ActivatorNotifier::Instance().add_outbound_stream_listener(77, [&](OutboundStream& changed) {
    EXPECT_EQ(&changed, &stream);
    ++notified;
  });
  EXPECT_TRUE(stream.remove_source(*s));
  ActivatorNotifier::Instance().remove_outbound_stream_listener(77);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(log.matching("OutboundStream[1]: dropped released source 10:0").size(), 1u);
  for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(Entries(stream, c, s), 0u);
  EXPECT_EQ(Entries(stream, 3, other), 1u);
  EXPECT_FALSE(stream.remove_source(*s));
}

// ---------------------------------------------------------------- manager

struct ManagerFixture : RoutesFixture {
  OutboundStreamManager manager{settings, nullptr, pool};

  bool Start(std::uint32_t id, std::uint8_t channels) {
    OutboundAudioStreamConfig config = RouteTestStream(id, channels);
    // 125 us packets keep even 64 L24 channels within one UDP datagram.
    config.packet_time = kPacketTime125us;
    return manager.StartOutboundStream(config, 1000, 18, 20, std::make_shared<CapturingOutputTransport>());
  }
  static AudioChannelKey Dest(std::uint32_t id, std::int32_t index, std::uint32_t type = kEntityTypeOutboundChannel) {
    return AudioChannelKey{MakeEntityKey(id, type), index};
  }
};

TEST_F(ManagerFixture, StartAndStop) {
  EXPECT_TRUE(manager.enable("", 1000, 18, 20));
  EXPECT_FALSE(manager.enable("", 1, 1, 1));
  EXPECT_TRUE(Start(1, 2));
  EXPECT_FALSE(Start(1, 2));
  EXPECT_TRUE(log.any("refusing outbound stream 1, session id 1 is already an outbound stream"));
  EXPECT_TRUE(manager.StopOutboundStream(1));
  EXPECT_FALSE(manager.StopOutboundStream(1));
  EXPECT_TRUE(log.any("Stream does not exist."));
  // A record that fails its checks is refused before a stream is built.
  auto bad = RouteTestStream(2, 2);
  bad.sample_rate = 7000;
  EXPECT_FALSE(manager.StartOutboundStream(bad, 1000, 18, 20));
  EXPECT_TRUE(log.any("refusing outbound stream 2, sample rate 7000 Hz is outside 8000-384000"));
}

// A browser's listen stream, a panel's or a mesh send is marked as it is
// registered: a configuration snapshot or a listing taken by another thread
// at any moment never finds it unmarked (marked after the start, one taken
// in between stored or listed it as a client's stream).
TEST_F(ManagerFixture, AStreamTheEngineOpensForItselfIsNeverSeenUnmarked) {
  std::atomic<bool> done{false};
  std::atomic<int> seen{0}, unmarked{0};
  // Two takers of snapshots, as the configuration and a listing are.
  std::vector<std::thread> snapshots;
  for (int t = 0; t < 2; ++t) snapshots.emplace_back([&] {
    while (!done.load()) {
      std::lock_guard hold(manager.mutex());
      const auto found = manager.streams().find(7);
      if (found == manager.streams().end()) continue;
      ++seen;
      if (!found->second->infrastructure.load() || !found->second->browser_listen.load() ||
          !found->second->routes_owned.load())
        ++unmarked;
    }
  });
  OutboundStreamMarks marks;
  marks.infrastructure = marks.browser_listen = marks.routes_owned = true;
  for (int i = 0; i < 1000; ++i) {
    const int before = seen.load();
    const bool started = manager.StartOutboundStream(RouteTestStream(7, 1), 1000, 18, 20,
                                                     std::make_shared<CapturingOutputTransport>(), marks);
    EXPECT_TRUE(started);
    if (!started) break;
    // Each stream is looked at before it stops, on a loaded host too.
    for (int wait = 0; wait < 1000 && seen.load() == before; ++wait)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    EXPECT_TRUE(manager.StopOutboundStream(7));
  }
  done = true;
  for (std::thread& taker : snapshots) taker.join();
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(unmarked.load(), 0);
  // A stream started without marks is a client's.
  ASSERT_TRUE(manager.StartOutboundStream(RouteTestStream(8, 1), 1000, 18, 20));
  const auto plain = manager.GetOutboundStream(8);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->infrastructure.load());
  EXPECT_FALSE(plain->browser_listen.load());
  EXPECT_FALSE(plain->routes_owned.load());
}

TEST_F(ManagerFixture, AllStreamsTogetherCarryAtMost256Channels) {
  for (std::uint32_t id = 1; id <= 4; ++id) EXPECT_TRUE(Start(id, 64)) << id;
  EXPECT_FALSE(Start(5, 1));
  EXPECT_TRUE(log.any("refusing outbound stream 5, 257 channels in all, over the 256 that the outbound streams carry together"));
  EXPECT_EQ(manager.GetOutboundLevels().size(), 4u);
  EXPECT_TRUE(manager.TeardownAllOutboundAudioStreams());
  EXPECT_TRUE(manager.GetOutboundLevels().empty());
}

// A stream sent to a host name starts while the name server is slow to
// answer: the routes into the streams already running (a party line's, a
// panel key's) go on meanwhile, and the stream starts once the name is
// answered.
TEST_F(ManagerFixture, ARouteIsNotHeldUpByTheNameOfAStreamBeingStarted) {
  using orvex::testing::NameLookups;
  ASSERT_TRUE(Start(1, 2));
  AudioChannel* s = Claim(10);
  const std::string name = "slow-name-server.test";
  NameLookups::Watch(name);
  NameLookups::Hold(name);
  OutboundAudioStreamConfig named = RouteTestStream(2, 2);
  named.packet_time = kPacketTime125us;
  named.remote_addresses.front().ip_address = name;
  std::atomic<bool> started{false};
  std::thread starting([&] { started = manager.StartOutboundStream(named, 1000, 18, 20); });
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return !NameLookups::Of(name).empty(); }));
  // The name is being looked up; a route into the running stream is made now.
  const bool routed = manager.AddChannelToOutboundStream(s->channel_key(), Dest(1, 0), 0.0f,
                                                         Orvex::StreamActivator::System(0, 0), true);
  const bool registered_first = manager.GetOutboundStream(2) != nullptr;
  NameLookups::Release(name);
  starting.join();
  EXPECT_TRUE(routed);
  EXPECT_FALSE(registered_first) << "the route waited until the stream sent to a name was made";
  EXPECT_TRUE(started);
}

TEST_F(ManagerFixture, RouteRefusalsAndTheirTexts) {
  ASSERT_TRUE(Start(1, 2));
  AudioChannel* s = Claim(10);
  const AudioChannelKey source = s->channel_key();
  const auto tag = Orvex::StreamActivator::System(-6.5f, 0);
  struct Case { AudioChannelKey source, destination; const char* line; } cases[] = {
      {source, Dest(9, 0), "Can't route a channel into outbound stream 9: the stream isn't running"},
      {source, Dest(1, 2), "Can't route into channel 3 of outbound stream 1: the stream has only 2 channels"},
      {source, Dest(1, -1), "Can't route into channel index -1 of outbound stream 1: the stream has only 2 channels"},
      {source, Dest(1, -7), "Can't route into channel index -7 of outbound stream 1: the stream has only 2 channels"},
      {source, Dest(1, 2147483647),
       "Can't route into channel 2147483648 of outbound stream 1: the stream has only 2 channels"},
      {AudioChannelKey{MakeEntityKey(44, kEntityTypeInboundChannel), -7}, Dest(1, 0),
       "Can't route channel index -7 of source 44 into outbound stream 1: the source isn't running"},
      {AudioChannelKey{MakeEntityKey(44, kEntityTypeInboundChannel), 1}, Dest(1, 0),
       "Can't route channel 2 of source 44 into outbound stream 1: the source isn't running"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(manager.AddChannelToOutboundStream(c.source, c.destination, -6.5f, tag, true)) << c.line;
    EXPECT_TRUE(log.any(c.line)) << c.line;
  }
  // No output device manager is set: false, and no line but the opening one.
  const std::size_t lines = log.lines().size();
  EXPECT_FALSE(manager.AddChannelToOutboundStream(source, Dest(3, 0, kEntityTypeOutputDevice), 0.0f, tag, true));
  EXPECT_EQ(RouteLinesSince(lines).size(), 1u);
  EXPECT_FALSE(manager.RemoveChannelFromOutboundStream(source, Dest(9, 0), tag, true));
  EXPECT_TRUE(log.any("Stream does not exist!."));
  EXPECT_FALSE(manager.RemoveChannelFromOutboundStream(source, Dest(1, 5), tag, true));
  EXPECT_TRUE(log.any("The channel does not exist!."));
  EXPECT_FALSE(manager.AdjustLevelOfInboundChannelToOutboundAudioStream(
      AudioChannelKey{MakeEntityKey(44, kEntityTypeInboundChannel), 0}, Dest(1, 0), 0.0f, tag));
  EXPECT_TRUE(log.any("AdjustLevelOfInboundChannelToOutboundAudioStream Failed to find source channel"));
}

TEST_F(ManagerFixture, RoutesThroughTheManager) {
  ASSERT_TRUE(Start(1, 2));
  AudioChannel* s = Claim(10);
  const auto tag = Orvex::StreamActivator::System(-6.5f, 0);
  ASSERT_TRUE(manager.AddChannelToOutboundStream(s->channel_key(), Dest(1, 1), -6.5f, tag, true));
  auto stream = manager.GetOutboundStream(1);
  ASSERT_TRUE(stream);
  EXPECT_EQ(GainOf(*stream, 1, s), -6.5f);
  EXPECT_TRUE(manager.AdjustLevelOfInboundChannelToOutboundAudioStream(s->channel_key(), Dest(1, 1), -12.0f, tag));
  EXPECT_EQ(GainOf(*stream, 1, s), -12.0f);
  // A released channel feeding no stream changes nothing and logs nothing.
  AudioChannel* unrelated = Claim(11);
  const std::size_t lines = log.lines().size();
  manager.RemoveSourceChannel(*unrelated);
  EXPECT_EQ(RouteLinesSince(lines), std::vector<std::string>{});
  manager.RemoveSourceChannel(*s);
  EXPECT_EQ(Entries(*stream, 1, s), 0u);
  ASSERT_TRUE(manager.AddChannelToOutboundStream(s->channel_key(), Dest(1, 0), 0.0f, tag, true));
  EXPECT_TRUE(manager.RemoveChannelFromOutboundStream(s->channel_key(), Dest(1, 0), tag, true));
  EXPECT_EQ(Entries(*stream, 0, s), 0u);
  EXPECT_FALSE(manager.AddToneChannelToOutboundStream());
}

TEST_F(ManagerFixture, FollowsThePlayoutDelay) {
  ASSERT_TRUE(Start(1, 2));
  settings.audioTuning->raisePlayoutDelay(std::chrono::milliseconds(30));
  EXPECT_EQ(manager.playout_delay_ms(), 30u);
  EXPECT_EQ(manager.GetOutboundStream(1)->playout_delay_ms(), 30u);
}

}  // namespace
