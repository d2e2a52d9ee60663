#pragma once

// A video encoder, whatever library or own code stands behind it. Created by
// the codec registry; used by one thread at a time, except RequestKeyframe,
// which a video channel may call from a subscriber's thread while the channel
// thread encodes (an implementation that keeps a request keeps it atomic).

#include <memory>
#include <string>
#include <vector>

#include "video/core/EncodedPicture.h"
#include "video/core/VideoFrame.h"

namespace orvex::video {

class IVideoEncoder {
 public:
  virtual ~IVideoEncoder() = default;
  // Codes a frame of any size, sampling and depth (converted to the
  // encoder's own target first), appending zero or more pictures that carry
  // the frame's times. False with a sentence in error on failure; whatever
  // was appended then is not to be used.
  virtual bool Encode(const Frame& frame, std::vector<EncodedPicture>& out, std::string& error) = 0;
  // The next picture produced is to be a keyframe.
  virtual void RequestKeyframe() = 0;
  // Names the implementation.
  virtual std::string Backend() const = 0;
  // The format the encoder was created for.
  virtual const Format& format() const = 0;
};

using VideoEncoderPtr = std::unique_ptr<IVideoEncoder>;

// The format of the pictures a library encoder makes: its configured format
// at the encoding size, 8-bit 4:2:0.
inline Format CodedFormat(const Format& configured, std::uint32_t width, std::uint32_t height) {
  Format format = configured;
  format.width = width;
  format.height = height;
  format.sampling = Sampling::kYCbCr420;
  format.bit_depth = 8;
  return format;
}

// A keyframe picture of the given data, carrying the frame's times.
inline EncodedPicture KeyframePicture(Codec codec, std::vector<std::uint8_t> data, const Frame& frame,
                                      const Format& format) {
  EncodedPicture picture;
  picture.codec = codec;
  picture.data = std::move(data);
  picture.keyframe = true;
  picture.timestamp = frame.timestamp;
  picture.capture_time_ns = frame.capture_time_ns;
  picture.format = format;
  return picture;
}

}  // namespace orvex::video
