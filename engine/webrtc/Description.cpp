/*
 * Reads an SDP text in one pass when a Description is constructed, so a malformed text throws
 * std::invalid_argument and leaves no half-read object. Attributes ahead of the first media line
 * are kept for the whole session, later ones go to the latest media section. The getters that take
 * a section prefer its own value and fall back to the session's. A Candidate is only checked for
 * its prefix and trimmed, not parsed further.
 */
#include "webrtc/Description.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <string_view>

namespace orvex::rtc {

namespace {

// Exceeding one of these three limits refuses the whole text, while surplus candidates, extmaps,
// feedback entries and ssrcs are silently dropped in parse().
constexpr std::size_t kMaxText = 256 * 1024;
constexpr std::size_t kMaxSections = 64;
constexpr std::size_t kMaxFormats = 128;

// The casts matter: std::tolower is undefined for negative char values, which bytes above 0x7f can
// be.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The words are views into the given text and must not outlive it. Runs of blanks count as one
// separator, and leading or trailing blanks yield no empty word.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// The whole text must be the number: "96x", "", "+5" and a value too large for T all give nullopt.
template <typename T>
std::optional<T> Number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

[[noreturn]] void Refuse(const std::string& why) { throw std::invalid_argument("Invalid SDP: " + why); }

// The reference points into section.codecs, which only the media line fills, so it stays valid
// while an attribute is applied.
Codec& CodecFor(MediaSection& section, int payloadType) {
  for (Codec& codec : section.codecs)
    if (codec.payloadType == payloadType) return codec;
  Refuse("attribute for payload type " + std::to_string(payloadType) + " not on the media line");
}

Description::Type TypeOf(const std::string& name) {
  if (name == "offer") return Description::Type::Offer;
  if (name == "answer") return Description::Type::Answer;
  if (name == "pranswer") return Description::Type::Pranswer;
  if (name == "rollback") return Description::Type::Rollback;
  if (name == "unspec" || name.empty()) return Description::Type::Unspec;
  throw std::invalid_argument("Invalid description type: " + name);
}

}  // namespace

const Codec* MediaSection::codec(int payloadType) const {
  for (const Codec& entry : codecs)
    if (entry.payloadType == payloadType) return &entry;
  return nullptr;
}

const Codec* MediaSection::codecNamed(const std::string& name) const {
  for (const Codec& entry : codecs)
    if (EqualsNoCase(entry.name, name)) return &entry;
  return nullptr;
}

// The type name is checked before the text is parsed, so an unknown type throws first.
Description::Description(const std::string& sdp, const std::string& type) : Description(sdp, TypeOf(type)) {}

Description::Description(const std::string& sdp, Type type) : text_(sdp), type_(type) { parse(); }

std::string Description::TypeName(Type type) {
  switch (type) {
    case Type::Offer: return "offer";
    case Type::Answer: return "answer";
    case Type::Pranswer: return "pranswer";
    case Type::Rollback: return "rollback";
    case Type::Unspec: break;
  }
  return "unspec";
}

std::string Description::typeString() const { return TypeName(type_); }

void Description::parse() {
  if (text_.size() > kMaxText) Refuse("too long");
  std::string_view rest(text_);
  bool sawVersion = false;
  MediaSection* section = nullptr;
  while (!rest.empty()) {
    // A last line without a newline is read too: end is npos then, and the line takes all that is
    // left. CRLF and bare LF endings both work.
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0])))
      Refuse("line without \"x=\"");
    const char kind = line[0];
    const std::string_view value = line.substr(2);
    if (!sawVersion) {
      if (kind != 'v' || value != "0") Refuse("no \"v=0\" first");
      sawVersion = true;
      continue;
    }
    if (kind == 'm') {
      const auto words = Words(value);
      if (words.size() < 3) Refuse("short media line");
      if (media_.size() == kMaxSections) Refuse("too many media sections");
      // A port may carry a count: "9/2" is cut at the slash and read as 9. Above 65535 it doesn't
      // fit the type and is refused.
      const auto port = Number<std::uint16_t>(words[1].substr(0, words[1].find('/')));
      if (!port) Refuse("media port");
      MediaSection made;
      made.kind = std::string(words[0]);
      made.port = *port;
      made.protocol = std::string(words[2]);
      if (words.size() - 3 > kMaxFormats) Refuse("too many formats");
      for (std::size_t i = 3; i < words.size(); ++i) {
        made.formats.emplace_back(words[i]);
        // Formats that aren't numbers from 0 to 127 stay in formats only and get no codec, so a
        // later rtpmap for them is refused by CodecFor().
        if (const auto payloadType = Number<int>(words[i]); payloadType && *payloadType >= 0 && *payloadType < 128) {
          Codec codec;
          codec.payloadType = *payloadType;
          made.codecs.push_back(std::move(codec));
        }
      }
      media_.push_back(std::move(made));
      // Set anew after every push_back, as growing media_ may move the sections and leave the old
      // pointer dangling.
      section = &media_.back();
      continue;
    }
    // Lines of other kinds, such as o=, s= or c=, are skipped without a check.
    if (kind != 'a') continue;
    const std::size_t colon = value.find(':');
    const std::string_view name = value.substr(0, colon);
    const std::string_view argument = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
    if (name == "group") {
      const auto words = Words(argument);
      // Once a group has given mids, later BUNDLE groups are ignored. "BUNDLE 0 1" stores "0" and
      // "1".
      if (!words.empty() && words[0] == "BUNDLE" && bundle_.empty())
        for (std::size_t i = 1; i < words.size(); ++i) bundle_.emplace_back(words[i]);
    } else if (name == "ice-ufrag") {
      (section ? section->iceUfrag : iceUfrag_) = std::string(argument);
    } else if (name == "ice-pwd") {
      (section ? section->icePwd : icePwd_) = std::string(argument);
    } else if (name == "fingerprint") {
      const auto words = Words(argument);
      if (words.size() != 2) Refuse("fingerprint");
      (section ? section->fingerprintAlgorithm : fingerprintAlgorithm_) = std::string(words[0]);
      (section ? section->fingerprint : fingerprint_) = std::string(words[1]);
    } else if (name == "setup") {
      (section ? section->setup : setup_) = std::string(argument);
    } else if (name == "candidate") {
      // Kept for the description as a whole, whichever section it stands in, and without the
      // leading "a=".
      if (candidates_.size() < 256) candidates_.emplace_back(value);
    } else if (!section) {
      // The attributes below belong to a media section, so ahead of the first media line they are
      // skipped.
      continue;
    } else if (name == "mid") {
      section->mid = std::string(argument);
    } else if (name == "sendrecv" || name == "sendonly" || name == "recvonly" || name == "inactive") {
      section->direction = std::string(name);
    } else if (name == "rtcp-mux") {
      section->rtcpMux = true;
    } else if (name == "ptime") {
      const auto ptime = Number<std::uint32_t>(argument);
      if (ptime && *ptime <= 1000) section->ptime = *ptime;
    } else if (name == "msid") {
      section->msid = std::string(argument);
    } else if (name == "extmap") {
      if (section->extmaps.size() < 64) section->extmaps.emplace_back(argument);
    } else if (name == "rtpmap" || name == "fmtp" || name == "rtcp-fb") {
      const std::size_t space = argument.find(' ');
      if (space == std::string_view::npos) Refuse(std::string(name));
      const std::string_view head = argument.substr(0, space);
      const std::string_view tail = argument.substr(space + 1);
      // The wildcard names no single payload type, so it is passed over before the number check
      // would refuse it.
      if (name == "rtcp-fb" && head == "*") continue;
      const auto payloadType = Number<int>(head);
      if (!payloadType) Refuse(std::string(name) + " payload type");
      Codec& codec = CodecFor(*section, *payloadType);
      if (name == "rtpmap") {
        // For "opus/48000/2" the name is "opus", the clock part "48000/2", the rate 48000 and the
        // channels 2. Without a second slash the channels keep their default.
        const std::size_t slash = tail.find('/');
        if (slash == std::string_view::npos || slash == 0) Refuse("rtpmap");
        codec.name = std::string(tail.substr(0, slash));
        const std::string_view clock = tail.substr(slash + 1);
        const std::size_t second = clock.find('/');
        const auto rate = Number<int>(clock.substr(0, second));
        if (!rate || *rate <= 0) Refuse("rtpmap clock rate");
        codec.clockRate = *rate;
        if (second != std::string_view::npos) {
          const auto channels = Number<int>(clock.substr(second + 1));
          if (!channels || *channels <= 0 || *channels > 255) Refuse("rtpmap channels");
          codec.channels = *channels;
        }
      } else if (name == "fmtp") {
        codec.fmtp = std::string(tail);
      } else if (codec.feedback.size() < 16) {
        codec.feedback.emplace_back(tail);
      }
    } else if (name == "ssrc") {
      const auto ssrc = Number<std::uint32_t>(argument.substr(0, argument.find(' ')));
      if (!ssrc) Refuse("ssrc");
      // One source often has several ssrc lines (cname, msid), so a number already listed isn't
      // added again.
      if (std::find(section->ssrcs.begin(), section->ssrcs.end(), *ssrc) == section->ssrcs.end() &&
          section->ssrcs.size() < 16)
        section->ssrcs.push_back(*ssrc);
    }
  }
  if (!sawVersion) Refuse("empty");
  // The static payload types need no rtpmap.
  for (MediaSection& entry : media_)
    for (Codec& codec : entry.codecs)
      if (codec.name.empty()) {
        // Done after the last line, when an empty name proves that no rtpmap came. Other payload
        // types without one, such as 96, stay nameless.
        if (codec.payloadType == 0) codec = Codec{0, "PCMU", 8000, 1, {}, {}};
        if (codec.payloadType == 8) codec = Codec{8, "PCMA", 8000, 1, {}, {}};
      }
}

