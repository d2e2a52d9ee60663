/*
 * Counts the open fade-outs of each source key under one mutex and calls back only when a count
 * leaves or returns to 0, with the same id both times.
 */
#include "audio/ConcealmentAlarms.h"

#include <utility>

namespace orvex {

ConcealmentAlarms::ConcealmentAlarms(std::string id_prefix, std::string label, RaiseCallback raise,
                                     ClearCallback clear)
    : id_prefix_(std::move(id_prefix)), label_(std::move(label)), raise_(std::move(raise)), clear_(std::move(clear)) {}

ConcealmentAlarms::~ConcealmentAlarms() {
  std::lock_guard lock(mutex_);
  // Alarms still raised are cleared here, since no Restored call can follow.
  for (const auto& [key, count] : active_) {
    if (count > 0 && clear_) clear_(Id(key));
  }
}

std::string ConcealmentAlarms::Id(const std::string& source_key) const { return id_prefix_ + "/" + source_key; }

void ConcealmentAlarms::FadedOut(const std::string& source_key, const std::string& source_name) {
  std::lock_guard lock(mutex_);
  // A new key starts at 0. Two fade-outs raise once and need two restores to clear.
  std::uint64_t& count = active_[source_key];
  if (count++ == 0 && raise_) {
    raise_(Id(source_key), label_ + ": " + source_name + " faded out",
           "Packets from " + source_name + " stopped arriving, so its audio is faded out until it comes back.");
  }
}

void ConcealmentAlarms::Restored(const std::string& source_key) {
  std::lock_guard lock(mutex_);
  const auto it = active_.find(source_key);
  // An unmatched restore is ignored, or the unsigned count would wrap.
  if (it == active_.end() || it->second == 0) return;
  if (--it->second == 0) {
    active_.erase(it);
    if (clear_) clear_(Id(source_key));
  }
}

}  // namespace orvex
