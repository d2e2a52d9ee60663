#pragma once

// Builds WAV, BWF and RF64 files byte by byte for the reader's tests: chunks
// with any declared size, so that truncated and lying headers can be made.

#include <cstdint>
#include <string>
#include <vector>

namespace orvex::testing {

class WavBytes {
 public:
  WavBytes& Raw(const std::string& bytes) {
    data_ += bytes;
    return *this;
  }
  WavBytes& U16(std::uint16_t v) {
    data_ += static_cast<char>(v & 0xFF);
    data_ += static_cast<char>(v >> 8);
    return *this;
  }
  WavBytes& U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) data_ += static_cast<char>((v >> (8 * i)) & 0xFF);
    return *this;
  }
  WavBytes& U64(std::uint64_t v) {
    U32(static_cast<std::uint32_t>(v));
    return U32(static_cast<std::uint32_t>(v >> 32));
  }
  // "RIFF"/"RF64", a size and "WAVE".
  WavBytes& Header(const char* id = "RIFF") { return Raw(id).U32(0).Raw("WAVE"); }
  // A chunk header with the declared size; the body follows separately.
  WavBytes& Chunk(const char* id, std::uint32_t declared) { return Raw(id).U32(declared); }
  WavBytes& Fmt(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    Chunk("fmt ", 16).U16(tag).U16(channels).U32(rate);
    U32(rate * channels * (bits / 8)).U16(static_cast<std::uint16_t>(channels * (bits / 8))).U16(bits);
    return *this;
  }
  WavBytes& Extensible(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, bool pcm = true) {
    Chunk("fmt ", 40).U16(0xFFFE).U16(channels).U32(rate);
    U32(rate * channels * (bits / 8)).U16(static_cast<std::uint16_t>(channels * (bits / 8))).U16(bits);
    U16(22).U16(bits).U32(3);
    // PCM or IEEE float sub-format.
    U32(pcm ? 1 : 3).U16(0).U16(0x10).Raw(std::string("\x80\x00\x00\xAA\x00\x38\x9B\x71", 8));
    return *this;
  }
  // A data chunk holding the 16-bit samples, declared with their size.
  WavBytes& Data16(const std::vector<std::int16_t>& samples) {
    Chunk("data", static_cast<std::uint32_t>(samples.size() * 2));
    for (const std::int16_t s : samples) U16(static_cast<std::uint16_t>(s));
    return *this;
  }
  const std::string& bytes() const { return data_; }

 private:
  std::string data_;
};

}  // namespace orvex::testing
