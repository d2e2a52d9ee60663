#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/SrtSettingsConfig.h"

namespace orvex {
struct ConnectionLiveStatus;
}

namespace audio_worker {
class RemoteConnectionLiveStatus;
class RemoveToneChannelsRequest;
class SrtSettings;
}

// Descriptions of the host's network interfaces, shared by the settings load
// and the settings service; the address and SRT settings conversions and the
// small request helpers of the stream services.
class ServiceUtils {
 public:
  // The first routable IPv4 address of an interface that is up and not the
  // loopback; else the first link-local one; else "127.0.0.1". Never empty.
  static std::string getPreferredLocalIpv4();
  // "name (address), ..." for the IPv4 addresses of interfaces that are up
  // and not the loopback; empty when the list cannot be read.
  static std::string describeIpv4Interfaces();
  // Empty when the text is an IPv4 address or names an interface of this host
  // with an IPv4 address, else a sentence naming the key and what the text
  // is (an interface without an IPv4 address is told as one).
  static std::string interfaceAddressError(std::string_view key, std::string_view text);
  // An API EntityType number as the engine's entity type: 1 to 16 and 18
  // stay, every other number is 0 (unknown).
  static std::uint32_t protoEntityTypeToEntityType(std::int64_t type);

  // SRT settings between the API and the stored record: FEC layout 1 and 2 and
  // ARQ 1 to 3 pass, other codes give 0; the message's fec is filled only when
  // FEC has columns, and passphrase_set says whether a pass phrase is stored.
  static SrtSettingsConfig protoSrtSettingsToSrtSettingsConfig(const audio_worker::SrtSettings& message);
  static void srtSettingsConfigToProtoSrtSettings(const SrtSettingsConfig& config, audio_worker::SrtSettings* message);

  // One endpoint's transport snapshot as its message: the configured interface
  // (when given) is resolved and bind-tested first, adding "interface not
  // found" to the copy's errors when it is not here; engine errors map to
  // RemoteConnectionError, SRT statistics, peers' SRT statistics and the AVB
  // status appear only when present, the sample time is now. Clock, latency,
  // receive statistics, baselines and concealment are the caller's. An
  // interface given as an IPv6 address is here while the host holds it; for
  // an endpoint whose address is IPv6 (a sender's destination, a receiver's
  // source or group: every listing passes it), a named interface is here when
  // it can send or receive there over IPv6.
  static void liveStatusToProto(orvex::ConnectionLiveStatus status, const std::string& interface_address,
                                audio_worker::RemoteConnectionLiveStatus* out,
                                const std::string& endpoint_address = {});

  // The address a stream endpoint's text names, as address text. With IPv6
  // enabled: the first address in policy order ("ERROR" for an empty text,
  // "NOT FOUND" when nothing resolves). With IPv6 off: an IPv4 literal as it
  // is, else the first IPv4 address of the name ("ERROR" for an empty text,
  // "NOT FOUND" when the name gives no IPv4 address). A name is looked up
  // through the process-wide resolver and waits up to kConnectLookupLimit
  // (config/HostResolver.h), a name not answered by then being "NOT FOUND":
  // threads that may wait only, never a packet thread.
  static std::string getIpAddress(const std::string& text);
  // The text itself when it is an IPv4 literal, else the first IPv4 address of
  // the interface it names; empty when the text is empty or nothing resolves.
  static std::string resolveDestinationInterfaceToIpv4(const std::string& text);
  // Whether a dotted IPv4 text is an address of this host: 0.0.0.0 is; any
  // other is unless binding a UDP socket to it fails with "address not
  // available". False for any other text.
  static bool isLocalIpv4Address(const std::string& text);
  // The SDP "a=ptime" text of a PacketTime value: "0.125" ... "20", the
  // custom microseconds in milliseconds ("%.9g") for PACKETTIME_CUSTOM, "-1"
  // for any other value.
  static std::string packetTimeToPtime(unsigned long packet_time, unsigned custom_microseconds);
  // The session ids a tone removal names: session_ids when it has any, else
  // tone_indices taken as session ids.
  static std::vector<std::uint32_t> toneSessionIds(const audio_worker::RemoveToneChannelsRequest& request);
};

// An IPv6 address text (one pair of enclosing brackets and a "%zone" suffix
// are dropped) as its 16 bytes; false, with out unchanged, for anything else.
bool ParseIpv6Literal(const std::string& text, std::array<std::uint8_t, 16>& out);
