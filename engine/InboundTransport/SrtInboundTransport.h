#pragma once

// Receives a port's RTP streams over SRT in live mode, optionally with DTLS
// inside the SRT connection. Listener mode: listens on the port and accepts
// callers, each matched to the stream registered under its address (or the
// port's any-source stream) and served on a thread of its own; others are
// refused and counted. Matched callers are served up to the stream listeners'
// connection limit (ConnectionCap, [network] stream_listener_max_connections):
// one beyond it takes the place of the oldest that has delivered nothing yet,
// else it is refused, so a flood of callers cannot use up the engine's threads
// and memory (each connection costs a thread and close to a megabyte). Caller mode: connects out to the sender, keeps one
// connection, serves it on the connect thread and reconnects for ever with
// growing pauses.
//
// Delivery runs on the connection's thread straight into the stream, from one
// fixed 1500-byte buffer per connection, with no lock of the receiver held.
// Every loop sees a stop within 100 ms (the accept and receive time-outs), and
// StopListening returns only after every thread has been joined.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/ArcRwLock.h"
#include "config/RemoteAddressConfig.h"
#include "config/SystemConfig.h"
#include "InboundTransport/IInboundTransport.h"
#include "net/ConnectionCap.h"
#include "net/SrtDtlsContext.h"
#include "net/SrtDtlsSession.h"
#include "net/SrtListener.h"
#include "net/SrtManager.h"
#include "net/SrtCounterWidener.h"
#include "net/SrtOptions.h"
#include "timing/LogTimerBackoff.h"

class SrtInboundTransport : public IInboundTransport {
 public:
  enum Mode : std::int32_t { kCaller = 1, kListener = 2 };

  SrtInboundTransport(orvex::srt_transport::SrtOptions options, Mode mode);
  ~SrtInboundTransport() override;
  SrtInboundTransport(const SrtInboundTransport&) = delete;
  SrtInboundTransport& operator=(const SrtInboundTransport&) = delete;

  bool StartListening(int port, const std::string& interface_address, int multicast_ttl) override;
  void StopListening() override;
  void RegisterStream(StreamKey key, std::shared_ptr<IReceiveStream> stream) override;
  void UnregisterStream(StreamKey key) override;
  bool JoinMulticast(const std::string&, const std::string&) override { return true; }
  bool LeaveMulticast(const std::string&, const std::string&) override { return true; }
  bool IsReady() const override { return running_.load(std::memory_order_acquire); }
  std::string GetLastError() const override;
  std::string GetDescription() const override;
  std::int32_t GetTransportProtocol() const override { return kTransportSrt; }
  std::size_t GetRegisteredStreamCount() const override;
  orvex::ConnectionLiveStatus GetLiveStatus(const StreamKey& key) const override;

  // Caller mode: the sender to connect to (a name or an address, looked up
  // anew, bounded, before every attempt, so a name moved to another address is
  // called there at the next reconnect) and its port. key_address: the address
  // the port's streams are registered under (host's when the port opened;
  // empty: host itself).
  void SetConnectTarget(const std::string& host, int port, const std::string& key_address = {});
  // Caller mode: the name the DTLS client checks in the sender's certificate
  // (the configured address text); empty uses the connect host.
  void SetExpectedPeerName(const std::string& name) { expected_peer_name_ = name; }
  // Listener mode: how many callers are served at a time, and how long a
  // served caller may go without a packet before it is closed.
  void SetConnectionLimit(std::size_t limit) { cap_.SetLimit(limit); }
  void SetSilenceTimeout(std::chrono::milliseconds timeout) { cap_.SetSilenceTimeout(timeout); }

