/*
 * Holds the arithmetic that turns samples into wavelet coefficients and back, and coefficients
 * into quantised values and back. A quantisation index becomes a factor in quarter units, which
 * the forward path divides by and the inverse path multiplies by with a rounding offset. The plane
 * works in place: each pass lifts only the samples left on a grid whose spacing doubles, so coarse
 * and fine coefficients stay interleaved in one array. Synthesis has to undo analysis in exactly
 * the reverse order, because every lifting step rounds.
 */
#include "video/core/Vc2Transform.h"

namespace orvex::video::vc2 {

// The factor is the step size times four and doubles every four indexes: indexes 0 to 4 give 4, 5,
// 6, 7 and 8. The result is cut to 32 bits, so index 120, whose factor is 2^32, yields 0.
std::uint32_t QuantFactor(std::uint32_t index) {
  const std::uint32_t s = index / 4;
  // Shifts of 64 and more leave nothing of the power of two in 64 bits.
  const std::uint64_t power = s < 64 ? std::uint64_t{1} << s : 0;
  std::uint64_t factor = 0;
  switch (index % 4) {
    case 0:
      factor = 4 * power;
      break;
    case 1:
      factor = (503829 * power + 52958) / 105917;
      break;
    case 2:
      factor = (665857 * power + 58854) / 117708;
      break;
    default:
      factor = (440253 * power + 32722) / 65444;
      break;
  }
  return static_cast<std::uint32_t>(factor);
}

// About half the factor, which puts a rebuilt value near the middle of its step. Indexes 0 and 1
// are set apart because the formula would give 2 and 3 for them.
std::uint32_t QuantOffset(std::uint32_t index) {
  if (index == 0) return 1;
  if (index == 1) return 2;
  return static_cast<std::uint32_t>((std::uint64_t{QuantFactor(index)} + 1) / 2);
}

namespace {
// Negating as unsigned keeps the most negative 32-bit value defined.
std::uint32_t Magnitude(std::int32_t v) { return v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v); }
std::int32_t Signed(std::uint32_t magnitude, bool negative) {
  return static_cast<std::int32_t>(negative ? 0u - magnitude : magnitude);
}
}  // namespace

std::int32_t InverseQuant(std::int32_t value, std::uint32_t index) {
  // Zero must stay zero: at index 4 the offsets alone would make (4 + 2) / 4 = 1.
  if (value == 0) return 0;
  const std::uint64_t m = std::uint64_t{Magnitude(value)} * QuantFactor(index) + QuantOffset(index) + 2;
  return Signed(static_cast<std::uint32_t>(m / 4), value < 0);
}

// Divides the magnitude and drops the remainder, so small values of either sign fall to zero. At
// index 4 (factor 8) a 7 becomes 28 / 8 = 3, and InverseQuant returns (24 + 4 + 2) / 4 = 7; a 6
// also becomes 3 and returns as 7. Index 0 is lossless.
std::int32_t ForwardQuant(std::int32_t value, std::uint32_t index) {
  const std::uint32_t factor = QuantFactor(index);
  // Large indexes can truncate the factor to 0, which must not reach the division.
  if (factor == 0) return 0;
  const std::uint64_t m = std::uint64_t{Magnitude(value)} * 4 / factor;
  return Signed(static_cast<std::uint32_t>(m), value < 0);
}

ForwardQuantiser::ForwardQuantiser(std::uint32_t index)
    : factor_(QuantFactor(index)), inverse_(factor_ == 0 ? 0 : (std::uint64_t{1} << 32) / factor_) {}

namespace {

// The lifting steps over n values (n even, at least 2), in 64-bit sums that
// wrap back into 32 bits, so that garbage coefficients cannot overflow.
void AnalyzeLine(std::int32_t* x, std::size_t n) {
  // Odd values become their difference from the mean of their even neighbours; the last one has no
  // right neighbour and uses x[n - 2] twice. {10, 20, 30, 40} becomes {10, 0, 30, 10} here and
  // {10, 0, 33, 10} after the second loop.
  for (std::size_t i = 1; i < n; i += 2) {
    const std::int64_t right = i + 1 < n ? x[i + 1] : x[n - 2];
    x[i] = static_cast<std::int32_t>(x[i] - ((std::int64_t{x[i - 1]} + right + 1) >> 1));
  }
  for (std::size_t i = 0; i < n; i += 2) {
    const std::int64_t left = i == 0 ? x[1] : x[i - 1];
    const std::int64_t right = i + 1 < n ? x[i + 1] : x[n - 1];
    x[i] = static_cast<std::int32_t>(x[i] + ((left + right + 2) >> 2));
  }
}

void SynthesizeLine(std::int32_t* x, std::size_t n) {
  // The even values go first, since the odd values they were updated from are still unchanged; the
  // second loop then needs the restored even ones.
  for (std::size_t i = 0; i < n; i += 2) {
    const std::int64_t left = i == 0 ? x[1] : x[i - 1];
    const std::int64_t right = i + 1 < n ? x[i + 1] : x[n - 1];
    x[i] = static_cast<std::int32_t>(x[i] - ((left + right + 2) >> 2));
  }
  for (std::size_t i = 1; i < n; i += 2) {
    const std::int64_t right = i + 1 < n ? x[i + 1] : x[n - 2];
    x[i] = static_cast<std::int32_t>(x[i] + ((std::int64_t{x[i - 1]} + right + 1) >> 1));
  }
}

}  // namespace

