#include "config/Gain.h"

#include <algorithm>
#include <cmath>

#include "logging/Log.h"

namespace orvex::gain {

template <typename T>
T clampDb(T value, std::string_view name) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(value)) {
      LOG(WARNING) << name << " was NaN, set to 0 dB";
      return 0;
    }
  }
  const T result = std::clamp(value, static_cast<T>(kMinDb), static_cast<T>(kMaxDb));
  if (result != value) {
    LOG(WARNING) << name << " " << value << " dB is outside " << kMinDb << " to +" << kMaxDb << " dB, set to "
                 << result << " dB";
  }
  return result;
}

template <typename T>
T clampDbJson(const nlohmann::json& value, std::string_view name) {
  if (!value.is_number()) {
    LOG(WARNING) << name << " is not a number, set to 0 dB";
    return 0;
  }
  return static_cast<T>(clampDb<double>(value.get<double>(), name));
}

template int clampDb<int>(int, std::string_view);
template float clampDb<float>(float, std::string_view);
template double clampDb<double>(double, std::string_view);
template float clampDbJson<float>(const nlohmann::json&, std::string_view);
template int clampDbJson<int>(const nlohmann::json&, std::string_view);

}  // namespace orvex::gain
