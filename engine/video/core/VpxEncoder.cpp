#include "video/core/VpxEncoder.h"

#include <vpx/vp8cx.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace orvex::video {

namespace {

// Pixel counts from which the encoder spreads over more threads.
constexpr std::uint64_t kFullHdPixels = 2073600;  // 1920 x 1080
constexpr std::uint64_t kHdPixels = 921600;       // 1280 x 720
constexpr unsigned kVp8DefaultKbps = 2500;
constexpr unsigned kVp9DefaultKbps = 1800;

}  // namespace

VpxSettings ChooseVpxSettings(Codec codec, const Format& format, std::uint32_t width, std::uint32_t height,
                              unsigned hardware_threads) {
  VpxSettings settings;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  const unsigned wanted = pixels >= kFullHdPixels ? 4 : pixels >= kHdPixels ? 2 : 1;
  settings.threads = std::max(1u, std::min(hardware_threads / 2, wanted));
  settings.target_kbps =
      format.bitrate_kbps != 0 ? format.bitrate_kbps : codec == Codec::kVp8 ? kVp8DefaultKbps : kVp9DefaultKbps;
  settings.keyframe_max_distance = KeyframeInterval(format);
  settings.tile_columns_log2 = static_cast<int>(std::floor(std::log2(settings.threads)));
  return settings;
}

VpxEncoder::VpxEncoder(Codec codec, const Format& format) : codec_(codec), format_(format) {}

VpxEncoder::~VpxEncoder() { Release(); }

std::string VpxEncoder::Backend() const { return std::string("libvpx ") + Name(); }

void VpxEncoder::Release() {
  if (image_ != nullptr) {
    vpx_img_free(image_);
    image_ = nullptr;
  }
  if (initialised_) {
    vpx_codec_destroy(&context_);
    initialised_ = false;
  }
}

bool VpxEncoder::Setup(std::uint32_t width, std::uint32_t height, std::string& error) {
  Release();
  vpx_codec_iface_t* iface = codec_ == Codec::kVp8 ? vpx_codec_vp8_cx() : vpx_codec_vp9_cx();
  if (vpx_codec_enc_config_default(iface, &config_, 0) != VPX_CODEC_OK) {
    error = std::string(Name()) + " encoder has no default settings";
    return false;
  }
  const VpxSettings settings = ChooseVpxSettings(codec_, format_, width, height, std::thread::hardware_concurrency());
  config_.g_threads = settings.threads;
  config_.g_w = width;
  config_.g_h = height;
  config_.g_timebase = {1, 90000};
  config_.g_error_resilient = codec_ == Codec::kVp8 ? 1 : 0;
  config_.g_pass = VPX_RC_ONE_PASS;
  config_.g_lag_in_frames = 0;
  config_.rc_dropframe_thresh = 0;
  config_.rc_end_usage = VPX_CBR;
  config_.rc_target_bitrate = settings.target_kbps;
  config_.rc_min_quantizer = 2;
  config_.rc_max_quantizer = 56;
  config_.rc_undershoot_pct = 100;
  config_.rc_overshoot_pct = 15;
  config_.rc_buf_sz = 1000;
  config_.rc_buf_initial_sz = 500;
  config_.rc_buf_optimal_sz = 600;
  config_.kf_mode = VPX_KF_AUTO;
  config_.kf_min_dist = 0;
  config_.kf_max_dist = settings.keyframe_max_distance;
  if (vpx_codec_enc_init(&context_, iface, &config_, 0) != VPX_CODEC_OK) {
    error = std::string(Name()) + " rejected the encoder settings: " + vpx_codec_error(&context_);
    return false;
  }
  initialised_ = true;
  if (codec_ == Codec::kVp9) {
    vpx_codec_control(&context_, VP8E_SET_CPUUSED, 8);
    vpx_codec_control(&context_, VP9E_SET_TILE_COLUMNS, settings.tile_columns_log2);
    vpx_codec_control(&context_, VP9E_SET_ROW_MT, 1u);
    vpx_codec_control(&context_, VP9E_SET_AQ_MODE, 3u);  // cyclic refresh
    vpx_codec_control(&context_, VP9E_SET_FRAME_PARALLEL_DECODING, 0u);
    vpx_codec_control(&context_, VP9E_SET_NOISE_SENSITIVITY, 0u);
  } else {
    vpx_codec_control(&context_, VP8E_SET_CPUUSED, -8);
    vpx_codec_control(&context_, VP8E_SET_NOISE_SENSITIVITY, 0u);
    vpx_codec_control(&context_, VP8E_SET_TOKEN_PARTITIONS, settings.threads > 1 ? 1 : 0);
  }
  vpx_codec_control(&context_, VP8E_SET_STATIC_THRESHOLD, 1u);
  vpx_codec_control(&context_, VP8E_SET_MAX_INTRA_BITRATE_PCT, 300u);
  image_ = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, width, height, 16);
  if (image_ == nullptr) {
    error = std::string(Name()) + " encoder ran out of memory";
    Release();
    return false;
  }
  width_ = width;
  height_ = height;
  have_previous_timestamp_ = false;
  presentation_time_ = 0;
  keyframe_requested_.store(true);
  return true;
}

