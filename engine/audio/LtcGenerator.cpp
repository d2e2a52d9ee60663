/*
 * Draws the square wave sample by sample from one running state, so each Generate call picks up
 * phase, polarity and bit where the previous call stopped and the blocks join without a jump.
 */
#include "audio/LtcGenerator.h"

namespace orvex::ltc {

LtcGenerator::LtcGenerator(const Continuation& from) : state_(from) {
  if (state_.bit_index < 0 || state_.bit_index > 79) state_.bit_index = 0;
}

void LtcGenerator::Generate(float* out, std::size_t count, std::size_t stride) {
  if (out == nullptr) return;
  if (stride == 0) stride = 1;
  Continuation& s = state_;
  // A bit shorter than a sample (or no rate at all) cannot be drawn: hold
  // silence rather than spin on transitions.
  if (!(s.bit_period >= 1.0)) {
    for (std::size_t n = 0; n < count; ++n) out[n * stride] = 0.0f;
    return;
  }
  for (std::size_t n = 0; n < count; ++n) {
    s.phase += 1.0;
    for (;;) {
      if (!s.half_done && s.bits[static_cast<std::size_t>(s.bit_index)] == 1 && s.phase >= s.bit_period / 2.0) {
        s.polarity = -s.polarity;
        s.half_done = true;
      } else if (s.phase >= s.bit_period) {
        // Subtracting instead of zeroing keeps the fraction of a sample left over: at 29.97 fps
        // and 48000 Hz a bit lasts 20.02 samples, and dropping the remainder would slow the
        // timecode.
        s.phase -= s.bit_period;
        if (++s.bit_index > 79) {
          s.bit_index = 0;
          s.timecode = Next(s.timecode, s.rate);
          s.bits = Encode(s.timecode, s.rate, s.bits);
        }
        s.polarity = -s.polarity;
        s.half_done = false;
      } else {
        break;
      }
    }
    out[n * stride] = s.level * static_cast<float>(s.polarity);
  }
}

}  // namespace orvex::ltc
