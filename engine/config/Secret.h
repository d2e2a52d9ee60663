#pragma once

#include <ostream>
#include <string>

namespace orvex {

// A settings value that must never appear in a log line: it keeps the raw
// text, and printing it gives "(hidden)".
class Secret {
 public:
  static constexpr const char* kShown = "(hidden)";

  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  // The raw text, for the code that uses the credential; never log it.
  const std::string& reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const Secret&, const Secret&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Secret&) { return out << kShown; }

 private:
  std::string value_;
};

}  // namespace orvex
