#pragma once

#include <atomic>
#include <cstdint>

namespace orvex {

// The slot exchange of a triple buffer with exactly one writer and one reader.
// The owner keeps three data slots with the same initial content; the writer
// fills writeSlot() and publishes, the reader reads the slot acquireReadSlot()
// returns until its next call. Neither side ever waits.
class TripleBufferSlots {
 public:
  // Bits 0-1 of the shared byte: the slot held between the sides; bit 2: that
  // slot holds data the reader has not taken yet.
  static constexpr std::uint8_t kIndexMask = 3;
  static constexpr std::uint8_t kFreshBit = 4;

  std::uint8_t writeSlot() const { return writeSlot_; }
  std::uint8_t readSlot() const { return readSlot_; }

  // Writer, after filling writeSlot().
  void publish() {
    const std::uint8_t old = shared_.exchange(static_cast<std::uint8_t>(writeSlot_ | kFreshBit),
                                              std::memory_order_acq_rel);
    writeSlot_ = old & kIndexMask;
  }

  // Reader: the slot holding the newest published data.
  std::uint8_t acquireReadSlot() {
    if (shared_.load(std::memory_order_relaxed) & kFreshBit) {
      const std::uint8_t old = shared_.exchange(readSlot_, std::memory_order_acq_rel);
      readSlot_ = old & kIndexMask;
    }
    return readSlot_;
  }

 private:
  std::atomic<std::uint8_t> shared_{1};
  std::uint8_t writeSlot_ = 0;
  std::uint8_t readSlot_ = 2;
};

}  // namespace orvex
