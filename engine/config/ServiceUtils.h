#pragma once

#include <string>
#include <string_view>

#include "config/SrtSettingsConfig.h"

namespace audio_worker {
class SrtSettings;
}

// Descriptions of the host's network interfaces, shared by the settings load
// and the settings service, and the SRT settings conversions of the stream services.
class ServiceUtils {
 public:
  // The first routable IPv4 address of an interface that is up and not the
  // loopback; else the first link-local one; else "127.0.0.1". Never empty.
  static std::string getPreferredLocalIpv4();
  // "name (address), ..." for the IPv4 addresses of interfaces that are up
  // and not the loopback; empty when the list cannot be read.
  static std::string describeIpv4Interfaces();
  // Empty when the text is an IPv4 address or names an interface of this host
  // with an IPv4 address, else a sentence naming the key.
  static std::string interfaceAddressError(std::string_view key, std::string_view text);

  // SRT settings between the API and the stored record: FEC layout 1 and 2 and
  // ARQ 1 to 3 pass, other codes give 0; the message's fec is filled only when
  // FEC has columns, and passphrase_set says whether a pass phrase is stored.
  static SrtSettingsConfig protoSrtSettingsToSrtSettingsConfig(const audio_worker::SrtSettings& message);
  static void srtSettingsConfigToProtoSrtSettings(const SrtSettingsConfig& config, audio_worker::SrtSettings* message);

  // The address a stream endpoint's text names, as address text (an IPv4-mapped
  // IPv6 address as IPv4). A name is looked up and BLOCKS for as long as the
  // system resolver takes: control threads only. "NOT FOUND" when a name does
  // not resolve, "ERROR" on other failures.
  static std::string getIpAddress(const std::string& text);
  // The text itself when it is an IPv4 literal, else the first IPv4 address of
  // the interface it names; empty when the text is empty or nothing resolves.
  static std::string resolveDestinationInterfaceToIpv4(const std::string& text);
};
