#pragma once

// Cuts placed audio into whole channel packets ("slots") aligned to
// multiples of the slot size on the media clock. Frames skipped inside the
// open slot stay zero and the slot goes on filling; moving to another slot
// (or back inside the open one) emits the open slot with its rest zeroed.
// Every slot is emitted once per opening. The grid is that of the channel's
// blocks: multiples of the slot size on the media clock continued past the
// wrap of its 32-bit index (each position read nearest to the last one, the
// first as it is), since 2^32 is rarely a multiple of the slot size; a slot
// holding the wrap is whole like any other. One caller at a time; allocates
// only at construction.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

namespace orvex {

// A non-owning reference to the caller's emit function (slot start, samples, frames).
class SlotSink {
 public:
  template <typename F>
    requires(!std::is_same_v<std::remove_cv_t<F>, SlotSink>)
  SlotSink(F& function)  // NOLINT(google-explicit-constructor): used like a function reference
      : object_(&function), call_([](void* object, std::uint32_t start, const float* samples, std::uint32_t frames) {
          (*static_cast<F*>(object))(start, samples, frames);
        }) {}
  void operator()(std::uint32_t start, const float* samples, std::uint32_t frames) const {
    call_(object_, start, samples, frames);
  }

 private:
  void* object_;
  void (*call_)(void*, std::uint32_t, const float*, std::uint32_t);
};

class SlotAssembler {
 public:
  // reference: a position on the grid to continue from (see above); none:
  // the first position added is taken as it is.
  explicit SlotAssembler(std::uint32_t slotFrames, std::optional<std::int64_t> reference = std::nullopt);

  void Add(std::uint32_t start, const float* samples, std::size_t count, SlotSink emit);
  void Flush(SlotSink emit);
  void Reset();

  std::uint32_t slotFrames() const { return slotFrames_; }
  bool open() const { return open_; }
  std::uint32_t openStart() const { return static_cast<std::uint32_t>(openStart_); }
  std::uint32_t fill() const { return fill_; }
  // Where a media-clock index lies in its slot on this grid.
  std::uint32_t PhaseOf(std::uint32_t index) const;
  // The grid's reference (the last position added), for an assembler that
  // takes over this one's channel; none before the first.
  std::optional<std::int64_t> reference() const {
    return referenced_ ? std::optional<std::int64_t>(reference_) : std::nullopt;
  }

 private:
  void EmitOpen(SlotSink emit);
  std::int64_t Continued(std::uint32_t index) const;

  std::uint32_t slotFrames_;
  std::vector<float> buffer_;
  bool open_ = false;
  std::int64_t openStart_ = 0;
  std::uint32_t fill_ = 0;
  // The last position added, continued past the wrap; the grid's reference.
  bool referenced_ = false;
  std::int64_t reference_ = 0;
};

}  // namespace orvex
