/*
 * Reads and writes an endpoint's AVB settings as JSON, converts MAC addresses between text, bytes
 * and array, and derives a made-up IP address and port from a stream id. A destination MAC that
 * does not parse is carried along as text, so that loading and saving do not lose what was
 * entered. The address and port both come from one hash of the stream id, so the same id gives the
 * same pair on every run.
 */
#include "config/AvbSettingsJson.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "config/JsonRead.h"

namespace orvex::avb {

namespace {

// The stored text of a MAC: upper-case pairs joined by ':', the text the AVB
// log lines show (any case and separator reads back).
std::string MacText(const Mac& mac) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i) text += ':';
    // The high half of the byte goes first: 0x1B gives index 1 and then 11, written as "1B".
    text += kHex[mac[i] >> 4];
    text += kHex[mac[i] & 0xf];
  }
  return text;
}

std::uint64_t Fnv1a(std::uint64_t stream_id) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (int i = 0; i < 8; ++i) {
    // Bytes are taken from the lowest up by shifting, so the result does not depend on the
    // machine's byte order. The multiplication wraps modulo 2^64, as FNV-1a expects.
    hash ^= (stream_id >> (8 * i)) & 0xff;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

std::optional<Mac> ParseMac(const std::string& text) {
  Mac mac{};
  std::size_t count = 0;
  // Holds the first digit of a pair until its second arrives; -1 means none is waiting. In "1b", 1
  // waits, then b (11) completes 1 * 16 + 11 = 27.
  int high = -1;
  for (const char c : text) {
    if (c == ':' || c == '-' || c == '.' || c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (high < 0) {
      high = digit;
      continue;
    }
    // Stops a seventh byte before it is written past the end of the array.
    if (count == mac.size()) return std::nullopt;
    mac[count++] = static_cast<std::uint8_t>(high * 16 + digit);
    high = -1;
  }
  if (count != mac.size() || high >= 0) return std::nullopt;
  return mac;
}

AvbSettingsConfig AvbSettingsFromJson(const nlohmann::json& value) {
  AvbSettingsConfig settings;
  if (!value.is_object()) return settings;
  using namespace json_read;
  ReadNumber(value, "stream_id", settings.stream_id);
  if (const auto it = value.find("destination_mac"); it != value.end()) {
    const std::string text = Text(*it, "destination_mac");
    if (const auto mac = ParseMac(text)) {
      settings.destination_mac = *mac;
    } else if (!text.empty()) {
      // The problem and the raw text are set together while the MAC keeps its default. An empty
      // text sets neither.
      settings.destination_mac_problem = "AVB destination_mac '" + text + "' is not a MAC address";
      settings.destination_mac_text = text;
    }
  }
  ReadNumber(value, "vlan_id", settings.vlan_id);
  ReadNumber(value, "vlan_pcp", settings.vlan_priority);
  ReadNumber(value, "sr_class", settings.sr_class);
  ReadText(value, "interface_name", settings.interface_name);
  ReadNumber(value, "max_transit_time_us", settings.max_transit_time_us);
  ReadBoolean(value, "reservation_enabled", settings.reservation_enabled);
  ReadNumber(value, "container_bits", settings.container_bits);
  return settings;
}

nlohmann::json AvbSettingsToJson(const AvbSettingsConfig& settings) {
  // The kept text wins over the MAC, so code that later sets a valid MAC must also clear
  // destination_mac_text or the old text is saved again.
  return {{"stream_id", settings.stream_id},
          {"destination_mac",
           settings.destination_mac_text.empty() ? MacText(settings.destination_mac) : settings.destination_mac_text},
          {"vlan_id", settings.vlan_id},
          {"vlan_pcp", settings.vlan_priority},
          {"sr_class", settings.sr_class},
          {"interface_name", settings.interface_name},
          {"max_transit_time_us", settings.max_transit_time_us},
          {"reservation_enabled", settings.reservation_enabled},
          {"container_bits", settings.container_bits}};
}

std::optional<Mac> MacFromBytes(const std::string& bytes) {
  if (bytes.empty()) return Mac{};
  // The length must be settled before the copy, which writes as many bytes as it is given.
  if (bytes.size() != 6) return std::nullopt;
  Mac mac{};
  std::copy(bytes.begin(), bytes.end(), mac.begin());
  return mac;
}

std::string MacToBytes(const Mac& mac) {
  if (mac == Mac{}) return {};
  return std::string(mac.begin(), mac.end());
}

std::string SyntheticAddress(std::uint64_t stream_id) {
  const std::uint64_t h = Fnv1a(stream_id);
  // Uses three bytes of the hash. Setting the lowest bit keeps the last number odd (64 becomes
  // 65), so it is never 0, but different ids can share an address.
  return "0." + std::to_string((h >> 40) & 0xff) + "." + std::to_string((h >> 32) & 0xff) + "." +
         std::to_string(((h >> 24) & 0xff) | 1);
}

std::uint16_t SyntheticPort(std::uint64_t stream_id) {
  // The remainder is 0 to 64534 + 1000, that is 0 to 65534, so adding 1 gives 1 to 65535 and never
  // port 0.
  return static_cast<std::uint16_t>(Fnv1a(stream_id) % 65535 + 1);
}

}  // namespace orvex::avb
