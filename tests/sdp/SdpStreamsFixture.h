#pragma once

// Running outbound streams (on capturing transports, so nothing is sent) for
// the SDP description and SAP announcer tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio/AudioChannelManager.h"
#include "inbound/InboundStreamManager.h"
#include "outbound/OutboundStreamManager.h"
#include "config/EngineConfigs.h"
#include "support/CapturingOutputTransport.h"
#include "timing/FakePtpClockSource.h"

namespace orvex::testing {

struct SdpStreamsFixture : ::testing::Test {
  orvex::FakePtpClockSource clock;
  std::shared_ptr<AudioChannelManager> pool = std::make_shared<AudioChannelManager>(nullptr);
  orvex::EngineConfigs settings = *orvex::EngineConfigs::inMemory(
      orvex::SystemConfigData::defaults(), orvex::WebPanelConfigData::defaults(), orvex::IntrameshConfigData::defaults());
  std::shared_ptr<OutboundStreamManager> outbound = std::make_shared<OutboundStreamManager>(settings, nullptr, pool);
  std::shared_ptr<InboundStreamManager> inbound = std::make_shared<InboundStreamManager>(settings, nullptr, pool);

  static RemoteAddressConfig Destination(const std::string& address, int port) {
    RemoteAddressConfig d;
    d.ip_address = address;
    d.port = port;
    return d;
  }
  bool StartOutbound(std::uint32_t id, const std::vector<RemoteAddressConfig>& destinations,
                     std::uint64_t format = 4, std::uint8_t channels = 2, std::uint32_t rate = 48000,
                     std::uint32_t version = 1, const std::string& name = "stream") {
    OutboundAudioStreamConfig config;
    config.session_id = id;
    config.remote_addresses = destinations;
    config.audio_format = format;
    config.number_of_channels = channels;
    config.sample_rate = rate;
    config.session_version = version;
    config.stream_name = name;
    config.packet_time = format == 256 ? kPacketTime20ms : kPacketTime1ms;
    return outbound->StartOutboundStream(config, 1000, 18, 20, std::make_shared<CapturingOutputTransport>());
  }
  void TearDown() override { outbound->TeardownAllOutboundAudioStreams(); }
};

}  // namespace orvex::testing
