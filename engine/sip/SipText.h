#pragma once

// What of an account or a dialled address can go into a SIP message. SIP
// headers end at a line break, so a configured name or a dialled URI holding
// one would add headers (or a whole request) of its own to every REGISTER and
// INVITE the account sends; a URI part also ends at a blank or an angle
// bracket. The account is judged here whichever way it arrived (the API, a
// whole configuration, the stored file, the mesh), and every dialled address
// (the API, automation rules) too.

#include <cstddef>
#include <string>
#include <string_view>

class SipAccountConfig;

namespace orvex::sip {

// Why the account cannot be used, or empty when it can: an empty username,
// password or domain, a port other than 0 (the default) and 1-65535, a text or
// list past the limits of a request's items (RequestCheck), its texts.
std::string AccountRefusal(const SipAccountConfig& account);
// Why the address cannot be dialled, or empty when it can.
std::string UriRefusal(std::string_view uri);
// Why a request's Content-Length does not hold for the body that came with
// it, or empty when it does: a value that is not a decimal count, or one
// larger than the body (a datagram ends where it ends, so a longer count
// means the message was cut or lies). No header at all holds: the body is
// then the rest of the datagram.
std::string BodyLengthRefusal(const std::string_view* content_length, std::size_t body_bytes);
// The display name as the inside of a quoted string: '"' and '\' escaped.
std::string QuotedText(std::string_view text);
// The username as the user part of the account's SIP URIs (its To, From and
// Contact): the bytes RFC 3261 lets stand there as they are, every other one
// (an '@', a ':', a '%', '#', bytes past 0x7F) as %HH. The digest answer
// carries the username itself.
std::string UriUser(std::string_view username);
// The user part of a received URI as the name it spells: each %HH as its
// byte, as URIs are compared (RFC 3261 19.1.4); a '%' without two hex digits
// after it stays as it is.
std::string UnescapedUser(std::string_view user);
// A session description with every Opus format of its rtpmap attributes as
// RFC 7587 writes it, "opus/48000/2", whatever clock rate and channel count
// the peer wrote ("opus/48000", "opus/48000/1", "OPUS/16000/2"): Opus always
// runs its RTP clock at 48 kHz, and the SIP stack pairs formats by name, rate
// and channels, so such an offer or answer would otherwise find no common
// format and the call would carry no audio. Every other line stays as it is.
std::string OpusRtpmapsAsStandard(std::string_view description);
// Why a session description's audio cannot be carried for its transport
// profile, or empty: calls carry plain RTP (RTP/AVP), and the SIP stack pairs
// the peer's audio with the engine's only in that profile, so audio written
// only over another one (SRTP's RTP/SAVP, RTP/AVPF, a browser's
// UDP/TLS/RTP/SAVPF) reads as audio without Opus. Empty too when an audio
// stream is in RTP/AVP or the description has none.
std::string AudioProfileRefusal(std::string_view description);

}  // namespace orvex::sip
