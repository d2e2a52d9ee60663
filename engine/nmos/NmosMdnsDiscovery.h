#pragma once

// The node's DNS-SD over multicast DNS: it advertises the node's API as
// "_nmos-node._tcp.local" with the IS-04 TXT keys, asks every 15 s for
// registration services and listens to every mDNS message on the IPv4 group.
// Registries offering v1.3 with the node's own protocol and authorisation
// setting are handed on, best priority first, as base URLs. One IPv4 socket
// on port 5353; a listen and an announce thread. What is heard is bounded:
// at most kMaxSeen service instances and kMaxAddresses host addresses are
// kept, the least recently heard going first.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nmos {

inline constexpr const char* kNodeServiceType = "_nmos-node._tcp.local";

// A UDP socket bound to port 5353 of every address (SO_REUSEADDR and
// SO_REUSEPORT), in the mDNS group on the interface of that IPv4 text (any
// interface for other text), sending there with that multicast TTL (at most
// 255), with a receive time-out of 1 s. kMdnsNoSocket when none could be
// made, kMdnsNotBound when the port could not be bound.
inline constexpr const char* kMdnsGroup = "224.0.0.251";
inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr int kMdnsNoSocket = -1;
inline constexpr int kMdnsNotBound = -2;
int OpenMdnsSocket(const std::string& interface_address, std::uint32_t ttl);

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
  };
  struct Registry {
    std::string url;
    int pri = 100;
    Clock::time_point expires;
  };

  static constexpr std::size_t kMaxSeen = 256;
  static constexpr std::size_t kMaxAddresses = 256;

  NmosMdnsDiscovery() = default;
  ~NmosMdnsDiscovery();
  NmosMdnsDiscovery(const NmosMdnsDiscovery&) = delete;
  NmosMdnsDiscovery& operator=(const NmosMdnsDiscovery&) = delete;

  void Start(const std::string& interface_address, const std::string& instance_name, const std::string& host_name,
             std::uint16_t port, const std::string& api_proto, bool api_auth, std::uint32_t ttl, Callback callback);
  void Stop();

  // Stores the values with their defaults, without any socket (Start does
  // this first; tests drive HandleDatagram after it).
  void Configure(const std::string& interface_address, const std::string& instance_name, const std::string& host_name,
                 std::uint16_t port, const std::string& api_proto, bool api_auth, std::uint32_t ttl,
                 Callback callback);
  // One received datagram from source (IPv4, host order) at now: the listen
  // thread's step.
  void HandleDatagram(const std::uint8_t* data, std::size_t length, std::uint32_t source, Clock::time_point now);
  // The messages sent every 15 s.
  std::vector<std::uint8_t> BuildAnnouncement() const;
  static std::vector<std::uint8_t> BuildQuery();

  std::size_t seen_count() const { return seen_.size(); }
  std::size_t address_count() const { return addresses_.size(); }

 private:
  bool OpenSocket();
  void ListenThread();
  void AnnounceThread();
  void ReportRegistries();
  template <typename Map>
  static void Bound(Map& map, std::size_t limit);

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

  std::map<std::string, Seen> seen_;
  struct Address {
    std::string text;
    std::uint64_t heard = 0;
  };
  std::map<std::string, Address> addresses_;
  std::uint64_t heard_counter_ = 0;
  std::map<std::string, Registry> registries_;
  std::vector<std::string> reported_;
  Callback callback_;
};

}  // namespace nmos
