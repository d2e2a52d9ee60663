/*
 * Wraps one borrowed Opus handle, which must outlive this object. Its calls share the library's
 * state, so they must follow stream order: Recover for a gap comes before Decode of the same
 * packet.
 */
#include "panel/OpusReceiveDecoder.h"

#include <algorithm>
#include <limits>

#include <opus.h>

namespace {

opus_int32 Length(std::size_t length) {
  return static_cast<opus_int32>(std::min<std::size_t>(length, std::numeric_limits<opus_int32>::max()));
}

}  // namespace

int OpusReceiveDecoder::Decode(const std::uint8_t* data, std::size_t length, float* out, int capacity) {
  // The library takes null data as a request to conceal, so an empty packet is refused here.
  if (!handle_ || !data || length == 0) return OPUS_BAD_ARG;
  return opus_decode_float(handle_, data, Length(length), out, capacity, 0);
}

int OpusReceiveDecoder::Conceal(float* out, int frames) {
  if (frames <= 0) return 0;
  int made = 0;
  // For 1000 frames the first pass asks for 960; the 40 left are less than a step and are filled
  // with silence below, as is everything after a library error.
  while (made < frames && handle_) {
    // The library conceals whole 2.5 ms steps; the rest of a step stays silent.
    const int ask = std::min(frames - made, kMaxFramesPerCall) / kStepFrames * kStepFrames;
    if (ask <= 0) break;
    const int result = opus_decode_float(handle_, nullptr, 0, out + made, ask, 0);
    if (result <= 0) break;
    made += std::min(result, frames - made);
  }
  std::fill(out + made, out + frames, 0.0f);
  return frames;
}

void OpusReceiveDecoder::Reset() {
  if (handle_) opus_decoder_ctl(handle_, OPUS_RESET_STATE);
}

int OpusReceiveDecoder::Recover(const std::uint8_t* data, std::size_t length, float* out, int frames) {
  if (frames <= 0) return 0;
  if (handle_ && data && length > 0) {
    const int result = opus_decode_float(handle_, data, Length(length), out, frames, 1);
    if (result > 0) return result;
  }
  return Conceal(out, frames);
}
