#pragma once

// A listening SRT socket with an epoll that its owner's accept thread waits on,
// feeding the stalled-handshake diagnosis of its HandshakeWatch.
//
// The library offers no per-listener handshake counters, so they are gathered
// here. The induction requests that reach the listening port are counted by
// the SrtInductionTap; the watch thus flags a caller whose inductions are
// answered but never concluded (our replies lost on the way back). The rest
// is counted through the library's listen callback: every conclusion that
// passed the cookie check creates a pending socket; it becomes an accepted
// connection when srt_accept hands it over, or a rejected handshake when the
// library drops it first (wrong or missing passphrase, stream id, packet
// filter, version). The reason of a listener-side rejection is not available;
// the caller gets it.
//
// Open, Accept, ObserveHandshakes and TakeRejections run on one thread at a
// time (the owner's accept thread); the owner joins that thread before Close.

#include <sys/socket.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "common/ConnectionLiveStatus.h"
#include "net/HandshakeWatch.h"
#include "net/SrtOptions.h"

namespace orvex::srt_transport {

class SrtListener {
 public:
  // What the listen callback has counted since the socket opened.
  struct HandshakeTally {
    std::int64_t conclusions = 0;
    std::int64_t accepted = 0;
    std::int64_t rejected = 0;
    std::string last_conclusion_peer;
    std::string last_rejected_peer;
  };
  // Rejections found since the previous TakeRejections.
  struct Rejections {
    std::int64_t count = 0;
    std::string last_peer;
  };

  SrtListener() = default;
  ~SrtListener();
  SrtListener(const SrtListener&) = delete;
  SrtListener& operator=(const SrtListener&) = delete;

  // An empty address listens on the wildcard of the listen family.
  bool Open(const std::string& address, int port, int backlog, const SrtOptions& options, std::string& error);
  // 0 a caller was accepted (socket and peer filled), 1 nothing yet, 2 the listener failed.
  int Accept(int timeout_ms, int& socket, sockaddr_storage& peer, std::string& error);
  // The same with an IPv4 peer (zeroed unless the peer is IPv4).
  int Accept(int timeout_ms, int& socket, sockaddr_in& peer, std::string& error);
  void Close();
  void ObserveHandshakes();
  Rejections TakeRejections();
  HandshakeTally Handshakes() const;

  bool IsOpen() const { return socket_ != -1; }
  orvex::ConnectionError bind_error() const { return bind_error_; }
  const orvex::HandshakeWatch& watch() const { return watch_; }

 private:
  orvex::HandshakeWatch watch_;
  int socket_ = -1;
  orvex::ConnectionError bind_error_ = orvex::ConnectionError::SocketError;
  int epoll_ = -1;
  // The listen callback's record of this socket (see SrtListener.cpp); 0 when none.
  std::uint64_t tally_token_ = 0;
  std::int64_t rejections_taken_ = 0;
  // The local port whose inductions the tap counts; 0 when none.
  std::uint16_t tapped_port_ = 0;
};

}  // namespace orvex::srt_transport
