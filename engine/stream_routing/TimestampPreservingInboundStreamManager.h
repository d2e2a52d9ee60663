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
  bool RemoveIncomingStream(std::uint32_t stream_id);
  bool HoldsPort(std::int32_t port);
  std::shared_ptr<TimestampPreservingInboundStream> GetIncomingStream(std::uint32_t stream_id);
  std::map<std::uint32_t, std::shared_ptr<TimestampPreservingInboundStream>> GetIncomingStreams();
  bool TeardownAllIncomingStreams();

 private:
  struct Port {
    int socket = -1;
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;
    std::map<std::pair<std::string, std::string>, std::int32_t> memberships;  // (group, interface IPv4) -> streams
    // The membership each stream of the port counts in, as it was joined: the
    // interface settings may have moved by the time the stream goes.
    std::map<std::uint32_t, std::pair<std::string, std::string>> joined_by;  // stream id -> (group, interface IPv4)
  };

  // A port number and the address family (AF_INET or AF_INET6) of its socket.
  using PortKey = std::pair<std::int32_t, int>;
  static PortKey KeyOf(const std::string& address, std::int32_t port);

  // The interface a stream's groups are joined on, by name and IPv4 text.
  std::pair<std::string, std::string> InterfaceOf(const std::string& address, const std::string& destination_interface);
  bool AddAndBindSocket(const std::string& address, const PortKey& key);
  bool JoinMulticast(const std::string& group, const PortKey& key, const std::string& interface);
  bool LeaveMulticast(const std::string& group, const PortKey& key, const std::string& interface);
  void AudioReceivingThread(std::int32_t port, int socket, std::shared_ptr<std::atomic<bool>> stop);
  // Stops and joins the threads, lock_ released meanwhile; closes the sockets.
  void StopPorts(std::unique_lock<std::mutex>& hold, std::map<PortKey, Port> ports);

  orvex::ArcRwLock<orvex::SystemConfig> settings_;
  std::shared_ptr<AutomationManager> automation_;
  std::mutex lock_;
  std::map<std::uint32_t, std::shared_ptr<TimestampPreservingInboundStream>> streams_;
  std::map<PortKey, Port> ports_;
  std::string interface_;
  std::int32_t multicast_ttl_ = 8;
  bool enabled_ = false;
};
