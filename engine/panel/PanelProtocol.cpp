/*
 * Reads browser frames by two rules: a required member goes through at() and get(), which throw
 * when it is missing or of the wrong type, while an optional one is looked up with find() and
 * leaves the default in place when unfit. ParsePanelMessage yields the JSON that the readers take,
 * and nothing here keeps state between calls. The remaining functions are small helpers for volume
 * and UTF-8 text.
 */
#include "panel/PanelProtocol.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "http/JsonDepth.h"

namespace orvex {

nlohmann::json ParsePanelMessage(const std::string& text) {
  // Depth is measured on the raw text, so one nested too deep is refused before the parser builds
  // any value from it.
  if (!http::JsonDepthWithin(text))
    throw std::invalid_argument("JSON nested deeper than " + std::to_string(http::kMaxJsonDepth) + " levels");
  return nlohmann::json::parse(text);
}

PanelOffer ReadPanelOffer(const nlohmann::json& message) {
  PanelOffer offer;
  offer.sdp = message.at("sdp").get<std::string>();
  if (const auto found = message.find("host"); found != message.end() && found->is_string())
    offer.host = found->get<std::string>();
  if (const auto found = message.find("port"); found != message.end() && found->is_number_integer()) {
    // The check has to come before the narrowing cast, which would wrap: 70000 would become port
    // 4464. A port out of range is ignored and the offer still stands.
    const bool inRange = found->is_number_unsigned()
                             ? found->get<std::uint64_t>() >= 1 && found->get<std::uint64_t>() <= 65535
                             : found->get<std::int64_t>() >= 1 && found->get<std::int64_t>() <= 65535;
    if (inRange) offer.port = static_cast<std::uint16_t>(found->get<std::int64_t>());
  }
  return offer;
}

PanelCandidate ReadPanelCandidate(const nlohmann::json& message) {
  PanelCandidate candidate;
  candidate.candidate = message.at("candidate").get<std::string>();
  if (const auto found = message.find("sdpMid"); found != message.end() && found->is_string())
    candidate.mid = found->get<std::string>();
  return candidate;
}

std::optional<double> ReportedMs(const nlohmann::json& message, const char* key) {
  const auto found = message.find(key);
  if (found == message.end() || !found->is_number()) return std::nullopt;
  const double value = found->get<double>();
  // A figure out of range counts as not reported; it is not clamped to the limit.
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
  // Runs after the protocol is read: a frame with relayed false and protocol "udp" ends with an
  // empty one.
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
  // A volume of 0.5 gives 84 * log10(5.5) - 72, about -9.8, so -10 dB.
  return static_cast<std::int32_t>(std::lround(84.0 * std::log10(1.0 + 9.0 * volume) - 72.0));
}

bool IsJsonInteger(const nlohmann::json& value) { return value.is_number_integer(); }

std::size_t Utf8CodePoints(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string Utf8Prefix(const std::string& text, std::size_t codePoints) {
  std::size_t seen = 0;
  // The counter moves only on bytes that begin a code point, so the cut never splits one: "aéb"
  // limited to 2 is cut at byte 3, giving "aé".
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == codePoints) return text.substr(0, i);
  return text;
}

}  // namespace orvex
