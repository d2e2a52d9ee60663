#pragma once

// The counters of one video channel, read by the status calls of streams,
// recorders and the browser-panel video.

#include <cstdint>
#include <string>

#include "video/core/VideoFormat.h"

namespace orvex::video {

struct VideoChannelStats {
  std::uint64_t pictures = 0;             // pictures and frames published
  std::uint64_t pictures_transcoded = 0;  // pictures made by the channel's encoders
  std::uint64_t pictures_dropped = 0;     // queue items dropped, the queue being full
  std::uint64_t decode_errors = 0;        // decoder creations and decodes that failed
  std::uint64_t encode_errors = 0;        // encoder creations and encodes that failed
  std::string last_error;
  std::string decoder;  // Backend() of the last decoder created
  Codec last_codec = Codec::kUnknown;  // of the last published picture; 0 after a frame
  Format received_format;              // of the last published picture
  std::int64_t last_picture_unix_ms = 0;

  // Whether a picture of a known size has been published: until then
  // received_format holds the defaults of a format, which nobody sent.
  bool HasReceivedFormat() const { return received_format.width != 0 && received_format.height != 0; }
};

}  // namespace orvex::video
