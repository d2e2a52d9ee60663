#include "mdns/MdnsWorker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "logging/Log.h"
#include "net/OnLinkSources.h"
#include "net/DnsMessage.h"
#include "net/Ipv6Socket.h"
#include "net/MdnsUnicastShare.h"

namespace dns = orvex::dns;

namespace {

constexpr std::size_t kHeaderBytes = 12;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

void SetReceiveTimeout(int socket, int milliseconds) {
  timeval timeout{milliseconds / 1000, static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
  (void)::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

void SetReuse(int socket) {
  const int one = 1;
  (void)::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  (void)::setsockopt(socket, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
}

}  // namespace

MdnsWorker::~MdnsWorker() { Stop(); }

in_addr MdnsWorker::InterfaceIpv4() const {
  in_addr address{};
  if (interface_address_.empty() || inet_pton(AF_INET, interface_address_.c_str(), &address) != 1) {
    address.s_addr = htonl(INADDR_ANY);
  }
  return address;
}

void MdnsWorker::SetRecordsForTest(const std::string& interface_address, const std::string& host_name,
                                   const std::string& instance_name, int port,
                                   const std::vector<std::array<std::uint8_t, 16>>& ipv6_addresses) {
  interface_address_ = interface_address;
  host_name_ = host_name;
  instance_name_ = instance_name;
  port_ = port;
  ipv6_addresses_ = ipv6_addresses;
}

std::vector<std::uint8_t> MdnsWorker::BuildPacket(std::uint16_t id, const std::vector<std::uint8_t>& question,
                                                  std::uint32_t ttl, bool cache_flush) const {
  const std::vector<std::array<std::uint8_t, 16>> ipv6_addresses = Ipv6Addresses();
  std::vector<std::uint8_t> m;
  m.reserve(512);
  dns::push_u16(m, id);
  dns::push_u16(m, dns::kFlagsResponse);
  dns::push_u16(m, question.empty() ? 0 : 1);
  dns::push_u16(m, 4);
  dns::push_u16(m, 0);
  dns::push_u16(m, static_cast<std::uint16_t>(1 + ipv6_addresses.size()));
  m.insert(m.end(), question.begin(), question.end());

  std::vector<std::size_t> rdlength_at;
  const std::size_t service_at = m.size();
  dns::append_domain(m, SERVICE_TYPE);
  rdlength_at.push_back(dns::write_rr_header(m, dns::kTypePtr, ttl, 0));
  const std::size_t instance_at = m.size();
  dns::append_label(m, instance_name_.data(), instance_name_.size());
  dns::push_u16(m, static_cast<std::uint16_t>(0xC000 | service_at));
  dns::set_rdlength(m, rdlength_at.back());

  dns::push_u16(m, static_cast<std::uint16_t>(0xC000 | instance_at));
  rdlength_at.push_back(dns::write_rr_header(m, dns::kTypeSrv, ttl, 0));
  dns::push_u16(m, 0);  // priority
  dns::push_u16(m, 0);  // weight
  dns::push_u16(m, static_cast<std::uint16_t>(port_));
  const std::size_t host_at = m.size();
  dns::append_domain(m, host_name_.c_str());
  dns::set_rdlength(m, rdlength_at.back());

  dns::push_u16(m, static_cast<std::uint16_t>(0xC000 | instance_at));
  rdlength_at.push_back(dns::write_rr_header(m, dns::kTypeTxt, ttl, 1));
  m.push_back(0);  // one empty string

  // The service type among the host's types, for a browser that lists every
  // type on the link (RFC 6763 9).
  dns::append_domain(m, dns::kServiceTypesName);
  rdlength_at.push_back(dns::write_rr_header(m, dns::kTypePtr, ttl, 2));
  dns::push_u16(m, static_cast<std::uint16_t>(0xC000 | service_at));

  dns::push_u16(m, static_cast<std::uint16_t>(0xC000 | host_at));
  rdlength_at.push_back(dns::write_rr_header(m, dns::kTypeA, ttl, 4));
  const in_addr v4 = InterfaceIpv4();
  const auto* v4_bytes = reinterpret_cast<const std::uint8_t*>(&v4.s_addr);
  m.insert(m.end(), v4_bytes, v4_bytes + 4);

  for (const auto& address : ipv6_addresses) {
    dns::push_u16(m, static_cast<std::uint16_t>(0xC000 | host_at));
    rdlength_at.push_back(dns::write_rr_header(m, dns::kTypeAaaa, ttl, 16));
    m.insert(m.end(), address.begin(), address.end());
  }
  if (!cache_flush) {
    // The class word sits six bytes before each record's RDLENGTH.
    for (const std::size_t at : rdlength_at) {
      m[at - 6] = static_cast<std::uint8_t>(dns::kClassIn >> 8);
      m[at - 5] = static_cast<std::uint8_t>(dns::kClassIn);
    }
  }
  return m;
}

void MdnsWorker::Start(const std::string& interface_address, const std::string& host_name,
                       const std::string& instance_name, int port, unsigned ttl,
                       const std::vector<std::array<std::uint8_t, 16>>& ipv6_addresses, unsigned interface_index) {
  Halt(true);
  Begin(interface_address, host_name, instance_name, port, ttl, ipv6_addresses, interface_index);
}

void MdnsWorker::Begin(const std::string& interface_address, const std::string& host_name,
                       const std::string& instance_name, int port, unsigned ttl,
                       const std::vector<std::array<std::uint8_t, 16>>& ipv6_addresses, unsigned interface_index) {
  stop_ = false;
  interface_address_ = interface_address;
  host_name_ = host_name.empty() ? kDefaultHostName : host_name;
  instance_name_ = instance_name;
  port_ = port;
  ttl_ = ttl;
  ipv6_addresses_ = ipv6_addresses;
  interface_index_ = interface_index;

  if (!ipv6_addresses_.empty()) StartIpv6();
  StartIpv4();
}

void MdnsWorker::MovePort(int port) {
  if (!announcer_.joinable() || port == port_) return;
  // Copies: Start assigns these fields from its arguments.
  const std::string interface_address = interface_address_;
  const std::string host_name = host_name_;
  const std::string instance_name = instance_name_;
  const std::vector<std::array<std::uint8_t, 16>> ipv6_addresses = Ipv6Addresses();
  LOG(INFO) << "mDNS worker moving the advertised port from " << port_ << " to " << port;
  // The new record set replaces the old one in every cache (the flush bit of
  // its SRV record): a goodbye first would have browsers drop the engine.
  Halt(false);
  Begin(interface_address, host_name, instance_name, port, ttl_, ipv6_addresses, interface_index_);
}

std::vector<std::array<std::uint8_t, 16>> MdnsWorker::Ipv6Addresses() const {
  std::lock_guard hold(records_mutex_);
  return ipv6_addresses_;
}

void MdnsWorker::RefreshIpv6(bool force) {
  if (!ipv6_source_) return;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard hold(records_mutex_);
    if (!force && now - ipv6_read_at_ < ipv6_reread_) return;
    ipv6_read_at_ = now;
  }
  // Read outside the lock: the source walks the host's interfaces.
  std::vector<std::array<std::uint8_t, 16>> fresh = ipv6_source_();
  std::lock_guard hold(records_mutex_);
  if (fresh == ipv6_addresses_) return;
  ipv6_addresses_ = std::move(fresh);
  records_generation_.fetch_add(1);
  LOG(INFO) << "mDNS: the interface's IPv6 addresses changed; its records now carry " << ipv6_addresses_.size()
            << " IPv6 address(es)";
}

void MdnsWorker::StartIpv6() {
  auto* group = reinterpret_cast<sockaddr_in6*>(&group_v6_);
  *group = sockaddr_in6{};
  group->sin6_family = AF_INET6;
  group->sin6_port = htons(kMdnsPort);
  inet_pton(AF_INET6, MDNS_GROUP_V6, &group->sin6_addr);
  group->sin6_scope_id = interface_index_;

  const int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    LOG(WARNING) << "mDNS: no IPv6 socket, announcing over IPv4 only";
    return;
  }
  const unsigned index = interface_index_;
  const int hops = dns::kMdnsIpTtl;
  const int one = 1;
  (void)::setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
  (void)::setsockopt(s, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
  (void)::setsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
  (void)::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  SetReuse(s);
  SetReceiveTimeout(s, static_cast<int>(receive_timeout_.count()));
  ipv6_mreq join{};
  join.ipv6mr_multiaddr = group->sin6_addr;
  join.ipv6mr_interface = index;
  v6_.fd = s;
  // Bound to every address, it hears the group only on its own interface.
  std::string error;
  v6_.answering = orvex::BindAny(s, AF_INET6, kMdnsPort, error) &&
                  ::setsockopt(s, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) == 0;
  if (!v6_.answering) {
    LOG(WARNING) << "mDNS: cannot listen for IPv6 queries on [" << MDNS_GROUP_V6 << "]:" << kMdnsPort
                 << "; announcing only";
    return;
  }
  responder_v6_ = std::thread([this, s] { responder_thread(stop_, s, group_v6_, sizeof(sockaddr_in6)); });
}

void MdnsWorker::StartIpv4() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    LOG(ERROR) << "mDNS socket creation failed";
    return;
  }
  SetReuse(s);
  const in_addr interface = InterfaceIpv4();
  const unsigned char ttl = dns::kMdnsIpTtl;
  const int unicast_ttl = dns::kMdnsIpTtl;
  (void)::setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
  (void)::setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  (void)::setsockopt(s, IPPROTO_IP, IP_TTL, &unicast_ttl, sizeof unicast_ttl);
  SetReceiveTimeout(s, static_cast<int>(receive_timeout_.count()));

