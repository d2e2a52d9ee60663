#pragma once

// Sends each packet as one UDP datagram to a fixed list of unicast or multicast
// destinations, IPv4 or IPv6. One non-blocking socket per destination is set up
// at construction and never reopened: a destination that fails stays failed and
// the owner rebuilds the whole sender. The send path takes no lock, allocates
// nothing and never waits: a full socket buffer drops that packet for that
// destination and counts it. Once IPv6 is switched off in the network
// settings an IPv6 destination is sent nothing and its sends fail, so that
// the owner builds the sender again under the policy of now (a name then goes
// to its IPv4 address).

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/IpAddr.h"
#include "config/RemoteAddressConfig.h"
#include "common/ConnectionLiveStatus.h"
#include "net/DscpMarking.h"
#include "config/HostResolution.h"
#include "OutputTransport/IOutputTransport.h"

namespace orvex {
class HostResolver;
}

class UdpOutputTransport : public IOutputTransport {
 public:
  // lookup resolves destination host names. The default is the process-wide
  // HostResolver's cache, which never blocks on DNS, so the sender may be built
  // on a sending thread: a name whose lookup is still under way is shown as
  // connecting (no error) and is ready at the next rebuild after its answer; a
  // name the lookup refused fails (address unresolved).
  // audio_interface (the engine's audio interface, an address or a name):
  // an IPv4 multicast destination that names no interface of its own is
  // sent from it, as the inbound streams join their groups there and SAP
  // gives it as the origin; empty leaves the choice to the routing table.
  UdpOutputTransport(const std::vector<RemoteAddressConfig>& destinations, std::uint8_t multicast_ttl,
                     std::uint8_t dscp, orvex::HostLookup lookup = {}, std::string audio_interface = {});
  // Names looked up in that resolver's cache (tests pass one over a fake).
  UdpOutputTransport(const std::vector<RemoteAddressConfig>& destinations, std::uint8_t multicast_ttl,
                     std::uint8_t dscp, orvex::HostResolver& resolver);
  ~UdpOutputTransport() override;
  UdpOutputTransport(const UdpOutputTransport&) = delete;
  UdpOutputTransport& operator=(const UdpOutputTransport&) = delete;

  bool SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t rtp_timestamp,
                 std::uint16_t sequence) override;
  bool SendPtpMaster(const orvex::SourceClockIdentity& identity) override;
  bool SendsSourceClockIdentity() const override;
  bool IsReady() const override { return ready_.load(std::memory_order_acquire); }
  std::string GetLastError() const override;
  std::string GetDescription() const override;
  std::optional<std::uint8_t> MulticastTtl() const override { return multicast_ttl_; }
  // Read from the first socket (the sockets are made only by the
  // constructor), on the caller's thread.
  std::optional<std::uint16_t> SourcePort() const override;
  std::uint64_t GetDroppedPackets() const override { return dropped_total_.load(std::memory_order_relaxed); }
  orvex::ConnectionLiveStatus GetLiveStatus(const RemoteAddressConfig& destination) const override;

  // Relays datagrams that come back on the sending sockets to host:port (for the
  // packet forwarder). Called once, from a control thread.
  void StartListeningForResponses(const std::string& host, int port);
  // Why answers cannot be relayed to the address, empty when they can: a
  // multicast group (or the any-address) is no one sender to answer, and what
  // is sent to it comes back to its receivers, this core's own receiver of
  // the group among them, which forwards it again (a loop with any
  // destination that answers what it gets).
  static std::string RelayTargetProblem(const orvex::IpAddr& target);

  struct SocketInfo {
    sockaddr_storage address{};
    socklen_t address_length = 0;
    int fd = -1;
    bool multicast = false;
    // An IPv6 destination: sent to only while IPv6 is switched on.
    bool ipv6 = false;
    // A unicast socket is connected to its destination: each send then skips
    // the route lookup and the shared IP id generator. Sockets that relay
    // responses are left unconnected, to hear every source.
    bool connected = false;
    orvex::DscpMarking marking;
  };

  struct DestinationStats {
    std::atomic<std::uint64_t> packets_sent{0};
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::int64_t> last_send_unix_ms{0};
    std::atomic<std::uint64_t> packets_dropped{0};
    std::atomic<std::uint64_t> send_errors{0};
    std::atomic<int> last_send_errno{0};
  };

  struct FailedDestination {
    RemoteAddressConfig destination;
    std::vector<orvex::ConnectionError> errors;
    std::string error;
    // Not failed yet: its name has no answer so far. Its live status shows it
    // connecting, without errors; error says so for the owner's rebuild.
    bool resolving = false;
  };

 private:
  bool SetUpDestination(const RemoteAddressConfig& destination, FailedDestination& failure);
  bool ConfigureMulticast(int fd, const RemoteAddressConfig& destination, const orvex::IpAddr& group,
                          FailedDestination& failure);
  void ListenLoop();

  const std::uint8_t multicast_ttl_;
  const std::uint8_t dscp_;
  UdpOutputTransport(const std::vector<RemoteAddressConfig>& destinations, std::uint8_t multicast_ttl,
                     std::uint8_t dscp, orvex::HostLookup lookup, orvex::HostResolver* resolver,
                     std::string audio_interface);
  // The interface a destination is sent from: its own, else the audio
  // interface for an IPv4 multicast group; empty for the routing table's.
  const std::string& SendingInterface(const RemoteAddressConfig& destination, const orvex::IpAddr& address) const;

  // The resolver whose cache lookup_ reads, which tells a name not answered
  // yet from one that does not resolve; null for another lookup.
  orvex::HostResolver* const resolver_;
  orvex::HostLookup lookup_;
  const std::string audio_interface_;

  std::vector<SocketInfo> sockets_;
  std::vector<RemoteAddressConfig> active_;
  std::vector<std::unique_ptr<DestinationStats>> stats_;
  std::vector<FailedDestination> failed_;

  std::atomic<bool> ready_{false};
  std::atomic<int> last_errno_{0};
  std::atomic<std::uint64_t> dropped_total_{0};

  std::thread listen_thread_;
  std::atomic<bool> stop_{false};
  sockaddr_storage relay_address_{};
  socklen_t relay_address_length_ = 0;
  std::atomic<bool> relay_enabled_{false};
  // One datagram to the socket's destination; errno as sendto leaves it.
  ssize_t SendDatagram(const SocketInfo& info, const void* data, std::size_t size) const;
};