void AnalyzeLeGall(std::vector<std::int32_t>& line) {
  if (line.size() >= 2) AnalyzeLine(line.data(), line.size());
}

void SynthesizeLeGall(std::vector<std::int32_t>& line) {
  if (line.size() >= 2) SynthesizeLine(line.data(), line.size());
}

WaveletPlane::WaveletPlane(std::uint32_t width, std::uint32_t height, std::uint32_t depth)
    : width_(width), height_(height), depth_(depth), values_(std::size_t{width} * height, 0) {}

// Handles only rows and columns that are multiples of spacing; the values between them are
// finished detail of finer levels.
void WaveletPlane::LiftRows(std::uint32_t spacing, bool forward) {
  const std::uint32_t n = width_ / spacing;
  if (n < 2) return;
  line_.resize(n);
  for (std::uint32_t y = 0; y < height_; y += spacing) {
    std::int32_t* row = values_.data() + std::size_t{y} * width_;
    // Adjacent samples can be lifted in place; wider spacings are gathered into line_ and
    // scattered back.
    if (spacing == 1) {
      forward ? AnalyzeLine(row, n) : SynthesizeLine(row, n);
      continue;
    }
    for (std::uint32_t i = 0; i < n; ++i) line_[i] = row[std::size_t{i} * spacing];
    forward ? AnalyzeLine(line_.data(), n) : SynthesizeLine(line_.data(), n);
    for (std::uint32_t i = 0; i < n; ++i) row[std::size_t{i} * spacing] = line_[i];
  }
}

void WaveletPlane::LiftColumns(std::uint32_t spacing, bool forward) {
  // Row by row across all columns at once: the same lifting as one column at
  // a time, in the order that walks memory forwards.
  const std::uint32_t n = height_ / spacing;
  if (n < 2) return;
  auto row = [&](std::uint32_t i) { return values_.data() + std::size_t{i} * spacing * width_; };
  // A sign of -1 analyses and +1 synthesises. Only even rows are read, so the odd rows do not
  // depend on each other.
  auto predict = [&](std::uint32_t i, int sign) {  // odd rows from their even neighbours
    std::int32_t* x = row(i);
    const std::int32_t* up = row(i - 1);
    const std::int32_t* down = row(i + 1 < n ? i + 1 : n - 2);
    for (std::uint32_t c = 0; c < width_; c += spacing) {
      const std::int64_t d = (std::int64_t{up[c]} + down[c] + 1) >> 1;
      x[c] = static_cast<std::int32_t>(x[c] + sign * d);
    }
  };
  auto update = [&](std::uint32_t i, int sign) {  // even rows from their odd neighbours
    std::int32_t* x = row(i);
    const std::int32_t* up = row(i == 0 ? 1 : i - 1);
    const std::int32_t* down = row(i + 1 < n ? i + 1 : n - 1);
    for (std::uint32_t c = 0; c < width_; c += spacing) {
      const std::int64_t d = (std::int64_t{up[c]} + down[c] + 2) >> 2;
      x[c] = static_cast<std::int32_t>(x[c] + sign * d);
    }
  };
  if (forward) {
    for (std::uint32_t i = 1; i < n; i += 2) predict(i, -1);
    for (std::uint32_t i = 0; i < n; i += 2) update(i, +1);
  } else {
    for (std::uint32_t i = 0; i < n; i += 2) update(i, -1);
    for (std::uint32_t i = 1; i < n; i += 2) predict(i, +1);
  }
}

void WaveletPlane::Analyze() {
  for (std::uint32_t pass = 0; pass < depth_; ++pass) {
    const std::uint32_t spacing = 1u << pass;
    for (std::uint32_t y = 0; y < height_; y += spacing) {
      std::int32_t* row = values_.data() + std::size_t{y} * width_;
      // Doubling before each pass adds a bit of precision against the lifting's rounding;
      // Synthesize takes it out again after each level.
      for (std::uint32_t x = 0; x < width_; x += spacing) row[x] = static_cast<std::int32_t>(std::int64_t{row[x]} * 2);
    }
    LiftRows(spacing, true);
    LiftColumns(spacing, true);
  }
}

void WaveletPlane::Synthesize() {
  for (std::uint32_t level = 1; level <= depth_; ++level) {
    // Coarsest level first: depth 3 runs spacings 4, 2, 1.
    const std::uint32_t spacing = 1u << (depth_ - level);
    LiftColumns(spacing, false);
    LiftRows(spacing, false);
    for (std::uint32_t y = 0; y < height_; y += spacing) {
      std::int32_t* row = values_.data() + std::size_t{y} * width_;
      for (std::uint32_t x = 0; x < width_; x += spacing) {
        row[x] = static_cast<std::int32_t>((std::int64_t{row[x]} + 1) >> 1);
      }
    }
  }
}

}  // namespace orvex::video::vc2
