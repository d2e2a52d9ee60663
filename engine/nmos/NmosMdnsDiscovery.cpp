/*
 * Runs the node's multicast DNS on one socket with two threads. Once a second the announce thread
 * looks for changed resources and a changed mode, and every fifteenth pass it sends the registry
 * query and a fresh announcement. The listen thread hands each datagram first to AnswerQuery, then
 * to HandleDatagram, which collects records per instance until a registry is complete and
 * suitable. ReportRegistries then passes the sorted list on and sets registry_known_, by which
 * both threads judge the mode. The instance, address and registry maps have no lock and are
 * changed within HandleDatagram alone, while the advertisement and the counters have a mutex each.
 * Configuration and callbacks must be in place before the threads start.
 */
#include "nmos/NmosMdnsDiscovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "common/NetworkPolicy.h"
#include "common/SenderShare.h"
#include "config/HostText.h"
#include "config/IpAddr.h"
#include "logging/Log.h"
#include "net/DnsMessage.h"
#include "net/MdnsUnicastShare.h"
#include "net/Ipv6Socket.h"
#include "net/OnLinkSources.h"

namespace nmos {

namespace {

constexpr const char* kRegisterService = "_nmos-register._tcp.local";
// The type registries of IS-04 before v1.3 advertise.
constexpr const char* kRegistrationService = "_nmos-registration._tcp.local";
constexpr int kNameSteps = 128;
// Six 16-bit words: the ID at byte 0, flags at 2, and the counts of questions, answers, authority
// and additional records at 4, 6, 8 and 10.
constexpr std::size_t kHeaderBytes = 12;
// Between two rounds of query and announcement, in steps of one second.
constexpr int kAnnounceSeconds = static_cast<int>(NmosMdnsDiscovery::kQueryInterval.count());
constexpr int kDefaultPriority = 100;

// The leading dot demands an instance label before the type, so a record owned by the bare service
// name does not count as a registry instance.
bool IsRegistrationOwner(const std::string& name) {
  return name.find("._nmos-register._tcp") != std::string::npos ||
         name.find("._nmos-registration._tcp") != std::string::npos;
}

// Reads network byte order: 00 00 00 78 gives 120. The caller must have made sure that four bytes
// lie from at onwards.
std::uint32_t ReadU32(const std::uint8_t* data, std::size_t at) {
  return static_cast<std::uint32_t>(data[at]) << 24 | static_cast<std::uint32_t>(data[at + 1]) << 16 |
         static_cast<std::uint32_t>(data[at + 2]) << 8 | data[at + 3];
}

// std::stoi's reading: leading blanks, a sign, trailing text; 100 otherwise.
int PriorityOf(const std::map<std::string, std::string>& txt) {
  const auto found = txt.find("pri");
  if (found == txt.end()) return kDefaultPriority;
  try {
    return std::stoi(found->second);
  } catch (...) {
    // Text without a number ("high") and a number beyond int both make std::stoi throw, so an odd
    // entry costs a registry its rank but not its place in the list.
    return kDefaultPriority;
  }
}

// The fallback stands for a missing key only. An entry such as "api_proto=" is present with an
// empty value, and that empty value is returned.
std::string ValueOr(const std::map<std::string, std::string>& txt, const char* key, const char* fallback) {
  const auto found = txt.find(key);
  return found == txt.end() ? fallback : found->second;
}

// Changes ASCII letters alone, whatever the locale, as DNS compares names; the bytes of UTF-8 text
// in an instance name stay as they are.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

// inet_ntop reads network order, hence the htonl; the highest byte of host_order becomes the first
// number of the text.
std::string Ipv4Text(std::uint32_t host_order) {
  in_addr address{htonl(host_order)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

}  // namespace

// Destroying a joinable std::thread ends the process, so the threads are joined here at the
// latest. After an earlier Stop this finds no thread, no socket and no advertisement, and does
// nothing more.
NmosMdnsDiscovery::~NmosMdnsDiscovery() { Stop(); }

// The members are written without a lock although both threads read them, so this must not run
// while the threads do.
void NmosMdnsDiscovery::Configure(const std::string& interface_address, const std::string& instance_name,
                                  const std::string& host_name, std::uint16_t port, const std::string& api_proto,
                                  bool api_auth, std::uint32_t ttl, Callback callback) {
  interface_address_ = interface_address;
  instance_name_ = instance_name.empty() ? "OrvexCore" : instance_name;
  host_name_ = host_name.empty() ? "orvexcore.local" : host_name;
  port_ = port;
  api_proto_ = api_proto.empty() ? "http" : api_proto;
  api_auth_ = api_auth;
  ttl_ = ttl;
  callback_ = std::move(callback);
}

// A running object has to be stopped before it is started again, as assigning to a joinable
// std::thread ends the process.
void NmosMdnsDiscovery::Start(const std::string& interface_address, const std::string& instance_name,
                              const std::string& host_name, std::uint16_t port, const std::string& api_proto,
                              bool api_auth, std::uint32_t ttl, Callback callback) {
  Configure(interface_address, instance_name, host_name, port, api_proto, api_auth, ttl, std::move(callback));
  // Cleared before the threads exist; left set by an earlier Stop, it would end both loops at
  // their first check.
  stop_.store(false);
  // Without a socket no thread starts and the log alone tells of it; a later Stop then has nothing
  // to join or close.
  if (!OpenSocket()) return;
  listen_thread_ = std::thread([this] { ListenThread(); });
  announce_thread_ = std::thread([this] { AnnounceThread(); });
  LOG(INFO) << "NMOS mDNS discovery started on " << interface_address_ << " (advertising " << kNodeServiceType << ":"
            << port_ << ")";
}

void NmosMdnsDiscovery::Stop() {
  stop_.store(true);
  // Shut down for reading only, which ends a waiting receive at once: the
  // socket still sends the goodbye once neither thread can announce again.
  if (socket_ >= 0) ::shutdown(socket_, SHUT_RD);
  // Both joins come before the goodbye, since a thread still running could announce the node again
  // after it. The announce thread may be in its one-second sleep, so Stop can take about that
  // long.
  if (listen_thread_.joinable()) listen_thread_.join();
  if (announce_thread_.joinable()) announce_thread_.join();
  // The exchange lets the goodbye go once, and not at all when the node was in registered mode and
  // had already withdrawn.
  if (socket_ >= 0 && advertising_.exchange(false)) {
    // A node that is gone is no longer listed by peer-to-peer browsers for
    // up to the TTL.
    SendToGroup(BuildAnnouncement(0, 0, {}));
    LOG(INFO) << "NMOS node stopping; its mDNS advertisement is withdrawn";
  }
  // Closed last: the threads use socket_ without a lock, and a descriptor closed under them could
  // be handed out again for something else.
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

int OpenMdnsSocket(const std::string& interface_address) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kMdnsNoSocket;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // Bound to every address, it hears the group only on the interface it joins
  // it on, not where another process of the host (avahi, a second core) did.
  std::string error;
  if (!orvex::BindAny(fd, AF_INET, kMdnsPort, error)) {
    ::close(fd);
    return kMdnsNotBound;
  }
  in_addr interface{};
  // INADDR_ANY leaves the choice of interface to the system, both for the membership and for
  // outgoing group messages.
  if (inet_pton(AF_INET, interface_address.c_str(), &interface) != 1) interface.s_addr = htonl(INADDR_ANY);
  ip_mreq membership{};
  inet_pton(AF_INET, kMdnsGroup, &membership.imr_multiaddr);
  membership.imr_interface = interface;
  ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
  // IP_MULTICAST_TTL governs what goes to the group and IP_TTL the legacy replies sent straight to
  // a querier, so both are set.
  const unsigned char hops = orvex::dns::kMdnsIpTtl;
  const int unicast_hops = orvex::dns::kMdnsIpTtl;
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops);
  ::setsockopt(fd, IPPROTO_IP, IP_TTL, &unicast_hops, sizeof unicast_hops);
  // A receive that hears nothing returns after a second, so that the listen loop gets to look at
  // stop_ on a quiet link.
  timeval timeout{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

bool NmosMdnsDiscovery::OpenSocket() {
  socket_ = OpenMdnsSocket(interface_address_);
  if (socket_ == kMdnsNoSocket) LOG(ERROR) << "NMOS mDNS socket creation failed";
  if (socket_ == kMdnsNotBound) LOG(ERROR) << "NMOS mDNS bind to 5353 failed (is another resolver blocking SO_REUSEPORT?)";
  if (socket_ >= 0) return true;
  // The bind failure's -2 becomes -1 too, the one value that stands for "no socket" in the class
  // once the cause is logged.
  socket_ = -1;
  return false;
}

// The header's third word announces the single question. Only the v1.3 service type is asked for,
// while HandleDatagram accepts PTR answers for the older type as well.
std::vector<std::uint8_t> NmosMdnsDiscovery::BuildQuery() {
  std::vector<std::uint8_t> query;
  for (const std::uint16_t word : {0, 0, 1, 0, 0, 0}) orvex::dns::push_u16(query, word);
  orvex::dns::append_domain(query, kRegisterService);
  orvex::dns::push_u16(query, orvex::dns::kTypePtr);
  orvex::dns::push_u16(query, orvex::dns::kClassIn);
  return query;
}

// Writes PTR, SRV, TXT and the service-type PTR as the four answers, and the host's A record as an
// additional one. A name already written is referred to by a compression pointer, 0xC000 with its
// offset in the message, so offsets are taken as the names are written and nothing may be inserted
// before them later.
std::vector<std::uint8_t> NmosMdnsDiscovery::BuildAnnouncement(std::uint32_t ttl, std::uint16_t id,
                                                                const std::vector<std::uint8_t>& question) const {
  using namespace orvex::dns;
  // A goodbye withdraws the node's service, not the host's address: the
  // host keeps it, and the engine's own responder announces it under the
  // same host name (caches would drop it from the link at every change to
  // registered mode).
  const bool goodbye = ttl == 0 && question.empty();
  std::vector<std::uint8_t> m;
  // The counts must match the records written below: a record added or left out there needs its
  // count changed here, as the A record's is for a goodbye.
  for (const std::uint16_t word : {id, kFlagsResponse, static_cast<std::uint16_t>(question.empty() ? 0 : 1),
                                   std::uint16_t{4}, std::uint16_t{0}, static_cast<std::uint16_t>(goodbye ? 0 : 1)})
    push_u16(m, word);
  // The question goes in before any offset is taken, so the pointers below are right with and
  // without it.
  m.insert(m.end(), question.begin(), question.end());
  // Where each record's RDLENGTH lies: used to fill in a length once the data behind it is
  // written, and at the end to find each record's class word.
  std::vector<std::size_t> rdlengths;
  // Without a question this is 12, just behind the header, and the pointer to the service name is
  // 0xC00C.
  const std::size_t service_at = m.size();
  append_domain(m, kNodeServiceType);
  rdlengths.push_back(write_rr_header(m, kTypePtr, ttl, 0));
  const std::size_t instance_at = m.size();
  append_label(m, instance_name_.data(), instance_name_.size());
  push_u16(m, static_cast<std::uint16_t>(0xC000 | service_at));
  set_rdlength(m, rdlengths.back());

  push_u16(m, static_cast<std::uint16_t>(0xC000 | instance_at));
  rdlengths.push_back(write_rr_header(m, kTypeSrv, ttl, 0));
  // Priority and weight, both 0 as there is a single target to choose, come before the port in an
  // SRV record's data.
  push_u16(m, 0);
  push_u16(m, 0);
  push_u16(m, port_);
  // The A record below is owned by this same name, so the address belongs to the host the SRV
  // record points to.
  const std::size_t host_at = m.size();
  append_domain(m, host_name_.c_str());
  set_rdlength(m, rdlengths.back());

  push_u16(m, static_cast<std::uint16_t>(0xC000 | instance_at));
  rdlengths.push_back(write_rr_header(m, kTypeTxt, ttl, 0));
  std::vector<std::string> entries = {"api_ver=v1.3", "api_proto=" + api_proto_,
                                      std::string("api_auth=") + (api_auth_ ? "true" : "false")};
  static constexpr std::array<const char*, kResourceTypes> kVersionKeys = {"ver_slf", "ver_src", "ver_flw",
                                                                          "ver_dvc", "ver_snd", "ver_rcv"};
  // One copy taken under the lock, so the six counters in a message belong together even if the
  // announce thread moves them while the listen thread builds an answer.
  const Versions counters = versions();
  for (std::size_t i = 0; i < kResourceTypes; ++i)
    entries.push_back(std::string(kVersionKeys[i]) + "=" + std::to_string(counters[i]));
  for (const std::string& entry : entries) {
    // A TXT string has a single length byte. The length and the copied text are cut alike, so an
    // entry of 300 bytes goes out as 255 and the next one still starts where a reader expects it.
    m.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(entry.size(), 255)));
    m.insert(m.end(), entry.begin(), entry.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(entry.size(), 255)));
  }
  set_rdlength(m, rdlengths.back());

