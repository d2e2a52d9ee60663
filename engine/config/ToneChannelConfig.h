#pragma once

// The stored record of one test tone (section "toneChannels") and what the
// tone channels run from.

#include <algorithm>
#include <cstdint>
#include <string>

#include "config/IConfig.h"

namespace audio_worker {
class ToneChannel;
}

struct ToneChannelConfig : IConfig {
  std::uint32_t session_id = 0;
  std::string stream_name;
  std::int32_t frequency = 1000;     // Hz
  std::int32_t gain = 0;             // dB, -72..+18
  std::int32_t sample_rate = 48000;  // Hz
  std::int32_t shape = 1;            // ToneShape: 1 sine, 2 square, 3 triangle, 4 sawtooth, 0 unknown

  ToneChannelConfig() = default;
  // A stored tone starts all zero: keys it lacks stay 0 (a tone without a
  // rate or frequency does not start). Any value but an object gives that
  // record. Throws std::runtime_error for a key of the wrong JSON type.
  explicit ToneChannelConfig(nlohmann::json value);
  // The gain is limited to -72..+18 dB; the mesh flag is not kept.
  explicit ToneChannelConfig(const audio_worker::ToneChannel& message);

  nlohmann::json get_json_object() const override;
  void ToProto(audio_worker::ToneChannel* message) const;

  // The gain as every reader takes it: clamped to -72..+18 dB.
  std::int32_t clamped_gain() const { return std::clamp(gain, -72, 18); }
  // Why the frequency cannot be made at the sample rate (0 Hz or below, or
  // half of a rate of 8000 Hz or more, or above), or empty: the one rule of
  // every path a tone comes by.
  std::string frequency_problem() const;
  // Why the shape is none of the API's ToneShape values, or empty: a stored or
  // applied tone is judged as the API judges one (a shape of 258 would
  // otherwise play as its low byte, a square wave).
  std::string shape_problem() const;
  // Why the sample rate is outside 8000-384000 Hz, the rates a tone is made
  // at, or empty.
  std::string rate_problem() const;
  // Why this tone cannot start (its rate, its shape, then its frequency), or
  // empty: the tone manager judges what it starts by it, and both
  // whole-configuration calls judge a tone by it before anything changes.
  std::string problem() const;
};
