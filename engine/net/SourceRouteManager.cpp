#include "net/SourceRouteManager.h"

#include <arpa/inet.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/Ipv4Addr.h"
#include "config/StoredFileCondition.h"
#include "system/StoredFile.h"
#include "logging/Log.h"
#include "config/InterfaceLookup.h"
#include "net/LocalInterfaces.h"

namespace orvex {

namespace {

constexpr const char* kNotNeededReason =
    "this platform sends replies from the interface that owns the source address, so no rule is needed";

std::optional<std::uint32_t> ParseIpv4(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return address.s_addr;  // network order
}

// The subnet "network/prefix" as its network address and mask, in host order.
std::optional<std::pair<std::uint32_t, std::uint32_t>> ParseSubnet(const std::string& subnet) {
  const auto slash = subnet.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const auto network = ParseIpv4(subnet.substr(0, slash));
  if (!network) return std::nullopt;
  long prefix = 0;
  try {
    prefix = std::stol(subnet.substr(slash + 1));
  } catch (...) {
    prefix = 0;
  }
  if (prefix > 32 || prefix < 0) return std::nullopt;
  const std::uint32_t mask = prefix == 0 ? 0u : prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
  return std::make_pair(ntohl(*network) & mask, mask);
}

// Whether the gateway lies in the subnet "network/prefix".
bool InSubnet(const std::string& gateway, const std::string& subnet) {
  const auto parsed = ParseSubnet(subnet);
  const auto address = ParseIpv4(gateway);
  if (!parsed || !address) return false;
  return (ntohl(*address) & parsed->second) == parsed->first;
}

// A subnet of four or more addresses keeps its first address for the
// network and its last for broadcast: no router answers there, and a route
// via the broadcast address sends the source's traffic to every host on the
// link. The two addresses of a /31 are both hosts.
std::string SubnetEdgeProblem(const std::string& gateway, const std::string& subnet, const std::string& interface_name) {
  const auto parsed = ParseSubnet(subnet);
  const auto address = ParseIpv4(gateway);
  if (!parsed || !address || parsed->second == 0 || (~parsed->second) < 3u) return {};
  const std::uint32_t host = ntohl(*address);
  if (host == parsed->first)
    return "gateway " + gateway + " is the network address of " + interface_name + "'s subnet " + subnet;
  if (host == (parsed->first | ~parsed->second))
    return "gateway " + gateway + " is the broadcast address of " + interface_name + "'s subnet " + subnet;
  return {};
}

// Why traffic from the source may not be given a route of its own; empty
// when it may. The unspecified address would catch every socket that has not
// chosen its source yet, that is nearly all the host's traffic.
std::string SourceProblem(const std::string& source) {
  if (!isSpecificUnicastIpv4(source)) return "'" + source + "' is not a unicast IPv4 address";
  return {};
}

// Why the gateway cannot carry the source's traffic; empty when it can.
std::string GatewayProblem(const std::string& gateway, const std::string& source, const std::string& subnet,
                           const std::string& interface_name) {
  if (!ParseIpv4(gateway) || !isSpecificUnicastIpv4(gateway)) return "'" + gateway + "' is not a unicast IPv4 address";
  if (!InSubnet(gateway, subnet)) return "gateway " + gateway + " is not on " + interface_name + "'s subnet " + subnet;
  if (std::string problem = SubnetEdgeProblem(gateway, subnet, interface_name); !problem.empty()) return problem;
  if (gateway == source) return "the gateway cannot be this machine's own address";
  return {};
}

#if defined(__linux__)

bool HasNetAdmin() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("CapEff:")) continue;
    std::uint64_t caps = 0;
    std::istringstream(line.substr(7)) >> std::hex >> caps;
    constexpr int kCapNetAdmin = 12;
    return (caps >> kCapNetAdmin) & 1u;
  }
  return false;
}

