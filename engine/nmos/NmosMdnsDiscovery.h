#pragma once

// The node's DNS-SD over multicast DNS: in peer-to-peer mode (no usable
// Registration API heard and the node not registered) it advertises the
// node's API as "_nmos-node._tcp.local" with the IS-04 TXT keys (api_ver,
// api_proto, api_auth and the ver_* change counters of its resources), and
// its type under "_services._dns-sd._udp.local", and answers queries for
// them. In registered mode the node, which supports v1.3
// only, withdraws the advertisement with a goodbye, sent as soon as a
// registry is heard and before the registration client learns of it, and
// answers nothing; when the last registry is gone it advertises again. It asks every 15 s for registration services and listens
// to every mDNS message on the IPv4 group.
// Registries offering v1.3 with the node's own protocol and authorisation
// setting are handed on, best priority first, as base URLs; each stands for
// its TTL, and no longer than kUnansweredWindow after it last answered the
// node's queries. A datagram from a host off the link is neither answered
// nor read. One IPv4 socket
// on port 5353; a listen and an announce thread. What is heard is bounded:
// at most kMaxSeen service instances and kMaxAddresses host addresses are
// kept, the least recently heard going first, and at most kMaxSeenPerSender
// instances of what one host told of (beyond them its own oldest goes), so
// that a host announcing instance after instance cannot push the registries
// of others out; a registry goes with its instance, so no more registries
// are listed than instances kept.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/SourceBudgets.h"

struct sockaddr_in;

namespace nmos {

inline constexpr const char* kNodeServiceType = "_nmos-node._tcp.local";

// A UDP socket bound to port 5353 of every address (SO_REUSEADDR and
// SO_REUSEPORT), in the mDNS group on the interface of that IPv4 text (any
// interface for other text), sending with the IP TTL of mDNS (255, whatever
// the records' TTL), with a receive time-out of 1 s. kMdnsNoSocket when none
// could be made, kMdnsNotBound when the port could not be bound.
inline constexpr const char* kMdnsGroup = "224.0.0.251";
inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr int kMdnsNoSocket = -1;
inline constexpr int kMdnsNotBound = -2;
int OpenMdnsSocket(const std::string& interface_address);

class NmosMdnsDiscovery {
 public:
  using Callback = std::function<void(const std::vector<std::string>&)>;
  using Clock = std::chrono::steady_clock;

  struct Srv {
    std::uint16_t port = 0;
    std::string target;
    std::uint32_t ttl = 0;
  };
  struct Seen {
    std::optional<Srv> srv;
    std::optional<std::map<std::string, std::string>> txt;
    std::uint32_t source = 0;  // IPv4, host order
    std::uint64_t heard = 0;   // the order of hearing, for the bound
    std::string sender;        // the host that last told of it, for its share
  };
  struct Registry {
    std::string url;
    std::string host;     // the SRV target
    std::string address;  // the address heard for it
    int pri = 100;
    // Until when it stands: its SRV record's TTL from its last hearing, cut
    // to kUnansweredWindow from its last answer to the node's queries.
    Clock::time_point expires;
    Clock::time_point ttl_expires;  // the TTL's end alone
  };

  // What the advertisement follows, read by the announce thread once a
  // second: whether the node is registered, a number that changes whenever
  // its resources may have, and then a text per resource type (self, sources,
  // flows, devices, senders, receivers) that differs exactly when a resource
  // of that type changed.
  static constexpr std::size_t kResourceTypes = 6;
  using Fingerprints = std::array<std::string, kResourceTypes>;
  struct NodeState {
    std::function<bool()> registered;
    std::function<std::uint64_t()> generation;
    std::function<Fingerprints()> fingerprints;
  };
  // The IS-04 change counters, ver_slf ... ver_rcv (0 to 255, wrapping).
  using Versions = std::array<std::uint8_t, kResourceTypes>;

  // Multicast answers at most once a second (RFC 6762 sends a record at most
  // once a second); each reaches every querier. Legacy unicast replies are
  // budgeted per querier address and in all, as the engine's own responder
  // budgets them (budgets::kMdnsLegacyAnswers): one host's flood of queries
  // leaves the others their replies.
  static constexpr int kMulticastAnswersPerSecond = 1;
  // The TTL of a legacy unicast reply at most (RFC 6762 6.7).
  static constexpr std::uint32_t kLegacyUnicastTtl = 10;

  // The node asks for registries every 15 s, and a registry's responder
  // answers each query with the PTR record naming it (RFC 6762 6): one not
  // heard in three such rounds and the 10 s RFC 6762 10.5 allows is gone
  // (a registry switched off without a goodbye), whatever TTL it gave. One
  // forged answer with the largest TTL would otherwise keep the node out of
  // peer-to-peer mode, trying a registry that never answers, for 136 years.
  static constexpr std::chrono::seconds kQueryInterval{15};
  static constexpr std::chrono::seconds kUnansweredWindow = 3 * kQueryInterval + std::chrono::seconds(10);

  static constexpr std::size_t kMaxSeen = 256;
  // Instances kept at most of what one host told of.
  static constexpr std::size_t kMaxSeenPerSender = 64;
  static constexpr std::size_t kMaxAddresses = 256;

