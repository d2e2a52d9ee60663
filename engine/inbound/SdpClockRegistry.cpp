/*
 * Reads the clock attributes of each audio section in an SDP and remembers them by connection
 * address and port. Two process-wide maps share one mutex: announced clocks, which carry an expiry
 * time and are dropped by Expire(), and held clocks, which belong to a named holder until that
 * holder replaces or releases them. Texts are parsed before the mutex is taken. Addresses go
 * through the same normalisation when stored and when looked up, so differently written forms of
 * one address meet. Find() looks in both maps and returns the clock heard last.
 */
#include "inbound/SdpClockRegistry.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "common/SenderShare.h"
#include "config/IpAddr.h"

namespace orvex {

namespace {

// The attributes gathered at one level, session or media. has_offset tells a written offset of 0
// from none at all, so a media section can override the session's offset with 0.
struct Attributes {
  std::string connection_address;
  std::optional<std::string> reference_clock;
  std::int64_t offset = 0;
  bool has_offset = false;
};

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// An address as the registry keys it: one text for each address, however its
// sender or a stream's settings write it ("FF3E::1", "ff3e:0::1"); a text that
// is no address is kept as it is.
std::string AddressKey(const std::string& text) {
  const auto address = IpAddr::parse(text);
  if (!address) return text;
  std::string canonical = address->toString();
  return canonical.empty() ? text : canonical;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number of "mediaclk:direct=" modulo 2^64: a receiver uses its low 32
// bits (an RTP timestamp's), which stay right however many digits a sender
// writes, where a conversion that saturates at the signed range would give
// an offset of 2^63 or more the low bits of 2^63 - 1. 0 without digits.
std::int64_t MediaClockOffset(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  const bool negative = at < text.size() && text[at] == '-';
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  std::uint64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
  // Negation is done unsigned, where wrapping is defined: "-1" becomes 2^64 - 1 and is returned as
  // -1, whose low 32 bits are 0xFFFFFFFF.
  return static_cast<std::int64_t>(negative ? 0 - value : value);
}

void UpdateAttributes(Attributes& a, const std::string& line) {
  if (StartsWith(line, "c=")) {
    std::istringstream words(line.substr(2));
    std::string network, family, address;
    if (words >> network >> family >> address) a.connection_address = address.substr(0, address.find('/'));
  } else if (StartsWith(line, "a=ts-refclk:")) {
    a.reference_clock = line.substr(12);
  } else if (StartsWith(line, "a=mediaclk:direct=")) {
    a.offset = MediaClockOffset(std::string_view(line).substr(18));
    a.has_offset = true;
  }
}

// Each attribute falls back on its own: a media section that sets just its reference clock still
// takes address and offset from the session.
SdpStreamClock CloseSection(const Attributes& session, const Attributes& media, std::uint32_t port) {
  SdpStreamClock clock;
  clock.connection_address = !media.connection_address.empty() ? media.connection_address : session.connection_address;
  clock.port = port;
  clock.media_clock_offset = media.has_offset ? media.offset : session.has_offset ? session.offset : 0;
  const std::optional<std::string>& reference = media.reference_clock ? media.reference_clock : session.reference_clock;
  if (reference) {
    if (StartsWith(*reference, "ptp=")) {
      clock.ptp_reference = true;
      // The first colon ends the PTP version: "ptp=IEEE1588-2008:00-11-22-FF-FE-33-44-55:5" passes
      // on the identity and domain 5. Without a parsable identity, as in
      // "ptp=IEEE1588-2008:traceable", the clock still counts as a PTP reference but names no
      // grandmaster.
      if (const auto colon = reference->find(':'); colon != std::string::npos) {
        clock.grandmaster = parseRfc7273Grandmaster(reference->substr(colon + 1));
      }
    } else {
      clock.other_reference = true;
    }
  }
  return clock;
}

}  // namespace

std::optional<PtpClockDomain> parseRfc7273Grandmaster(const std::string& text) {
  constexpr std::size_t kIdentityChars = 23;  // 8 groups of 2 hex digits joined by '-'
  if (text.size() < kIdentityChars) return std::nullopt;
  std::uint64_t identity = 0;
  for (std::size_t group = 0; group < 8; ++group) {
    // Each group takes three characters including its hyphen, so group 7 starts at 21 and ends the
    // 23 characters. The first group ends up in the highest byte.
    const std::size_t at = group * 3;
    const int hi = HexDigit(text[at]);
    const int lo = HexDigit(text[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    if (group < 7 && text[at + 2] != '-') return std::nullopt;
    identity = (identity << 8) | static_cast<std::uint64_t>(hi * 16 + lo);
  }
  PtpClockDomain domain{identity, 0};
  if (text.size() == kIdentityChars) return domain;
  if (text[kIdentityChars] != ':') return std::nullopt;
  const std::string rest = text.substr(kIdentityChars + 1);
  // Checked up front because strtoul would also accept leading spaces and a sign.
  for (char c : rest) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  domain.domain = static_cast<std::uint8_t>(std::strtoul(rest.c_str(), nullptr, 10) & 0xFF);
  return domain;
}

std::vector<SdpStreamClock> parseSdpStreamClocks(const std::string& sdp) {
  std::vector<SdpStreamClock> clocks;
  Attributes session;
  Attributes media;
  bool in_media = false;
  bool is_audio = false;
  std::uint32_t port = 0;
  std::size_t start = 0;
  // start may equal the size, when the text ends in a newline; the last line is then empty. After
  // the last line, start is size + 1, which ends the loop.
  while (start <= sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;
    if (StartsWith(line, "m=")) {
      // A section is complete only when the next one begins, so it is closed here, and the last
      // one after the loop. Session lines all precede the first "m=", so the session's values are
      // final by then.
      if (in_media && is_audio) clocks.push_back(CloseSection(session, media, port));
      in_media = true;
      media = Attributes{};
      is_audio = false;
      std::istringstream words(line.substr(2));
      std::string type;
      std::uint32_t media_port = 0;
      // Extraction stops at the first non-digit, so "5004/2" gives port 5004. A section whose port
      // can't be read is treated like one that isn't audio and yields no clock.
      if (words >> type >> media_port && type == "audio") {
        is_audio = true;
        port = media_port;
      }
      continue;
    }
    UpdateAttributes(in_media ? media : session, line);
  }
  if (in_media && is_audio) clocks.push_back(CloseSection(session, media, port));
  return clocks;
}

// Allocated once and never deleted, so it stays usable by code that still runs while static
// objects are being destroyed. The two maps below are kept the same way; they are returned as bare
// references, so this mutex must be held for as long as they are used.
std::mutex& SdpClockRegistry::mutex() {
  static std::mutex* const m = new std::mutex;
  return *m;
}

std::map<SdpClockRegistry::Key, SdpStreamClock>& SdpClockRegistry::entries() {
  static auto* const map = new std::map<Key, SdpStreamClock>;
  return *map;
}

std::map<std::string, std::vector<SdpStreamClock>>& SdpClockRegistry::held() {
  static auto* const map = new std::map<std::string, std::vector<SdpStreamClock>>;
  return *map;
}

void SdpClockRegistry::Update(const std::string& sdp) {
  Update(sdp, std::chrono::steady_clock::now(), kDefaultLifetime);
}

void SdpClockRegistry::Update(const std::string& sdp, std::chrono::steady_clock::time_point heard,
                              std::chrono::steady_clock::duration lifetime) {
  Update(sdp, heard, lifetime, std::string());
}

void SdpClockRegistry::Update(const std::string& sdp, std::chrono::steady_clock::time_point heard,
                              std::chrono::steady_clock::duration lifetime, const std::string& sender) {
  auto clocks = parseSdpStreamClocks(sdp);
  std::lock_guard hold(mutex());
  auto& map = entries();
  for (SdpStreamClock& clock : clocks) {
    if (clock.connection_address.empty() || clock.port == 0) continue;
    clock.heard = heard;
    clock.expires = heard + lifetime;
    clock.sender = sender;
    clock.connection_address = AddressKey(clock.connection_address);
    Key key{clock.connection_address, clock.port};
    // Only a new address and port needs room. A repeated one overwrites its entry, sender and
    // expiry included, even when another sender announced it before.
    if (!map.contains(key)) MakeRoomForSender(map, sender, kMaxEntriesPerSender, kMaxEntries);
    map[std::move(key)] = std::move(clock);
  }
}

void SdpClockRegistry::Expire(std::chrono::steady_clock::time_point now) {
  std::lock_guard hold(mutex());
  // An entry whose expiry equals now stays. Find() doesn't check expiry, so an overdue entry is
  // still returned until this runs.
  std::erase_if(entries(), [now](const auto& entry) { return entry.second.expires < now; });
}

// Replaces the holder's whole list rather than adding to it; an SDP without a usable clock removes
// the holder. Clocks beyond the per-sender limit are left out, in the order of the text.
void SdpClockRegistry::Hold(const std::string& holder, const std::string& sdp,
                            std::chrono::steady_clock::time_point now) {
  std::vector<SdpStreamClock> kept;
  for (SdpStreamClock& clock : parseSdpStreamClocks(sdp)) {
    if (clock.connection_address.empty() || clock.port == 0) continue;
    if (kept.size() == kMaxEntriesPerSender) break;
    clock.heard = now;
    clock.expires = std::chrono::steady_clock::time_point::max();
    clock.connection_address = AddressKey(clock.connection_address);
    kept.push_back(std::move(clock));
  }
  std::lock_guard hold(mutex());
  if (kept.empty()) {
    held().erase(holder);
  } else {
    held()[holder] = std::move(kept);
  }
}

void SdpClockRegistry::Release(const std::string& holder) {
  std::lock_guard hold(mutex());
  held().erase(holder);
}

std::optional<SdpStreamClock> SdpClockRegistry::Find(const std::string& text, std::uint32_t port) {
  const std::string address = AddressKey(text);
  std::lock_guard hold(mutex());
  std::optional<SdpStreamClock> found;
  if (const auto it = entries().find({address, port}); it != entries().end()) found = it->second;
  // Held clocks have no index by address, so all are scanned. The strict comparison keeps the
  // announced clock when both were heard at the same time, and the earlier match among equal held
  // ones. The result is a copy, valid after the mutex is released.
  for (const auto& [holder, clocks] : held())
    for (const SdpStreamClock& clock : clocks)
      if (clock.port == port && clock.connection_address == address && (!found || clock.heard > found->heard))
        found = clock;
  return found;
}

}  // namespace orvex
