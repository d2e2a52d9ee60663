#include "SpeechToText/SileroVad.h"

#include <algorithm>
#include <utility>

#include "SpeechToText/SherpaOnnxApi.h"
#include "SpeechToText/SherpaRecognizer.h"

namespace orvex::stt {

namespace {

// Samples per Silero window at 16 kHz.
constexpr int32_t kSileroWindow = 512;
// Audio the library may hold while a segment is open.
constexpr float kSileroBufferSeconds = 60.0f;
// Look-back beyond the minimum speech time, in samples.
constexpr std::int64_t kSileroLookBackSlack = 1024;
// The speech thresholds the library takes: a transcriber may be set from 0
// to 1, and one at an end is held to the nearest the detector runs with, not
// answered by another detector.
constexpr float kLowestThreshold = 0.011f;  // the library refuses 0.01 and below (0.01f is just below)
constexpr float kHighestThreshold = 0.99f;

}  // namespace

SileroVad::SileroVad(const SherpaOnnxLibrary& api, const SherpaOnnxVoiceActivityDetector* detector,
                     std::int64_t look_back)
    : api_(api), detector_(detector), look_back_(look_back) {}

SileroVad::~SileroVad() { api_.DestroyVoiceActivityDetector(detector_); }

void SileroVad::Feed(std::int64_t t, const float* samples, std::size_t n) {
  if (n == 0) return;
  // The library's buffer indexes and its segments' starts are 32-bit counts
  // of the samples since its last reset: past 2^31 (37 hours at 16 kHz of
  // audio without a break) they overflow and its buffer is written outside
  // itself. It is started afresh in a pause once it holds a long count, and
  // at the latest in speech, where the open segment ends.
  const auto more = static_cast<std::int64_t>(n);
  if (base_ != -1 && ((!in_speech_ && since_reset_ + more > kRestartInPause) ||
                      since_reset_ + more > kMostSinceReset))
    Flush(fed_end_);
  if (base_ == -1) {
    base_ = t;
    since_reset_ = 0;
  }
  api_.VoiceActivityDetectorAcceptWaveform(detector_, samples, static_cast<int32_t>(n));
  since_reset_ += more;
  fed_end_ = t + more;
  Drain();
  if (api_.VoiceActivityDetectorDetected(detector_) && !in_speech_) {
    in_speech_ = true;
    pending_.push_back({VadEventKind::Start, std::max(fed_end_ - look_back_, last_end_)});
  }
}

void SileroVad::Drain() {
  while (!api_.VoiceActivityDetectorEmpty(detector_)) {
    const SherpaOnnxSpeechSegment* segment = api_.VoiceActivityDetectorFront(detector_);
    std::int64_t start = 0;
    std::int64_t count = 0;
    if (segment) {
      start = segment->start;
      count = segment->n;
      api_.DestroySpeechSegment(segment);
    }
    api_.VoiceActivityDetectorPop(detector_);
    if (!segment) continue;
    if (!in_speech_) pending_.push_back({VadEventKind::Start, base_ + start});
    last_end_ = base_ + start + count;
    pending_.push_back({VadEventKind::End, last_end_});
    in_speech_ = false;
  }
}

std::vector<VadEvent> SileroVad::Take() { return std::exchange(pending_, {}); }

void SileroVad::Flush(std::int64_t t) {
  api_.VoiceActivityDetectorFlush(detector_);
  Drain();
  if (in_speech_) {
    pending_.push_back({VadEventKind::End, t});
    in_speech_ = false;
  }
  api_.VoiceActivityDetectorReset(detector_);
  base_ = -1;
}

VoiceActivityDetectorPtr CreateSileroVad(const VadOptions& options, const std::filesystem::path& folder,
                                         std::string* error) {
  const std::filesystem::path model = FindModelFile(folder, "silero", ".onnx");
  if (model.empty()) {
    if (error) *error = "no silero*.onnx in " + folder.string();
    return nullptr;
  }
  const SherpaOnnxLibrary* api = SherpaOnnx();
  if (!api) {
    if (error) *error = "this core was built without sherpa-onnx";
    return nullptr;
  }
  const std::string model_text = model.string();
  SherpaPadded<SherpaOnnxVadModelConfig> padded;
  SherpaOnnxVadModelConfig& config = padded.config;
  config.silero_vad.model = model_text.c_str();
  config.silero_vad.threshold =
      options.threshold > 0 ? std::clamp(options.threshold, kLowestThreshold, kHighestThreshold) : 0.5f;
  config.silero_vad.min_silence_duration = static_cast<float>(options.min_silence_ms) / 1000.0f;
  config.silero_vad.min_speech_duration = static_cast<float>(options.min_speech_ms) / 1000.0f;
  config.silero_vad.window_size = kSileroWindow;
  config.silero_vad.max_speech_duration = static_cast<float>(options.max_segment_ms) / 1000.0f;
  config.sample_rate = kSherpaSampleRate;
  config.num_threads = 1;
  config.provider = "cpu";
  config.debug = 0;
  const SherpaOnnxVoiceActivityDetector* detector = api->CreateVoiceActivityDetector(&config, kSileroBufferSeconds);
  if (!detector) {
    if (error) *error = "sherpa-onnx could not load " + model_text;
    return nullptr;
  }
  const std::int64_t look_back = static_cast<std::int64_t>(options.min_speech_ms) * 16 + kSileroLookBackSlack;
  return std::make_unique<SileroVad>(*api, detector, look_back);
}

}  // namespace orvex::stt
