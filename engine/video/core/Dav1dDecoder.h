#pragma once

// AV1 decoding with dav1d at its lowest latency (one frame of delay).

#include <string>

#include "video/core/IVideoDecoder.h"

struct Dav1dContext;
typedef struct Dav1dContext Dav1dContext;

namespace orvex::video {

class Dav1dDecoder final : public IVideoDecoder {
 public:
  // Null with error set when dav1d does not start.
  static VideoDecoderPtr Create(std::string& error);
  ~Dav1dDecoder() override;
  Dav1dDecoder(const Dav1dDecoder&) = delete;
  Dav1dDecoder& operator=(const Dav1dDecoder&) = delete;

  bool Decode(const EncodedPicture& picture, std::vector<std::shared_ptr<Frame>>& out, std::string& error) override;
  std::string Backend() const override { return "dav1d"; }

 private:
  explicit Dav1dDecoder(Dav1dContext* context) : context_(context) {}
  // Takes every picture dav1d has ready.
  bool Drain(const EncodedPicture& picture, std::vector<std::shared_ptr<Frame>>& out, std::string& error);

  Dav1dContext* context_;
};

VideoDecoderPtr CreateAv1Decoder(std::string& error);
std::string Dav1dVersion();

}  // namespace orvex::video
