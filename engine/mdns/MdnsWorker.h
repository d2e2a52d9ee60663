#pragma once

// The engine's own mDNS responder (RFC 6762, DNS-SD RFC 6763): advertises the
// gRPC API as "<instance>._orvex-core._tcp.local" on a host name with the
// host's addresses. It multicasts the full record set (PTR, SRV, TXT, the
// type's PTR under "_services._dns-sd._udp.local" for browsers that list
// every type, A and one AAAA per IPv6 address; the cache-flush bit on all but
// the shared PTRs) every 15 s to 224.0.0.251 and, with IPv6
// addresses, to ff02::fb, and answers queries for its names on both groups:
// queriers on port 5353 by multicast, legacy unicast queriers directly with
// their query's id, their question and a TTL of at most 10 s, within a budget
// per source address and in total (any on-link host can send such queries
// from a forged source, and each answer is larger than its query). A family
// multicasts at most one reply a second (RFC 6762 6): a querier on 5353 that
// asks again within the second heard the last reply on the group. An
// instance name longer than a DNS label is announced cut to 63 bytes, and
// questions are compared with the name as announced. Announcements
// and replies leave from port 5353, as RFC 6762 resolvers expect. A stop
// multicasts the record set once more with TTL 0 (a goodbye, RFC 6762 10.1),
// so that browsers drop the engine at once instead of listing it for up to
// the TTL after it has gone; a move of the port does not, its new record set
// taking the old one's place. Given a source of the interface's IPv6
// addresses, the AAAA records follow them (read again at every announcement,
// and before an answer when a second has passed since), so that a host whose
// addresses change (renumbered, its temporary addresses renewed) is not
// announced under addresses it no longer has. No probing, conflict handling
// or known-answer suppression.
//
// Threads: an announcer and one responder per address family; they only read
// fields written before they start. Start and Stop come from the audio
// engine facade, never at the same time.

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/SourceBudget.h"
#include "common/SourceBudgets.h"

class MdnsWorker {
 public:
  static constexpr const char* MDNS_GROUP = "224.0.0.251";
  static constexpr const char* MDNS_GROUP_V6 = "ff02::fb";
  static constexpr const char* SERVICE_TYPE = "_orvex-core._tcp.local";
  static constexpr std::uint16_t kMdnsPort = 5353;
  static constexpr const char* kDefaultHostName = "orvexcore.local";
  // The TTL of a legacy unicast reply is at most this (RFC 6762 6.7).
  static constexpr std::uint32_t kLegacyUnicastTtl = 10;
  // Between two announcements: 150 steps of 100 ms.
  static constexpr int kAnnounceSteps = 150;
  // The responders' receive time-out, so that they see a stop twice a second
  // (Stop also shuts their sockets down, which ends a receive at once).
  static constexpr int kReceiveTimeoutMs = 500;
  // read_name's step limit for received questions.
  static constexpr int kQuestionNameSteps = 31;
  // The least time between two multicast replies of one family.
  static constexpr std::chrono::milliseconds kMulticastReplyGap{1000};

  // The interface's routable IPv6 addresses as they are now.
  using Ipv6Source = std::function<std::vector<std::array<std::uint8_t, 16>>()>;

  MdnsWorker() = default;
  ~MdnsWorker();
  MdnsWorker(const MdnsWorker&) = delete;
  MdnsWorker& operator=(const MdnsWorker&) = delete;

  // Stops a running worker first; failures are logged. An empty host name
  // gives "orvexcore.local".
  void Start(const std::string& interface_address, const std::string& host_name, const std::string& instance_name,
             int port, unsigned ttl, const std::vector<std::array<std::uint8_t, 16>>& ipv6_addresses,
             unsigned interface_index);
  // Ends the threads, says goodbye and closes the sockets; harmless when not
  // running.
  void Stop();
  // A running worker starts again with its records as they are but the
  // service on another port, announcing the new record set at once (its
  // cache-flush bit replaces the old port in every cache that heard it);
  // nothing when not running or already on that port.
  void MovePort(int port);