  // The node's type among the host's types, for a browser that lists every
  // type on the link.
  append_domain(m, kServiceTypesName);
  // The data is one compression pointer, so its length, 2, is known beforehand and needs no later
  // filling in.
  rdlengths.push_back(write_rr_header(m, kTypePtr, ttl, 2));
  push_u16(m, static_cast<std::uint16_t>(0xC000 | service_at));

  if (!goodbye) {
    push_u16(m, static_cast<std::uint16_t>(0xC000 | host_at));
    rdlengths.push_back(write_rr_header(m, kTypeA, ttl, 4));
    in_addr interface{};
    if (inet_pton(AF_INET, interface_address_.c_str(), &interface) != 1) interface.s_addr = 0;
    // s_addr already holds network order, so its bytes are copied as they lie in memory.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&interface.s_addr);
    m.insert(m.end(), bytes, bytes + 4);
  }
  if (!question.empty()) {
    // A legacy resolver caches nothing by the flush bit: the class word,
    // six bytes before each RDLENGTH, is plain IN.
    for (const std::size_t at : rdlengths) {
      // Between the class word and RDLENGTH lies the four-byte TTL. The flush bit is the class
      // word's top bit, so 0x8001 becomes 0x0001, and a record without the bit is left as it was.
      m[at - 6] = static_cast<std::uint8_t>(kClassIn >> 8);
      m[at - 5] = static_cast<std::uint8_t>(kClassIn);
    }
  }
  return m;
}

void NmosMdnsDiscovery::SetVersions(const Versions& versions) {
  std::lock_guard hold(versions_mutex_);
  versions_ = versions;
}

NmosMdnsDiscovery::Versions NmosMdnsDiscovery::versions() const {
  std::lock_guard hold(versions_mutex_);
  return versions_;
}

// The generation is a cheap first check; the fingerprints are built only when it moved. The first
// call merely takes the fingerprints to compare with later, so the counters start at 0 without
// counting the resources already there.
bool NmosMdnsDiscovery::FollowResources() {
  if (!node_state_.generation || !node_state_.fingerprints) return false;
  // Read before the fingerprints: a change arriving between the two moves the generation again and
  // is looked at in the next pass. Read afterwards, such a change could be missed.
  const std::uint64_t generation = node_state_.generation();
  // The generation may really be 0 at first, equal to followed_generation_, so the missing
  // fingerprints and not the number mark the first call.
  if (fingerprints_ && generation == followed_generation_) return false;
  followed_generation_ = generation;
  const Fingerprints now = node_state_.fingerprints();
  if (!fingerprints_) {
    fingerprints_ = now;
    return false;
  }
  Versions counters = versions();
  bool moved = false;
  for (std::size_t i = 0; i < kResourceTypes; ++i) {
    // A counter moves by one per look, however many resources of its type changed since the last:
    // three changed senders take ver_snd from 4 to 5.
    if (now[i] == (*fingerprints_)[i]) continue;
    ++counters[i];  // wraps from 255 to 0
    moved = true;
  }
  fingerprints_ = now;
  if (moved) SetVersions(counters);
  return moved;
}

// The result of the send is not looked at: a query or announcement that gets lost is repeated by
// the next round.
void NmosMdnsDiscovery::SendToGroup(const std::vector<std::uint8_t>& message) const {
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kMdnsPort);
  inet_pton(AF_INET, kMdnsGroup, &group.sin_addr);
  ::sendto(socket_, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&group),
           sizeof group);
}

