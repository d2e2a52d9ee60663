/*
 * Browses multicast DNS for a Query API and reads its collections over HTTP. The listen thread
 * sends the query and hands what it receives to HandleDatagram, which turns an SRV record, with
 * its address and TXT records, into the base URL. That URL, guarded by mutex_, links the two
 * halves: the readers copy it and make their HTTP calls without the lock, so a slow answer does
 * not hold up the listen thread. The condition variable on the same mutex wakes FindQueryApi when
 * the URL is set or the client stops.
 */
#include "nmos/NmosQueryClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "common/NetworkPolicy.h"
#include "common/PercentEncoding.h"
#include "config/HostText.h"
#include "config/IpAddr.h"
#include "logging/Log.h"
#include "net/DnsMessage.h"
#include "net/MdnsUnicastShare.h"
#include "net/OnLinkSources.h"
#include "nmos/NmosHttpClient.h"
#include "nmos/NmosMdnsDiscovery.h"

namespace nmos {

namespace {

constexpr const char* kQueryService = "_nmos-query._tcp.local";
constexpr const char* kQueryOwner = "_nmos-query";
constexpr int kQueryNameSteps = 128;
constexpr std::size_t kQueryHeaderBytes = 12;
constexpr auto kQueryInterval = std::chrono::seconds(15);

std::string Ipv4Text(const std::uint8_t* bytes) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, bytes, text, sizeof text);
  return text;
}

// An empty body gives null and malformed text a discarded value, without an exception; neither is
// an array or an object, so the callers' type checks catch both.
nlohmann::json Parsed(const std::string& body) {
  if (body.empty()) return nullptr;
  return nlohmann::json::parse(body, nullptr, false);
}

// The URL of the Link header's entry of that relation ("<url>; rel="prev"").
std::string LinkOf(const std::string& header, const std::string& relation) {
  // Each entry's parameters run from its ">" to the next "<". In <u1>; rel="next", <u2>;
  // rel="prev" a search for "prev" passes over u1 and returns u2; with no match the result is
  // empty.
  for (std::size_t at = header.find('<'); at != std::string::npos; at = header.find('<', at + 1)) {
    const std::size_t close = header.find('>', at);
    if (close == std::string::npos) break;
    const std::size_t next = header.find('<', close);
    const std::string parameters =
        header.substr(close + 1, next == std::string::npos ? std::string::npos : next - close - 1);
    if (parameters.find("rel=\"" + relation + "\"") != std::string::npos ||
        parameters.find("rel=" + relation) != std::string::npos)
      return header.substr(at + 1, close - at - 1);
  }
  return {};
}

}  // namespace

NmosQueryClient::NmosQueryClient() = default;

// A std::thread destroyed while joinable ends the process, so the thread is joined here at the
// latest; a second Stop finds nothing left to do.
NmosQueryClient::~NmosQueryClient() { Stop(); }

void NmosQueryClient::Start(const std::string& interface_address) {
  interface_address_ = interface_address;
  stop_.store(false);
  // Without a socket no thread is started, but a URL given by SetQueryBaseUrl can still be read
  // from.
  if (!OpenSocket()) return;
  listen_thread_ = std::thread([this] { ListenThread(stop_); });
  LOG(INFO) << "NMOS query discovery started on " << interface_address_ << " (looking for " << kQueryService << ")";
}

