#pragma once

// The session name of an SDP description ("s=" line) as a line can carry it:
// SDP text holds no NUL, CR or LF, so every control character of the name
// (those and the others below a space, and DEL) becomes a space. A stream's
// name, which any API caller with the configure right sets, then stays one
// line and can never add lines of its own (another media section, another
// connection address) to what receivers read.

#include <string>
#include <string_view>

namespace orvex {

// The name made safe for an "s=" line; `empty_name` when the name is empty.
std::string SdpSessionName(std::string_view name, std::string_view empty_name);

// The reference clock (the text after "a=ts-refclk:", RFC 7273) of a stream
// timed by this host's own clock, which follows no PTP grandmaster: the
// interface's MAC address ("localmac=" and six upper-case hexadecimal pairs
// joined by "-"), or "local" without one. Every description the engine
// writes of such a stream (SAP, IS-05 transport files) names it so.
std::string SdpLocalClockReference(std::string_view mac);

// The reference clock of a stream timed by PTP: "ptp=IEEE1588-2008:" and the
// grandmaster (its identity, ':' and its domain; `domain` is added to one
// written without it), or "traceable" while no grandmaster is known, since
// RFC 7273 names a PTP reference by one or the other and a line that ends
// after the ':' is one no parser need take. Every description the engine
// writes of such a stream (SAP, IS-05 transport files) names it so.
std::string SdpPtpClockReference(std::string_view grandmaster, int domain);

}  // namespace orvex
