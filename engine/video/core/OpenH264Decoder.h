#pragma once

// H.264 decoding with the run-time-loaded OpenH264 library, one access unit
// per call, with slice-copy error concealment. A picture the library hands
// out later than its own call (it holds one back for possible reordering in
// the main and high profiles) keeps its own timestamp and capture time.

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include <wels/codec_api.h>

#include "video/core/IVideoDecoder.h"

namespace orvex::video {

class OpenH264Library;

class OpenH264Decoder final : public IVideoDecoder {
 public:
  // Null with error set when the library is missing or the decoder does not start.
  static VideoDecoderPtr Create(OpenH264Library& library, std::string& error);
  ~OpenH264Decoder() override;
  OpenH264Decoder(const OpenH264Decoder&) = delete;
  OpenH264Decoder& operator=(const OpenH264Decoder&) = delete;

  bool Decode(const EncodedPicture& picture, std::vector<std::shared_ptr<Frame>>& out, std::string& error) override;
  std::string Backend() const override { return "OpenH264 (Cisco)"; }

 private:
  OpenH264Decoder(OpenH264Library& library, ISVCDecoder* decoder) : library_(library), decoder_(decoder) {}

  OpenH264Library& library_;
  ISVCDecoder* decoder_;
  // The capture times of the last pictures given, by RTP timestamp: the
  // library carries only the timestamp through to the picture it outputs.
  std::array<std::pair<std::uint32_t, std::int64_t>, 16> capture_times_{};
  std::size_t next_capture_time_ = 0;
  std::size_t given_ = 0;  // pictures given so far
};

VideoDecoderPtr CreateOpenH264Decoder(std::string& error);

}  // namespace orvex::video
