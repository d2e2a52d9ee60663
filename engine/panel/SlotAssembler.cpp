/*
 * Add splits a run of samples at slot boundaries and collects the pieces in one buffer, which goes
 * to the sink when it is full or when the position leaves the open slot. Flush sends a partly
 * filled slot, while Reset drops it. The buffer is reused for the next slot, so the sink must
 * finish with the samples during its call.
 */
#include "panel/SlotAssembler.h"

#include <algorithm>

#include "timing/RtpTimestamp.h"

namespace orvex {

// A slot size of 0 becomes 1, which keeps the modulo defined and lets Add advance.
SlotAssembler::SlotAssembler(std::uint32_t slotFrames, std::optional<std::int64_t> reference)
    : slotFrames_(std::max<std::uint32_t>(slotFrames, 1)),
      buffer_(slotFrames_, 0.0f),
      referenced_(reference.has_value()),
      reference_(reference.value_or(0)) {}

std::int64_t SlotAssembler::Continued(std::uint32_t index) const {
  return referenced_ ? RtpTimestampExtend(reference_, index) : static_cast<std::int64_t>(index);
}

std::uint32_t SlotAssembler::PhaseOf(std::uint32_t index) const {
  return static_cast<std::uint32_t>(FloorMod(Continued(index), slotFrames_));
}

void SlotAssembler::EmitOpen(SlotSink emit) {
  std::fill(buffer_.begin() + fill_, buffer_.end(), 0.0f);
  emit(static_cast<std::uint32_t>(openStart_), buffer_.data(), slotFrames_);
  open_ = false;
  fill_ = 0;
}

void SlotAssembler::Add(std::uint32_t start, const float* samples, std::size_t count, SlotSink emit) {
  if (count == 0) return;
  std::int64_t at = Continued(start);
  referenced_ = true;
  reference_ = at;
  while (count > 0) {
    // With slots of 480 frames, position 1000 gives offset 40 in slot 960.
    const auto offset = static_cast<std::uint32_t>(FloorMod(at, slotFrames_));
    const std::int64_t slot = at - offset;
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
      fill_ = offset;
      // The buffer may still hold an earlier slot's samples, so the frames before the first new
      // one are cleared.
      std::fill(buffer_.begin(), buffer_.begin() + offset, 0.0f);
    }
    const std::uint32_t take = static_cast<std::uint32_t>(std::min<std::size_t>(slotFrames_ - fill_, count));
    std::copy_n(samples, take, buffer_.begin() + fill_);
    fill_ += take;
    if (fill_ == slotFrames_) {
      emit(static_cast<std::uint32_t>(openStart_), buffer_.data(), slotFrames_);
      open_ = false;
      fill_ = 0;
    }
    at += take;
    samples += take;
    count -= take;
  }
}

void SlotAssembler::Flush(SlotSink emit) {
  if (open_) EmitOpen(emit);
}

void SlotAssembler::Reset() {
  // The reference is kept, so audio added later stays on the same grid.
  open_ = false;
  fill_ = 0;
}

}  // namespace orvex
