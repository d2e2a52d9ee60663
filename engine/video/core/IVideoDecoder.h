#pragma once

// A video decoder, whatever library or own code stands behind it. Created by
// the codec registry; used by one thread at a time.

#include <memory>
#include <string>
#include <vector>

#include "video/core/EncodedPicture.h"
#include "video/core/VideoFrame.h"

namespace orvex::video {

class IVideoDecoder {
 public:
  virtual ~IVideoDecoder() = default;
  // Appends zero or more frames (a decoder may need more input first); false
  // with a sentence in error on failure.
  virtual bool Decode(const EncodedPicture& picture, std::vector<std::shared_ptr<Frame>>& out,
                      std::string& error) = 0;
  // Names the implementation.
  virtual std::string Backend() const = 0;
};

using VideoDecoderPtr = std::unique_ptr<IVideoDecoder>;

}  // namespace orvex::video
