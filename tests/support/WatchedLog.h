#pragma once

// A log another thread fills (the engine's output, read from its pipe) and a
// test waits on, always with a bound. A line a test expects is waited for,
// never read once and judged: the writer may not have reached it yet. A line
// a test expects NOT to be there is judged only on the text up to a marker,
// a later line the test itself caused (ThroughMarker): once the marker is
// in, everything written before it is in too.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::testing {

class WatchedLog {
 public:
  // Added by the reader as it arrives.
  void Append(std::string_view text) {
    if (text.empty()) return;
    {
      std::lock_guard hold(mutex_);
      text_.append(text);
    }
    grown_.notify_all();
  }
  // A new writer: its log starts empty.
  void Clear() {
    std::lock_guard hold(mutex_);
    text_.clear();
  }
  // What has arrived so far: for failure messages, and for reading back a
  // log whose writer has ended.
  std::string Text() const {
    std::lock_guard hold(mutex_);
    return text_;
  }

  // Waits up to the limit until the text is in the log; true when it is.
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) {
    return WaitForCount(text, 1, limit) >= 1;
  }
  // Waits up to the limit until the text is in the log count times; how
  // often it was there when the wait ended.
  std::size_t WaitForCount(const std::string& text, std::size_t count, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock hold(mutex_);
    std::size_t found = 0;
    std::size_t from = 0;
    for (;;) {
      if (from > text_.size()) from = found = 0;  // cleared meanwhile
      for (std::size_t at = text_.find(text, from); at != std::string::npos; at = text_.find(text, from)) {
        ++found;
        from = at + text.size();
      }
      if (found >= count) return found;
      if (grown_.wait_until(hold, end) == std::cv_status::timeout) {
        for (std::size_t at = text_.find(text, from); at != std::string::npos; at = text_.find(text, from)) {
          ++found;
          from = at + text.size();
        }
        return found;
      }
    }
  }

  // The log up to and with a marker line: mark makes the writer write a line
  // of its own (and answers a text only that line holds); nothing when the
  // marker did not arrive within the limit, so an absence is never judged
  // on a log the writer may still be behind on.
  std::optional<std::string> ThroughMarker(const std::function<std::string()>& mark,
                                           std::chrono::milliseconds limit) {
    const std::string marker = mark();
    if (marker.empty() || !WaitFor(marker, limit)) return std::nullopt;
    std::lock_guard hold(mutex_);
    const std::size_t at = text_.find(marker);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t line_end = text_.find('\n', at);
    return text_.substr(0, line_end == std::string::npos ? text_.size() : line_end + 1);
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable grown_;
  std::string text_;
};

// How often text is in log.
inline std::size_t CountIn(const std::string& log, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

}  // namespace orvex::testing
