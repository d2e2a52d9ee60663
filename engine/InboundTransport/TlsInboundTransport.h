#pragma once

// Receives a port's streams inside TLS over TCP, as the server: presents the
// engine's certificate and key of [certificates] (PEM files), asks no client
// certificate and admits a connection only from a source address under which a
// stream is registered (refused before any TLS byte otherwise). Up to a limit
// of connections are served at a time (ConnectionCap: a new one displaces the
// oldest that has not delivered a packet yet), each on a thread of its own, so
// the accept loop never waits for a handshake: a handshake of at most 10 s,
// then every SSL_read is one packet for the stream; a connection without a
// packet for the silence time-out is closed. Protocol versions and suites are
// the engine's TLS policy (net/TlsPolicy). The closing alert never raises
// SIGPIPE.
//
// A connection is bound to the stream registered under its source address, or
// else to the port's any-source stream (registered under 0.0.0.0), as the TCP
// receiver binds them. A stream's live status shows it listening until a
// connection bound to it has finished its handshake, then each such
// connection as a peer, with the stream's and the peers' packet counters.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/ArcRwLock.h"
#include "config/SystemConfig.h"
#include "InboundTransport/IInboundTransport.h"
#include "InboundTransport/SecuredStreamEntry.h"
#include "net/ConnectionCap.h"
#include "net/DscpMarking.h"
#include "net/HandshakeWatch.h"
#include "timing/LogTimerBackoff.h"

typedef struct ssl_ctx_st SSL_CTX;

class TlsInboundTransport : public IInboundTransport {
 public:
  explicit TlsInboundTransport(orvex::ArcRwLock<orvex::SystemConfig> settings);
  ~TlsInboundTransport() override;
  TlsInboundTransport(const TlsInboundTransport&) = delete;
  TlsInboundTransport& operator=(const TlsInboundTransport&) = delete;

  bool StartListening(int port, const std::string& interface_address, int multicast_ttl) override;
  void StopListening() override;
  void RegisterStream(StreamKey key, std::shared_ptr<IReceiveStream> stream) override;
  void UnregisterStream(StreamKey key) override;
  bool JoinMulticast(const std::string&, const std::string&) override { return true; }
  bool LeaveMulticast(const std::string&, const std::string&) override { return true; }
  bool IsReady() const override { return ready_.load(std::memory_order_acquire); }
  std::string GetLastError() const override;
  std::string GetDescription() const override { return "TLS port " + std::to_string(port_); }
  std::int32_t GetTransportProtocol() const override { return kTransportTls; }
  std::size_t GetRegisteredStreamCount() const override;
  orvex::ConnectionLiveStatus GetLiveStatus(const StreamKey& key) const override;

  // How long an accepted connection may take to complete its handshake (10 s).
  void SetHandshakeTimeout(std::chrono::milliseconds timeout) { handshake_timeout_ = timeout; }
  // Handshakes that did not complete in time, since construction.
  std::uint64_t GetHandshakeTimeouts() const { return handshake_timeouts_.load(); }
  // Connections served at a time (64), and how long one may go without a
  // packet after its handshake before it is closed (10 s); set before StartListening.
  void SetConnectionLimit(std::size_t limit) { cap_.SetLimit(limit); }
  void SetSilenceTimeout(std::chrono::milliseconds timeout) { cap_.SetSilenceTimeout(timeout); }
  // New connections refused or displaced by the limit, since construction.
  std::uint64_t GetRefusedConnections() const { return cap_.Refused(); }
  std::uint64_t GetDisplacedConnections() const { return cap_.Displaced(); }

 private:
  using Counters = orvex::ReceiveCounters;
  // One registered stream, shared by the map and the connections bound to it.
  using StreamEntry = orvex::SecuredStreamEntry;
  struct Connection {
    std::mutex mutex;  // guards socket and entry
    std::thread thread;
    int socket = -1;
    std::atomic<bool> done{false};
    std::atomic<bool> delivered{false};  // a packet has arrived
    std::atomic<bool> secured{false};    // its handshake is done
    sockaddr_storage peer{};
    std::int64_t connected_at_ns = 0;  // steady clock, at the accept
    std::shared_ptr<StreamEntry> entry;
    Counters counters;
    orvex::DscpMarking marking;
  };

  void AcceptLoop();
  void ConnectionLoop(StreamKey key, std::shared_ptr<Connection> connection);
  // The stream registered under key now, else the port's any-source stream, or null.
  std::shared_ptr<StreamEntry> EntryOf(const StreamKey& key) const;
  orvex::PeerStatus PeerOf(const Connection& connection) const;
  void ReapFinished();
  bool AdmitConnection(const std::string& peer_text);
  void SetLastError(const std::string& text);
  StreamKey KeyOf(const sockaddr_storage& peer) const;

  orvex::ArcRwLock<orvex::SystemConfig> settings_;
  int port_ = 0;
  std::string interface_address_;
  SSL_CTX* context_ = nullptr;
  std::atomic<int> listen_socket_{-1};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ready_{false};
  std::thread accept_thread_;
  mutable std::mutex streams_mutex_;
  std::map<StreamKey, std::shared_ptr<StreamEntry>> streams_;
  // Counts every change of streams_, so that a connection looks its stream up
  // again only when a registration changed.
  std::atomic<std::uint64_t> registrations_{0};
  mutable std::mutex connections_mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;
  mutable std::mutex error_mutex_;
  std::string last_error_;
  orvex::HandshakeWatch watch_;
  orvex::ConnectionCap cap_;
  std::chrono::milliseconds handshake_timeout_{10000};
  std::atomic<std::uint64_t> handshake_timeouts_{0};
  // Connections refused (strangers and the limit's refusals), shown in the
  // live status; a stranger reconnecting in a loop is logged at a pace.
  std::atomic<std::uint32_t> rejected_{0};
  orvex::LogTimerBackoff stranger_log_{orvex::kRefusedPeerLogIntervalNs, {}};
};
