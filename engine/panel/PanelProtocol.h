#pragma once

// Readers of panel websocket frames that need no service state: the parse
// itself, offers and candidates, the browser's connection report, its figures
// in milliseconds, and the listen volume curve of a party line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "web_users/PanelConnectionPath.h"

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
// One panel websocket text as JSON. Throws, as the parser does for broken
// JSON, when the text nests deeper than the engine's servers allow.
nlohmann::json ParsePanelMessage(const std::string& text);

// What an "offer" frame carries: the SDP and where the browser reached the
// core. Kept alone while the offer is held, never the whole frame.
struct PanelOffer {
  std::string sdp;
  std::string host;
  std::optional<std::uint16_t> port;
};
// Throws when "sdp" is missing or not a text.
PanelOffer ReadPanelOffer(const nlohmann::json& message);

// A "candidate" frame: the candidate line and its media id ("0" unless a text).
struct PanelCandidate {
  std::string candidate;
  std::string mid = "0";
};
// Throws when "candidate" is missing or not a text.
PanelCandidate ReadPanelCandidate(const nlohmann::json& message);

// The code points of a UTF-8 text: every byte that is not a continuation byte.
std::size_t Utf8CodePoints(std::string_view text);
// The first code points of a UTF-8 text.
std::string Utf8Prefix(const std::string& text, std::size_t codePoints);

}  // namespace orvex
