/*
 * Declares the interleaver, whose two opposite conversions work only on the buffers each call
 * passes in, sized by the caller.
 */
#pragma once

#include "audio/IAudioInterleaver.h"

// Stateless; usable from any thread.
class AudioInterleaver final : public IAudioInterleaver {
 public:
  bool InterleaveChannels(const float* const* channels, float* out, unsigned channel_count,
                          unsigned frames) override;
  bool DeinterleaveChannels(const float* in, float* const* channels, unsigned channel_count,
                            unsigned frames) override;
};
