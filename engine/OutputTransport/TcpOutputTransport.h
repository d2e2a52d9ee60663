#pragma once

// Sends a stream's RTP packets over TCP, each packet as one frame of the engine's
// stream framing (and the source clock identity message as a frame of its own).
// Per destination one of two roles: listen (open a port and send to the one peer
// that connects, the newest replacing an older one) or connect (connect out and
// keep reconnecting with back-off).
//
// Nothing here blocks the caller: the constructor opens the listening sockets
// and returns; connects (each bounded to 3 s) run on the reconnect thread, so a
// connect-role destination reports "not ready" until its first connection is
// made. Sockets are non-blocking; a peer that cannot keep up loses whole frames,
// never parts of one, and a peer that accepts nothing for 10 s is dropped.
// Sending allocates nothing: the frame and a connection's unsent rest live in
// buffers made with the sender and kept across reconnects.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/RemoteAddressConfig.h"
#include "common/ConnectionLiveStatus.h"
#include "net/DscpMarking.h"
#include "net/TcpFramer.h"
#include "net/HandshakeWatch.h"
#include "OutputTransport/IOutputTransport.h"
#include "timing/LogTimerBackoff.h"

class TcpOutputTransport : public IOutputTransport {
 public:
  TcpOutputTransport(const std::vector<RemoteAddressConfig>& destinations, unsigned char dscp);
  ~TcpOutputTransport() override;
  TcpOutputTransport(const TcpOutputTransport&) = delete;
  TcpOutputTransport& operator=(const TcpOutputTransport&) = delete;

  bool SendAudio(const std::uint8_t* data, std::size_t size, std::uint32_t rtp_timestamp,
                 std::uint16_t sequence) override;
  bool SendPtpMaster(const orvex::SourceClockIdentity& identity) override;
  void GreetFromAbove() override;
  bool GreetingDue() const override { return greeting_due_.load(std::memory_order_acquire); }
  bool SendGreeting(const std::uint8_t* data, std::size_t size) override;
  bool SendsSourceClockIdentity() const override;
  bool IsReady() const override { return ready_.load(std::memory_order_acquire); }
  bool HandlesRtpPacketization() const override { return false; }
  std::uint32_t GetDesiredJitterMs() const override { return 0; }
  std::string GetLastError() const override;
  std::string GetDescription() const override;
  std::uint64_t GetDroppedPackets() const override { return dropped_total_.load(std::memory_order_relaxed); }
  // Connects and reconnects on its own thread: never rebuilt by its owner.
  bool ReconnectsAutomatically() const override { return start_refusal_.empty(); }
  std::string StartRefusal() const override { return start_refusal_; }
  orvex::ConnectionLiveStatus GetLiveStatus(const RemoteAddressConfig& destination) const override;

  // Connect timeout and the stall after which a peer that takes nothing is dropped.
  static constexpr int kConnectTimeoutMs = 3000;
  // How often a connect under way looks whether the sender is stopping.
  static constexpr int kConnectWaitSliceMs = 200;
  static constexpr std::int64_t kStallNs = 9'999'999'999;

 private:
  struct ConnectionInfo {
    sockaddr_storage peer{};
    std::uint32_t peer_length = 0;
    int socket = -1;
    std::vector<std::uint8_t> pending;
    std::size_t pending_offset = 0;
    std::int64_t connected_at = 0;
    std::int64_t last_progress = 0;
    std::int64_t drop_run_start = 0;
    std::uint64_t drop_run_count = 0;
    orvex::DscpMarking marking;
    // Made anew while the greeting comes from above: takes no frame until it.
    bool greeting_due = false;
  };
  struct ReconnectState {
    bool down = false;
    std::int64_t down_since = 0;
    std::int64_t next_attempt = 0;
    std::int64_t last_warning = 0;
  };
  struct Counters {
    std::uint64_t packets_received = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t bytes_sent = 0;
    std::int64_t last_receive_ms = 0;
    std::int64_t last_send_ms = 0;
  };
  struct SlotStatus {
    Counters total;
    Counters connection;
    std::uint64_t packets_dropped = 0;
    std::uint64_t send_errors = 0;
    std::uint32_t connect_count = 0;
    std::vector<orvex::ConnectionError> errors;
    orvex::ConnectionError last_connect_error = orvex::ConnectionError::SocketError;
    bool has_connect_error = false;
    // Why the destination last failed (an attempt, a send, its listener), as
    // its live status shows it; empty when it did not or that has passed.
    std::string last_error;
  };
  struct ListenState {
    std::atomic<int> socket{-1};
    std::size_t index = 0;
    std::thread thread;
    orvex::HandshakeWatch watch;
  };
  // A listen slot's attempts to open its listener again (its accept thread's own).
  struct ListenRetry {
    std::int64_t down_since = 0;
    std::int64_t next_attempt = 0;
    std::int64_t last_warning = 0;
  };
  enum class SendResult { Done, WouldBlock, Error };

