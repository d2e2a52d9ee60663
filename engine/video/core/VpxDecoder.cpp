#include "video/core/VpxDecoder.h"

#include <vpx/vp8dx.h>

#include "video/core/VpxBitstream.h"

namespace orvex::video {

VideoDecoderPtr VpxDecoder::Create(Codec codec, std::string& error) {
  std::unique_ptr<VpxDecoder> decoder(new VpxDecoder(codec));
  vpx_codec_dec_cfg_t config{};
  config.threads = codec == Codec::kVp8 ? 2 : 4;
  vpx_codec_iface_t* iface = codec == Codec::kVp8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
  if (vpx_codec_dec_init(&decoder->context_, iface, &config, 0) != VPX_CODEC_OK) {
    error = std::string(decoder->Name()) + " decoder failed to start: " + vpx_codec_error(&decoder->context_);
    return nullptr;
  }
  decoder->initialised_ = true;
  return decoder;
}

VpxDecoder::~VpxDecoder() {
  if (initialised_) vpx_codec_destroy(&context_);
}

std::string VpxDecoder::Backend() const { return std::string("libvpx ") + Name(); }

bool VpxDecoder::Decode(const EncodedPicture& picture, std::vector<std::shared_ptr<Frame>>& out,
                        std::string& error) {
  if (picture.data.empty()) return true;
  // libvpx sizes its frame buffers from a frame header before it reads the
  // picture, so a few bytes claiming 16383 x 16383 would cost the engine
  // close to a gigabyte; such a picture is refused before libvpx sees it.
  // VP8 changes size only at a keyframe, VP9 at any frame that names one.
  const auto size = codec_ == Codec::kVp8 ? Vp8KeyframeSize(picture.data.data(), picture.data.size())
                                          : Vp9LargestDeclaredSize(picture.data.data(), picture.data.size());
  if (size) {
    if (std::string problem = PictureSizeProblem(size->first, size->second); !problem.empty()) {
      error = std::string(Name()) + " could not decode the picture: " + problem;
      return false;
    }
  }
  if (vpx_codec_decode(&context_, picture.data.data(), static_cast<unsigned>(picture.data.size()), nullptr, 0) !=
      VPX_CODEC_OK) {
    error = std::string(Name()) + " could not decode the picture: " + vpx_codec_error(&context_);
    return false;
  }
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_image_t* image = vpx_codec_get_frame(&context_, &iter)) {
    if (image->fmt != VPX_IMG_FMT_I420) continue;
    auto frame = FrameFromI420(image->planes[0], image->stride[0], image->planes[1], image->stride[1],
                               image->planes[2], image->stride[2], image->d_w, image->d_h);
    frame->timestamp = picture.timestamp;
    frame->capture_time_ns = picture.capture_time_ns;
    out.push_back(std::move(frame));
  }
  return true;
}

VideoDecoderPtr CreateVp8Decoder(std::string& error) { return VpxDecoder::Create(Codec::kVp8, error); }
VideoDecoderPtr CreateVp9Decoder(std::string& error) { return VpxDecoder::Create(Codec::kVp9, error); }

}  // namespace orvex::video
