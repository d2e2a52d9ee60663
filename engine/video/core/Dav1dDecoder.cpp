/*
 * Decodes AV1 temporal units with dav1d and copies the results into engine frames. Create opens a
 * dav1d context that the decoder owns until its destructor closes it. Decode checks the size a
 * keyframe announces, copies the bytes into a dav1d buffer, then alternates sending with Drain,
 * which pulls out finished pictures until the library has none left. ToFrame copies the samples
 * out, so each dav1d picture can be released at once.
 */
#include "video/core/Dav1dDecoder.h"

#include <dav1d/dav1d.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "video/core/Av1Bitstream.h"

namespace orvex::video {

namespace {

// dav1d's error codes are negative, so this one also satisfies a status < 0 test and has to be
// told apart from real failures.
constexpr int kTryAgain = DAV1D_ERR(EAGAIN);
constexpr int kMaxSendRounds = 4096;

// Half the hardware threads, at most 4: 6 gives 3, and 8 or more gives 4. hardware_concurrency may
// return 0 when the count is unknown, which the max turns into 1.
unsigned DecoderThreads() {
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware >= 8 ? 4 : std::max(1u, hardware / 2);
}

// 8-bit 4:2:0 takes the short way through FrameFromI420; everything else is copied row by row into
// 16-bit samples at the stream's own depth.
std::shared_ptr<Frame> ToFrame(const Dav1dPicture& p) {
  const auto w = static_cast<std::uint32_t>(p.p.w), h = static_cast<std::uint32_t>(p.p.h);
  const auto* y = static_cast<const std::uint8_t*>(p.data[0]);
  const auto* u = static_cast<const std::uint8_t*>(p.data[1]);
  const auto* v = static_cast<const std::uint8_t*>(p.data[2]);
  if (p.p.bpc == 8 && p.p.layout == DAV1D_PIXEL_LAYOUT_I420) {
    return FrameFromI420(y, static_cast<std::int32_t>(p.stride[0]), u, static_cast<std::int32_t>(p.stride[1]), v,
                         static_cast<std::int32_t>(p.stride[1]), w, h);
  }
  const Sampling sampling = p.p.layout == DAV1D_PIXEL_LAYOUT_I422   ? Sampling::kYCbCr422
                            : p.p.layout == DAV1D_PIXEL_LAYOUT_I444 ? Sampling::kYCbCr444
                                                                    : Sampling::kYCbCr420;
  auto frame = Frame::Allocate(w, h, sampling, static_cast<std::uint32_t>(p.p.bpc));
  const bool mono = p.p.layout == DAV1D_PIXEL_LAYOUT_I400;
  // Monochrome pictures have no chroma planes to read, so the frame is filled first and only luma
  // is copied over it.
  if (mono) frame->FillBlack();
  const int planes = mono ? 1 : 3;
  for (int i = 0; i < planes; ++i) {
    const auto* base = static_cast<const std::uint8_t*>(p.data[i]);
    // dav1d gives one stride for luma and one shared by both chroma planes. It counts bytes and
    // may be negative, hence the signed arithmetic, while the frame's stride counts 16-bit
    // samples.
    const std::ptrdiff_t stride = p.stride[i == 0 ? 0 : 1];
    const std::uint32_t pw = frame->plane_width(i), ph = frame->plane_height(i);
    for (std::uint32_t row = 0; row < ph; ++row) {
      const std::uint8_t* src = base + static_cast<std::ptrdiff_t>(row) * stride;
      std::uint16_t* dst = frame->planes[i].data() + std::size_t{row} * frame->stride[i];
      if (p.p.bpc == 8) {
        for (std::uint32_t x = 0; x < pw; ++x) dst[x] = src[x];
      } else {
        // Above 8 bits dav1d already stores each sample in 16 bits, so a row is copied as it is,
        // without its padding.
        std::memcpy(dst, src, std::size_t{pw} * sizeof(std::uint16_t));
      }
    }
  }
  return frame;
}

}  // namespace

VideoDecoderPtr Dav1dDecoder::Create(std::string& error) {
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  settings.n_threads = static_cast<int>(DecoderThreads());
  // Holds the library to one frame in flight, so a picture comes out with the data that produced
  // it. Drain depends on this when it stamps frames with the current picture's times.
  settings.max_frame_delay = 1;
  // dav1d sizes its pictures from the frame header; frames beyond the
  // engine's largest picture are refused by the library itself.
  settings.frame_size_limit = kMaxVideoSide * kMaxVideoSide;
  settings.all_layers = 0;
  settings.logger.cookie = nullptr;
  settings.logger.callback = nullptr;
  Dav1dContext* context = nullptr;
  if (dav1d_open(&context, &settings) != 0 || context == nullptr) {
    error = "AV1 decoder failed to start";
    return nullptr;
  }
  return VideoDecoderPtr(new Dav1dDecoder(context));
}

Dav1dDecoder::~Dav1dDecoder() { dav1d_close(&context_); }

// True means the library wants more data, not that a frame was produced. Frames appended before a
// failure stay in out.
bool Dav1dDecoder::Drain(const EncodedPicture& picture, std::vector<std::shared_ptr<Frame>>& out,
                         std::string& error) {
  for (;;) {
    Dav1dPicture decoded{};
    const int status = dav1d_get_picture(context_, &decoded);
    if (status == kTryAgain) return true;
    if (status < 0) {
      error = "AV1 could not decode the picture";
      return false;
    }
    auto frame = ToFrame(decoded);
    frame->timestamp = picture.timestamp;
    frame->capture_time_ns = picture.capture_time_ns;
    // Must come after ToFrame, which reads the planes this call gives back.
    dav1d_picture_unref(&decoded);
    out.push_back(std::move(frame));
  }
}

bool Dav1dDecoder::Decode(const EncodedPicture& picture, std::vector<std::shared_ptr<Frame>>& out,
                          std::string& error) {
  if (picture.data.empty()) return true;
  // Pictures that are not keyframes, or whose sequence header does not read, give no size and go
  // straight to the library.
  if (const auto size = Av1KeyframeSize(picture.data.data(), picture.data.size())) {
    if (std::string problem = PictureSizeProblem(size->first, size->second); !problem.empty()) {
      error = "AV1 could not decode the picture: " + problem;
      return false;
    }
  }
  Dav1dData data{};
  // The buffer belongs to dav1d and is reference counted, so the caller's bytes need not outlive
  // this call. Each exit below has to release whatever is still held in data.
  std::uint8_t* buffer = dav1d_data_create(&data, picture.data.size());
  if (buffer == nullptr) {
    error = "AV1 decoder ran out of memory";
    return false;
  }
  std::memcpy(buffer, picture.data.data(), picture.data.size());
  // dav1d answers "try again" only while it holds a picture to hand out, so
  // each round makes progress; the bound guards against a library that does not.
  for (int round = 0; data.sz > 0; ++round) {
    // On success dav1d takes the data over and data.sz drops to 0, which ends the loop. On "try
    // again" the data stays here, and draining makes room for the next attempt.
    const int status = dav1d_send_data(context_, &data);
    if ((status < 0 && status != kTryAgain) || round >= kMaxSendRounds) {
      dav1d_data_unref(&data);
      error = "AV1 could not decode the picture";
      return false;
    }
    if (!Drain(picture, out, error)) {
      dav1d_data_unref(&data);
      return false;
    }
  }
  dav1d_data_unref(&data);
  return Drain(picture, out, error);
}

VideoDecoderPtr CreateAv1Decoder(std::string& error) { return Dav1dDecoder::Create(error); }

std::string Dav1dVersion() {
  const char* version = dav1d_version();
  return version != nullptr ? version : "";
}

}  // namespace orvex::video
