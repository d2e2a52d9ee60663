/*
 * Maps a fault class to a string literal, so the result lives as long as the program and must not
 * be freed.
 */
#include "timing/PtpFault.h"

const char* ptp_fault_name(PtpFault fault) {
  switch (fault) {
    case PtpFault::kNoTraffic: return "no_traffic";
    case PtpFault::kDomainMismatch: return "domain_mismatch";
    case PtpFault::kNoDelayResponse: return "no_delay_response";
    case PtpFault::kTxFailing: return "tx_failing";
    case PtpFault::kSocketsDown: return "sockets_down";
    case PtpFault::kWrongVersion: return "wrong_version";
    default: return "none";
  }
}
