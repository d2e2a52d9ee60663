#pragma once

// A stream endpoint's SRT settings turned into the socket options of its
// transport, checked, and the rule by which a second receive stream may share
// the SRT receiver of a port. The sizing figures are in SrtLimits.h. The
// factories that make the transports are CreateSrtOutputTransport
// (OutputTransport/SrtOutputTransport.h) and CreateSrtInboundTransport
// (InboundTransport/SrtInboundTransport.h).

#include <cstdint>
#include <string>

#include "config/RemoteAddressConfig.h"
#include "config/SrtSettingsConfig.h"
#include "config/SystemConfigData.h"
#include "net/SrtOptions.h"

namespace orvex::srt_transport {

// SrtSettingsConfig::Problem, as the transports' factories ask it.
bool ValidateSrtSettings(const SrtSettingsConfig& settings, std::string& error);
// The SRT packet-filter text of the FEC settings; empty when FEC is off.
std::string BuildFecFilter(const SrtFecConfig& fec);
// The options of a transport; the DTLS files come from the [certificates] section.
SrtOptions MakeSrtOptions(const SrtSettingsConfig& settings, const orvex::SystemConfigCertificates& certificates,
                          std::uint8_t dscp);
// Whether joiner may use the SRT receiver that opener opened on the same port;
// reason says why not (another role, peer, pass phrase or DTLS setting),
// warning what else differs when it may. Resolves host names:
// control threads only.
bool CanShareSrtInboundTransport(const RemoteAddressConfig& opener, const RemoteAddressConfig& joiner,
                                 std::string& reason, std::string& warning);
// Warns that a listener with FEC imposes its grid on callers: one without FEC
// of its own takes it, one with another grid is refused.
void WarnIfFecOnListener(const RemoteAddressConfig& endpoint, const char* direction);

}  // namespace orvex::srt_transport
