/*
 * Turns a stream of 16 kHz samples into transcript segments and keyword hits. Process keeps recent
 * audio in a history, lets the voice activity detector decide where speech starts and ends, and
 * feeds the recognizer from that history, so a segment can begin before the block that revealed
 * it. Positions are sample indexes, turned into media and Unix time against one reference when a
 * result is emitted. The keyword spotter hears every block on its own, without needing a
 * recognizer. Process and Flush share state without a lock and run the output callbacks inline, so
 * calls must not overlap; Flush closes the last segment.
 */
#include "SpeechToText/TranscriptionPipeline.h"

#include <algorithm>
#include <vector>

#include "logging/EscapeForLog.h"

namespace orvex::stt {

namespace {

// Media time of one 16 kHz sample.
constexpr std::int64_t kNsPerSample = 62500;
// Samples per millisecond at 16 kHz.
constexpr std::int64_t kSamplesPerMs = 16;
// Least new audio between two partial results (200 ms).
constexpr std::int64_t kPartialEverySamples = 3200;
// History kept beyond padding and minimum speech (one second).
constexpr std::int64_t kHistorySlackSamples = 16000;
// Padding and minimum speech count for at most the longest segment there is
// (a minute): history is kept for both, and larger values, which the
// configuration does not refuse, would keep every sample ever heard.
constexpr std::int32_t kMostHistoryMs = 60000;

// Takes milliseconds but returns samples: 200 ms gives 3200, and anything above a minute gives
// 960000. Zero or a negative setting selects the fallback.
std::int64_t HistoryMs(std::int32_t configured, std::int32_t fallback) {
  return kSamplesPerMs * (configured < 1 ? fallback : std::min(configured, kMostHistoryMs));
}

// A recognizer's words are bytes as its tokens gave them: a token may end
// inside a multi-byte character (Whisper's do), and a segment's text, or a
// word, that is not UTF-8 can't be sent to a client (it fails the stream
// and every backlog that holds it) or written into a panel's JSON. Such
// bytes become U+FFFD before the text is matched, compared or handed on.
void MakeUtf8(RecognizerResult& result) {
  result.text = ValidUtf8Text(result.text);
  for (RecognizedWord& word : result.words) word.text = ValidUtf8Text(word.text);
}

// An unset mode counts as transcript matching, so keywords configured without a mode still work.
bool UsesTranscriptKeywords(audio_worker::KeywordDetectionMode mode) {
  return mode == audio_worker::KEYWORD_DETECTION_MODE_UNKNOWN ||
         mode == audio_worker::KEYWORD_DETECTION_MODE_TRANSCRIPT ||
         mode == audio_worker::KEYWORD_DETECTION_MODE_BOTH;
}

}  // namespace

TranscriptionPipeline::TranscriptionPipeline(audio_worker::Transcriber config, SpeechRecognizerPtr recognizer,
                                             VoiceActivityDetectorPtr vad, KeywordSpotterPtr spotter,
                                             MediaTimeReference reference, Output output)
    : config_(std::move(config)),
      recognizer_(std::move(recognizer)),
      vad_(std::move(vad)),
      spotter_(std::move(spotter)),
      reference_(std::move(reference)),
      output_(std::move(output)) {
  // Read from the member, since the parameter has been moved from by now.
  const auto& keywords = config_.keywords();
  match_partials_ = keywords.match_partials();
  partial_results_ = config_.advanced().partial_results();
  min_confidence_ = config_.advanced().min_confidence();
  padding_ = HistoryMs(config_.vad().padding_ms(), 200);
  if (keywords.keywords_size() > 0 && recognizer_ && UsesTranscriptKeywords(keywords.mode())) {
    transcript_keywords_ = true;
    std::vector<KeywordRule> rules;
    // Rules keep the order of the configured keywords: MatchKeywords uses a rule's number as an
    // index into that list to find the phrase. Skipping an entry here would shift the names of
    // later hits.
    for (const auto& keyword : keywords.keywords()) {
      rules.push_back({keyword.phrase(), keyword.debounce_ms() < 1 ? 2000 : keyword.debounce_ms(),
                       keyword.max_edit_distance()});
    }
    matcher_ = std::make_unique<KeywordMatcher>(std::move(rules));
  }
}

std::int64_t TranscriptionPipeline::MediaNs(std::int64_t index) const {
  return reference_.media_ns + index * kNsPerSample;
}

// Adds in nanoseconds and divides last, so the reference's part of a millisecond is not lost
// before the offset is added.
std::int64_t TranscriptionPipeline::UnixMs(std::int64_t index) const {
  return (reference_.unix_ns + index * kNsPerSample) / 1000000;
}

std::string TranscriptionPipeline::Trim(const std::string& text) {
  constexpr const char* kWhite = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kWhite);
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(kWhite);
  return text.substr(first, last - first + 1);
}

