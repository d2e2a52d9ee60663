#pragma once

// Receives a port's streams as DTLS records over UDP, as the server: presents
// the engine's certificate and key of [certificates], asks no client
// certificate and serves a source only when a stream is registered under its
// address. One receiving thread does all socket reads, all OpenSSL work and all
// deliveries: one datagram in, each of its records read and delivered as a packet.
//
// A source gets a DTLS state only after a stateless cookie exchange (a
// HelloVerifyRequest answered with the cookie made for its address and port),
// so spoofed ClientHellos cost nothing. States are bounded in number: at the
// limit a source past the cookie exchange takes the place of the oldest state
// that has delivered nothing (as the stream listeners' ConnectionCap does), so
// sources that handshake and stay silent cannot keep a sender out. A
// state idle for a minute, or one whose handshake did not complete in 10 s or
// failed, is dropped (its source may shake hands again). A source that sends
// in a session the port does not have (it restarted meanwhile) is told so
// (DtlsSessionLoss), at most ten times a second, and shakes hands again.
//
// A source is served for the stream registered under its address, or else for
// the port's any-source stream (registered under 0.0.0.0), as the TCP receiver
// binds its connections. A stream's live status shows it listening until a
// source has finished its handshake for it, then each such source as a peer,
// with the stream's and the peers' packet counters.

#include <sys/socket.h>

#include <array>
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
#include "config/IpEndpoint.h"
#include "config/SystemConfig.h"
#include "InboundTransport/IInboundTransport.h"
#include "InboundTransport/SecuredStreamEntry.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

class DtlsInboundTransport : public IInboundTransport {
 public:
  struct Limits {
    std::size_t max_peers = 64;
    std::chrono::milliseconds idle_expiry{60000};
    std::chrono::milliseconds handshake_expiry{10000};
  };

  explicit DtlsInboundTransport(orvex::ArcRwLock<orvex::SystemConfig> settings);
  DtlsInboundTransport(orvex::ArcRwLock<orvex::SystemConfig> settings, Limits limits);
  ~DtlsInboundTransport() override;
  DtlsInboundTransport(const DtlsInboundTransport&) = delete;
  DtlsInboundTransport& operator=(const DtlsInboundTransport&) = delete;

  bool StartListening(int port, const std::string& interface_address, int multicast_ttl) override;
  void StopListening() override;
  void RegisterStream(StreamKey key, std::shared_ptr<IReceiveStream> stream) override;
  void UnregisterStream(StreamKey key) override;
  bool JoinMulticast(const std::string&, const std::string&) override { return true; }
  bool LeaveMulticast(const std::string&, const std::string&) override { return true; }
  bool IsReady() const override { return ready_.load(std::memory_order_acquire); }
  std::string GetLastError() const override;
  std::string GetDescription() const override { return "DTLS port " + std::to_string(port_); }
  std::int32_t GetTransportProtocol() const override { return kTransportDtls; }
  std::size_t GetRegisteredStreamCount() const override;
  orvex::ConnectionLiveStatus GetLiveStatus(const StreamKey& key) const override;

  // DTLS states held now (handshaking or established).
  std::size_t GetPeerCount() const;

  // The per-datagram front of the receiving thread: exposed so that it can be
  // driven without a socket (replies are sent on the receiver's socket, if any).
  void HandleDatagram(const std::uint8_t* data, std::size_t length, const sockaddr_storage& source,
                      socklen_t source_length);
  // Drops the states that are idle, stalled or failed; the thread runs it every pass.
  void ExpirePeers();

  // Cookie callbacks' view of the receiver (internal).
  bool MakeCookie(SSL* ssl, unsigned char* cookie, unsigned int* length) const;
  bool CheckCookie(SSL* ssl, const unsigned char* cookie, unsigned int length) const;

  struct Peer;
  using Counters = orvex::ReceiveCounters;
  // One registered stream, shared by the map and the sources served for it.
  using StreamEntry = orvex::SecuredStreamEntry;

 private:
  // The stream registered under key now, else the port's any-source stream, or null.
  std::shared_ptr<StreamEntry> EntryOf(const StreamKey& key) const;
  void ReceiveLoop();
  void SetLastError(const std::string& text);
  StreamKey KeyOf(const sockaddr_storage& source) const;
  SSL* NewServerSsl(Peer& peer);
  bool ResetListener();

  orvex::ArcRwLock<orvex::SystemConfig> settings_;
  const Limits limits_;
  int port_ = 0;
  std::string interface_address_;
  SSL_CTX* context_ = nullptr;
  std::atomic<int> socket_{-1};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> ready_{false};
  std::thread thread_;
  mutable std::mutex streams_mutex_;
  std::map<StreamKey, std::shared_ptr<StreamEntry>> streams_;
  std::mutex front_mutex_;  // the datagram front and expiry: one caller at a time
  mutable std::mutex peers_mutex_;
  std::map<std::string, std::unique_ptr<Peer>> peers_;  // by "address:port"
  std::unique_ptr<Peer> listener_;                      // the stateless cookie exchange
  // When a source sending in a session this port no longer has was last told
  // so (under front_mutex_): at most one answer per kSessionLossInterval.
  std::chrono::steady_clock::time_point last_session_loss_notice_{};
  std::array<unsigned char, 32> cookie_secret_{};
  mutable std::mutex error_mutex_;
  std::string last_error_;
};