  auto* group = reinterpret_cast<sockaddr_in*>(&group_v4_);
  *group = sockaddr_in{};
  group->sin_family = AF_INET;
  group->sin_port = htons(kMdnsPort);
  inet_pton(AF_INET, MDNS_GROUP, &group->sin_addr);

  // One socket bound to 5353 both answers and announces, so that everything
  // leaves from the mDNS port.
  // Bound to every address, it hears the group only on its own interface.
  ip_mreq join{};
  join.imr_multiaddr = group->sin_addr;
  join.imr_interface = interface;
  v4_.fd = s;
  std::string bind_error;
  v4_.answering = orvex::BindAny(s, AF_INET, kMdnsPort, bind_error) &&
                  ::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) == 0;
  const int error = errno;
  announcer_ = std::thread([this] { mdns_worker_thread(); });
  if (v4_.answering) {
    responder_v4_ = std::thread([this, s] { responder_thread(stop_, s, group_v4_, sizeof(sockaddr_in)); });
  } else {
    LOG(WARNING) << "mDNS: cannot listen for queries on " << MDNS_GROUP << ":" << kMdnsPort << " (" << error
                 << "); announcing only";
  }
  std::string started = "mDNS worker started advertising '" + instance_name_ + "' (" + SERVICE_TYPE + ") on " +
                        interface_address_ + ":" + std::to_string(port_);
  if (const std::size_t addresses = Ipv6Addresses().size(); addresses > 0) {
    started += " with " + std::to_string(addresses) + " IPv6 address(es) on ff02::fb";
  }
  LOG(INFO) << started;
}

