#pragma once

// Numbers of the RTP video payload formats that the packetizer writes and
// the depacketizer reads.

#include <cstddef>
#include <cstdint>

namespace orvex::video::rtp {

constexpr std::size_t kHeaderBytes = 12;
constexpr std::uint8_t kMarker = 0x80;
// H.264 / H.265 fragmentation units: start and end bits of the FU header.
constexpr std::uint8_t kH264StapA = 24;
constexpr std::uint8_t kH264FuA = 28;
constexpr std::uint8_t kH265Aggregation = 48;
constexpr std::uint8_t kH265Fu = 49;
constexpr std::uint8_t kFuStart = 0x80;
constexpr std::uint8_t kFuEnd = 0x40;
// VC-2 (RFC 8450): the parse code of picture fragments; the transform
// parameters follow a 16-byte header, slices a 20-byte one.
constexpr std::uint8_t kVc2Fragment = 0xEC;
constexpr std::size_t kVc2ParametersAt = 16;
constexpr std::size_t kVc2SlicesAt = 20;
// Uncompressed video (RFC 4175): one line header per segment.
constexpr std::size_t kRawLineHeaderBytes = 6;
// AV1 aggregation header bits.
constexpr std::uint8_t kAv1Z = 0x80;
constexpr std::uint8_t kAv1Y = 0x40;
constexpr std::uint8_t kAv1N = 0x08;

}  // namespace orvex::video::rtp