// One rtnetlink request or dump at a time over a socket of its own.
class RouteNetlink {
 public:
  RouteNetlink() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ >= 0) {
      timeval timeout{2, 0};  // the kernel answers at once; never hang on a lost answer
      (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }
  }
  ~RouteNetlink() {
    if (fd_ >= 0) ::close(fd_);
  }
  RouteNetlink(const RouteNetlink&) = delete;
  RouteNetlink& operator=(const RouteNetlink&) = delete;

  // Sends one request and waits for its acknowledgement: 0 or an errno value.
  int Request(nlmsghdr* message) {
    if (fd_ < 0) return errno != 0 ? errno : EBADF;
    message->nlmsg_seq = ++sequence_;
    message->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    if (!SendMessage(message)) return errno;
    int result = EIO;
    Receive([&](const nlmsghdr* reply) {
      if (reply->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
        result = -error->error;
        return false;
      }
      return true;
    });
    return result;
  }

  // Dumps one kind of object; each reply message goes to the visitor.
  bool Dump(std::uint16_t type, const std::function<void(const nlmsghdr*)>& visit) {
    if (fd_ < 0) return false;
    struct {
      nlmsghdr header;
      rtgenmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++sequence_;
    request.body.rtgen_family = AF_INET;
    if (!SendMessage(&request.header)) return false;
    bool ok = true;
    Receive([&](const nlmsghdr* reply) {
      if (reply->nlmsg_type == NLMSG_DONE) return false;
      if (reply->nlmsg_type == NLMSG_ERROR) {
        ok = false;
        return false;
      }
      visit(reply);
      return true;
    });
    return ok;
  }

 private:
  bool SendMessage(nlmsghdr* message) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    return ::sendto(fd_, message, message->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) ==
           static_cast<ssize_t>(message->nlmsg_len);
  }

  // Reads replies to the current sequence until the handler says stop.
  void Receive(const std::function<bool(const nlmsghdr*)>& handle) {
    std::vector<char> buffer(32768);
    while (true) {
      const ssize_t length = ::recv(fd_, buffer.data(), buffer.size(), 0);
      if (length <= 0) return;
      int left = static_cast<int>(length);
      for (auto* reply = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(reply, left);
           reply = NLMSG_NEXT(reply, left)) {
        if (reply->nlmsg_seq != sequence_) continue;
        if (!handle(reply)) return;
      }
    }
  }

  int fd_ = -1;
  std::uint32_t sequence_ = 0;
};

