#include "video/core/OpenH264Decoder.h"

#include <algorithm>

#include "video/core/OpenH264Library.h"
#include "video/core/VideoFormat.h"

namespace orvex::video {

namespace {
constexpr int kPictureFinished = 1;
}  // namespace

VideoDecoderPtr OpenH264Decoder::Create(OpenH264Library& library, std::string& error) {
  if (!library.Available(&error)) return nullptr;
  ISVCDecoder* decoder = nullptr;
  if (library.create_decoder(&decoder) != 0 || decoder == nullptr) {
    error = "OpenH264 could not create a decoder";
    return nullptr;
  }
  SDecodingParam parameters{};
  parameters.eEcActiveIdc = ERROR_CON_SLICE_COPY;
  parameters.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  if (decoder->Initialize(&parameters) != 0) {
    library.destroy_decoder(decoder);
    error = "OpenH264 decoder failed to start";
    return nullptr;
  }
  return VideoDecoderPtr(new OpenH264Decoder(library, decoder));
}

OpenH264Decoder::~OpenH264Decoder() {
  if (decoder_ == nullptr) return;
  decoder_->Uninitialize();
  library_.destroy_decoder(decoder_);
}

bool OpenH264Decoder::Decode(const EncodedPicture& picture, std::vector<std::shared_ptr<Frame>>& out,
                             std::string& error) {
  // No bytes is no picture: the library takes an empty input as the signal
  // to finish the data it holds (as at the end of a stream), not as data.
  if (picture.data.empty()) return true;
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  info.uiInBsTimeStamp = picture.timestamp;
  capture_times_[next_capture_time_] = {picture.timestamp, picture.capture_time_ns};
  next_capture_time_ = (next_capture_time_ + 1) % capture_times_.size();
  ++given_;
  const DECODING_STATE state = decoder_->DecodeFrameNoDelay(
      picture.data.data(), static_cast<int>(picture.data.size()), planes, &info);
  const bool finished = info.iBufferStatus == kPictureFinished;
  if (state != dsErrorFree && !finished) {
    error = "OpenH264 could not decode the picture";
    return false;
  }
  if (finished && planes[0] != nullptr) {
    const SSysMEMBuffer& buffer = info.UsrData.sSystemBuffer;
    // OpenH264 bounds its own buffers, a little beyond 8192 a side; a picture
    // past the engine's limit is refused here, as every other decoder refuses it.
    if (std::string problem = PictureSizeProblem(static_cast<std::uint32_t>(buffer.iWidth),
                                                 static_cast<std::uint32_t>(buffer.iHeight));
        !problem.empty()) {
      error = "OpenH264 could not decode the picture: " + problem;
      return false;
    }
    auto frame = FrameFromI420(planes[0], buffer.iStride[0], planes[1], buffer.iStride[1], planes[2],
                               buffer.iStride[1], static_cast<std::uint32_t>(buffer.iWidth),
                               static_cast<std::uint32_t>(buffer.iHeight));
    // The picture finished may be an earlier call's: its times are its own.
    frame->timestamp = static_cast<std::uint32_t>(info.uiOutYuvTimeStamp);
    // Newest first: pictures may share a timestamp (0 when a source sets
    // none), and slots not yet given a picture hold 0 too.
    frame->capture_time_ns = picture.capture_time_ns;
    const std::size_t slots = capture_times_.size();
    for (std::size_t age = 0; age < std::min(given_, slots); ++age) {
      const auto& [timestamp, capture_time_ns] = capture_times_[(next_capture_time_ + slots - 1 - age) % slots];
      if (timestamp == frame->timestamp) {
        frame->capture_time_ns = capture_time_ns;
        break;
      }
    }
    out.push_back(std::move(frame));
  }
  return true;
}

VideoDecoderPtr CreateOpenH264Decoder(std::string& error) {
  return OpenH264Decoder::Create(OpenH264Library::Instance(), error);
}

}  // namespace orvex::video
