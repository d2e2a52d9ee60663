#pragma once

// What a TLS or DTLS receiver keeps of one registered stream: the stream, the
// counts of what its senders delivered to it, and the handshakes completed
// for it. The map of streams and every sender served for the stream share it.

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/ConnectionLiveStatus.h"
#include "InboundTransport/IReceiveStream.h"

namespace orvex {

// Packets and bytes delivered, and when the last one came (Unix ms); written
// by the receive thread, read by status callers.
struct ReceiveCounters {
  std::atomic<std::uint64_t> packets_received{0};
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::int64_t> last_receive_ms{0};

  // Writes the counts into a status or a peer status.
  template <typename Shown>
  void ShowIn(Shown& shown) const {
    shown.packets_received = packets_received.load(std::memory_order_relaxed);
    shown.bytes_received = bytes_received.load(std::memory_order_relaxed);
    shown.last_packet_received_unix_ms = last_receive_ms.load(std::memory_order_relaxed);
  }
};

struct SecuredStreamEntry {
  std::shared_ptr<IReceiveStream> stream;
  ReceiveCounters counters;
  std::atomic<std::uint32_t> connection_count{0};  // handshakes completed for it

  // Writes the stream's counts and its handshakes into its live status.
  void ShowIn(ConnectionLiveStatus& status) const {
    counters.ShowIn(status);
    status.connect_count = connection_count.load();
  }
};

}  // namespace orvex