void MdnsWorker::Stop() { Halt(true); }

void MdnsWorker::Halt(bool goodbye) {
  {
    std::lock_guard hold(stop_mutex_);
    stop_ = true;
  }
  stop_changed_.notify_all();
  const bool announced = announcer_.joinable();
  // A responder blocked in its receive returns at once from a socket shut
  // down for reading, instead of at the end of its receive time-out; the
  // socket still sends the goodbye.
  for (const int fd : {v4_.fd, v6_.fd})
    if (fd >= 0) ::shutdown(fd, SHUT_RD);
  for (std::thread* thread : {&announcer_, &responder_v4_, &responder_v6_}) {
    if (thread->joinable()) thread->join();
  }
  if (goodbye && announced) {
    // Every record with TTL 0: caches drop them a second later.
    const std::vector<std::uint8_t> message = BuildPacket(0, {}, 0);
    if (v4_.fd >= 0)
      (void)::sendto(v4_.fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&group_v4_),
                     sizeof(sockaddr_in));
    if (v6_.fd >= 0)
      (void)::sendto(v6_.fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&group_v6_),
                     sizeof(sockaddr_in6));
  }
  if (v6_.fd >= 0) ::close(v6_.fd);
  if (v4_.fd >= 0) ::close(v4_.fd);
  v4_ = {};
  v6_ = {};
  LOG(INFO) << "mDNS worker stopped";
}

