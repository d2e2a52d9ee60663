#pragma once

// G.711 (mu-law or A-law) at 8 kHz decoded to 48 kHz: each sample expanded
// with the engine's companding tables and upsampled sixfold through a
// 96-tap windowed-sinc low-pass (six phases of 16 taps), then passed through
// a concealer that fades long losses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/ChannelConcealer.h"
#include "panel/ReceiveDecoder.h"

namespace orvex {

class G711Decoder final : public ReceiveDecoder {
 public:
  enum class Law : std::uint8_t { ulaw = 0, alaw = 1 };
  explicit G711Decoder(Law law);

  int Decode(const std::uint8_t* data, std::size_t length, float* out, int capacity) override;
  int Conceal(float* out, int frames) override;
  // Forgets the filter's history and the concealer's fade: the next packet
  // starts the stream again.
  void Reset() override;

  // The interpolation filter's 96 coefficients.
  static const std::array<float, 96>& Coefficients();

 private:
  const Law law_;
  std::array<float, 16> history_{};
  std::size_t index_ = 0;
  std::unique_ptr<ChannelConcealer> concealer_;
};

}  // namespace orvex
