#pragma once

// The Opus member of the receive decoders, over a decoder handle owned by
// the microphone's decoding state: decoding, the library's loss concealment,
// and recovery of the frames before a packet from its in-band redundancy.

#include "panel/ReceiveDecoder.h"

struct OpusDecoder;

class OpusReceiveDecoder final : public orvex::ReceiveDecoder {
 public:
  static constexpr int kMaxFramesPerCall = 5760;
  static constexpr int kStepFrames = 120;
  explicit OpusReceiveDecoder(OpusDecoder* handle) : handle_(handle) {}

  int Decode(const std::uint8_t* data, std::size_t length, float* out, int capacity) override;
  int Conceal(float* out, int frames) override;
  int Recover(const std::uint8_t* data, std::size_t length, float* out, int frames) override;
  void Reset() override;

 private:
  OpusDecoder* handle_;
};
