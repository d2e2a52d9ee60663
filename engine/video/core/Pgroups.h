#pragma once

// Uncompressed video as SMPTE ST 2110-20 pixel groups: each line a continuous
// big-endian bit string of depth-bit samples (4:2:2 as Cb Y0 Cr Y1, 4:4:4 as
// Cb Y Cr per pixel), lines one after the other. Only 4:2:2 at 8, 10 or 12
// bits and 4:4:4 at 8 or 10 bits are packed.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "video/core/VideoFrame.h"

namespace orvex::video {

bool PgroupSupported(Sampling sampling, std::uint32_t depth);
// Bytes and pixels of one pixel group; 0 for a sampling without groups.
std::uint32_t PgroupBytes(Sampling sampling, std::uint32_t depth);
std::uint32_t PgroupPixels(Sampling sampling, std::uint32_t depth);
// Bytes of one packed line: whole groups for the line's pixels.
std::uint64_t PackedLineBytes(std::uint32_t width, Sampling sampling, std::uint32_t depth);

// The frame's lines packed; empty when its sampling and depth have no groups.
std::vector<std::uint8_t> PackPgroups(const Frame& frame);
// Reads packed lines into an allocated frame whose size, sampling and depth
// say how to read them; false (frame untouched) for an unsupported format or
// fewer bytes than its lines need.
bool UnpackPgroups(const std::uint8_t* data, std::size_t size, Frame& frame);

}  // namespace orvex::video