 private:
  struct Counters {
    std::atomic<std::uint64_t> packets_received{0};
    std::atomic<std::uint64_t> bytes_received{0};
    std::atomic<std::uint64_t> packets_sent{0};
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::int64_t> last_packet_received_unix_ms{0};
    std::atomic<std::int64_t> last_packet_sent_unix_ms{0};
  };
  struct StreamRef {
    std::shared_ptr<IReceiveStream> stream;
    std::atomic<bool> active{true};
    Counters counters;
    std::atomic<std::uint32_t> connect_count{0};
    // The last failed DTLS handshake of a caller that came for this stream,
    // cleared when one succeeds; guarded by last_error_mutex_.
    std::string refusal;
  };
  struct Connection {
    std::thread thread;
    int socket = -1;
    std::unique_ptr<orvex::srt_transport::SrtDtlsSession> session;
    std::atomic<bool> finished{false};
    // Set once the caller is connected: at once without DTLS, else when its
    // DTLS handshake is done. Until then it is no peer of its stream and not
    // counted in its connect count; connected_at is written before it is set.
    std::atomic<bool> established{false};
    // Set to end the connection (displaced by a newer caller, or the receiver stops).
    std::atomic<bool> ending{false};
    int stats_socket = -1;
    mutable orvex::srt_transport::SrtCounterWidener stats_widener;
    sockaddr_storage peer{};
    std::chrono::steady_clock::time_point connected_at{};
    std::shared_ptr<StreamRef> stream;
    Counters counters;
    mutable std::mutex security_mutex;
    std::string security;
  };

  bool StartConnectMode();
  bool StartListenerMode();
  void AcceptThreadFunc();
  void ConnectThreadFunc();
  void ConnectionThreadFunc(StreamKey key, std::shared_ptr<Connection> connection);
  void ReapFinishedConnections();
  // Whether a matched caller is served now; may end the oldest silent connection for it.
  bool AdmitCaller(const std::string& peer);
  void NoteListenerRejections();
  bool WaitForRetry(std::chrono::nanoseconds duration);
  void SetLastError(const std::string& text);
  bool HasConnectedCaller() const;
  std::shared_ptr<StreamRef> FindStreamRef(const StreamKey& key) const;
  StreamKey KeyOf(const sockaddr_storage& peer) const;
  orvex::PeerStatus PeerOf(const Connection& connection) const;

  orvex::srt_transport::SrtManager srt_;
  orvex::srt_transport::SrtOptions options_;
  std::shared_ptr<orvex::srt_transport::SrtDtlsContext> dtls_context_;
  Mode mode_;
  std::string connect_host_;
  std::string key_address_;
  int connect_port_ = 0;
  std::string expected_peer_name_;
  int port_ = 0;
  std::string interface_address_;
  orvex::srt_transport::SrtListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::thread service_thread_;
  std::mutex retry_mutex_;
  std::condition_variable retry_cv_;
  mutable std::mutex streams_mutex_;
  std::map<StreamKey, std::shared_ptr<StreamRef>> streams_;
  mutable std::mutex connections_mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;
  mutable std::mutex current_mutex_;
  std::shared_ptr<Connection> current_;
  std::atomic<std::uint32_t> rejected_{0};
  std::atomic<bool> listener_failed_{false};
  std::atomic<std::int32_t> last_connect_error_{-1};
  mutable std::mutex last_error_mutex_;
  std::string last_error_;
  orvex::LogTimerBackoff rejection_log_{orvex::kRefusedPeerLogIntervalNs, {}};
  // Callers no stream is registered for: one host reconnecting in a loop is
  // refused about a hundred times a second, each counted, logged every 10 s.
  orvex::LogTimerBackoff stranger_log_{orvex::kRefusedPeerLogIntervalNs, {}};
  // Callers whose DTLS handshake failed, likewise.
  orvex::LogTimerBackoff dtls_failure_log_{orvex::kRefusedPeerLogIntervalNs, {}};
  orvex::ConnectionCap cap_;
};

namespace orvex::srt_transport {

// The SRT receiver of a receive address: listener mode for the TCP role
// listen, caller mode towards the address otherwise. Empty when the settings
// are invalid. Resolves the address: control threads only.
std::shared_ptr<SrtInboundTransport> CreateSrtInboundTransport(const RemoteAddressConfig& address,
                                                               const orvex::ArcRwLock<orvex::SystemConfig>& settings,
                                                               std::uint8_t dscp);

}  // namespace orvex::srt_transport
