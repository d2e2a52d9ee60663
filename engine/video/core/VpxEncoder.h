#pragma once

// VP8 and VP9 encoding with libvpx for live, low-delay streaming: one pass,
// constant bit rate, no look-ahead, real-time deadline, keyframes at the
// configured interval and on request. libvpx is set up on the first Encode
// and again when the encoding size changes.

#include <vpx/vpx_encoder.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "video/core/IVideoEncoder.h"

namespace orvex::video {

// The libvpx settings an encoder chooses for a format and an encoding size.
struct VpxSettings {
  unsigned threads = 1;
  unsigned target_kbps = 0;
  unsigned keyframe_max_distance = 0;
  int tile_columns_log2 = 0;  // VP9 only
};
VpxSettings ChooseVpxSettings(Codec codec, const Format& format, std::uint32_t width, std::uint32_t height,
                              unsigned hardware_threads);

class VpxEncoder final : public IVideoEncoder {
 public:
  VpxEncoder(Codec codec, const Format& format);
  ~VpxEncoder() override;
  VpxEncoder(const VpxEncoder&) = delete;
  VpxEncoder& operator=(const VpxEncoder&) = delete;

  bool Encode(const Frame& frame, std::vector<EncodedPicture>& out, std::string& error) override;
  void RequestKeyframe() override { keyframe_requested_.store(true); }
  std::string Backend() const override;
  const Format& format() const override { return format_; }

  // The settings libvpx was last set up with; for tests and statistics.
  const vpx_codec_enc_cfg_t& configuration() const { return config_; }

 private:
  bool Setup(std::uint32_t width, std::uint32_t height, std::string& error);
  void Release();
  const char* Name() const { return codec_ == Codec::kVp8 ? "VP8" : "VP9"; }

  Codec codec_;
  Format format_;
  vpx_codec_ctx_t context_{};
  vpx_codec_enc_cfg_t config_{};
  bool initialised_ = false;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::atomic<bool> keyframe_requested_{false};
  bool have_previous_timestamp_ = false;
  std::uint32_t previous_timestamp_ = 0;
  std::int64_t presentation_time_ = 0;
  vpx_image_t* image_ = nullptr;
  std::vector<std::uint8_t> y_, u_, v_;
};

VideoEncoderPtr CreateVp8Encoder(const Format& format, std::string& error);
VideoEncoderPtr CreateVp9Encoder(const Format& format, std::string& error);
// libvpx's version text, for both codecs.
std::string Vp8Version();

}  // namespace orvex::video
