#include "net/IceAddresses.h"

#include <sys/socket.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>

#include "config/HostResolution.h"
#include "config/HostResolver.h"
#include "config/HostText.h"
#include "config/IpAddr.h"
#include "config/StunUrl.h"
#include "logging/Log.h"
#include "mesh/MeshIdentity.h"
#include "common/NetworkPolicy.h"

namespace orvex {

namespace {

// How long a resolved advertised host name is used before it is looked up again.
constexpr std::chrono::seconds kNameCacheLifetime{30};
// RFC 8445 host-candidate priority of component 1 with local preference 65535.
constexpr std::int64_t kConnectedPriority = 2130706431;
// Each advertised copy of a candidate ranks one local-preference step lower.
constexpr std::int64_t kCopyPriorityStep = 65536;

struct CachedName {
  std::vector<std::string> addresses;
  std::chrono::steady_clock::time_point resolved_at;
  bool resolving = false;  // a caller is looking the name up now
};

// Told when a lookup of a cached name ends (under NameCacheMutex).
std::condition_variable& NameCacheChanged() {
  static auto* changed = new std::condition_variable();  // lives for the whole process
  return *changed;
}

std::mutex& NameCacheMutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, CachedName>& NameCache() {
  static auto* cache = new std::map<std::string, CachedName>();  // lives for the whole process
  return *cache;
}

bool IsIpv4Literal(std::string_view text) {
  auto parsed = IpAddr::parse(text);
  return parsed && parsed->isV4() && text.find(':') == std::string_view::npos;
}

bool IsIpv6Literal(std::string_view text) {
  auto parsed = IpAddr::parse(text);
  return parsed && parsed->isV6();
}

bool Ipv6Off() { return !NetworkPolicy::Instance().ipv6_enabled(); }

// What one lookup of an advertised name gave: its addresses, and whether the
// resolver had an answer for it at all by the end of the wait.
struct NameAnswer {
  std::vector<std::string> addresses;
  bool answered = true;
};

// The name's addresses through the process-wide resolver, waiting at most
// `wait`: a connection that advertises a name whose lookup stalls goes on
// without it rather than holding the panel's socket thread. A lookup still
// under way then is no answer, not a name that does not resolve.
NameAnswer ResolveName(const std::string& name, std::chrono::milliseconds wait) {
  NameAnswer answer;
  const auto waiting = [wait](const std::string& host, int family) {
    return HostResolver::Instance().Resolve(host, family, wait);
  };
  std::vector<IpAddr> found = ResolveHostAddresses(name, waiting);
  if (found.empty()) {
    // An answer that came in just after the wait counts; none yet is no answer.
    const auto known = [&answer](const std::string& host, int family) {
      std::optional<std::vector<IpAddr>> cached = HostResolver::Instance().Cached(host, family);
      if (!cached) answer.answered = false;
      return cached.value_or(std::vector<IpAddr>{});
    };
    found = ResolveHostAddresses(name, known);
  }
  for (const IpAddr& address : found) {
    const std::string text = address.toString();
    if (std::find(answer.addresses.begin(), answer.addresses.end(), text) == answer.addresses.end())
      answer.addresses.push_back(text);
  }
  return answer;
}

std::string Base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return out;
}

std::vector<std::string> SplitWhiteSpace(const std::string& line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

bool SameFamily(const std::string& a, bool ipv6) { return ipv6 ? IsIpv6Literal(a) : IsIpv4Literal(a); }

bool HasEndpoint(const std::vector<IceEndpoint>& endpoints, const std::string& address, const std::string& port) {
  return std::any_of(endpoints.begin(), endpoints.end(), [&](const IceEndpoint& e) {
    return e.address == address && std::to_string(e.port) == port;
  });
}

std::string Join(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ' ';
    out += fields[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> ResolveAdvertisedAddresses(const std::vector<std::string>& entries) {
  return ResolveAdvertisedAddresses(entries, kConnectLookupLimit);
}

std::vector<std::string> ResolveAdvertisedAddresses(const std::vector<std::string>& entries,
                                                    std::chrono::milliseconds wait) {
  std::vector<std::string> result;
  const auto add = [&](const std::string& address) {
    if (Ipv6Off() && IsIpv6Literal(address)) return;
    if (std::find(result.begin(), result.end(), address) == result.end()) result.push_back(address);
  };
  for (const std::string& entry : entries) {
    if (IsIpv4Literal(entry) || IsIpv6Literal(entry)) {
      add(entry);
      continue;
    }
    std::vector<std::string> addresses;
    bool known = false;  // a fresh answer from the cache, or skipped for this call
    {
      std::unique_lock<std::mutex> guard(NameCacheMutex());
      auto& cache = NameCache();
      const auto fresh = [&] {
        const auto found = cache.find(entry);
        return found != cache.end() && !found->second.resolving &&
               std::chrono::steady_clock::now() - found->second.resolved_at < kNameCacheLifetime;
      };
      // Another connection looking the name up now: its answer is this
      // one's too, so the name is asked for and reported once.
      const auto found = cache.find(entry);
      if (found != cache.end() && found->second.resolving) {
        NameCacheChanged().wait_for(guard, wait, [&] { return !cache.at(entry).resolving; });
        known = true;  // without an answer in time it is skipped, as its own lookup would be
      }
      if (fresh()) {
        addresses = cache.at(entry).addresses;
        known = true;
      }
      if (!known) cache[entry].resolving = true;
    }
    // Looked up without the cache's lock: a stalled name holds no other
    // connection (those asking for the same name wait at most their own bound).
    if (!known) {
      NameAnswer answer;
      try {
        answer = ResolveName(entry, wait);
      } catch (...) {
        answer.answered = false;
      }
      addresses = std::move(answer.addresses);
      {
        std::lock_guard<std::mutex> guard(NameCacheMutex());
        CachedName& cached = NameCache()[entry];
        cached.resolving = false;
        // An answer is kept; none yet is not: the next connection takes the
        // answer once it is in, rather than going without the name for the
        // cache's lifetime.
        if (answer.answered) {
          cached.addresses = addresses;
          cached.resolved_at = std::chrono::steady_clock::now();
        }
      }
      NameCacheChanged().notify_all();
      if (!answer.answered) {
        LOG_EVERY_N_SEC(WARNING, 10) << "[WebRTC] advertised address '" << entry << "' has no answer from the "
                                     << "name server within " << wait.count() << " ms; skipped for this connection";
      } else if (addresses.empty()) {
        LOG(WARNING) << "[WebRTC] advertised address '" << entry << "' does not resolve; skipped";
      }
    }
    for (const std::string& address : addresses) add(address);
  }
  return result;
}

std::vector<std::string> AdvertisedWebRtcAddresses(const WebPanelConfigData& web) {
  std::vector<std::string> entries = SplitAddressList(web.advertised_addresses);
  // The failover group's virtual IP goes first while this engine holds it: a
  // browser that reaches the group by it reaches whichever instance is
  // active. Asked afresh for each connection, so it goes once the address does.
  if (std::optional<std::string> held = MeshIdentity::Instance().HeldVirtualIp())
    entries.insert(entries.begin(), std::move(*held));
  return ResolveAdvertisedAddresses(entries);
}

std::vector<std::string> StunServers(const WebPanelConfigData& web) { return StunUrl::ListUrls(web.stun_servers); }

TurnCredentials TurnRestCredentials(std::string_view secret, std::string_view name, std::int64_t lifetime_s,
                                    std::chrono::microseconds now_since_epoch) {
  const std::int64_t expiry = (now_since_epoch.count() + lifetime_s * 1'000'000) / 1'000'000;
  TurnCredentials credentials;
  credentials.username = std::to_string(expiry) + ":" + std::string(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(credentials.username.data()), credentials.username.size(), digest,
       &digest_length);
  credentials.password = Base64(digest, digest_length);
  return credentials;
}

TurnCredentials TurnCredentialsFor(const SystemConfigTurn& turn, std::string_view name, std::int64_t lifetime_s) {
  if (turn.turn_auth_secret && !turn.turn_auth_secret->reveal().empty()) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return TurnRestCredentials(turn.turn_auth_secret->reveal(), name, lifetime_s, now);
  }
  TurnCredentials credentials;
  credentials.username = turn.turn_username.value_or(std::string());
  credentials.password = turn.turn_password ? turn.turn_password->reveal() : std::string();
  return credentials;
}

std::vector<IceServerEntry> BrowserIceServers(const WebPanelConfigData& web, const SystemConfigTurn& turn) {
  std::vector<IceServerEntry> servers;
  // An entry the browser cannot read would fail its whole peer connection:
  // the page gets only those the engine's own peer takes.
  for (const std::string& url : StunServers(web))
    if (StunUrl::Parse(url)) servers.push_back({url, {}, {}});
  if (!turn.turn_server_address || turn.turn_server_address->empty()) return servers;
  constexpr std::int64_t kBrowserCredentialLifetime = 86400;  // one day
  const TurnCredentials credentials = TurnCredentialsFor(turn, "orvex", kBrowserCredentialLifetime);
  const std::string hp = formatHostPort(*turn.turn_server_address, turn.turn_server_port);
  servers.push_back({"turn:" + hp + "?transport=udp", credentials.username, credentials.password});
  servers.push_back({"turn:" + hp + "?transport=tcp", credentials.username, credentials.password});
  if (turn.turn_tls_port) {
    servers.push_back({"turns:" + formatHostPort(*turn.turn_server_address, *turn.turn_tls_port) + "?transport=tcp",
                       credentials.username, credentials.password});
  }
  return servers;
}

std::optional<std::string> ConnectedIceAddress(std::string_view input) {
  std::string text(input);
  if (text.size() >= 3 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.size() > 7) {
    std::string prefix = text.substr(0, 7);
    std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::tolower(c); });
    if (prefix == "::ffff:" && IsIpv4Literal(text.substr(7))) text = text.substr(7);
  }
  if (IsIpv4Literal(text)) {
    const auto v4 = IpAddr::parse(text)->bytes();
    if (v4[0] == 0 || v4[0] == 127 || (v4[0] == 169 && v4[1] == 254)) return std::nullopt;
    return text;
  }
  if (IsIpv6Literal(text)) {
    const auto address = *IpAddr::parse(text);
    const auto& b = address.bytes();
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return std::nullopt;
    if (address.isUnspecified() || address.isLoopback()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

std::vector<IceEndpoint> ConnectedEndpoints(std::string_view browser_address, std::optional<std::uint16_t> browser_port,
                                            std::string_view local_address, std::uint16_t webrtc_port) {
  std::vector<IceEndpoint> endpoints;
  const auto add = [&](const std::string& address, std::uint16_t port) {
    if (Ipv6Off() && IsIpv6Literal(address)) return;
    IceEndpoint endpoint{address, port};
    if (std::find(endpoints.begin(), endpoints.end(), endpoint) == endpoints.end()) endpoints.push_back(endpoint);
  };
  if (auto a = ConnectedIceAddress(browser_address)) {
    add(*a, webrtc_port);
    if (browser_port) add(*a, *browser_port);
  }
  if (auto b = ConnectedIceAddress(local_address)) add(*b, webrtc_port);
  return endpoints;
}

std::vector<std::string> ConnectedCandidates(const std::vector<IceEndpoint>& endpoints) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const std::int64_t priority = kConnectedPriority - 256 * static_cast<std::int64_t>(i);
    lines.push_back("a=candidate:connected" + std::to_string(i + 1) + " 1 UDP " + std::to_string(priority) + " " +
                    endpoints[i].address + " " + std::to_string(endpoints[i].port) + " typ host");
  }
  return lines;
}

std::vector<std::string> ExpandCandidate(const std::string& line, const std::vector<std::string>& advertised,
                                         bool keep_local, const std::vector<IceEndpoint>& connected) {
  std::vector<std::string> fields = SplitWhiteSpace(line);
  if (fields.size() >= 5 && Ipv6Off() && IsIpv6Literal(fields[4])) return {};
  if (fields.size() < 8 || fields[6] != "typ" || fields[7] != "host") return {line};
  std::string transport = fields[2];
  std::transform(transport.begin(), transport.end(), transport.begin(), [](unsigned char c) { return std::toupper(c); });
  const bool ipv6 = IsIpv6Literal(fields[4]);
  if (transport != "UDP" || (!ipv6 && !IsIpv4Literal(fields[4]))) return {line};
  std::int64_t priority = 0;
  {
    const std::string& text = fields[3];
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }))
      return {line};
    try {
      priority = static_cast<std::int64_t>(std::stoull(text));
    } catch (...) {
      return {line};
    }
  }
  const bool covered = HasEndpoint(connected, fields[4], fields[5]);
  std::vector<std::string> out;
  bool own_emitted = false;
  if (!covered && keep_local) {
    out.push_back(line);
    own_emitted = true;
  }
  int n = 0;
  for (const std::string& address : advertised) {
    if (!SameFamily(address, ipv6)) continue;
    if (HasEndpoint(connected, address, fields[5])) continue;
    if (address != fields[4]) {
      ++n;
      std::vector<std::string> copy = fields;
      copy[0] = fields[0] + "a" + std::to_string(n);
      const std::int64_t lowered = priority - n * kCopyPriorityStep;
      copy[3] = std::to_string(lowered > 0 ? lowered : 1);
      copy[4] = address;
      out.push_back(Join(copy));
    } else if (!own_emitted && !covered) {
      out.push_back(line);
      own_emitted = true;
    }
  }
  if (out.empty()) {
    const bool family_known =
        std::any_of(connected.begin(), connected.end(), [&](const IceEndpoint& e) { return SameFamily(e.address, ipv6); }) ||
        std::any_of(advertised.begin(), advertised.end(), [&](const std::string& a) { return SameFamily(a, ipv6); });
    if (!family_known) return {line};
  }
  return out;
}