void MdnsWorker::mdns_worker_thread() {
  unsigned built = records_generation_.load();
  std::vector<std::uint8_t> message = BuildPacket(0, {}, ttl_);
  while (!stop_.load()) {
    RefreshIpv6(true);
    if (const unsigned generation = records_generation_.load(); generation != built) {
      built = generation;
      message = BuildPacket(0, {}, ttl_);
    }
    if (v4_.fd >= 0 && ::sendto(v4_.fd, message.data(), message.size(), 0,
                                reinterpret_cast<const sockaddr*>(&group_v4_), sizeof(sockaddr_in)) < 0) {
      LOG(ERROR) << "mDNS sendto failed: " << errno;
    }
    if (v6_.fd >= 0) {
      (void)::sendto(v6_.fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&group_v6_),
                     sizeof(sockaddr_in6));
    }
    std::unique_lock hold(stop_mutex_);
    stop_changed_.wait_for(hold, announce_interval_, [this] { return stop_.load(); });
  }
}

bool MdnsWorker::ReplyWanted(const std::uint8_t* data, std::size_t length, const Names& names,
                             std::vector<std::uint8_t>& echo) const {
  if (length < kHeaderBytes + 1 || (data[2] & 0x80) != 0) return false;
  const std::uint16_t questions = dns::read_u16(data, 4);
  if (questions == 0) return false;
  const std::string& service = names.service;
  const std::string& instance = names.instance;
  const std::string& host = names.host;
  bool matched = false;
  std::size_t at = kHeaderBytes;
  for (std::uint16_t read = 0; read < questions && at < length; ++read) {
    const dns::ReadName name = dns::read_name(data, length, at, kQuestionNameSteps);
    if (!name.complete || name.name.empty() || name.end + 4 > length) break;
    const std::uint16_t type = dns::read_u16(data, name.end);
    const bool any = type == dns::kTypeAny;
    const bool match = (name.name == service && (type == dns::kTypePtr || any)) ||
                       (name.name == instance && (type == dns::kTypeTxt || type == dns::kTypeSrv || any)) ||
                       (name.name == host && (type == dns::kTypeA || any ||
                                              (type == dns::kTypeAaaa && !Ipv6Addresses().empty()))) ||
                       (name.name == dns::kServiceTypesName && type == dns::kTypePtr);
    if (match && !matched) {
      matched = true;
      echo.clear();
      dns::append_domain(echo, name.name.c_str());
      echo.push_back(data[name.end]);
      echo.push_back(data[name.end + 1]);
      dns::push_u16(echo, dns::kClassIn);
    }
    at = name.end + 4;
  }
  return matched;
}

