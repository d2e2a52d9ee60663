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

// The RTP payload type a stream of the format is sent and described with.
// The static types 0 (PCMU) and 8 (PCMA) stand for 8000 Hz mono alone, so a
// receiver that knows them plays every such packet at that rate and width;
// G.711 at any other rate or channel count goes as the dynamic type, with its
// rate and channels in its description's rtpmap.
inline constexpr std::uint8_t kDynamicRtpPayloadType = 96;
inline std::uint8_t RtpPayloadTypeOf(std::uint64_t format, std::uint32_t rate, std::int64_t channels) {
  const bool narrowband_mono = rate == 8000 && channels == 1;
  if (format == kPayloadG711Ulaw && narrowband_mono) return 0;
  if (format == kPayloadG711Alaw && narrowband_mono) return 8;
  return kDynamicRtpPayloadType;
}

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

// The most bytes the WavPack block of one packet takes: 3 bytes a sample, an
// eighth of a byte a sample more for what the coder adds on full-scale noise,
// and 192 bytes of header and metadata for each mono or stereo group of
// channels (each group is a block of its own within the packet's). Measured
// on noise, square waves, tones and silence at 1 to 64 channels and 16 to 960
// frames: a group's header and metadata took at most about 175 bytes, in the
// first blocks of an encoder at 16 frames.
inline constexpr std::uint64_t WavPackBlockBytes(std::uint64_t frames, std::uint64_t channels) {
  const std::uint64_t samples = frames * channels;
  return samples * 3 + (samples + 7) / 8 + (channels + 1) / 2 * 192;
}

// The WavPack library makes no block of fewer frames than this.
inline constexpr std::int64_t kWavPackShortestBlockFrames = 16;
