#include "sip/SipText.h"

#include <algorithm>

#include "config/SipAccountConfig.h"
#include "config/delta/RequestCheck.h"
#include "sip_user_agent.pb.h"

namespace orvex::sip {

namespace {

bool IsControl(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// Why a text that becomes part of a SIP URI cannot, or empty.
std::string UriPartRefusal(std::string_view what, std::string_view text) {
  for (const char c : text) {
    if (IsControl(c)) return std::string(what) + " holds a control character such as a line break";
    if (c == ' ' || c == '<' || c == '>' || c == '"')
      return std::string(what) + " holds a blank, '<', '>' or '\"', which would end the SIP address";
  }
  return {};
}

std::string TextRefusal(std::string_view what, std::string_view text) {
  for (const char c : text)
    if (IsControl(c)) return std::string(what) + " holds a control character such as a line break";
  return {};
}

}  // namespace

std::string AccountRefusal(const SipAccountConfig& account) {
  // Every way an account arrives (AddSipAccounts, a whole or a delta
  // configuration, the stored file) passes here on its way to a user agent.
  if (account.username.empty() || account.password.empty() || account.domain.empty())
    return "it lacks a username, password or domain, which every account needs";
  if (account.port < 0 || account.port > 65535)
    return "the port " + std::to_string(account.port) + " is outside 1-65535 (0 takes the default)";
  // The limits of texts and lists that every other item of a request keeps,
  // so that the accounts' listing and the whole configuration stay within
  // what a client receives by default.
  audio_worker::SipAccount as_sent;
  account.ToProto(&as_sent);
  if (std::string problem = RequestCheck::Problem(as_sent); !problem.empty()) return problem;
  for (std::string refusal : {UriPartRefusal("the username", account.username),
                              UriPartRefusal("the domain", account.domain),
                              UriPartRefusal("the outbound proxy", account.outbound_proxy),
                              TextRefusal("the display name", account.display_name)}) {
    if (!refusal.empty()) return refusal;
  }
  return {};
}

std::string BodyLengthRefusal(const std::string_view* content_length, std::size_t body_bytes) {
  if (content_length == nullptr) return {};
  std::string_view text = *content_length;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.empty()) return "the Content-Length is empty";
  for (const char c : text)
    if (c < '0' || c > '9') return "the Content-Length is not a count of bytes";
  // The count stays at most the body's length while it is read, so however
  // many digits it has it never overflows.
  std::size_t count = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::size_t>(c - '0');
    if (count > body_bytes / 10 || count * 10 + digit > body_bytes)
      return "the Content-Length is larger than the " + std::to_string(body_bytes) + "-byte body that came with it";
    count = count * 10 + digit;
  }
  return {};
}

std::string UriRefusal(std::string_view uri) { return UriPartRefusal("the address", uri); }

std::string QuotedText(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size());
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted;
}

std::string UriUser(std::string_view username) {
  // unreserved (alphanumerics and the marks) and user-unreserved.
  constexpr std::string_view kAsIs = "-_.!~*'()&=+$,;?/";
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string user;
  user.reserve(username.size());
  for (const char c : username) {
    const auto byte = static_cast<unsigned char>(c);
    const bool alphanumeric = (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
    if (alphanumeric || kAsIs.find(c) != std::string_view::npos) {
      user.push_back(c);
    } else {
      user.push_back('%');
      user.push_back(kHex[byte >> 4]);
      user.push_back(kHex[byte & 0x0F]);
    }
  }
  return user;
}

std::string UnescapedUser(std::string_view user) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string name;
  name.reserve(user.size());
  for (std::size_t i = 0; i < user.size(); ++i) {
    if (user[i] == '%' && i + 2 < user.size() && hex(user[i + 1]) >= 0 && hex(user[i + 2]) >= 0) {
      name.push_back(static_cast<char>(hex(user[i + 1]) * 16 + hex(user[i + 2])));
      i += 2;
    } else {
      name.push_back(user[i]);
    }
  }
  return name;
}

std::string OpusRtpmapsAsStandard(std::string_view description) {
  constexpr std::string_view kRtpmap = "a=rtpmap:";
  constexpr std::string_view kStandard = "/48000/2";
  std::string out;
  out.reserve(description.size() + 16);
  while (!description.empty()) {
    const std::size_t end = description.find('\n');
    std::string_view line = description.substr(0, end);
    description = end == std::string_view::npos ? std::string_view() : description.substr(end + 1);
    const bool broken = end != std::string_view::npos;
    std::string_view ending = broken ? "\n" : "";
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      ending = broken ? "\r\n" : "\r";
    }
    // "a=rtpmap:<payload type> <encoding name>/<clock rate>[/<channels>]"
    std::size_t name = std::string_view::npos;
    if (line.substr(0, kRtpmap.size()) == kRtpmap) {
      const std::size_t blank = line.find_first_of(" \t", kRtpmap.size());
      if (blank != std::string_view::npos) name = line.find_first_not_of(" \t", blank);
    }
    const std::size_t slash = name == std::string_view::npos ? name : line.find('/', name);
    const std::string_view encoding =
        slash == std::string_view::npos ? std::string_view() : line.substr(name, slash - name);
    const bool opus = encoding.size() == 4 && (encoding[0] | 0x20) == 'o' && (encoding[1] | 0x20) == 'p' &&
                      (encoding[2] | 0x20) == 'u' && (encoding[3] | 0x20) == 's';
    if (opus) {
      out.append(line.substr(0, slash)).append(kStandard);
    } else {
      out.append(line);
    }
    out.append(ending);
  }
  return out;
}

std::string AudioProfileRefusal(std::string_view description) {
  constexpr std::string_view kAudio = "m=audio";
  constexpr std::string_view kPlain = "RTP/AVP";
  std::string other;
  while (!description.empty()) {
    const std::size_t end = description.find('\n');
    std::string_view line = description.substr(0, end);
    description = end == std::string_view::npos ? std::string_view() : description.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "m=audio <port>[/<count>] <proto> <formats>"
    if (line.substr(0, kAudio.size()) != kAudio || line.size() == kAudio.size() ||
        (line[kAudio.size()] != ' ' && line[kAudio.size()] != '\t'))
      continue;
    const std::size_t port = line.find_first_not_of(" \t", kAudio.size());
    const std::size_t proto = line.find_first_not_of(" \t", line.find_first_of(" \t", port));
    if (port == std::string_view::npos || proto == std::string_view::npos) continue;
    const std::string_view profile = line.substr(proto, line.find_first_of(" \t", proto) - proto);
    const bool plain = profile.size() == kPlain.size() &&
                       std::equal(profile.begin(), profile.end(), kPlain.begin(), [](char a, char b) {
                         return (a >= 'a' && a <= 'z' ? a - 'a' + 'A' : a) == b;
                       });
    if (plain) return {};
    // A peer's text: a profile name is short.
    constexpr std::size_t kLongest = 40;
    if (other.empty())
      other = profile.size() > kLongest ? std::string(profile.substr(0, kLongest)) + "..." : std::string(profile);
  }
  if (other.empty()) return {};
  return "is carried only over " + other + "; calls carry plain RTP (RTP/AVP), without SRTP or RTCP feedback";
}

}  // namespace orvex::sip
