/*
 * Keeps one record per sending port and picks the best master from those heard regularly.
 * OnAnnounce stores the newest data set with its two latest arrival times, Qualified judges those
 * times, and Best drops silent senders before it compares the rest. All times passed in must come
 * from the same steady clock.
 */
#include "timing/PtpForeignMasters.h"

#include <algorithm>

namespace orvex {

std::int64_t PtpForeignMasters::Interval(std::int8_t log_interval) {
  if (log_interval == 127) return 1'000'000'000;
  int e = std::min<int>(log_interval, 6);
  // -3 gives 125 ms, while -4 and -100 both give 62.5 ms; the clamps also keep the shifts below in
  // range.
  if (e < -3) e = -4;
  return e >= 0 ? (std::int64_t{1'000'000'000} << e) : (std::int64_t{1'000'000'000} >> -e);
}

void PtpForeignMasters::OnAnnounce(const PtpAnnounce& announce, std::int64_t now_ns) {
  // 255 steps removed marks an Announce that must not be used (IEEE 1588 9.3.2.5).
  if (announce.steps_removed >= 255) return;
  auto it = records_.find(announce.source_port_identity);
  if (it == records_.end()) {
    if (records_.size() >= max_records_) {
      auto victim = records_.end();
      for (auto candidate = records_.begin(); candidate != records_.end(); ++candidate) {
        if (Qualified(candidate->second, now_ns)) continue;
        if (victim == records_.end() || candidate->second.last_ns < victim->second.last_ns) victim = candidate;
      }
      // Every kept sender is qualified, so the newcomer is dropped.
      if (victim == records_.end()) return;
      records_.erase(victim);
    }
    it = records_.emplace(announce.source_port_identity, Record{}).first;
  }
  Record& record = it->second;
  record.announce = announce;
  record.previous_ns = record.last_ns;
  record.last_ns = now_ns;
  record.count = std::min(record.count + 1, 2);
}

bool PtpForeignMasters::Qualified(const Record& record, std::int64_t now_ns) {
  // Measures the older of the last two arrivals: at a 1 s interval it may be 4 s old, but not 4.1
  // s.
  return record.count >= 2 &&
         now_ns - record.previous_ns <= 4 * Interval(record.announce.log_message_interval);
}

std::optional<PtpAnnounce> PtpForeignMasters::Best(std::int64_t now_ns) {
  std::erase_if(records_, [now_ns](const auto& entry) {
    const Record& record = entry.second;
    return now_ns - record.last_ns > 3 * Interval(record.announce.log_message_interval);
  });
  // Points into the map, which the loop leaves unchanged; the caller gets a copy.
  const PtpAnnounce* best = nullptr;
  for (const auto& [identity, record] : records_) {
    if (!Qualified(record, now_ns)) continue;
    if (best == nullptr || ComparePtpAnnounce(record.announce, *best) < 0) best = &record.announce;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace orvex
