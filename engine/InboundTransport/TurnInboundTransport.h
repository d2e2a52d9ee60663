#pragma once

// Receives streams through a TURN relay: one allocation on the configured
// server (section [turn]); what the relay forwards goes to the stream
// registered under the forwarding peer's address and port, or else under the
// peer's address and this receiver's port entry (the port hint). The local
// port given to StartListening is not bound: senders target the relay address
// and port, which the live status and the description report. All libre work
// runs on the libre loop (net/LibreLoop), and delivery to the streams happens
// on its thread with no lock of the transport held. An allocation that fails
// or lapses while listening (the server restarted, a refresh refused) is made
// again after 1 s, then after twice the last wait up to a minute, until one
// succeeds: the receiver is never left without a relay for good. A permission
// the server refuses (a peer it will not relay for) leaves the allocation and
// the port entry's other streams as they are: the stream of that peer alone
// shows the refusal, until the server grants a permission for it.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/ArcRwLock.h"
#include "config/SystemConfig.h"
#include "InboundTransport/IInboundTransport.h"
#include "net/TurnAllocation.h"

class TurnInboundTransport : public IInboundTransport {
 public:
  static constexpr const char* kCredentialName = "orvex-core-receive";
  static constexpr std::int64_t kCredentialLifetimeS = 2592000;  // 30 days
  // The largest relayed payload delivered.
  static constexpr std::size_t kMaxPayload = 1500;

  explicit TurnInboundTransport(orvex::ArcRwLock<orvex::SystemConfig> settings);
  ~TurnInboundTransport() override;
  TurnInboundTransport(const TurnInboundTransport&) = delete;
  TurnInboundTransport& operator=(const TurnInboundTransport&) = delete;

  bool StartListening(int port, const std::string& interface_address, int multicast_ttl) override;
  void StopListening() override;
  void RegisterStream(StreamKey key, std::shared_ptr<IReceiveStream> stream) override;
  void UnregisterStream(StreamKey key) override;
  bool JoinMulticast(const std::string& group, const std::string& interface) override;
  bool LeaveMulticast(const std::string&, const std::string&) override { return false; }
  bool IsReady() const override { return ready_.load(std::memory_order_acquire); }
  std::string GetLastError() const override;
  std::string GetDescription() const override;
  std::int32_t GetTransportProtocol() const override { return kTransportTurn; }
  std::size_t GetRegisteredStreamCount() const override;
  orvex::ConnectionLiveStatus GetLiveStatus(const StreamKey& key) const override;

 private:
  // Loop-thread steps.
  void OnAllocated(int error, std::uint16_t status, const std::string& reason, const orvex::TurnAddress& relay,
                   const orvex::TurnAddress& mapped);
  void OnPermissionRefused(std::uint16_t status, const std::string& reason);
  void Dispatch(const orvex::IpAddr& peer, std::uint16_t port, const std::uint8_t* data, std::size_t size);
  void AddPermission(const StreamKey& key, const char* failure_text);
  void ReleaseOnLoop();
  bool OpenOnLoop();
  void ScheduleRetry();
  void Retry();
  void SetError(const std::string& text);
  // The relay and mapped addresses are shown only while the allocation holds them.
  void ForgetRelay();

  static constexpr std::uint64_t kFirstRetryMs = 1000;
  static constexpr std::uint64_t kLongestRetryMs = 60000;

  orvex::ArcRwLock<orvex::SystemConfig> settings_;
  int port_hint_ = 0;
  std::string interface_address_;
  int multicast_ttl_ = 0;
  std::string server_;
  std::uint16_t server_port_ = 3478;
  std::string username_;
  std::string password_;
  std::uint32_t lifetime_s_ = 600;
  std::string server_ip_;

  std::unique_ptr<orvex::TurnAllocation> allocation_;  // loop thread only
  bool listening_ = false;                              // loop thread only
  std::uint64_t retry_ms_ = kFirstRetryMs;              // loop thread only
  std::uint64_t loop_owner_ = 0;
  std::atomic<bool> ready_{false};
  std::array<std::uint8_t, kMaxPayload> buffer_{};  // loop thread only

  mutable std::mutex mutex_;  // the error and the relay and mapped addresses
  std::string last_error_;
  orvex::TurnAddress relay_;
  bool relay_known_ = false;
  orvex::TurnAddress mapped_;
  bool mapped_known_ = false;
  // The permission asked for each stream's peer on the current allocation
  // (also under mutex_). A refusal names no peer: it is taken as the answer to
  // every permission not granted yet.
  struct Permission {
    bool granted = false;
    bool refused = false;
  };
  std::map<StreamKey, Permission> permissions_;
  std::string refusal_;  // the server's latest refusal: status code and reason

  // Guards the streams; ready is set under it, so a stream registered while the
  // allocation completes gets its permission either from the walk or at registration.
  mutable std::mutex streams_mutex_;
  std::map<StreamKey, std::shared_ptr<IReceiveStream>> streams_;
};
