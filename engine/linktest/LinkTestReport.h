#pragma once

// The report of a link test: both cores' step results joined step by step
// into one outcome with an explanation, per-direction figures and a
// recommendation (protocol, listener, SRT latency or playout delay, packet
// time, channel counts, reasons, warnings and ports to open). Pure functions
// over messages; the creation time is passed in.

#include <cstdint>
#include <string>

#include "link_test.pb.h"

namespace orvex::linktest {

audio_worker::LinkTestReport BuildReport(const audio_worker::BuildLinkTestReportRequest& request,
                                         std::int64_t created_unix_ms);
// Audio channels of 24-bit 48 kHz samples that fit into share of the capacity
// at this packet time, after the packet's header bytes; 0 to 256.
unsigned ChannelsThatFit(double capacity_mbps, double share, unsigned packet_time_us, unsigned overhead_bytes);

// "0.05%" below 1 %, else one decimal ("2.0%").
std::string Percent(double fraction);

}  // namespace orvex::linktest
