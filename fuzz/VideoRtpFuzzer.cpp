// The RTP video depacketizer of every payload format and the bitstream
// readers that look into received pictures. The first byte picks the codec;
// the rest is a run of packets, each behind a 2-byte length. None may crash,
// hang or read past its input, and every completed picture is well-formed
// for its codec.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "video/core/AnnexB.h"
#include "video/core/Av1Bitstream.h"
#include "video/core/VideoDepacketizer.h"
#include "video/core/VpxBitstream.h"

namespace {

// Small bounds keep the search fast; the bound itself is part of what is tested.
constexpr std::size_t kMaxFuzzPictureBytes = 1 << 16;

void ReadBitstream(const std::uint8_t* data, std::size_t size) {
  for (const auto& nal : orvex::video::SplitAnnexB(data, size)) {
    if (nal.data < data || nal.data + nal.size > data + size || nal.size == 0) __builtin_trap();
  }
  orvex::video::H264IsKeyframe(data, size);
  orvex::video::H265IsKeyframe(data, size);
  orvex::video::Vp8KeyframeSize(data, size);
  orvex::video::Vp9KeyframeSize(data, size);
  orvex::video::Vp9LargestDeclaredSize(data, size);
  orvex::video::Vp9IsKeyframe(data, size);
  orvex::video::Vp9KeyframeColour(data, size);
  std::vector<orvex::video::Av1Obu> obus;
  orvex::video::ParseAv1Obus(data, size, obus);
  for (const auto& obu : obus) {
    if (obu.payload < data || obu.payload + obu.size > data + size) __builtin_trap();
  }
  orvex::video::Av1KeyframeSize(data, size);
  orvex::video::Av1KeyframeColour(data, size);
  orvex::video::Av1CodecConfiguration(data, size);
  const auto stripped = orvex::video::Av1StripTemporalDelimiters(data, size);
  if (stripped.size() > size + size / 2 * 9 + 16) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  ReadBitstream(data + 1, size - 1);
  orvex::video::Format format;
  format.width = 64;
  format.height = 16;
  format.sampling = orvex::video::Sampling::kYCbCr422;
  format.bit_depth = 10;
  const auto codec = static_cast<orvex::video::Codec>(data[0] % 9);
  orvex::video::VideoDepacketizer depacketizer(codec, format, kMaxFuzzPictureBytes);
  std::size_t at = 1;
  while (at + 2 <= size) {
    const std::size_t n = std::min<std::size_t>((data[at] << 8) | data[at + 1], size - at - 2);
    at += 2;
    orvex::video::EncodedPicture picture;
    // A packet that fills a gap can complete the pictures that waited for it.
    for (bool got = depacketizer.Push(data + at, n, picture); got; got = depacketizer.Next(picture)) {
      if (picture.codec != codec) __builtin_trap();
      if (codec != orvex::video::Codec::kSt2110Raw && picture.data.size() > kMaxFuzzPictureBytes + 64) __builtin_trap();
      ReadBitstream(picture.data.data(), picture.data.size());
    }
    at += n;
  }
  return 0;
}