// t is the index of the first sample in the block. Blocks are expected to join up; an empty one
// changes nothing.
void TranscriptionPipeline::Process(std::int64_t t, const float* samples, std::size_t n) {
  if (n == 0) return;
  // A jump in either direction ends the open segment at what was fed and empties the history,
  // which can hold just one unbroken run. The detector's remaining events are taken and dropped,
  // because they refer to audio before the jump.
  if (last_end_ >= 0 && t != last_end_) {
    if (in_segment_) FinishSegment(fed_until_);
    if (vad_) {
      vad_->Flush(last_end_);
      vad_->Take();
    }
    history_.clear();
  }
  if (history_.empty()) history_start_ = t;
  history_.insert(history_.end(), samples, samples + n);
  last_end_ = t + static_cast<std::int64_t>(n);

  if (spotter_) {
    spotter_->Feed(t, samples, n);
    for (const SpottedKeyword& hit : spotter_->Take()) EmitSpotted(hit);
  }
  if (recognizer_ && vad_) {
    vad_->Feed(t, samples, n);
    // The block is already in the history here, so an event can point into it. A block may hold
    // several events, handled in order; whatever follows the last one is fed below if a segment is
    // still open.
    for (const VadEvent& event : vad_->Take()) HandleEvent(event, last_end_);
    if (in_segment_) {
      FeedTo(last_end_);
      MaybePartial();
    }
  }
  TrimHistory();
}

void TranscriptionPipeline::HandleEvent(const VadEvent& event, std::int64_t now) {
  if (event.kind == VadEventKind::Start) {
    // A second start closes the open segment first, which keeps the recognizer's start and finish
    // calls paired.
    if (in_segment_) FinishSegment(std::min(event.sample, now));
    BeginSegment(event.sample);
    return;
  }
  if (!in_segment_) return;
  // Trailing padding reaches no further than the audio received. With an end at 48000, padding of
  // 3200 and audio up to 49600, the segment ends at 49600, not 51200.
  const std::int64_t end = std::min(event.sample + padding_, now);
  FeedTo(end);
  FinishSegment(end);
}

void TranscriptionPipeline::BeginSegment(std::int64_t sample) {
  // Leading padding goes back no further than the history: a start at 1600 with padding of 3200
  // and history from 0 begins at 0.
  const std::int64_t start = std::max(sample - padding_, history_start_);
  segment_start_ = fed_until_ = last_partial_at_ = start;
  in_segment_ = true;
  ++segment_counter_;
  last_partial_text_.clear();
  segment_keywords_.clear();
  recognizer_->StartSegment();
}

// Hands over the samples from fed_until_ up to, but not including, the given index. fed_until_
// then moves on, so a repeated call for the same range does nothing and no sample is fed twice
// within a segment.
void TranscriptionPipeline::FeedTo(std::int64_t until) {
  const std::int64_t b = std::min(last_end_, until);
  if (fed_until_ >= b) return;
  if (history_start_ < b) {
    const std::int64_t from = std::max(history_start_, fed_until_);
    const auto first = history_.begin() + (from - history_start_);
    const auto last = history_.begin() + (b - history_start_);
    // The deque is not contiguous: one copy hands the block over in one call.
    feed_block_.assign(first, last);
    if (!feed_block_.empty()) recognizer_->Feed(feed_block_.data(), feed_block_.size());
  }
  fed_until_ = b;
}

void TranscriptionPipeline::MaybePartial() {
  if (!partial_results_ || !recognizer_->Streaming()) return;
  if (fed_until_ - last_partial_at_ < kPartialEverySamples) return;
  // Set before the recognizer is asked, so an empty or unchanged result also waits for another
  // 3200 samples.
  last_partial_at_ = fed_until_;
  auto result = recognizer_->Partial();
  if (!result) return;
  MakeUtf8(*result);
  std::string text = Trim(result->text);
  if (text.empty() || text == last_partial_text_) return;
  last_partial_text_ = text;
  result->text = text;
  if (output_.on_segment) output_.on_segment(MakeSegment(*result, segment_start_, fed_until_, false));
  if (match_partials_) MatchKeywords(text, segment_start_);
}

// The recognizer is finished even when its result is then dropped for being empty or too unsure.
// Such a segment has already used up its id, so the ids of final segments can have gaps. A result
// without a confidence passes any minimum.
void TranscriptionPipeline::FinishSegment(std::int64_t end) {
  in_segment_ = false;
  RecognizerResult result = recognizer_->FinishSegment();
  MakeUtf8(result);
  result.text = Trim(result.text);
  const bool too_unsure = result.has_confidence && min_confidence_ > 0 && result.confidence < min_confidence_;
  if (result.text.empty() || too_unsure) return;
  ++segments_;
  if (!result.language.empty()) detected_language_ = result.language;
  if (output_.on_segment) {
    // The end given can lie before the padded start; the segment then has zero length instead of a
    // negative one.
    output_.on_segment(MakeSegment(result, segment_start_, std::max(end, segment_start_), true));
  }
  MatchKeywords(result.text, segment_start_);
}

