/*
 * Adds each arrival to the entry of its phase and step, and turns the entries into counts with
 * time spans.
 */
#include "linktest/StepCounter.h"

namespace orvex::linktest {

void StepCounter::Add(std::uint8_t phase, std::uint16_t step, std::uint64_t bytes, std::int64_t arrival_ns) {
  Entry* entry = nullptr;
  for (Entry& candidate : entries_) {
    if (candidate.phase == phase && candidate.step == step) entry = &candidate;
  }
  if (entry == nullptr) {
    // The front entry is the one started longest ago, even if it still receives.
    if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
    entries_.push_back(Entry{phase, step, 0, 0, arrival_ns, arrival_ns});
    entry = &entries_.back();
  }
  ++entry->packets;
  entry->bytes += bytes;
  entry->last_ns = arrival_ns;
}

std::vector<StepCount> StepCounter::Recent() const {
  std::vector<StepCount> out;
  out.reserve(entries_.size());
  // The span runs from first to last arrival, so a single packet gives 0.
  for (const Entry& e : entries_) out.push_back(StepCount{e.phase, e.step, e.packets, e.bytes, e.last_ns - e.first_ns});
  return out;
}

}  // namespace orvex::linktest
