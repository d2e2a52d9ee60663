#pragma once

// Recognizer, detector and spotter whose answers a test scripts, recording
// what they were given.

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "SpeechToText/IKeywordSpotter.h"
#include "SpeechToText/ISpeechRecognizer.h"
#include "SpeechToText/IVoiceActivityDetector.h"

namespace orvex::stt::testing {

struct RecognizerLog {
  int segments_started = 0;
  std::vector<std::vector<float>> blocks;  // each Feed call
  // StartSegment resets this and FinishSegment does not, so finishing twice without a new start
  // logs the same length twice.
  std::size_t fed = 0;                     // samples fed into the open segment
  std::vector<std::size_t> finished_lengths;
  int partials_asked = 0;
};

class ScriptedRecognizer : public ISpeechRecognizer {
 public:
  ScriptedRecognizer(std::shared_ptr<RecognizerLog> log, bool streaming) : log_(std::move(log)), streaming_(streaming) {}
  std::deque<RecognizerResult> finals;                   // answered in order, then defaults
  std::deque<std::optional<RecognizerResult>> partials;  // answered in order, then none

  bool Streaming() const override { return streaming_; }
  void StartSegment() override {
    ++log_->segments_started;
    log_->fed = 0;
  }
  void Feed(const float* samples, std::size_t count) override {
    log_->blocks.emplace_back(samples, samples + count);
    log_->fed += count;
  }
  std::optional<RecognizerResult> Partial() override {
    ++log_->partials_asked;
    if (partials.empty()) return std::nullopt;
    // A queued entry may itself be nullopt, which scripts a "nothing yet" answer between two real
    // partials.
    auto next = partials.front();
    partials.pop_front();
    return next;
  }
  RecognizerResult FinishSegment() override {
    log_->finished_lengths.push_back(log_->fed);
    if (finals.empty()) return {};
    RecognizerResult next = finals.front();
    finals.pop_front();
    return next;
  }

 private:
  std::shared_ptr<RecognizerLog> log_;
  bool streaming_;
};

// Emits the events it is told to, each once the stream has reached a sample.
class ScriptedVad : public IVoiceActivityDetector {
 public:
  struct Planned {
    std::int64_t when;  // emitted by the Feed that reaches this index
    VadEvent event;
  };
  explicit ScriptedVad(std::vector<Planned> plan, std::shared_ptr<std::vector<std::int64_t>> flushes = nullptr)
      : plan_(std::move(plan)), flushes_(std::move(flushes)) {}

  void Feed(std::int64_t t, const float*, std::size_t n) override {
    const std::int64_t end = t + static_cast<std::int64_t>(n);
    // The plan must be sorted by `when`, since the loop stops at the first entry not yet reached.
    // One Feed can release several events: 160 samples fed at index 0 reach 160, so an event
    // planned for 160 comes out with them.
    while (next_ < plan_.size() && plan_[next_].when <= end) {
      pending_.push_back(plan_[next_].event);
      in_speech_ = plan_[next_].event.kind == VadEventKind::Start;
      ++next_;
    }
  }
  std::vector<VadEvent> Take() override { return std::exchange(pending_, {}); }
  bool InSpeech() const override { return in_speech_; }
  void Flush(std::int64_t t) override {
    if (flushes_) flushes_->push_back(t);
    // An End is added only while speech is open; a Flush in silence is logged but emits nothing.
    if (in_speech_) pending_.push_back({VadEventKind::End, t});
    in_speech_ = false;
  }

 private:
  std::vector<Planned> plan_;
  std::shared_ptr<std::vector<std::int64_t>> flushes_;
  std::size_t next_ = 0;
  std::vector<VadEvent> pending_;
  bool in_speech_ = false;
};

class ScriptedSpotter : public IKeywordSpotter {
 public:
  std::deque<std::vector<SpottedKeyword>> answers;  // one list per Feed
  void Feed(std::int64_t, const float*, std::size_t) override {
    if (answers.empty()) return;
    // Each Feed uses up one list, so an empty list scripts a block without hits.
    auto next = std::move(answers.front());
    answers.pop_front();
    pending_.insert(pending_.end(), next.begin(), next.end());
  }
  std::vector<SpottedKeyword> Take() override { return std::exchange(pending_, {}); }

 private:
  std::vector<SpottedKeyword> pending_;
};

inline VadEvent Start(std::int64_t at) { return {VadEventKind::Start, at}; }
inline VadEvent End(std::int64_t at) { return {VadEventKind::End, at}; }

inline RecognizerResult Said(std::string text, std::optional<float> confidence = std::nullopt) {
  RecognizerResult result;
  result.text = std::move(text);
  if (confidence) {
    result.has_confidence = true;
    result.confidence = *confidence;
  }
  return result;
}

}  // namespace orvex::stt::testing
