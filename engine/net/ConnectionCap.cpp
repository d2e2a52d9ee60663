/*
 * Decides from two counts whether a listener takes one more connection, and turns refusals and
 * displacements into totals and a rate-limited warning. AdmitAmong in the header calls Admit under
 * the listener's mutex and Note after releasing it. The limit and totals are atomics, while the
 * owner's name and the log state share log_mutex_.
 */
#include "net/ConnectionCap.h"

#include "logging/Log.h"

namespace orvex {

namespace {

constexpr std::int64_t kCapLogEveryNs = 10'000'000'000;

}  // namespace

void ConnectionCap::SetOwner(std::string owner) {
  std::lock_guard<std::mutex> lock(log_mutex_);
  owner_ = std::move(owner);
}

ConnectionCap::Admission ConnectionCap::Admit(std::size_t open, std::size_t silent) const {
  if (open < Limit()) return Admission::kAdmit;
  return silent > 0 ? Admission::kDisplaceOldestSilent : Admission::kRefuse;
}

void ConnectionCap::Note(Admission admission, const std::string& peer, std::int64_t now_ns) {
  if (admission == Admission::kAdmit) return;
  (admission == Admission::kRefuse ? refused_ : displaced_).fetch_add(1);
  std::lock_guard<std::mutex> lock(log_mutex_);
  ++unlogged_;
  // logged_ lets the first event through whatever now_ns is. After a line at 0 s, events at 4 s
  // and 9 s only raise unlogged_ to 2, and one at 10 s logs a count of 3.
  if (logged_ && now_ns - last_log_ns_ < kCapLogEveryNs) return;
  const std::string limit = std::to_string(Limit());
  const std::string what =
      admission == Admission::kRefuse
          ? "refused a connection from " + peer + ": all " + limit + " connections it serves deliver"
          : "closed its oldest connection that has sent no frame, for a new one from " + peer;
  LOG(WARNING) << owner_ << ": " << what << " (limit " << limit
               << ", [network] stream_listener_max_connections; " << unlogged_ << " refused or displaced since the last"
               << " such line)";
  logged_ = true;
  last_log_ns_ = now_ns;
  unlogged_ = 0;
}

}  // namespace orvex
