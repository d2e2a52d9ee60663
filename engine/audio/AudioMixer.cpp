#include "audio/AudioMixer.h"

#include <algorithm>
#include <cmath>

#include "audio/AudioChannel.h"
#include "audio/SampleBlocks.h"
#include "audio/SourceConcealment.h"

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
  // Most blocks stay below the knee: one pass through vector lanes finds out.
  if (orvex::samples::PeakMagnitude(samples, count) <= kKnee) return;
  for (std::size_t i = 0; i < count; ++i) samples[i] = SoftClipSample(samples[i]);
}

AudioMixer::Gains& AudioMixer::GainsOf(const float* out) {
  const std::size_t n = gains_.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t at = (next_gains_ + k) % n;
    if (gains_[at].first == out) {
      next_gains_ = (at + 1) % n;
      return gains_[at].second;
    }
  }
  gains_.emplace_back(out, Gains{});
  next_gains_ = 0;
  return gains_.back().second;
}

bool AudioMixer::MixAudioChannels(const Sources& sources, std::uint32_t index, float* out,
                                  int sink_channel) {
  if (out == nullptr) return false;
  Gains& previous = GainsOf(out);
  // Concealment forgets the sources no longer mixed into this sink channel.
  const bool conceal = concealment_ != nullptr && sink_channel >= 0;
  if (conceal) concealment_->Retain(sink_channel, sources);
  if (sources.empty()) {
    previous.clear();
    return false;
  }
  const std::uint32_t frames = block_frames_;
  bool first = true;  // the first source read is scaled into out, the others added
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
    // A source that was never written (a stream that receives nothing, an
    // input not started) is silence: nothing to read, clear or add.
    if (!conceal && !channel->ever_written()) continue;
    // A refused read leaves its buffer untouched: mix silence, not the
    // previous source's samples.
    const unsigned got = channel->get_buffer(sample_rate_, index, scratch, frames, true);
    if (got < frames) std::fill(scratch + got, scratch + frames, 0.0f);
    // A network source's block that never arrived is concealed before it is summed.
    if (conceal) concealment_->Apply(sink_channel, channel, index, scratch, frames);
    if (from != target) {
      if (first) std::fill(out, out + frames, 0.0f);
      orvex::samples::AddRamped(out, scratch, from, (target - from) / static_cast<float>(frames), frames);
    } else if (first) {
      orvex::samples::Scale(out, scratch, target, frames);
    } else {
      orvex::samples::AddScaled(out, scratch, target, frames);
    }
    first = false;
  }
  if (first) std::fill(out, out + frames, 0.0f);  // every source was null
  previous.swap(spare_);
  SoftClip(out, frames);
  return true;
}