void NmosQueryClient::Stop() {
  {
    // Set under the mutex although it is atomic: otherwise FindQueryApi could test it, miss the
    // notification that follows and sleep on until its limit.
    std::lock_guard hold(mutex_);
    stop_.store(true);
  }
  found_.notify_all();
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
  // The join comes before the close, so that the thread never uses a descriptor that is closed or
  // already given to something else.
  if (listen_thread_.joinable()) listen_thread_.join();
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

bool NmosQueryClient::OpenSocket() {
  socket_ = OpenMdnsSocket(interface_address_);
  if (socket_ == kMdnsNoSocket) LOG(ERROR) << "NMOS query mDNS socket creation failed";
  if (socket_ == kMdnsNotBound) LOG(ERROR) << "NMOS query mDNS bind to 5353 failed";
  if (socket_ >= 0) return true;
  // The error codes are folded into -1, so that the rest of the class need only test for a
  // negative socket.
  socket_ = -1;
  return false;
}

std::vector<std::uint8_t> NmosQueryClient::BuildQuery() {
  std::vector<std::uint8_t> query;
  // The six header words are id, flags and the four section counts, with one question. 12 bytes of
  // header, 24 of encoded name and 4 of type and class make the 40.
  for (const std::uint16_t word : {0, 0, 1, 0, 0, 0}) orvex::dns::push_u16(query, word);
  orvex::dns::append_domain(query, kQueryService);
  orvex::dns::push_u16(query, orvex::dns::kTypePtr);
  orvex::dns::push_u16(query, orvex::dns::kClassIn);
  return query;
}

bool NmosQueryClient::QueryDue(Clock::time_point last, Clock::time_point now) { return now - last > kQueryInterval; }

void NmosQueryClient::ListenThread(const std::atomic<bool>& stop) {
  const std::vector<std::uint8_t> query = BuildQuery();
  std::vector<std::uint8_t> buffer(orvex::dns::kMaxMdnsMessage);
  // 60 s back is more than the query interval, so the first turn of the loop sends at once.
  auto last_query = Clock::now() - std::chrono::seconds(60);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kMdnsPort);
  inet_pton(AF_INET, kMdnsGroup, &group.sin_addr);
  // A host off the link a datagram came in on is not heard (RFC 6762 11):
  // from afar anyone could name the Query API whose devices this controller
  // then connects, as the node's registry browse does not hear one either.
  const int one = 1;
  (void)::setsockopt(socket_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  OnLinkSources on_link;
  // What the process's other sockets on the port got sent to this host's
  // own address (a Query API's responder answering unicast).
  MdnsUnicastShare share(AF_INET);
  while (!stop.load()) {
    if ((QueryDue(last_query, Clock::now()) || query_now_.exchange(false)) && socket_ >= 0) {
      ::sendto(socket_, query.data(), query.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&group), sizeof group);
      last_query = Clock::now();
    }
    sockaddr_in from{};
    const long n = on_link.ReceiveOnLinkIpv4(socket_, buffer.data(), buffer.size(), from, &share);
    // Taken before n is looked at, so that passed datagrams are handled even on a turn where this
    // socket itself received nothing. They go through the same on-link test here.
    for (const MdnsUnicastShare::Datagram& passed : share.Take()) {
      if (passed.from.ss_family != AF_INET || !on_link.OnLink(passed.from, passed.arrived_on)) continue;
      const auto& sender = reinterpret_cast<const sockaddr_in&>(passed.from);
      HandleDatagram(passed.bytes.data(), passed.bytes.size(),
                     Ipv4Text(reinterpret_cast<const std::uint8_t*>(&sender.sin_addr.s_addr)));
    }
    // The cast keeps the comparison signed: a negative n, compared with an unsigned size, would
    // turn into a huge number and pass.
    if (n < static_cast<long>(kQueryHeaderBytes)) continue;
    HandleDatagram(buffer.data(), static_cast<std::size_t>(n),
                   Ipv4Text(reinterpret_cast<const std::uint8_t*>(&from.sin_addr.s_addr)));
  }
}

