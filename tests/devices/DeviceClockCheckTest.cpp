// The device clock check against simulated devices: callbacks that come one
// per block, in bursts, late by a jitter, from a clock that runs fast or slow,
// with a stall or a playout delay change; the media clock starts just before
// its 32-bit wrap.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "devices/DeviceClockCheck.h"

namespace {

using Action = DeviceClockCheck::Action;
using Side = DeviceClockCheck::Side;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kBlock = 48;
constexpr std::uint32_t kInterval = 1000;  // the engine's default audio_drift_packets
constexpr std::uint32_t kClockStart = 0xFFFF0000u;

struct Device {
  std::string name;
  Side side = Side::kReader;
  double ppm = 0;               // the device's clock against the media clock
  std::uint32_t burst = 1;      // blocks per callback burst
  double jitter_ms = 0;         // each callback late by up to this
  double seconds = 120;
  double stall_at_s = -1;       // the device stops for stall_ms once
  double stall_ms = 0;
  std::map<double, std::uint32_t> delays_ms = {{0, 18}};  // the playout delay from a time on
  std::uint32_t min_tolerance = 0;
};

struct Outcome {
  std::map<Action, int> actions;
  std::int64_t slipped = 0;      // frames slipped, in all
  std::int32_t largest_move = 0; // the largest single move after the lock
  std::int32_t ahead_most = -1'000'000'000;   // a reader's offset at most, after the lock
  std::int32_t behind_most = 1'000'000'000;   // a writer's offset at least, after the lock
  std::vector<std::int32_t> delay_moves;
  std::int32_t final_offset_from_reference = 0;
  std::int32_t spread = 0;
};

Outcome Simulate(const Device& d) {
  double now_s = 0;
  DeviceClockCheck check(kRate, kInterval, d.side, [&]() -> std::optional<std::uint32_t> {
    return kClockStart + static_cast<std::uint32_t>(std::llround(now_s * kRate));
  });
  check.Restart();
  Outcome out;
  const double period = kBlock / (kRate * (1.0 + d.ppm * 1e-6));
  std::uint32_t position = 0;
  std::uint32_t seed = 12345;
  bool locked_once = false;
  double stall = 0;
  const auto blocks = static_cast<std::uint64_t>(d.seconds / period);
  std::vector<std::int32_t> recent;
  for (std::uint64_t i = 0; i < blocks; ++i) {
    // A reader's burst is pulled at its start, a writer's is delivered once captured.
    const std::uint64_t group = i / d.burst;
    double at = static_cast<double>(group * d.burst) * period;
    if (d.side == Side::kWriter) at += d.burst * period;
    if (d.stall_at_s >= 0 && at >= d.stall_at_s) stall = d.stall_ms / 1000.0;
    seed = seed * 1664525u + 1013904223u;
    const double late = d.jitter_ms / 1000.0 * static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
    now_s = std::max(now_s, at + stall + late);
    const std::uint32_t delay = std::prev(d.delays_ms.upper_bound(now_s))->second;
    const std::uint32_t lead = d.side == Side::kReader ? delay * kRate / 1000 + kBlock : 0;
    const auto step = check.Check(position, lead, kBlock, d.min_tolerance);
    ++out.actions[step.action];
    if (step.action == Action::kSlip) out.slipped += step.moved;
    if (step.action == Action::kDelay) out.delay_moves.push_back(step.moved);
    if (locked_once && step.action != Action::kDelay && step.action != Action::kDrift) {
      out.largest_move = std::max(out.largest_move, std::abs(step.moved));
    }
    if (step.action == Action::kLock) locked_once = true;
    position = step.position;
    if (check.locked()) {
      const std::uint32_t expected = kClockStart + static_cast<std::uint32_t>(std::llround(now_s * kRate)) - lead;
      const auto offset = static_cast<std::int32_t>(position - expected);
      out.ahead_most = std::max(out.ahead_most, offset);
      out.behind_most = std::min(out.behind_most, offset);
      recent.push_back(offset - check.reference());
      if (recent.size() > 2000) recent.erase(recent.begin(), recent.begin() + 1000);
    }
    position += kBlock;
  }
  out.spread = check.spread();
  if (!recent.empty()) {
    std::nth_element(recent.begin(), recent.begin() + recent.size() / 2, recent.end());
    out.final_offset_from_reference = recent[recent.size() / 2];
  }
  return out;
}

struct Row {
  Device device;
  int resyncs;              // placements past the hard limit
  int drifts_least, drifts_most;
  std::int64_t slipped_least, slipped_most;
};

// 200 ppm is 9.6 frames a second at 48 kHz: 1152 frames in the two minutes.
TEST(DeviceClockCheckTest, ResynchronisesOnlyWhatReallyDrifts) {
  const std::vector<Row> rows = {
      {{"steady reader"}, 0, 0, 0, 0, 0},
      {{"steady reader, callbacks late by up to 2 ms", Side::kReader, 0, 1, 2.0}, 0, 0, 0, 0, 0},
      {{"bursty reader: 8 blocks at once, then a pause", Side::kReader, 0, 8}, 0, 0, 0, 0, 0},
      {{"bursty reader: 20 blocks at once, late by up to 3 ms", Side::kReader, 0, 20, 3.0}, 0, 0, 0, 0, 0},
      {{"reader 200 ppm fast", Side::kReader, 200}, 0, 8, 13, -1250, -1000},
      {{"reader 200 ppm slow", Side::kReader, -200}, 0, 8, 13, 1000, 1250},
      // A burstier device is given more room: a tolerance of half its spread.
      {{"bursty reader 200 ppm fast", Side::kReader, 200, 8, 1.0}, 0, 4, 7, -1250, -950},
      {{"reader 200 ppm fast, 20 ms threshold", Side::kReader, 200, 1, 0, 120, -1, 0, {{0, 18}}, 960}, 0, 1, 1,
       -1100, -900},
      {{"steady writer", Side::kWriter}, 0, 0, 0, 0, 0},
      {{"bursty writer: 8 blocks at once", Side::kWriter, 0, 8, 1.0}, 0, 0, 0, 0, 0},
      {{"writer 200 ppm fast", Side::kWriter, 200}, 0, 8, 13, -1250, -1000},
      {{"writer 200 ppm slow", Side::kWriter, -200}, 0, 8, 13, 1000, 1250},
      {{"reader with a 2 s stall at its start", Side::kReader, 0, 1, 0, 60, 0.0002, 2000}, 0, 0, 0, 0, 0},
      {{"writer stalled 500 ms after a minute", Side::kWriter, 0, 1, 0, 120, 60, 500}, 1, 0, 0, 0, 0},
      {{"playout delay 18, then 40, then 10 ms", Side::kReader, 0, 4, 1.0, 90, -1, 0, {{0, 18}, {30, 40}, {60, 10}}},
       0, 0, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.device.name);
    Outcome out = Simulate(row.device);
    EXPECT_EQ(out.actions[Action::kResync], row.resyncs);
    EXPECT_EQ(out.actions[Action::kLock], 1 + row.resyncs);
    EXPECT_GE(out.actions[Action::kDrift], row.drifts_least);
    EXPECT_LE(out.actions[Action::kDrift], row.drifts_most);
    EXPECT_GE(out.slipped, row.slipped_least);
    EXPECT_LE(out.slipped, row.slipped_most);
    if (row.resyncs == 0) {
      // Corrections move the position a frame at a time, never in a jump.
      EXPECT_LE(out.largest_move, 1);
      // The burst stays inside the playout delay: a reader never ahead of
      // the expected point, a writer never behind it, by more than the drift
      // let through before it is corrected.
      const std::int32_t allowed = std::max<std::int32_t>({2 * kBlock, static_cast<std::int32_t>(row.device.min_tolerance),
                                                           out.spread / 2}) +
                                   kBlock;
      if (row.device.side == Side::kReader) {
        EXPECT_LE(out.ahead_most, row.device.ppm == 0 ? 0 : allowed);
      } else {
        EXPECT_GE(out.behind_most, row.device.ppm == 0 ? 0 : -allowed);
      }
      // And the device ends where it locked, give or take the tolerance.
      EXPECT_LE(std::abs(out.final_offset_from_reference), allowed);
    }
  }
}

TEST(DeviceClockCheckTest, APlayoutDelayChangeMovesTheReadPointByTheChangeAtOnce) {
  Device d{"delay changes", Side::kReader, 0, 1, 0, 90, -1, 0, {{0, 18}, {30, 40}, {60, 10}}};
  Outcome out = Simulate(d);
  ASSERT_EQ(out.delay_moves.size(), 2u);
  EXPECT_EQ(out.delay_moves[0], -(40 - 18) * 48);
  EXPECT_EQ(out.delay_moves[1], (40 - 10) * 48);
  EXPECT_EQ(out.actions[Action::kResync], 0);
  EXPECT_EQ(out.actions[Action::kDrift], 0);
}

TEST(DeviceClockCheckTest, WaitsForTheClockAndPlacesAgainAfterARestart) {
  std::optional<std::uint32_t> now;
  DeviceClockCheck check(kRate, kInterval, Side::kWriter, [&] { return now; });
  EXPECT_EQ(check.Check(5, 0, kBlock, 0).action, Action::kNone);
  now = 1000;
  const auto first = check.Check(53, 0, kBlock, 0);
  EXPECT_EQ(first.action, Action::kSettle);
  EXPECT_EQ(first.position, 1000u);
  check.Restart();
  now = 5000;
  const auto again = check.Check(1048, 0, kBlock, 0);
  EXPECT_EQ(again.action, Action::kSettle);
  EXPECT_EQ(again.position, 5000u);
}

}  // namespace
