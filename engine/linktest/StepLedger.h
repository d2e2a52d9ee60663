#pragma once

// What this engine sent in each step of its capacity phases and what the peer
// reported receiving of it. Records carry only the low 16 bits of a step, and
// a phase can last more than 65,536 steps: a reported step is taken as the
// step nearest the one this engine is sending in that phase whose low 16 bits
// match, so a step is never judged against a report or a count kept for the
// step 65,536 earlier. Reports are kept only for steps this engine sent load
// in, so the table never outgrows this engine's own count of steps.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "linktest/LinkRecord.h"

namespace orvex::linktest {

class StepLedger {
 public:
  // The step now sent in the phase; reports are placed against it.
  void Begin(std::uint8_t phase, std::uint64_t step);
  void Sent(std::uint8_t phase, std::uint64_t step);
  void Reported(const StepCount& entry);

  std::uint64_t SentIn(std::uint8_t phase, std::uint64_t step) const;
  std::optional<StepCount> ReportOf(std::uint8_t phase, std::uint64_t step) const;

  // The nearest step to expected (never below 0) whose low 16 bits are wire.
  static std::uint64_t Unwrap(std::uint16_t wire, std::uint64_t expected);

 private:
  std::map<std::uint8_t, std::uint64_t> current_;
  std::map<std::pair<std::uint8_t, std::uint64_t>, std::uint64_t> sent_;
  std::map<std::pair<std::uint8_t, std::uint64_t>, StepCount> reports_;
};

}  // namespace orvex::linktest
