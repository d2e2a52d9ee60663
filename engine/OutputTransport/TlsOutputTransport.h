#pragma once

// Sends a stream's packets inside TLS over TCP: one SSL_write per packet per
// destination, no framing of its own (each packet fits one TLS record). The
// server's certificate is verified against ca_cert_file of [certificates] (or,
// when none is named, the system's trust store; a named one that cannot be
// loaded verifies no server) and must match the destination's address text;
// nothing below TLS 1.2 is accepted.
//
// Connects and handshakes run on the sender's own thread, each with a time
// limit (and the far end's name is looked up anew before every attempt,
// within kConnectLookupLimit, given up when the sender stops), so whoever
// builds or removes the sender never waits for a peer or a resolver; until a handshake
// completes the sender is not ready. A connection that fails is re-made on that
// thread with the back-off of the TCP sender, as is one whose receiver has
// gone while nothing was sent (looked at once a second). Sockets are non-blocking once
// connected: a packet the socket cannot take is dropped whole, and writes never
// raise SIGPIPE.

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

class TlsOutputTransport : public IOutputTransport {
 public:
  struct Limits {
    int connect_ms = 3000;
    int handshake_ms = 5000;
  };

  TlsOutputTransport(const std::vector<RemoteAddressConfig>& destinations,
                     orvex::ArcRwLock<orvex::SystemConfig> settings, std::uint8_t dscp);
  TlsOutputTransport(const std::vector<RemoteAddressConfig>& destinations,
                     orvex::ArcRwLock<orvex::SystemConfig> settings, std::uint8_t dscp, Limits limits);
  ~TlsOutputTransport() override;
  TlsOutputTransport(const TlsOutputTransport&) = delete;
  TlsOutputTransport& operator=(const TlsOutputTransport&) = delete;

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
    SSL* ssl = nullptr;
    orvex::DscpMarking marking;
    std::vector<std::uint8_t> pending;  // a packet OpenSSL must be offered again
    std::int64_t connected_at = 0;
    std::int64_t last_progress = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t bytes_sent = 0;
    std::int64_t last_send_ms = 0;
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
  void Release(ConnectionInfo& info);
  void WorkerLoop();
  // Mutex held: whether the connection's receiver has gone (why, when it
  // reset or failed; empty for a close). Looked at once a second by the
  // sender's thread, so that a destination nothing is sent to is not shown
  // connected to a receiver that left.
  bool PeerHasGone(ConnectionInfo& connection, std::string& why);
  void DropGonePeers();
  void MarkDown(std::size_t index);
  void RecomputeReady();
  void SetLastError(int code, const std::string& text);

  orvex::ArcRwLock<orvex::SystemConfig> settings_;
  const std::uint8_t dscp_;
  const Limits limits_;
  SSL_CTX* context_ = nullptr;
  // Why no server is verified (the CA file could not be loaded); set before
  // the sender's thread starts.
  std::string ca_refusal_;
  std::vector<RemoteAddressConfig> destinations_;
  std::vector<ConnectionInfo> connections_;  // index-aligned with destinations_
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
