#include "linktest/StepLedger.h"

namespace orvex::linktest {

void StepLedger::Begin(std::uint8_t phase, std::uint64_t step) { current_[phase] = step; }

void StepLedger::Sent(std::uint8_t phase, std::uint64_t step) { ++sent_[{phase, step}]; }

void StepLedger::Reported(const StepCount& entry) {
  const auto current = current_.find(entry.phase);
  const std::uint64_t expected = current == current_.end() ? 0 : current->second;
  const std::uint64_t step = Unwrap(entry.step, expected);
  // The peer can only have received load this engine sent: a report of any
  // other phase or step is none of this session's, and keeping it would let
  // the peer fill the table with up to 256 phases of 65,536 steps each.
  if (!sent_.contains({entry.phase, step})) return;
  reports_[{entry.phase, step}] = entry;
}

std::uint64_t StepLedger::SentIn(std::uint8_t phase, std::uint64_t step) const {
  const auto it = sent_.find({phase, step});
  return it == sent_.end() ? 0 : it->second;
}

std::optional<StepCount> StepLedger::ReportOf(std::uint8_t phase, std::uint64_t step) const {
  const auto it = reports_.find({phase, step});
  if (it == reports_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t StepLedger::Unwrap(std::uint16_t wire, std::uint64_t expected) {
  // The distance from expected's low bits to wire, taken in -32768..32767.
  const auto low = static_cast<std::uint16_t>(expected);
  std::int64_t offset = static_cast<std::int16_t>(static_cast<std::uint16_t>(wire - low));
  if (offset < 0 && static_cast<std::uint64_t>(-offset) > expected) offset += 65536;
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(expected) + offset);
}

}  // namespace orvex::linktest
