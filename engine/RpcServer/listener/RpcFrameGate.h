#pragma once

// RpcFrameGate: the engine between a plain TCP port's connections and the
// gRPC library. Each admitted connection gets a local socket pair: the
// library serves one end as if it were the connection, and a few threads of
// the gate (each an epoll loop over its share of the connections) copy the
// bytes between the client's socket and the other end, reading the frame
// headers of what the client sends (RpcHeaderBlockBound). A connection whose
// unfinished header block passes the limit is closed at once, before the
// library holds more of it than the limit.
//
// What the gate itself holds is bounded by construction: each direction of
// a connection holds at most one chunk that its reader has not taken yet,
// and while it does, the gate reads no more from that side (a client whose
// calls the library is not taking is not read, and the library is not read
// for a client that does not take its answers); and a loop whose connections
// hold its share of the total reads from no connection until they are
// taken. DATA frames pass without being looked at beyond their headers.
//
// The engine's end of each pair is bound to a name recorded with the
// client's address (RpcPeerNames), so handlers asking for a call's peer see
// the client's address. A connection that ends is closed on the client's
// side at once; its socket stays open (shut down) until the library has
// closed its end, so the connection table counts the connection, and lends
// its address slot, until the library is done with it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RpcFrameGate {
 public:
  struct Limits {
    // The most an unfinished header block may reach.
    std::size_t header_block = 16 * 1024;
    // The most read at once, and held, per direction of a connection.
    std::size_t chunk = 32 * 1024;
    // The most all connections together hold.
    std::size_t buffered = 16 * 1024 * 1024;
    // Threads, each serving a share of the connections.
    int loops = 2;
  };

  RpcFrameGate(std::string name, Limits limits);
  ~RpcFrameGate();
  RpcFrameGate(const RpcFrameGate&) = delete;
  RpcFrameGate& operator=(const RpcFrameGate&) = delete;

  // Takes the client's connected socket, and its address as the library
  // writes a peer; the socket the library is to serve, or -1 (the client's
  // socket closed: no descriptors or memory for the pair).
  int Open(int client_fd, const std::string& peer);
  // Closes every connection and stops the threads.
  void Stop();

  // Connections open (ending ones included), and those closed so far for
  // their header block.
  std::size_t open() const { return open_.load(); }
  std::size_t closed_for_header_block() const { return closed_for_block_.load(); }
  const Limits& limits() const { return limits_; }

 private:
  class Loop;
  friend class Loop;

  void NoteClosedForBlock();
  // Hands freed memory back once connections have closed, at most once a second.
  void Trim();
  void Report(bool now);

  const std::string name_;
  const Limits limits_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_loop_{0};
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> closed_for_block_{0};
  std::atomic<std::size_t> unreported_{0};
  std::atomic<std::size_t> closed_since_trim_{0};
  std::atomic<std::chrono::steady_clock::rep> last_trim_{0};
  std::mutex report_mutex_;
  std::chrono::steady_clock::time_point last_report_{};  // under report_mutex_
};
