#include "panel/SlotAssembler.h"

#include <algorithm>

namespace orvex {

SlotAssembler::SlotAssembler(std::uint32_t slotFrames)
    : slotFrames_(std::max<std::uint32_t>(slotFrames, 1)), buffer_(slotFrames_, 0.0f) {}

std::uint32_t SlotAssembler::LengthOf(std::uint32_t slot) const {
  // 2^32 is rarely a multiple of the slot size: the slot holding the wrap
  // ends at it, so that no frame after the wrap is written twice.
  const std::uint64_t toWrap = (std::uint64_t{1} << 32) - slot;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(slotFrames_, toWrap));
}

void SlotAssembler::EmitOpen(SlotSink emit) {
  std::fill(buffer_.begin() + fill_, buffer_.begin() + openLength_, 0.0f);
  emit(openStart_, buffer_.data(), openLength_);
  open_ = false;
  fill_ = 0;
}

void SlotAssembler::Add(std::uint32_t start, const float* samples, std::size_t count, SlotSink emit) {
  while (count > 0) {
    const std::uint32_t offset = start % slotFrames_;
    const std::uint32_t slot = start - offset;
    if (open_ && slot == openStart_ && offset > fill_) {
      // A jump forward inside the open slot: the skipped frames stay silent.
      std::fill(buffer_.begin() + fill_, buffer_.begin() + offset, 0.0f);
      fill_ = offset;
    } else if (open_ && (slot != openStart_ || offset != fill_)) {
      EmitOpen(emit);
    }
    if (!open_) {
      open_ = true;
      openStart_ = slot;
      openLength_ = LengthOf(slot);
      fill_ = offset;
      std::fill(buffer_.begin(), buffer_.begin() + offset, 0.0f);
    }
    const std::uint32_t take = static_cast<std::uint32_t>(std::min<std::size_t>(openLength_ - fill_, count));
    std::copy_n(samples, take, buffer_.begin() + fill_);
    fill_ += take;
    if (fill_ == openLength_) {
      emit(openStart_, buffer_.data(), openLength_);
      open_ = false;
      fill_ = 0;
    }
    start += take;
    samples += take;
    count -= take;
  }
}

void SlotAssembler::Flush(SlotSink emit) {
  if (open_) EmitOpen(emit);
}

void SlotAssembler::Reset() {
  open_ = false;
  fill_ = 0;
}

}  // namespace orvex
