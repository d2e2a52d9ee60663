#pragma once

// Cuts placed audio into whole channel packets ("slots") aligned to
// multiples of the slot size on the media clock. Frames skipped inside the
// open slot stay zero and the slot goes on filling; moving to another slot
// (or back inside the open one) emits the open slot with its rest zeroed.
// Every slot is emitted once per opening. The slot that holds the wrap of
// the 32-bit clock ends at the wrap and is emitted short. One caller at a time; allocates
// only at construction.

#include <cstddef>
#include <cstdint>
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
  explicit SlotAssembler(std::uint32_t slotFrames);

  void Add(std::uint32_t start, const float* samples, std::size_t count, SlotSink emit);
  void Flush(SlotSink emit);
  void Reset();

  std::uint32_t slotFrames() const { return slotFrames_; }
  bool open() const { return open_; }
  std::uint32_t openStart() const { return openStart_; }
  std::uint32_t fill() const { return fill_; }

 private:
  void EmitOpen(SlotSink emit);
  std::uint32_t LengthOf(std::uint32_t slot) const;

  std::uint32_t slotFrames_;
  std::vector<float> buffer_;
  bool open_ = false;
  std::uint32_t openStart_ = 0;
  std::uint32_t openLength_ = 0;
  std::uint32_t fill_ = 0;
};

}  // namespace orvex
