#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "speech_to_text.pb.h"
#include "SpeechToText/IKeywordSpotter.h"
#include "SpeechToText/ISpeechRecognizer.h"
#include "SpeechToText/IVoiceActivityDetector.h"
#include "SpeechToText/KeywordMatcher.h"
#include "timing/MediaTimeReference.h"

namespace orvex::stt {

// The single-threaded heart of a transcriber: takes its 16 kHz audio in
// blocks tagged with their stream index, lets the detector cut segments, feeds
// each (with padding) to the recognizer, and turns results into timed
// segments and keyword hits. Stream index 0 is the sample the time reference
// describes. Callbacks run inside Process and Flush, on the caller's thread.
class TranscriptionPipeline {
 public:
  struct Output {
    std::function<void(const audio_worker::TranscriptSegment&)> on_segment;
    std::function<void(const audio_worker::KeywordHit&)> on_keyword;
  };

  TranscriptionPipeline(audio_worker::Transcriber config, SpeechRecognizerPtr recognizer,
                        VoiceActivityDetectorPtr vad, KeywordSpotterPtr spotter,
                        MediaTimeReference reference, Output output);

  void Process(std::int64_t t, const float* samples, std::size_t n);
  // Ends the open segment and resets the detector (end of stream, or the
  // capture gate closed). The history stays, so the next block either
  // continues or counts as a discontinuity.
  void Flush();

  std::int64_t segments() const { return segments_; }
  std::int64_t keyword_hits() const { return keyword_hits_; }
  const std::string& detected_language() const { return detected_language_; }
  bool in_segment() const { return in_segment_; }

  std::int64_t MediaNs(std::int64_t index) const;
  std::int64_t UnixMs(std::int64_t index) const;

  // Without leading and trailing white space.
  static std::string Trim(const std::string& text);

 private:
  void HandleEvent(const VadEvent& event, std::int64_t now);
  void BeginSegment(std::int64_t sample);
  void FeedTo(std::int64_t until);
  void MaybePartial();
  void FinishSegment(std::int64_t end);
  audio_worker::TranscriptSegment MakeSegment(const RecognizerResult& result, std::int64_t start,
                                              std::int64_t end, bool is_final) const;
  void MatchKeywords(const std::string& text, std::int64_t start);
  void EmitSpotted(const SpottedKeyword& hit);
  void TrimHistory();

  audio_worker::Transcriber config_;
  SpeechRecognizerPtr recognizer_;
  VoiceActivityDetectorPtr vad_;
  KeywordSpotterPtr spotter_;
  MediaTimeReference reference_;
  Output output_;
  std::unique_ptr<KeywordMatcher> matcher_;
  std::atomic<bool> transcript_keywords_{false};
  bool match_partials_ = false;
  bool partial_results_ = false;
  float min_confidence_ = 0;
  std::int64_t padding_ = 0;

  std::deque<float> history_;
  std::vector<float> feed_block_;  // reused for each hand-over to the recognizer
  std::int64_t history_start_ = 0;
  std::int64_t last_end_ = -1;
  bool in_segment_ = false;
  std::int64_t segment_start_ = 0;
  std::int64_t fed_until_ = 0;
  std::int64_t last_partial_at_ = 0;
  std::uint64_t segment_counter_ = 0;
  std::string last_partial_text_;
  std::set<std::size_t> segment_keywords_;
  std::int64_t segments_ = 0;
  std::int64_t keyword_hits_ = 0;
  std::string detected_language_;
};

}  // namespace orvex::stt
