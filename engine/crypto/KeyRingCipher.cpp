/*
 * Forwards to the key ring without keeping any key state, so the ring must outlive this object.
 */
#include "crypto/KeyRingCipher.h"

namespace stream_keys {

bool KeyRingCipher::Ready() const { return ring_->Current() != nullptr; }

std::size_t KeyRingCipher::Seal(const std::uint8_t* clear, std::size_t clear_length, std::uint8_t* out,
                                std::size_t out_capacity) {
  // One lookup serves both the test and the seal. Without a current channel the result is 0.
  const auto channel = ring_->Current();
  return channel ? channel->Seal(clear, clear_length, out, out_capacity) : 0;
}

std::size_t KeyRingCipher::Open(std::uint8_t* buffer, std::size_t length) { return ring_->Open(buffer, length); }

}  // namespace stream_keys
