#pragma once

// Sends a stream's RTP packets over SRT in live mode, one packet per SRT
// message, optionally inside DTLS. Every destination is a slot of the same
// index: a connect-mode slot calls the destination and one reconnect thread
// keeps it connected for ever; a listen-mode slot (TCP role listen) listens on
// the destination's port with an accept thread of its own and serves one peer
// at a time, a new caller replacing the current one. Ready once any slot has a
// peer.
//
// With DTLS, each caller a listen-mode slot accepts runs its handshake on a
// thread of its own, with its own deadline, so a caller that stalls its
// handshake holds up only itself: the accept thread goes on taking callers.
// A slot runs at most kMaxListenHandshakes handshakes at once; one more caller
// makes the oldest of them give way (it is rejected), so callers that stall
// cannot keep a newer one out.
//
// The sending thread never waits on the network: sockets send without
// blocking, a full send buffer drops the packet, connects and DTLS handshakes
// run on the reconnect and handshake threads without the connection mutex, and
// their results are installed under it. Lock order: the connection mutex, then
// the error mutex or a throttle's own; the wake mutex alone.

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/ArcRwLock.h"
#include "config/RemoteAddressConfig.h"
#include "config/SystemConfig.h"
#include "common/ConnectionLiveStatus.h"
#include "net/SrtDtlsContext.h"
#include "net/SrtDtlsSession.h"
#include "net/SrtListener.h"
#include "net/SrtManager.h"
#include "net/SrtCounterWidener.h"
#include "net/TcpFramer.h"
#include "net/SrtOptions.h"
#include "OutputTransport/IOutputTransport.h"
#include "timing/LogTimerBackoff.h"

class SrtOutputTransport : public IOutputTransport {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  // DTLS handshakes one listen-mode slot runs at once, and of them at most
  // this many for one caller's address.
  static constexpr std::size_t kMaxListenHandshakes = 4;
  static constexpr std::size_t kMaxListenHandshakesPerSource = 2;

  SrtOutputTransport(const std::vector<RemoteAddressConfig>& destinations, orvex::srt_transport::SrtOptions options);
  ~SrtOutputTransport() override;
  SrtOutputTransport(const SrtOutputTransport&) = delete;
  SrtOutputTransport& operator=(const SrtOutputTransport&) = delete;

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
  std::uint64_t GetDroppedPackets() const override { return dropped_packets_.load(std::memory_order_relaxed); }
  // A transport set up without slots (the library did not start, or DTLS
  // could not be set up: no certificate yet) cannot recover by itself; the
  // sender over several destinations builds it again, reading the settings
  // anew, until it has its slots.
  bool ReconnectsAutomatically() const override { return has_slots_ && start_refusal_.empty(); }
  std::string StartRefusal() const override { return start_refusal_; }
  orvex::ConnectionLiveStatus GetLiveStatus(const RemoteAddressConfig& destination) const override;

 private:
  struct ConnectionInfo {
    int socket = -1;
    std::unique_ptr<orvex::srt_transport::SrtDtlsSession> session;
    std::size_t payload_size = 0;
    sockaddr_storage peer{};
    SteadyTime connected_at{};
    SteadyTime drop_start{};
    std::uint64_t drops = 0;
    mutable orvex::srt_transport::SrtCounterWidener stats_widener;
    // The acknowledgements the peer has sent so far, as last read, and when
    // that count last grew: a receiver acknowledges the media as it comes.
    std::int64_t acks_received = 0;
    SteadyTime acks_grew_at{};
    // The last clock identity message goes out ahead of the next packet: a
    // connection made after it was sent.
    bool identity_due = false;
    // Made anew while the greeting comes from above: takes no packet until it.
    bool greeting_due = false;
  };
  struct RetryState {
    bool down = false;
    bool never_connected = false;
    SteadyTime down_since{};
    SteadyTime next_retry{};
    SteadyTime last_warning{};
  };
  struct Counters {
    std::uint64_t packets_received = 0;
    std::uint64_t bytes_received = 0;
    std::uint64_t packets_sent = 0;
    std::uint64_t bytes_sent = 0;
    std::int64_t last_packet_received_unix_ms = 0;
    std::int64_t last_packet_sent_unix_ms = 0;
  };
  // Guarded by the connection mutex.
  struct SlotStatus {
    Counters total;
    Counters peer;  // zeroed whenever a peer connects
    std::uint64_t packets_dropped = 0;
    std::uint64_t send_errors = 0;
    std::uint32_t connect_count = 0;
    std::uint32_t rejected_connection_count = 0;
    std::vector<orvex::ConnectionError> errors;  // listener failures
    orvex::ConnectionError pending_error = orvex::ConnectionError::SocketError;
    bool has_pending_error = false;
    std::string last_error;
  };
  // One accepted caller's DTLS handshake; the thread owns the socket until it
  // hands it to the slot or closes it.
  struct PendingHandshake {
    int socket = -1;
    sockaddr_storage peer{};
    std::string source;  // the caller's address without its port
    std::atomic<bool> cancel{false};    // the transport stops, or it gives way
    std::atomic<bool> gave_way{false};  // cancelled for a newer caller
    std::atomic<bool> done{false};
    std::thread thread;
  };
  struct ListenState {
    orvex::srt_transport::SrtListener listener;
    std::size_t slot = 0;
    std::thread thread;
    // The slot's handshakes under way, oldest first; the accept thread's alone.
    std::vector<std::unique_ptr<PendingHandshake>> handshakes;
  };
  // A listen slot's attempts to open its listener again (its accept thread's own).
  struct ListenRetry {
    SteadyTime down_since{};
    SteadyTime next_attempt{};
    SteadyTime last_warning{};
  };
  struct SendOutcome {
    bool sent = false;
    bool buffer_full = false;
  };

