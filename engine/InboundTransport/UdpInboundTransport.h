#pragma once

// The UDP receiver of one local port: an IPv4 socket and, when IPv6 was on at
// start-up, an IPv6 socket, each with its own receive thread. Every datagram
// goes to the stream registered under its key: (multicast group, port) for
// datagrams sent to a group, else (sender, port), or, when no stream names
// that sender, the port's any-source stream (0.0.0.0). Group joins are any-source;
// a stream's single multicast sender is enforced per datagram by its filter.
//
// The receive threads read datagrams in batches into buffers allocated once per
// thread, take the stream mutex once per batch for the look-ups and counters,
// and call the streams outside it. Nothing is queued: datagrams that cannot be
// attributed (no packet information, no key, wrong sender, too large) are
// dropped and counted, with rate-limited log lines.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config/IpAddr.h"
#include "InboundTransport/IInboundTransport.h"
#include "InboundTransport/MulticastMembershipCheck.h"
#include "timing/LogTimerBackoff.h"

class UdpInboundTransport : public IInboundTransport {
 public:
  // Largest datagram delivered whole: a 9000-byte jumbo frame's UDP payload
  // (8972 bytes on IPv4) with room to spare. The largest AES67 packet the engine
  // makes is far below (16 channels of L24 at 1 ms: 2316 bytes, 2344 sealed).
  // A larger datagram is counted as truncated and never delivered in part.
  static constexpr std::size_t kMaxDatagramBytes = 9216;
  // Datagrams read per system call.
  static constexpr std::size_t kReceiveBatch = 32;

  UdpInboundTransport();
  ~UdpInboundTransport() override;
  UdpInboundTransport(const UdpInboundTransport&) = delete;
  UdpInboundTransport& operator=(const UdpInboundTransport&) = delete;

  bool StartListening(int port, const std::string& interface_address, int multicast_ttl) override;
  void StopListening() override;
  void RequestStopListening() override;
  void RegisterStream(StreamKey key, std::shared_ptr<IReceiveStream> stream) override;
  void UnregisterStream(StreamKey key) override;
  bool JoinMulticast(const std::string& group, const std::string& interface) override;
  bool LeaveMulticast(const std::string& group, const std::string& interface) override;
  bool IsReady() const override { return listening_.load(std::memory_order_acquire); }
  std::string GetLastError() const override;
  std::string GetDescription() const override;
  std::int32_t GetTransportProtocol() const override { return kTransportUdp; }
  std::size_t GetRegisteredStreamCount() const override;
  orvex::ConnectionLiveStatus GetLiveStatus(const StreamKey& key) const override;

  // Datagrams of either socket larger than kMaxDatagramBytes, since the start.
  std::uint64_t GetTruncatedDatagrams() const { return truncated_.load(std::memory_order_relaxed); }
  bool HasIpv6Socket() const { return fd6_ >= 0; }

  // Every group joined on a named interface is checked by the shared
  // membership check (InboundTransport/MulticastMembershipCheck.h): while its
  // interface is gone the group is not joined (its status says so), and once an
  // interface of that name or address is there again the group is joined on it
  // again. Run every orvex::kMembershipCheckInterval by the port's own check
  // thread while it has such a group.
  void KeepMembershipsJoined();

  struct StreamEntry {
    std::shared_ptr<IReceiveStream> stream;
    std::atomic<std::uint64_t> packets_received{0};
    std::atomic<std::uint64_t> bytes_received{0};
    std::atomic<std::int64_t> last_packet_unix_ms{0};
    // The last sender (under the stream mutex).
    bool sender_seen = false;
    bool sender_is_ipv6 = false;
    std::uint32_t sender_ipv4 = 0;
    std::array<std::uint8_t, 16> sender_ipv6{};
    std::uint16_t sender_port = 0;
    std::uint32_t filter_ipv4 = 0;  // in_addr value, 0 = any sender
    std::optional<orvex::IpAddr> filter_ipv6;
    std::atomic<std::uint64_t> packets_filtered{0};
    std::atomic<std::uint64_t> packets_truncated{0};
  };

  struct MulticastMembership {
    bool joined = false;
    std::string interface;
    std::string error;
    // The index of the device the group was joined on; 0 when the system
    // chose it (no interface named) or the join was refused. A record with an
    // index is kept joined.
    unsigned index = 0;
  };

 private:
  struct ReceiveBatch;
  struct ThreadCounters {
    std::uint64_t recv_total = 0;
    std::uint64_t no_pktinfo = 0;
    std::uint64_t no_stream = 0;
    std::uint64_t filtered_sender = 0;
    // The shared trace limiter is asked at most once a second per thread.
    std::int64_t next_trace_check_ns = 0;
  };

  bool OpenIpv6Socket();
  void ReceiveLoop(int fd, bool ipv6);
  // Attributes one datagram under the stream mutex; the stream to call, or null.
  std::shared_ptr<IReceiveStream> Classify(ReceiveBatch& batch, std::size_t index, bool ipv6,
                                           std::int64_t now_ms, ThreadCounters& counters);
  void SetLastError(const std::string& error);
  // Drops the record of the group's join on that interface.
  void ForgetMembership(const std::string& group, const std::string& interface);
  // A failure of the port itself (its socket, its bind): the last error, and
  // the error every key's status shows until a start succeeds.
  void SetPortError(const std::string& error);
  // Starts the membership check thread when it is not running (under membership_mutex_).
  void StartMembershipChecks();
  void StopMembershipChecks();

  int port_ = 0;
  std::string interface_address_;
  int multicast_ttl_ = 0;
  int fd4_ = -1;
  int fd6_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> listening_{false};
  std::thread thread4_;
  std::thread thread6_;

  mutable std::mutex streams_mutex_;
  std::map<StreamKey, std::unique_ptr<StreamEntry>> streams_;
  // By the group address as text, without a zone (the text a key's status
  // looks up), then by the interface it was joined on: a group joined on two
  // interfaces stays joined while either holds it.
  std::map<std::string, std::map<std::string, MulticastMembership>> memberships_;

  // Serialises joins, leaves and the membership check (never held by a
  // receive thread): a group left is never joined again by a check under way.
  std::mutex membership_mutex_;
  orvex::MembershipCheckThread membership_checks_;

  std::atomic<std::uint64_t> unmatched_{0};
  std::atomic<std::uint64_t> truncated_{0};

  mutable std::mutex error_mutex_;
  std::string last_error_;  // of any operation, a group's join included
  // What keeps the port from receiving; empty while it listens. A group's
  // failed join is its own key's (its membership record), never the port's:
  // the other sources of the port receive on.
  std::string port_error_;

  orvex::LogTimerBackoff trace_limiter_;
  orvex::LogTimerBackoff truncation_limiter_;
};
