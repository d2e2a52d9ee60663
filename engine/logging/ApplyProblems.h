#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/LogSeverity.h"

namespace orvex {

// Collects the problems logged on this thread while it lives: every ERROR (and
// with include_warnings every WARNING) line logged on the thread is cleaned into
// a short sentence and kept, up to kLimit distinct ones and a count of the rest.
// A scope object: it must end on the thread that made it, the innermost first;
// only the innermost collector of a thread receives lines.
class ApplyProblems {
 public:
  // Distinct problems kept; further ones are only counted.
  static constexpr size_t kLimit = 20;

  // Whether a cleaned text is a problem its owner lists: one that is not is
  // neither kept nor counted, so that the limit and the count of the rest
  // are of problems alone.
  using Listed = std::function<bool(const std::string& cleaned)>;

  explicit ApplyProblems(bool include_warnings, Listed listed = {});
  ~ApplyProblems();
  ApplyProblems(const ApplyProblems&) = delete;
  ApplyProblems& operator=(const ApplyProblems&) = delete;

  // Cleans the text and keeps it unless it is empty, already kept or not
  // listed by the owner.
  void Add(std::string_view text);

  // Trims the text, strips leading "Name: " prefixes (class and method names),
  // trailing "!" and "." and capitalises the first letter.
  static std::string Clean(std::string_view text);

  // Adds the text to this thread's innermost collector, when there is one.
  static void Note(std::string_view text);
  // True when this thread's innermost collector keeps lines of that severity:
  // such a line reaches it even when its logging statement is past its budget.
  static bool Collects(orvex::log::LogSeverity severity);

  const std::vector<std::string>& messages() const { return messages_; }
  uint64_t dropped() const { return dropped_; }
  bool include_warnings() const { return include_warnings_; }

 private:
  std::vector<std::string> messages_;
  uint64_t dropped_ = 0;
  bool include_warnings_;
  Listed listed_;
  ApplyProblems* previous_;
};

}  // namespace orvex
