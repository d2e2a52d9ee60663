#pragma once

// Watches one listening socket for peers whose handshake never completes: their
// requests arrive, our replies never reach them (a firewall on the way back, or
// replies leaving by the wrong interface of a multi-homed host). Such a listener
// otherwise looks merely idle. TCP listeners sample the kernel's table of
// half-open connections; the SRT listener feeds its handshake counters. A
// TCP peer is sighted by its address, not by each half-open entry: the kernel
// gives an unanswered entry up after its SYN-ACK retries, a flood's entries
// come and go from new source ports, and a loaded accept loop samples seconds
// apart, so a peer stays sighted until samples have missed it for more than
// 6 s. A stalled peer is explained with the return-route check, logged at most once a
// minute per peer and reported in the stream's live status.
//
// All members are guarded by one mutex; the samplers do their work at most once
// a second, so accept loops may call them on every pass.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ConnectionLiveStatus.h"
#include "config/IpAddr.h"

namespace orvex {

// One sample of an SRT listener's handshake counters.
struct SrtHandshakeCounts {
  std::int64_t inductions = 0;
  std::int64_t conclusions = 0;  // with a valid cookie
  std::int64_t accepted = 0;
  std::string peer;  // sender of the latest induction request; empty when unknown
};

// A half-open TCP peer: address text and port.
using TcpPeer = std::pair<std::string, std::uint16_t>;

// Peers whose TCP handshake towards local_address:port is half-open (SYN
// received and answered, the answer never acknowledged). A specific unicast
// IPv4 address is looked for in /proc/net/tcp. A listener on every address (an
// empty text, 0.0.0.0 or ::), as the stream listeners of the port registry are,
// counts every half-open entry towards the port in /proc/net/tcp and
// /proc/net/tcp6 (where IPv4 peers of a dual-stack listener appear mapped, and
// are named by their IPv4 address). Any other address is not looked for.
std::vector<TcpPeer> tcpHalfOpenPeers(const std::string& local_address, unsigned short port);

// The half-open peers (state SYN_RECV) in the text of /proc/net/tcp or
// /proc/net/tcp6 towards the port and the local address; no local address
// means any.
std::vector<TcpPeer> ParseTcpHalfOpen(std::string_view table, const std::optional<IpAddr>& local, unsigned short port);

class HandshakeWatch {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using HalfOpenSource = std::function<std::vector<TcpPeer>(const std::string&, unsigned short)>;

  struct Diagnosis {
    std::chrono::steady_clock::time_point made_at{};
    bool return_route_problem = false;
    std::string text;
  };

  // Tests inject the clock and the half-open table; the defaults are the steady
  // clock and tcpHalfOpenPeers.
  explicit HandshakeWatch(Clock clock = {}, HalfOpenSource half_open = {});

  void Reset(std::string label, std::string local_address, unsigned short port, bool pinned);
  void ObserveTcp();
  void ObserveSrt(const SrtHandshakeCounts& counts);
  void PeerConnected();

  bool HandshakeIncomplete() const;
  bool ReturnRouteProblem() const;
  std::string Problem() const;
  void AddTo(ConnectionLiveStatus& status) const;
  // The peers whose explanation is kept: those flagged within the last minute.
  std::size_t DiagnosesKept() const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  bool Due(TimePoint now);
  void Flag(const std::string& peer, const std::string& evidence, TimePoint now);
  void ClearProblem();

  Clock clock_;
  HalfOpenSource half_open_;
  mutable std::mutex mutex_;
  std::string label_;
  std::string local_address_;
  unsigned short port_ = 0;
  bool pinned_ = false;
  std::optional<TimePoint> last_sample_;
  bool incomplete_ = false;
  bool return_route_problem_ = false;
  std::string problem_;
  std::map<std::string, Diagnosis> diagnoses_;
  std::optional<SrtHandshakeCounts> previous_srt_;
  bool srt_stall_ = false;
  TimePoint srt_stall_start_{};
  TimePoint srt_last_growth_{};
  std::int64_t srt_baseline_ = 0;
  // A half-open peer's address: when it was first and last found half-open.
  struct Sighting {
    TimePoint first;
    TimePoint last;
  };
  std::map<std::string, Sighting> half_open_sightings_;
  std::optional<TimePoint> last_half_open_seen_;
};

}  // namespace orvex
