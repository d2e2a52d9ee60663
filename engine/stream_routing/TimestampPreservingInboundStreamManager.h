#pragma once

// The receive side of the timestamp-preserving routing matrix: the incoming
// streams, one UDP socket and receive thread per local port and address
// family, and the multicast groups those sockets joined (counted per stream).
// Several streams share a port; each datagram goes to the stream whose address
// it was sent to. An IPv4 and an IPv6 input of one port each have a socket of
// their family: one socket receives only its own family's datagrams.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "InboundTransport/MulticastMembershipCheck.h"
#include "stream_routing/TimestampPreservingInboundStream.h"
#include "config/EngineConfigs.h"

class AutomationManager;

class TimestampPreservingInboundStreamManager {
 public:
  static constexpr std::size_t kMaxStreamsPerPort = 256;

  TimestampPreservingInboundStreamManager(const orvex::EngineConfigs& configs,
                                          std::shared_ptr<AutomationManager> automation);
  ~TimestampPreservingInboundStreamManager();
  TimestampPreservingInboundStreamManager(const TimestampPreservingInboundStreamManager&) = delete;
  TimestampPreservingInboundStreamManager& operator=(const TimestampPreservingInboundStreamManager&) = delete;

  bool Enable(const std::string& interface, std::int32_t multicast_ttl);
  void Disable();
  bool AddIncomingStream(const IncomingStreamConfig& config);
  // Why AddIncomingStream refuses the record before it resolves anything (its
  // source, channel count, format, security settings, rate and packet time),
  // or empty.
  static std::string DefinitionProblem(const IncomingStreamConfig& config);
  // Why a port that `on_port` incoming streams use already takes no other,
  // or empty.
  static std::string PortShareProblem(std::int32_t port, std::size_t on_port);
  bool RemoveIncomingStream(std::uint32_t stream_id);
  bool HoldsPort(std::int32_t port);
  std::shared_ptr<TimestampPreservingInboundStream> GetIncomingStream(std::uint32_t stream_id);
  std::map<std::uint32_t, std::shared_ptr<TimestampPreservingInboundStream>> GetIncomingStreams();
  bool TeardownAllIncomingStreams();

  // The groups joined on a named interface, checked by the receivers' shared
  // membership check (InboundTransport/MulticastMembershipCheck.h): a group
  // whose interface was removed is let go, and joined again once the interface
  // is back. Run every orvex::kMembershipCheckInterval by the manager's check
  // thread once a group was joined.
  void KeepMembershipsJoined();
  // Whether the group (on the interface's IPv4 text) is joined on the port's
  // socket of its family, as the check last found it.
  bool IsGroupJoined(std::int32_t port, const std::string& group, const std::string& interface_ipv4);

 private:
  // A group on an interface of a port's socket: the streams counting in it and
  // whether it is joined, as the membership check keeps it.
  struct Membership {
    std::int32_t streams = 0;
    orvex::KeptMembership kept;
  };
  struct Port {
    int socket = -1;
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;
    std::map<std::pair<std::string, std::string>, Membership> memberships;  // (group, join interface)
    // The membership each stream of the port counts in, as it was joined: the
    // interface settings may have moved by the time the stream goes.
    std::map<std::uint32_t, std::pair<std::string, std::string>> joined_by;  // stream id -> (group, join interface)
  };

  // A port number and the address family (AF_INET or AF_INET6) of its socket.
  using PortKey = std::pair<std::int32_t, int>;
  static PortKey KeyOf(const std::string& address, std::int32_t port);

  // Why the input's source cannot be received here (empty when it can); else
  // *interface is where its groups are joined: an IPv4 address, or for an
  // IPv6 group the interface as the input names it (empty: nothing to join).
  std::string JoinInterfaceOf(const RemoteAddressConfig& source, const std::string& address, std::string* interface);
  bool AddAndBindSocket(const std::string& address, const PortKey& key);
  bool JoinMulticast(const std::string& group, const PortKey& key, const std::string& interface);
  bool LeaveMulticast(const std::string& group, const PortKey& key, const std::string& interface);
  // Records the group as joined on the device of the index (0: the system's
  // choice, never checked) and starts the membership check for it (under lock_).
  void KeepJoined(const PortKey& key, const std::string& group, const std::string& interface, unsigned index);
  void AudioReceivingThread(std::int32_t port, int socket, std::shared_ptr<std::atomic<bool>> stop);
  // Stops and joins the threads, lock_ released meanwhile; closes the sockets.
  void StopPorts(std::unique_lock<std::mutex>& hold, std::map<PortKey, Port> ports);

  orvex::ArcRwLock<orvex::SystemConfig> settings_;
  // Serialises the adds, removals and teardowns with the membership check
  // (never held by a receive thread), taken before lock_: a socket the check
  // works on is neither closed nor its group left meanwhile.
  std::mutex membership_mutex_;
  std::shared_ptr<AutomationManager> automation_;
  std::mutex lock_;
  std::map<std::uint32_t, std::shared_ptr<TimestampPreservingInboundStream>> streams_;
  std::map<PortKey, Port> ports_;
  std::string interface_;
  std::int32_t multicast_ttl_ = 8;
  bool enabled_ = false;
  orvex::MembershipCheckThread membership_checks_;  // stopped first, at the end
};