// A request message with room for its attributes.
struct NetlinkMessage {
  alignas(nlmsghdr) char bytes[512] = {};
  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(bytes); }
  template <typename Body>
  Body* Start(std::uint16_t type, std::uint16_t flags) {
    header()->nlmsg_len = NLMSG_LENGTH(sizeof(Body));
    header()->nlmsg_type = type;
    header()->nlmsg_flags = flags;
    return static_cast<Body*>(NLMSG_DATA(header()));
  }
  void Add(std::uint16_t type, const void* data, std::size_t size) {
    auto* attribute = reinterpret_cast<rtattr*>(bytes + NLMSG_ALIGN(header()->nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    std::memcpy(RTA_DATA(attribute), data, size);
    header()->nlmsg_len = NLMSG_ALIGN(header()->nlmsg_len) + RTA_ALIGN(attribute->rta_len);
  }
  void Add32(std::uint16_t type, std::uint32_t value) { Add(type, &value, sizeof(value)); }
};

struct RouteTarget {
  std::uint32_t network = 0;  // network order
  int prefix = 0;
  std::uint32_t source = 0;
  std::uint32_t gateway = 0;
  int interface_index = 0;
  std::uint32_t table = 0;
};

std::optional<RouteTarget> TargetOf(const SourceRoute& route, std::string& error) {
  RouteTarget target;
  const auto slash = route.subnet.find('/');
  const auto network = ParseIpv4(route.subnet.substr(0, slash));
  const auto source = ParseIpv4(route.source);
  const auto gateway = ParseIpv4(route.gateway);
  if (slash == std::string::npos || !network || !source || !gateway) {
    error = "the saved route of " + route.source + " is incomplete";
    return std::nullopt;
  }
  target.network = *network;
  target.prefix = std::atoi(route.subnet.c_str() + slash + 1);
  target.source = *source;
  target.gateway = *gateway;
  target.table = route.table;
  target.interface_index = static_cast<int>(if_nametoindex(route.interface.c_str()));
  if (target.interface_index == 0) {
    error = "interface " + route.interface + " does not exist";
    return std::nullopt;
  }
  // The kernel refuses a subnet route from an address it no longer has with
  // a bare "Invalid argument": say what happened instead.
  if (!localIpv4Interface(route.source)) {
    error = route.source + " is not an address on this machine";
    return std::nullopt;
  }
  return target;
}

int SendRoute(RouteNetlink& netlink, std::uint16_t type, const RouteTarget& target, bool subnet_route) {
  NetlinkMessage message;
  const std::uint16_t flags = type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_REPLACE : 0;
  auto* route = message.Start<rtmsg>(type, flags);
  route->rtm_family = AF_INET;
  route->rtm_table = RT_TABLE_UNSPEC;
  route->rtm_protocol = static_cast<unsigned char>(SourceRouteManager::kRouteProtocol);
  route->rtm_type = RTN_UNICAST;
  if (subnet_route) {
    route->rtm_dst_len = static_cast<unsigned char>(target.prefix);
    route->rtm_scope = RT_SCOPE_LINK;
    message.Add32(RTA_DST, target.network);
    message.Add32(RTA_PREFSRC, target.source);
  } else {
    route->rtm_scope = RT_SCOPE_UNIVERSE;
    message.Add32(RTA_GATEWAY, target.gateway);
  }
  message.Add32(RTA_OIF, static_cast<std::uint32_t>(target.interface_index));
  message.Add32(RTA_TABLE, target.table);
  return netlink.Request(message.header());
}

int SendRule(RouteNetlink& netlink, std::uint16_t type, const RouteTarget& target) {
  NetlinkMessage message;
  const std::uint16_t flags = type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0;
  auto* rule = message.Start<fib_rule_hdr>(type, flags);
  rule->family = AF_INET;
  rule->src_len = 32;
  rule->table = RT_TABLE_UNSPEC;
  rule->action = FR_ACT_TO_TBL;
  message.Add32(FRA_SRC, target.source);
  message.Add32(FRA_TABLE, target.table);
  message.Add32(FRA_PRIORITY, target.table);
  if (type == RTM_NEWRULE) {
    const std::uint8_t protocol = SourceRouteManager::kRouteProtocol;
    message.Add(FRA_PROTOCOL, &protocol, sizeof(protocol));
  }
  return netlink.Request(message.header());
}

std::uint32_t Attribute32(const rtattr* attribute) {
  std::uint32_t value = 0;
  std::memcpy(&value, RTA_DATA(attribute), sizeof(value));
  return value;
}

// What of one route is in place now.
struct RoutePresence {
  bool subnet_route = false;
  bool default_route = false;
  bool rule = false;

  bool Whole() const { return subnet_route && default_route && rule; }
  // The parts the kernel does not hold, for a route listed as not in place.
  std::string MissingText() const {
    std::vector<std::string> parts;
    if (!subnet_route) parts.emplace_back("subnet route");
    if (!default_route) parts.emplace_back("default route");
    if (!rule) parts.emplace_back("rule");
    std::string text = "not in place: the kernel no longer holds its ";
    for (std::size_t i = 0; i < parts.size(); ++i)
      text += (i == 0 ? "" : i + 1 == parts.size() ? " and " : ", ") + parts[i];
    return text;
  }
};

// The routes of the private tables and the rules the kernel holds, read once
// for any number of routes.
struct KernelRoutes {
  struct Route {
    std::uint32_t table = 0;
    int prefix = 0;
    std::uint32_t dst = 0;
    std::uint32_t gateway = 0;
  };
  struct Rule {
    std::uint32_t table = 0;
    std::uint32_t priority = 0;
    std::uint32_t source = 0;
  };
  bool read = false;  // both dumps answered
  std::vector<Route> routes;
  std::vector<Rule> rules;

  static KernelRoutes Read(RouteNetlink& netlink) {
    KernelRoutes kernel;
    const bool routes_read = netlink.Dump(RTM_GETROUTE, [&](const nlmsghdr* reply) {
      if (reply->nlmsg_type != RTM_NEWROUTE) return;
      const auto* message = static_cast<const rtmsg*>(NLMSG_DATA(reply));
      Route route;
      route.table = message->rtm_table;
      route.prefix = message->rtm_dst_len;
      int length = static_cast<int>(RTM_PAYLOAD(reply));
      for (const rtattr* a = RTM_RTA(message); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type == RTA_TABLE) route.table = Attribute32(a);
        if (a->rta_type == RTA_DST) route.dst = Attribute32(a);
        if (a->rta_type == RTA_GATEWAY) route.gateway = Attribute32(a);
      }
      if (route.table >= SourceRouteManager::kFirstTable && route.table <= SourceRouteManager::kLastTable)
        kernel.routes.push_back(route);
    });
    const bool rules_read = netlink.Dump(RTM_GETRULE, [&](const nlmsghdr* reply) {
      if (reply->nlmsg_type != RTM_NEWRULE) return;
      const auto* message = static_cast<const fib_rule_hdr*>(NLMSG_DATA(reply));
      if (message->src_len != 32) return;
      Rule rule;
      rule.table = message->table;
      int length = static_cast<int>(reply->nlmsg_len - NLMSG_LENGTH(sizeof(fib_rule_hdr)));
      for (const rtattr* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(message) +
                                                             NLMSG_ALIGN(sizeof(fib_rule_hdr)));
           RTA_OK(a, length); a = RTA_NEXT(a, length)) {
        if (a->rta_type == FRA_TABLE) rule.table = Attribute32(a);
        if (a->rta_type == FRA_PRIORITY) rule.priority = Attribute32(a);
        if (a->rta_type == FRA_SRC) rule.source = Attribute32(a);
      }
      kernel.rules.push_back(rule);
    });
    kernel.read = routes_read && rules_read;
    return kernel;
  }

  RoutePresence PresenceOf(const RouteTarget& target) const {
    RoutePresence presence;
    for (const Route& route : routes) {
      if (route.table != target.table) continue;
      if (route.prefix == target.prefix && route.dst == target.network) presence.subnet_route = true;
      if (route.prefix == 0 && route.gateway == target.gateway) presence.default_route = true;
    }
    for (const Rule& rule : rules)
      if (rule.source == target.source && rule.table == target.table && rule.priority == target.table)
        presence.rule = true;
    return presence;
  }
};

