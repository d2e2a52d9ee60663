#pragma once

#include <cstdint>
#include <utility>
#include <vector>

class AudioChannel;
class SourceConcealment;

// Sums the routed sources of one sink channel into one block.
class IAudioMixer {
 public:
  using Sources = std::vector<std::pair<float, AudioChannel*>>;  // (gain dB, source)

  virtual ~IAudioMixer() = default;
  // Mixes every source read at `index` into out (one block); true when a mix
  // was written, false for a null out or an empty list. A negative sink
  // channel index disables concealment for the call.
  virtual bool MixAudioChannels(const Sources& sources, std::uint32_t index, float* out, int sink_channel) = 0;
  virtual void SetConcealment(SourceConcealment* concealment) = 0;
};
