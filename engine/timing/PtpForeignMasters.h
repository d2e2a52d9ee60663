#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "timing/PtpAnnounce.h"

namespace orvex {

// The Announce data sets heard per sender. A sender qualifies once it has been
// heard twice within four announce intervals; a sender silent for more than
// three intervals is forgotten. Not thread-safe: the owner guards it.
class PtpForeignMasters {
 public:
  struct Record {
    PtpAnnounce announce;
    std::int64_t last_ns = 0;      // steady clock of the last Announce
    std::int64_t previous_ns = 0;  // of the one before (0 until there is one)
    int count = 0;                 // saturates at 2
  };

  // Announce interval in nanoseconds: 1 s for 127, else 2^e s with e capped at
  // 6 and raised to -4 when below -3.
  static std::int64_t Interval(std::int8_t log_interval);

  void OnAnnounce(const PtpAnnounce& announce, std::int64_t now_ns);
  static bool Qualified(const Record& record, std::int64_t now_ns);
  // Forgets stale senders, then returns the best qualified data set.
  std::optional<PtpAnnounce> Best(std::int64_t now_ns);

  std::size_t size() const { return records_.size(); }
  void clear() { records_.clear(); }
  const std::map<std::array<std::uint8_t, 10>, Record>& records() const { return records_; }

 private:
  std::map<std::array<std::uint8_t, 10>, Record> records_;
};

}  // namespace orvex
