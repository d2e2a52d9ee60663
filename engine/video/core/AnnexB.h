#pragma once

// H.264 and H.265 access units in Annex B form (NAL units behind 00 00 01 or
// 00 00 00 01 start codes): splitting them into NAL units and telling a
// picture that decodes on its own. Shared by the RTP payloads and the video
// file and recording code.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvex::video {

struct NalView {
  const std::uint8_t* data = nullptr;  // into the caller's bytes
  std::size_t size = 0;
};

// The NAL units after the first start code; the zeros in front of a start
// code belong to none, the last unit runs to the end. Empty and all-zero
// units are left out; bytes without a start code give nothing.
std::vector<NalView> SplitAnnexB(const std::uint8_t* data, std::size_t size);
// The same into the caller's list, emptied first (its capacity is reused).
void SplitAnnexB(const std::uint8_t* data, std::size_t size, std::vector<NalView>& units);
// Some NAL unit is an IDR slice (type 5). These two allocate nothing.
bool H264IsKeyframe(const std::uint8_t* data, std::size_t size);
// Some NAL unit is an IRAP picture (BLA, IDR or CRA: types 16 to 21).
bool H265IsKeyframe(const std::uint8_t* data, std::size_t size);

}  // namespace orvex::video
