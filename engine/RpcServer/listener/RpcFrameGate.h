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
// What the library writes is looked at first and taken out of its socket
// after it went on, a few answers at a time: each taking wakes the library's
// poller (its socket has room again), which then neither delays the answer
// nor comes once per answer. WINDOW_UPDATE frames a client sends alone wait at the
// gate, with what follows them, while the library still has half of each
// window they open: a client reading a stream of small answers sends them
// after each, and told one by one they woke the library for each.
//
// The engine's end of each pair is bound to a name recorded with the
// client's address (RpcPeerNames), so handlers asking for a call's peer see
// the client's address. A connection that ends is closed on the client's
// side at once; its socket stays open (shut down) until the library has
// closed its end, so the connection table counts the connection, and lends
// its address slot, until the library is done with it.
//
// A gate with a TLS context reads the TLS of its connections itself: the
// handshake runs in the gate's loop (without blocking it, and closed when it
// is not done within the handshake time), and only then is the library's
// end handed over (Handover), with the verified client certificate recorded
// for the name and an identity slot holding the caller's address and
// certificate for the credential check; the library sees the plain bytes,
// through the same bound.
//
// The frames of both ways are accounted per connection (RpcStreamLedger): a
// client that resets its calls before their answers faster than its budget
// allows, or sends PING or SETTINGS frames past theirs, is told GOAWAY
// (ENHANCE_YOUR_CALM) between two of the library's frames and closed. A
// connection whose answers wait for it to read them (its windows spent, or
// its socket full) is closed once it waited the unread time, or, when more
// calls' answers wait so over all connections than their bound, the one that
// waited longest is closed at once.
//
// The library learns of a call only once the gate lets it in: a few calls at
// a time may be young (let in lately, their answers not ended); one past
// them is held at the gate, with what its connection sent after it, until
// one ends or ages, or the connection whose young calls' answers waited
// unread longest is closed for it. So the answers the library builds and
// holds for clients that never read them are bounded by those few calls.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "RpcServer/listener/RpcStreamLedger.h"
#include "auth/GrpcAuthCredentials.h"

class RpcTlsContext;
typedef struct ssl_st SSL;

class RpcFrameGate {
 public:
  struct Limits {
    // The most an unfinished header block may reach.
    std::size_t header_block = 16 * 1024;
    // The most read at once, and held, per direction of a connection.
    std::size_t chunk = 32 * 1024;
    // The most all connections together hold.
    std::size_t buffered = 16 * 1024 * 1024;
    // Threads, each serving a share of the connections; no more than the
    // processors the engine may run on.
    int loops = 2;
    // How long a TLS connection has for its handshake (waiting its turn
    // included), and how many handshakes of one client address are under
    // way at once.
    std::chrono::milliseconds handshake = std::chrono::seconds(10);
    std::size_t handshakes_per_address = 4;
    // What a connection may spend of the library's work without calls.
    RpcStreamLedger::Budgets streams;
    // How long a connection's answers may wait for it to read them, and how
    // many calls' answers may wait so over all connections (the library holds
    // each whole): past that, the connection waiting longest is closed.
    std::chrono::milliseconds unread = std::chrono::seconds(10);
    std::size_t unread_answers = 32;
    // Calls the library may be working on at once over all connections
    // (opened, their answers not ended) in their first call_age, or for
    // longer while their answers wait unread: a call past them waits at the
    // gate, with what its connection sent after it, until one ends or ages,
    // or the connection whose answers waited unread longest (past call_age)
    // is closed for it; the library builds no answer the gate has not let in.
    // Connections whose answers were read go first.
    std::size_t young_calls = 8;
    std::chrono::milliseconds call_age = std::chrono::seconds(1);
  };

  // Hands the library's end of a connection whose TLS handshake is done to
  // the library, through the acceptor of its identity slot.
  using Handover = std::function<void(int fd, std::size_t slot)>;

  RpcFrameGate(std::string name, Limits limits);
  // A gate that reads its connections' TLS; identity_slots: at least as
  // many as connections may be open at once.
  RpcFrameGate(std::string name, Limits limits, std::shared_ptr<RpcTlsContext> tls, std::size_t identity_slots,
               Handover handover);
  ~RpcFrameGate();
  RpcFrameGate(const RpcFrameGate&) = delete;
  RpcFrameGate& operator=(const RpcFrameGate&) = delete;

