#pragma once

// The seam between the transcription pipeline and whichever detector cuts its
// 16 kHz audio into speech segments (energy, fixed chunks or Silero).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace orvex::stt {

// A transcriber's detector settings, with its defaults already applied.
struct VadOptions {
  bool enabled = true;             // a detector (Silero or energy), else fixed chunks
  float threshold = 0.5f;          // 0..1: Silero probability, mapped to a level by EnergyVad
  std::int32_t min_silence_ms = 500;
  std::int32_t min_speech_ms = 250;
  std::int32_t max_segment_ms = 15000;
  std::int32_t padding_ms = 200;   // added around segments by the pipeline, not the detectors
};

enum class VadEventKind : std::int32_t { Start = 0, End = 1 };

// A segment starts at `sample`, or the open one ends there (exclusive).
struct VadEvent {
  VadEventKind kind = VadEventKind::Start;
  std::int64_t sample = 0;
  bool operator==(const VadEvent&) const = default;
};

class IVoiceActivityDetector {
 public:
  virtual ~IVoiceActivityDetector() = default;
  // One block of consecutive samples; t is the stream index of its first sample.
  virtual void Feed(std::int64_t t, const float* samples, std::size_t n) = 0;
  // The events found since the last call, oldest first.
  virtual std::vector<VadEvent> Take() = 0;
  virtual bool InSpeech() const = 0;
  // End of the stream at t (one past the last sample): closes an open segment
  // and readies the detector for a new stream.
  virtual void Flush(std::int64_t t) = 0;
};

using VoiceActivityDetectorPtr = std::unique_ptr<IVoiceActivityDetector>;

}  // namespace orvex::stt