  bool Listen(const RemoteAddressConfig& destination, ListenState& state, orvex::ConnectionError& error);
  bool ReopenListener(ListenState& state, ListenRetry& retry);
  void AcceptThreadFunc(std::shared_ptr<ListenState> state);
  void StartHandshake(ListenState& state, int socket, const sockaddr_storage& peer);
  void HandshakeThreadFunc(std::size_t slot, PendingHandshake& pending);
  static void FinishHandshakes(ListenState& state, bool all);
  void TakeCaller(std::size_t slot, int socket, const sockaddr_storage& peer,
                  std::unique_ptr<orvex::srt_transport::SrtDtlsSession> session);
  void RejectCaller(std::size_t slot, const std::string& peer_text, const std::string& reason);
  // Whether the peer of a listen slot still acknowledges what it is sent;
  // reads its count of acknowledgements. Under the connection mutex.
  static bool PeerAnswering(ConnectionInfo& connection, SteadyTime now);
  bool Connect(const RemoteAddressConfig& destination, ConnectionInfo& info, orvex::ConnectionError& error);
  void ReconnectThreadFunc();
  void CloseConnection(std::size_t slot);
  void MarkDown(std::size_t slot);
  static void CloseConnectionSocket(ConnectionInfo& info);
  // Connection mutex held, for a connection just made: it gets the last
  // clock identity message ahead of its first packet.
  void GreetWithClockIdentity(std::size_t slot);
  void RecomputeReady();
  void StopListenSockets();
  // Ends the threads and closes every socket; the destructor's, and the
  // constructor's when the host refused a thread.
  void Stop();
  void SetLastError(std::string text);
  bool HasConnectModeDestinations() const;
  bool IsListenSlot(std::size_t slot) const;
  // A greeting goes only to the connections waiting for one; any other
  // packet passes them by.
  SendOutcome SendToConnections(const std::uint8_t* data, std::size_t size, SteadyTime now, bool clock_identity_only,
                                bool greeting = false);
  void LogConnectionStats(std::size_t slot);
  void NoteListenerRejections(ListenState& state);

  orvex::srt_transport::SrtManager srt_;
  orvex::srt_transport::SrtOptions options_;
  std::size_t max_packet_ = 0;
  // Set once by the constructor when the slots exist.
  bool has_slots_ = false;
  std::shared_ptr<orvex::srt_transport::SrtDtlsContext> client_context_;
  std::shared_ptr<orvex::srt_transport::SrtDtlsContext> server_context_;
  std::vector<ConnectionInfo> connections_;
  std::vector<RetryState> retry_;
  std::vector<SlotStatus> slots_;
  std::vector<RemoteAddressConfig> destinations_;
  // Made from the constructor's destinations before anything can fail: a
  // transport whose setup failed has no slots (destinations_ is empty) but
  // its lines still name what it was made for.
  std::string description_;
  mutable std::mutex connection_mutex_;
  // The last clock identity message asked for, for the connections made
  // after it; guarded by the connection mutex.
  std::array<std::uint8_t, TcpFramer::kClockIdentityMessageSize> identity_message_{};
  bool identity_known_ = false;
  // The greeting of a connection made anew comes from above (a sealing
  // wrapper); guarded by the connection mutex. greeting_due_: a connection
  // waits for it.
  bool greet_from_above_ = false;
  std::atomic<bool> greeting_due_{false};
  mutable std::mutex error_mutex_;
  std::string last_error_;
  std::atomic<bool> ready_{false};
  std::atomic<std::uint64_t> dropped_packets_{0};
  orvex::LogTimerBackoff buffer_full_log_;
  orvex::LogTimerBackoff resumed_log_;
  orvex::LogTimerBackoff too_large_log_;
  orvex::LogTimerBackoff rejection_log_;  // handshakes the library refused (10 s)
  // Callers whose DTLS handshake failed (10 s): one host calling in a loop
  // fails about a hundred a second, each counted.
  orvex::LogTimerBackoff dtls_rejection_log_;
  // Callers refused while the slot's peer answers (10 s): two receivers
  // calling one destination come back many times a second.
  orvex::LogTimerBackoff busy_rejection_log_;
  std::vector<std::shared_ptr<ListenState>> listen_states_;
  std::atomic<bool> stop_{false};
  std::thread reconnect_thread_;
  // Set by the constructor alone, when the host refused a thread.
  std::string start_refusal_;
  std::mutex wake_mutex_;
  std::condition_variable wake_cv_;
  bool wake_ = false;
};

namespace orvex::srt_transport {

// The SRT sender of an outgoing stream: one transport for all destinations,
// with the first destination's settings (differences are warned about). Empty
// without destinations or when those settings are invalid.
std::shared_ptr<SrtOutputTransport> CreateSrtOutputTransport(const std::vector<RemoteAddressConfig>& destinations,
                                                             const orvex::ArcRwLock<orvex::SystemConfig>& settings,
                                                             std::uint8_t dscp);

}  // namespace orvex::srt_transport
