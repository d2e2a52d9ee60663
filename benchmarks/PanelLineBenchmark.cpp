// Browser panels on one party line, served in process: N panels, each a
// browser of its own (a scripted peer: ICE check, DTLS-SRTP handshake, SRTP
// both ways, Opus), signed in, talking a tone of its own frequency on line 1
// and listening to it. The browsers run on client threads; the panel service,
// its WebRTC port, the party line and the listen streams on the engine's.
//
// Panels/N: the engine's CPU (the process's user + system time less the
// client threads' own) and its context switches over the window, per panel;
// what every browser heard: RTP packets lost, 10 ms blocks without audio
// (dropouts), and each other member's tone in 100 ms blocks: its level, the
// median over the blocks (tones_off: pairs more than 3 dB from the median of
// all pairs, tone_db_median that median; the tones are sent at -36 dBFS),
// talker_gaps (blocks of a pair with the talker 6 dB under its level),
// own_voice_db (the loudest own tone a panel hears, against that median);
// and the packets of the browsers the receive path dropped as late or early.
//
// Beside it in the same run, the floor: what a panel must cost at the least,
// per panel-second on the engine's CPU, timed on the same N panels: SRTP
// unprotect, Opus decode of one 20 ms frame, the mix less its own voice, Opus
// encode of one frame, SRTP protect (libsrtp2 and libopus, nothing else):
// floor_cpu_percent_per_panel and per_panel_over_floor.
//
// The engine's threads run on the first CPU the process may use, the clients
// on the others: run it as `taskset -c 3-7 panel_line_benchmark` for one
// engine core and four client cores. PANEL_BENCH_SECONDS sets the window
// (10 s by default).

#include <benchmark/benchmark.h>

#include <opus.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/PartyLineConfig.h"
#include "panel/FakePanelSocket.h"
#include "support/CpuAffinity.h"
#include "panel/AudioConnection.h"
#include "panel/DecoderContext.h"
#include "panel/WebAudioService.h"
#include "panel/WebRtcAudioReceiver.h"
#include "webrtc/ChromiumOffers.h"
#include "webrtc/ScriptedPeer.h"
#include "webrtc/SrtpSession.h"

using namespace std::chrono;

