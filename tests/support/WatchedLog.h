#pragma once

// A log another thread fills (the engine's output, read from its pipe) and a
// test waits on, always with a bound. A line a test expects is waited for,
// never read once and judged: the writer may not have reached it yet. A line
// a test expects NOT to be there is judged only on the text up to a marker,
// a later line the test itself caused (ThroughMarker): once the marker is
// in, everything written before it is in too. What is kept is bounded
// (kKeptBytes; past it the oldest lines are let go, and what was counted of
// them stays counted).

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::testing {

class WatchedLog {
 public:
  // The most kept of the log.
  static constexpr std::size_t kKeptBytes = std::size_t{64} << 20;

  // Added by the reader as it arrives.
  void Append(std::string_view text) {
    if (text.empty()) return;
    {
      std::lock_guard hold(mutex_);
      text_.append(text);
      if (text_.size() > kKeptBytes) {
        // The oldest half let go, up to a line's end.
        const std::size_t line_end = text_.find('\n', text_.size() - kKeptBytes / 2);
        const std::size_t gone = line_end == std::string::npos ? text_.size() - kKeptBytes / 2 : line_end + 1;
        text_.erase(0, gone);
        dropped_ += gone;
      }
    }
    grown_.notify_all();
  }
  // A new writer: its log starts empty.
  void Clear() {
    std::lock_guard hold(mutex_);
    text_.clear();
    dropped_ = 0;
    ++clears_;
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
  // Waits up to the limit until one of the texts is in the log; the index of
  // the first of them found, or the texts' count when none came in time.
  std::size_t WaitForAny(const std::vector<std::string>& texts, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock hold(mutex_);
    for (;;) {
      for (std::size_t i = 0; i < texts.size(); ++i)
        if (text_.find(texts[i]) != std::string::npos) return i;
      if (grown_.wait_until(hold, end) == std::cv_status::timeout) {
        for (std::size_t i = 0; i < texts.size(); ++i)
          if (text_.find(texts[i]) != std::string::npos) return i;
        return texts.size();
      }
    }
  }
  // Waits up to the limit until the text is in the log count times; how
  // often it was there when the wait ended.
  std::size_t WaitForCount(const std::string& text, std::size_t count, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock hold(mutex_);
    std::size_t found = 0;
    // Where the count goes on from, counted from the log's start.
    std::size_t from = dropped_;
    std::uint64_t clears = clears_;
    const auto count_on = [&] {
      if (clears != clears_) {  // cleared meanwhile
        clears = clears_;
        from = found = 0;
      }
      std::size_t at_kept = from > dropped_ ? from - dropped_ : 0;
      for (std::size_t at = text_.find(text, at_kept); at != std::string::npos; at = text_.find(text, at_kept)) {
        ++found;
        at_kept = at + text.size();
      }
      from = dropped_ + at_kept;
    };
    for (;;) {
      count_on();
      if (found >= count) return found;
      if (grown_.wait_until(hold, end) == std::cv_status::timeout) {
        count_on();
        return found;
      }
    }
  }

  // The log up to and with a marker line: mark makes the writer write a line
  // of its own (and answers a text only that line holds); nothing when no
  // marker arrived within the limit, so an absence is never judged on a log
  // the writer may still be behind on. A marker that has not come within a
  // step is asked for again (the engine's budget of lines for one logging
  // statement may have left it out); whichever comes first ends the log.
  std::optional<std::string> ThroughMarker(const std::function<std::string()>& mark,
                                           std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::vector<std::string> markers;
    for (;;) {
      const std::string marker = mark();
      if (marker.empty()) return std::nullopt;
      markers.push_back(marker);
      const auto step_end = std::min(end, std::chrono::steady_clock::now() + kMarkerStep);
      std::unique_lock hold(mutex_);
      for (;;) {
        std::size_t first = std::string::npos;
        for (const std::string& text : markers) first = std::min(first, text_.find(text));
        if (first != std::string::npos) {
          const std::size_t line_end = text_.find('\n', first);
          return text_.substr(0, line_end == std::string::npos ? text_.size() : line_end + 1);
        }
        if (grown_.wait_until(hold, step_end) == std::cv_status::timeout) break;
      }
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    }
  }

  // Waits up to the limit until the log tells of the text count times: its
  // lines, and the lines the engine left out of the statements that wrote
  // them (each statement's "left out N line(s) of File.cpp:123" counts, as
  // the statement's own lines all hold the text); how many it told of then.
  std::size_t WaitForToldCount(const std::string& text, std::size_t count, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock hold(mutex_);
    for (;;) {
      const std::size_t told = ToldCount(text);
      if (told >= count) return told;
      if (grown_.wait_until(hold, end) == std::cv_status::timeout) return ToldCount(text);
    }
  }

 private:
  // How long a marker may take before another is asked for.
  static constexpr std::chrono::milliseconds kMarkerStep{1500};

  // The site ("File.cpp:123") of the line at, from its prefix; empty without one.
  std::string SiteOf(std::size_t at) const {
    const std::size_t start = at == 0 ? 0 : text_.rfind('\n', at - 1) + 1;
    const std::size_t close = text_.find("] ", start);
    if (close == std::string::npos || close > at) return {};
    const std::size_t open = text_.rfind(' ', close);
    return open == std::string::npos || open < start ? std::string() : text_.substr(open + 1, close - open - 1);
  }
  std::size_t ToldCount(const std::string& text) const {
    std::set<std::string> sites;
    std::size_t told = 0;
    for (std::size_t at = text_.find(text); at != std::string::npos; at = text_.find(text, at + text.size())) {
      ++told;
      if (std::string site = SiteOf(at); !site.empty()) sites.insert(std::move(site));
    }
    static constexpr std::string_view kLeftOut = "] left out ";
    for (std::size_t at = text_.find(kLeftOut); at != std::string::npos; at = text_.find(kLeftOut, at + 1)) {
      const std::size_t number = at + kLeftOut.size();
      const std::size_t of = text_.find(" line(s) of ", number);
      const std::size_t line_end = text_.find('\n', number);
      if (of == std::string::npos || of > line_end) continue;
      const std::size_t site_start = of + 12;
      const std::size_t site_end = text_.find(' ', site_start);
      if (sites.count(text_.substr(site_start, site_end - site_start)) == 0) continue;
      told += std::stoul(text_.substr(number, of - number));
    }
    return told;
  }

  mutable std::mutex mutex_;
  std::condition_variable grown_;
  std::string text_;
  // How much of the log was let go from its front, and how often it was cleared.
  std::size_t dropped_ = 0;
  std::uint64_t clears_ = 0;
};

// How often text is in log.
inline std::size_t CountIn(const std::string& log, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

}  // namespace orvex::testing
