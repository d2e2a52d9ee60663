#pragma once

// The engine's own mDNS responder (RFC 6762, DNS-SD RFC 6763): advertises the
// gRPC API as "<instance>._orvex-core._tcp.local" on a host name with the
// host's addresses. It multicasts the full record set (PTR, SRV, TXT, A and
// one AAAA per IPv6 address) every 15 s to 224.0.0.251 and, with IPv6
// addresses, to ff02::fb, and answers queries for its names on both groups:
// queriers on port 5353 by multicast, legacy unicast queriers directly with
// their query's id, their question and a TTL of at most 10 s, within a budget
// per source address and in total (any on-link host can send such queries
// from a forged source, and each answer is larger than its query). A family
// multicasts at most one reply a second (RFC 6762 6): a querier on 5353 that
// asks again within the second heard the last reply on the group. An
// instance name longer than a DNS label is announced cut to 63 bytes, and
// questions are compared with the name as announced. Announcements
// and replies leave from port 5353, as RFC 6762 resolvers expect. No probing,
// conflict handling, goodbyes or known-answer suppression.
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

  MdnsWorker() = default;
  ~MdnsWorker();
  MdnsWorker(const MdnsWorker&) = delete;
  MdnsWorker& operator=(const MdnsWorker&) = delete;

  // Stops a running worker first; failures are logged. An empty host name
  // gives "orvexcore.local".
  void Start(const std::string& interface_address, const std::string& host_name, const std::string& instance_name,
             int port, unsigned ttl, const std::vector<std::array<std::uint8_t, 16>>& ipv6_addresses,
             unsigned interface_index);
  // Ends the threads and closes the sockets; harmless when not running.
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
  std::vector<std::array<std::uint8_t, 16>> ipv6_addresses_;
  unsigned interface_index_ = 0;
  sockaddr_storage group_v4_{};
  sockaddr_storage group_v6_{};
  std::chrono::milliseconds multicast_reply_gap_ = kMulticastReplyGap;
  std::chrono::milliseconds receive_timeout_{kReceiveTimeoutMs};
  // The legacy unicast answers, shared by both families' responders.
  SourceBudget legacy_answers_{budgets::kMdnsLegacyAnswers};
};
