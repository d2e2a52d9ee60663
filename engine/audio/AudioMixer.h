#pragma once

// The mixer of one sink: every channel of the sink mixes through it into its
// own output block (at a stable address, which keys the gain ramps). Each
// source is read at the mixer's rate with the half-ring clear, scaled by its
// gain (capped at +18 dB; gain changes of a source that stays ramp linearly
// over one block) and summed; the sum is soft-clipped above -3 dBFS. Used by
// one thread at a time, under the sink's own lock.

#include <cstdint>
#include <utility>
#include <vector>

#include "audio/IAudioMixer.h"

class AudioMixer final : public IAudioMixer {
 public:
  AudioMixer(std::uint32_t sample_rate, std::uint32_t block_frames);

  bool MixAudioChannels(const Sources& sources, std::uint32_t index, float* out, int sink_channel) override;
  void SetConcealment(SourceConcealment* concealment) override { concealment_ = concealment; }

  static float SoftClipSample(float x);
  static void SoftClip(float* samples, std::size_t count);

  static constexpr float kKnee = 0.70794576f;     // -3 dBFS
  static constexpr float kHeadroom = 0.29205424f;  // 1 - knee
  static constexpr float kMaxGainDb = 18.0f;

 private:
  struct Gain {
    const AudioChannel* channel;
    float db;      // the requested gain, to skip the power when it did not change
    float linear;  // the factor applied at the end of the last mix
  };
  using Gains = std::vector<Gain>;

  std::uint32_t sample_rate_;
  std::uint32_t block_frames_;
  std::vector<float> scratch_;
  // The gains of each output block, found by its address. A sink mixes its
  // channels in the same order every period, so the entry after the last one
  // used is tried first; a new block is added once (the only allocation).
  Gains& GainsOf(const float* out);
  std::vector<std::pair<const float*, Gains>> gains_;
  std::size_t next_gains_ = 0;
  Gains spare_;
  SourceConcealment* concealment_ = nullptr;
};
