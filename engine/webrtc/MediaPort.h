#pragma once

// The one UDP port all browser peer connections share, and its packet
// thread. Each datagram is sorted by its first byte (RFC 7983): a STUN
// binding request goes to the peer its USERNAME names (the local ufrag before
// the ':'), anything else to the peer whose address an authenticated check
// taught the port; a datagram from an address no check has taught is
// dropped and makes no state. The thread also runs every peer's timers.
// Steady state allocates nothing: datagrams are read into one buffer, the
// tables are looked up without building keys, and the peers are walked from
// a vector kept at its size.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

namespace orvex::rtc {

class PeerTransport;

struct AddressKey {
  sa_family_t family = 0;
  std::uint16_t port = 0;
  std::array<std::uint8_t, 16> address{};
  static AddressKey Of(const sockaddr_storage& address);
  auto operator<=>(const AddressKey&) const = default;
};

class MediaPort {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Counters {
    std::uint64_t received = 0;
    std::uint64_t dropped = 0;  // unknown kind, unknown address, unknown user
    std::uint64_t stunRefused = 0;
  };

  // Binds the port on every IPv4 address; throws std::runtime_error when it
  // cannot. A port of 0 takes any free one.
  MediaPort(std::uint16_t port, Clock clock);
  ~MediaPort();
  MediaPort(const MediaPort&) = delete;
  MediaPort& operator=(const MediaPort&) = delete;

  std::uint16_t port() const { return port_; }
  void add(const std::shared_ptr<PeerTransport>& peer);
  void remove(const PeerTransport* peer);
  // Called by a peer on the packet thread after an authenticated check.
  void learn(const sockaddr_storage& address, const std::shared_ptr<PeerTransport>& peer);
  // From the local address given (the one the peer's datagrams arrive at,
  // as ICE pairs them); the routing's choice when it is empty.
  void sendTo(std::span<const std::uint8_t> datagram, const sockaddr_storage& to, const in_addr& from = {});
  Counters counters() const;
  std::size_t peerCount() const;
  std::size_t addressCount() const;

 private:
  void run();
  void dispatch(std::span<std::uint8_t> datagram, const sockaddr_storage& from, const in_addr& local);

  const Clock clock_;
  int socket_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex tableMutex_;
  std::map<std::string, std::weak_ptr<PeerTransport>, std::less<>> byUfrag_;
  std::map<AddressKey, std::weak_ptr<PeerTransport>> byAddress_;
  std::atomic<std::uint64_t> received_{0}, dropped_{0}, stunRefused_{0};
  std::thread thread_;
};

}  // namespace orvex::rtc
