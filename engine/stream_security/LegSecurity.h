#pragma once

// The encryption state of one stream leg (one destination of an outbound
// stream, or one receive address of an inbound stream): a copy of its
// security settings, its cipher (pre-shared key, or a key ring the key
// exchange fills), and the counters the live status shows. Shared by the
// secure decorator, the subscription or sender leg that uses it, and
// key-exchange steps; the registry below only holds weak references.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "config/RemoteAddressConfig.h"
#include "config/StreamSecurityConfig.h"
#include "crypto/MlkemKeyRing.h"
#include "crypto/StreamCipher.h"
#include "common/ConnectionLiveStatus.h"

class LegSecurity {
 public:
  enum class Direction : std::uint8_t { Outbound = 0, Inbound = 1 };
  // What the leg's session id numbers: an outbound or inbound stream (as its
  // direction says), or a packet forwarding stream, whose numbers are its own
  // (forwarder 7 and outbound stream 7 are two streams).
  enum class Owner : std::uint8_t { Stream = 0, PacketForwarding = 1 };

  // Nothing with the error untouched: the address is not secured. Nothing with
  // an error text: secured but unusable. Registers the leg when made.
  static std::shared_ptr<LegSecurity> Create(const RemoteAddressConfig& address, Direction direction,
                                             std::string label, std::string* error, std::uint32_t session_id,
                                             Owner owner = Owner::Stream);

  LegSecurity(const LegSecurity&) = delete;
  LegSecurity& operator=(const LegSecurity&) = delete;

  // "AES-256" for a pre-shared key, "ML-KEM" otherwise.
  std::string MethodName() const;
  void ApplyStatus(orvex::ConnectionLiveStatus& status) const;

  stream_keys::StreamCipher& cipher() { return *cipher_; }
  MlkemKeyRing& key_ring() { return key_ring_; }

  std::uint64_t leg_id() const { return leg_id_; }
  Direction direction() const { return direction_; }
  Owner owner() const { return owner_; }
  bool multicast() const { return multicast_; }
  const StreamSecurityConfig& settings() const { return settings_; }
  std::int32_t method() const { return settings_.method; }
  const std::string& peer_address() const { return peer_address_; }
  std::int32_t port() const { return port_; }
  const std::string& label() const { return label_; }
  std::uint32_t session_id() const { return session_id_.load(std::memory_order_relaxed); }
  void set_session_id(std::uint32_t id) { session_id_.store(id, std::memory_order_relaxed); }

  std::atomic<std::uint64_t> packets_unkeyed{0};
  std::atomic<std::uint64_t> packets_undecryptable{0};
  // Steady-clock milliseconds of the last key request passed on; 0 for never.
  std::atomic<std::int64_t> last_key_request{0};

  // The text of a leg's address after resolution, and whether it is multicast
  // (IPv4 224-239, IPv6 ff00::/8, IPv4-mapped multicast).
  static bool IsMulticastText(const std::string& address);

 private:
  LegSecurity() = default;

  std::uint64_t leg_id_ = 0;
  Direction direction_ = Direction::Outbound;
  Owner owner_ = Owner::Stream;
  bool multicast_ = false;
  StreamSecurityConfig settings_;
  std::string peer_address_;
  std::int32_t port_ = 0;
  std::string label_;
  std::atomic<std::uint32_t> session_id_{0};
  MlkemKeyRing key_ring_;
  std::unique_ptr<stream_keys::StreamCipher> cipher_;
};
