#pragma once

// The one place where video encoders and decoders are made: which
// implementation serves each codec, and, where none can, the sentence that
// says why. Stateless: callable from any thread at once.

#include <memory>
#include <string>
#include <vector>

#include "video/core/IVideoDecoder.h"
#include "video/core/IVideoEncoder.h"

namespace orvex::video {

// One codec's row, field for field the API's VideoCodecCapability.
struct CodecCapability {
  Codec codec = Codec::kUnknown;
  bool can_decode = false;
  bool can_encode = false;
  std::string backend;             // implementation and version; empty when unavailable
  std::string unavailable_reason;  // empty when usable
};

class CodecRegistry {
 public:
  static CodecRegistry& Instance();

  CodecCapability Capability(Codec codec) const;
  // The rows of codecs 1 to 7 in codec order.
  std::vector<CodecCapability> Capabilities() const;
  // Null with error set when the codec cannot be decoded (or encoded) here.
  std::unique_ptr<IVideoDecoder> CreateDecoder(Codec codec, std::string& error) const;
  std::unique_ptr<IVideoEncoder> CreateEncoder(Codec codec, const Format& format, std::string& error) const;
};

}  // namespace orvex::video
