#pragma once

// Sends a stream's packets through a TURN relay: one allocation on the
// configured server (section [turn]), a permission per destination (peer) and
// one Send indication per packet and peer. All libre work runs on the libre
// loop (net/LibreLoop): SendAudio only copies the packet into a fixed ring and
// wakes the loop, which sends what the ring holds. Each peer's address is
// resolved once, in the background (HostResolver), and kept; a peer that has
// not resolved yet is skipped and makes SendAudio answer false, and one whose
// lookup found no address is shown in the status until it resolves.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/ArcRwLock.h"
#include "config/RemoteAddressConfig.h"
#include "config/SystemConfig.h"
#include "net/TurnAllocation.h"
#include "OutputTransport/IOutputTransport.h"

class TurnOutputTransport : public IOutputTransport {
 public:
  // Label and validity of the credentials derived from a shared secret.
  static constexpr const char* kCredentialName = "orvex-core-send";
  static constexpr std::int64_t kCredentialLifetimeS = 2592000;  // 30 days
  // Packets the ring holds between two runs of the loop.
  static constexpr std::size_t kRingSlots = 64;
  static constexpr std::size_t kMaxPacket = 2048;

  TurnOutputTransport(const std::vector<RemoteAddressConfig>& peers,
                      const orvex::ArcRwLock<orvex::SystemConfig>& settings, std::uint8_t dscp);
  ~TurnOutputTransport() override;
  TurnOutputTransport(const TurnOutputTransport&) = delete;
  TurnOutputTransport& operator=(const TurnOutputTransport&) = delete;

  bool SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t rtp_timestamp,
                 std::uint16_t sequence) override;
  bool IsReady() const override { return ready_.load(std::memory_order_acquire); }
  std::string GetLastError() const override;
  std::string GetDescription() const override;
  // Packets that found the ring full (the loop fell behind).
  std::uint64_t GetDroppedPackets() const override { return dropped_.load(std::memory_order_relaxed); }
  orvex::ConnectionLiveStatus GetLiveStatus(const RemoteAddressConfig& destination) const override;

 private:
  struct Peer {
    std::string host;
    std::uint16_t port = 0;
    bool resolved = false;  // loop thread only
    orvex::IpAddr address;  // loop thread only, valid when resolved
    bool permitted = false;  // loop thread only
    bool told_unresolved = false;  // loop thread only: its failed lookup was logged
  };
  struct Slot {
    std::array<std::uint8_t, kMaxPacket> bytes{};
    std::size_t size = 0;
  };

  // Loop-thread steps.
  void Allocate(const std::string& server_ip);
  void OnAllocated(int error, std::uint16_t status, const std::string& reason, const orvex::TurnAddress& relay,
                   const orvex::TurnAddress& mapped);
  // Resolves peers not resolved yet and installs their permissions; true when all are done.
  bool ResolvePeers();
  void SchedulePeerRetry();
  void Flush();
  void ReleaseOnLoop();
  void SetError(const std::string& text, int code);
  // A refused send is the error only until a later pass sends to every peer.
  void SetSendError(int code);
  void ClearSendError();
  // The relay and mapped addresses are shown only while the allocation holds them.
  void ForgetRelay();

  std::vector<Peer> peers_;
  std::string server_;
  std::uint16_t server_port_ = 3478;
  std::string username_;
  std::string password_;
  std::uint32_t lifetime_s_ = 600;
  std::uint8_t dscp_;

  std::unique_ptr<orvex::TurnAllocation> allocation_;  // loop thread only
  void* retry_timer_ = nullptr;                        // libre timer, loop thread only
  std::uint64_t loop_owner_ = 0;
  std::atomic<bool> ready_{false};
  std::atomic<bool> peers_failing_{false};

  mutable std::mutex mutex_;  // the error, the relay and mapped addresses
  std::string last_error_text_;
  std::atomic<int> last_error_code_{0};
  bool send_error_shown_ = false;  // the error is a refused send's (under mutex_)
  std::string unresolved_peer_;  // a peer whose lookup found no address; empty when none
  orvex::TurnAddress relay_;
  bool relay_known_ = false;
  orvex::TurnAddress mapped_;
  bool mapped_known_ = false;

  // Packets from the sending thread to the loop: slots [tail, head) are queued.
  std::mutex ring_mutex_;  // held for a copy, never across I/O
  std::vector<Slot> ring_;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
  bool flush_posted_ = false;
  std::atomic<std::uint64_t> dropped_{0};
};
