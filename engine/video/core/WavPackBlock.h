#pragma once

// WavPack audio as the engine carries it: one self-contained block per RTP
// packet (WavPackBlockEncoder codes, DecodeBlock decodes) and ".wv" files
// (WavPackFileWriter).

#include <cstddef>
#include <cstdint>

#include "common/AudioPayloadFormat.h"

namespace orvex::wavpack {

// The largest block one packet may produce (the allowance every packet
// buffer, the converter and the stream checks share).
constexpr std::uint64_t WorstCaseBlockBytes(std::uint64_t frames, std::uint64_t channels) {
  return WavPackBlockBytes(frames, channels);
}

// Decodes one block into interleaved floats, full scale +-1.0 at any depth
// (the integer samples scaled by the bytes each is stored in, a float block's
// samples as they are, a non-finite one as 0); returns the frames written (at
// most max_frames), 0 on any refusal: no channels, null pointers, under 32
// bytes, no "wvpk" magic, a block the library cannot open or one of another
// channel count.
std::size_t DecodeBlock(const std::uint8_t* data, std::size_t size, unsigned channels, float* out,
                        std::size_t max_frames);

// The channel mask written into every packet's stream: front centre for one
// channel, front left and right for two, none otherwise. Left unassigned,
// the library codes the channels in stereo pairs, the groups the packet
// allowance above counts.
constexpr std::int32_t ChannelMask(unsigned channels) { return channels == 1 ? 4 : channels == 2 ? 3 : 0; }

// The channel mask of a ".wv" file: the speaker positions in their order
// (front left, front right, front centre, low frequency, ...) for as many
// channels as the 18 positions a mask defines, one channel alone at front
// centre, and all 18 for more channels, the rest unassigned. Players refuse a
// file of three or more channels whose mask assigns none (ffprobe reads it as
// "Insufficient channel information").
constexpr std::int32_t FileChannelMask(unsigned channels) {
  return channels == 1 ? 4 : channels <= 18 ? static_cast<std::int32_t>((1u << channels) - 1) : 0x3FFFF;
}

}  // namespace orvex::wavpack
