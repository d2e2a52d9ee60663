#pragma once

#include <cstdint>

// The payload format code that streams store and pass to the converter with
// every call. 257 is unassigned; every value not listed is refused.
enum AudioPayloadFormat : std::uint64_t {
  kPayloadL16 = 2,
  kPayloadL24 = 4,
  kPayloadOpus = 256,
  kPayloadG711Ulaw = 258,
  kPayloadG711Alaw = 259,
  kPayloadWavPack = 260,
};

// The rates libopus codes at; a stream at any other rate has no Opus coder.
inline bool IsOpusRate(std::uint32_t rate) {
  return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}
// The most channels one Opus multistream coder carries (one stream each).
inline constexpr std::int64_t kMaxOpusChannels = 255;

// Bytes of one sample of the format in a stream's packets (Opus and unknown
// formats as the packet buffers size them).
inline std::uint8_t PayloadBytesPerSample(std::uint64_t format) {
  switch (format) {
    case kPayloadL16: return 2;
    case kPayloadOpus: return 4;
    case kPayloadG711Ulaw:
    case kPayloadG711Alaw: return 1;
    case kPayloadL24:
    case kPayloadWavPack:
    default: return 3;
  }
}
