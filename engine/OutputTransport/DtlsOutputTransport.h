#pragma once

// Sends a stream's packets as DTLS records over UDP: a DTLS client connection
// over a connected UDP socket per destination, one SSL_write (one record, one
// datagram) per packet. The server's certificate is verified against
// ca_cert_file of [certificates] (or, when none is named, the system's trust
// store; a named one that cannot be loaded verifies no server) and must match
// the destination's address text; nothing below DTLS 1.2.
//
// Handshakes run on the sender's own thread with a time limit, the far end's
// name looked up anew before each within kConnectLookupLimit (given up when
// the sender stops), so whoever builds or removes the sender never waits; until a handshake completes the sender is not
// ready. A connection whose writes fail (the peer's port is closed) is made
// again on that thread with the TCP sender's back-off, and so is one whose
// receiver says it no longer has the session (it restarted in between, so no
// write failed), which the sender's thread looks for four times a second.
// A connection that wrote nothing for a second gets a probe each second
// (DtlsSessionLoss::Probe): without it a sender with nothing to send would
// never learn its receiver left or restarted, and show itself connected.

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/ArcRwLock.h"
#include "config/RemoteAddressConfig.h"
#include "config/SystemConfig.h"
#include "net/DscpMarking.h"
#include "OutputTransport/IOutputTransport.h"
#include "OutputTransport/ReconnectSchedule.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

class DtlsOutputTransport : public IOutputTransport {
 public:
  struct Limits {
    int handshake_ms = 5000;
  };

  DtlsOutputTransport(const std::vector<RemoteAddressConfig>& destinations,
                      orvex::ArcRwLock<orvex::SystemConfig> settings, std::uint8_t dscp);
  DtlsOutputTransport(const std::vector<RemoteAddressConfig>& destinations,
                      orvex::ArcRwLock<orvex::SystemConfig> settings, std::uint8_t dscp, Limits limits);
  ~DtlsOutputTransport() override;
  DtlsOutputTransport(const DtlsOutputTransport&) = delete;
  DtlsOutputTransport& operator=(const DtlsOutputTransport&) = delete;

  bool SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t rtp_timestamp,
                 std::uint16_t sequence) override;
  bool IsReady() const override { return ready_.load(std::memory_order_acquire); }
  std::string GetLastError() const override;
  std::string GetDescription() const override;
  std::uint64_t GetDroppedPackets() const override { return dropped_.load(std::memory_order_relaxed); }
  // Re-makes its own connections: never rebuilt by its owner.
  bool ReconnectsAutomatically() const override { return start_refusal_.empty(); }
  std::string StartRefusal() const override { return start_refusal_; }
  orvex::ConnectionLiveStatus GetLiveStatus(const RemoteAddressConfig& destination) const override;

 private:
  struct ConnectionInfo {
    sockaddr_storage peer{};
    socklen_t peer_length = 0;
    int socket = -1;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    orvex::DscpMarking marking;
    std::int64_t connected_at = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t bytes_sent = 0;
    std::int64_t last_send_ms = 0;
    // Steady time of the last write or probe.
    std::int64_t last_write_ns = 0;
  };
  struct DestinationState {
    bool down = true;
    std::int64_t down_since = 0;
    std::int64_t next_attempt = 0;
    std::int64_t last_warning = 0;
    std::uint32_t connect_count = 0;
    bool has_error = false;
    orvex::ConnectionError error = orvex::ConnectionError::ConnectFailed;
    std::string error_text;
  };

  bool Connect(const RemoteAddressConfig& destination, ConnectionInfo& info, orvex::ConnectionError& error,
               std::string& error_text);
  static void Release(ConnectionInfo& info);
  void WorkerLoop();
  void MarkDown(std::size_t index);
  void RecomputeReady();
  // Reads what the receivers sent back: a receiver that no longer has the
  // session (DtlsSessionLoss) takes its connection down to be made again.
  // Under mutex_.
  void CheckSessions();
  // Probes each connection that wrote nothing for kProbeIdleNs. Under mutex_.
  void ProbeIdleConnections();

  orvex::ArcRwLock<orvex::SystemConfig> settings_;
  const std::uint8_t dscp_;
  const Limits limits_;
  std::vector<RemoteAddressConfig> destinations_;
  std::vector<ConnectionInfo> connections_;
  std::vector<DestinationState> states_;
  mutable std::mutex mutex_;
  std::string last_error_text_;
  std::atomic<int> last_error_code_{0};
  std::atomic<bool> ready_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<bool> stopping_{false};
  orvex::ReconnectWakeup wakeup_;
  std::thread worker_;
  // Set by the constructor alone, when the host refused the worker.
  std::string start_refusal_;
};