void MdnsWorker::responder_thread(const std::atomic<bool>& stop, int socket, const sockaddr_storage& group,
                                  socklen_t group_length) {
  // The instance label is written cut to the longest a label may be, so
  // that is the name a querier can ask for; a dot in it stays inside the
  // label, as read_name reads it.
  const std::string announced = dns::escape_label(dns::label_text(instance_name_));
  const Names names{Lower(SERVICE_TYPE), Lower(announced + "." + SERVICE_TYPE), Lower(host_name_)};
  unsigned built = records_generation_.load();
  std::vector<std::uint8_t> multicast_reply = BuildPacket(0, {}, ttl_);
  std::vector<std::uint8_t> buffer(dns::kMaxMdnsMessage);
  std::vector<std::uint8_t> echo;
  bool replied = false;
  std::chrono::steady_clock::time_point last_multicast_reply{};
  // The interface each query came in on, to judge whether its source is on
  // that link (RFC 6762 section 11): a query from off the link is not answered.
  const int one = 1;
  if (group.ss_family == AF_INET6) {
    (void)::setsockopt(socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
  } else {
    (void)::setsockopt(socket, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  }
  OnLinkSources on_link;
  alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo))];
  const auto answer = [&](const std::uint8_t* data, std::size_t length, const sockaddr_storage& from,
                          socklen_t from_length, unsigned arrived_on) {
    // The addresses read again, at most once a gap, before they are told.
    RefreshIpv6(false);
    if (!ReplyWanted(data, length, names, echo)) return;
    if (!on_link.OnLink(from, arrived_on)) return;
    if (const unsigned generation = records_generation_.load(); generation != built) {
      built = generation;
      multicast_reply = BuildPacket(0, {}, ttl_);
    }
    const std::uint16_t from_port = from.ss_family == AF_INET6
                                        ? ntohs(reinterpret_cast<const sockaddr_in6*>(&from)->sin6_port)
                                        : ntohs(reinterpret_cast<const sockaddr_in*>(&from)->sin_port);
    if (from_port == kMdnsPort) {
      const auto now = std::chrono::steady_clock::now();
      if (replied && now - last_multicast_reply < multicast_reply_gap_) return;
      replied = true;
      last_multicast_reply = now;
      (void)::sendto(socket, multicast_reply.data(), multicast_reply.size(), 0,
                     reinterpret_cast<const sockaddr*>(&group), group_length);
    } else {
      char source[INET6_ADDRSTRLEN] = "";
      const void* address = from.ss_family == AF_INET6
                                ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr)
                                : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&from)->sin_addr);
      (void)::inet_ntop(from.ss_family, address, source, sizeof source);
      if (!legacy_answers_.Take(source).allowed) return;
      const std::vector<std::uint8_t> reply =
          BuildPacket(dns::read_u16(data, 0), echo, std::min(ttl_, kLegacyUnicastTtl), false);
      (void)::sendto(socket, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_length);
    }
  };
  // A query sent to this host's own address reaches one of the process's
  // sockets on the port, perhaps another's.
  MdnsUnicastShare share(group.ss_family);
  while (!stop.load()) {
    sockaddr_storage from{};
    iovec part{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket, &message, 0);
    for (const MdnsUnicastShare::Datagram& passed : share.Take())
      answer(passed.bytes.data(), passed.bytes.size(), passed.from, passed.from_length, passed.arrived_on);
    if (n <= 0) continue;
    const unsigned arrived_on = OnLinkSources::ArrivalInterface(message);
    // A query sent to this host's own address reached this one of the
    // process's sockets on the port: the others may be the ones it asks.
    if (!MdnsUnicastShare::SentToGroup(message) && on_link.OnLink(from, arrived_on))
      share.Pass(buffer.data(), static_cast<std::size_t>(n), from, message.msg_namelen, arrived_on);
    answer(buffer.data(), static_cast<std::size_t>(n), from, message.msg_namelen, arrived_on);
  }
}
