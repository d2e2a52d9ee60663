#pragma once

// Keeps what one call's dialog makes the agent log in bounds: a peer may send
// re-INVITEs and UPDATEs as fast as it likes, and each would log its offer,
// its media and its answer; it may send telephone events as fast, each a
// line of the key it pressed. Each kind of line is written at most once in
// its interval; those left out are counted, the next line of that kind says
// how many, and the end of the call says how many were never said. Loop
// thread only; no allocation; times are steady nanoseconds given by the caller.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class SipDialogLogBudget {
 public:
  enum class Kind : std::uint8_t { kOffer, kAnswer, kMedia, kFormat, kPayloads, kDtmf };
  static constexpr std::size_t kKinds = 6;
  // One line of a kind a second: enough to follow a call, not a flood.
  static constexpr std::int64_t kIntervalNs = 1'000'000'000;
  // A received key a line, as fast as keys can come: a telephone event lasts
  // 40 ms at the least and keys are 40 ms apart, so dialling never gets near
  // one in 50 ms; only a flood does.
  static constexpr std::int64_t kDtmfIntervalNs = 50'000'000;

  // Whether a line of this kind may be written now; when it may, note is
  // " (N earlier lines like it left out)" for those counted since, else empty.
  bool Take(Kind kind, std::int64_t now_ns, std::string* note);
  // The lines left out and not yet said; forgets them and every kind's time,
  // so the next call starts whole.
  std::uint64_t Reset();

 private:
  struct Entry {
    bool written = false;
    std::int64_t last_ns = 0;
    std::uint64_t left_out = 0;
  };
  std::array<Entry, kKinds> entries_{};
};
