/*
 * Condenses one window of counters into a shape for comparison and into a line of text for people.
 * shape keeps only which counters are non-zero, so windows with 80 and 79 Syncs look alike, while
 * describe prints the numbers.
 */
#include "timing/PtpRxSnapshot.h"

#include "timing/PtpWorker.h"

PtpRxShape PtpRxSnapshot::shape() const {
  // The position here is the bit number, so the order must stay fixed: sync=80 and failed=2 alone
  // give flags 0x801.
  const std::uint32_t counts[] = {sync,      announce,        follow_up,  delay_resp,
                                  delay_resp_others, echo,    other,      short_datagrams,
                                  non_ptpv2, other_domain,    delay_req,  failed};
  PtpRxShape result;
  for (int bit = 0; bit < 12; ++bit) {
    if (counts[bit] != 0) result.flags |= 1u << bit;
  }
  for (int d = 0; d < 256; ++d) result.domains[d] = domains[d] != 0;
  return result;
}

// Uses the domain at the time of the call, which may differ from the one in force while the window
// was counted.
std::string PtpRxSnapshot::describe() const { return describe(PtpWorker::GetDomain()); }

std::string PtpRxSnapshot::describe(std::uint8_t our_domain) const {
  std::string text;
  // Echoes, sends and dropped datagrams do not count here: a window holding only those still reads
  // "no PTP messages".
  if (sync || announce || follow_up || delay_resp || delay_resp_others || other) {
    text += "sync=" + std::to_string(sync) + " follow_up=" + std::to_string(follow_up) +
            " announce=" + std::to_string(announce) + " delay_resp=" + std::to_string(delay_resp);
    if (delay_resp_others) text += " (" + std::to_string(delay_resp_others) + " for others)";
    if (other) text += " other=" + std::to_string(other);
  } else {
    text += "no PTP messages on domain " + std::to_string(our_domain);
  }
  text += " | tx: delay_req=" + std::to_string(delay_req);
  if (failed) text += " failed=" + std::to_string(failed);
  text += " echo=" + std::to_string(echo);

  int listed = 0;
  for (int d = 0; d < 256; ++d) {
    if (domains[d] == 0) continue;
    // Reached only by a ninth active domain, so exactly eight are listed without the dots.
    if (listed == 8) {
      text += ", ...";
      break;
    }
    text += listed == 0 ? " | domains: " : ", ";
    text += std::to_string(d) + "=" + std::to_string(domains[d]);
    ++listed;
  }

  if (short_datagrams || non_ptpv2 || other_domain) {
    text += " | dropped:";
    if (short_datagrams) text += " short=" + std::to_string(short_datagrams);
    if (non_ptpv2) text += " non_ptpv2=" + std::to_string(non_ptpv2);
    if (other_domain) text += " other_domain=" + std::to_string(other_domain);
  }
  return text;
}
