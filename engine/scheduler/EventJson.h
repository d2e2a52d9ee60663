#pragma once

// Readers of the members of a scheduled event's JSON object. Each takes the
// member's value when the enclosing value is an object holding the key with a
// value of a fitting JSON type, and the default in every other case; numbers
// are converted as an integer conversion does (a value too large for the
// member keeps its low bits). None throws.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::eventjson {

inline const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

inline std::string readString(const nlohmann::json& object, const char* key, std::string fallback = {}) {
  const nlohmann::json* value = member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : fallback;
}

inline bool readBool(const nlohmann::json& object, const char* key, bool fallback) {
  const nlohmann::json* value = member(object, key);
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

// The 64-bit pattern of an integer value (signed or unsigned alike).
inline bool integerBits(const nlohmann::json& value, std::uint64_t& bits) {
  if (value.is_number_unsigned()) {
    bits = value.get<std::uint64_t>();
    return true;
  }
  if (value.is_number_integer()) {
    bits = static_cast<std::uint64_t>(value.get<std::int64_t>());
    return true;
  }
  return false;
}

template <typename Integer>
Integer readInteger(const nlohmann::json& object, const char* key, Integer fallback) {
  const nlohmann::json* value = member(object, key);
  std::uint64_t bits = 0;
  if (value == nullptr || !integerBits(*value, bits)) return fallback;
  return static_cast<Integer>(bits);
}

// An array of strings; anything else, or an element of another type, reads as empty.
inline std::vector<std::string> readStringList(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  std::vector<std::string> list;
  if (value == nullptr || !value->is_array()) return list;
  for (const auto& element : *value) {
    if (!element.is_string()) return {};
    list.push_back(element.get<std::string>());
  }
  return list;
}

// An array of numbers; anything else, or an element of another type, reads as empty.
inline std::vector<std::uint32_t> readUnsignedList(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  std::vector<std::uint32_t> list;
  if (value == nullptr || !value->is_array()) return list;
  for (const auto& element : *value) {
    std::uint64_t bits = 0;
    if (!integerBits(element, bits)) return {};
    list.push_back(static_cast<std::uint32_t>(bits));
  }
  return list;
}

// The elements of an array member, each read with Record's JSON constructor;
// empty when the member is not an array.
template <typename Record>
std::vector<Record> readRecords(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  std::vector<Record> list;
  if (value == nullptr || !value->is_array()) return list;
  for (const auto& element : *value) list.emplace_back(element);
  return list;
}

// Whether two JSON scalars are the same value (numbers of either sign type as
// numbers).
inline bool sameScalar(const nlohmann::json& stored, const nlohmann::json& read) {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (integerBits(stored, a) && integerBits(read, b)) {
    // Equal as numbers: the same bits and the same sign.
    const auto negative = [](const nlohmann::json& value, std::uint64_t bits) {
      return !value.is_number_unsigned() && static_cast<std::int64_t>(bits) < 0;
    };
    return negative(stored, a) == negative(read, b) && a == b;
  }
  return stored.type() == read.type() && stored == read;
}

// The first member of a stored object that reading did not take as it
// stands, as its path ("partyLines[0].roleIds"): a value of another JSON type,
// a number the member can't hold (it would keep only its low bits), a list
// with an element of another type (read as empty). `read` is what the record
// read from `stored` writes back. A key `stored` holds and `read` does not is
// no member and is passed over; a missing member is read as its default.
// Empty when every member was taken as it stands.
inline std::string misreadMember(const nlohmann::json& stored, const nlohmann::json& read,
                                 const std::string& path = {}) {
  if (stored.is_object()) {
    if (!read.is_object()) return path;
    for (const auto& [key, value] : stored.items()) {
      const auto it = read.find(key);
      if (it == read.end()) continue;
      if (std::string misread = misreadMember(value, *it, path.empty() ? key : path + "." + key); !misread.empty())
        return misread;
    }
    return {};
  }
  if (stored.is_array()) {
    if (!read.is_array() || read.size() != stored.size()) return path;
    for (std::size_t i = 0; i < stored.size(); ++i)
      if (std::string misread = misreadMember(stored[i], read[i], path + "[" + std::to_string(i) + "]");
          !misread.empty())
        return misread;
    return {};
  }
  return sameScalar(stored, read) ? std::string{} : path;
}

template <typename Record>
nlohmann::json writeRecords(const std::vector<Record>& records) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& record : records) array.push_back(record.toJson());
  return array;
}

}  // namespace orvex::eventjson
