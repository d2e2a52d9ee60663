#pragma once

// Decodes VC-2 high-quality pictures of the LeGall (5,3) wavelet at any
// transform depth, slice grid, prefix and scaler, with their own or the
// standard's quantisation matrix. The last sequence header seen stays in
// force across calls. Headers beyond 8192 x 8192 or 16-bit samples are
// refused before anything is allocated. Frames take the luma's depth; colour
// difference samples of a range of another depth are brought to it. One
// thread at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "video/core/IVideoDecoder.h"
#include "video/core/Vc2Syntax.h"

namespace orvex::video::vc2 {

class Vc2Decoder final : public IVideoDecoder {
 public:
  // Decodes every picture in the data; true when at least one was decoded
  // (error then still names what ended the walk, if anything did).
  bool Decode(const EncodedPicture& picture, std::vector<std::shared_ptr<Frame>>& out,
              std::string& error) override;
  std::string Backend() const override { return "Orvex VC-2"; }

  // One picture payload (parse info removed) with the header in force.
  bool DecodePicture(const std::uint8_t* payload, std::size_t size, std::vector<std::shared_ptr<Frame>>& out,
                     std::string& error);

  // Why a header is beyond what this decoder takes; empty when it is fine.
  static std::string HeaderRefusal(const SequenceHeader& header);

 private:
  std::optional<SequenceHeader> header_;
};

}  // namespace orvex::video::vc2
