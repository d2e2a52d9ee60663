#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace orvex::stt {

// One keyword to look for in a transcript.
struct KeywordRule {
  std::string phrase;                  // as configured
  std::int32_t debounce_ms = 2000;     // least time between two hits
  std::int32_t max_edit_distance = 0;  // allowed summed spelling differences
};

struct KeywordMatch {
  std::size_t rule = 0;  // index in the rule list
  std::string heard;     // the matched words, normalised, joined by spaces
  float score = 0;       // 0..1
};

// Finds keyword phrases in recognized text, tolerating a few spelling
// differences, and rate-limits repeated hits of one keyword.
class KeywordMatcher {
 public:
  explicit KeywordMatcher(std::vector<KeywordRule> rules);

  // Lower-cased ASCII letters and digits (and every non-ASCII byte) form
  // tokens; apostrophes are dropped inside a token; any other byte ends one.
  static std::vector<std::string> Tokenize(const std::string& text);
  // Levenshtein distance over bytes.
  static int Distance(const std::string& a, const std::string& b);

  // At most one match per rule, in rule order.
  std::vector<KeywordMatch> Match(const std::string& text) const;
  // Whether a hit of the rule at `now` (the caller's clock, in ms) is outside
  // its debounce time; records the hit when it is.
  bool Allow(std::size_t rule, std::int64_t now);

  const std::vector<KeywordRule>& rules() const { return rules_; }

 private:
  std::vector<KeywordRule> rules_;
  std::vector<std::vector<std::string>> phrases_;
  std::map<std::size_t, std::int64_t> hit_times_;
};

}  // namespace orvex::stt