void NmosQueryClient::HandleDatagram(const std::uint8_t* data, std::size_t length, const std::string& source) {
  using namespace orvex::dns;
  if (length < kQueryHeaderBytes) return;
  const unsigned questions = read_u16(data, 4);
  // Answer, authority and additional records are walked as one list, since a responder may put the
  // SRV, TXT and address records in different sections.
  const unsigned records = read_u16(data, 6) + read_u16(data, 8) + read_u16(data, 10);
  // The protocol of each instance whose TXT record this datagram carries.
  std::map<std::string, std::string> said;
  std::uint16_t port = 0;
  std::string target;
  std::string owner_of_srv;
  std::string owner_of_goodbye;
  bool have_srv = false;
  // A record of TTL 0 is a goodbye (RFC 6762, 10.1): the Query API it names
  // is going away, so it is never taken as one to use; when it is the one
  // in use, no Query API is known any more.
  std::uint16_t goodbye_port = 0;
  std::string goodbye_target;
  std::vector<std::pair<std::string, std::string>> ipv4;
  std::vector<std::pair<std::string, std::string>> ipv6;

  std::size_t at = kQueryHeaderBytes;
  // Once a question's name cannot be read, the start of the records is unknown, so none of them is
  // looked at.
  bool intact = true;
  for (unsigned q = 0; q < questions && intact && at < length; ++q) {
    const ReadName name = read_name(data, length, at, kQueryNameSteps);
    if (!name.complete) intact = false;
    // Skips the question's type and class, 2 bytes each.
    at = name.end + 4;
  }
  for (unsigned r = 0; r < records && intact && at < length; ++r) {
    const ReadName owner = read_name(data, length, at, kQueryNameSteps);
    // Ten fixed bytes follow the owner name: type 2, class 2, TTL 4 and data length 2. A record
    // that does not fit ends the walk, but what was read before it is still used.
    if (!owner.complete || owner.end + 10 > length) break;
    const std::uint16_t type = read_u16(data, owner.end);
    // The TTL is 32 bits, read as two halves: 120 gives 0 and 120 and is no goodbye; only 0 and 0
    // is.
    const bool goodbye = read_u16(data, owner.end + 4) == 0 && read_u16(data, owner.end + 6) == 0;
    const std::size_t rdlength = read_u16(data, owner.end + 8);
    const std::size_t rdata = owner.end + 10;
    if (rdata + rdlength > length) break;
    // Moved on before the record is examined, so that a "continue" below goes to the next record.
    at = rdata + rdlength;
    const bool ours = owner.name.find(kQueryOwner) != std::string::npos;
    // SRV data is priority, weight and port, 2 bytes each, then the target name: hence the port at
    // offset 4 and the name at 6. With several usable SRV records the last one counts.
    if (type == kTypeSrv && ours && rdlength >= 6) {
      const ReadName name = read_name(data, length, rdata + 6, kQueryNameSteps);
      if (!name.complete) continue;
      if (goodbye) {
        goodbye_port = read_u16(data, rdata + 4);
        goodbye_target = name.name;
        owner_of_goodbye = owner.name;
        continue;
      }
      port = read_u16(data, rdata + 4);
      target = name.name;
      owner_of_srv = owner.name;
      have_srv = true;
    } else if (type == kTypeTxt && ours && rdlength > 0) {
      // A TXT record without "api_proto" says http.
      std::string& scheme = said[owner.name];
      scheme = "http";
      for (std::size_t p = rdata; p < rdata + rdlength;) {
        // Each TXT string is preceded by its length byte: "api_proto=https" has 15 bytes, so p
        // advances by 16. A string reaching past the record's end stops the scan.
        const std::size_t size = data[p];
        if (p + 1 + size > rdata + rdlength) break;
        const std::string entry(reinterpret_cast<const char*>(data + p + 1), size);
        const std::size_t equals = entry.find('=');
        if (equals != std::string::npos && entry.substr(0, equals) == "api_proto") scheme = entry.substr(equals + 1);
        p += 1 + size;
      }
    } else if (type == kTypeA && rdlength >= 4) {
      // Kept whatever the owner, as the SRV record that names this host may come later in the
      // datagram; url_of matches them afterwards.
      ipv4.emplace_back(owner.name, Ipv4Text(data + rdata));
    } else if (type == kTypeAaaa && rdlength >= 16 && orvex::NetworkPolicy::Instance().ipv6_enabled()) {
      std::array<std::uint8_t, 16> bytes{};
      std::copy(data + rdata, data + rdata + 16, bytes.begin());
      const orvex::IpAddr address = orvex::IpAddr::fromIpv6Bytes(bytes, 0);
      // A link-local address can be reached only together with an interface, which the record does
      // not carry, so it is left out.
      if (!address.isLinkLocal()) ipv6.emplace_back(owner.name, address.toString());
    }
  }
  // Of the instance an SRV record names: what this datagram says, else what
  // its last TXT record said, else http.
  const auto scheme_of = [&](const std::string& owner) {
    if (const auto found = said.find(owner); found != said.end()) return found->second;
    if (const auto found = schemes_.find(owner); found != schemes_.end()) return found->second;
    return std::string("http");
  };
  for (const auto& [owner, scheme] : said) {
    // Only a new instance makes room, by dropping the first in name order; an instance already
    // remembered is just overwritten. This bounds what a stream of invented names can fill.
    if (!schemes_.contains(owner) && schemes_.size() >= kMaxRememberedSchemes) schemes_.erase(schemes_.begin());
    schemes_[owner] = scheme;
  }
  // The URL of an SRV record's owner, target and port: the address this
  // datagram gives the target, else the datagram's source.
  const auto url_of = [&](const std::string& owner, const std::string& srv_target, std::uint16_t srv_port) {
    std::string host = source;
    const auto named = [&srv_target](const auto& entry) { return entry.first == srv_target; };
    if (const auto found = std::find_if(ipv4.begin(), ipv4.end(), named); found != ipv4.end()) {
      host = found->second;
    } else if (const auto found6 = std::find_if(ipv6.begin(), ipv6.end(), named); found6 != ipv6.end()) {
      host = found6->second;
    }
    return scheme_of(owner) + "://" + orvex::formatHostPort(host, srv_port);
  };
  // A usable SRV record takes precedence over a goodbye in the same datagram. Port 0 counts as no
  // SRV record.
  if (!have_srv || port == 0) {
    if (goodbye_port == 0) return;
    const std::string leaving = url_of(owner_of_goodbye, goodbye_target, goodbye_port);
    std::lock_guard hold(mutex_);
    // The goodbye is rebuilt into a URL the same way as an announcement, so only the one in use
    // matches; another instance leaving changes nothing.
    if (leaving != base_url_) return;
    base_url_.clear();
    LOG(INFO) << "NMOS Query API " << leaving << " said goodbye via mDNS; no Query API is known now";
    return;
  }
  // A Query API is reached over HTTP or HTTPS only: one announced with
  // another protocol is none this client can use, and it does not displace
  // the one in use.
  const std::string scheme = scheme_of(owner_of_srv);
  if (scheme != "http" && scheme != "https") return;
  const std::string url = url_of(owner_of_srv, target, port);
  std::lock_guard hold(mutex_);
  // Responders repeat their announcements; the same URL again is neither logged nor signalled. A
  // different one replaces the URL in use, also one set by SetQueryBaseUrl.
  if (url == base_url_) return;
  base_url_ = url;
  LOG(INFO) << "NMOS Query API discovered via mDNS: " << url;
  found_.notify_all();
}

