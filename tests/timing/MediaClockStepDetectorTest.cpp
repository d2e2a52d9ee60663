// Telling a step of a leg's timeline from jitter: lags of 1 ms (or 20 ms)
// packets on injected arrival times, with steps back and forward, across the
// 32-bit wrap, and the scatter of a real path (jitter, one late packet, a
// stall released in a burst, a sender's drift) that must not make one.

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <functional>
#include <vector>

#include "timing/MediaClockStepDetector.h"

namespace media_clock_step_detector_test {

using orvex::MediaClockStepDetector;

constexpr std::uint32_t kRate = 48000;
constexpr std::int64_t kMs = 1'000'000;

TEST(MediaClockStepDetector, AStepIsConfirmedOnceAfterFiftyMillisecondsAndJitterNever) {
  struct Case {
    const char* name;
    std::int64_t packet_ms;
    std::uint32_t start_lag;  // ticks
    // Extra lag in ticks of the packet sent at t ms; arrival delay in ms (a
    // stall holds packets back and releases them at once).
    std::function<std::int32_t(std::int64_t)> step;
    std::function<std::int64_t(std::int64_t)> delay;
    std::vector<std::int32_t> steps;  // confirmed, in order
    std::int64_t first_after_ms;      // the first confirmed this long after 3 s
    std::int32_t over_ticks = 0;      // a step may be taken for this much more
  };
  std::uint32_t seed = 7;
  const auto jitter = [&seed](std::int64_t) -> std::int64_t {
    seed = seed * 1'103'515'245u + 12'345u;
    return (seed >> 16) % 4;
  };
  const auto none = [](std::int64_t) -> std::int32_t { return 0; };
  const auto on_time = [](std::int64_t) -> std::int64_t { return 0; };
  const auto at3s = [](std::int32_t ticks) {
    return [ticks](std::int64_t t) -> std::int32_t { return t >= 3'000 ? ticks : 0; };
  };
  const Case cases[] = {
      {"20 ms back", 1, 96'000, at3s(960), on_time, {960}, 50},
      {"900 ms back", 1, 96'000, at3s(43'200), on_time, {43'200}, 50},
      {"20 ms forward", 1, 96'000, at3s(-960), on_time, {-960}, 50},
      {"900 ms forward", 1, 96'000, at3s(-43'200), on_time, {-43'200}, 50},
      {"100 ms back across the wrap", 1, 0xFFFFFF00u, at3s(4'800), on_time, {4'800}, 50},
      {"100 ms forward across the wrap", 1, 0x00000100u, at3s(-4'800), on_time, {-4'800}, 50},
      {"20 ms packets, 100 ms back", 20, 96'000, at3s(4'800), on_time, {4'800}, 80},
      {"a step, and one back a second later", 1, 96'000,
       [](std::int64_t t) -> std::int32_t { return t >= 4'000 ? 0 : t >= 3'000 ? 2'400 : 0; }, on_time,
       {2'400, -2'400}, 50},
      {"with 3 ms of jitter, 100 ms back", 1, 96'000, at3s(4'800), jitter, {4'800}, 50, 3 * 48},
      {"3 ms, within the jitter", 1, 96'000, at3s(144), on_time, {}, 0},
      {"2 s, beyond the largest step", 1, 96'000, at3s(96'000), on_time, {}, 0},
      {"3 ms of jitter", 1, 96'000, none, jitter, {}, 0},
      {"one packet 300 ms late", 1, 96'000, none, [](std::int64_t t) -> std::int64_t { return t == 3'000 ? 300 : 0; },
       {}, 0},
      {"a 40 ms stall released at once", 1, 96'000, none,
       [](std::int64_t t) -> std::int64_t { return t >= 3'000 && t < 3'040 ? 3'040 - t : 0; }, {}, 0},
      {"a 400 ms stall released at once", 1, 96'000, none,
       [](std::int64_t t) -> std::int64_t { return t >= 3'000 && t < 3'400 ? 3'400 - t : 0; }, {}, 0},
      {"a sender 1000 ppm slow", 1, 96'000,
       [](std::int64_t t) -> std::int32_t { return static_cast<std::int32_t>(t * 48 / 1'000); }, on_time, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaClockStepDetector detector(kRate);
    struct Arrival {
      std::int64_t at_ms;
      std::uint32_t lag;
    };
    std::vector<Arrival> arrivals;
    for (std::int64_t t = 0; t < 10'000; t += c.packet_ms) {
      const std::int64_t delay = c.delay(t);
      arrivals.push_back({t + delay, c.start_lag + static_cast<std::uint32_t>(c.step(t)) +
                                         static_cast<std::uint32_t>(delay * 48)});
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Arrival& a, const Arrival& b) { return a.at_ms < b.at_ms; });
    std::vector<std::int32_t> steps;
    std::int64_t first_at = -1;
    for (const Arrival& a : arrivals) {
      const auto step = detector.observe(1'000'000 * kMs + a.at_ms * kMs, a.lag);
      if (!step) continue;
      if (steps.empty()) first_at = a.at_ms;
      steps.push_back(step->ticks);
    }
    // The run's lowest lag is the step's size: with jitter, a step back is
    // never taken for less than it is.
    ASSERT_EQ(steps.size(), c.steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      EXPECT_GE(steps[i], c.steps[i]) << i;
      EXPECT_LE(steps[i], c.steps[i] + c.over_ticks) << i;
    }
    if (!c.steps.empty()) {
      EXPECT_NEAR(static_cast<double>(first_at - 3'000), static_cast<double>(c.first_after_ms), 4.0);
    }
  }
}

}  // namespace media_clock_step_detector_test
