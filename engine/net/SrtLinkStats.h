#pragma once

// The statistics of one SRT connection as a live status reports them (the gRPC
// message SrtStatistics mirrors it field for field). Totals count since the
// connection was made.

#include <cstdint>

namespace orvex {

struct SrtLinkStats {
  double rtt_ms = 0;
  double bandwidth_mbps = 0;
  double send_rate_mbps = 0;
  double receive_rate_mbps = 0;
  std::int32_t latency_ms = 0;
  std::int32_t receive_buffer_ms = 0;
  std::int32_t packets_in_flight = 0;
  std::int64_t packets_sent = 0;
  std::int64_t packets_received = 0;
  std::int64_t packets_retransmitted = 0;
  std::int64_t packets_send_lost = 0;
  std::int64_t packets_receive_lost = 0;
  std::int64_t packets_send_dropped = 0;
  std::int64_t packets_receive_dropped = 0;
  std::int64_t packets_fec_recovered = 0;
  std::int64_t packets_fec_unrecoverable = 0;
  std::int64_t packets_undecrypted = 0;
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::int64_t connection_age_ms = 0;
};

}  // namespace orvex
