#pragma once

// Clean linear timecode for tests: our generator started at the beginning of
// bit 0 of the frame holding `start`, user bits zero.

#include <cstddef>
#include <vector>

#include "audio/LtcGenerator.h"
#include "audio/LtcTimecode.h"

namespace orvex::testing {

inline orvex::ltc::Continuation LtcStart(const orvex::ltc::Timecode& start, orvex::ltc::FrameRate rate,
                                         unsigned sample_rate, float level = 0.5f) {
  orvex::ltc::Continuation c;
  c.timecode = start;
  c.rate = rate;
  c.bits = orvex::ltc::Encode(start, rate, orvex::ltc::Frame{});
  c.bit_period = sample_rate / orvex::ltc::BitsPerSecond(rate);
  c.level = level;
  return c;
}

inline std::vector<float> LtcSignal(const orvex::ltc::Timecode& start, orvex::ltc::FrameRate rate,
                                    unsigned sample_rate, std::size_t samples, float level = 0.5f) {
  orvex::ltc::LtcGenerator generator(LtcStart(start, rate, sample_rate, level));
  std::vector<float> out(samples);
  generator.Generate(out.data(), out.size(), 1);
  return out;
}

}  // namespace orvex::testing
