#pragma once

// Readers of panel websocket frames that need no service state: the
// browser's connection report, its figures in milliseconds, and the listen
// volume curve of a party line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "RpcServer/web_users/PanelConnectionPath.h"

namespace orvex {

// The member when it is a finite number from 0 to 60000.
std::optional<double> ReportedMs(const nlohmann::json& message, const char* key);
// Nothing unless the message is an object with a boolean "relayed".
std::optional<PanelConnectionPath> ParseConnectionStats(const nlohmann::json& message);
// 84 log10(1 + 9 volume) - 72, rounded half away from zero: 0 is -72 dB
// (silence), 0.75 is +3 dB, 1 is +12 dB.
std::int32_t PartyLineVolumeDb(double volume);
// A JSON integer literal (signed or unsigned), not a float.
bool IsJsonInteger(const nlohmann::json& value);
// The code points of a UTF-8 text: every byte that is not a continuation byte.
std::size_t Utf8CodePoints(std::string_view text);
// The first code points of a UTF-8 text.
std::string Utf8Prefix(const std::string& text, std::size_t codePoints);

}  // namespace orvex
