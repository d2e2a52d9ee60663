#pragma once

// The browser panel service of the key suites on fake websockets: real
// channel, outbound stream and party-line managers, a web-user service on a
// users file the suite writes, and the panel service on a steady clock the
// suite moves (ManualClock). The suite's SetUp makes the managers
// (MakeCore), adds its party lines, writes "web_users.json" into folder_ and
// calls StartService.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "partylines/MemberGains.h"
#include "mesh/relays/MeshPartyLines.h"
#include "outbound/OutboundStream.h"
#include "outbound/OutboundStreamManager.h"
#include "partylines/PartyLine.h"
#include "partylines/PartyLineManager.h"
#include "panel/FakePanelSocket.h"
#include "panel/WebAudioService.h"
#include "panel/WebAudioServiceAccess.h"
#include "web_users/WebUserTestSupport.h"
#include "config/EngineConfigs.h"
#include "config/OutboundAudioStreamConfig.h"
#include "support/CapturingLogSink.h"
#include "support/CapturingOutputTransport.h"
#include "support/TempFolder.h"
#include "timing/FakePtpClockSource.h"

namespace orvex::testing {

class PanelKeysFixture : public ::testing::Test {
 protected:
  using Frames = std::vector<std::string>;
  using Panel = FakePanel;

  void MakeCore() {
    auto core = MakePanelCore();
    configs_ = std::move(core.configs);
    channels_ = core.channels;
    outbound_ = core.outbound;
    lines_ = core.lines;
    // Every line with a mesh line uuid counts as shared with the mesh.
    MeshPartyLines::Hooks shared;
    shared.is_shared = [](std::uint32_t) { return true; };
    MeshPartyLines::Instance().Configure(lines_, std::move(shared));
  }
  // The web users of folder_'s "web_users.json" and the panel service (its
  // levels thread idle: tests tick it themselves).
  void StartService() {
    users_ = MakeTestWebUsers(folder_.file("web_users.json"));
    service_ = std::make_shared<WebAudioService>(*configs_, outbound_, channels_, lines_, users_,
                                                 steady_.clock().steady, std::chrono::hours(1));
  }
  void TearDown() override {
    service_.reset();
    for (AudioChannel* mic : mics_) mic->disable();
    for (const std::uint32_t stream : streams_) outbound_->StopOutboundStream(stream);
    MemberGains::Instance().Reset();
    MeshPartyLines::Instance().Reset();
  }

  // A panel bound to the user and role (no user: not signed in).
  Panel Open(const std::string& user, std::uint32_t role, bool audio = false, ClientCapabilities caps = {},
             WebAudioService::Allowance allowed = std::nullopt) {
    Panel panel = AcceptFakePanel(*service_, user, role, allowed, caps);
    if (audio) GiveAudio(panel);
    return panel;
  }
  // A microphone channel and a running listen stream, as the audio track brings them.
  void GiveAudio(Panel& panel) {
    panel.mic = channels_->ClaimChannel(MakeEntityKey(panel.id, kEntityTypeWebRtcChannel), 0, 48000, 4, 3, 0);
    ASSERT_NE(panel.mic, nullptr);
    mics_.push_back(panel.mic);
    // One stream id per panel of the test (connection ids are random).
    panel.listenStream = 0x40000000u + static_cast<std::uint32_t>(streams_.size());
    OutboundAudioStreamConfig config;
    config.session_id = panel.listenStream;
    config.number_of_channels = 1;
    RemoteAddressConfig address;
    address.ip_address = "127.0.0.1";
    address.port = 5004;
    config.remote_addresses.push_back(address);
    ASSERT_TRUE(outbound_->StartOutboundStream(config, 1000, 18, 20, std::make_shared<CapturingOutputTransport>()));
    streams_.push_back(panel.listenStream);
    Edit(panel, [&](AudioConnection& c) {
      c.micChannel = panel.mic;
      c.micEntity = MakeEntityKey(panel.id, kEntityTypeWebRtcChannel);
      c.listenStreamId = panel.listenStream;
    });
  }
  void Edit(const Panel& panel, const std::function<void(AudioConnection&)>& edit) {
    WebAudioServiceAccess::Edit(*service_, panel.id, edit);
  }
  // Presses and releases the panel's talk key over and over until done is set.
  std::thread PressUntil(const Panel& panel, std::uint32_t key, const std::atomic<bool>& done) {
    const std::string id = std::to_string(key);
    return std::thread([this, panel = panel.id, id, &done] {
      while (!done.load()) {
        service_->onMessage(panel, R"({"type":"orvex.key_talk","keyId":)" + id + R"(,"active":true})");
        service_->onMessage(panel, R"({"type":"orvex.key_talk","keyId":)" + id + R"(,"active":false})");
      }
    });
  }
  Frames Say(const Panel& panel, const std::string& text) {
    service_->onMessage(panel.id, text);
    return panel.wire->take();
  }
  PartyLineMembersSnapshot Members(std::uint32_t line) const { return lines_->FindPartyLine(line)->snapshot_members(); }
  static AudioChannelKey ListenKey(const Panel& panel) {
    return {MakeEntityKey(panel.listenStream, kEntityTypeWebRtcChannel), 0};
  }
  // The level the listen stream mixes the source at, or none without a route.
  std::optional<std::int32_t> RouteLevel(AudioChannelKey source, const Panel& listener) {
    const auto stream = outbound_->GetOutboundStream(listener.listenStream);
    if (!stream) return std::nullopt;
    const auto tags = stream->get_audio_activators();
    if (tags.empty()) return std::nullopt;
    const auto found = tags[0].find(source);
    if (found == tags[0].end() || found->second.empty()) return std::nullopt;
    return found->second.front().db_level;
  }
  std::string KeyState(std::uint32_t key, bool talking, bool listening, bool talkLatched, bool listenLatched) {
    return nlohmann::json{{"type", "orvex.key_state"}, {"status", "success"}, {"keyId", key}, {"talking", talking},
                {"listening", listening}, {"talkLatched", talkLatched}, {"listenLatched", listenLatched}}
        .dump();
  }

  CapturingLogSink log_;
  orvex::FakePtpClockSource clock_;
  TempFolder folder_;
  std::unique_ptr<orvex::EngineConfigs> configs_;
  std::shared_ptr<AudioChannelManager> channels_;
  std::shared_ptr<OutboundStreamManager> outbound_;
  std::shared_ptr<PartyLineManager> lines_;
  std::shared_ptr<WebUserService> users_;
  std::shared_ptr<WebAudioService> service_;
  std::vector<AudioChannel*> mics_;
  std::vector<std::uint32_t> streams_;

  // The panel service's steady clock.
  ManualClock steady_;
};

}  // namespace orvex::testing