bool NmosQueryClient::FindQueryApi(std::chrono::milliseconds limit) {
  query_now_.store(true);
  std::unique_lock hold(mutex_);
  // The wait also ends on stop, hence the second test of the URL: true means only that one is
  // known. A URL already known returns without waiting.
  return found_.wait_for(hold, limit, [this] { return !base_url_.empty() || stop_.load(); }) && !base_url_.empty();
}

bool NmosQueryClient::HasQueryApi() const {
  std::lock_guard hold(mutex_);
  return !base_url_.empty();
}

std::string NmosQueryClient::QueryBaseUrl() const {
  std::lock_guard hold(mutex_);
  return base_url_;
}

void NmosQueryClient::SetQueryBaseUrl(const std::string& url) {
  {
    std::lock_guard hold(mutex_);
    base_url_ = url;
  }
  found_.notify_all();
}

std::string NmosQueryClient::GetRaw(const std::string& path) const {
  const std::string base = QueryBaseUrl();
  if (base.empty()) return {};
  const HttpAnswer answer = HttpCall("GET", base, path);
  if (!answer.responded) {
    LOG(WARNING) << "NMOS Query GET " << path << " no response from " << base;
    return {};
  }
  if (answer.status < 200 || answer.status > 299) {
    LOG(WARNING) << "NMOS Query GET " << path << " status " << answer.status;
    return {};
  }
  return answer.body;
}