  // On failure, error classifies it and reason says it (the host's error text,
  // or what failed without one: a name that does not resolve, an interface).
  bool Connect(const RemoteAddressConfig& destination, ConnectionInfo& info, orvex::ConnectionError& error,
               std::string& reason);
  bool Listen(const RemoteAddressConfig& destination, ListenState& state, orvex::ConnectionError& error,
              std::string& reason, bool first_attempt);
  bool ReopenListener(ListenState& state, ListenRetry& retry);
  void ConfigureAudioSocket(int socket);
  SendResult SendSome(int socket, const std::uint8_t* data, std::size_t length, std::size_t& sent);
  void CloseConnection(std::size_t index);
  void MarkDown(std::size_t index);
  void RecomputeReady();
  bool HasConnectModeDestinations() const;
  // Throws std::system_error when the host refuses a thread.
  void StartAcceptThreads();
  // Ends the threads and closes every socket; the destructor's, and the
  // constructor's when the host refused a thread.
  void Stop();
  void StopListenSockets();
  static void CloseSocket(int& socket);
  void ReconnectThreadFunc();
  void AcceptThreadFunc(std::shared_ptr<ListenState> state);
  // Connections mutex held: whether the connection's peer has gone, and
  // closing it when it has (once a second, from the reconnect and accept
  // threads, so that a destination nothing is sent to is not shown connected
  // to a peer that left).
  bool PeerHasGone(std::size_t index, int& error);
  void DropGonePeer(std::size_t index);
  // Connections mutex held, for a connection just made: the last clock
  // identity message goes out ahead of its first frame, as its receiver
  // needs it before the audio to place that audio on the sender's clock;
  // where the greeting comes from above, the connection waits for it.
  void GreetWithClockIdentity(std::size_t index);
  // Connections mutex held. A greeting goes only to the connections waiting
  // for one; any other frame passes them by.
  bool SendFrame(const std::uint8_t* frame, std::size_t framed_size, std::size_t payload_size, bool clock_identity,
                 bool greeting = false);
  void RecomputeGreetingDue();

  const std::uint8_t dscp_;
  std::vector<ConnectionInfo> connections_;
  std::vector<ReconnectState> reconnect_;
  std::vector<SlotStatus> slots_;
  std::vector<RemoteAddressConfig> destinations_;
  mutable std::mutex connections_mutex_;
  // The frame being sent, guarded by the connections mutex. It and every
  // connection's pending bytes are made once, for the largest frame a receiver
  // takes, and reused, so that the sending thread allocates nothing per packet.
  std::vector<std::uint8_t> frame_;
  // The last clock identity message sent, for the connections made after it;
  // guarded by the connections mutex.
  std::array<std::uint8_t, TcpFramer::kClockIdentityMessageSize> identity_frame_{};
  bool identity_known_ = false;
  // The greeting of a connection made anew comes from above (a sealing
  // wrapper); guarded by the connections mutex. greeting_due_: a connection
  // waits for it.
  bool greet_from_above_ = false;
  std::atomic<bool> greeting_due_{false};
  std::atomic<int> last_errno_{0};
  std::atomic<bool> ready_{false};
  std::atomic<std::uint64_t> dropped_total_{0};
  orvex::LogTimerBackoff full_log_;
  orvex::LogTimerBackoff again_log_;
  std::vector<std::shared_ptr<ListenState>> listen_states_;
  std::atomic<bool> stopping_{false};
  std::thread reconnect_thread_;
  // Set by the constructor alone, when the host refused a thread.
  std::string start_refusal_;
  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool wake_ = false;
};
