#pragma once

// The MSRP/MVRP participant of one network interface, shared by every AVB
// talker and listener on it: declares their reservations once a second and
// promptly after a change, registers what the peers declare back (with a
// lifetime), and answers the transports' status questions. A simplified MRP
// participant: fixed events instead of the applicant and registrar state
// machines, and never a leave-all of its own.
//
// Registrations of peers are bounded per interface (kMaxRegistrations each for
// talkers and listeners); declarations beyond the bound are refused and
// counted, but for the talker of a stream declared here as listened to, which
// takes the place of a registration of a stream nobody here listens to. A transmission larger than one frame is split over several PDUs.
// While the interface cannot carry frames (down, without carrier, gone) the
// peers' registrations are dropped, so no stream shows reserved over a link
// that is not there. An interface removed and made again under its name (a
// VLAN, USB or virtual interface) gets sockets of their own, and every declaration goes out again
// as new on it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avb/MsrpCodec.h"
#include "net/RawEthernetSocket.h"

namespace orvex::avb {

// A reservation's state in the numbers of the API's AvbReservationState.
enum class ReservationState : std::int32_t {
  Unknown = 0,
  Pending = 1,
  Ready = 2,
  ReadyFailed = 3,
  TalkerFailed = 4,
  AskingFailed = 5,
  NotRequired = 6,
};

struct ReservationStatus {
  ReservationState state = ReservationState::Unknown;
  std::uint8_t failure_code = 0;
  std::uint64_t failure_bridge_id = 0;
};

class MsrpParticipant {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockFunction = std::function<Clock::time_point()>;

  static constexpr Mac kNearestBridgeMulticast{0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E};
  static constexpr Mac kMvrpMulticast{0x01, 0x80, 0xC2, 0x00, 0x00, 0x21};
  static constexpr std::chrono::milliseconds kPeriod{1000};
  static constexpr std::chrono::milliseconds kMinimumGap{100};
  static constexpr std::chrono::seconds kRegistrationLifetime{30};
  static constexpr std::chrono::seconds kLeaveAllLifetime{1};
  // Peer registrations kept per interface, each for talkers and listeners.
  static constexpr std::size_t kMaxRegistrations = 1024;
  // The payload of a standard untagged frame: longer PDUs are split.
  static constexpr std::size_t kMaxPduBytes = 1500;

  // The interface's participant, created and opened on first use; null with
  // error set when its MSRP socket cannot be opened. While the interface's
  // previous participant is still sending its leaves (its last user let it
  // go), this waits for them, so the new one's declarations follow them.
  // clock: for a participant made here, as for the constructor.
  static std::shared_ptr<MsrpParticipant> Acquire(const std::string& interface_name, std::string& error,
                                                  ClockFunction clock = {});

  // clock: the steady clock unless a test moves time by hand.
  explicit MsrpParticipant(std::string interface_name, ClockFunction clock = {});
  ~MsrpParticipant();
  MsrpParticipant(const MsrpParticipant&) = delete;
  MsrpParticipant& operator=(const MsrpParticipant&) = delete;

  bool Open(std::string& error);

  void DeclareTalker(const TalkerInfo& info, std::uint8_t sr_class);
  void WithdrawTalker(std::uint64_t stream_id);
  void DeclareListener(std::uint64_t stream_id, std::uint16_t vlan_id, std::uint8_t sr_class);
  void WithdrawListener(std::uint64_t stream_id);

  ReservationStatus TalkerStatus(std::uint64_t stream_id) const;
  ReservationStatus ListenerStatus(std::uint64_t stream_id) const;

  // Peer declarations refused because the registrations were full.
  std::uint64_t RefusedRegistrations() const { return refused_.load(std::memory_order_relaxed); }
  std::size_t RegisteredTalkerCount() const;
  const std::string& interface_name() const { return interface_name_; }

  // Handles one received MSRP frame (Ethernet header included) at now.
  void HandleMsrp(const std::uint8_t* frame, std::size_t length, Clock::time_point now);

 private:
  struct DeclaredTalker {
    TalkerInfo info;
    std::uint8_t sr_class = 0;
    int new_countdown = 1;
  };
  struct DeclaredListener {
    std::uint16_t vlan_id = 2;
    std::uint8_t sr_class = 0;
  };
  struct RegisteredTalker {
    TalkerInfo info;
    bool failed = false;
    Clock::time_point expiry;
  };
  struct RegisteredListener {
    ListenerDeclaration declaration = ListenerDeclaration::Ignore;
    Clock::time_point expiry;
  };

  // False when a frame could not be sent.
  bool Transmit(Clock::time_point now);
  void Expire(Clock::time_point now);
  // Drops every registration of the peers (their link is gone).
  void ForgetPeers();
  void Run();
  // After a failed receive or send: true once the interface can carry frames again,
  // opening the sockets anew on an interface made again. Worker thread only.
  bool Recover();
  void Refuse(std::uint64_t count);
  // With the talker registrations full: true when a registration nobody here
  // listens to was let go for the talker of a declared listener (under mutex_).
  bool MakeRoomForListenedTalker(std::uint64_t stream_id);
  bool SendFrame(RawEthernetSocket& socket, const Mac& destination, std::uint16_t ethertype,
                 const std::vector<std::uint8_t>& payload);

  const std::string interface_name_;
  const ClockFunction clock_;
  RawEthernetSocket msrp_socket_;
  std::unique_ptr<RawEthernetSocket> mvrp_socket_;
  std::thread worker_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> refused_{0};

  mutable std::mutex mutex_;
  std::map<std::uint64_t, DeclaredTalker> declared_talkers_;
  std::map<std::uint64_t, DeclaredListener> declared_listeners_;
  std::map<std::uint64_t, int> talker_withdrawals_;
  std::map<std::uint64_t, int> listener_withdrawals_;
  std::map<std::uint64_t, RegisteredTalker> registered_talkers_;
  std::map<std::uint64_t, RegisteredListener> registered_listeners_;
  Clock::time_point next_transmission_{};
  bool changed_ = false;
  std::uint64_t refused_logged_ = 0;
  bool reopen_failed_ = false;  // told once, until the sockets open again (worker thread only)
};

}  // namespace orvex::avb
