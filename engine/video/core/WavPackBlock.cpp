#include "video/core/WavPackBlock.h"

#include <wavpack/wavpack.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

namespace orvex::wavpack {

namespace {
constexpr std::size_t kBlockHeaderBytes = 32;
}

std::size_t DecodeBlock(const std::uint8_t* data, std::size_t size, unsigned channels, float* out,
                        std::size_t max_frames) {
  if (channels == 0 || data == nullptr || out == nullptr || size < kBlockHeaderBytes) return 0;
  if (std::memcmp(data, "wvpk", 4) != 0) return 0;
  if (size > static_cast<std::size_t>(INT32_MAX) || max_frames == 0) return 0;
  char error[80] = {};
  // The raw decoder only reads the block; the library's prototype is not const.
  WavpackContext* context = WavpackOpenRawDecoder(const_cast<std::uint8_t*>(data), static_cast<std::int32_t>(size),
                                                  nullptr, 0, 0, error, 0, 0);
  if (context == nullptr) return 0;
  if (WavpackGetNumChannels(context) != static_cast<int>(channels)) {
    WavpackCloseFile(context);
    return 0;
  }
  // The library hands the samples back filling the bytes they are stored
  // in, whatever depth the block names (a 20-bit block's samples span 24
  // bits, a 1-bit one's 8), and a float block's as the bits of 32-bit floats:
  // the scale is that of the bytes, and floats are taken as they are.
  const int bytes = WavpackGetBytesPerSample(context);
  const bool floating = (WavpackGetMode(context) & MODE_FLOAT) != 0;
  if (bytes < 1 || bytes > 4 || (floating && bytes != 4)) {
    WavpackCloseFile(context);
    return 0;
  }
  const double scale = 1.0 / (static_cast<double>(std::int64_t{1} << (8 * bytes - 1)) - 1.0);
  std::vector<std::int32_t> samples(max_frames * channels, 0);
  const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(max_frames, UINT32_MAX));
  const std::uint32_t frames = WavpackUnpackSamples(context, samples.data(), limit);
  for (std::size_t i = 0; i < static_cast<std::size_t>(frames) * channels; ++i) {
    if (floating) {
      // A sender's NaN or infinity would poison every mix the channel joins.
      const float value = std::bit_cast<float>(samples[i]);
      out[i] = std::isfinite(value) ? value : 0.0f;
    } else {
      out[i] = static_cast<float>(samples[i] * scale);
    }
  }
  WavpackCloseFile(context);
  return frames;
}

}  // namespace orvex::wavpack