RoutePresence Inspect(RouteNetlink& netlink, const RouteTarget& target) {
  return KernelRoutes::Read(netlink).PresenceOf(target);
}

std::string NetlinkError(const std::string& step, int error) { return step + ": " + std::strerror(error); }

// Puts the parts of the route that are missing in place; empty text on
// success. Replacing sends both routes whatever is there, over the table's
// routes of the same destination (another gateway or interface), and keeps
// the rule.
std::string PutInPlace(const SourceRoute& route, bool& changed, bool replacing = false) {
  changed = false;
  std::string error;
  const auto target = TargetOf(route, error);
  if (!target) return error;
  RouteNetlink netlink;
  RoutePresence presence = Inspect(netlink, *target);
  if (replacing) presence.subnet_route = presence.default_route = false;
  if (!presence.subnet_route) {
    if (const int err = SendRoute(netlink, RTM_NEWROUTE, *target, true); err != 0)
      return NetlinkError("adding the subnet route failed", err);
    changed = true;
  }
  if (!presence.default_route) {
    if (const int err = SendRoute(netlink, RTM_NEWROUTE, *target, false); err != 0)
      return NetlinkError("adding the default route failed", err);
    changed = true;
  }
  if (!presence.rule) {
    if (const int err = SendRule(netlink, RTM_NEWRULE, *target); err != 0 && err != EEXIST)
      return NetlinkError("adding the rule failed", err);
    changed = true;
  }
  return {};
}

// Deletes the routes of the route's table other than its own subnet and
// default routes: what an earlier gateway, subnet or interface left there.
void TakeOutOthers(const SourceRoute& route) {
  std::string error;
  const auto target = TargetOf(route, error);
  if (!target) return;
  RouteNetlink netlink;
  std::vector<std::vector<char>> stale;
  netlink.Dump(RTM_GETROUTE, [&](const nlmsghdr* reply) {
    if (reply->nlmsg_type != RTM_NEWROUTE) return;
    const auto* message = static_cast<const rtmsg*>(NLMSG_DATA(reply));
    std::uint32_t table = message->rtm_table, dst = 0, gateway = 0, interface_index = 0;
    int length = static_cast<int>(RTM_PAYLOAD(reply));
    for (const rtattr* a = RTM_RTA(message); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
      if (a->rta_type == RTA_TABLE) table = Attribute32(a);
      if (a->rta_type == RTA_DST) dst = Attribute32(a);
      if (a->rta_type == RTA_GATEWAY) gateway = Attribute32(a);
      if (a->rta_type == RTA_OIF) interface_index = Attribute32(a);
    }
    if (table != target->table) return;
    const bool own_interface = interface_index == static_cast<std::uint32_t>(target->interface_index);
    if (own_interface && message->rtm_dst_len == target->prefix && dst == target->network) return;
    if (own_interface && message->rtm_dst_len == 0 && gateway == target->gateway) return;
    stale.emplace_back(reinterpret_cast<const char*>(reply), reinterpret_cast<const char*>(reply) + reply->nlmsg_len);
  });
  for (auto& bytes : stale) {
    auto* message = reinterpret_cast<nlmsghdr*>(bytes.data());
    message->nlmsg_type = RTM_DELROUTE;
    message->nlmsg_flags = 0;
    (void)netlink.Request(message);
  }
}

