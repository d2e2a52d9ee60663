#include "audio/RtpLevelMeter.h"

#include <algorithm>
#include <cmath>

namespace orvex {

RtpLevelMeter::RtpLevelMeter(unsigned channels, std::optional<rtp::SampleFormat> format, unsigned frames_per_packet)
    : channels_(std::min(channels, kMaxChannels)),
      fixed_format_(format),
      frames_per_packet_(frames_per_packet),
      sums_(channels_, 0.0),
      levels_(channels_, kSilenceDb) {}

std::optional<rtp::SampleFormat> RtpLevelMeter::Format() const {
  if (fixed_format_) return fixed_format_;
  std::lock_guard lock(mutex_);
  return detected_format_;
}

std::optional<rtp::SampleFormat> RtpLevelMeter::ResolveFormat(std::size_t payload_bytes, std::uint16_t sequence,
                                                              std::uint32_t timestamp) {
  if (fixed_format_) return fixed_format_;
  const std::uint64_t channels = channels_;
  // A payload of exactly the frames its timestamp advanced by names its
  // format: the timestamp counts the frames the source sent. It outranks the
  // format found before, so that a source that changes its format is read in
  // the new one; whole frames of both fit most packets (a 2-channel L16
  // packet of 48 frames is 32 frames of L24), so that alone proves nothing.
  // The expected frames per packet only name a format that nothing else
  // tells: 32 frames of 2-channel L24 (a shorter packet time) are the bytes
  // of 48 frames of L16, and read so they showed -4.8 dBFS for a full-scale
  // square wave, on every packet or on each one after a loss.
  const auto matching = [&](std::uint64_t frames) -> std::optional<rtp::SampleFormat> {
    if (frames == 0) return std::nullopt;
    if (payload_bytes == channels * frames * 3) return rtp::SampleFormat::L24;
    if (payload_bytes == channels * frames * 2) return rtp::SampleFormat::L16;
    return std::nullopt;
  };
  if (last_sequence_ && sequence == static_cast<std::uint16_t>(*last_sequence_ + 1)) {
    if (const auto by_timestamp = matching(static_cast<std::uint32_t>(timestamp - last_timestamp_)))
      return detected_format_ = by_timestamp;
  }
  // Otherwise the format found before stays while payloads are whole frames of it.
  if (detected_format_ && payload_bytes % (rtp::BytesPerSample(*detected_format_) * channels) == 0) {
    return detected_format_;
  }
  if (const auto by_size = matching(frames_per_packet_)) return detected_format_ = by_size;
  detected_format_.reset();
  return detected_format_;
}

void RtpLevelMeter::OnPacket(const std::uint8_t* packet, std::size_t size, std::int64_t now_ns) {
  if (channels_ == 0) return;
  const auto parsed = rtp::ParseHeader(packet, size);
  if (!parsed || parsed->payload.length == 0) return;
  const rtp::PayloadSpan* span = &parsed->payload;
  const std::uint16_t sequence = parsed->sequence;
  const std::uint32_t timestamp = parsed->timestamp;

  std::lock_guard lock(mutex_);
  const auto format = ResolveFormat(span->length, sequence, timestamp);
  last_sequence_ = sequence;
  last_timestamp_ = timestamp;
  if (!format) return;
  const std::size_t bytes = rtp::BytesPerSample(*format);
  const std::size_t frame_bytes = bytes * channels_;
  if (span->length % frame_bytes != 0) return;

  if (last_packet_ && now_ns - *last_packet_ > kLiveNs) {
    std::fill(sums_.begin(), sums_.end(), 0.0);
    std::fill(levels_.begin(), levels_.end(), kSilenceDb);
    frames_accumulated_ = 0;
    window_start_.reset();
  }
  const double scale = *format == rtp::SampleFormat::L24 ? 1.0 / 8388608.0 : 1.0 / 32768.0;
  const std::size_t frames = span->length / frame_bytes;
  const std::uint8_t* at = packet + span->offset;
  for (std::size_t f = 0; f < frames; ++f) {
    for (unsigned c = 0; c < channels_; ++c, at += bytes) {
      const double x = rtp::ReadSample(at, bytes) * scale;
      sums_[c] += x * x;
    }
  }
  frames_accumulated_ += frames;
  last_packet_ = now_ns;
  if (!window_start_) window_start_ = now_ns;
  if (now_ns - *window_start_ >= kWindowNs) Publish(now_ns);
}

void RtpLevelMeter::Publish(std::int64_t now_ns) {
  for (unsigned c = 0; c < channels_; ++c) {
    float level = kSilenceDb;
    if (frames_accumulated_ > 0 && sums_[c] > 0.0) {
      const double rms = std::sqrt(sums_[c] / static_cast<double>(frames_accumulated_));
      level = std::max(static_cast<float>(20.0 * std::log10(rms)), kSilenceDb);
    }
    levels_[c] = level;
    sums_[c] = 0.0;
  }
  frames_accumulated_ = 0;
  window_start_ = now_ns;
}

RtpLevelMeter::Reading RtpLevelMeter::Read(std::int64_t now_ns) const {
  std::lock_guard lock(mutex_);
  Reading reading;
  if (!last_packet_) {
    reading.levels_db.assign(channels_, kSilenceDb);
    reading.state = NoSignal;
  } else if (now_ns - *last_packet_ <= kLiveNs) {
    reading.levels_db = levels_;
    reading.state = Live;
  } else {
    reading.levels_db.assign(channels_, kSilenceDb);
    reading.state = Stale;
  }
  return reading;
}

}  // namespace orvex
