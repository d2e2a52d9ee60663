#pragma once

// Codes a packet's worth of interleaved float frames (full scale +-1.0) as one
// self-contained 24-bit WavPack block. The library context is kept while the
// packet length stays the same and reopened when it changes. One thread at a
// time.

#include <cstddef>
#include <cstdint>
#include <vector>

struct WavpackContext;

namespace orvex::wavpack {

class BlockEncoder {
 public:
  BlockEncoder(std::uint32_t sample_rate, std::uint32_t channels);
  ~BlockEncoder();
  BlockEncoder(const BlockEncoder&) = delete;
  BlockEncoder& operator=(const BlockEncoder&) = delete;

  // True when a context for blocks of block_frames frames is ready.
  bool Open(std::uint32_t block_frames);
  // Clears block, then codes frames frames into exactly one block; true when
  // a non-empty block was produced. A library failure closes the context. A
  // block over WorstCaseBlockBytes is coded again from a fresh context.
  bool Encode(const float* samples, std::size_t frames, std::vector<std::uint8_t>& block);
  void Close();
  // The library's block output.
  bool Collect(const void* data, std::int32_t count);

  // The 24-bit integer of one float sample: -8388607 below -1, else
  // min(x, 1) x 8388607 rounded to nearest (ties to even); NaN codes as 0.
  static std::int32_t ToSample(float x);

 private:
  // Codes the converted samples of one block with the open context.
  bool Pack(std::size_t frames, std::vector<std::uint8_t>& block);

  std::uint32_t sample_rate_;
  std::uint32_t channels_;
  std::uint32_t block_frames_ = 0;
  WavpackContext* context_ = nullptr;
  std::vector<std::int32_t> samples_;
  std::vector<std::uint8_t>* target_ = nullptr;
};

}  // namespace orvex::wavpack
