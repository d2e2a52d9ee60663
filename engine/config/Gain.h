#pragma once

// The limits of every level in dB of the stored configuration: -72 dB (silence)
// to +18 dB. Each correction logs a WARNING that starts with the field's name.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::gain {

inline constexpr double kMinDb = -72;
inline constexpr double kMaxDb = 18;

// A level in whole dB limited to the range, silently: the one bound of a
// party-line listen level and of a level with a member's trim added, whichever
// path it came by. Taken as 64 bits so that a sum of two 32-bit levels is
// bounded before it could wrap.
constexpr int boundDb(std::int64_t db) {
  return static_cast<int>(std::clamp<std::int64_t>(db, static_cast<std::int64_t>(kMinDb), static_cast<std::int64_t>(kMaxDb)));
}

// The value limited to the range; NaN gives 0. T is int, float or double.
template <typename T>
T clampDb(T value, std::string_view name);

// 0 when the JSON value is not a number; otherwise the number limited as a
// double and converted to T (to int by truncation toward zero). T is float or int.
template <typename T>
T clampDbJson(const nlohmann::json& value, std::string_view name);

}  // namespace orvex::gain
