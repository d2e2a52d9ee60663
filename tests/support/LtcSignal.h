#pragma once

// Clean linear timecode for tests: our generator started at the beginning of
// bit 0 of the frame holding `start`, user bits zero.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/LtcGenerator.h"
#include "audio/LtcTimecode.h"
#include "support/RtpPacket.h"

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

// Packet n of a stream of 24-bit samples in two channels, `frames` frames a
// packet: a steady level on the first, the timecode `ltc` on the second.
inline std::vector<std::uint8_t> TimecodePacket(const std::vector<float>& ltc, int n, std::uint32_t frames) {
  std::vector<std::int32_t> samples;
  for (std::uint32_t f = 0; f < frames; ++f) {
    samples.push_back(2000000);
    samples.push_back(static_cast<std::int32_t>(std::lround(ltc[n * frames + f] * 8388608.0)));
  }
  RtpPacketFields fields;
  fields.sequence = static_cast<std::uint16_t>(n);
  fields.timestamp = static_cast<std::uint32_t>(n * frames);
  return MakeRtpPacket(fields, PcmPayload(samples, 3));
}

}  // namespace orvex::testing
