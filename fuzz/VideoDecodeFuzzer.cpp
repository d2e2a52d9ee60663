// The decoders that take video and WavPack bytes from the network: the VC-2
// decoder over a whole data-unit stream, the picture scanner of the RTP VC-2
// payload, and the WavPack block decoder. None may crash, hang or read past
// its input. The first byte picks the scanner's version and the block's
// channel count; the rest is the data.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "video/core/Vc2Decoder.h"
#include "video/core/Vc2Syntax.h"
#include "video/core/WavPackBlock.h"

namespace {
// Pictures beyond this many samples are legal but only slow the search down.
constexpr std::uint64_t kMaxFuzzSamples = 1u << 18;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t selector = data[0];
  ++data;
  --size;

  bool small = true;
  for (const auto& unit : orvex::video::vc2::SplitDataUnits(data, size)) {
    if (unit.parse_code != orvex::video::vc2::kParseSequenceHeader) continue;
    const auto header = orvex::video::vc2::ParseSequenceHeader(unit.payload, unit.payload_size);
    if (header && std::uint64_t{header->frame_width} * header->frame_height > kMaxFuzzSamples) small = false;
  }
  if (small) {
    orvex::video::EncodedPicture picture;
    picture.codec = orvex::video::Codec::kVc2;
    picture.data.assign(data, data + size);
    orvex::video::vc2::Vc2Decoder decoder;
    std::vector<std::shared_ptr<orvex::video::Frame>> frames;
    std::string error;
    const bool decoded = decoder.Decode(picture, frames, error);
    if (decoded != !frames.empty()) __builtin_trap();
  }

  std::string error;
  if (const auto layout = orvex::video::vc2::AnalyzePicture(data, size, selector & 3, error)) {
    // Every slice the scanner found lies inside the payload.
    for (std::size_t i = 0; i < layout->slice_offsets.size(); ++i) {
      if (layout->slice_offsets[i] + layout->slice_sizes[i] > size) __builtin_trap();
    }
  }

  std::vector<float> samples(std::size_t{256} * 8);
  const unsigned channels = 1 + (selector >> 5);
  const std::size_t frames = orvex::wavpack::DecodeBlock(data, size, channels, samples.data(), 256);
  if (frames > 256) __builtin_trap();
  return 0;
}