audio_worker::TranscriptSegment TranscriptionPipeline::MakeSegment(const RecognizerResult& result,
                                                                   std::int64_t start, std::int64_t end,
                                                                   bool is_final) const {
  audio_worker::TranscriptSegment segment;
  segment.set_session_id(config_.session_id());
  *segment.mutable_source_channel() = config_.source_channel();
  segment.set_segment_id(segment_counter_);
  segment.set_is_final(is_final);
  segment.set_text(result.text);
  segment.set_start_media_ns(MediaNs(start));
  segment.set_end_media_ns(MediaNs(end));
  segment.set_start_unix_ms(UnixMs(start));
  segment.set_end_unix_ms(UnixMs(end));
  segment.set_has_confidence(result.has_confidence);
  if (result.has_confidence) segment.set_confidence(result.confidence);
  segment.set_language(result.language.empty() ? config_.language() : result.language);
  segment.set_translated(result.translated);
  segment.set_clock_identity(reference_.clock_identity);
  segment.set_clock_locked(reference_.clock_locked);
  for (const RecognizedWord& word : result.words) {
    auto* out = segment.add_words();
    out->set_text(word.text);
    // Word positions count from the segment's start. In a segment starting at 32000, a word at
    // 8000 is sample 40000, 2.5 seconds after the reference.
    out->set_start_media_ns(MediaNs(start + word.start));
    out->set_end_media_ns(MediaNs(start + word.end));
    out->set_confidence(word.confidence);
  }
  return segment;
}

// Runs on final text and, if configured, on partials, so the same words come by repeatedly;
// segment_keywords_ lets each rule hit once per segment. A rule that Allow refuses is not noted
// there and may still hit on a later text of the segment. Hits carry the segment's start time, not
// that of the word.
void TranscriptionPipeline::MatchKeywords(const std::string& text, std::int64_t start) {
  if (!matcher_ || !transcript_keywords_) return;
  for (const KeywordMatch& match : matcher_->Match(text)) {
    if (segment_keywords_.contains(match.rule)) continue;
    if (!matcher_->Allow(match.rule, UnixMs(start))) continue;
    segment_keywords_.insert(match.rule);
    audio_worker::KeywordHit hit;
    hit.set_session_id(config_.session_id());
    *hit.mutable_source_channel() = config_.source_channel();
    hit.set_keyword(config_.keywords().keywords(static_cast<int>(match.rule)).phrase());
    hit.set_heard(match.heard);
    hit.set_source(audio_worker::KEYWORD_SOURCE_TRANSCRIPT);
    hit.set_score(match.score);
    hit.set_media_ns(MediaNs(start));
    hit.set_unix_ms(UnixMs(start));
    hit.set_segment_id(segment_counter_);
    ++keyword_hits_;
    if (output_.on_keyword) output_.on_keyword(hit);
  }
}

// Spotter hits bypass the matcher's debounce and the once-per-segment rule, and carry no segment
// id, as they can occur outside a segment.
void TranscriptionPipeline::EmitSpotted(const SpottedKeyword& spotted) {
  audio_worker::KeywordHit hit;
  hit.set_session_id(config_.session_id());
  *hit.mutable_source_channel() = config_.source_channel();
  hit.set_keyword(spotted.keyword);
  hit.set_heard(spotted.keyword);
  hit.set_source(audio_worker::KEYWORD_SOURCE_SPOTTER);
  hit.set_score(spotted.score);
  hit.set_media_ns(MediaNs(spotted.sample));
  hit.set_unix_ms(UnixMs(spotted.sample));
  ++keyword_hits_;
  if (output_.on_keyword) output_.on_keyword(hit);
}

void TranscriptionPipeline::TrimHistory() {
  // With the defaults this is 3200 + 4000 + 16000 = 23200 samples, or 1.45 seconds.
  const std::int64_t keep = padding_ + HistoryMs(config_.vad().min_speech_ms(), 250) + kHistorySlackSamples;
  std::int64_t cut = last_end_ - keep;
  // Samples of an open segment that the recognizer has not been fed yet must stay.
  if (in_segment_) cut = std::min(cut, fed_until_);
  const std::int64_t n = std::min(static_cast<std::int64_t>(history_.size()), cut - history_start_);
  if (n < 1) return;
  history_.erase(history_.begin(), history_.begin() + n);
  // Must move with the erase: every lookup in the history subtracts history_start_ from a sample
  // index.
  history_start_ += n;
}

// The open segment is finished first, with all audio received, so the events the detector gives up
// afterwards have nothing left to close and are dropped.
void TranscriptionPipeline::Flush() {
  if (recognizer_ && in_segment_) {
    FeedTo(last_end_);
    FinishSegment(last_end_);
  }
  if (vad_ && last_end_ >= 0) {
    vad_->Flush(last_end_);
    vad_->Take();
  }
}

}  // namespace orvex::stt