// The registered function is called from the announce thread and, when the registry list changes,
// from the listen thread, each time with advert_mutex_ held.
bool NmosMdnsDiscovery::PeerToPeer() const {
  return !registry_known_.load() && !(node_state_.registered && node_state_.registered());
}

void NmosMdnsDiscovery::UpdateAdvertisement(bool announce) {
  // Held over the decision and the send together. Otherwise one thread could decide to announce,
  // the other send the goodbye, and the announcement follow it and list the node again.
  std::lock_guard hold(advert_mutex_);
  if (!PeerToPeer()) {
    if (!advertising_.load()) return;
    // The goodbye leaves before anything is registered, so that no browser
    // finds the node advertised while a registry serves it.
    advertising_.store(false);
    SendToGroup(BuildAnnouncement(0, 0, {}));
    LOG(INFO) << "NMOS node in registered mode; its mDNS advertisement is withdrawn";
    return;
  }
  // With announce false a message goes out on the switch to peer-to-peer mode alone. The announce
  // thread calls this each second, so a lost registration is noticed within about a second even
  // with no datagram heard.
  if (!announce && advertising_.load()) return;
  if (!advertising_.load())
    LOG(INFO) << "NMOS node not registered; advertising " << kNodeServiceType << " (peer-to-peer)";
  advertising_.store(true);
  SendToGroup(BuildAnnouncement());
}

