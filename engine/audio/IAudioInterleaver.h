#pragma once

// Converts between per-channel blocks and one interleaved block.
class IAudioInterleaver {
 public:
  virtual ~IAudioInterleaver() = default;
  // out[f x C + c] = channels[c][f]; false on a null argument.
  virtual bool InterleaveChannels(const float* const* channels, float* out, unsigned channel_count,
                                  unsigned frames) = 0;
  // channels[c][f] = in[f x C + c]; false on a null argument.
  virtual bool DeinterleaveChannels(const float* in, float* const* channels, unsigned channel_count,
                                    unsigned frames) = 0;
};
