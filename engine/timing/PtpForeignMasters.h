#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "timing/PtpAnnounce.h"

namespace orvex {

// The Announce data sets heard per sender. A sender qualifies once it has been
// heard twice within four announce intervals; a sender silent for more than
// three intervals is forgotten. At most kMaxRecords senders are kept (or the
// fewer its owner gives): a new
// sender while the table is full takes the place of the least recently heard
// sender that is not qualified, and is not kept when every sender is, so a
// flood of Announces from ever new (forged) senders costs bounded memory and
// time and never pushes out an established master. Not thread-safe: the owner
// guards it.
class PtpForeignMasters {
 public:
  static constexpr std::size_t kMaxRecords = 64;

  PtpForeignMasters() = default;
  explicit PtpForeignMasters(std::size_t max_records) : max_records_(max_records) {}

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
  std::size_t max_records_ = kMaxRecords;
  std::map<std::array<std::uint8_t, 10>, Record> records_;
};

}  // namespace orvex