  // Takes the client's connected socket, its address as the library writes
  // a peer, and as the credential check counts it; the socket the library is
  // to serve, or -1 (the client's socket closed: no descriptors or memory for
  // the pair). A TLS gate answers 0 and hands the socket over once the
  // handshake is done.
  int Open(int client_fd, const std::string& peer, const std::string& address = {});
  // The caller held by an identity slot of a TLS gate (empty when free).
  orvex::PeerIdentity Identity(std::size_t slot) const;
  std::size_t identity_slots() const { return identities_.size(); }
  bool tls() const { return tls_ != nullptr; }
  // Closes every connection and stops the threads.
  void Stop();

  // Why the gate closes a connection itself.
  enum class Closing { kHeaderBlock, kResets, kPings, kStreams, kUnreadLong, kUnreadMost, kUnreadCalls, kCount };

  // Connections open (ending ones included), and those closed so far for
  // their header block.
  std::size_t open() const { return open_.load(); }
  std::size_t closed_for_header_block() const { return closed_for_block_.load(); }
  const Limits& limits() const { return limits_; }

 private:
  class Loop;
  friend class Loop;
  class Handshakes;
  friend class Handshakes;

  // Relays a connection whose TLS handshake is done, on one of the loops.
  void Relay(int client_fd, int relay_fd, std::string name, SSL* session, int slot);

  void NoteClosed(Closing why);
  // Queues a connection for the hand-over thread: the library's code runs
  // there, never on a loop that relays its connections. The library takes a
  // while over each new connection, so the queued ones are handed over in
  // turns over their client addresses, one at a time: a newcomer waits for
  // one of each other address, not for every connection a host opening
  // connection after connection has queued.
  void QueueHandover(int fd, std::size_t slot, const std::string& address);
  void RunHandovers();
  // Takes the connection of the identity slot out of the hand-over queue and
  // closes the library's end; false when it is not queued (handed over, or
  // not queued yet). The slot names one connection while that holds it.
  bool WithdrawHandover(std::size_t slot);
  // An identity slot for a connection whose handshake is done, or -1.
  int TakeIdentity(const std::string& address, const orvex::PeerCertificate& certificate);
  void FreeIdentity(int slot);
  // Hands freed memory back once connections have closed, at most once a
  // second, a few times over: the library frees a closed connection's calls
  // over the next moments, after the first trim.
  void Trim();
  void Report(bool now);
  std::string ClosingText(Closing why) const;

  const std::string name_;
  const Limits limits_;
  const std::shared_ptr<RpcTlsContext> tls_;
  const Handover handover_;
  struct IdentitySlot {
    bool used = false;
    orvex::PeerIdentity identity;
  };
  mutable std::mutex identity_mutex_;
  std::vector<IdentitySlot> identities_;  // under identity_mutex_
  std::size_t next_identity_ = 0;         // under identity_mutex_
  std::mutex handover_mutex_;
  std::condition_variable handover_wake_;
  // The connections waiting to be handed over, by client address, and the
  // addresses with some waiting, in the order of their turns.
  struct QueuedHandover {
    int fd = -1;
    std::size_t slot = 0;
  };
  std::unordered_map<std::string, std::deque<QueuedHandover>> handovers_;  // under handover_mutex_
  std::deque<std::string> handover_turns_;                                 // under handover_mutex_
  bool handovers_stopping_ = false;                                        // under handover_mutex_
  std::thread handover_thread_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::unique_ptr<Handshakes> handshakes_;
  std::atomic<std::size_t> next_loop_{0};
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> closed_for_block_{0};
  // Calls whose answers wait for their connection to read, over all loops.
  std::atomic<std::size_t> waiting_answers_{0};
  // Closings not logged yet, by reason, and in all.
  std::atomic<std::size_t> unreported_by_[static_cast<std::size_t>(Closing::kCount)] = {};
  std::atomic<std::size_t> unreported_{0};
  // Trims still to do since the last connection closed.
  std::atomic<int> trims_due_{0};
  std::atomic<std::chrono::steady_clock::rep> last_trim_{0};
  std::mutex report_mutex_;
  // Under report_mutex_, by reason.
  std::chrono::steady_clock::time_point last_report_[static_cast<std::size_t>(Closing::kCount)] = {};
};
