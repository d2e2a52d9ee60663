#pragma once

// The limits of every level in dB of the stored configuration: -72 dB (silence)
// to +18 dB. Each correction logs a WARNING that starts with the field's name.

#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::gain {

inline constexpr double kMinDb = -72;
inline constexpr double kMaxDb = 18;

// The value limited to the range; NaN gives 0. T is int, float or double.
template <typename T>
T clampDb(T value, std::string_view name);

// 0 when the JSON value is not a number; otherwise the number limited as a
// double and converted to T (to int by truncation toward zero). T is float or int.
template <typename T>
T clampDbJson(const nlohmann::json& value, std::string_view name);

}  // namespace orvex::gain