  NmosMdnsDiscovery() = default;
  ~NmosMdnsDiscovery();
  NmosMdnsDiscovery(const NmosMdnsDiscovery&) = delete;
  NmosMdnsDiscovery& operator=(const NmosMdnsDiscovery&) = delete;

  void Start(const std::string& interface_address, const std::string& instance_name, const std::string& host_name,
             std::uint16_t port, const std::string& api_proto, bool api_auth, std::uint32_t ttl, Callback callback);
  // Ends both threads, withdraws an advertised node with a goodbye (its
  // service's records with TTL 0; the host's address record, which the host
  // keeps, is not withdrawn) and closes the socket.
  void Stop();

  // Stores the values with their defaults, without any socket (Start does
  // this first; tests drive HandleDatagram after it).
  void Configure(const std::string& interface_address, const std::string& instance_name, const std::string& host_name,
                 std::uint16_t port, const std::string& api_proto, bool api_auth, std::uint32_t ttl,
                 Callback callback);
  // One received datagram from source (IPv4, host order) at now: the listen
  // thread's step.
  void HandleDatagram(const std::uint8_t* data, std::size_t length, std::uint32_t source, Clock::time_point now);
  // Set before Start; without it the node counts as never registered.
  void SetNodeState(NodeState state) { node_state_ = std::move(state); }
  // Over https a registry is named by its host name (the SRV target), which
  // its certificate names; this callback, set before Start, receives the
  // address heard for each such name, just before the list is reported.
  using AddressCallback = std::function<void(const std::map<std::string, std::string>&)>;
  void SetAddressCallback(AddressCallback callback) { address_callback_ = std::move(callback); }
  // The messages sent every 15 s. The announcement with the given TTL (0: a
  // goodbye); with a question (the query's, already written) it is a legacy
  // unicast reply: that ID, the question repeated, no cache-flush bits.
  std::vector<std::uint8_t> BuildAnnouncement() const { return BuildAnnouncement(ttl_, 0, {}); }
  std::vector<std::uint8_t> BuildAnnouncement(std::uint32_t ttl, std::uint16_t id,
                                              const std::vector<std::uint8_t>& question) const;
  static std::vector<std::uint8_t> BuildQuery();
  // Whether a received message is a query asking for the node's service, its
  // instance or its host, or for the link's service types; the first such
  // question is written to question.
  bool AsksForNode(const std::uint8_t* data, std::size_t length, std::vector<std::uint8_t>& question) const;
  void SetVersions(const Versions& versions);
  Versions versions() const;

  std::size_t seen_count() const { return seen_.size(); }
  std::size_t address_count() const { return addresses_.size(); }

 private:
  bool OpenSocket();
  void ListenThread();
  void AnnounceThread();
  void SendToGroup(const std::vector<std::uint8_t>& message) const;
  // Neither a registry heard nor the node registered.
  bool PeerToPeer() const;
  // Withdraws the advertisement outside peer-to-peer mode; in it, advertises
  // when not yet advertised or when announce is set.
  void UpdateAdvertisement(bool announce);
  // The listen thread's answer to a query, when the node advertises.
  void AnswerQuery(const std::uint8_t* data, std::size_t length, const sockaddr_in& from, Clock::time_point now);
  // Follows the node's resources; true when a counter moved.
  bool FollowResources();
  void ReportRegistries();
  // Takes the least recently heard entries out beyond limit.
  template <typename Map>
  static void Bound(Map& map, std::size_t limit);
  // The kept instance of that name, made room for within the sender's share
  // when it is new, as told of by sender now.
  Seen& SeenFrom(const std::string& name, const std::string& sender);

  std::atomic<bool> stop_{false};
  int socket_ = -1;
  std::thread listen_thread_;
  std::thread announce_thread_;
  std::string interface_address_;
  std::string instance_name_ = "OrvexCore";
  std::string host_name_ = "orvexcore.local";
  std::uint16_t port_ = 0;
  std::string api_proto_ = "http";
  bool api_auth_ = false;
  std::uint32_t ttl_ = 255;
  NodeState node_state_;
  // Set while the node is advertised (peer-to-peer mode); changed under
  // advert_mutex_ together with what is sent, by the announce thread and by
  // the listen thread when registries are heard.
  std::mutex advert_mutex_;
  std::atomic<bool> advertising_{false};
  // A usable registry is known (the reported list is not empty).
  std::atomic<bool> registry_known_{false};
  mutable std::mutex versions_mutex_;
  Versions versions_{};
  // The announce thread's view of the resources.
  std::uint64_t followed_generation_ = 0;
  std::optional<Fingerprints> fingerprints_;
  // The listen thread's answer budget: the second it counts in and how many
  // answers of each kind went in it.
  Clock::time_point budget_second_;
  int multicast_answers_ = 0;
  SourceBudget legacy_replies_{budgets::kMdnsLegacyAnswers};

  std::map<std::string, Seen> seen_;
  struct Address {
    std::string text;
    std::uint64_t heard = 0;
  };
  std::map<std::string, Address> addresses_;
  std::uint64_t heard_counter_ = 0;
  std::map<std::string, Registry> registries_;
  std::vector<std::string> reported_;
  std::map<std::string, std::string> reported_addresses_;
  Callback callback_;
  AddressCallback address_callback_;
};

}  // namespace nmos
