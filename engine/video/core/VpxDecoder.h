#pragma once

// VP8 and VP9 decoding with libvpx; every picture becomes a frame of its own
// sampling and depth (4:4:0 as 4:4:4).

#include <vpx/vpx_decoder.h>

#include <string>

#include "video/core/IVideoDecoder.h"

namespace orvex::video {

class VpxDecoder final : public IVideoDecoder {
 public:
  // Null with error set when libvpx does not start.
  static VideoDecoderPtr Create(Codec codec, std::string& error);
  ~VpxDecoder() override;
  VpxDecoder(const VpxDecoder&) = delete;
  VpxDecoder& operator=(const VpxDecoder&) = delete;

  bool Decode(const EncodedPicture& picture, std::vector<std::shared_ptr<Frame>>& out, std::string& error) override;
  std::string Backend() const override;

 private:
  explicit VpxDecoder(Codec codec) : codec_(codec) {}
  const char* Name() const { return codec_ == Codec::kVp8 ? "VP8" : "VP9"; }

  Codec codec_;
  vpx_codec_ctx_t context_{};
  bool initialised_ = false;
};

VideoDecoderPtr CreateVp8Decoder(std::string& error);
VideoDecoderPtr CreateVp9Decoder(std::string& error);

}  // namespace orvex::video