namespace {

constexpr int kRate = 48000;
constexpr int kFrames = 960;  // 20 ms
constexpr int kTicksPerSecond = kRate / kFrames;
constexpr std::uint32_t kSsrc = 1738240466;  // the offer's
constexpr float kToneAmplitude = 0.0158f;     // -36 dBFS: 64 of them do not clip
constexpr int kBlock = 480;                  // 10 ms, the dropout grain

double ToneHz(int panel) { return 300.0 + 45.0 * panel; }

using orvex::testing::AllowedCpus;
using orvex::testing::PinThisThread;

double CpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void Tone(double hz, std::uint64_t first, float* out) {
  for (int s = 0; s < kFrames; ++s)
    out[s] = kToneAmplitude *
             static_cast<float>(std::sin(2 * std::numbers::pi * hz * static_cast<double>(first + s) / kRate));
}

OpusEncoder* MakeEncoder() {
  // The listen stream's encoder under the core's default profile.
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(kRate, 1, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(9));
  opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
  return encoder;
}

// ---------------------------------------------------------------- the floor

// CPU seconds per panel-second of the bare media work of `panels` panels.
double FloorCpuPerPanelSecond(int panels, int seconds) {
  std::mt19937 random(7);
  std::array<std::uint8_t, 30> key{};
  struct Side {
    std::unique_ptr<orvex::rtc::SrtpSession> browserOut, engineIn, engineOut;
    OpusEncoder* browserEncoder = nullptr;
    OpusEncoder* engineEncoder = nullptr;
    OpusDecoder* decoder = nullptr;
    std::vector<std::vector<std::uint8_t>> said;  // a second of the browser's Opus frames
    std::vector<float> pcm = std::vector<float>(kFrames);
    std::uint16_t inSequence = 0, outSequence = 0;
  };
  std::vector<Side> sides(static_cast<std::size_t>(panels));
  std::vector<float> frame(kFrames), total(kFrames), mix(kFrames);
  for (int p = 0; p < panels; ++p) {
    Side& side = sides[static_cast<std::size_t>(p)];
    for (auto& byte : key) byte = static_cast<std::uint8_t>(random());
    side.browserOut = std::make_unique<orvex::rtc::SrtpSession>(orvex::rtc::SrtpSession::Direction::Outbound, key);
    side.engineIn = std::make_unique<orvex::rtc::SrtpSession>(orvex::rtc::SrtpSession::Direction::Inbound, key);
    for (auto& byte : key) byte = static_cast<std::uint8_t>(random());
    side.engineOut = std::make_unique<orvex::rtc::SrtpSession>(orvex::rtc::SrtpSession::Direction::Outbound, key);
    side.browserEncoder = MakeEncoder();
    side.engineEncoder = MakeEncoder();
    int error = 0;
    side.decoder = opus_decoder_create(kRate, 1, &error);
    for (int t = 0; t < kTicksPerSecond; ++t) {
      Tone(ToneHz(p), static_cast<std::uint64_t>(t) * kFrames, frame.data());
      std::uint8_t out[1500];
      const int bytes = opus_encode_float(side.browserEncoder, frame.data(), kFrames, out, sizeof out);
      side.said.emplace_back(out, out + std::max(bytes, 0));
    }
  }
  const auto rtp = [](std::uint8_t* packet, std::uint16_t sequence, std::uint32_t ssrc) {
    packet[0] = 0x80;
    packet[1] = 111;
    packet[2] = static_cast<std::uint8_t>(sequence >> 8);
    packet[3] = static_cast<std::uint8_t>(sequence);
    const std::uint32_t timestamp = sequence * static_cast<std::uint32_t>(kFrames);
    for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  };
  std::vector<std::array<std::uint8_t, 1500>> inbound(static_cast<std::size_t>(panels));
  std::vector<std::size_t> inLength(static_cast<std::size_t>(panels));
  double timed = 0;
  for (int t = 0; t < seconds * kTicksPerSecond; ++t) {
    // The browsers' side, not timed.
    for (int p = 0; p < panels; ++p) {
      Side& side = sides[static_cast<std::size_t>(p)];
      const auto& said = side.said[static_cast<std::size_t>(t % kTicksPerSecond)];
      auto& packet = inbound[static_cast<std::size_t>(p)];
      rtp(packet.data(), ++side.inSequence, kSsrc);
      std::copy(said.begin(), said.end(), packet.begin() + 12);
      inLength[static_cast<std::size_t>(p)] =
          side.browserOut->protectRtp(packet.data(), 12 + said.size(), packet.size());
    }
    const double start = ThreadCpuSeconds();
    std::fill(total.begin(), total.end(), 0.0f);
    for (int p = 0; p < panels; ++p) {
      Side& side = sides[static_cast<std::size_t>(p)];
      auto& packet = inbound[static_cast<std::size_t>(p)];
      const std::size_t plain = side.engineIn->unprotectRtp(packet.data(), inLength[static_cast<std::size_t>(p)]);
      if (plain > 12) {
        const int decoded = opus_decode_float(side.decoder, packet.data() + 12, static_cast<int>(plain - 12),
                                              side.pcm.data(), kFrames, 0);
        benchmark::DoNotOptimize(decoded);
      }
      for (int s = 0; s < kFrames; ++s) total[static_cast<std::size_t>(s)] += side.pcm[static_cast<std::size_t>(s)];
    }
    for (int p = 0; p < panels; ++p) {
      Side& side = sides[static_cast<std::size_t>(p)];
      for (int s = 0; s < kFrames; ++s)
        mix[static_cast<std::size_t>(s)] = total[static_cast<std::size_t>(s)] - side.pcm[static_cast<std::size_t>(s)];
      std::array<std::uint8_t, 1500> packet{};
      rtp(packet.data(), ++side.outSequence, 1000);
      const int bytes = opus_encode_float(side.engineEncoder, mix.data(), kFrames, packet.data() + 12, 1400);
      const std::size_t plainOut = 12 + static_cast<std::size_t>(std::max(bytes, 0));
      benchmark::DoNotOptimize(side.engineOut->protectRtp(packet.data(), plainOut, packet.size()));
    }
    timed += ThreadCpuSeconds() - start;
  }
  for (Side& side : sides) {
    opus_encoder_destroy(side.browserEncoder);
    opus_encoder_destroy(side.engineEncoder);
    opus_decoder_destroy(side.decoder);
  }
  return timed / (static_cast<double>(panels) * seconds);
}

void Floor(benchmark::State& state) {
  const int panels = static_cast<int>(state.range(0));
  PinThisThread({AllowedCpus().front()});
  double perPanel = 0;
  for (auto _ : state) perPanel = FloorCpuPerPanelSecond(panels, 5);
  state.counters["floor_cpu_percent_per_panel"] = perPanel * 100;
}
BENCHMARK(Floor)->Arg(16)->Arg(32)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- the panels

// One browser: its peer, its codec state and what it heard in the window.
struct Browser {
  int index = 0;
  std::unique_ptr<webrtc_test::ScriptedPeer> peer;
  std::string engineUfrag, enginePwd;
  OpusDecoder* decoder = nullptr;
  std::uint16_t sequence = 0;
  std::vector<std::vector<std::uint8_t>> said;  // a second of its tone, encoded
  std::size_t saidNext = 0;
  std::vector<float> heard;
  std::uint64_t received = 0, lost = 0;
  int lastSequence = -1;
  std::int64_t lastCheckTick = 0;
  steady_clock::time_point lastCheckAt = steady_clock::now();
};

std::string SdpValue(const std::string& sdp, const std::string& key) {
  const auto at = sdp.find(key);
  if (at == std::string::npos) return {};
  const auto end = sdp.find_first_of("\r\n", at);
  return sdp.substr(at + key.size(), end - at - key.size());
}

// A panel websocket accepted by the service and bound to user, as POST "/connect" binds it.
std::optional<orvex::testing::FakePanel> SignedInPanel(WebAudioService& service, const std::string& user) {
  orvex::http::Request upgrade;
  upgrade.remoteAddress = "127.0.0.1";
  upgrade.localAddress = "127.0.0.1";
  orvex::testing::FakePanel panel;
  panel.wire = std::make_shared<orvex::testing::FakeWebSocket>("127.0.0.1");
  panel.socket = std::make_shared<BrowserSocket>(upgrade, panel.wire);
  service.acceptSocket(panel.socket);
  const auto sent = panel.wire->take();
  if (sent.empty()) return std::nullopt;
  const std::string token = nlohmann::json::parse(sent.front()).value("token", "");
  panel.id = service.connectionIdOfToken(token).value_or(0);
  if (panel.id == 0 || service.bindConnection(token, user, 7, std::nullopt, "tag-" + user, "browser", {}) != 0)
    return std::nullopt;
  panel.wire->take();
  return panel;
}

// The first frame of the type among what the fake socket has sent, waiting up to 10 s.
std::optional<nlohmann::json> WaitFrame(orvex::testing::FakeWebSocket& wire, const std::string& type) {
  const auto deadline = steady_clock::now() + seconds(10);
  std::size_t seen = 0;
  while (steady_clock::now() < deadline) {
    const auto sent = wire.sent();
    for (; seen < sent.size(); ++seen) {
      const auto frame = nlohmann::json::parse(sent[seen], nullptr, false);
      if (frame.is_object() && frame.value("type", "") == type) return frame;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return std::nullopt;
}

// One received datagram of a browser: RTP of the listen stream decoded into
// what it heard while recording.
void Hear(Browser& browser, std::vector<std::uint8_t>& datagram, bool recording, std::vector<float>& scratch) {
  if (datagram.size() < 12 || datagram[0] < 128 || datagram[0] > 191) return;  // STUN, DTLS
  if (datagram[1] >= 192 && datagram[1] <= 223) return;                        // RTCP
  const std::size_t plain = browser.peer->unprotect(datagram);
  if (plain < 12) return;
  std::size_t header = 12 + 4 * (datagram[0] & 0x0F);
  if ((datagram[0] & 0x10) && header + 4 <= plain)
    header += 4 + 4 * ((std::size_t{datagram[header + 2]} << 8) | datagram[header + 3]);
  if (header >= plain) return;
  const int sequence = (datagram[2] << 8) | datagram[3];
  if (recording) {
    ++browser.received;
    if (browser.lastSequence >= 0)
      browser.lost += static_cast<std::uint16_t>(sequence - browser.lastSequence - 1);
  }
  browser.lastSequence = sequence;
  const int frames = opus_decode_float(browser.decoder, datagram.data() + header, static_cast<int>(plain - header),
                                       scratch.data(), static_cast<int>(scratch.size()), 0);
  if (recording && frames > 0) browser.heard.insert(browser.heard.end(), scratch.begin(), scratch.begin() + frames);
}

// The client threads' shared clock: ticks of 20 ms from the start.
struct Clients {
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> windowStart{-1}, windowEnd{-1};  // ticks; recording in [start, end)
  steady_clock::time_point zero;
  std::atomic<double> windowCpu{0};
  std::atomic<long> windowSwitches{0};
  std::atomic<std::uint64_t> lateTicks{0};  // ticks a client thread began after they were due
};

void ClientLoop(Clients& clients, std::vector<Browser*> browsers, std::vector<int> cpus) {
  PinThisThread(cpus);
  std::vector<float> scratch(5760);
  std::vector<pollfd> waits;
  for (Browser* browser : browsers) waits.push_back({browser->peer->fd(), POLLIN, 0});
  std::vector<std::uint8_t> datagram(2048);
  rusage started{};
  bool measuring = false, measured = false;
  const auto measure = [&](bool end) {
    rusage now{};
    getrusage(RUSAGE_THREAD, &now);
    if (!end) {
      started = now;
      measuring = true;
      return;
    }
    clients.windowCpu.fetch_add(CpuSeconds(now) - CpuSeconds(started));
    clients.windowSwitches += (now.ru_nvcsw + now.ru_nivcsw) - (started.ru_nvcsw + started.ru_nivcsw);
    measured = true;
  };
  std::int64_t tick = 0;
  while (!clients.stop.load()) {
    const std::int64_t windowStart = clients.windowStart.load(), windowEnd = clients.windowEnd.load();
    const bool recording = windowStart >= 0 && tick >= windowStart && tick < windowEnd;
    // The thread's own CPU over the window, however late its ticks run.
    if (!measuring && recording) measure(false);
    if (measuring && !measured && tick >= windowEnd) measure(true);
    for (Browser* browser : browsers) {
      const auto& payload = browser->said[browser->saidNext++ % browser->said.size()];
      const auto packet = browser->peer->rtp(++browser->sequence, kSsrc, 111, payload);
      browser->peer->send(packet.data(), packet.size());
      // Consent: a check every 2 s keeps the path alive.
      if (tick - browser->lastCheckTick >= 2 * kTicksPerSecond) {
        browser->peer->sendCheck(browser->engineUfrag, browser->enginePwd);
        browser->lastCheckTick = tick;
      }
    }
    ++tick;
    const auto due = clients.zero + microseconds(20000 * tick);
    if (steady_clock::now() >= due) clients.lateTicks.fetch_add(1);
    // At least one pass over the sockets, even for a tick that is already due.
    for (bool first = true; first || steady_clock::now() < due; first = false) {
      const auto left = std::max(nanoseconds(0), duration_cast<nanoseconds>(due - steady_clock::now()));
      const timespec wait{0, static_cast<long>(left.count())};
      if (::ppoll(waits.data(), waits.size(), &wait, nullptr) <= 0) continue;
      for (std::size_t i = 0; i < waits.size(); ++i) {
        if (!(waits[i].revents & POLLIN)) continue;
        for (;;) {
          datagram.resize(2048);
          const ssize_t got = ::recv(waits[i].fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
          if (got <= 0) break;
          datagram.resize(static_cast<std::size_t>(got));
          Hear(*browsers[i], datagram, recording, scratch);
        }
      }
    }
  }
  if (measuring && !measured) measure(true);
}

constexpr int kLevelBlock = kRate / 10;  // 100 ms: 10 Hz bins, the tones 45 Hz apart

// dB of full scale of the tone at hz in one Hann-windowed block (Goertzel).
double BlockToneDb(const float* windowed, double hz) {
  const double coefficient = 2 * std::cos(2 * std::numbers::pi * hz / kRate);
  double s1 = 0, s2 = 0;
  for (int i = 0; i < kLevelBlock; ++i) {
    const double s0 = windowed[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  // The Hann window halves a tone's amplitude.
  return 20 * std::log10(4 * std::sqrt(std::max(0.0, power)) / kLevelBlock + 1e-12);
}

// Per tone, its level in every 100 ms block of what one browser heard.
std::vector<std::vector<double>> BlockLevels(const std::vector<float>& heard, int tones, double shift = 0) {
  std::vector<float> window(kLevelBlock), windowed(kLevelBlock);
  for (int i = 0; i < kLevelBlock; ++i)
    window[static_cast<std::size_t>(i)] =
        static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / kLevelBlock));
  std::vector<std::vector<double>> levels(static_cast<std::size_t>(tones));
  for (std::size_t at = 0; at + kLevelBlock <= heard.size(); at += kLevelBlock) {
    for (int i = 0; i < kLevelBlock; ++i)
      windowed[static_cast<std::size_t>(i)] = heard[at + static_cast<std::size_t>(i)] * window[static_cast<std::size_t>(i)];
    for (int tone = 0; tone < tones; ++tone)
      levels[static_cast<std::size_t>(tone)].push_back(BlockToneDb(windowed.data(), ToneHz(tone) + shift));
  }
  return levels;
}

double Median(std::vector<double> values) {
  if (values.empty()) return -200;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

void Panels(benchmark::State& state) {
  const int panels = static_cast<int>(state.range(0));
  const std::vector<int> allowed = AllowedCpus();
  const std::vector<int> engineCpu{allowed.front()};
  const std::vector<int> clientCpus =
      allowed.size() > 1 ? std::vector<int>(allowed.begin() + 1, allowed.end()) : engineCpu;
  const char* secondsText = std::getenv("PANEL_BENCH_SECONDS");
  const int windowSeconds = secondsText ? std::max(1, std::atoi(secondsText)) : 10;
  // This thread and every engine thread it starts run on the engine's CPU.
  PinThisThread(engineCpu);
  const double floor = FloorCpuPerPanelSecond(panels, 3);

  for (auto _ : state) {
    auto web = orvex::WebPanelConfigData::defaults();
    web.audio_profile.packet_time_ms = 20;  // the browsers' own packet time
    auto core = orvex::testing::MakePanelCore(web);
    if (!core.lines->AddPartyLine(PartyLineConfig(1, "Line", "", {}), {})) {
      state.SkipWithError("no party line");
      return;
    }
    auto service = std::make_shared<WebAudioService>(*core.configs, core.outbound, core.channels, core.lines, nullptr);
    const int port = core.configs->webPanel.read()->data.webrtc_udp_port;
    std::vector<orvex::testing::FakePanel> fakes;
    std::vector<std::unique_ptr<Browser>> browsers;
    const auto setUpStarted = steady_clock::now();
    for (int p = 0; p < panels; ++p) {
      // The browsers already up keep their consent while the others connect.
      for (const auto& up : browsers)
        if (steady_clock::now() - up->lastCheckAt > seconds(2)) {
          up->peer->sendCheck(up->engineUfrag, up->enginePwd);
          up->lastCheckAt = steady_clock::now();
        }
      auto signedIn = SignedInPanel(*service, "user" + std::to_string(p));
      if (!signedIn) {
        state.SkipWithError("a panel could not sign in");
        return;
      }
      auto& fake = *signedIn;
      auto browser = std::make_unique<Browser>();
      browser->index = p;
      browser->peer = std::make_unique<webrtc_test::ScriptedPeer>(port);
      const nlohmann::json offer{
          {"type", "offer"},
          {"sdp", webrtc_test::ChromiumAudioOffer(browser->peer->ufrag, browser->peer->pwd, browser->peer->fingerprint())}};
      service->onMessage(fake.id, offer.dump());
      const auto answer = WaitFrame(*fake.wire, "answer");
      if (!answer) {
        state.SkipWithError(("panel " + std::to_string(p) + " got no answer").c_str());
        return;
      }
      const std::string sdp = answer->at("sdp");
      browser->engineUfrag = SdpValue(sdp, "a=ice-ufrag:");
      browser->enginePwd = SdpValue(sdp, "a=ice-pwd:");
      if (browser->peer->check(browser->engineUfrag, browser->enginePwd) != orvex::rtc::stun::kBindingSuccess ||
          browser->peer->handshake(SdpValue(sdp, "a=fingerprint:sha-256 ")) !=
              orvex::rtc::DtlsTransport::State::Connected ||
          !WaitFrame(*fake.wire, "orvex.connection_ready")) {
        state.SkipWithError(("panel " + std::to_string(p) + " did not connect").c_str());
        return;
      }
      for (const char* join : {"orvex.join_party_line_talk", "orvex.join_party_line_listen"})
        service->onMessage(fake.id, nlohmann::json{{"type", join}, {"id", 1}}.dump());
      // A second of the tone, encoded once: its frequency is a whole number
      // of hertz, so the second repeats seamlessly. The second second is
      // kept, encoded from the state the first one left.
      OpusEncoder* encoder = MakeEncoder();
      std::vector<float> pcm(kFrames);
      for (int t = 0; t < 2 * kTicksPerSecond; ++t) {
        Tone(ToneHz(p), static_cast<std::uint64_t>(t) * kFrames, pcm.data());
        std::vector<std::uint8_t> payload(1500);
        payload.resize(static_cast<std::size_t>(
            std::max(1, opus_encode_float(encoder, pcm.data(), kFrames, payload.data(), 1500))));
        if (t >= kTicksPerSecond) browser->said.push_back(std::move(payload));
      }
      opus_encoder_destroy(encoder);
      int error = 0;
      browser->decoder = opus_decoder_create(kRate, 1, &error);
      browser->heard.reserve(static_cast<std::size_t>(windowSeconds + 1) * kRate);
      fakes.push_back(std::move(*signedIn));
      browsers.push_back(std::move(browser));
    }

    state.counters["set_up_seconds"] = duration<double>(steady_clock::now() - setUpStarted).count();
    Clients clients;
    clients.zero = steady_clock::now();
    const std::size_t threads = std::min<std::size_t>(clientCpus.size(), 4);
    std::vector<std::thread> running;
    for (std::size_t t = 0; t < threads; ++t) {
      std::vector<Browser*> mine;
      for (std::size_t b = t; b < browsers.size(); b += threads) mine.push_back(browsers[b].get());
      running.emplace_back(ClientLoop, std::ref(clients), mine, clientCpus);
    }
    // Two seconds to settle, then the window.
    const std::int64_t startTick = 2 * kTicksPerSecond, endTick = startTick + windowSeconds * kTicksPerSecond;
    clients.windowEnd = endTick;
    clients.windowStart = startTick;
    std::this_thread::sleep_until(clients.zero + microseconds(20000 * startTick));
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_until(clients.zero + microseconds(20000 * endTick));
    getrusage(RUSAGE_SELF, &after);
    std::this_thread::sleep_for(milliseconds(100));
    clients.stop = true;
    for (auto& thread : running) thread.join();

    const double engineCpu = CpuSeconds(after) - CpuSeconds(before) - clients.windowCpu.load();
    const long switches = (after.ru_nvcsw + after.ru_nivcsw) - (before.ru_nvcsw + before.ru_nivcsw) -
                          clients.windowSwitches.load();
    // What each browser heard: packets, dropouts and the others' tones.
    std::uint64_t lost = 0, dropouts = 0, short_ = 0, late = 0, early = 0;
    for (const auto& fake : fakes)
      if (const auto connection = service->connection(fake.id); connection && connection->decoder &&
                                                                  connection->decoder->receiver) {
        late += connection->decoder->receiver->latePackets.load();
        early += connection->decoder->receiver->earlyPackets.load();
      }
    // Per pair, the talker's median level over the listener's 100 ms blocks
    // and the blocks in which the talker was missing (6 dB under that).
    std::vector<double> pairs, own, between;
    std::uint64_t gaps = 0;
    for (const auto& browser : browsers) {
      lost += browser->lost;
      const auto& heard = browser->heard;
      if (heard.size() + 2 * kFrames < static_cast<std::size_t>(windowSeconds) * kRate) ++short_;
      for (std::size_t at = 0; at + kBlock <= heard.size(); at += kBlock) {
        double power = 0;
        for (std::size_t s = at; s < at + kBlock; ++s) power += heard[s] * heard[s];
        // The others' tones make at least -39 dBFS RMS together; a block 20 dB under it is a dropout.
        if (std::sqrt(power / kBlock) < kToneAmplitude * 0.707 * 0.1) ++dropouts;
      }
      const auto levels = BlockLevels(heard, panels);
      // Halfway to the next tone, where no panel talks: the codec's own noise.
      between.push_back(Median(BlockLevels(heard, panels, 22.5)[static_cast<std::size_t>(browser->index)]));
      for (int p = 0; p < panels; ++p) {
        const double level = Median(levels[static_cast<std::size_t>(p)]);
        if (p == browser->index) {
          own.push_back(level);
          continue;
        }
        pairs.push_back(level);
        gaps += static_cast<std::uint64_t>(std::count_if(levels[static_cast<std::size_t>(p)].begin(),
                                                         levels[static_cast<std::size_t>(p)].end(),
                                                         [level](double db) { return db < level - 6; }));
      }
    }
    const double median = Median(pairs);
    const auto off = std::count_if(pairs.begin(), pairs.end(), [median](double db) { return std::fabs(db - median) > 3; });
    const double perPanel = engineCpu / windowSeconds / panels;
    state.counters["cpu_percent"] = engineCpu / windowSeconds * 100;
    state.counters["cpu_percent_per_panel"] = perPanel * 100;
    state.counters["floor_cpu_percent_per_panel"] = floor * 100;
    state.counters["per_panel_over_floor"] = perPanel / floor;
    state.counters["switches_per_panel_second"] = static_cast<double>(switches) / windowSeconds / panels;
    state.counters["lost_packets"] = static_cast<double>(lost);
    state.counters["dropouts"] = static_cast<double>(dropouts);
    state.counters["short_panels"] = static_cast<double>(short_);
    state.counters["tone_db_median"] = median;
    state.counters["tones_off"] = static_cast<double>(off);
    state.counters["talker_gaps"] = static_cast<double>(gaps);
    state.counters["own_voice_db"] = own.empty() ? -200 : *std::max_element(own.begin(), own.end()) - median;
    state.counters["between_db"] = between.empty() ? -200 : *std::max_element(between.begin(), between.end()) - median;
    state.counters["late_drops"] = static_cast<double>(late);
    state.counters["client_cpu_percent"] = clients.windowCpu.load() / windowSeconds / static_cast<double>(threads) * 100;
    state.counters["client_late_ticks"] = static_cast<double>(clients.lateTicks.load());
    state.counters["early_drops"] = static_cast<double>(early);
    state.SetIterationTime(windowSeconds);

    for (auto& browser : browsers) {
      opus_decoder_destroy(browser->decoder);
    }
    service.reset();
  }
}
BENCHMARK(Panels)->Arg(16)->Arg(32)->Arg(48)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
