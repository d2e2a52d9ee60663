#include "video/core/VpxDecoder.h"

#include <vpx/vp8dx.h>

#include <cstring>

#include "video/core/VpxBitstream.h"

namespace orvex::video {

namespace {

// A decoded image of any layout and depth libvpx gives (VP9 profiles 1 to 3
// carry 4:2:2, 4:4:0 and 4:4:4 and 10 or 12 bits) as a frame of its own
// sampling and depth; 4:4:0, which no frame holds, becomes 4:4:4 with each
// chroma line used for the two lines it covers. 8-bit 4:2:0 takes the
// shared I420 path.
std::shared_ptr<Frame> ImageToFrame(const vpx_image_t& image) {
  const bool high = (image.fmt & VPX_IMG_FMT_HIGHBITDEPTH) != 0;
  const std::uint32_t depth = high ? image.bit_depth : 8;
  const std::uint32_t sx = image.x_chroma_shift, sy = image.y_chroma_shift;
  if (!high && sx == 1 && sy == 1) {
    return FrameFromI420(image.planes[0], image.stride[0], image.planes[1], image.stride[1], image.planes[2],
                         image.stride[2], image.d_w, image.d_h);
  }
  const Sampling sampling = sx == 1 && sy == 1 ? Sampling::kYCbCr420
                            : sx == 1          ? Sampling::kYCbCr422
                                               : Sampling::kYCbCr444;
  auto frame = Frame::Allocate(image.d_w, image.d_h, sampling, depth);
  for (int i = 0; i < 3; ++i) {
    // Lines and columns of the frame's plane read from the image's: equal
    // where the layouts match; 4:4:0 chroma lines repeated.
    const std::uint32_t row_shift = i == 0 ? 0 : sy - (sampling == Sampling::kYCbCr420 ? 1 : 0);
    const std::uint32_t pw = frame->plane_width(i), ph = frame->plane_height(i);
    for (std::uint32_t row = 0; row < ph; ++row) {
      const std::uint8_t* src = image.planes[i] + static_cast<std::ptrdiff_t>(row >> row_shift) * image.stride[i];
      std::uint16_t* dst = frame->planes[i].data() + std::size_t{row} * frame->stride[i];
      if (high) {
        std::memcpy(dst, src, std::size_t{pw} * sizeof(std::uint16_t));
      } else {
        for (std::uint32_t x = 0; x < pw; ++x) dst[x] = src[x];
      }
    }
  }
  return frame;
}

}  // namespace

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
    auto frame = ImageToFrame(*image);
    frame->timestamp = picture.timestamp;
    frame->capture_time_ns = picture.capture_time_ns;
    out.push_back(std::move(frame));
  }
  return true;
}

VideoDecoderPtr CreateVp8Decoder(std::string& error) { return VpxDecoder::Create(Codec::kVp8, error); }
VideoDecoderPtr CreateVp9Decoder(std::string& error) { return VpxDecoder::Create(Codec::kVp9, error); }

}  // namespace orvex::video