void NmosMdnsDiscovery::AnnounceThread() {
  const std::vector<std::uint8_t> query = BuildQuery();
  int seconds = kAnnounceSeconds;  // the first round goes at once
  while (!stop_.load()) {
    // Comes before the announcement, so that a moved counter is sent in the same pass. Such an
    // extra announcement leaves seconds alone, and the next full round keeps its time.
    const bool moved = FollowResources();
    const bool round = seconds >= kAnnounceSeconds;
    if (round) {
      // Sent in registered mode as well: a known registry stands only as long as it keeps
      // answering, so without the query it would drop out after kUnansweredWindow.
      SendToGroup(query);
      seconds = 0;
    }
    UpdateAdvertisement(round || moved);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ++seconds;
  }
}

bool NmosMdnsDiscovery::AsksForNode(const std::uint8_t* data, std::size_t length,
                                    std::vector<std::uint8_t>& question) const {
  using namespace orvex::dns;
  // The top bit of byte 2 marks a response. Answering those would have nodes answer each other's
  // announcements.
  if (length < kHeaderBytes || (data[2] & 0x80) != 0) return false;
  const std::string service = Lower(kNodeServiceType);
  // The instance as announced: its label cut as a label is, a dot in it
  // kept inside the label as read_name reads it.
  const std::string instance = Lower(escape_label(label_text(instance_name_)) + "." + kNodeServiceType);
  const std::string host = Lower(host_name_);
  const unsigned questions = read_u16(data, 4);
  std::size_t at = kHeaderBytes;
  for (unsigned q = 0; q < questions && at < length; ++q) {
    const ReadName name = read_name(data, length, at, kNameSteps);
    // Type and class, four bytes, must follow the name. Where one question is broken the start of
    // the next is unknown, so the search ends.
    if (!name.complete || name.end + 4 > length) return false;
    const std::uint16_t type = read_u16(data, name.end);
    const bool any = type == kTypeAny;
    if ((name.name == service && (type == kTypePtr || any)) ||
        (name.name == instance && (type == kTypeSrv || type == kTypeTxt || any)) ||
        (name.name == host && (type == kTypeA || any)) || (name.name == kServiceTypesName && type == kTypePtr)) {
      // The question is written anew with its name in full, since a compression pointer in the
      // query would point elsewhere in the reply. The class is plain IN, which drops the
      // unicast-response bit a querier may have set there.
      question.clear();
      append_domain(question, name.name.c_str());
      push_u16(question, type);
      push_u16(question, kClassIn);
      return true;
    }
    at = name.end + 4;
  }
  return false;
}

