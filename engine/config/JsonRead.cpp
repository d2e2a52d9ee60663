#include "config/JsonRead.h"

#include <cmath>
#include <string>

namespace orvex::json_read {

void WrongType(std::string_view key, std::string_view wanted, const nlohmann::json& value) {
  throw std::runtime_error("\"" + std::string(key) + "\" must be " + std::string(wanted) + ", but is " +
                           value.type_name());
}

std::uint64_t NumberBits(const nlohmann::json& value, std::string_view key, unsigned width) {
  // Bounds as doubles, exact for every width up to 64: 2^width is a power of two.
  const double lowest = -std::ldexp(1.0, static_cast<int>(width) - 1);
  const double end = std::ldexp(1.0, static_cast<int>(width));
  const auto past = [&] {
    throw std::runtime_error("\"" + std::string(key) + "\" is " + value.dump() + ", more than the " +
                             std::to_string(width) + " bits its field holds");
  };
  if (value.is_number_unsigned()) {
    const std::uint64_t number = value.get<std::uint64_t>();
    if (width < 64 && number >> width != 0) past();
    return number;
  }
  if (value.is_number_integer()) {
    const std::int64_t number = value.get<std::int64_t>();
    if (width < 64 && (static_cast<double>(number) < lowest || static_cast<double>(number) >= end)) past();
    return static_cast<std::uint64_t>(number);
  }
  if (value.is_number_float()) {
    const double number = std::trunc(value.get<double>());
    // NaN fails the test as well.
    if (!(number >= lowest && number < end)) {
      if (width < 64) past();
      throw std::runtime_error("\"" + std::string(key) + "\" is a number out of range");
    }
    if (number < 0) return static_cast<std::uint64_t>(static_cast<std::int64_t>(number));
    return static_cast<std::uint64_t>(number);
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
