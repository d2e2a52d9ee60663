/*
 * Counts PTP traffic in independent atomics and copies them into a plain PtpRxSnapshot. The socket
 * threads add through note_message, note_domain or the public counters; Drain closes a window by
 * zeroing them, while Peek leaves them running. A new counter has to be added to both Drain and
 * Peek, or it is missing from one of the views.
 */
#include "timing/PtpRxCounters.h"

#include "timing/PtpMessage.h"

namespace {
inline void Bump(std::atomic<std::uint32_t>& counter) {
  // Relaxed is enough: a count guards no other data, and the addition itself is still atomic.
  counter.fetch_add(1, std::memory_order_relaxed);
}
inline std::uint32_t Read(const std::atomic<std::uint32_t>& counter) {
  return counter.load(std::memory_order_relaxed);
}
inline std::uint32_t Take(std::atomic<std::uint32_t>& counter) {
  // One exchange reads and clears; a load followed by a store of 0 would lose an increment made in
  // between.
  return counter.exchange(0, std::memory_order_relaxed);
}
}  // namespace

void PtpRxCounters::note_message(std::uint8_t message_type) {
  switch (message_type) {
    case orvex::ptp::kSync: Bump(sync); break;
    case orvex::ptp::kAnnounce: Bump(announce); break;
    case orvex::ptp::kFollowUp: Bump(follow_up); break;
    // A received Delay_Req counts as echo; delay_req is a separate counter that this method leaves
    // alone.
    case orvex::ptp::kDelayReq: Bump(echo); break;
    case orvex::ptp::kDelayResp: break;
    default: Bump(other); break;
  }
}

// An 8-bit domain cannot index past the 256 entries.
void PtpRxCounters::note_domain(std::uint8_t domain) { Bump(domains[domain]); }

PtpRxSnapshot PtpRxCounters::Drain() {
  PtpRxSnapshot snapshot;
  snapshot.sync = Take(sync);
  snapshot.announce = Take(announce);
  snapshot.follow_up = Take(follow_up);
  snapshot.delay_resp = Take(delay_resp);
  snapshot.delay_resp_others = Take(delay_resp_others);
  snapshot.echo = Take(echo);
  snapshot.other = Take(other);
  snapshot.short_datagrams = Take(short_datagrams);
  snapshot.non_ptpv2 = Take(non_ptpv2);
  snapshot.other_domain = Take(other_domain);
  snapshot.delay_req = Take(delay_req);
  snapshot.failed = Take(failed);
  for (int d = 0; d < 256; ++d) snapshot.domains[d] = Take(domains[d]);
  return snapshot;
}

PtpRxSnapshot PtpRxCounters::Peek() const {
  PtpRxSnapshot snapshot;
  snapshot.sync = Read(sync);
  snapshot.announce = Read(announce);
  snapshot.follow_up = Read(follow_up);
  snapshot.delay_resp = Read(delay_resp);
  snapshot.delay_resp_others = Read(delay_resp_others);
  snapshot.echo = Read(echo);
  snapshot.other = Read(other);
  snapshot.short_datagrams = Read(short_datagrams);
  snapshot.non_ptpv2 = Read(non_ptpv2);
  snapshot.other_domain = Read(other_domain);
  snapshot.delay_req = Read(delay_req);
  snapshot.failed = Read(failed);
  for (int d = 0; d < 256; ++d) snapshot.domains[d] = Read(domains[d]);
  return snapshot;
}