bool VpxEncoder::Encode(const Frame& frame, std::vector<EncodedPicture>& out, std::string& error) {
  const bool configured = format_.width != 0 && format_.height != 0;
  const std::uint32_t width = configured ? format_.width : frame.width;
  const std::uint32_t height = configured ? format_.height : frame.height;
  if (width == 0 || height == 0) {
    error = std::string(Name()) + " needs a picture size";
    return false;
  }
  if (!initialised_ || width != width_ || height != height_) {
    if (!Setup(width, height, error)) return false;
  }
  FrameToI420(frame, width, height, y_, u_, v_);
  const std::uint32_t chroma_w = ChromaWidth(width, Sampling::kYCbCr420);
  const std::uint32_t chroma_h = ChromaHeight(height, Sampling::kYCbCr420);
  const std::vector<std::uint8_t>* planes[3] = {&y_, &u_, &v_};
  for (int p = 0; p < 3; ++p) {
    const std::uint32_t w = p == 0 ? width : chroma_w, h = p == 0 ? height : chroma_h;
    for (std::uint32_t row = 0; row < h; ++row) {
      std::memcpy(image_->planes[p] + static_cast<std::ptrdiff_t>(row) * image_->stride[p],
                  planes[p]->data() + static_cast<std::size_t>(row) * w, w);
    }
  }
  if (have_previous_timestamp_) {
    const auto d = static_cast<std::int32_t>(frame.timestamp - previous_timestamp_);
    presentation_time_ += d > 0 ? d : 1;
  }
  have_previous_timestamp_ = true;
  previous_timestamp_ = frame.timestamp;

  const bool keyframe = keyframe_requested_.exchange(false);
  const auto duration = static_cast<unsigned long>(std::max<std::uint64_t>(1, format_.ticks_per_frame()));
  if (vpx_codec_encode(&context_, image_, presentation_time_, duration, keyframe ? VPX_EFLAG_FORCE_KF : 0,
                       VPX_DL_REALTIME) != VPX_CODEC_OK) {
    error = std::string(Name()) + " failed to encode a frame: " + vpx_codec_error(&context_);
    return false;
  }
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&context_, &iter)) {
    if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    EncodedPicture picture;
    picture.codec = codec_;
    picture.keyframe = (packet->data.frame.flags & VPX_FRAME_IS_KEY) != 0;
    picture.timestamp = frame.timestamp;
    picture.capture_time_ns = frame.capture_time_ns;
    picture.format = CodedFormat(format_, width, height);
    const auto* bytes = static_cast<const std::uint8_t*>(packet->data.frame.buf);
    picture.data.assign(bytes, bytes + packet->data.frame.sz);
    out.push_back(std::move(picture));
  }
  return true;
}

VideoEncoderPtr CreateVp8Encoder(const Format& format, std::string& /*error*/) {
  return std::make_unique<VpxEncoder>(Codec::kVp8, format);
}

VideoEncoderPtr CreateVp9Encoder(const Format& format, std::string& /*error*/) {
  return std::make_unique<VpxEncoder>(Codec::kVp9, format);
}

std::string Vp8Version() {
  const char* version = vpx_codec_version_str();
  return version != nullptr ? version : "";
}

}  // namespace orvex::video
