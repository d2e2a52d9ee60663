#pragma once

// The engine's own VC-2 encoder: intra-only high-quality pictures, LeGall
// (5,3) at depth 3, slices of 32 x 32 luma samples, a fixed quantisation
// index or one per slice from the bit budget of the configured bitrate.
// Every picture carries its own sequence header, so any picture starts a
// stream. One thread at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "video/core/IVideoEncoder.h"

namespace orvex::video::vc2 {

class Vc2Encoder final : public IVideoEncoder {
 public:
  explicit Vc2Encoder(const Format& format);

  bool Encode(const Frame& frame, std::vector<EncodedPicture>& out, std::string& error) override;
  void RequestKeyframe() override {}
  std::string Backend() const override { return "Orvex VC-2 HQ"; }
  const Format& format() const override { return format_; }

 private:
  Format format_;
  std::uint32_t picture_number_ = 0;
  std::optional<std::uint32_t> fixed_index_;
};

}  // namespace orvex::video::vc2
