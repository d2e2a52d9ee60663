#include "audio/G711.h"

namespace orvex::g711 {

namespace {

// Mu-law: the 14-bit magnitude plus the bias 33 falls in one of 8 segments
// whose ends are 2^(6+s) - 1; the code is the segment and the 4 bits below
// its leading one, inverted.
constexpr std::uint8_t UlawCodeOfMagnitude(std::int32_t magnitude16) {
  std::int32_t v = magnitude16 >> 2;
  if (v > 8159) v = 8159;
  v += 33;
  int segment = 0;
  while (segment < 8 && v > (0x40 << segment) - 1) ++segment;
  if (segment >= 8) return 0x7F ^ 0xFF;
  const auto code = static_cast<std::uint8_t>((segment << 4) | ((v >> (segment + 1)) & 0x0F));
  return code ^ 0xFF;
}

// A-law: the 13-bit magnitude in one of 8 segments ending at 2^(5+s) - 1;
// segments 0 and 1 share the step 2, then the step doubles; inverted with 0x55
// and the sign bit set for positive values.
constexpr std::uint8_t AlawCodeOfMagnitude(std::int32_t magnitude12) {
  const std::int32_t v = magnitude12 << 1;  // 13-bit magnitude
  int segment = 0;
  while (segment < 8 && v > (0x20 << segment) - 1) ++segment;
  if (segment >= 8) return 0x7F ^ 0xD5;
  std::uint8_t code = static_cast<std::uint8_t>(segment << 4);
  code |= segment < 2 ? ((v >> 1) & 0x0F) : ((v >> segment) & 0x0F);
  return code ^ 0xD5;
}

constexpr std::int16_t UlawExpand(std::uint8_t code) {
  const std::uint8_t u = static_cast<std::uint8_t>(~code);
  std::int32_t t = ((u & 0x0F) << 3) + 0x84;
  t <<= (u & 0x70) >> 4;
  std::int32_t value = (u & 0x80) ? (0x84 - t) : (t - 0x84);
  if (code == 0xFF) value = 2;
  if (code == 0x7F) value = -2;
  return static_cast<std::int16_t>(value);
}

constexpr std::int16_t AlawExpand(std::uint8_t code) {
  const std::uint8_t a = code ^ 0x55;
  std::int32_t t = (a & 0x0F) << 4;
  const int segment = (a & 0x70) >> 4;
  if (segment == 0) {
    t += 8;
  } else {
    t += 0x108;
    t <<= segment - 1;
  }
  return static_cast<std::int16_t>((a & 0x80) ? t : -t);
}

template <std::size_t N, typename T, typename F>
constexpr std::array<T, N> Table(F f) {
  std::array<T, N> table{};
  for (std::size_t i = 0; i < N; ++i) table[i] = f(static_cast<std::int32_t>(i));
  return table;
}

}  // namespace

constexpr std::array<std::uint8_t, 4096> kLinearToUlaw =
    Table<4096, std::uint8_t>([](std::int32_t i) { return UlawCodeOfMagnitude(4 + 8 * i); });
constexpr std::array<std::uint8_t, 2048> kLinearToAlaw =
    Table<2048, std::uint8_t>([](std::int32_t i) { return AlawCodeOfMagnitude(i); });
constexpr std::array<std::int16_t, 256> kUlawToLinear =
    Table<256, std::int16_t>([](std::int32_t i) { return UlawExpand(static_cast<std::uint8_t>(i)); });
constexpr std::array<std::int16_t, 256> kAlawToLinear =
    Table<256, std::int16_t>([](std::int32_t i) { return AlawExpand(static_cast<std::uint8_t>(i)); });

}  // namespace orvex::g711
