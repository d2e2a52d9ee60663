/*
 * Finds the pace record of a file and line under one lock, then lets AdmitAt either count the
 * message as left out or return that count and restart the interval.
 */
#include "net/SrtLogPace.h"

namespace orvex::srt_transport {

SrtLogPace::SrtLogPace(std::int64_t interval_ns) : interval_ns_(interval_ns) {}

bool SrtLogPace::Admit(const char* file, int line, std::int64_t now_ns, std::uint64_t& left_out) {
  left_out = 0;
  std::lock_guard<std::mutex> hold(lock_);
  std::pair<std::string, int> key(file ? file : "", line);
  auto found = places_.find(key);
  if (found == places_.end()) {
    // A place already in the table keeps its own pace even when the table is full.
    if (places_.size() >= kMaxPlaces) return AdmitAt(others_, now_ns, left_out);
    found = places_.emplace(std::move(key), Place{}).first;
  }
  return AdmitAt(found->second, now_ns, left_out);
}

bool SrtLogPace::AdmitAt(Place& place, std::int64_t now_ns, std::uint64_t& left_out) const {
  if (place.logged && now_ns - place.last_ns < interval_ns_) {
    ++place.left_out;
    return false;
  }
  left_out = place.left_out;
  place = Place{true, now_ns, 0};
  return true;
}

}  // namespace orvex::srt_transport
