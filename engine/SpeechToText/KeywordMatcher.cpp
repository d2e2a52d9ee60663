/*
 * Finds configured phrases in text by sliding each phrase over the words and comparing them within
 * an edit budget. Phrases are tokenised once at construction and the text by the same function, so
 * both sides have the same form. A rule's index links its phrase, its matches and its debounce
 * time; Match changes no state, while Allow records hits.
 */
#include "SpeechToText/KeywordMatcher.h"

#include <algorithm>
#include <numeric>

namespace orvex::stt {

namespace {

// Used where a rule's own debounce time is not set.
constexpr std::int32_t kDefaultDebounceMs = 2000;

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

KeywordMatcher::KeywordMatcher(std::vector<KeywordRule> rules) : rules_(std::move(rules)) {
  phrases_.reserve(rules_.size());
  for (const KeywordRule& rule : rules_) phrases_.push_back(Tokenize(rule.phrase));
}

// Bytes from 0x80 up are kept as they are, so UTF-8 letters stay whole but are not lower-cased.
// "Don't stop!" gives "dont" and "stop".
std::vector<std::string> KeywordMatcher::Tokenize(const std::string& text) {
  std::vector<std::string> tokens;
  std::string current;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      current.push_back(ch);
    } else if (IsAsciiAlnum(c)) {
      current.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    } else if (c == '\'') {
      // don't -> dont
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// Levenshtein distance over bytes, keeping two rows of the table; a non-ASCII letter can therefore
// cost more than one edit. "cat" to "cart" gives 1.
int KeywordMatcher::Distance(const std::string& a, const std::string& b) {
  std::vector<int> previous(b.size() + 1);
  std::vector<int> row(b.size() + 1);
  std::iota(previous.begin(), previous.end(), 0);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      int substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1, substitution});
    }
    std::swap(previous, row);
  }
  return previous[b.size()];
}

std::vector<KeywordMatch> KeywordMatcher::Match(const std::string& text) const {
  std::vector<KeywordMatch> matches;
  const std::vector<std::string> tokens = Tokenize(text);
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const std::vector<std::string>& phrase = phrases_[i];
    if (phrase.empty() || phrase.size() > tokens.size()) continue;
    const int budget = rules_[i].max_edit_distance;
    std::size_t length = 0;
    for (const std::string& token : phrase) length += token.size();
    int best = -1;
    std::size_t best_at = 0;
    for (std::size_t p = 0; p + phrase.size() <= tokens.size(); ++p) {
      int total = 0;
      // Stopping early leaves a total above the budget, so a window cut short is still rejected
      // below.
      for (std::size_t j = 0; j < phrase.size() && total <= budget; ++j) {
        total += Distance(phrase[j], tokens[p + j]);
      }
      // The strict comparison keeps the earliest window on a tie.
      if (best < 0 || total < best) {
        best = total;
        best_at = p;
      }
      if (best == 0) break;
    }
    if (best < 0 || best > budget) continue;
    std::string heard;
    for (std::size_t j = 0; j < phrase.size(); ++j) {
      if (j > 0) heard.push_back(' ');
      heard += tokens[best_at + j];
    }
    // One edit in "hello world", 10 bytes without the space, scores 0.9.
    float score = 1.0f - static_cast<float>(best) / static_cast<float>(std::max<std::size_t>(length, 1));
    matches.push_back({i, std::move(heard), std::max(0.0f, score)});
  }
  return matches;
}

// A refused hit leaves the stored time alone, so steady repeats still pass once per interval. With
// 2000 ms, hits at 0, 1500 and 2000 are allowed, refused and allowed.
bool KeywordMatcher::Allow(std::size_t rule, std::int64_t now) {
  std::int64_t debounce = kDefaultDebounceMs;
  if (rule < rules_.size() && rules_[rule].debounce_ms > 0) debounce = rules_[rule].debounce_ms;
  auto found = hit_times_.find(rule);
  if (found != hit_times_.end() && now - found->second < debounce) return false;
  hit_times_[rule] = now;
  return true;
}

}  // namespace orvex::stt
