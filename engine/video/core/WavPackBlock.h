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

// Decodes one block into interleaved floats scaled by the block's own bit
// depth; returns the frames written (at most max_frames), 0 on any refusal:
// no channels, null pointers, under 32 bytes, no "wvpk" magic, a block the
// library cannot open or one of another channel count.
std::size_t DecodeBlock(const std::uint8_t* data, std::size_t size, unsigned channels, float* out,
                        std::size_t max_frames);

// The channel mask written into every stream: front centre for one channel,
// front left and right for two, none otherwise.
constexpr std::int32_t ChannelMask(unsigned channels) { return channels == 1 ? 4 : channels == 2 ? 3 : 0; }

}  // namespace orvex::wavpack
