#pragma once

// The cipher of one encrypted stream leg, as the secure sender and receiver
// reach it: a key ring of ML-KEM channels or a pre-shared key.

#include <cstddef>
#include <cstdint>

namespace stream_keys {

class StreamCipher {
 public:
  virtual ~StreamCipher() = default;
  // Whether the cipher can seal now.
  virtual bool Ready() const = 0;
  // The sealed length, or 0.
  virtual std::size_t Seal(const std::uint8_t* clear, std::size_t clear_length, std::uint8_t* out,
                           std::size_t out_capacity) = 0;
  // Opens in place; the clear length, or 0.
  virtual std::size_t Open(std::uint8_t* buffer, std::size_t length) = 0;
};

}  // namespace stream_keys
