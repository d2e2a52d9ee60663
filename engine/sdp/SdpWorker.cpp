/*
 * Announces the engine's multicast audio and video streams over SAP and collects the sessions that
 * other senders announce. An announce thread rebuilds a table of descriptions each cycle, compares
 * it with the table of the previous cycle and sends deletions and announcements for the
 * difference. Listen threads read the same sockets, check each datagram and keep it as a record
 * until it is withdrawn or not heard for its lifetime; the sender's clock goes on to the clock
 * registry and the datagram to a callback. Starting, stopping and changing settings run one at a
 * time under listen_control_mutex_, which the methods ending in Locked expect to be held. Threads
 * are joined before the sockets or the address, port and group they use are changed, since they
 * read these while they run.
 */
#include "sdp/SdpWorker.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <expected>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "config/StreamValidation.h"
#include "events/SystemEventManager.h"
#include "inbound/InboundStream.h"
#include "inbound/InboundStreamManager.h"
#include "mesh/MeshIdentity.h"
#include "outbound/OutboundStream.h"
#include "outbound/OutboundStreamManager.h"
#include "inbound/SdpClockRegistry.h"
#include "common/AudioPayloadFormat.h"
#include "common/NetworkPolicy.h"
#include "config/InterfaceLookup.h"
#include "config/IpAddr.h"
#include "config/ServiceUtils.h"
#include "common/SdpText.h"
#include "common/SenderShare.h"
#include "logging/Log.h"
#include "net/ErrnoText.h"
#include "net/Ipv6Socket.h"
#include "timing/PtpWorker.h"
#include "video/core/VideoSdp.h"
#include "video_stream.pb.h"
#include "video/files/VideoFiles.h"
#include "video/streams/VideoOutboundStream.h"
#include "video/streams/VideoProto.h"
#include "video/streams/VideoStreams.h"

