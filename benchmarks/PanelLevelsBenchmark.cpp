// One tick of the browser panel's levels thread with 256 subscribed panels
// and 64 party lines (each panel listens on 4 lines, each line has 4 stream
// talkers): when nothing changed (no frame is sent), when every panel's frame
// changed (a talker joins or leaves every line each tick; items are the
// frames sent), and beside it a tick with no subscriber.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include "audio/AudioChannelManager.h"
#include "outbound/OutboundStreamManager.h"
#include "partylines/PartyLineManager.h"
#include "web_users/BrowserSocket.h"
#include "panel/WebAudioService.h"
#include "config/EngineConfigs.h"
#include "config/PartyLineConfig.h"
#include "http/HttpMessage.h"
#include "logging/Logging.h"

namespace {

// Each benchmark builds a Fixture holding a real panel service, party lines and fake browser
// connections, then calls levelsTick directly and times it. Whatever the service sends ends in a
// CountingSocket, which adds to one process-wide counter. The benchmarks compare that counter
// before and after the loop, so the frames per tick show whether the intended case was really
// measured.
constexpr int kPanels = 256;
constexpr int kLines = 64;

// Never reset, so it carries over from one fixture to the next; read it as a difference. Relaxed
// order is enough because no other data depends on it.
std::atomic<std::uint64_t> framesSent{0};

// Drops the text and counts the call, which keeps network cost out of the measured tick.
class CountingSocket : public orvex::http::WebSocket {
 public:
  void run(const TextHandler&) override {}
  void send(std::string) override { framesSent.fetch_add(1, std::memory_order_relaxed); }
  void close(std::uint16_t, std::string) override {}
  void setMessageLimit(std::size_t) override {}
  void setBound(bool) override {}
  std::string remoteAddress() const override { return "10.0.0.1"; }
};

struct Fixture {
  explicit Fixture(bool subscribed) {
    orvex::log::SetMinLogLevel(orvex::log::LogSeverity::kFatal);
    auto web = orvex::WebPanelConfigData::defaults();
    web.webrtc_udp_port = 0;
    configs = std::make_unique<orvex::EngineConfigs>(*orvex::EngineConfigs::inMemory(
        orvex::SystemConfigData::defaults(), web, orvex::IntrameshConfigData::defaults()));
    channels = std::make_shared<AudioChannelManager>(nullptr);
    outbound = std::make_shared<OutboundStreamManager>(*configs, nullptr, channels);
    lines = std::make_shared<PartyLineManager>(nullptr, outbound);
    for (std::uint32_t line = 1; line <= kLines; ++line) {
      lines->AddPartyLine(PartyLineConfig(line, "Line " + std::to_string(line), "", {}), {});
      for (std::uint32_t talker = 0; talker < 4; ++talker)
        lines->JoinTalk(line, {MakeEntityKey(1000 + line * 8 + talker, kEntityTypeInboundChannel), 0}, 0, -1, {});
    }
    service = std::make_shared<WebAudioService>(*configs, outbound, channels, lines, nullptr,
                                                WebAudioService::Clock{}, std::chrono::hours(1));
    orvex::http::Request upgrade;
    upgrade.remoteAddress = "10.0.0.1";
    for (std::uint32_t id = 1; id <= kPanels; ++id) {
      AudioConnection record;
      record.connectionId = id;
      record.userName = "user" + std::to_string(id);
      record.allPartyLines = true;
      record.levelsEnabled = subscribed;
      record.listenStreamId = 100000 + id;
      record.socket = std::make_shared<BrowserSocket>(upgrade, std::make_shared<CountingSocket>());
      service->insertConnectionForTests(std::move(record));
      for (std::uint32_t n = 0; n < 4; ++n)
        lines->JoinListen(1 + (id * 4 + n) % kLines, {MakeEntityKey(100000 + id, kEntityTypeWebRtcChannel), 0},
                          MakeEntityKey(id, kEntityTypeWebRtcChannel), 0, -1, false, {});
    }
    // A first tick during set-up, so that frames it sends for the initial state are neither timed
    // nor counted by the benchmarks.
    service->levelsTick();
  }
  // Members are destroyed in reverse order, so the service goes first and the configs, handed to
  // it and to the outbound manager by reference, go last. Keep this order when adding members.
  std::unique_ptr<orvex::EngineConfigs> configs;
  std::shared_ptr<AudioChannelManager> channels;
  std::shared_ptr<OutboundStreamManager> outbound;
  std::shared_ptr<PartyLineManager> lines;
  std::shared_ptr<WebAudioService> service;
};

void BM_LevelsTickUnchanged(benchmark::State& state) {
  Fixture fixture(true);
  const auto before = framesSent.load();
  for (auto _ : state) fixture.service->levelsTick();
  state.counters["frames_per_tick"] =
      static_cast<double>(framesSent.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LevelsTickUnchanged)->Unit(benchmark::kMicrosecond);

void BM_LevelsTickEveryFrameChanged(benchmark::State& state) {
  Fixture fixture(true);
  const auto before = framesSent.load();
  bool joined = false;
  for (auto _ : state) {
    // Only the tick is to be timed, not the 64 joins or leaves that prepare it.
    state.PauseTiming();
    for (std::uint32_t line = 1; line <= kLines; ++line) {
      // Ids from 900001 up cannot collide with the fixture's own talkers, which end at 1515.
      const AudioChannelKey extra{MakeEntityKey(900000 + line, kEntityTypeInboundChannel), 0};
      if (joined)
        fixture.lines->LeaveTalk(line, extra, 0, -1);
      else
        fixture.lines->JoinTalk(line, extra, 0, -1, {});
    }
    // Alternating join and leave changes every line on each pass while the talker count stays
    // between 4 and 5, so the work does not grow with the iterations.
    joined = !joined;
    state.ResumeTiming();
    fixture.service->levelsTick();
  }
  const auto sent = framesSent.load() - before;
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  state.counters["frames_per_tick"] = static_cast<double>(sent) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LevelsTickEveryFrameChanged)->Unit(benchmark::kMicrosecond);

void BM_LevelsTickNoSubscriber(benchmark::State& state) {
  // All 256 panels are still connected and listening; only their levelsEnabled flag is off.
  Fixture fixture(false);
  for (auto _ : state) fixture.service->levelsTick();
}
BENCHMARK(BM_LevelsTickNoSubscriber)->Unit(benchmark::kMicrosecond);

}  // namespace