// The first bundled mid, else the first section's mid, else "0".
std::string Description::bundleMid() const {
  if (!bundle_.empty()) return bundle_.front();
  if (!media_.empty() && !media_.front().mid.empty()) return media_.front().mid;
  return "0";
}

std::string Description::iceUfrag(const MediaSection& section) const {
  return section.iceUfrag.empty() ? iceUfrag_ : section.iceUfrag;
}
std::string Description::icePwd(const MediaSection& section) const {
  return section.icePwd.empty() ? icePwd_ : section.icePwd;
}
std::string Description::fingerprintAlgorithm(const MediaSection& section) const {
  // Tests the fingerprint, not the algorithm, so that both getters take their half of the pair
  // from the same level.
  return section.fingerprint.empty() ? fingerprintAlgorithm_ : section.fingerprintAlgorithm;
}
std::string Description::fingerprint(const MediaSection& section) const {
  return section.fingerprint.empty() ? fingerprint_ : section.fingerprint;
}
std::string Description::setup(const MediaSection& section) const {
  return section.setup.empty() ? setup_ : section.setup;
}

// Accepts the attribute with or without "a=" and with line ends: "a=candidate:1 ..." is stored as
// "candidate:1 ...". The text is a view of the parameter, which therefore must stay unmoved until
// the copy is made.
Candidate::Candidate(std::string candidate, std::string mid) : mid_(std::move(mid)) {
  std::string_view text(candidate);
  if (text.starts_with("a=")) text.remove_prefix(2);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  if (!text.starts_with("candidate:")) throw std::invalid_argument("Invalid candidate: " + candidate);
  candidate_ = std::string(text);
}

}  // namespace orvex::rtc
