#include "InboundTransport/MulticastMembershipCheck.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "config/InterfaceLookup.h"
#include "config/IpAddr.h"
#include "logging/Log.h"
#include "net/Ipv6Socket.h"

namespace orvex {

unsigned MulticastMembershipIndex(const std::string& interface) {
  if (interface.empty() || interface == "0.0.0.0") return 0;
  if (auto record = InterfaceAddressesFor(interface)) return record->index;
  return 0;
}

bool CheckMulticastMembership(int socket, const std::string& group, const std::string& interface,
                              KeptMembership& record, std::string_view log) {
  if (record.index == 0 || socket < 0) return false;
  const auto parsed = IpAddr::parse(group);
  if (!parsed) return false;
  const bool ipv6 = parsed->isV6();
  const unsigned now = MulticastMembershipIndex(interface);
  if (record.joined ? now == record.index : now == 0) return false;
  // An interface that only lost its address for a while (a lease renewed)
  // keeps the device, and the device its membership: nothing to do until the
  // address is back or the device goes.
  char name[IF_NAMESIZE] = {};
  if (record.joined && now == 0 && if_indextoname(record.index, name) != nullptr) return false;
  // The device the group was joined on is gone (or another took its name or
  // address): its membership went with it. The socket's own record of it is
  // let go by the device's index, which the host no longer matches.
  if (record.joined) {
    if (ipv6) {
      LeaveIpv6Group(socket, *parsed, record.index, std::nullopt);
    } else {
      ip_mreqn request{};
      (void)inet_pton(AF_INET, group.c_str(), &request.imr_multiaddr);
      request.imr_ifindex = static_cast<int>(record.index);
      (void)setsockopt(socket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof(request));
    }
  }
  if (now == 0) {
    record.joined = false;
    record.error = "interface " + interface + " is gone, so multicast " + group +
                   " is not joined; it is joined again once the interface is back";
    LOG(WARNING) << log << record.error;
    return true;
  }
  std::string error;
  if (ipv6) {
    if (JoinIpv6Group(socket, *parsed, now, std::nullopt, error)) error.clear();
    else if (error.empty()) error = "MCAST_JOIN_GROUP " + group + " failed";
  } else {
    ip_mreq request{};
    if (inet_pton(AF_INET, group.c_str(), &request.imr_multiaddr) != 1) {
      error = "Invalid multicast address";
    } else if (inet_pton(AF_INET, interface.c_str(), &request.imr_interface) != 1) {
      error = "Invalid interface address";
    } else if (setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0 &&
               errno != EADDRINUSE) {
      error = std::string("IP_ADD_MEMBERSHIP failed: ") + std::strerror(errno);
    }
  }
  if (error.empty()) {
    record.joined = true;
    record.error.clear();
    record.index = now;
    LOG(INFO) << log << "joined multicast " << group << " again on " << interface << ", whose interface is back";
    return true;
  }
  const bool changed = record.joined || error != record.error;
  if (error != record.error) LOG(ERROR) << log << error;
  record.joined = false;
  record.error = error;
  return changed;
}

void MembershipCheckThread::Start(std::function<void()> check, std::chrono::milliseconds interval) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable()) return;
  auto run = std::make_shared<Run>();
  run_ = run;
  thread_ = std::thread([this, run, interval, check = std::move(check)] {
    std::unique_lock<std::mutex> hold(mutex_);
    while (!wake_.wait_for(hold, interval, [&run] { return run->stop; })) {
      hold.unlock();
      check();
      hold.lock();
    }
  });
}

void MembershipCheckThread::Stop() {
  std::thread stopping;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (run_) run_->stop = true;
    run_.reset();
    stopping = std::move(thread_);
  }
  wake_.notify_all();
  if (stopping.joinable()) stopping.join();
}

}  // namespace orvex
