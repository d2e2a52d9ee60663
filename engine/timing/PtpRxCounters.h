#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "timing/PtpRxSnapshot.h"

// The PTP slave's receive and send counters: incremented lock-free by the two
// socket threads, drained every 10 s by the maintenance thread.
class PtpRxCounters {
 public:
  std::atomic<std::uint32_t> sync{0};
  std::atomic<std::uint32_t> announce{0};
  std::atomic<std::uint32_t> follow_up{0};
  std::atomic<std::uint32_t> delay_resp{0};
  std::atomic<std::uint32_t> delay_resp_others{0};
  std::atomic<std::uint32_t> echo{0};
  std::atomic<std::uint32_t> other{0};
  std::atomic<std::uint32_t> short_datagrams{0};
  std::atomic<std::uint32_t> non_ptpv2{0};
  std::atomic<std::uint32_t> other_domain{0};
  std::atomic<std::uint32_t> delay_req{0};
  std::atomic<std::uint32_t> failed{0};
  std::array<std::atomic<std::uint32_t>, 256> domains{};

  // Counts a message of our domain by type. Delay_Resp is left to the caller,
  // which knows whether it was addressed to this engine.
  void note_message(std::uint8_t message_type);
  void note_domain(std::uint8_t domain);
  // Takes every counter and sets it to 0, one at a time: a concurrent
  // increment lands either in this snapshot or in the next.
  PtpRxSnapshot Drain();
  // Reads every counter and leaves it counting: the window so far.
  PtpRxSnapshot Peek() const;
};