void NmosMdnsDiscovery::AnswerQuery(const std::uint8_t* data, std::size_t length, const sockaddr_in& from,
                                    Clock::time_point now) {
  std::vector<std::uint8_t> question;
  // The length check in AsksForNode also covers the reading of the query's ID below.
  if (!advertising_.load() || !AsksForNode(data, length, question)) return;
  // A window opens with a query that comes a second or more after the last one opened: after an
  // answer at 0.0 s a query at 0.6 s gets none, and one at 1.0 s opens the next.
  if (now - budget_second_ >= std::chrono::seconds(1)) {
    budget_second_ = now;
    multicast_answers_ = 0;
  }
  if (ntohs(from.sin_port) == kMdnsPort) {
    // A querier on the mDNS port hears the answer on the group.
    if (multicast_answers_ >= kMulticastAnswersPerSecond) return;
    ++multicast_answers_;
    SendToGroup(BuildAnnouncement());
    return;
  }
  // A legacy resolver (a one-shot query from another port) gets its reply.
  if (!legacy_replies_.Take(Ipv4Text(ntohl(from.sin_addr.s_addr)), now).allowed) return;
  // The query's ID lets the resolver match the reply. The TTL is capped: 255 goes out as 10, while
  // 5 stays 5. As the question is not empty, even a TTL of 0 does not turn the reply into a
  // goodbye.
  const std::vector<std::uint8_t> reply =
      BuildAnnouncement(std::min(ttl_, kLegacyUnicastTtl), orvex::dns::read_u16(data, 0), question);
  ::sendto(socket_, reply.data(), reply.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from), sizeof from);
}

