/*
 * Encodes frames as H.264 through OpenH264. Create checks the library and the size, lays this
 * engine's settings over the library's defaults and wraps the started encoder in an object that
 * owns it. Encode converts each frame to I420 in member buffers, lends the library pointers to
 * them and joins the coded layers into one picture carrying the frame's own times. A keyframe
 * request crosses threads as an atomic flag, which the next Encode takes.
 */
#include "video/core/OpenH264Encoder.h"

#include "video/core/OpenH264Library.h"

namespace orvex::video {

namespace {

constexpr int kDefaultH264BitsPerSecond = 4'000'000;
constexpr float kDefaultFrameRate = 30.0f;
// Slices and NAL units stay below a packet's payload.
constexpr unsigned kMaxNalBytes = 1200;

}  // namespace

void FillOpenH264Parameters(const Format& format, SEncParamExt& p) {
  // OpenH264 holds the peak to its highest level's 288 Mbit/s and refuses a
  // target above the peak, so a target is held there too.
  constexpr std::uint64_t kLargestBitsPerSecond = 288'000'000;
  const int bitrate = static_cast<int>(TargetBitsPerSecond(format, kDefaultH264BitsPerSecond, kLargestBitsPerSecond));
  // A zero denominator is caught before the division, and a zero rate falls to the default below;
  // 30000/1001 gives about 29.97.
  float rate = format.fps_den == 0 ? 0.0f : static_cast<float>(format.fps_num) / static_cast<float>(format.fps_den);
  if (!(rate > 0.0f)) rate = kDefaultFrameRate;
  // The peak is one and a half times the target: 4,000,000 gives 6,000,000. Even the largest
  // target, 288,000,000, gives 432,000,000, which still fits an int.
  const int max_bitrate = bitrate + bitrate / 2;
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = static_cast<int>(format.width);
  p.iPicHeight = static_cast<int>(format.height);
  p.iTargetBitrate = bitrate;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = rate;
  p.iSpatialLayerNum = 1;
  // With a single spatial layer, layer 0 has to repeat the picture's size, rate and bitrates.
  SSpatialLayerConfig& layer = p.sSpatialLayers[0];
  layer.iVideoWidth = p.iPicWidth;
  layer.iVideoHeight = p.iPicHeight;
  layer.fFrameRate = rate;
  layer.iSpatialBitrate = bitrate;
  layer.iMaxSpatialBitrate = max_bitrate;
  layer.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
  layer.sSliceArgument.uiSliceSizeConstraint = kMaxNalBytes;
  p.uiIntraPeriod = KeyframeInterval(format);
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  // Rate control may not drop frames to hold the bitrate.
  p.bEnableFrameSkip = false;
  p.iMaxBitrate = max_bitrate;
  p.uiMaxNalSize = kMaxNalBytes;
  p.iMultipleThreadIdc = 0;
}

VideoEncoderPtr OpenH264Encoder::Create(OpenH264Library& library, const Format& format, std::string& error) {
  if (!library.Available(&error)) return nullptr;
  // 4:2:0 chroma has half the width and height, so 1919 is refused. Zero needs its own test
  // because it passes as even.
  if (format.width == 0 || format.height == 0 || format.width % 2 != 0 || format.height % 2 != 0) {
    error = "H.264 encoding needs an even width and height";
    return nullptr;
  }
  ISVCEncoder* encoder = nullptr;
  if (library.create_encoder(&encoder) != 0 || encoder == nullptr) {
    error = "OpenH264 could not create an encoder";
    return nullptr;
  }
  SEncParamExt parameters{};
  // The defaults come first: the call after it sets only some of the fields and would otherwise be
  // overwritten.
  encoder->GetDefaultParams(&parameters);
  FillOpenH264Parameters(format, parameters);
  if (encoder->InitializeExt(&parameters) != 0) {
    // No OpenH264Encoder owns the encoder yet, so its destructor cannot release it on this path.
    library.destroy_encoder(encoder);
    error = "OpenH264 rejected the encoder settings";
    return nullptr;
  }
  int data_format = videoFormatI420;
  encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &data_format);
  return VideoEncoderPtr(new OpenH264Encoder(library, format, encoder));
}

OpenH264Encoder::~OpenH264Encoder() {
  if (encoder_ == nullptr) return;
  encoder_->Uninitialize();
  library_.destroy_encoder(encoder_);
}

bool OpenH264Encoder::Encode(const Frame& frame, std::vector<EncodedPicture>& out, std::string& error) {
  const std::uint32_t width = format_.width, height = format_.height;
  // The planes come out at the configured size, whatever the frame's size. They are members, so
  // the pointers set below stay valid through EncodeFrame.
  FrameToI420(frame, width, height, y_, u_, v_);
  // Exchange reads and clears the flag in one step; with a separate load and store, a request
  // arriving between them would be lost.
  if (keyframe_requested_.exchange(false)) encoder_->ForceIntraFrame(true, -1);

  SSourcePicture picture{};
  picture.iColorFormat = videoFormatI420;
  picture.iStride[0] = static_cast<int>(width);
  picture.iStride[1] = picture.iStride[2] = static_cast<int>(ChromaWidth(width, Sampling::kYCbCr420));
  picture.pData[0] = y_.data();
  picture.pData[1] = u_.data();
  picture.pData[2] = v_.data();
  picture.iPicWidth = static_cast<int>(width);
  picture.iPicHeight = static_cast<int>(height);
  // The division drops fractions (3003 ticks become 33 ms), so the output picture takes its
  // timestamp from the frame and not from the library.
  picture.uiTimeStamp = frame.timestamp / 90;  // milliseconds of the 90 kHz time
  SFrameBSInfo info{};
  if (encoder_->EncodeFrame(&picture, &info) != 0) {
    error = "OpenH264 failed to encode a frame";
    return false;
  }
  // A skipped frame is a success that appends nothing, so callers cannot count on one picture per
  // frame.
  if (info.eFrameType == videoFrameTypeSkip || info.iFrameSizeInBytes == 0) return true;
  EncodedPicture encoded;
  encoded.codec = Codec::kH264;
  encoded.data.reserve(static_cast<std::size_t>(info.iFrameSizeInBytes));
  for (int l = 0; l < info.iLayerNum; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    std::size_t bytes = 0;
    // A layer's NAL units lie back to back in its buffer, so the sum of their lengths is the
    // number of bytes to copy: 20, 8 and 1100 make 1128.
    for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    encoded.data.insert(encoded.data.end(), layer.pBsBuf, layer.pBsBuf + bytes);
  }
  encoded.keyframe = info.eFrameType == videoFrameTypeIDR;
  encoded.timestamp = frame.timestamp;
  encoded.capture_time_ns = frame.capture_time_ns;
  encoded.format = format_;
  out.push_back(std::move(encoded));
  return true;
}

VideoEncoderPtr CreateOpenH264Encoder(const Format& format, std::string& error) {
  return OpenH264Encoder::Create(OpenH264Library::Instance(), format, error);
}

}  // namespace orvex::video