namespace {

// Raised while SAP has no IPv4 socket (its port taken, an address it cannot
// bind): the engine's multicast streams are not announced and no announcement
// is heard. Cleared once a SAP setting it can bind is applied, and at the stop.
constexpr char kSapCondition[] = "sdp/port";

// The SAP header: version 1, IPv4 origin, no authentication, encryption or
// compression; the message-type bit marks a deletion.
constexpr std::uint8_t kSapAnnouncement = 0x20;
// Set in the first header byte, this turns 0x20 into 0x24, which IsDeletion() looks for.
constexpr std::uint8_t kSapDeletionBit = 0x04;
constexpr std::uint8_t kSapVersionMask = 0xE0;
constexpr std::uint8_t kSapVersion1 = 0x20;
// Tells whether the origin field takes 16 bytes instead of 4, and so where the payload begins. It
// is read from heard packets but not set in our own, whose header carries the interface's IPv4
// address even when they go to an IPv6 group.
constexpr std::uint8_t kSapIpv6Origin = 0x10;
constexpr std::uint8_t kSapEncrypted = 0x02;
constexpr std::uint8_t kSapCompressed = 0x01;
constexpr char kSdpPayloadType[] = "application/sdp";
// Four bytes of flags, authentication length and hash, then a four-byte IPv4 origin. This is the
// size of our own header and the least a heard datagram must have.
constexpr std::size_t kSapHeaderBytes = 8;
// The payload format code of 32-bit linear PCM (not a format the converter sends).
constexpr std::uint64_t kPayloadL32 = 8;
// The dynamic RTP payload type of every format without a static one.
constexpr int kDynamicPayloadType = 96;
// Between two sweeps of the heard sessions' lifetimes.
constexpr std::chrono::seconds kExpirySweep{1};

// Thins out repeated warnings: a counter passed through this logs its 1st, 2nd, 4th, 8th failure
// and so on. For 8, 8 & 7 is 0 and the answer is true; for 6, 6 & 5 is 4 and it is false. Zero is
// excluded because 0 & anything would pass the test.
bool IsPowerOfTwo(std::uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Takes a full dotted address and gives nothing for a host name, an IPv6 address or an empty text.
// The result is in network byte order, so its s_addr can be copied into a packet or a socket
// option without conversion.
std::optional<in_addr> DottedIpv4(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return address;
}

// The RTP payload type number and the text that follows it on the rtpmap line. Both come from one
// place so that the m= line and the rtpmap line name the same number.
struct Encoding {
  int payload_type;
  std::string text;
};

// The text is name/rate/channels, so L24 at 48000 Hz with 2 channels gives "L24/48000/2" on the
// dynamic type. A format code without a case of its own is described as L24.
Encoding EncodingOf(std::uint64_t format, std::int32_t rate, std::int32_t channels) {
  const std::string tail = "/" + std::to_string(rate) + "/" + std::to_string(channels);
  switch (format) {
    case kPayloadL16: return {kDynamicPayloadType, "L16" + tail};
    case kPayloadL24: return {kDynamicPayloadType, "L24" + tail};
    case kPayloadL32: return {kDynamicPayloadType, "L32" + tail};
    // Opus is written as 48000/2 whatever the stream's rate and channel count, as its RTP mapping
    // demands. The real channel count is told by the stereo parameter that BuildSdp() adds.
    case kPayloadOpus: return {kDynamicPayloadType, "opus/48000/2"};
    case kPayloadG711Ulaw:
      // The G.711 payload type depends on rate and channel count, because the static numbers stand
      // for one fixed combination; another rate or count needs a different type.
      return {RtpPayloadTypeOf(format, static_cast<std::uint32_t>(rate), channels), "PCMU" + tail};
    case kPayloadG711Alaw:
      return {RtpPayloadTypeOf(format, static_cast<std::uint32_t>(rate), channels), "PCMA" + tail};
    case kPayloadWavPack: return {kDynamicPayloadType, "WAVPACK" + tail};
    default: return {kDynamicPayloadType, "L24" + tail};
  }
}

// Gives the 24 bytes that stand before the SDP text: 8 of header and 16 of payload type. The
// origin must already be in network order, as its bytes are copied as they lie in memory, while
// the hash is split by hand with its high byte first, so 0x1234 goes out as 0x12, 0x34.
std::string MakeSapPreamble(std::uint32_t origin_network_order, std::uint16_t hash, bool deletion) {
  std::string preamble;
  preamble.reserve(kSapHeaderBytes + sizeof kSdpPayloadType);
  preamble.push_back(static_cast<char>(kSapAnnouncement | (deletion ? kSapDeletionBit : 0)));
  preamble.push_back(0);  // no authentication data
  preamble.push_back(static_cast<char>(hash >> 8));
  preamble.push_back(static_cast<char>(hash & 0xFF));
  preamble.append(reinterpret_cast<const char*>(&origin_network_order), 4);
  // The zero byte ends the payload type for the receiver; without it the SDP text would run on
  // from "application/sdp" and could not be found.
  preamble.append(kSdpPayloadType, sizeof kSdpPayloadType);  // with its terminating zero byte
  return preamble;
}

// The origin line of a heard description, as far as the listener needs it.
// Both numbers take the whole unsigned 64-bit range: a sender that makes its
// session id from an NTP time stamp, as RFC 4566 recommends, writes numbers
// past the signed range.
struct Origin {
  // Kept as the text of the origin line, without resolving or normalizing it. Together with the
  // session id it forms the key of a heard session.
  std::string address;
  std::uint64_t session_id = 0;
  std::uint64_t session_version = 0;
};
// Chosen by ParseOrigin() and used to word the log. kNoOrigin also covers an origin line of the
// wrong shape, kSessionIdNotInteger an empty id, and kUnparsable an id past the unsigned 64-bit
// range.
enum class OriginError { kNoOrigin, kSessionIdNotInteger, kUnparsable };

// True for an empty text too, so ParseOrigin() has to test for an empty id and an empty version on
// its own.
bool AllDigits(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The whole text must be a number that fits: 18446744073709551615 is accepted, one more gives
// nothing, and so do an empty text and trailing characters.
std::optional<std::uint64_t> ToUint64(const std::string& digits) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Lines that are not a letter, '=' and a value are passed over; the session's
// origin is the last "o=" line before the first media section, of the form
// "<user> <id> <version> <nettype> IP<digit> <address>" (RFC 4566 5.2).
std::expected<Origin, OriginError> ParseOrigin(const std::string& sdp) {
  std::optional<std::string> origin_line;
  std::size_t start = 0;
  while (start < sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(start, end - start);
    start = end + 1;
    // Lines may end in "\r\n" or in a bare "\n"; a carriage return left on would become part of
    // the address.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() < 2 || line[0] < 'a' || line[0] > 'z' || line[1] != '=') continue;
    // An o= line after the first media section does not belong to the session, so reading ends
    // here.
    if (line[0] == 'm') break;
    if (line[0] == 'o') origin_line = line.substr(2);
  }
  if (!origin_line) return std::unexpected(OriginError::kNoOrigin);
  std::vector<std::string> words;
  std::size_t at = 0;
  // Cuts off the five words before the address at single spaces; what is left holds the address.
  // Two spaces in a row make an empty word, so "- 42  IN IP4 <address>" has an empty version and
  // still passes, whereas a line with fewer than five spaces is refused.
  for (int i = 0; i < 5; ++i) {
    const std::size_t space = origin_line->find(' ', at);
    if (space == std::string::npos) return std::unexpected(OriginError::kNoOrigin);
    words.push_back(origin_line->substr(at, space - at));
    at = space + 1;
  }
  std::string address = origin_line->substr(at);
  // Text after the address is dropped, so that it cannot make a second key for the same session.
  address = address.substr(0, address.find_first_of(" \t"));
  const bool shaped = AllDigits(words[1]) && AllDigits(words[2]) && words[3].find_first_of(" \t") == std::string::npos &&
                      words[4].size() == 3 && words[4].rfind("IP", 0) == 0 && words[4][2] >= '0' && words[4][2] <= '9';
  if (!shaped) return std::unexpected(OriginError::kNoOrigin);
  if (words[1].empty()) return std::unexpected(OriginError::kSessionIdNotInteger);
  const auto id = ToUint64(words[1]);
  if (!id) return std::unexpected(OriginError::kUnparsable);
  Origin origin;
  origin.address = address;
  origin.session_id = *id;
  // A version that is empty or too large reads as 0 and does not cost the session its record: the
  // version only serves to log a change, while the id is needed for the key.
  origin.session_version = words[2].empty() ? 0 : ToUint64(words[2]).value_or(0);
  return origin;
}

// The SDP text of a SAP datagram, or nothing when the datagram is not an
// unencrypted, uncompressed SAPv1 packet carrying SDP (RFC 2974 section 3).
std::optional<std::string> SdpPayloadOf(const std::string& datagram) {
  if (datagram.size() < kSapHeaderBytes) return std::nullopt;
  const auto first = static_cast<std::uint8_t>(datagram[0]);
  if ((first & kSapVersionMask) != kSapVersion1) return std::nullopt;
  if ((first & (kSapEncrypted | kSapCompressed)) != 0) return std::nullopt;
  const std::size_t origin_bytes = (first & kSapIpv6Origin) != 0 ? 16 : 4;
  // The second header byte counts authentication data in 32-bit words: a value of 2 skips 8 bytes.
  // It must be read as unsigned, or a count above 127 would turn negative.
  const std::size_t auth_bytes = static_cast<std::size_t>(static_cast<std::uint8_t>(datagram[1])) * 4;
  // With an IPv4 origin and no authentication data this is 4 + 4 + 0 = 8; with an IPv6 origin it
  // is 20. The check that follows keeps a length that points past the datagram from being used,
  // and also refuses a packet without payload.
  std::size_t at = 4 + origin_bytes + auth_bytes;
  if (at >= datagram.size()) return std::nullopt;
  // The payload type is optional: a payload that begins "v=0" is SDP without one.
  if (datagram.compare(at, 3, "v=0") != 0) {
    // The type must be closed by a zero byte and match exactly, with no regard for other
    // spellings. The SDP then starts behind that byte, at offset 24 for a packet with an 8-byte
    // header.
    const std::size_t nul = datagram.find('\0', at);
    if (nul == std::string::npos || datagram.compare(at, nul - at, "application/sdp") != 0) return std::nullopt;
    at = nul + 1;
  }
  return datagram.substr(at);
}

// Names one described destination in the announcement table, such as "out/5/<group>:5004". The key
// has to stay the same from cycle to cycle for as long as the stream sends there, because the
// announce thread matches old and new descriptions by it. The kind keeps an outgoing, an incoming
// and a video stream with equal ids apart.
std::string TableKey(const char* kind, std::uint64_t session_id, const std::string& address, std::uint32_t port) {
  return std::string(kind) + "/" + std::to_string(session_id) + "/" + address + ":" + std::to_string(port);
}

// The origin line of one of our descriptions (the session's identity to
// every receiver, RFC 4566 5.2), without its line end.
std::string_view OriginLineOf(std::string_view sdp) {
  // The search needs a line before the origin, which the "v=0" line supplies. The result is a view
  // into the given text and must not outlive it; a text without an origin gives an empty view.
  const std::size_t at = sdp.find("\r\no=");
  if (at == std::string_view::npos) return {};
  const std::size_t end = sdp.find("\r\n", at + 2);
  return sdp.substr(at + 2, end == std::string_view::npos ? std::string_view::npos : end - at - 2);
}

// 0xE4 covers the three version bits and the deletion bit, so the test holds for version 1 with
// deletion set, whatever the other flags say. OnSapDatagram() asks this after SdpPayloadOf() has
// accepted the packet.
bool IsDeletion(const std::string& datagram) {
  return !datagram.empty() && (static_cast<std::uint8_t>(datagram[0]) & 0xE4) == 0x24;
}

}  // namespace

// Writes one audio description, from the session lines down to the media attributes, with "\r\n"
// after each line. The result depends on the fields, the origin address and, unless free running,
// the PTP domain and grandmaster at the time of the call. A changed grandmaster therefore changes
// the text, which the announce thread notices and sends out in its next cycle.
std::string BuildSdp(const SdpFields& fields, const std::string& origin_address) {
  const Encoding encoding = EncodingOf(fields.payload_format, fields.sample_rate, fields.channel_count);
  const std::string pt = std::to_string(encoding.payload_type);
  std::ostringstream sdp;
  sdp << "v=0\r\n";
  sdp << "o=- " << fields.session_id << ' ' << fields.session_version << " IN "
      << (origin_address.find(':') != std::string::npos ? "IP6 " : "IP4 ") << origin_address << "\r\n";
  sdp << "s=" << orvex::SdpSessionName(fields.session_name, " ") << "\r\n";
  sdp << SdpWorker::ConnectionLine(fields.connection_address) << "\r\n";
  sdp << "t=0 0\r\n";
  if (!fields.free_running) sdp << "a=clock-domain:PTPv2 " << static_cast<int>(PtpWorker::GetDomain()) << "\r\n";
  sdp << "m=audio " << fields.port << " RTP/AVP " << pt << "\r\n";
  sdp << "a=rtpmap:" << pt << ' ' << encoding.text << "\r\n";
  // Two channels need no parameter, since the encoding already says 2. One channel is written as
  // stereo=0, more than two as stereo=1.
  if (fields.payload_format == kPayloadOpus && fields.channel_count != 2) {
    sdp << "a=fmtp:" << pt << " stereo=" << (fields.channel_count > 1 ? 1 : 0) << "\r\n";
  }
  sdp << "a=sync-time:0\r\n";
  sdp << "a=framecount:" << fields.frames_per_packet << "\r\n";
  sdp << "a=ptime:" << fields.packet_time << "\r\n";
  sdp << "a=mediaclk:direct=0\r\n";
  if (fields.free_running) {
    sdp << "a=ts-refclk:" << orvex::SdpLocalClockReference(fields.local_mac) << "\r\n";
  } else {
    const int domain = static_cast<int>(PtpWorker::GetDomain());
    sdp << "a=ts-refclk:" << orvex::SdpPtpClockReference(PtpWorker::GetPtpMaster(), domain) << "\r\n";
  }
  // The direction is told from the receiver's side: a stream we send is "recvonly" to whoever
  // reads this. A null direction is taken as that case.
  sdp << "a=" << (fields.direction != nullptr ? fields.direction : "recvonly") << "\r\n";
  sdp << "\r\n";
  return sdp.str();
}

SdpWorker::SdpWorker(std::shared_ptr<AutomationManager> automation, std::shared_ptr<OutboundStreamManager> outbound,
                     std::shared_ptr<InboundStreamManager> inbound)
    : automation_(std::move(automation)), outbound_(std::move(outbound)), inbound_(std::move(inbound)) {}

SdpWorker::~SdpWorker() { Stop(); }

// ------------------------------------------------------------ descriptions

std::string SdpWorker::ConnectionLine(const std::string& address) {
  // An IPv6 multicast address carries its scope in itself, so its line takes no TTL. For IPv4 the
  // /32 is a fixed TTL and does not follow the TTL setting of the SAP socket.
  if (address.find(':') != std::string::npos) return "c=IN IP6 " + address;
  return "c=IN IP4 " + address + "/32";
}

// Brings a destination into the form an SDP line can hold. Text that is not an IPv6 literal comes
// back unchanged; an IPv6 literal loses its brackets and its zone, so "[<group>%eth0]" becomes
// "<group>". The zone names an interface of this host and means nothing to a receiver.
std::string SdpWorker::DescribedAddress(const std::string& address) {
  std::array<std::uint8_t, 16> bytes{};
  if (!ParseIpv6Literal(address, bytes)) return address;
  // An IPv4-mapped destination is sent to its IPv4 group; written as IPv6 a
  // receiver could not join it (a mapped address is no IPv6 group).
  if (const auto parsed = orvex::IpAddr::parse(address); parsed && parsed->isV4()) return parsed->toString();
  std::string bare = address;
  if (bare.size() >= 3 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  return bare.substr(0, bare.find('%'));
}

// Gives the IPv6 group on which a session with this address is announced, ff0X::2:7ffe, where X is
// the scope of the session's own group. Anything but an IPv6 multicast address gives an empty
// text, which SendSap() takes as the sign to use the IPv4 socket.
std::string SdpWorker::SapGroupFor(const std::string& address) {
  const auto parsed = orvex::IpAddr::parse(address);
  if (!parsed || !parsed->isV6() || !parsed->isMulticast()) return {};
  std::array<std::uint8_t, 16> group{};
  group[0] = 0xFF;
  // The low four bits are the scope, the high four are flags that the well-known SAP group does
  // not carry: a second byte of 0x15 becomes 0x05, and the announcement goes to ff05::2:7ffe.
  group[1] = parsed->bytes()[1] & 0x0F;
  group[13] = 0x02;
  group[14] = 0x7F;
  group[15] = 0xFE;
  return orvex::IpAddr::fromIpv6Bytes(group, 0).toString();
}

// Packs three numbers into one id so that descriptions made from equal stream ids stay distinct:
// the stream's id in the low 32 bits, the kind from bit 32 up, the destination's number above it.
// Stream 5 of a kind numbered 1, first destination, gives 4294967296 + 5 = 4294967301. The mask
// keeps the destination number inside its field.
std::uint64_t SdpWorker::DescribedSessionId(Described kind, std::uint32_t session_id, std::uint32_t destination) {
  return (static_cast<std::uint64_t>(destination & kDestinationMask) << kDestinationShift) |
         (static_cast<std::uint64_t>(kind) << 32) | session_id;
}

// Derives the 16-bit SAP message id. It must give the same value each time for the same input,
// since a deletion has to carry the hash of the announcement it withdraws.
std::uint16_t SdpWorker::MessageIdHash(std::uint64_t session_id, std::int64_t version, bool with_version) {
  // The cast keeps 16 bits, so just the low 16 bits of the id take part here: a low half of 5
  // gives 5 * 50855 = 254275, cut to 57667 (0xE143). The next two lines mix in what this loses:
  // two bits of the kind at bits 14 and 15, and four bits of the destination number at bits 10 to
  // 13.
  auto hash = static_cast<std::uint16_t>(session_id * 0xC6A7u);
  hash ^= static_cast<std::uint16_t>((session_id >> 32) << 14);
  hash ^= static_cast<std::uint16_t>(((session_id >> kDestinationShift) & 0xF) << 10);
  // With the version mixed in, a new version gives another hash, which makes the announce thread
  // withdraw the old description before it sends the new one.
  if (with_version) hash ^= static_cast<std::uint16_t>(version);
  // Zero is not returned, as SAP has used it to mean that no hash is given; 0 and 1 both become 1.
  return hash <= 1 ? 1 : hash;
}

// Builds the table from the streams as they are now and sends nothing. The announce thread calls
// it each cycle and GetMySdpRecords() calls it from its caller's thread, so it changes no member
// and takes the interface address through its lock.
SdpWorker::Table SdpWorker::CurrentAnnouncements() const {
  Table table;
  const std::string interface_address = InterfaceAddress();
  const auto origin = [&] { return MeshIdentity::Instance().AdvertisedAddress(interface_address); };
  // Running free, the engine serves no PTP: the grandmaster PtpWorker tells
  // is its own identity, which no peer can follow. The streams are then
  // described on the sending interface's local clock, as the NMOS node's
  // transport files describe them.
  const bool free_running = PtpWorker::GetFreeRunning();
  const std::string local_mac = free_running ? orvex::interfaceMacForIpv4(interface_address) : std::string();

  if (outbound_) {
    // The map is copied under the manager's lock and walked without it. The shared pointers keep a
    // stream alive that is removed in the meantime, and the manager is not held up while the
    // descriptions are written.
    std::map<std::uint32_t, std::shared_ptr<OutboundStream>> streams;
    {
      std::lock_guard hold(outbound_->mutex());
      streams = outbound_->streams();
    }
    for (const auto& [session_id, stream] : streams) {
      // A stream a controller parked (IS-05 master_enable or rtp_enabled
      // false) sends nothing until it is enabled again. Announced, it would
      // send every receiver that follows SAP to a silent group; left out, its
      // description is withdrawn at the next cycle and announced again once
      // it sends.
      if (!stream->rtp_sending_enabled.load(std::memory_order_acquire)) continue;
      const OutboundStream::SessionInfo& session = stream->session_info();
      // Written as the stream holds it, unsigned: an origin's version is
      // digits only (RFC 4566 5.2), so a client's -3 is described as
      // 4294967293, never with a sign peers would refuse.
      const std::uint32_t version = session.session_version;
      std::uint32_t described = 0;  // the stream's multicast destinations so far
      for (const RemoteAddressConfig& destination : session.destinations) {
        if (!IsMulticastText(destination.ip_address)) continue;
        SdpFields fields;
        // The counter moves on for each multicast destination, so the first is number 0, the
        // second 1, and each becomes a session of its own to receivers. Unicast destinations are
        // passed over before this and use up no number.
        fields.session_id = DescribedSessionId(Described::kOutboundAudio, session_id, described++);
        fields.session_version = version;
        fields.session_name = session.name;
        fields.connection_address = DescribedAddress(destination.ip_address);
        fields.port = static_cast<std::uint32_t>(destination.port);
        fields.payload_format = stream->audio_format();
        fields.sample_rate = static_cast<std::int32_t>(stream->sample_rate());
        fields.channel_count = stream->get_channel_count();
        fields.frames_per_packet = stream->frames_per_packet();
        fields.packet_time = ServiceUtils::packetTimeToPtime(static_cast<unsigned long>(stream->packet_time()),
                                                             stream->packet_time_custom_us());
        fields.direction = "recvonly";
        fields.free_running = free_running;
        fields.local_mac = local_mac;
        table[TableKey("out", session_id, fields.connection_address, fields.port)] =
            Announcement{MessageIdHash(fields.session_id, version, true), BuildSdp(fields, origin()),
                         SapGroupFor(fields.connection_address)};
      }
    }
  }

  if (inbound_) {
    for (const auto& [key, stream] : inbound_->GetInboundStreams()) {
      // The group the stream joined: a source given by name is looked up
      // once, when the stream starts, and later answers for the name are
      // not where it receives.
      const std::string address = DescribedAddress(stream->joined_address());
      if (!IsMulticastText(address)) continue;
      SdpFields fields;
      fields.session_id = DescribedSessionId(Described::kInboundAudio, stream->session_id());
      // An incoming stream has no version to follow, so it is fixed at 0 and left out of the hash.
      // A change in its description is then sent as a new announcement under the same hash,
      // without a deletion before it.
      fields.session_version = 0;
      fields.session_name = stream->stream_name();
      fields.connection_address = address;
      fields.port = stream->port();
      fields.payload_format = stream->audio_format();
      fields.sample_rate = static_cast<std::int32_t>(stream->sample_rate());
      fields.channel_count = stream->channel_count();
      fields.frames_per_packet = stream->frames_per_packet();
      fields.packet_time = ServiceUtils::packetTimeToPtime(static_cast<unsigned long>(stream->packet_time_code()),
                                                           stream->custom_packet_time_us());
      fields.direction = "sendonly";
      table[TableKey("in", stream->session_id(), address, fields.port)] =
          Announcement{MessageIdHash(fields.session_id, 0, false), BuildSdp(fields, origin()), SapGroupFor(address)};
    }
  }

  // Legs from the video files join the live video streams in one list, so that both are described
  // by the same loop and under the same kind.
  std::vector<audio_worker::VideoOutboundStream> videos = orvex::video::VideoStreams::Instance().Outbound(false);
  for (auto& leg : orvex::video::VideoFiles::Instance().OutboundLegs()) videos.push_back(std::move(leg));
  for (const audio_worker::VideoOutboundStream& video : videos) {
    std::uint32_t described = 0;
    for (const audio_worker::RemoteAddress& destination : video.destination_addresses()) {
      if (!IsMulticastText(destination.ip_address())) continue;
      orvex::video::VideoSdpFields fields;
      fields.session_id =
          static_cast<std::int64_t>(DescribedSessionId(Described::kOutboundVideo, video.session_id(), described++));
      fields.session_version = 0;
      fields.session_name = video.stream_name();
      fields.origin_address = origin();
      fields.address = DescribedAddress(destination.ip_address());
      fields.port = destination.port();
      fields.codec = orvex::video::FromProto(video.codec());
      fields.format = orvex::video::FromProto(video.format());
      // The payload type the sender puts on the wire.
      fields.payload_type = video.payload_type() != 0
                                ? video.payload_type()
                                : orvex::video::VideoOutboundStream::DefaultPayloadType(fields.codec);
      fields.ptp_domain = PtpWorker::GetDomain();
      fields.ptp_grandmaster = PtpWorker::GetPtpMaster();
      fields.free_running = free_running;
      fields.local_mac = local_mac;
      fields.direction = "recvonly";
      std::string sdp = orvex::video::BuildVideoSdp(fields);
      // An empty text means that no description could be made for this stream; it gets no entry,
      // and an entry it had in the cycle before is withdrawn.
      if (sdp.empty()) continue;
      table[TableKey("video-out", video.session_id(), fields.address, fields.port)] =
          Announcement{MessageIdHash(static_cast<std::uint64_t>(fields.session_id), 0, false), std::move(sdp),
                       SapGroupFor(fields.address)};
    }
  }
  return table;
}

// ------------------------------------------------------------ announcing

void SdpWorker::Start(const std::string& interface_address, const std::string& sap_group, int port, int ttl,
                      bool listen) {
  // A first call counts as the start even if no socket can be had, so that Reconfigure() can try
  // again later. A second call does nothing, and neither does a call after Stop().
  std::lock_guard control(listen_control_mutex_);
  if (started_ || stopping_) return;
  started_ = true;
  ttl_ = ttl;
  {
    std::lock_guard hold(address_mutex_);
    interface_address_ = interface_address;
  }
  sap_group_ = sap_group;
  port_ = port;
  listen_by_setting_ = listen;

  // Needs the interface address, port_ and ttl_ set above. IPv6 is an addition: if it cannot be
  // had, the start goes on with IPv4 alone.
  if (orvex::NetworkPolicy::Instance().ipv6_at_start()) StartIpv6Sap();

  std::string problem;
  const int s = OpenSap4(Settings{interface_address, sap_group, port, ttl, listen}, membership_, problem);
  if (s < 0) {
    // The text was made for the log; its prefix is cut off before it becomes part of an event
    // shown to users.
    constexpr std::string_view kLogPrefix = "SdpWorker: ";
    const std::string why = problem.starts_with(kLogPrefix) ? problem.substr(kLogPrefix.size()) : problem;
    SystemEventManager::Instance().Raise(
        kSapCondition, SystemEventManager::Severity::kAlarm, SystemEventManager::Category::kSystem,
        "SAP is not running",
        why + ". The engine's multicast streams are not announced and no SAP announcement is heard until a SAP "
              "address and port it can take are set (sdp_address, sdp_address_port)");
    return;
  }
  // The socket must be in place before the announce thread starts, as its first cycle sends at
  // once. announcing_ follows last and lets GetMySdpRecords() report packets.
  sap_socket_ = s;
  stop_announce_ = false;
  announce_thread_ = std::thread([this] { sdp_worker_thread(stop_announce_); });
  announcing_ = true;
  FollowListenWantsLocked();
}

// Opens and binds an IPv4 socket without touching the members, so that Reconfigure() can try new
// settings while the old socket is still at work. It returns the socket, which the caller must
// close, or -1 with the reason in problem; on failure it closes what it opened.
int SdpWorker::OpenSap4(const Settings& settings, ip_mreq& membership, std::string& problem) const {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    problem = "SdpWorker: Failed to create SDP socket";
    LOG(ERROR) << problem;
    return -1;
  }
  const unsigned char multicast_ttl = static_cast<unsigned char>(std::clamp(settings.ttl, 0, 255));
  (void)::setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &multicast_ttl, sizeof multicast_ttl);
  // Both the old and the new socket carry this option, which lets Reconfigure() bind the same port
  // again while the old one is still open.
  const int one = 1;
  (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const auto interface = DottedIpv4(settings.interface_address);
  if (!interface) {
    problem = "SdpWorker: Invalid interface address for bind: " + settings.interface_address;
    LOG(ERROR) << problem;
    ::close(s);
    return -1;
  }
  // Bound to every address, it hears the group only on the interface it joins
  // it on, not where another process of the host did.
  std::string bind_error;
  if (::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &*interface, sizeof *interface) != 0 ||
      !orvex::BindAny(s, AF_INET, static_cast<unsigned short>(settings.port), bind_error)) {
    // Saved before anything else runs, since building the text or logging could overwrite errno.
    const int error = errno;
    problem = "SdpWorker: Failed to bind SDP socket to " + settings.interface_address + ":" +
              std::to_string(settings.port) + " (SAP expects source port " + std::to_string(settings.port) +
              "): " + orvex::ErrnoText(error);
    LOG(ERROR) << problem;
    ::close(s);
    return -1;
  }
  membership = ip_mreq{};
  membership.imr_interface = *interface;
  if (const auto group = DottedIpv4(settings.sap_group)) membership.imr_multiaddr = *group;
  // A join that fails is logged but does not fail the call: the socket can still send
  // announcements to the group without being a member. The group stays in membership, where
  // SendSap() takes its destination from.
  if (::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    LOG(ERROR) << "Failed to join sdp group." << errno;
  } else {
    LOG(INFO) << "Successfully joined sdp_socket_ to multicast group :" << settings.sap_group << " on interface : "
              << settings.interface_address;
  }
  return s;
}

// Applies new settings to a running SAP. If interface, group and port are unchanged, the sockets
// stay and just the TTL and the listen setting are updated; otherwise the sockets are replaced. If
// the new socket cannot be opened, nothing is changed, the listen setting included.
SdpWorker::Reconfigured SdpWorker::Reconfigure(const Settings& wanted) {
  using Outcome = Reconfigured::Outcome;
  std::lock_guard control(listen_control_mutex_);
  if (!started_ || stopping_) return {Outcome::kNotRunning, {}};
  // Without a socket this is false even for unchanged settings, so applying the same settings
  // again after a failed start makes a new attempt.
  const bool same_place = sap_socket_ >= 0 && wanted.interface_address == InterfaceAddress() &&
                          wanted.sap_group == sap_group_ && wanted.port == port_;
  if (same_place) {
    if (wanted.ttl != ttl_) {
      // Sending and setting options on one socket from two threads is allowed.
      const unsigned char multicast_ttl = static_cast<unsigned char>(std::clamp(wanted.ttl, 0, 255));
      (void)::setsockopt(sap_socket_, IPPROTO_IP, IP_MULTICAST_TTL, &multicast_ttl, sizeof multicast_ttl);
      std::string error;
      if (sap_socket_v6_ >= 0 && !orvex::SetIpv6MulticastSend(sap_socket_v6_, ipv6_interface_index_, wanted.ttl, true, error))
        LOG(WARNING) << "SdpWorker: IPv6 SAP hop limit not changed: " << error;
      ttl_ = wanted.ttl;
      LOG(INFO) << "SdpWorker: SAP multicast TTL now " << ttl_;
    }
  } else {
    // The new socket first: when it cannot be had, the old one goes on.
    ip_mreq membership{};
    std::string problem;
    const int s = OpenSap4(wanted, membership, problem);
    if (s < 0) return {Outcome::kFailed, problem};
    // The listener's records stay; its threads read the sockets that go.
    const bool was_listening = listening_;
    // Both kinds of thread must have ended before the sockets are closed and the members below are
    // changed. The announce thread sends its last deletions with the old socket, group, port and
    // interface address; with the new ones they would not reach those who heard the announcements.
    StopListenLocked();
    // The announce thread withdraws its announcements where it made them.
    StopAnnouncingLocked();
    if (sap_socket_ >= 0) ::close(sap_socket_);
    if (sap_socket_v6_ >= 0) ::close(sap_socket_v6_);
    // StartIpv6Sap() may return without setting the member or may not be called at all, and the
    // number of a closed socket must not remain in it.
    sap_socket_v6_ = -1;
    {
      std::lock_guard hold(address_mutex_);
      interface_address_ = wanted.interface_address;
    }
    sap_group_ = wanted.sap_group;
    port_ = wanted.port;
    ttl_ = wanted.ttl;
    sap_socket_ = s;
    membership_ = membership;
    if (orvex::NetworkPolicy::Instance().ipv6_at_start()) StartIpv6Sap();
    stop_announce_ = false;
    announce_thread_ = std::thread([this] { sdp_worker_thread(stop_announce_); });
    announcing_ = true;
    LOG(INFO) << "SdpWorker: SAP now on " << sap_group_ << ":" << port_ << " from " << wanted.interface_address
              << ", TTL " << ttl_;
    SystemEventManager::Instance().Clear(kSapCondition);
    listen_by_setting_ = wanted.listen;
    // StopListenLocked() left both wishes as they were, so a scan that was running goes on with
    // the new socket.
    FollowListenWantsLocked();
    if (was_listening && !listening_) LOG(INFO) << "SdpWorker: Not listening for SDP any more";
    return {Outcome::kApplied, {}};
  }
  listen_by_setting_ = wanted.listen;
  FollowListenWantsLocked();
  return {Outcome::kApplied, {}};
}

// Called while no SAP thread runs, since it sets the socket and the interface index that those
// threads read. Any failure to open or bind is logged and leaves the socket member as it was,
// whereupon SendSap() drops announcements for IPv6 groups.
void SdpWorker::StartIpv6Sap() {
  const auto interface = orvex::InterfaceAddressesFor(InterfaceAddress());
  ipv6_interface_index_ = interface ? interface->index : 0;
  const int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    LOG(WARNING) << "SdpWorker: no IPv6 socket; SAP for IPv6 sessions is off";
    return;
  }
  const int one = 1;
  (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  (void)orvex::SetIpv6Only(s, true);
  std::string error;
  if (!orvex::BindAny(s, AF_INET6, static_cast<unsigned short>(port_), error) ||
      !orvex::SetIpv6MulticastSend(s, ipv6_interface_index_, ttl_, true, error)) {
    LOG(WARNING) << "SdpWorker: IPv6 SAP unavailable: " << error;
    ::close(s);
    return;
  }
  // One SAP group for each of the scopes link, site, organization and global. A join that fails
  // leaves the others in force, so sessions of the remaining scopes are still heard.
  for (const char* group : {"ff02::2:7ffe", "ff05::2:7ffe", "ff08::2:7ffe", "ff0e::2:7ffe"}) {
    const auto address = orvex::IpAddr::parse(group);
    if (!address) continue;
    std::string join_error;
    if (!orvex::JoinIpv6Group(s, *address, ipv6_interface_index_, std::nullopt, join_error)) {
      LOG(WARNING) << "SdpWorker: " << join_error;
    }
  }
  sap_socket_v6_ = s;
  LOG(INFO) << "SdpWorker: IPv6 SAP on [ff0X::2:7ffe]:" << port_ << " interface index " << ipv6_interface_index_;
}

// Ends SAP for good: stopping_ is not reset, so Start(), Reconfigure() and the listen methods
// refuse from here on. A second call, such as the one from the destructor, finds no threads and no
// sockets and does no harm.
void SdpWorker::Stop() {
  std::lock_guard control(listen_control_mutex_);
  stopping_ = true;
  StopListenLocked();
  // Must come before the sockets are closed, as the thread withdraws its announcements through
  // them on its way out.
  StopAnnouncingLocked();
  if (sap_socket_ >= 0) ::close(sap_socket_);
  if (sap_socket_v6_ >= 0) ::close(sap_socket_v6_);
  sap_socket_ = -1;
  sap_socket_v6_ = -1;
  SystemEventManager::Instance().Clear(kSapCondition);
}

// Returns after the announce thread has sent its deletions and ended; without a running thread it
// does nothing more than set the flags.
void SdpWorker::StopAnnouncingLocked() {
  announcing_ = false;
  {
    // The flag is set under the mutex the thread waits with. Otherwise it could be set between the
    // thread's check and its wait, the wake-up would be lost, and the stop would last until the
    // step had run out.
    std::lock_guard wait(announce_wait_mutex_);
    stop_announce_ = true;
  }
  announce_wake_.notify_all();
  if (announce_thread_.joinable()) announce_thread_.join();
}

// Gives a copy taken under the lock, because Reconfigure() can replace the address while another
// thread is asking for it.
std::string SdpWorker::InterfaceAddress() const {
  std::lock_guard hold(address_mutex_);
  return interface_address_;
}

// Keeps in previous what was described in the last cycle. A description that is gone, or has
// another hash or origin, is withdrawn; one that is new or has changed text is sent at once; the
// others are repeated each kRepeatCycles cycles, so that receivers that joined later hear them and
// those that know them keep them.
void SdpWorker::sdp_worker_thread(const std::atomic<bool>& stop) {
  Table previous;
  for (unsigned cycle = 0; !stop.load(); ++cycle) {
    cycles_begun_.fetch_add(1);
    Table current = CurrentAnnouncements();
    // Deletions go first. After a version change the old and the new description share address and
    // session id, and a receiver that keys by these, as OnSapDatagram() does, would drop the new
    // session if the deletion came after it.
    for (const auto& [key, old] : previous) {
      const auto now = current.find(key);
      // A new origin (a failover group's virtual IP taken or given up) is
      // another session to every receiver: the one under the old origin
      // is withdrawn, or it would stay with them beside the new one.
      if (now == current.end() || now->second.hash != old.hash ||
          OriginLineOf(now->second.sdp) != OriginLineOf(old.sdp))
        SendSap(old, true);
    }
    for (const auto& [key, announcement] : current) {
      const auto before = previous.find(key);
      if (before == previous.end() || cycle % kRepeatCycles == 0 || before->second.sdp != announcement.sdp) {
        SendSap(announcement, false);
      }
    }
    previous = std::move(current);
    std::unique_lock wait(announce_wait_mutex_);
    // A cycle lasts kStepsPerCycle waits of cycle_step_ each. The wait gives up the mutex, so a
    // stop can be set and announced at any time and ends the pause early.
    for (int step = 0; step < kStepsPerCycle && !stop.load(); ++step)
      announce_wake_.wait_for(wait, cycle_step_, [&] { return stop.load(); });
  }
  // On the way out all that was announced last is withdrawn, so that receivers need not wait for
  // the sessions to time out.
  for (const auto& [key, old] : previous) SendSap(old, true);
}

// The group in the announcement picks the socket: empty means IPv4, otherwise the IPv6 group it
// names. Without an IPv4 interface address nothing is sent, not even to IPv6 groups, since the
// header needs it as origin.
void SdpWorker::SendSap(const Announcement& announcement, bool deletion) {
  const auto origin = DottedIpv4(InterfaceAddress());
  if (!origin) return;
  const std::string packet = MakeSapPreamble(origin->s_addr, announcement.hash, deletion) + announcement.sdp;
  if (announcement.ipv6_group.empty()) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(static_cast<std::uint16_t>(port_));
    group.sin_addr = membership_.imr_multiaddr;
    if (::sendto(sap_socket_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                 sizeof group) < 0) {
      const int error = errno;
      if (IsPowerOfTwo(++send_failures_)) LOG(WARNING) << "SdpWorker: SAP send failed: " << error;
    }
    return;
  }
  if (sap_socket_v6_ < 0) return;
  const auto group = orvex::IpAddr::parse(announcement.ipv6_group);
  if (!group) return;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(static_cast<std::uint16_t>(port_));
  std::copy(group->bytes().begin(), group->bytes().end(), to.sin6_addr.s6_addr);
  // A link-scope group exists on each interface, so the address needs the index of the one meant.
  to.sin6_scope_id = ipv6_interface_index_;
  (void)::sendto(sap_socket_v6_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// ------------------------------------------------------------ listening

std::string SdpWorker::StartSdpListen() {
  // Asks for listening on behalf of a scan. An empty result means that the wish was taken;
  // otherwise the text says why nothing can be heard, and the wish is not recorded.
  std::lock_guard control(listen_control_mutex_);
  if (stopping_) return "SAP has stopped";
  if (!started_) return "SAP does not run in this start mode, so nothing is heard";
  if (sap_socket_ < 0) {
    const std::string interface = InterfaceAddress();
    if (!DottedIpv4(interface))
      return "SAP has no socket: ptp_interface_address (" + interface + ") is not an IPv4 address, so nothing is heard";
    return "SAP has no socket: " + interface + ":" + std::to_string(port_) +
           " could not be bound (see the log), so nothing is heard until a SAP port it can take is set";
  }
  listen_by_scan_ = true;
  FollowListenWantsLocked();
  return {};
}

void SdpWorker::StopSdpListen() {
  std::lock_guard control(listen_control_mutex_);
  // The wish is a flag, not a count: one stop ends it however often it was started. If the setting
  // also asks for listening, the threads go on.
  listen_by_scan_ = false;
  FollowListenWantsLocked();
}

// Listening runs as long as the setting or a scan wants it. Whoever changes one of the two flags
// calls this afterwards, and calling it with nothing changed has no effect.
void SdpWorker::FollowListenWantsLocked() {
  if (listen_by_setting_ || listen_by_scan_) {
    StartListenLocked();
  } else if (listening_) {
    StopListenLocked();
    LOG(INFO) << "SdpWorker: Not listening for SDP any more";
  }
}

void SdpWorker::StartListenLocked() {
  if (listening_ || stopping_) return;
  if (sap_socket_ < 0) {
    LOG(ERROR) << "SdpWorker: SDP announce socket not ready; cannot listen";
    return;
  }
  listen_socket_ = sap_socket_;
  listen_socket_shared_ = true;
  // The timeout lets a listen thread look at its stop flag when no datagram comes. It goes into
  // the microseconds part alone, so kListenTimeout has to stay below one second. It applies to
  // receiving and leaves the announce thread's sends on the same socket alone.
  timeval timeout{0, static_cast<suseconds_t>(std::chrono::microseconds(kListenTimeout).count())};
  if (::setsockopt(listen_socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    LOG(WARNING) << "SdpWorker: SO_RCVTIMEO not set on SDP socket";
  }
  LOG(INFO) << "SdpWorker: Listening for SDP on " << sap_group_ << ":" << port_ << " (shared announce socket)";
  // Reset before the threads start, or they would see the flag of the last stop and end at once.
  stop_listen_ = false;
  listening_ = true;
  // The thread gets the socket number by value, as StopListenLocked() sets the member to -1 while
  // the thread may still be running.
  listen_thread_v4_ = std::thread([this, s = listen_socket_] { sdp_listen_thread(stop_listen_, s); });
  if (sap_socket_v6_ >= 0) {
    (void)::setsockopt(sap_socket_v6_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    listen_thread_v6_ = std::thread([this, s = sap_socket_v6_] { sdp_listen_thread(stop_listen_, s); });
  }
}

// Waits for the listen threads, which can take as long as a receive timeout. The sockets stay
// open, because the announce thread uses them too. It must not be reached from the record
// callback: that runs on a listen thread, which would then have to wait for itself.
void SdpWorker::StopListenLocked() {
  if (!listening_) return;
  stop_listen_ = true;
  listen_socket_ = -1;
  listen_socket_shared_ = false;
  if (listen_thread_v4_.joinable()) listen_thread_v4_.join();
  if (listen_thread_v6_.joinable()) listen_thread_v6_.join();
  listening_ = false;
}

void SdpWorker::sdp_listen_thread(const std::atomic<bool>& stop, int socket) {
  if (socket == 0 || socket == -1) return;
  std::string buffer(kMaxDatagramBytes, '\0');
  while (!stop.load()) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    // MSG_TRUNC: the datagram's whole length, also when it did not fit.
    const ssize_t n = ::recvfrom(socket, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                                 &from_length);
    // With MSG_TRUNC the count can exceed the buffer: a datagram one byte longer than
    // kMaxDatagramBytes returns that full length, which is how the cut is noticed.
    if (n > static_cast<ssize_t>(buffer.size())) {
      // What fits is not the sender's description: its last lines (a clock,
      // an offset) would be read cut short, and clients handed a datagram
      // nobody sent.
      if (IsPowerOfTwo(++oversized_))
        LOG(WARNING) << "SdpWorker: SAP datagram of " << n << " bytes is longer than " << kMaxDatagramBytes
                     << ", skipping";
    } else if (n > 0) {
      const auto sender = orvex::IpAddr::fromSockaddr(reinterpret_cast<const sockaddr*>(&from));
      OnSapDatagram(buffer.substr(0, static_cast<std::size_t>(n)), sender ? sender->toString() : std::string());
    }
    // Called on each pass, also when datagrams arrive without a pause, so that heavy traffic does
    // not keep old sessions alive; the call itself limits how often it sweeps.
    ExpireRecords();
    if (n <= 0) {
      if (stop.load()) return;
      // A socket error returns at once instead of after the timeout; the short sleep keeps such a
      // loop from taking a whole processor.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

std::chrono::steady_clock::time_point SdpWorker::Now() const {
  // A clock set in clock_ takes the place of the steady clock. Times of hearing and of expiry both
  // come from here, so they can be compared.
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// A session lives for kRecordLifetimeIntervals times the gap between its last two announcements,
// but at least kMinRecordLifetime. One heard a single time has an interval of 0 and gets the
// minimum; a sender that announces rarely gets longer.
std::chrono::steady_clock::duration SdpWorker::LifetimeOf(const Record& record) {
  return std::max<std::chrono::steady_clock::duration>(kMinRecordLifetime,
                                                       record.interval * kRecordLifetimeIntervals);
}

void SdpWorker::OnSapDatagram(const std::string& datagram) { OnSapDatagram(datagram, std::string()); }

// Handles one datagram from start to end: unpack the SDP, read the origin, then remove, add or
// replace the record. A packet that cannot be read is counted and dropped without touching the
// records, and a deletion ends here without reaching the clock registry or the callback.
void SdpWorker::OnSapDatagram(const std::string& datagram, const std::string& sender) {
  const auto sdp = SdpPayloadOf(datagram);
  if (!sdp) {
    if (IsPowerOfTwo(++malformed_)) LOG(WARNING) << "SdpWorker: Not a SAPv1 SDP datagram, skipping";
    return;
  }
  const auto origin = ParseOrigin(*sdp);
  if (!origin) {
    if (IsPowerOfTwo(++malformed_)) {
      switch (origin.error()) {
        case OriginError::kNoOrigin: LOG(WARNING) << "SdpWorker: SDP has no origin, skipping"; break;
        case OriginError::kSessionIdNotInteger:
          LOG(WARNING) << "SdpWorker: SDP sessionId not integer, skipping";
          break;
        case OriginError::kUnparsable: LOG(WARNING) << "SdpWorker: Failed to parse SDP"; break;
      }
    }
    return;
  }
  // Address and session id identify a session; the version is left out, so that a new version
  // replaces the old record instead of standing beside it.
  const std::string key = origin->address + " " + std::to_string(origin->session_id);
  const auto now = Now();
  std::unique_lock hold(records_mutex_);
  if (IsDeletion(datagram)) {
    if (records_.erase(key) > 0) LOG(INFO) << "SdpWorker: SDP session " << key << " withdrawn";
    return;
  }
  Record record{datagram, sender, now, {}};
  if (const auto known = records_.find(key); known != records_.end()) {
    std::uint64_t old_version = 0;
    // The record keeps no parsed version, so the stored datagram is read again. The outcome serves
    // the log; the record is replaced whether or not the version differs.
    if (const auto old_sdp = SdpPayloadOf(known->second.datagram)) {
      if (const auto old_origin = ParseOrigin(*old_sdp)) old_version = old_origin->session_version;
    }
    if (old_version != origin->session_version) {
      LOG(INFO) << "SdpWorker: SDP session " << key << " version changed from " << old_version << " to "
                << origin->session_version;
    }
    // The gap since the last hearing becomes the new interval, so the lifetime follows the sender
    // when it changes its pace.
    record.interval = now - known->second.heard;
  } else {
    // Needed just for a session not yet known, since replacing a record does not make the table
    // grow. The limits per sender and in total keep one busy sender from filling the table.
    orvex::MakeRoomForSender(records_, sender, kMaxRecordsPerSender, kMaxRecords);
  }
  // Taken before the record is moved into the table, as the clock registry needs the same lifetime
  // below.
  const auto lifetime = LifetimeOf(record);
  records_[key] = std::move(record);
  // Let go before the registry and the callback are called, so that a callback may ask for
  // GetSdpRecords(), which takes this mutex itself.
  hold.unlock();
  // Our own descriptions come back through multicast loopback. Those of
  // incoming streams name our clock for someone else's stream; registered,
  // they would replace the clock its sender announced.
  const std::string interface_address = InterfaceAddress();
  const bool own = !interface_address.empty() &&
                   origin->address == MeshIdentity::Instance().AdvertisedAddress(interface_address);
  if (!own) orvex::SdpClockRegistry::Update(*sdp, now, lifetime, sender);
  CallRecordCallback(datagram);
}

// Forgets sessions and clocks that were not heard again in time. Both listen threads and
// GetSdpRecords() call it, and it sweeps at most once per kExpirySweep; a call before that returns
// without looking. The zero time point marks that no sweep has been made yet, so the first call
// always sweeps.
void SdpWorker::ExpireRecords() {
  const auto now = Now();
  {
    std::lock_guard hold(records_mutex_);
    if (last_expiry_ != std::chrono::steady_clock::time_point{} && now - last_expiry_ < kExpirySweep) return;
    last_expiry_ = now;
    for (auto it = records_.begin(); it != records_.end();) {
      if (now - it->second.heard > LifetimeOf(it->second)) {
        LOG(INFO) << "SdpWorker: SDP session " << it->first << " not heard again; forgotten";
        it = records_.erase(it);
      } else {
        ++it;
      }
    }
  }
  orvex::SdpClockRegistry::Expire(now);
}

// Waits for a callback that is just running, so after the return the old one is not called any
// more. For the same reason a callback must not call this itself. An empty callback turns the
// notice off.
void SdpWorker::SetRecordCallback(RecordCallback callback) {
  std::lock_guard hold(callback_mutex_);
  record_callback_ = std::move(callback);
}

void SdpWorker::CallRecordCallback(const std::string& datagram) {
  // The mutex is held during the call, so the callback is not entered by both listen threads at
  // once; a slow callback holds up the receiving.
  std::lock_guard hold(callback_mutex_);
  if (record_callback_) record_callback_(datagram);
}

void SdpWorker::GetSdpRecords(std::vector<std::string>& out) {
  // The listen threads sweep only while they run: after a scan has stopped,
  // a session would otherwise be shown long past its lifetime.
  ExpireRecords();
  std::lock_guard hold(records_mutex_);
  out.clear();
  out.reserve(records_.size());
  // What is handed out are whole SAP datagrams as received, header included, not just their SDP
  // text. Former contents of out are discarded.
  for (const auto& [key, record] : records_) out.push_back(record.datagram);
}

// Gives the announcements as packets built anew from the streams of this moment, not from what the
// thread sent last, so a change can show here before the next cycle sends it. Without an IPv4
// interface address the list is empty, as SendSap() would send nothing either.
void SdpWorker::GetMySdpRecords(std::vector<std::string>& out) const {
  out.clear();
  // Without a bound socket nothing is sent: no packet is told as announced.
  if (!announcing_) return;
  const auto origin = DottedIpv4(InterfaceAddress());
  if (!origin) return;
  for (const auto& [key, announcement] : CurrentAnnouncements()) {
    out.push_back(MakeSapPreamble(origin->s_addr, announcement.hash, false) + announcement.sdp);
  }
}
