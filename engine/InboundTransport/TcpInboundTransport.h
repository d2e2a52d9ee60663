#pragma once

// Receives a port's streams over TCP, cut back into packets by the engine's
// stream framing. Listen role (default): serves up to a limit of connections
// (ConnectionCap: a new one displaces the oldest that has sent no frame yet),
// each on a thread of its own and bound to the stream registered under the
// peer's address (or the port's any-source stream); connections from other
// sources, and those beyond the limit, are refused and counted; a connection
// that sends no frame for the silence time-out is closed. Connect role:
// connects out to one target, serves that connection on the connect thread and
// reconnects with back-off.
//
// Delivery runs on the connection's thread straight into the stream, with no
// lock of the receiver held; a connection ends when its stream is unregistered.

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

#include "InboundTransport/IInboundTransport.h"
#include "net/ConnectionCap.h"
#include "net/DscpMarking.h"
#include "net/HandshakeWatch.h"
#include "timing/LogTimerBackoff.h"

class TcpInboundTransport : public IInboundTransport {
 public:
  TcpInboundTransport() = default;
  ~TcpInboundTransport() override;
  TcpInboundTransport(const TcpInboundTransport&) = delete;
  TcpInboundTransport& operator=(const TcpInboundTransport&) = delete;

  bool StartListening(int port, const std::string& interface_address, int multicast_ttl) override;
  void StopListening() override;
  void RegisterStream(StreamKey key, std::shared_ptr<IReceiveStream> stream) override;
  void UnregisterStream(StreamKey key) override;
  bool JoinMulticast(const std::string&, const std::string&) override { return true; }
  bool LeaveMulticast(const std::string&, const std::string&) override { return true; }
  bool IsReady() const override { return running_.load(std::memory_order_acquire); }
  std::string GetLastError() const override;
  std::string GetDescription() const override { return "TCP port " + std::to_string(local_port_); }
  std::int32_t GetTransportProtocol() const override { return kTransportTcp; }
  std::size_t GetRegisteredStreamCount() const override;
  orvex::ConnectionLiveStatus GetLiveStatus(const StreamKey& key) const override;

  // Puts the receiver in the connect role; called before StartListening.
  // host: the sender's name or address, looked up anew (bounded) before every
  // attempt, so a name moved to another address is called there at the next
  // reconnect. key_address: the address the port's streams are registered
  // under (host's when the port opened; empty: host itself).
  void SetConnectTarget(const std::string& host, int port, const std::string& key_address = {});
  // Listen role: connections served at a time (64), and how long one may go
  // without a frame before it is closed (10 s); set before StartListening.
  void SetConnectionLimit(std::size_t limit) { cap_.SetLimit(limit); }
  void SetSilenceTimeout(std::chrono::milliseconds timeout) { cap_.SetSilenceTimeout(timeout); }

 private:
  struct Counters {
    std::atomic<std::uint64_t> packets_received{0};
    std::atomic<std::uint64_t> bytes_received{0};
    std::atomic<std::uint64_t> packets_sent{0};
    std::atomic<std::uint64_t> bytes_sent{0};
    std::atomic<std::int64_t> last_receive_ms{0};
    std::atomic<std::int64_t> last_send_ms{0};
  };
  struct StreamRef {
    std::shared_ptr<IReceiveStream> stream;
    std::atomic<bool> active{true};
    Counters counters;
    std::atomic<std::uint32_t> connection_count{0};
  };
  struct Connection {
    std::mutex mutex;
    std::thread thread;
    int socket = -1;
    std::atomic<bool> finished{false};
    std::atomic<bool> delivered{false};  // a frame has arrived
    sockaddr_storage peer{};
    std::int64_t connected_at = 0;
    std::shared_ptr<StreamRef> stream;
    Counters counters;
    orvex::DscpMarking marking;
  };

  bool StartConnectMode();
  bool StartListeningMode(int port, const std::string& interface_address);
  bool ConnectWithTimeout(const sockaddr_storage& address, int length, int& socket);
  void ConfigureReceiveBuffer(int socket, const char* label);
  bool WaitForRetry(std::chrono::milliseconds duration);
  void SetConnectConnection(std::shared_ptr<Connection> connection);
  void ShutdownActiveConnectSocket();
  std::shared_ptr<StreamRef> FindStreamRef(const StreamKey& key) const;
  void ReapFinishedConnections();
  bool AdmitConnection(const std::string& peer_text);
  void SetLastError(const std::string& text);
  static void CloseSocket(int& socket);
  StreamKey KeyOf(const sockaddr_storage& peer) const;
  orvex::PeerStatus PeerOf(const Connection& connection) const;
  void accept_thread_func();
  void connect_thread_func();
  void connection_thread_func(StreamKey key, std::shared_ptr<Connection> connection,
                              std::shared_ptr<StreamRef> stream);

  int role_ = 0;  // 0 listen, 1 connect
  std::string target_address_;  // as configured: a name or an address
  std::string key_address_;
  int target_port_ = 0;
  int local_port_ = 0;
  std::string interface_address_;
  std::atomic<int> listen_socket_{-1};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};
  std::thread worker_;
  std::mutex retry_mutex_;
  std::condition_variable retry_cv_;
  mutable std::mutex connect_mutex_;
  std::shared_ptr<Connection> connect_connection_;
  mutable std::mutex streams_mutex_;
  std::map<StreamKey, std::shared_ptr<StreamRef>> streams_;
  mutable std::mutex connections_mutex_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::atomic<std::uint32_t> rejected_{0};
  // Peers no stream is registered for: each counted, logged at a pace.
  orvex::LogTimerBackoff stranger_log_{orvex::kRefusedPeerLogIntervalNs, {}};
  std::atomic<bool> connect_failing_{false};
  std::atomic<bool> return_route_problem_{false};
  std::atomic<bool> unresolved_{false};  // the last attempt found no address for the target
  orvex::HandshakeWatch watch_;
  orvex::ConnectionCap cap_;
  mutable std::mutex last_error_mutex_;
  std::string last_error_;
};
