/*
 * Turns loosely typed JSON into checked values: a member that is missing, of the wrong type or out
 * of range leaves its field empty or at its default instead of throwing. The helpers share no
 * state; ParseConnectionStats reads its figures through ReportedMs.
 */
#include "RpcServer/panel/PanelProtocol.h"

#include <algorithm>
#include <cmath>

namespace orvex {

std::optional<double> ReportedMs(const nlohmann::json& message, const char* key) {
  const auto found = message.find(key);
  // Integers and floats both pass; a boolean or a quoted number such as "20" does not.
  if (found == message.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  if (!std::isfinite(value) || value < 0 || value > 60000) return std::nullopt;
  return value;
}

std::optional<PanelConnectionPath> ParseConnectionStats(const nlohmann::json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto relayed = message.find("relayed");
  if (relayed == message.end() || !relayed->is_boolean()) return std::nullopt;
  PanelConnectionPath path;
  path.known = true;
  path.relayed = relayed->get<bool>();
  if (const auto protocol = message.find("protocol"); protocol != message.end() && protocol->is_string()) {
    const std::string text = protocol->get<std::string>();
    if (text == "udp" || text == "tcp" || text == "tls") path.protocol = text;
  }
  // The protocol is kept for a relayed path only: relayed false with "udp" gives an empty
  // protocol.
  if (!path.relayed) path.protocol.clear();
  path.rttMs = ReportedMs(message, "rttMs");
  path.jitterBufferMs = ReportedMs(message, "jitterBufferMs");
  path.jitterBufferTargetMs = ReportedMs(message, "jitterBufferTargetMs");
  path.jitterBufferMinimumMs = ReportedMs(message, "jitterBufferMinimumMs");
  path.outputLatencyMs = ReportedMs(message, "outputLatencyMs");
  if (const auto low = message.find("lowLatency"); low != message.end() && low->is_boolean())
    path.lowLatency = low->get<bool>();
  return path;
}

std::int32_t PartyLineVolumeDb(double volume) {
  // A volume of 0.5 gives 84 * log10(5.5) - 72 = -9.81, so -10. The volume must stay above -1/9,
  // where the logarithm ends.
  return static_cast<std::int32_t>(std::lround(84.0 * std::log10(1.0 + 9.0 * volume) - 72.0));
}

bool IsJsonInteger(const nlohmann::json& value) { return value.is_number_integer(); }

std::size_t Utf8CodePoints(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string Utf8Prefix(const std::string& text, std::size_t codePoints) {
  std::size_t seen = 0;
  // Cuts just before the lead byte of the first code point too many, so no character is split:
  // "aéb" with 2 stops at index 3, after both bytes of é. Shorter texts come back whole.
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == codePoints) return text.substr(0, i);
  return text;
}

}  // namespace orvex
