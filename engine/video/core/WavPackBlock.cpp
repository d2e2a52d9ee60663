#include "video/core/WavPackBlock.h"

#include <wavpack/wavpack.h>

#include <algorithm>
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
  const int bits = WavpackGetBitsPerSample(context);
  const double scale = bits > 0 ? 1.0 / (static_cast<double>(std::int64_t{1} << (bits - 1)) - 1.0) : 0.0;
  std::vector<std::int32_t> samples(max_frames * channels, 0);
  const auto limit = static_cast<std::uint32_t>(std::min<std::size_t>(max_frames, UINT32_MAX));
  const std::uint32_t frames = WavpackUnpackSamples(context, samples.data(), limit);
  for (std::size_t i = 0; i < static_cast<std::size_t>(frames) * channels; ++i) {
    out[i] = static_cast<float>(samples[i] * scale);
  }
  WavpackCloseFile(context);
  return frames;
}

}  // namespace orvex::wavpack