// Takes the rule out and empties the route's table; empty text on success.
std::string TakeOut(const SourceRoute& route) {
  RouteNetlink netlink;
  RouteTarget target;
  target.table = route.table;
  if (auto source = ParseIpv4(route.source)) target.source = *source;
  if (const int err = SendRule(netlink, RTM_DELRULE, target); err != 0 && err != ENOENT && err != ESRCH)
    return NetlinkError("removing the rule failed", err);
  // "ip route flush table": every route of the table goes.
  std::vector<std::vector<char>> routes;
  netlink.Dump(RTM_GETROUTE, [&](const nlmsghdr* reply) {
    if (reply->nlmsg_type != RTM_NEWROUTE) return;
    const auto* message = static_cast<const rtmsg*>(NLMSG_DATA(reply));
    std::uint32_t table = message->rtm_table;
    int length = static_cast<int>(RTM_PAYLOAD(reply));
    for (const rtattr* a = RTM_RTA(message); RTA_OK(a, length); a = RTA_NEXT(a, length))
      if (a->rta_type == RTA_TABLE) table = Attribute32(a);
    if (table == route.table)
      routes.emplace_back(reinterpret_cast<const char*>(reply), reinterpret_cast<const char*>(reply) + reply->nlmsg_len);
  });
  for (auto& bytes : routes) {
    auto* message = reinterpret_cast<nlmsghdr*>(bytes.data());
    message->nlmsg_type = RTM_DELROUTE;
    message->nlmsg_flags = 0;
    if (const int err = netlink.Request(message); err != 0 && err != ESRCH && err != ENOENT)
      return NetlinkError("removing a route of table " + std::to_string(route.table) + " failed", err);
  }
  return {};
}

#endif  // __linux__

}  // namespace

std::vector<std::string> sourceRouteCommands(const SourceRoute& route) {
  const std::string table = std::to_string(route.table);
  const std::string proto = std::to_string(SourceRouteManager::kRouteProtocol);
  return {"ip route replace " + route.subnet + " dev " + route.interface + " src " + route.source + " table " + table +
              " proto " + proto,
          "ip route replace default via " + route.gateway + " dev " + route.interface + " table " + table + " proto " +
              proto,
          "ip rule add from " + route.source + " lookup " + table + " priority " + table + " proto " + proto};
}

std::vector<std::string> sourceRouteRemoveCommands(const SourceRoute& route) {
  const std::string table = std::to_string(route.table);
  return {"ip rule del from " + route.source + " lookup " + table + " priority " + table,
          "ip route flush table " + table};
}

SourceRouteManager& SourceRouteManager::Instance() {
  static SourceRouteManager* manager = new SourceRouteManager();  // never destroyed before process exit
  return *manager;
}

bool SourceRouteManager::Supported() const {
#if defined(__APPLE__)
  return false;
#else
  return true;
#endif
}

bool SourceRouteManager::CanApply(std::string& reason) const {
#if defined(__linux__)
  if (HasNetAdmin()) return true;
  reason = "changing the routing tables needs the CAP_NET_ADMIN capability (run Orvex Core as root or grant it)";
  return false;
#elif defined(__APPLE__)
  reason = kNotNeededReason;
  return false;
#else
  reason = "source routes are not available on this platform";
  return false;
#endif
}

void SourceRouteManager::Start(const std::filesystem::path& path) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    path_ = path;
    LoadLocked();
  }
