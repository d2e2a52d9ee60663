#pragma once

// The arithmetic of VC-2 coefficients: the standard's quantisers, one line
// of LeGall (5,3) lifting both ways, and the two-dimensional transform of a
// component kept in place: the bands of every level interleave in one
// padded plane, so a picture needs one coefficient buffer per component.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvex::video::vc2 {

std::uint32_t QuantFactor(std::uint32_t index);
std::uint32_t QuantOffset(std::uint32_t index);
std::int32_t InverseQuant(std::int32_t value, std::uint32_t index);
// Truncating: a magnitude below a quarter of the factor becomes 0.
std::int32_t ForwardQuant(std::int32_t value, std::uint32_t index);

// ForwardQuant at one index for many values: the division by the factor
// done as a multiplication by its reciprocal, with the same results.
class ForwardQuantiser {
 public:
  explicit ForwardQuantiser(std::uint32_t index);
  std::int32_t operator()(std::int32_t value) const {
    if (factor_ == 0) return 0;
    const bool negative = value < 0;
    const std::uint64_t n =
        std::uint64_t{negative ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value)} * 4;
    std::uint64_t q = (n * inverse_) >> 32;  // at most 3 below the quotient
    while ((q + 1) * factor_ <= n) ++q;
    const auto m = static_cast<std::uint32_t>(q);
    return static_cast<std::int32_t>(negative ? 0u - m : m);
  }

 private:
  std::uint64_t factor_;
  std::uint64_t inverse_;
};

// One line in place, low-pass values at even indexes; lines of even length
// (a line under 2 values is left as it is).
void AnalyzeLeGall(std::vector<std::int32_t>& line);
void SynthesizeLeGall(std::vector<std::int32_t>& line);

// One component's coefficients: a plane padded to multiples of 2^depth.
// Band (level, orientation) of level 0 (LL) and levels 1 (coarsest) to depth
// (finest), orientation 0 LL, 1 HL, 2 LH, 3 HH.
class WaveletPlane {
 public:
  WaveletPlane(std::uint32_t width, std::uint32_t height, std::uint32_t depth);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t band_width(std::uint32_t level) const { return width_ >> Shift(level); }
  std::uint32_t band_height(std::uint32_t level) const { return height_ >> Shift(level); }
  std::int32_t& at(std::uint32_t level, int orientation, std::uint32_t x, std::uint32_t y) {
    return values_[Index(level, orientation, x, y)];
  }
  std::int32_t at(std::uint32_t level, int orientation, std::uint32_t x, std::uint32_t y) const {
    return values_[Index(level, orientation, x, y)];
  }
  // Sample (x, y) of the picture before Analyze or after Synthesize.
  std::int32_t& sample(std::uint32_t x, std::uint32_t y) { return values_[std::size_t{y} * width_ + x]; }

  // Forward transform of every level (values doubled before each level's
  // lifting), rows then columns; inverse: columns then rows, each level
  // rounded back by (v + 1) >> 1.
  void Analyze();
  void Synthesize();

 private:
  std::uint32_t Shift(std::uint32_t level) const { return level == 0 ? depth_ : depth_ - level + 1; }
  std::size_t Index(std::uint32_t level, int orientation, std::uint32_t x, std::uint32_t y) const {
    if (level == 0) return std::size_t{y << depth_} * width_ + (x << depth_);
    const std::uint32_t g = depth_ - level;  // log2 of the spacing of this level's input grid
    const std::uint32_t px = ((x << 1) | (orientation & 1)) << g;
    const std::uint32_t py = ((y << 1) | (orientation >> 1)) << g;
    return std::size_t{py} * width_ + px;
  }
  void LiftRows(std::uint32_t spacing, bool forward);
  void LiftColumns(std::uint32_t spacing, bool forward);

  std::uint32_t width_, height_, depth_;
  std::vector<std::int32_t> values_;
  std::vector<std::int32_t> line_;
};

// Calls fn(level, orientation, x0, x1, y0, y1) for every band of a plane in
// coding order (level 0 LL, then HL, LH, HH of each level 1 to depth) with
// the columns [x0, x1) and rows [y0, y1) that slice (sx, sy) of a
// slices_x x slices_y grid covers in that band.
template <typename Fn>
void ForEachSliceBand(const WaveletPlane& plane, std::uint32_t depth, std::uint32_t slices_x, std::uint32_t slices_y,
                      std::uint32_t sx, std::uint32_t sy, Fn&& fn) {
  for (std::uint32_t level = 0; level <= depth; ++level) {
    const std::uint64_t w = plane.band_width(level), h = plane.band_height(level);
    const auto x0 = static_cast<std::uint32_t>(w * sx / slices_x), x1 = static_cast<std::uint32_t>(w * (sx + 1ull) / slices_x);
    const auto y0 = static_cast<std::uint32_t>(h * sy / slices_y), y1 = static_cast<std::uint32_t>(h * (sy + 1ull) / slices_y);
    if (level == 0) {
      fn(level, 0, x0, x1, y0, y1);
    } else {
      for (int orientation = 1; orientation <= 3; ++orientation) fn(level, orientation, x0, x1, y0, y1);
    }
  }
}

}  // namespace orvex::video::vc2