nlohmann::json NmosQueryClient::GetArray(const std::string& collection, bool* complete) const {
  bool whole = false;
  const std::string base = QueryBaseUrl();
  // A Query API answers the newest page first; older ones are behind "prev".
  nlohmann::json all = nlohmann::json::array();
  std::set<std::string> seen;
  std::string page_base = base;
  std::string path = "/x-nmos/query/" + api_version_ + "/" + collection;
  std::size_t read_bytes = 0;
  for (int page = 0; !base.empty() && page < kMaxPages && !stop_.load(); ++page) {
    HttpLimits limits;
    // Each page gets what the earlier ones left: after 5 MiB read, the next may hold 11 of the 16
    // MiB.
    limits.body_bytes = kCollectionBytes - read_bytes;
    const HttpAnswer answer = HttpCall("GET", page_base, path, "", "", limits);
    if (!answer.responded || answer.status < 200 || answer.status > 299) {
      if (!answer.responded) LOG(WARNING) << "NMOS Query GET " << path << " no response from " << page_base;
      else LOG(WARNING) << "NMOS Query GET " << path << " status " << answer.status;
      if (!answer.responded && page > 0)
        LOG(WARNING) << "NMOS Query GET of the " << collection << " ended after " << page << " pages ("
                     << read_bytes << " bytes read; the pages of a collection may hold " << kCollectionBytes
                     << " bytes in all)";
      break;
    }
    read_bytes += answer.body.size();
    const nlohmann::json parsed = Parsed(answer.body);
    if (!parsed.is_array()) break;
    // An empty page ends the collection.
    whole = parsed.empty();
    if (whole) break;
    const std::size_t before = all.size();
    for (const nlohmann::json& resource : parsed) {
      const auto id = resource.is_object() ? resource.find("id") : resource.end();
      // Pages can overlap when resources change during the walk, so an id already seen is skipped.
      // An entry without a text id cannot be compared and is kept.
      if (id != resource.end() && id->is_string() && !seen.insert(id->get<std::string>()).second) continue;
      all.push_back(resource);
    }
    // A cursor that leads back to what was read ends the walk, as does the
    // last page (no cursor to an older one).
    whole = all.size() == before;
    if (whole) break;
    const std::string previous = LinkOf(answer.link, "prev");
    whole = previous.empty();
    // The cursor is a full URL, so both base and path of the next request come from it. One that
    // cannot be split ends the walk with whole still false.
    if (whole || !SplitUrl(previous, page_base, path)) break;
  }
  if (complete != nullptr) *complete = whole;
  return all;
}

nlohmann::json NmosQueryClient::GetResource(const std::string& collection, const std::string& id) const {
  nlohmann::json parsed = Parsed(GetRaw("/x-nmos/query/" + api_version_ + "/" + collection + "/" + PathSegment(id)));
  // A failed request, malformed text and an answer that is no object all give an empty object.
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

std::map<std::string, std::string> NmosQueryClient::BuildConnectionHrefMap() const {
  std::map<std::string, std::string> hrefs;
  for (const nlohmann::json& device : GetDevices()) {
    if (!device.is_object()) continue;
    const auto id = device.find("id");
    const auto controls = device.find("controls");
    if (id == device.end() || !id->is_string() || id->get<std::string>().empty() || controls == device.end() ||
        !controls->is_array())
      continue;
    for (const nlohmann::json& control : *controls) {
      if (!control.is_object()) continue;
      const auto href = control.find("href");
      const auto type = control.find("type");
      // Matched by prefix, so a type with a version behind it, such as
      // "urn:x-nmos:control:sr-ctrl/v1.1", counts too. A device without such a control has no
      // entry in the map.
      if (href == control.end() || !href->is_string() || href->get<std::string>().empty() || type == control.end() ||
          !type->is_string() || !type->get<std::string>().starts_with("urn:x-nmos:control:sr-ctrl"))
        continue;
      hrefs[id->get<std::string>()] = href->get<std::string>();
      break;
    }
  }
  return hrefs;
}

bool NmosQueryClient::SplitUrl(const std::string& url, std::string& base, std::string& path) {
  if (url.size() < 3) return false;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const std::size_t slash = url.find('/', scheme + 3);
  if (slash == std::string::npos) {
    base = url;
    path = "/";
  } else {
    base = url.substr(0, slash);
    path = url.substr(slash);
  }
  return true;
}

std::string NmosQueryClient::PathSegment(const std::string& id) {
  // "." is written too, so that no id is a ".." segment.
  return orvex::PercentEncoding::Encode(id, "-_~");
}

}  // namespace nmos