#if defined(__linux__)
  std::lock_guard<std::mutex> guard(reconcile_mutex_);
  if (reconcile_thread_.joinable()) return;
  stop_ = false;
  reconcile_thread_ = std::thread([this] {
    Reconcile();
    ReconcileLoop();
  });
#endif
}

void SourceRouteManager::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> guard(reconcile_mutex_);
    stop_ = true;
    reconcile_cv_.notify_all();
    thread = std::move(reconcile_thread_);
  }
  if (thread.joinable()) thread.join();
}

void SourceRouteManager::ReconcileLoop() {
  while (true) {
    {
      std::unique_lock<std::mutex> lock(reconcile_mutex_);
      const auto until = std::chrono::steady_clock::now() + kReconcileInterval;
      reconcile_cv_.wait_until(lock, until, [&] { return stop_; });
      if (stop_) return;
    }
    Reconcile();
  }
}

void SourceRouteManager::Reconcile() {
#if defined(__linux__)
  std::string reason;
  if (!CanApply(reason)) return;
  std::lock_guard<std::mutex> guard(mutex_);
  for (SourceRoute& route : routes_) {
    bool changed = false;
    const std::string error = PutInPlace(route, changed);
    if (error != route.error && !error.empty())
      LOG(WARNING) << "SourceRouteManager: could not keep the source route of " << route.source << " in place: "
                   << error;
    if (changed && error.empty())
      LOG(INFO) << "SourceRouteManager: put the source route of " << route.source << " (table " << route.table
                << ") back in place";
    route.applied = error.empty();
    route.error = error;
  }
#endif
}

SourceRoutePlan SourceRouteManager::Plan(const std::string& source, const std::string& gateway) {
  std::lock_guard<std::mutex> guard(mutex_);
  return PlanLocked(source, gateway);
}

SourceRoutePlan SourceRouteManager::PlanLocked(const std::string& source, const std::string& gateway) {
  SourceRoutePlan plan;
  plan.supported = Supported();
  plan.can_apply = CanApply(plan.cannot_apply_reason);
  if (!plan.supported) {
    plan.error = plan.cannot_apply_reason;
    return plan;
  }
  if (std::string problem = SourceProblem(source); !problem.empty()) {
    plan.error = std::move(problem);
    return plan;
  }
  const auto local = localIpv4Interface(source);
  if (!local) {
    plan.error = source + " is not an address on this machine";
    return plan;
  }
  plan.route.interface = local->name;
  plan.route.source = source;
  plan.route.subnet = local->subnet;
  const auto saved = std::find_if(routes_.begin(), routes_.end(), [&](const SourceRoute& r) { return r.source == source; });
  if (saved != routes_.end()) {
    plan.route.table = saved->table;
  } else {
    std::set<std::uint32_t> used;
    for (const SourceRoute& r : routes_) used.insert(r.table);
    for (std::uint32_t table = kFirstTable; table <= kLastTable; ++table) {
      if (!used.contains(table)) {
        plan.route.table = table;
        break;
      }
    }
    if (plan.route.table == 0) {
      plan.error = "no free routing table between " + std::to_string(kFirstTable) + " and " +
                   std::to_string(kLastTable);
      return plan;
    }
  }
  const std::string interface_name = local->name;
  if (auto gateways = ReadDefaultGateways(); gateways.ipv4.contains(interface_name))
    plan.detected_gateways.push_back(gateways.ipv4.at(interface_name));
  if (!gateway.empty()) {
    if (std::string problem = GatewayProblem(gateway, source, plan.route.subnet, interface_name); !problem.empty()) {
      plan.error = std::move(problem);
      return plan;
    }
    plan.route.gateway = gateway;
  } else {
    // A detected gateway is judged as a given one (and as the save file's are
    // when read): the interface's default route may lead through a router of
    // another of its subnets, and such a route, once saved, is left out at
    // the next start while its rule and table stay in the kernel.
    std::string problem;
    for (const std::string& detected : plan.detected_gateways) {
      problem = GatewayProblem(detected, source, plan.route.subnet, interface_name);
      if (problem.empty()) {
        plan.route.gateway = detected;
        break;
      }
    }
    if (plan.route.gateway.empty()) {
      plan.error = (problem.empty() ? "no gateway found on " + interface_name : problem) +
                   "; enter the address of the router on " + plan.route.subnet;
      return plan;
    }
  }
  plan.commands = sourceRouteCommands(plan.route);
  plan.remove_commands = sourceRouteRemoveCommands(plan.route);
  return plan;
}

