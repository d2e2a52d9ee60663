#pragma once

// Typed reads of the keys of a stored record. A key that is missing leaves the
// field alone; a key whose value has the wrong JSON type throws
// std::runtime_error naming the key, which the section reader turns into a
// logged, skipped entry. Numbers accept any JSON number, and only numbers:
// true or false where an id, a count or a time belongs would read as 1 or 0
// (another stream, party line or recording, a time in 1970), so they have the
// wrong type, as a text there has. A fraction is cut toward zero. An integer field takes a
// number its width holds, read as signed or as unsigned (a negative number in
// an unsigned field keeps its two's-complement bits, for the record's own sign
// check to judge as the API's signed field would); a wider number is refused,
// never cut to its low bits, so a hand-edited id past 2^32 is no other id.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::json_read {

[[noreturn]] void WrongType(std::string_view key, std::string_view wanted, const nlohmann::json& value);

// The value as a 64-bit two's-complement pattern, when it lies within what
// `width` bits hold as signed or unsigned (-2^(width-1) to 2^width - 1);
// anything outside (and NaN) is refused naming the key and the value.
std::uint64_t NumberBits(const nlohmann::json& value, std::string_view key, unsigned width = 64);

template <typename T>
T Number(const nlohmann::json& value, std::string_view key) {
  static_assert(std::is_integral_v<T> || std::is_floating_point_v<T>);
  if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) WrongType(key, "number", value);
    return value.get<T>();
  } else if constexpr (std::is_same_v<T, bool>) {
    static_assert(!std::is_same_v<T, bool>, "use Boolean");
  } else {
    return static_cast<T>(NumberBits(value, key, sizeof(T) * 8));
  }
}

bool Boolean(const nlohmann::json& value, std::string_view key);
std::string Text(const nlohmann::json& value, std::string_view key);

template <typename T>
void ReadNumber(const nlohmann::json& object, const char* key, T& field) {
  if (const auto it = object.find(key); it != object.end()) field = Number<T>(*it, key);
}
inline void ReadBoolean(const nlohmann::json& object, const char* key, bool& field) {
  if (const auto it = object.find(key); it != object.end()) field = Boolean(*it, key);
}
inline void ReadText(const nlohmann::json& object, const char* key, std::string& field) {
  if (const auto it = object.find(key); it != object.end()) field = Text(*it, key);
}

// The elements of a list-valued key as the stored forms allow them: the
// elements of an array, the member values of an object, a single other value
// once, nothing for null.
template <typename Fn>
void ForEachElement(const nlohmann::json& value, Fn&& fn) {
  if (value.is_null()) return;
  if (value.is_array() || value.is_object()) {
    for (const auto& element : value) fn(element);
    return;
  }
  fn(value);
}

// An array (or null) of elements; anything else has the wrong type.
template <typename Fn>
void ForEachArrayElement(const nlohmann::json& value, std::string_view key, Fn&& fn) {
  if (value.is_null()) return;
  if (!value.is_array()) WrongType(key, "array", value);
  for (const auto& element : value) fn(element);
}

// The object a key holds, for a record's nested settings (a direct out,
// concealment): null when the key is missing or null. Any other value has the
// wrong type: a damaged entry is left out and kept aside, never read as its
// settings switched off.
inline const nlohmann::json* ObjectAt(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  if (!it->is_object()) WrongType(key, "object", *it);
  return &*it;
}

// An array (or null) of strings appended to the list.
inline void ReadTextList(const nlohmann::json& object, const char* key, std::vector<std::string>& list) {
  if (const auto it = object.find(key); it != object.end())
    ForEachArrayElement(*it, key, [&](const nlohmann::json& text) { list.push_back(Text(text, key)); });
}

// Tolerant reads: the value is taken only when it has the right JSON kind;
// anything else leaves the field as it is and raises nothing.
inline void TakeText(const nlohmann::json& object, const char* key, std::string& field) {
  if (const auto it = object.find(key); it != object.end() && it->is_string()) field = it->get<std::string>();
}
inline void TakeBoolean(const nlohmann::json& object, const char* key, bool& field) {
  if (const auto it = object.find(key); it != object.end() && it->is_boolean()) field = it->get<bool>();
}
// From JSON integers, signed or unsigned (no fractions, no booleans).
template <typename T>
void TakeInteger(const nlohmann::json& object, const char* key, T& field) {
  if (const auto it = object.find(key); it != object.end() && it->is_number_integer()) field = Number<T>(*it, key);
}
// From JSON unsigned integers only.
template <typename T>
void TakeUnsigned(const nlohmann::json& object, const char* key, T& field) {
  if (const auto it = object.find(key); it != object.end() && it->is_number_unsigned()) field = Number<T>(*it, key);
}

// An object of texts read into the map, member by member; null leaves the
// map alone. Any other value, or a member that is not text, has the wrong
// type (headers a login or a call needs are not read as none).
template <typename Map>
void ReadTextMap(const nlohmann::json& object, const char* key, Map& map) {
  const nlohmann::json* texts = ObjectAt(object, key);
  if (texts == nullptr) return;
  for (const auto& [name, text] : texts->items()) map[name] = Text(text, key);
}

}  // namespace orvex::json_read
