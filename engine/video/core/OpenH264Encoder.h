#pragma once

// H.264 encoding with the run-time-loaded OpenH264 library: real-time camera
// usage, bitrate rate control, size-limited slices of 1200 bytes, constant
// parameter-set ids, IDR pictures at the configured interval and on request.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <wels/codec_api.h>

#include "video/core/IVideoEncoder.h"

namespace orvex::video {

class OpenH264Library;

// The encoder parameters set on top of the library's defaults for a format.
void FillOpenH264Parameters(const Format& format, SEncParamExt& parameters);

class OpenH264Encoder final : public IVideoEncoder {
 public:
  // Null with error set when the library is missing, the size unusable or
  // the encoder refuses its settings.
  static VideoEncoderPtr Create(OpenH264Library& library, const Format& format, std::string& error);
  ~OpenH264Encoder() override;
  OpenH264Encoder(const OpenH264Encoder&) = delete;
  OpenH264Encoder& operator=(const OpenH264Encoder&) = delete;

  bool Encode(const Frame& frame, std::vector<EncodedPicture>& out, std::string& error) override;
  void RequestKeyframe() override { keyframe_requested_.store(true); }
  std::string Backend() const override { return "OpenH264 (Cisco)"; }
  const Format& format() const override { return format_; }

 private:
  OpenH264Encoder(OpenH264Library& library, const Format& format, ISVCEncoder* encoder)
      : library_(library), format_(format), encoder_(encoder) {}

  OpenH264Library& library_;
  Format format_;
  ISVCEncoder* encoder_;
  std::atomic<bool> keyframe_requested_{false};
  std::vector<std::uint8_t> y_, u_, v_;
};

VideoEncoderPtr CreateOpenH264Encoder(const Format& format, std::string& error);

}  // namespace orvex::video