SourceRoutePlan SourceRouteManager::Apply(const std::string& source, const std::string& gateway) {
  std::lock_guard<std::mutex> guard(mutex_);
  SourceRoutePlan plan = PlanLocked(source, gateway);
  if (!plan.error.empty()) return plan;
  if (!plan.can_apply) {
    plan.error = plan.cannot_apply_reason;
    return plan;
  }
#if defined(__linux__)
  // A route that cannot be saved is not put in place: the next start would
  // not know it, and its rule and table would stay in the kernel unlisted.
  if (unreadable_) {
    plan.error = UnsavableText();
    return plan;
  }
  // A changed gateway or subnet: the old routes of the table go first.
  auto saved = std::find_if(routes_.begin(), routes_.end(), [&](const SourceRoute& r) { return r.source == source; });
  const std::optional<SourceRoute> before = saved != routes_.end() ? std::optional<SourceRoute>(*saved) : std::nullopt;
  const bool moved = before && !(before->gateway == plan.route.gateway && before->subnet == plan.route.subnet &&
                                 before->interface == plan.route.interface);
  // A changed gateway, subnet or interface: the new routes replace the old
  // in the same table and the rule stays, so that traffic from the source
  // never falls back to the main table while its streams run; what is left
  // of the old routes goes after.
  bool changed = false;
  const std::string error = PutInPlace(plan.route, changed, moved);
  if (moved) TakeOutOthers(plan.route);
  plan.route.applied = error.empty();
  plan.route.error = error;
  plan.error = error;
  if (saved != routes_.end())
    *saved = plan.route;
  else
    routes_.push_back(plan.route);
  std::string save_error;
  if (!SaveLocked(save_error)) {
    // Not saved: the list and the kernel go back to what the file holds.
    if (!before) (void)TakeOut(plan.route);
    if (before) {
      saved = std::find_if(routes_.begin(), routes_.end(), [&](const SourceRoute& r) { return r.source == source; });
      *saved = *before;
      if (moved) {
        (void)PutInPlace(*before, changed, true);
        TakeOutOthers(*before);
      }
    } else {
      routes_.pop_back();
    }
    plan.route.applied = false;
    plan.error = save_error;
    return plan;
  }
  if (error.empty())
    LOG(INFO) << "SourceRouteManager: source route of " << source << " via " << plan.route.gateway << " on "
              << plan.route.interface << " in place (table " << plan.route.table << ")";
#endif
  return plan;
}

SourceRouteRemoval SourceRouteManager::Remove(const std::string& source) {
  std::lock_guard<std::mutex> guard(mutex_);
  SourceRouteRemoval removal;
  auto saved = std::find_if(routes_.begin(), routes_.end(), [&](const SourceRoute& r) { return r.source == source; });
  if (saved == routes_.end()) {
    removal.error = "Orvex Core does not manage a source route for " + source;
    return removal;
  }
  removal.commands = sourceRouteRemoveCommands(*saved);
  std::string reason;
  if (!CanApply(reason)) {
    removal.error = reason;
    return removal;
  }
#if defined(__linux__)
  if (std::string error = TakeOut(*saved); !error.empty()) {
    removal.error = error;
    saved->error = error;
    return removal;
  }
  const SourceRoute removed = *saved;
  routes_.erase(saved);
  std::string save_error;
  if (!SaveLocked(save_error)) {
    // Not saved: the next start would put it back, so it stays, in place.
    routes_.push_back(removed);
    bool changed = false;
    routes_.back().error = PutInPlace(removed, changed);
    routes_.back().applied = routes_.back().error.empty();
    removal.error = save_error;
    return removal;
  }
  removal.removed = true;
  LOG(INFO) << "SourceRouteManager: source route of " << source << " removed";
#endif
  return removal;
}

