#pragma once

// One TURN allocation (RFC 5766, over UDP) on libre's TURN client: the libre UDP
// socket, the client that keeps the allocation and its permissions refreshed,
// permissions, Send indications out and Data indications in. Shared by the TURN
// sender and receiver. Every member function runs on the libre loop's thread
// (LibreLoop); the callbacks come on it too.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "config/IpAddr.h"
#include "net/DscpMarking.h"

struct turnc;
struct udp_sock;
struct udp_helper;
struct mbuf;
struct sa;
struct stun_msg;
struct tmr;

namespace orvex {

// An address as text (IPv6 without brackets) and its port.
struct TurnAddress {
  std::string address;
  std::uint16_t port = 0;
};

class TurnAllocation {
 public:
  // The step of Open that failed.
  enum class Step { kNone, kUdpListen, kServerAddress, kAlloc };
  struct OpenResult {
    Step failed = Step::kNone;
    int error = 0;
  };
  // The allocation's outcome: error number, server status code, reason (may be
  // empty), and the relay and mapped addresses (port 0 when not given).
  using AllocatedHandler =
      std::function<void(int error, std::uint16_t status, const std::string& reason, const TurnAddress& relay,
                         const TurnAddress& mapped)>;
  // One relayed datagram: the peer's address and port as the relay reports it.
  // Only what the TURN client unwrapped from the relay's Data indications
  // arrives here; a datagram sent straight to the allocation's own socket is
  // dropped, so nobody gets around the relay and its permissions.
  using DataHandler =
      std::function<void(const IpAddr& peer, std::uint16_t port, const std::uint8_t* data, std::size_t size)>;
  // A permission the server refused (its status code and reason): the
  // allocation itself stands. libre reports the refusal through the
  // allocation's own handler; it is told apart by the answer's method, so a
  // peer the server will not relay for never counts as a lost allocation.
  using PermissionRefusedHandler = std::function<void(std::uint16_t status, const std::string& reason)>;

  TurnAllocation();
  ~TurnAllocation();
  TurnAllocation(const TurnAllocation&) = delete;
  TurnAllocation& operator=(const TurnAllocation&) = delete;

  // Opens a UDP socket on the any address of the server's family, marks it
  // and sends the allocation request to server_ip:server_port. Nothing stays
  // open on failure.
  OpenResult Open(const std::string& server_ip, std::uint16_t server_port, const std::string& user,
                  const std::string& password, std::uint32_t lifetime_s, unsigned char dscp, const char* owner,
                  AllocatedHandler allocated, DataHandler data);
  // Called for each permission the server refuses from now on; set before Open.
  void SetPermissionRefusedHandler(PermissionRefusedHandler handler) { permission_refused_ = std::move(handler); }
  // Installs a permission for the peer (libre's error number, 0 on success);
  // granted, if given, runs when the server grants it.
  int AddPermission(const IpAddr& peer, std::uint16_t port, std::function<void()> granted = nullptr);
  // Sends one datagram to the peer through the relay as a Send indication.
  int Send(const IpAddr& peer, std::uint16_t port, const std::uint8_t* data, std::size_t size);
  // Releases the client, then the socket (the allocation ends at the server when it expires).
  void Release();
  bool open() const { return client_ != nullptr; }
  // How often the server is asked whether it is still there (a STUN Binding
  // request from the allocation's socket, which a TURN server answers on its
  // port). Once it has answered one, an allocation that hears nothing from the
  // server across three probes in a row is reported lost through the allocated handler
  // (ETIMEDOUT): otherwise a relay that went away would show ready until the
  // client's next refresh failed, minutes later. A server that never answers
  // a Binding request (STUN switched off) is not judged this way. Taken at
  // Open; 5 s unless a test sets another.
  static void SetLivenessInterval(std::chrono::milliseconds interval) { liveness_interval_ms_.store(interval.count()); }
  static std::chrono::milliseconds LivenessInterval() { return std::chrono::milliseconds(liveness_interval_ms_.load()); }

  // Runs the job on the loop after ms (replacing one not yet run), outside
  // every callback of the allocation, so the job may Open it again. Release
  // leaves it set; the destructor cancels it.
  void RunAfter(std::uint64_t ms, std::function<void()> job);
  void CancelRun();

 private:
  static void OnAllocated(int err, std::uint16_t scode, const char* reason, const ::sa* relay,
                          const ::sa* mapped, const ::stun_msg* msg, void* arg);
  static void OnReceive(const ::sa* source, ::mbuf* mb, void* arg);
  // Below the TURN client: notes each datagram's own source before the client
  // unwraps it, when it comes from the server, and takes the answers to the
  // liveness probe.
  static bool NoteArrival(::sa* source, ::mbuf* mb, void* arg);
  // The liveness timer: a probe sent, or the allocation reported lost.
  static void OnLivenessTimer(void* arg);
  void StartLiveness();

  udp_sock* socket_ = nullptr;
  udp_helper* arrival_ = nullptr;  // NoteArrival's place on the socket
  std::unique_ptr<::sa> arrived_from_;  // the latest datagram's own source
  turnc* client_ = nullptr;
  mbuf* buffer_ = nullptr;  // one reused send buffer (head room for the TURN header)
  DscpMarking marking_;
  AllocatedHandler allocated_;
  DataHandler data_;
  PermissionRefusedHandler permission_refused_;
  std::list<std::function<void()>> grants_;  // each permission's granted job, for the allocation's life
  tmr* timer_ = nullptr;
  std::function<void()> job_;
  // The liveness probe (see SetLivenessInterval).
  static inline std::atomic<std::int64_t> liveness_interval_ms_{5000};
  std::unique_ptr<::sa> server_;
  tmr* liveness_timer_ = nullptr;
  std::uint64_t liveness_interval_ = 0;  // ms, taken at Open
  bool heard_ = false;    // a datagram from the server since the last probe
  int silent_probes_ = 0;  // probes in a row with nothing from the server
  std::array<std::uint8_t, 12> probe_id_{};
  bool answers_probes_ = false;
};

}  // namespace orvex
