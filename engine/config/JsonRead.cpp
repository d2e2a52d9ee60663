#include "config/JsonRead.h"

#include <cmath>
#include <string>

namespace orvex::json_read {

void WrongType(std::string_view key, std::string_view wanted, const nlohmann::json& value) {
  throw std::runtime_error("\"" + std::string(key) + "\" must be " + std::string(wanted) + ", but is " +
                           value.type_name());
}

std::uint64_t NumberBits(const nlohmann::json& value, std::string_view key) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    // Only whole numbers the 64-bit forms can hold; NaN fails both tests.
    if (number >= -9223372036854775808.0 && number < 9223372036854775808.0)
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(number));
    if (number >= 0 && number < 18446744073709551616.0) return static_cast<std::uint64_t>(number);
    throw std::runtime_error("\"" + std::string(key) + "\" is a number out of range");
  }
  WrongType(key, "number", value);
}

bool Boolean(const nlohmann::json& value, std::string_view key) {
  if (!value.is_boolean()) WrongType(key, "boolean", value);
  return value.get<bool>();
}

std::string Text(const nlohmann::json& value, std::string_view key) {
  if (!value.is_string()) WrongType(key, "string", value);
  return value.get<std::string>();
}

}  // namespace orvex::json_read
