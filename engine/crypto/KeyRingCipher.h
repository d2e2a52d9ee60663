#pragma once

// The cipher of an ML-KEM leg: seals with the ring's current channel and opens
// with whichever of its two channels the packet names. Owns nothing.

#include "crypto/MlkemKeyRing.h"
#include "crypto/StreamCipher.h"

namespace stream_keys {

class KeyRingCipher : public StreamCipher {
 public:
  explicit KeyRingCipher(MlkemKeyRing* ring) : ring_(ring) {}

  bool Ready() const override;
  std::size_t Seal(const std::uint8_t* clear, std::size_t clear_length, std::uint8_t* out,
                   std::size_t out_capacity) override;
  std::size_t Open(std::uint8_t* buffer, std::size_t length) override;

 private:
  MlkemKeyRing* ring_;
};

}  // namespace stream_keys
