// One pass of the browser panel's key level meters (buildKeyLevelFrames) for
// 100 and 500 browsers that show 32 listening keys each; every key listens to
// a party line, a channel of the pool and another user's microphone (64 of
// the browsers have one). When nothing changed (no frame is sent) and when
// every browser's frame changed (the line levels move each pass); the
// "pct_of_tick" counter is the pass's share of the levels thread's 125 ms tick.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "outbound/OutboundStreamManager.h"
#include "partylines/PartyLineManager.h"
#include "web_users/BrowserSocket.h"
#include "panel/WebAudioService.h"
#include "config/EngineConfigs.h"
#include "http/HttpMessage.h"
#include "logging/Logging.h"

namespace {

constexpr int kKeys = 32;
constexpr std::uint32_t kLines = 64;
constexpr std::uint32_t kChannels = 64;
constexpr std::uint32_t kMicrophones = 64;
// The tick in microseconds, the unit Report converts the measured time to.
constexpr double kTickUs = 125'000.0;

// Discards whatever is sent, so a browser record can have a socket without any network behind it.
class NullSocket : public orvex::http::WebSocket {
 public:
  void run(const TextHandler&) override {}
  void send(std::string) override {}
  void close(std::uint16_t, std::string) override {}
  void setMessageLimit(std::size_t) override {}
  void setBound(bool) override {}
  std::string remoteAddress() const override { return "10.0.0.1"; }
};

std::shared_ptr<const PanelKeySet> KeySet(std::uint32_t variant) {
  auto set = std::make_shared<PanelKeySet>();
  set->roleId = 1;
  set->roleKeys = true;
  for (std::uint32_t k = 0; k < kKeys; ++k) {
    PanelKeyDef key;
    key.id = k + 1;
    PanelKeyTarget line;
    line.partyLineId = 1 + (variant * 7 + k) % kLines;
    PanelKeyTarget channel;
    channel.kind = PanelKeyTarget::Kind::channel;
    // Ids 1 to 64 match the tone channels the Fixture claims in the pool.
    channel.channel = {kEntityTypeToneChannel, 1 + (variant + k) % kChannels, 0, 0, {}};
    PanelKeyTarget user;
    user.kind = PanelKeyTarget::Kind::user;
    // Gives "user0" to "user63", the names of the first 64 connections, which are the ones with a
    // microphone.
    user.userId = "user" + std::to_string((variant * 3 + k) % kMicrophones);
    key.listen = {line, channel, user};
    set->keys.push_back(std::move(key));
  }
  return set;
}

// Members are declared in the order they depend on each other, so the service is destroyed first
// and the objects it was given after it.
struct Fixture {
  explicit Fixture(std::uint32_t browsers) {
    orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kFatal);
    auto web = orvex::WebPanelConfigData::defaults();
    web.webrtc_udp_port = 0;
    configs = std::make_unique<orvex::EngineConfigs>(*orvex::EngineConfigs::inMemory(
        orvex::SystemConfigData::defaults(), web, orvex::IntrameshConfigData::defaults()));
    channels = std::make_shared<AudioChannelManager>(nullptr);
    outbound = std::make_shared<OutboundStreamManager>(*configs, nullptr, channels);
    lines = std::make_shared<PartyLineManager>(nullptr, outbound);
    service = std::make_shared<WebAudioService>(*configs, outbound, channels, lines, nullptr,
                                                WebAudioService::Clock{}, std::chrono::hours(1));
    for (std::uint32_t tone = 1; tone <= kChannels; ++tone)
      channels->ClaimChannel(MakeEntityKey(tone, kEntityTypeToneChannel), 0, 48000, 4, 3, 0);
    std::vector<std::shared_ptr<const PanelKeySet>> sets;
    // Browsers share eight key sets by pointer, chosen by id modulo 8: with 100 browsers, 12 or 13
    // use each set.
    for (std::uint32_t variant = 0; variant < 8; ++variant) sets.push_back(KeySet(variant));
    orvex::http::Request upgrade;
    upgrade.remoteAddress = "10.0.0.1";
    for (std::uint32_t id = 1; id <= browsers; ++id) {
      AudioConnection record;
      record.connectionId = id;
      // Connection ids start at 1 and user names at 0, so connection 1 is "user0".
      record.userName = "user" + std::to_string(id - 1);
      record.keySet = sets[id % sets.size()];
      record.keysRequested = true;
      // With 100 browsers 36 have no microphone. These channels reuse the ids of the tone channels
      // but differ in entity type, so their keys do not collide.
      if (id <= kMicrophones)
        record.micChannel = channels->ClaimChannel(MakeEntityKey(id, kEntityTypeWebRtcChannel), 0, 48000, 4, 3, 0);
      record.socket = std::make_shared<BrowserSocket>(upgrade, std::make_shared<NullSocket>());
      service->insertConnectionForTests(std::move(record));
    }
    for (std::uint32_t line = 1; line <= kLines; ++line) quiet[line] = -72.0f;
    for (std::uint32_t line = 1; line <= kLines; ++line) loud[line] = -20.0f - static_cast<float>(line % 30);
    for (std::uint32_t line = 1; line <= kLines; ++line) louder[line] = -10.0f - static_cast<float>(line % 30);
    // An untimed first pass with the quiet levels. Without it the first frames of the new browsers
    // would be counted in the unchanged case.
    service->buildKeyLevelFrames(quiet);
  }
  std::unique_ptr<orvex::EngineConfigs> configs;
  std::shared_ptr<AudioChannelManager> channels;
  std::shared_ptr<OutboundStreamManager> outbound;
  std::shared_ptr<PartyLineManager> lines;
  std::shared_ptr<WebAudioService> service;
  std::map<std::uint32_t, float> quiet, loud, louder;
};

// Frames per pass, and the pass's wall time as a percentage of the tick.
void Report(benchmark::State& state, std::size_t frames, std::chrono::steady_clock::duration spent) {
  const auto passes = static_cast<double>(state.iterations());
  state.counters["frames_per_pass"] = static_cast<double>(frames) / passes;
  // For example, 1000 passes in 1.25 s are 1250 microseconds each, or 1 percent of the tick.
  state.counters["pct_of_tick"] =
      std::chrono::duration<double, std::micro>(spent).count() / passes / kTickUs * 100.0;
}

// Repeats the levels of the Fixture's first pass. A frames_per_pass above 0 would mean that
// something other than the unchanged case was measured.
void BM_KeyLevelsUnchanged(benchmark::State& state) {
  Fixture fixture(static_cast<std::uint32_t>(state.range(0)));
  std::size_t frames = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) frames += fixture.service->buildKeyLevelFrames(fixture.quiet).size();
  Report(state, frames, std::chrono::steady_clock::now() - start);
}
// The argument is the number of browsers. Both values exceed 64, so the set of microphones is the
// same and the browser count alone changes.
BENCHMARK(BM_KeyLevelsUnchanged)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_KeyLevelsEveryFrameChanged(benchmark::State& state) {
  Fixture fixture(static_cast<std::uint32_t>(state.range(0)));
  std::size_t frames = 0;
  bool flip = false;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Starts with louder, which differs from the quiet first pass, then alternates. Passing the
    // same map twice in a row would turn the second pass into the unchanged case.
    frames += fixture.service->buildKeyLevelFrames(flip ? fixture.loud : fixture.louder).size();
    flip = !flip;
  }
  // The clock is read after the loop, so the time covers the passes and not the building of the
  // Fixture.
  Report(state, frames, std::chrono::steady_clock::now() - start);
}
BENCHMARK(BM_KeyLevelsEveryFrameChanged)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace
