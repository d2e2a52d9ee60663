/*
 * Turns the counter text into a map keyed by interface name, then copies matching entries into the
 * response. ReadInterfaceStats loads the file and hands its text to ParseInterfaceStats;
 * FillNetworkInterfaces takes such a map and the host's interface list, and the name alone links
 * the two.
 */
#include "RpcServer/system/InterfaceStatsSnapshot.h"

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>

#include "system.pb.h"

namespace {

// Returns a view into the caller's text, valid no longer than that text; blank-only input gives an
// empty view.
std::string_view TrimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Sixteen unsigned decimal numbers separated by white space; false when fewer are there.
bool ReadSixteen(std::string_view text, std::array<std::uint64_t, 16>& values) {
  std::size_t at = 0;
  for (auto& value : values) {
    // from_chars does not skip leading white space, so each round steps over it first; a sign, a
    // letter or a value beyond 64 bits then fails the whole line.
    at = text.find_first_not_of(" \t\r", at);
    if (at == std::string_view::npos) return false;
    const char* begin = text.data() + at;
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
    if (error != std::errc() || end == begin) return false;
    at = static_cast<std::size_t>(end - text.data());
  }
  return true;
}

void AddAddress(const orvex::LocalAddress& address, audio_worker::NetworkInterface& out) {
  auto* added = out.add_addresses();
  added->set_address(address.address);
  added->set_prefix_length(static_cast<std::uint32_t>(address.prefix_length));
}

}  // namespace

InterfaceStatsMap ParseInterfaceStats(std::string_view text, std::uint64_t sample_time_unix_ns) {
  InterfaceStatsMap stats;
  std::size_t line_number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // On a last line without a newline, end is npos and substr takes all that is left.
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line_number++ < 2) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::array<std::uint64_t, 16> values{};
    if (!ReadSixteen(line.substr(colon + 1), values)) continue;
    // Receive columns start at 0 and transmit columns at 8, while the struct alternates the two:
    // "eth0: 100 2 0 0 0 0 0 0 50 1" and six more numbers give rx_bytes 100, tx_bytes 50,
    // rx_packets 2 and tx_packets 1.
    stats[std::string(TrimBlanks(line.substr(0, colon)))] = InterfaceStatsSnapshot{
        values[0], values[8], values[1], values[9], values[2], values[10], values[3], values[11], sample_time_unix_ns};
  }
  return stats;
}

InterfaceStatsMap ReadInterfaceStats(const std::filesystem::path& path, std::uint64_t sample_time_unix_ns) {
  std::ifstream file(path);
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return ParseInterfaceStats(text.str(), sample_time_unix_ns);
}

void FillNetworkInterfaces(const std::vector<orvex::LocalInterface>& interfaces, const InterfaceStatsMap& stats,
                           audio_worker::GetNetworkInterfacesResponse& response) {
  for (const orvex::LocalInterface& local : interfaces) {
    auto* out = response.add_interfaces();
    out->set_interface_name(local.name);
    // IPv4 goes before IPv6 for the single-address fields; with neither they stay unset. The
    // address list below carries both families.
    const orvex::LocalAddress* first =
        !local.ipv4.empty() ? &local.ipv4.front() : (!local.ipv6.empty() ? &local.ipv6.front() : nullptr);
    if (first) {
      out->set_ip_address(first->address);
      out->set_prefix_length(static_cast<std::uint32_t>(first->prefix_length));
    }
    out->set_gateway(local.ipv4_gateway);
    out->set_gateway_v6(local.ipv6_gateway);
    out->set_multicast_capable(local.multicast);
    for (const auto& address : local.ipv4) AddAddress(address, *out);
    for (const auto& address : local.ipv6) AddAddress(address, *out);
    const auto found = stats.find(local.name);
    // Without a snapshot the counters and their sample time stay unset, but the interface is still
    // listed.
    if (found == stats.end()) continue;
    const InterfaceStatsSnapshot& snapshot = found->second;
    out->set_rx_bytes(snapshot.rx_bytes);
    out->set_tx_bytes(snapshot.tx_bytes);
    out->set_rx_packets(snapshot.rx_packets);
    out->set_tx_packets(snapshot.tx_packets);
    out->set_rx_errors(snapshot.rx_errors);
    out->set_tx_errors(snapshot.tx_errors);
    out->set_rx_dropped(snapshot.rx_dropped);
    out->set_tx_dropped(snapshot.tx_dropped);
    out->set_stats_sample_time_unix_ns(snapshot.sample_time_unix_ns);
  }
}