void NmosMdnsDiscovery::ListenThread() {
  std::vector<std::uint8_t> buffer(orvex::dns::kMaxMdnsMessage);
  // The interface each datagram came in on, to judge whether its source is
  // on that link (RFC 6762 11): a host off the link neither gets answers
  // (a reflector of replies to any address it names) nor tells of
  // registries (one could take the node out of peer-to-peer mode from afar).
  const int one = 1;
  (void)::setsockopt(socket_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  OnLinkSources on_link;
  // A query sent to the host's own address reaches one of the process's
  // sockets on the port, perhaps the engine's responder's.
  MdnsUnicastShare share(AF_INET);
  // One reading of the clock serves both steps. The source goes to HandleDatagram in host order,
  // as it expects, while AnswerQuery needs the whole address with its port.
  const auto handle = [this](const std::uint8_t* data, std::size_t length, const sockaddr_in& from) {
    if (length < kHeaderBytes) return;
    const auto now = Clock::now();
    AnswerQuery(data, length, from, now);
    HandleDatagram(data, length, ntohl(from.sin_addr.s_addr), now);
  };
  while (!stop_.load()) {
    sockaddr_in from{};
    const long n = on_link.ReceiveOnLinkIpv4(socket_, buffer.data(), buffer.size(), from, &share);
    // Looked at even when the receive brought nothing, as datagrams may have been passed on
    // meanwhile. They came in on another socket, so family and link are checked here for each.
    for (const MdnsUnicastShare::Datagram& passed : share.Take()) {
      if (passed.from.ss_family != AF_INET || !on_link.OnLink(passed.from, passed.arrived_on)) continue;
      sockaddr_in sender{};
      // Copied rather than cast, as the storage type and sockaddr_in are distinct types; the
      // family check above makes the copy meaningful.
      std::memcpy(&sender, &passed.from, sizeof sender);
      handle(passed.bytes.data(), passed.bytes.size(), sender);
    }
    if (n > 0) handle(buffer.data(), static_cast<std::size_t>(n), from);
  }
}

// Each turn searches the whole map for the lowest heard number. That stays cheap because a map
// exceeds its limit by no more than the names of one datagram.
template <typename Map>
void NmosMdnsDiscovery::Bound(Map& map, std::size_t limit) {
  while (map.size() > limit) {
    const auto oldest = std::min_element(map.begin(), map.end(),
                                         [](const auto& a, const auto& b) { return a.second.heard < b.second.heard; });
    map.erase(oldest);
  }
}

NmosMdnsDiscovery::Seen& NmosMdnsDiscovery::SeenFrom(const std::string& name, const std::string& sender) {
  auto found = seen_.find(name);
  if (found == seen_.end()) {
    // Room is made before the new instance goes in, so it cannot be the one thrown out. Another
    // instance may go, which is why callers look names up again afterwards.
    orvex::MakeRoomForSender(seen_, sender, kMaxSeenPerSender, kMaxSeen);
    found = seen_.emplace(name, Seen{}).first;
  }
  // An instance counts towards the host that told of it last, so it can move from one host's share
  // to another's.
  found->second.sender = sender;
  found->second.heard = ++heard_counter_;
  return found->second;
}

// Works in two steps: the records are first gathered by owner name, as they may come in any order,
// and then merged into what earlier datagrams told. An SRV record from one message and a TXT
// record from the next thus make up one registry.
void NmosMdnsDiscovery::HandleDatagram(const std::uint8_t* data, std::size_t length, std::uint32_t source,
                                       Clock::time_point now) {
  using namespace orvex::dns;
  if (length < kHeaderBytes) return;
  const unsigned questions = read_u16(data, 4);
  // The three sections are read alike, since a responder may put SRV, TXT and address records
  // among the additional ones: 1 answer and 3 additional records make 4.
  const unsigned records = read_u16(data, 6) + read_u16(data, 8) + read_u16(data, 10);
  std::map<std::string, Srv> srvs;
  std::map<std::string, std::string> as;
  std::map<std::string, std::string> aaaas;
  std::map<std::string, std::map<std::string, std::string>> txts;
  // Instances a response names in a PTR record of the registration service:
  // a registry answering the node's query.
  std::set<std::string> answering;
  const bool response = (data[2] & 0x80) != 0;

  std::size_t at = kHeaderBytes;
  bool intact = true;
  // Questions are stepped over just to find the first record. A broken one leaves that place
  // unknown, so no record is read at all.
  for (unsigned q = 0; q < questions && intact; ++q) {
    const ReadName name = read_name(data, length, at, kNameSteps);
    if (!name.complete || name.end + 4 > length) intact = false;
    at = name.end + 4;
  }
  for (unsigned r = 0; r < records && intact && at < length; ++r) {
    const ReadName owner = read_name(data, length, at, kNameSteps);
    // After the name come type, class, TTL and RDLENGTH, ten bytes. A record that does not fit
    // ends the reading, while those before it still count.
    if (!owner.complete || owner.end + 10 > length) break;
    const std::size_t fixed = owner.end;
    const std::uint16_t type = read_u16(data, fixed);
    const std::uint32_t ttl = ReadU32(data, fixed + 4);
    const std::size_t rdlength = read_u16(data, fixed + 8);
    const std::size_t rdata = fixed + 10;
    if (rdata + rdlength > length) break;
    // Moved on before the data is read, so a record skipped below cannot hold the loop in place.
    at = rdata + rdlength;
    if (type == kTypePtr && response && ttl > 0 &&
        (owner.name == kRegisterService || owner.name == kRegistrationService)) {
      // The end of the record is given as the length, so a name cannot run on into the next
      // record, yet pointers to earlier parts of the message still resolve.
      const ReadName instance = read_name(data, rdata + rdlength, rdata, kNameSteps);
      if (instance.complete) answering.insert(instance.name);
    } else if (type == kTypeSrv && IsRegistrationOwner(owner.name) && rdlength >= 6) {
      // An SRV record's data is priority, weight and port, two bytes each, then the target: hence
      // the port at 4 and the name at 6.
      const ReadName target = read_name(data, rdata + rdlength, rdata + 6, kNameSteps);
      if (!target.complete) continue;
      srvs[owner.name] = Srv{read_u16(data, rdata + 4), target.name, ttl};
    } else if (type == kTypeA && rdlength >= 4) {
      as[owner.name] = Ipv4Text(ReadU32(data, rdata));
    } else if (type == kTypeAaaa && rdlength >= 16 && orvex::NetworkPolicy::Instance().ipv6_enabled()) {
      std::array<std::uint8_t, 16> bytes{};
      std::copy(data + rdata, data + rdata + 16, bytes.begin());
      const orvex::IpAddr address = orvex::IpAddr::fromIpv6Bytes(bytes, 0);
      // A link-local address is of no use without its interface, which the registry's URL does not
      // carry. Of several others for one host the first is kept.
      if (!address.isLinkLocal() && !aaaas.contains(owner.name)) aaaas[owner.name] = address.toString();
    } else if (type == kTypeTxt && IsRegistrationOwner(owner.name)) {
      // Created even when the record holds no entry, so the instance counts as having a TXT record
      // and its missing keys take their defaults.
      auto& keys = txts[owner.name];
      for (std::size_t p = rdata; p < rdata + rdlength;) {
        const std::size_t size = data[p];
        // A length reaching past the record ends its reading; the entries before it are kept.
        if (p + 1 + size > rdata + rdlength) break;
        const std::string entry(reinterpret_cast<const char*>(data + p + 1), size);
        p += 1 + size;
        const std::size_t equals = entry.find('=');
        if (equals == std::string::npos || equals == 0) continue;
        // Keys are read as RFC 6763 6.4 has every client read them: their
        // case ignored ("API_VER" is "api_ver"), and of a key given twice the
        // first occurrence taken, the rest ignored.
        keys.try_emplace(Lower(entry.substr(0, equals)), entry.substr(equals + 1));
      }
    }
  }

  const auto remember_address = [this](const std::string& host, const std::string& text) {
    addresses_[host] = Address{text, ++heard_counter_};
  };
  // When one datagram gives a host both kinds of address, the IPv4 one is kept.
  for (const auto& [host, text] : aaaas)
    if (!as.contains(host)) remember_address(host, text);
  for (const auto& [host, text] : as) remember_address(host, text);
  Bound(addresses_, kMaxAddresses);

  bool changed = false;
  std::set<std::string> touched;
  const std::string sender = Ipv4Text(source);
  for (const auto& [name, keys] : txts) SeenFrom(name, sender).txt = keys;
  for (const auto& [name, srv] : srvs) {
    // TTL 0 is the registry's goodbye, and port 0 cannot be reached. The whole instance goes,
    // including a TXT record stored from this same datagram.
    if (srv.ttl == 0 || srv.port == 0) {
      seen_.erase(name);
      changed |= registries_.erase(name) > 0;
      touched.erase(name);
      continue;
    }
    Seen& seen = SeenFrom(name, sender);
    seen.srv = srv;
    seen.source = source;
    touched.insert(name);
  }
  // A TXT record alone can change the priority or the offered versions, so an instance whose SRV
  // record is already known is judged again.
  for (const auto& [name, keys] : txts) {
    const auto found = seen_.find(name);
    if (found != seen_.end() && found->second.srv) touched.insert(name);
  }
  // A registry whose instance is no longer kept goes with it: registries
  // heard without end would otherwise be listed without end.
  changed |= std::erase_if(registries_, [this](const auto& entry) { return !seen_.contains(entry.first); }) > 0;

  for (const std::string& name : touched) {
    const auto found = seen_.find(name);
    const bool complete = found != seen_.end() && found->second.srv && found->second.txt;
    bool passes = false;
    if (complete) {
      const auto& txt = *found->second.txt;
      // The commas make the search match whole list items: "v1.2,v1.3" becomes ",v1.2,v1.3," and
      // passes, while "v1.30" does not. A missing key counts as v1.0 and fails.
      const bool version = ("," + ValueOr(txt, "api_ver", "v1.0") + ",").find(",v1.3,") != std::string::npos;
      const bool proto = ValueOr(txt, "api_proto", "http") == api_proto_;
      const bool auth = ValueOr(txt, "api_auth", "false") == (api_auth_ ? "true" : "false");
      passes = version && proto && auth;
    }
    if (!passes) {
      // Also takes out a registry listed earlier whose new records no longer suit the node,
      // without waiting for it to expire.
      changed |= registries_.erase(name) > 0;
      continue;
    }
    const Seen& seen = found->second;
    const auto address = addresses_.find(seen.srv->target);
    // With no address record heard for the target, the sender of the SRV record is taken to be the
    // registry's host.
    const std::string host = address != addresses_.end() ? address->second.text : Ipv4Text(seen.source);
    // A TLS peer checks the registry's certificate against the name in the
    // URL: over https that is the registry's host name.
    const bool by_name = api_proto_ == "https" && !seen.srv->target.empty();
    const std::string url = api_proto_ + "://" + orvex::formatHostPort(by_name ? seen.srv->target : host, seen.srv->port);
    const int pri = PriorityOf(*seen.txt);
    const auto ttl_expires = now + std::chrono::seconds(std::max<std::uint32_t>(seen.srv->ttl, 1));
    // With a TTL of 120 s the registry stands for 55 s (3 times 15 plus 10) unless it answers
    // again; with a TTL of 30 s it stands for 30.
    const auto expires = std::min(ttl_expires, now + kUnansweredWindow);
    auto registry = registries_.find(name);
    if (registry == registries_.end()) {
      registries_[name] = Registry{url, seen.srv->target, host, pri, expires, ttl_expires};
      LOG(INFO) << "NMOS registry discovered via mDNS: " << url << " (pri " << pri << ")";
      changed = true;
    } else {
      // A mere renewal of the expiry is not a change, so a registry repeating its records causes
      // no new report.
      changed |= registry->second.url != url || registry->second.pri != pri || registry->second.address != host;
      registry->second = Registry{url, seen.srv->target, host, pri, expires, ttl_expires};
    }
  }
  // A registry answering again stands on, within what its TTL allows.
  for (const std::string& name : answering) {
    // A PTR answer moves expires but not ttl_expires: with a TTL of 120 s, an answer at 100 s
    // extends the registry to 120 and not to 155.
    if (const auto registry = registries_.find(name); registry != registries_.end())
      registry->second.expires = std::min(registry->second.ttl_expires, now + kUnansweredWindow);
  }
  // Expiry is checked here, at the end of handling a datagram, so a registry past its time leaves
  // the list with the next one handled.
  changed |= std::erase_if(registries_, [now](const auto& entry) { return entry.second.expires < now; }) > 0;
  if (changed) ReportRegistries();
}

void NmosMdnsDiscovery::ReportRegistries() {
  std::vector<const Registry*> ordered;
  for (const auto& [name, registry] : registries_) ordered.push_back(&registry);
  // A lower pri comes first. Registries of equal pri keep the name order of the map, so the list
  // does not shuffle from one report to the next.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Registry* a, const Registry* b) { return a->pri < b->pri; });
  std::vector<std::string> urls;
  for (const Registry* registry : ordered) urls.push_back(registry->url);
  std::map<std::string, std::string> addresses;
  for (const Registry* registry : ordered)
    if (!registry->host.empty()) addresses[registry->host] = registry->address;
  // A change need not show in the list: a single registry going from pri 10 to 20 leaves URLs and
  // addresses as they were, and nobody is called.
  if (urls == reported_ && addresses == reported_addresses_) return;
  reported_ = urls;
  reported_addresses_ = addresses;
  // A Registration API on the network ends peer-to-peer mode before the node
  // is told of it; the last one gone resumes it.
  registry_known_.store(!urls.empty());
  // Without a socket, as when HandleDatagram is driven after Configure alone, there is nothing to
  // withdraw or announce, but the callbacks still run.
  if (socket_ >= 0) UpdateAdvertisement(false);
  if (address_callback_) address_callback_(addresses);
  if (!callback_) return;
  // The callback runs on the listen thread, where an exception let through would end the process.
  try {
    callback_(urls);
  } catch (const std::exception& error) {
    LOG(ERROR) << "NMOS registry list callback failed: " << error.what();
  }
}

}  // namespace nmos
