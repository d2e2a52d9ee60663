#include "AudioMixer.h"

#include <algorithm>
#include <cmath>

#include "AudioChannel.h"
#include "SourceConcealment.h"

AudioMixer::AudioMixer(std::uint32_t sample_rate, std::uint32_t block_frames)
    : sample_rate_(sample_rate), block_frames_(block_frames), scratch_(block_frames, 0.0f) {}

float AudioMixer::SoftClipSample(float x) {
  const float m = std::fabs(x);
  if (!(m > kKnee)) return x;
  const float shaped = kKnee + kHeadroom * std::tanh((m - kKnee) / kHeadroom);
  return x < 0.0f ? -shaped : shaped;
}

void AudioMixer::SoftClip(float* samples, std::size_t count) {
  if (samples == nullptr) return;
  // Most blocks stay below the knee: one branch-free pass finds out.
  float peak = 0.0f;
  for (std::size_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(samples[i]));
  if (peak <= kKnee) return;
  for (std::size_t i = 0; i < count; ++i) samples[i] = SoftClipSample(samples[i]);
}

bool AudioMixer::MixAudioChannels(const Sources& sources, std::uint32_t index, float* out,
                                  int sink_channel) {
  if (out == nullptr) return false;
  Gains& previous = gains_[out];
  // Concealment forgets the sources no longer mixed into this sink channel.
  const bool conceal = concealment_ != nullptr && sink_channel >= 0;
  if (conceal) concealment_->Retain(sink_channel, sources);
  if (sources.empty()) {
    previous.clear();
    return false;
  }
  const std::uint32_t frames = block_frames_;
  std::fill(out, out + frames, 0.0f);
  spare_.clear();
  float* scratch = scratch_.data();
  for (std::size_t s = 0; s < sources.size(); ++s) {
    const auto& [gain_db, channel] = sources[s];
    if (channel == nullptr) continue;
    // The source's entry of the last mix: usually at the same place.
    const Gain* known = nullptr;
    const std::size_t guess = spare_.size();
    if (guess < previous.size() && previous[guess].channel == channel) {
      known = &previous[guess];
    } else {
      for (const auto& entry : previous) {
        if (entry.channel == channel) {
          known = &entry;
          break;
        }
      }
    }
    const float target = known != nullptr && known->db == gain_db
                             ? known->linear
                             : std::pow(10.0f, std::min(gain_db, kMaxGainDb) * 0.05f);
    const float from = known != nullptr ? known->linear : target;
    spare_.push_back({channel, gain_db, target});
    // A refused read leaves its buffer untouched: mix silence, not the
    // previous source's samples.
    const unsigned got = channel->get_buffer(sample_rate_, index, scratch, frames, true);
    if (got < frames) std::fill(scratch + got, scratch + frames, 0.0f);
    // A network source's block that never arrived is concealed before it is summed.
    if (conceal) concealment_->Apply(sink_channel, channel, index, scratch, frames);
    if (from != target) {
      const float step = (target - from) / static_cast<float>(frames);
      for (std::uint32_t i = 0; i < frames; ++i) out[i] += scratch[i] * (from + step * static_cast<float>(i + 1));
    } else {
      for (std::uint32_t i = 0; i < frames; ++i) out[i] += scratch[i] * target;
    }
  }
  previous.swap(spare_);
  SoftClip(out, frames);
  return true;
}
