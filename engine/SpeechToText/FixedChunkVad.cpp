/*
 * Cuts the stream by sample counts alone, never reading the sample values. Feed opens a segment
 * when none is open and queues the cuts that Take hands out.
 */
#include "SpeechToText/FixedChunkVad.h"

#include <utility>

namespace orvex::stt {

FixedChunkVad::FixedChunkVad(const VadOptions& options, std::uint32_t sample_rate)
    : chunk_length_(static_cast<std::int64_t>(sample_rate) *
                    (options.max_segment_ms <= 0 ? 15000 : options.max_segment_ms) / 1000) {
  // A zero length would keep the loop in Feed from ever advancing.
  if (chunk_length_ < 1) chunk_length_ = 1;
}

void FixedChunkVad::Feed(std::int64_t t, const float*, std::size_t n) {
  if (n == 0) return;
  if (!in_speech_) {
    in_speech_ = true;
    chunk_start_ = t;
    pending_.push_back({VadEventKind::Start, t});
  }
  const std::int64_t end = t + static_cast<std::int64_t>(n);
  // One block can cross several boundaries: with chunks of 240000 from 0, a block ending at 500000
  // cuts at 240000 and 480000.
  while (end - chunk_start_ >= chunk_length_) {
    chunk_start_ += chunk_length_;
    pending_.push_back({VadEventKind::End, chunk_start_});
    pending_.push_back({VadEventKind::Start, chunk_start_});
  }
}

std::vector<VadEvent> FixedChunkVad::Take() { return std::exchange(pending_, {}); }

void FixedChunkVad::Flush(std::int64_t t) {
  if (!in_speech_) return;
  pending_.push_back({VadEventKind::End, t});
  in_speech_ = false;
}

}  // namespace orvex::stt