std::string ExpandSdpCandidates(const std::string& sdp, const std::vector<std::string>& advertised, bool keep_local,
                                const std::vector<IceEndpoint>& connected) {
  if (advertised.empty() && connected.empty() && !Ipv6Off()) return sdp;
  std::string out;
  out.reserve(sdp.size() * 2);
  std::size_t start = 0;
  while (start < sdp.size()) {
    const std::size_t newline = sdp.find('\n', start);
    std::string line;
    std::string ending;
    if (newline == std::string::npos) {
      line = sdp.substr(start);
      start = sdp.size();
    } else {
      line = sdp.substr(start, newline - start);
      ending = "\n";
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
        ending = "\r\n";
      }
      start = newline + 1;
    }
    const std::string style = ending.empty() ? (sdp.find("\r\n") != std::string::npos ? "\r\n" : "\n") : ending;
    if (line.starts_with("a=candidate:")) {
      const std::vector<std::string> lines = ExpandCandidate(line, advertised, keep_local, connected);
      for (std::size_t i = 0; i < lines.size(); ++i) out += lines[i] + (i + 1 < lines.size() ? style : ending);
      continue;
    }
    if (!keep_local && line.starts_with("c=IN ")) {
      const bool ipv6 = line.compare(5, 3, "IP6") == 0;
      std::optional<std::string> address;
      for (const IceEndpoint& e : connected)
        if (!address && SameFamily(e.address, ipv6)) address = e.address;
      for (const std::string& a : advertised)
        if (!address && SameFamily(a, ipv6)) address = a;
      if (address && line.size() >= 9) {
        out += line.substr(0, 9) + *address + ending;
        continue;
      }
    }
    out += line + ending;
  }
  return out;
}

}  // namespace orvex
