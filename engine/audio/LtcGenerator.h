#pragma once

// Writes linear timecode as a two-level biphase-mark square wave, continuing
// from a Continuation: every bit boundary flips the level, a one bit flips it
// in the middle too; after bit 79 the next frame (Next timecode) follows.

#include <cstddef>

#include "audio/LtcTimecode.h"

namespace orvex::ltc {

class LtcGenerator {
 public:
  explicit LtcGenerator(const Continuation& from);

  // Writes count samples, stride floats apart.
  void Generate(float* out, std::size_t count, std::size_t stride);

  const Continuation& state() const { return state_; }

 private:
  Continuation state_;
};

}  // namespace orvex::ltc
