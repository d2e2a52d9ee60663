#pragma once

// Big-endian signed 16-bit mono samples at the decoder's rate, passed through
// a concealer that fades long losses.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio/ChannelConcealer.h"
#include "panel/ReceiveDecoder.h"

namespace orvex {

class L16Decoder final : public ReceiveDecoder {
 public:
  explicit L16Decoder(std::uint32_t sampleRate);

  int Decode(const std::uint8_t* data, std::size_t length, float* out, int capacity) override;
  int Conceal(float* out, int frames) override;
  // Forgets the concealer's fade: the next packet starts the stream again,
  // heard at once rather than after the restore count.
  void Reset() override;

 private:
  const std::uint32_t sampleRate_;
  std::unique_ptr<ChannelConcealer> concealer_;
};

// The concealer of a receive decoder: fade after 4 lost packets, restore
// after 8, 20 ms fades, no timecode.
std::unique_ptr<ChannelConcealer> MakeReceiveConcealer(std::uint32_t sampleRate, std::size_t packetFrames);

}  // namespace orvex
