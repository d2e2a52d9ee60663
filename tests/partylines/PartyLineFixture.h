#pragma once

// A real outbound stream manager with a few running listener streams (their
// packets captured, never sent) and claimed talker channels, so that party
// lines install their routes where the engine would and the tests read the
// tags the streams hold.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "partylines/KeyStateStore.h"
#include "partylines/MemberGains.h"
#include "outbound/OutboundStream.h"
#include "outbound/OutboundStreamManager.h"
#include "audio/StreamActivator.h"
#include "support/CapturingOutputTransport.h"
#include "config/EngineConfigs.h"
#include "support/CapturingLogSink.h"
#include "timing/FakePtpClockSource.h"

namespace orvex::testing {

inline AudioChannelKey InKey(std::uint32_t session, int index = 0) {
  return {MakeEntityKey(session, kEntityTypeInboundChannel), index};
}
inline AudioChannelKey OutKey(std::uint32_t session, int index = 0) {
  return {MakeEntityKey(session, kEntityTypeOutboundChannel), index};
}

struct PartyLineFixture : ::testing::Test {
  CapturingLogSink log;
  orvex::FakePtpClockSource clock;
  std::shared_ptr<AudioChannelManager> pool = std::make_shared<AudioChannelManager>(nullptr);
  orvex::EngineConfigs settings = *orvex::EngineConfigs::inMemory(orvex::SystemConfigData::defaults(),
                                                                  orvex::WebPanelConfigData::defaults(),
                                                                  orvex::IntrameshConfigData::defaults());
  std::shared_ptr<OutboundStreamManager> outbound =
      std::make_shared<OutboundStreamManager>(settings, nullptr, pool);

  PartyLineFixture() { Forget(); }
  ~PartyLineFixture() override { Forget(); }
  static void Forget() {
    MemberGains::Instance().Reset();
    key_states::Store::Instance().Clear();
  }

  // A running listener stream of `channels` channels under session id.
  void Listener(std::uint32_t session, std::uint8_t channels = 2) {
    OutboundAudioStreamConfig c;
    c.session_id = session;
    c.number_of_channels = channels;
    RemoteAddressConfig d;
    d.ip_address = "127.0.0.1";
    d.port = 5004;
    c.remote_addresses.push_back(d);
    ASSERT_TRUE(outbound->StartOutboundStream(c, 1000, 18, 20, std::make_shared<CapturingOutputTransport>()));
  }
  // A running talker channel (an inbound stream's channel).
  void Talker(AudioChannelKey key) {
    ASSERT_NE(pool->ClaimChannel(key.key, key.channel_index, 48000, 4, 3, 0), nullptr);
  }
  // The tags the listener channel holds for the talker (empty: no route).
  std::vector<Orvex::StreamActivator> TagsOf(AudioChannelKey talker, AudioChannelKey listener) {
    const auto stream = outbound->GetOutboundStream(EntityKeySession(listener.key));
    if (!stream) return {};
    const auto tags = stream->get_audio_activators();
    if (listener.channel_index < 0 || static_cast<std::size_t>(listener.channel_index) >= tags.size()) return {};
    const auto it = tags[static_cast<std::size_t>(listener.channel_index)].find(talker);
    return it == tags[static_cast<std::size_t>(listener.channel_index)].end() ? std::vector<Orvex::StreamActivator>{}
                                                                                : it->second;
  }
  // The level the listener mixes the talker at, or nullopt without a route.
  std::optional<float> GainOf(AudioChannelKey talker, AudioChannelKey listener) {
    const auto stream = outbound->GetOutboundStream(EntityKeySession(listener.key));
    if (!stream) return std::nullopt;
    const auto lists = stream->get_audio_channels();
    for (const auto& [gain, channel] : lists.at(static_cast<std::size_t>(listener.channel_index))) {
      if (channel->channel_key() == talker) return gain;
    }
    return std::nullopt;
  }
};

}  // namespace orvex::testing