  // The response message from the current records: the question (already
  // encoded) is echoed when given. A legacy unicast reply (cache_flush false)
  // carries class IN without the cache-flush bit, which legacy resolvers
  // would not recognise (RFC 6762 6.7).
  std::vector<std::uint8_t> BuildPacket(std::uint16_t id, const std::vector<std::uint8_t>& question, std::uint32_t ttl,
                                        bool cache_flush = true) const;
  // Where the AAAA records' addresses come from while running, set before
  // Start; without one, the addresses Start is given stay.
  void FollowIpv6(Ipv6Source source) { ipv6_source_ = std::move(source); }
  // The time between two announcements and the least time between two reads
  // of the addresses before answers, for a test that cannot wait; before Start.
  void SetAnnounceIntervalForTest(std::chrono::milliseconds interval) { announce_interval_ = interval; }
  void SetIpv6RereadForTest(std::chrono::milliseconds gap) { ipv6_reread_ = gap; }
  // The gap between two multicast replies, for a test that cannot wait a
  // second; before Start.
  void SetMulticastReplyGapForTest(std::chrono::milliseconds gap) { multicast_reply_gap_ = gap; }
  // The responders' receive time-out, for a test that tells a stop's shutdown
  // from the time-out; before Start.
  void SetReceiveTimeoutForTest(std::chrono::milliseconds timeout) { receive_timeout_ = timeout; }
  // Stores the records only (no sockets, threads or TTL), for BuildPacket on its own.
  void SetRecordsForTest(const std::string& interface_address, const std::string& host_name,
                         const std::string& instance_name, int port,
                         const std::vector<std::array<std::uint8_t, 16>>& ipv6_addresses);

 private:
  // One address family's socket: bound to 5353 and joined when `answering`,
  // else only announcing (from whatever port the bind left it).
  struct FamilySocket {
    int fd = -1;
    bool answering = false;
  };

  // Stop, the goodbye only when asked for.
  void Halt(bool goodbye);
  void Begin(const std::string& interface_address, const std::string& host_name, const std::string& instance_name,
             int port, unsigned ttl, const std::vector<std::array<std::uint8_t, 16>>& ipv6_addresses,
             unsigned interface_index);
  void StartIpv6();
  void StartIpv4();
  void mdns_worker_thread();
  void responder_thread(const std::atomic<bool>& stop, int socket, const sockaddr_storage& group,
                        socklen_t group_length);
  // The lower-cased names a question is compared with: the instance as
  // announced, its label cut to 63 bytes.
  struct Names {
    std::string service;
    std::string instance;
    std::string host;
  };
  // Whether a received query asks for one of the names; echo then holds its
  // first matching question.
  bool ReplyWanted(const std::uint8_t* data, std::size_t length, const Names& names,
                   std::vector<std::uint8_t>& echo) const;
  // The interface address as IPv4, 0.0.0.0 when empty or not dotted IPv4.
  in_addr InterfaceIpv4() const;
  // Reads the IPv6 addresses from the source again (unless within the
  // re-read gap of the last read and not forced); a change counts a new
  // generation of the records.
  void RefreshIpv6(bool force);
  std::vector<std::array<std::uint8_t, 16>> Ipv6Addresses() const;

  std::atomic<bool> stop_{false};
  // Wakes the announcer's wait between two announcements when a stop begins.
  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  std::thread announcer_;
  std::thread responder_v4_;
  std::thread responder_v6_;
  FamilySocket v4_;
  FamilySocket v6_;
  std::string interface_address_;
  std::string host_name_;
  std::string instance_name_;
  int port_ = 0;
  std::uint32_t ttl_ = 255;
  // Guarded by records_mutex_ while the threads run: the source may change them.
  std::vector<std::array<std::uint8_t, 16>> ipv6_addresses_;
  mutable std::mutex records_mutex_;
  std::atomic<unsigned> records_generation_{0};
  std::chrono::steady_clock::time_point ipv6_read_at_{};
  Ipv6Source ipv6_source_;
  std::chrono::milliseconds announce_interval_ = std::chrono::milliseconds(100) * kAnnounceSteps;
  std::chrono::milliseconds ipv6_reread_{1000};
  unsigned interface_index_ = 0;
  sockaddr_storage group_v4_{};
  sockaddr_storage group_v6_{};
  std::chrono::milliseconds multicast_reply_gap_ = kMulticastReplyGap;
  std::chrono::milliseconds receive_timeout_{kReceiveTimeoutMs};
  // The legacy unicast answers, shared by both families' responders.
  SourceBudget legacy_answers_{budgets::kMdnsLegacyAnswers};
};
