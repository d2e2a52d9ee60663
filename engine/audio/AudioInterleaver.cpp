/*
 * Copies float samples between one block per channel and a single block that holds the channels
 * frame by frame. Both directions check every pointer before the first write, so a failed call
 * leaves its output untouched, and zero channels or frames succeed without copying.
 */
#include "audio/AudioInterleaver.h"

#include "logging/Log.h"

bool AudioInterleaver::InterleaveChannels(const float* const* channels, float* out, unsigned channel_count,
                                          unsigned frames) {
  if (channels == nullptr || out == nullptr) {
    LOG(ERROR) << "Null pointer passed to InterleaveChannels";
    return false;
  }
  for (unsigned c = 0; c < channel_count; ++c) {
    if (channels[c] == nullptr) {
      LOG(ERROR) << "Null channel pointer at index " << c << " in InterleaveChannels";
      return false;
    }
  }
  for (unsigned c = 0; c < channel_count; ++c) {
    const float* channel = channels[c];
    // The stride is the channel count: with 2 channels, frame 3 of channel 1 lands at out[3 * 2 +
    // 1] = out[7].
    for (unsigned f = 0; f < frames; ++f) out[f * channel_count + c] = channel[f];
  }
  return true;
}

bool AudioInterleaver::DeinterleaveChannels(const float* in, float* const* channels, unsigned channel_count,
                                            unsigned frames) {
  if (in == nullptr || channels == nullptr) {
    LOG(ERROR) << "Null pointer passed to DeinterleaveChannels";
    return false;
  }
  for (unsigned c = 0; c < channel_count; ++c) {
    if (channels[c] == nullptr) {
      LOG(ERROR) << "Null channel pointer at index " << c << " in DeinterleaveChannels";
      return false;
    }
  }
  for (unsigned c = 0; c < channel_count; ++c) {
    float* channel = channels[c];
    for (unsigned f = 0; f < frames; ++f) channel[f] = in[f * channel_count + c];
  }
  return true;
}
