#pragma once

// How much outside input may make the engine do (write a log line, send an
// answer): each source (a peer's address, a resource, a connection) has a
// burst of allowances and earns one more per refill interval, and all the
// sources together share a second such budget, so that many sources cannot
// add up to a flood. What is refused is counted for its source, and the next
// verdict that lets that source through carries the count, for the line to
// say how many were left out.
//
// The table of sources is bounded: a newcomer to a full table first makes
// room of the sources whose budget is whole again with nothing counted, else
// the source idle longest gives way (its count goes to the next verdict of any
// source, so that nothing refused goes unsaid). Thread-safe; times are steady
// nanoseconds given by the caller, so that tests can set them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class SourceBudget {
 public:
  struct Limits {
    std::uint32_t burst = 10;                          // per source, at once
    std::chrono::nanoseconds refill = std::chrono::seconds(1);  // per source, one more after each
    std::uint32_t total_burst = 100;                   // all sources, at once
    std::chrono::nanoseconds total_refill = std::chrono::milliseconds(100);
    std::size_t max_sources = 1024;
  };

  struct Verdict {
    bool allowed = false;
    std::uint64_t left_out = 0;  // refused since the last allowed one, when allowed
  };

  explicit SourceBudget(const Limits& limits);

  // One allowance for this source at the steady time now_ns.
  Verdict Take(std::string_view source, std::int64_t now_ns);
  // The same at a steady time point, or at the steady clock's now.
  Verdict Take(std::string_view source, std::chrono::steady_clock::time_point now);
  Verdict Take(std::string_view source);

  // " (N earlier <what>)" when the verdict carries refused ones, else empty:
  // Note(verdict, "INVITE lines from this peer suppressed").
  static std::string Note(const Verdict& verdict, std::string_view what);

  static std::int64_t SteadyNowNs();

 private:
  struct Bucket {
    std::uint32_t tokens = 0;
    std::int64_t last = 0;  // when tokens were last topped up
  };
  struct Source {
    Bucket bucket;
    std::int64_t seen = 0;
    std::uint64_t left_out = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  static void TopUp(Bucket& bucket, std::uint32_t burst, std::int64_t refill_ns, std::int64_t now_ns);
  Source& Find(std::string_view source, std::int64_t now_ns);
  void MakeRoom(std::int64_t now_ns);

  const Limits limits_;
  std::mutex lock_;
  std::unordered_map<std::string, Source, Hash, std::equal_to<>> sources_;
  Bucket total_;
  std::uint64_t orphaned_ = 0;  // counted for sources that gave way
};
