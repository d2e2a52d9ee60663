#pragma once

#include <cstddef>
#include <cstdint>

#include "common/OpusEncoderSettings.h"

// Converts interleaved float frames to and from one packet's payload in the
// format given with each call (an AudioPayloadFormat code).
class IAudioFormatConverter {
 public:
  virtual ~IAudioFormatConverter() = default;
  // Encodes frames frames into out; the payload bytes written, 0 on failure.
  virtual std::size_t ConvertToFormat(const float* in, std::uint8_t* out, std::size_t frames,
                                      std::uint64_t format) = 0;
  // Decodes one payload into out; whole frames produced, 0 on failure.
  virtual std::size_t ConvertFromFormat(const std::uint8_t* payload, float* out, std::size_t payload_bytes,
                                        std::size_t max_frames, std::uint64_t format) = 0;
  virtual bool SetOpusSettings(const OpusEncoderSettings& settings) = 0;
};