std::vector<SourceRoute> SourceRouteManager::List() const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<SourceRoute> routes = routes_;
#if defined(__linux__)
  // Listed as the kernel holds them now, not as the last reconcile pass left
  // them: a source address, route or rule gone since then is shown at once
  // (and one put back by someone else as in place).
  if (routes.empty()) return routes;
  RouteNetlink netlink;
  const KernelRoutes kernel = KernelRoutes::Read(netlink);
  if (!kernel.read) return routes;
  for (SourceRoute& route : routes) {
    std::string error;
    const auto target = TargetOf(route, error);
    if (!target) {
      route.applied = false;
      route.error = error;
      continue;
    }
    const RoutePresence presence = kernel.PresenceOf(*target);
    if (presence.Whole() == route.applied) continue;
    route.applied = presence.Whole();
    route.error = route.applied ? std::string() : presence.MissingText();
  }
#endif
  return routes;
}

void SourceRouteManager::Load() {
  std::lock_guard<std::mutex> guard(mutex_);
  LoadLocked();
}

void SourceRouteManager::LoadLocked() {
  routes_.clear();
  const StoredFile::Read stored = StoredFile::read(path_.string(), [](std::string_view text) -> std::string {
    return nlohmann::json::parse(text, nullptr, false).is_array() ? std::string() : "is not a JSON array";
  });
  RaiseStoredFileCondition(stored, kStoredCondition, SystemEventManager::Category::kHost, "The source routes");
  // A file that could not be read is never written over.
  unreadable_ = stored.outcome == StoredFile::Outcome::kUnreadable;
  if (stored.outcome != StoredFile::Outcome::kGood && stored.outcome != StoredFile::Outcome::kRestored) return;
  const auto document = nlohmann::json::parse(stored.content, nullptr, false);
  // One route per source and per table: two routes in one table would replace
  // each other's default route at every reconcile, and removing one would
  // flush the other's table. The first entry of a source or table is kept.
  std::set<std::string> sources;
  std::set<std::uint32_t> tables;
  for (const auto& element : document) {
    if (!element.is_object()) continue;
    const auto text_of = [&](const char* key) {
      auto found = element.find(key);
      return found != element.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    SourceRoute route;
    route.interface = text_of("interface");
    route.source = text_of("source");
    route.subnet = text_of("subnet");
    route.gateway = text_of("gateway");
    if (auto table = element.find("table"); table != element.end()) {
      // Read whole: a number past 32 bits must not wrap round into the table range.
      if (!table->is_number_unsigned()) continue;
      const auto number = table->get<std::uint64_t>();
      if (number < kFirstTable || number > kLastTable) continue;
      route.table = static_cast<std::uint32_t>(number);
    }
    if (route.interface.empty() || route.source.empty() || route.table < kFirstTable || route.table > kLastTable)
      continue;
    // A saved route is judged as a new one is: a file edited by hand or
    // restored from an archive puts nothing in place that a plan refuses.
    std::string problem = SourceProblem(route.source);
    if (problem.empty()) problem = GatewayProblem(route.gateway, route.source, route.subnet, route.interface);
    if (!problem.empty()) {
      LOG(WARNING) << "SourceRouteManager: the saved route of " << route.source << " is left out: " << problem;
      continue;
    }
    if (sources.contains(route.source) || tables.contains(route.table)) continue;
    sources.insert(route.source);
    tables.insert(route.table);
    routes_.push_back(route);
  }
  LOG(INFO) << "SourceRouteManager: " << routes_.size() << " source route(s) to keep in place";
}

std::string SourceRouteManager::UnsavableText() const {
  return "could not save " + path_.string() + ": it could not be read at start, and nothing is written over it";
}

bool SourceRouteManager::Save(std::string& error) {
  std::lock_guard<std::mutex> guard(mutex_);
  return SaveLocked(error);
}

bool SourceRouteManager::SaveLocked(std::string& error) {
  nlohmann::json document = nlohmann::json::array();
  for (const SourceRoute& route : routes_) {
    document.push_back({{"gateway", route.gateway},
                        {"interface", route.interface},
                        {"source", route.source},
                        {"subnet", route.subnet},
                        {"table", route.table}});
  }
  if (unreadable_) {
    error = UnsavableText();
    return false;
  }
  std::error_code ignored;
  std::filesystem::create_directories(path_.parent_path(), ignored);
  if (!StoredFile::write(path_.string(), document.dump(2), false, StoredFile::FileAccess::Default, &error)) {
    error = "could not save " + path_.string() + ": " + error;
    return false;
  }
  return true;
}

}  // namespace orvex
