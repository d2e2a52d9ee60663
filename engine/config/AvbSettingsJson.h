#pragma once

// The stored JSON form of an endpoint's AVB settings and the helpers that turn
// them into message fields and into the synthetic IP endpoint an AVB stream is
// known by.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/AvbSettingsConfig.h"

namespace orvex::avb {

using Mac = std::array<std::uint8_t, 6>;

// Hexadecimal digits two at a time; ":", "-", "." and spaces are skipped
// wherever they stand (00:1b:21:aa:bb:cc, 00-1B-21-AA-BB-CC and 001b.21aa.bbcc
// are one address). Anything else, a dangling digit, or not exactly six bytes
// give none.
std::optional<Mac> ParseMac(const std::string& text);

// Any value but an object gives the defaults; every key is optional.
// "destination_mac" sets the MAC when it parses (ParseMac); any other text
// but an empty one is kept as the settings' destination MAC problem, and
// written back as it was;
// "sr_class" 0 is class A, 1 class B (another value is kept for the checks to
// refuse). Throws std::runtime_error
// for a value of the wrong JSON type.
AvbSettingsConfig AvbSettingsFromJson(const nlohmann::json& value);
nlohmann::json AvbSettingsToJson(const AvbSettingsConfig& settings);

// Empty bytes give the all-zero MAC, exactly six bytes that MAC, any other length none.
std::optional<Mac> MacFromBytes(const std::string& bytes);
// The six bytes, or empty bytes for the all-zero MAC.
std::string MacToBytes(const Mac& mac);

// The IPv4-shaped address text and the port (1..65535) an AVB stream id stands for.
std::string SyntheticAddress(std::uint64_t stream_id);
std::uint16_t SyntheticPort(std::uint64_t stream_id);

}  // namespace orvex::avb
