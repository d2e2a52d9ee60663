/*
 * Works on the bytes of whole RTP packets, one slot at a time. OnReal keeps an untouched copy of
 * each real packet, and Conceal stamps that copy anew for a missing one. Both then pass the
 * payload through the same timecode and gain steps, so a fade and the timecode decoder run on
 * across real and repeated packets. The counts of lost and of real packets in a row drive the fade
 * state, and ApplyGain moves it on when the gain reaches 0 or 1.
 */
#include "audio/PacketConcealer.h"

#include <algorithm>
#include <cmath>

namespace orvex {

PacketConcealer::PacketConcealer(const ConcealmentSettings& settings, ConcealmentEvents events)
    : settings_(settings), events_(std::move(events)) {
  if (settings_.channels == 0) settings_.channels = 1;
  step_ = FadeGainStep(settings_.fade_milliseconds, settings_.sample_rate);
  // From here on ltc_enabled implies that the decoder exists and that the scratch buffer holds one
  // packet's frames; FeedLtc and WriteLtc rely on both without checking.
  if (settings_.ltc_enabled && settings_.ltc_channel < settings_.channels) {
    ltc_decoder_.emplace(settings_.sample_rate);
    ltc_scratch_.assign(settings_.frames, 0.0f);
  } else {
    settings_.ltc_enabled = false;
  }
}

std::size_t PacketConcealer::ExpectedPayloadBytes() const {
  return static_cast<std::size_t>(settings_.channels) * settings_.frames * BytesPerSample();
}

std::optional<rtp::PayloadSpan> PacketConcealer::AudioPayload(const std::vector<std::uint8_t>& packet) {
  const auto span = rtp::FindPayload(packet.data(), packet.size());
  if (!span) return std::nullopt;
  const std::size_t expected = ExpectedPayloadBytes();
  if (span->length == expected) return span;
  if (!size_mismatch_reported_) {
    size_mismatch_reported_ = true;
    if (events_.size_mismatch) events_.size_mismatch(expected, span->length);
  }
  return std::nullopt;
}

void PacketConcealer::OnReal(const std::uint8_t* packet, std::size_t length, std::vector<std::uint8_t>& out) {
  // A null packet counts as an empty one. It also empties last_real_, so Conceal has nothing to
  // repeat until the next real packet.
  if (packet == nullptr) length = 0;
  out.assign(packet, packet + length);
  // Copied before the gain is applied. A copy of the faded bytes would have the gain applied twice
  // when it is repeated.
  last_real_.assign(packet, packet + length);
  // The next loss must continue from what the decoder read in the real signal, not from where the
  // last generated stretch ended.
  ltc_generator_.reset();
  lost_ = 0;
  ++real_;
  // Until the count is reached, real packets are still faded out or silenced: with a setting of 5,
  // the first four stay down and the fifth starts the ramp. A fade-out that has not reached
  // silence turns round at its current gain.
  if ((state_ == FadeState::kFadingOut || state_ == FadeState::kMuted) && real_ >= settings_.restore_after_packets) {
    state_ = FadeState::kFadingIn;
  }
  const auto span = AudioPayload(out);
  if (span) {
    if (settings_.ltc_enabled) FeedLtc(out.data() + span->offset);
    ApplyGain(out.data() + span->offset);
  } else if (state_ == FadeState::kFadingIn) {
    // Nothing to ramp in: the packet goes out unchanged at full level.
    gain_ = 1.0f;
    FinishRestore();
  }
}

bool PacketConcealer::Conceal(std::uint32_t timestamp, std::uint16_t sequence, std::vector<std::uint8_t>& out) {
  if (last_real_.empty()) return false;
  ++lost_;
  real_ = 0;
  packets_concealed_.fetch_add(1, std::memory_order_relaxed);
  RememberConcealed(timestamp);
  // A loss during the ramp up turns it round at once, without waiting for the loss threshold. It
  // belongs to the same fade, so it is neither counted nor reported again.
  if (state_ == FadeState::kFadingIn) {
    state_ = FadeState::kFadingOut;
  } else if (state_ == FadeState::kNormal && lost_ >= settings_.fade_after_lost_packets) {
    StartFadeOut();
  }
  out = last_real_;
  // Bytes 2-3 hold the sequence number and 4-7 the timestamp, both big-endian; the other header
  // fields stay those of the last real packet.
  if (out.size() >= rtp::kRtpHeaderBytes) {
    rtp::WriteBe16(out.data() + 2, sequence);
    rtp::WriteBe32(out.data() + 4, timestamp);
  }
  const auto span = AudioPayload(out);
  if (!span) return true;
  if (settings_.ltc_enabled) {
    WriteLtc(out.data() + span->offset);
    // The decoder is fed the filled-in samples too, so its signal has no gap where the packet was
    // lost.
    FeedLtc(out.data() + span->offset);
  }
  ApplyGain(out.data() + span->offset);
  return true;
}

void PacketConcealer::RememberConcealed(std::uint32_t timestamp) {
  concealed_[concealed_write_] = timestamp;
  concealed_write_ = (concealed_write_ + 1) % kConcealedRing;
  concealed_fill_ = std::min(concealed_fill_ + 1, kConcealedRing);
}

bool PacketConcealer::NoteLate(std::uint32_t timestamp) {
  // Only the filled part is searched: unused entries are 0, which is also a valid timestamp.
  for (std::size_t i = 0; i < concealed_fill_; ++i) {
    if (concealed_[i] == timestamp) {
      concealed_then_arrived_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

void PacketConcealer::SourceStopped() {
  ltc_generator_.reset();
  if (ltc_decoder_) ltc_decoder_->Reset();
  ltc_locked_.store(false, std::memory_order_relaxed);
}

void PacketConcealer::StartFadeOut() {
  switch (state_) {
    case FadeState::kNormal:
      fades_.fetch_add(1, std::memory_order_relaxed);
      // Set when the fade begins and cleared in FinishRestore, so readers see it during both ramps
      // as well as in full silence.
      muted_.store(true, std::memory_order_relaxed);
      if (events_.faded_out) events_.faded_out(lost_);
      state_ = FadeState::kFadingOut;
      break;
    case FadeState::kMuted:
      break;
    default:
      state_ = FadeState::kFadingOut;
      break;
  }
}

void PacketConcealer::FinishRestore() {
  state_ = FadeState::kNormal;
  muted_.store(false, std::memory_order_relaxed);
  if (events_.restored) events_.restored();
}

void PacketConcealer::ApplyGain(std::uint8_t* payload) {
  if (state_ == FadeState::kNormal) return;
  const std::size_t bytes = BytesPerSample();
  const std::int32_t low = settings_.l24 != 0 ? -8388608 : -32768;
  const std::int32_t high = settings_.l24 != 0 ? 8388607 : 32767;
  for (std::uint32_t f = 0; f < settings_.frames; ++f) {
    std::uint8_t* frame = payload + f * FrameBytes();
    for (std::uint32_t c = 0; c < settings_.channels; ++c) {
      if (settings_.ltc_enabled && c == settings_.ltc_channel) continue;
      std::uint8_t* sample = frame + c * bytes;
      if (gain_ <= 0.0) {
        std::fill(sample, sample + bytes, std::uint8_t{0});
      } else if (gain_ < 1.0) {
        // Round to nearest, ties to even, in the default rounding mode.
        const double scaled = std::nearbyint(static_cast<double>(rtp::ReadSample(sample, bytes)) * gain_);
        rtp::WriteSample(sample, bytes, static_cast<std::int32_t>(std::clamp<double>(scaled, low, high)));
      }
    }
    // The gain moves once per frame, after all its channels, so they stay in balance. It carries
    // over between packets: a step of 0.001 takes a 48-frame packet from 1.0 to 0.952.
    if (state_ == FadeState::kFadingOut) gain_ = std::max(gain_ - step_, 0.0);
    else if (state_ == FadeState::kFadingIn) gain_ = std::min(gain_ + step_, 1.0);
  }
  if (state_ == FadeState::kFadingOut && gain_ <= 0.0) state_ = FadeState::kMuted;
  else if (state_ == FadeState::kFadingIn && gain_ >= 1.0) FinishRestore();
}

void PacketConcealer::FeedLtc(const std::uint8_t* payload) {
  const std::size_t bytes = BytesPerSample();
  const double scale = FullScale();
  for (std::uint32_t f = 0; f < settings_.frames; ++f) {
    const std::uint8_t* sample = payload + f * FrameBytes() + settings_.ltc_channel * bytes;
    ltc_scratch_[f] = static_cast<float>(rtp::ReadSample(sample, bytes) / scale);
  }
  ltc_decoder_->Feed(ltc_scratch_.data(), settings_.frames, 1);
  ltc_locked_.store(ltc_decoder_->locked(), std::memory_order_relaxed);
}

void PacketConcealer::WriteLtc(std::uint8_t* payload) {
  const std::size_t bytes = BytesPerSample();
  // Created at the first loss of a run and kept until a real packet arrives, so further lost
  // packets continue the generator's own wave.
  if (!ltc_generator_) {
    const auto continuation = ltc_decoder_->ContinuationAfterLastSample();
    if (!continuation) {
      // No timecode to go on with (not locked): the channel is left silent.
      // The last real millisecond repeated there makes bit patterns that a
      // reader takes for frames that never were (10:00:20:03 out of 10:00:02).
      for (std::uint32_t f = 0; f < settings_.frames; ++f)
        rtp::WriteSample(payload + f * FrameBytes() + settings_.ltc_channel * bytes, bytes, 0);
      return;
    }
    ltc_generator_.emplace(*continuation);
  }
  ltc_generator_->Generate(ltc_scratch_.data(), settings_.frames, 1);
  const double scale = FullScale();
  const double low = settings_.l24 != 0 ? -8388608.0 : -32768.0;
  const double high = settings_.l24 != 0 ? 8388607.0 : 32767.0;
  for (std::uint32_t f = 0; f < settings_.frames; ++f) {
    std::uint8_t* sample = payload + f * FrameBytes() + settings_.ltc_channel * bytes;
    // The positive end needs the clamp: a level of 1.0 scales to 32768 in L16, one more than the
    // largest sample.
    const double value = std::clamp(std::nearbyint(ltc_scratch_[f] * scale), low, high);
    rtp::WriteSample(sample, bytes, static_cast<std::int32_t>(value));
  }
}

}  // namespace orvex
