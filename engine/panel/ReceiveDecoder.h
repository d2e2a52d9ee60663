#pragma once

// The decoders of a browser microphone's receive path: each turns one RTP
// payload into 48 kHz mono float frames, makes replacement audio for lost
// packets, and may rebuild the frames lost just before a packet from what
// that packet carries about them. One caller at a time.

#include <cstddef>
#include <cstdint>

namespace orvex {

class ReceiveDecoder {
 public:
  virtual ~ReceiveDecoder() = default;
  // The frames written (at most capacity), negative for a payload that cannot be decoded.
  virtual int Decode(const std::uint8_t* data, std::size_t length, float* out, int capacity) = 0;
  // frames frames of replacement audio; returns how many were made.
  virtual int Conceal(float* out, int frames) = 0;
  // The frames lost just before this packet; without redundancy, concealed.
  virtual int Recover(const std::uint8_t* data, std::size_t length, float* out, int frames) {
    (void)data;
    (void)length;
    return Conceal(out, frames);
  }
  // Forgets the audio decoded so far: the next packet follows a gap too long
  // to fill, and decoded as a continuation it would begin with the tail of
  // what came before the gap.
  virtual void Reset() {}
};

}  // namespace orvex
