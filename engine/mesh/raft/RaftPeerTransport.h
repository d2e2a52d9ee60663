#pragma once

// The Raft node's peer transport: a gRPC server on the Raft port and one
// channel per peer, mutual TLS when the node has a certificate, key and CA
// (peers must chain to the CA; no host name is checked), plaintext otherwise.
// Every request names its sender; the admission check hears that claim with
// what the connection proves (its source address and, over TLS, the core URIs
// of the client certificate) and decides whether the sender may be heard.
// Sends never block the caller.
//
// Consensus messages to a peer go in order on one long stream
// (CarryBatches), so that a round costs no call of its own and no message
// waits for another's answer: what the node sends while a write is in
// progress waits behind it, up to kCarryQueueMessages or kCarryQueueBytes
// (more are dropped; the library sends again what it misses), and goes
// together in the next write, up to kCarryBatchBytes. The receiver hands each
// write's messages to its node at once, in one hand-over. A stream
// whose write has waited longer than a call would have (a peer that stopped
// reading) is cancelled and the next message opens another. A peer without
// that method (a core of an earlier release) gets every message as a call of
// Deliver, as node messages are, and the stream is tried again every
// kStreamRetry; the server still takes such a core's own stream of single
// messages (Carry).
// The server holds at most kCarryStreamsPerAddress streams from one address
// and kCarryStreams in all; it checks every message's sender, and ends the
// stream on one it refuses or one of another kind.
//
// Lifetime: a channel's last reference is never dropped on a gRPC callback
// thread (destroying a channel shuts down the completion queue that thread
// is serving; the last one tears down gRPC's callback threads from one of
// themselves). The transport keeps every peer's channel until Shutdown,
// which cancels the calls in flight, waits for their callbacks and for the
// calls' own state to be destroyed (a call's context holds the channel too,
// and ends on the callback thread just after the callback), and only then
// releases the channels, on its caller's thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace grpc {
class Channel;
class ClientContext;
class Server;
}  // namespace grpc

class RaftPeerTransport {
 public:
  // Message kinds on the wire.
  static constexpr std::uint32_t kConsensusMessage = 1;
  static constexpr std::uint32_t kNodeMessage = 2;

  static constexpr std::size_t kCarryQueueMessages = 4096;
  static constexpr std::size_t kCarryQueueBytes = 32u << 20;
  // What one write of the stream carries at most, unless one message is larger.
  static constexpr std::size_t kCarryBatchBytes = 1u << 20;
  // The largest message the Raft port takes and a peer channel carries (the
  // library's default is 4 MiB): a log entry (up to RaftWorker::
  // kMaxEntryBytes) or several of them to a follower that lags, each of which
  // goes as one message.
  static constexpr int kMaxMessageBytes = 64 << 20;
  // A consensus message larger than that (a snapshot of a mesh state that
  // grew past it) goes on the stream in pieces of kPieceBytes, next to each
  // other, and is heard whole once its last piece came: otherwise a new
  // member, or a follower left behind the log, could never be sent the state
  // and never hear the rest of the log. Messages that fit one gRPC message
  // go whole, as a core of an earlier release takes them. The port holds at
  // most kPiecedBytes of messages whose pieces are still coming, from all its
  // streams together.
  static constexpr std::size_t kPieceBytes = 16u << 20;
  static constexpr std::size_t kPiecedBytes = std::size_t{1} << 30;
  // What the Raft port's connections hold at most, messages being received
  // included: a snapshot or a lagging follower's entries several times over.
  // Anyone who reaches a plaintext port can send messages that are judged
  // only once whole; past this gRPC resets the streams that hold most.
  static constexpr std::size_t kHeldBytes = 4 * static_cast<std::size_t>(kMaxMessageBytes);
  static constexpr int kCarryStreams = 128;
  static constexpr int kCarryStreamsPerAddress = 32;

  struct Tls {
    std::string cert_file;
    std::string key_file;
    std::string ca_file;
  };

  // What the connection of a request shows of its sender.
  struct Caller {
    // The source address, an IPv4 address of an IPv4-mapped IPv6 one in its
    // dotted form; empty when the peer text is not an IP endpoint.
    std::string address;
    // Whether the request came over mutual TLS, and the URI names of the
    // verified client certificate.
    bool tls = false;
    std::vector<std::string> uris;
    // The normalized serial of that certificate, empty without one.
    std::string certificate_serial;
  };

  // One consensus message heard: its sender's claim and its bytes.
  struct Consensus {
    std::uint64_t from = 0;
    std::string address;
    std::string body;
  };

  struct Handlers {
    // Whether a request of the kind claiming the server id may be heard.
    std::function<bool(std::uint64_t from, const Caller& caller, std::uint32_t kind)> admit;
    // A consensus message; called on a gRPC thread, must not block.
    std::function<void(std::uint64_t from, std::string address, std::string body)> consensus;
    // When set, hears instead the consensus messages that arrived together,
    // in order, in one call; on a gRPC thread, must not block.
    std::function<void(std::vector<Consensus> messages)> consensus_batch;
    // A node message; reply is called once, from any thread.
    std::function<void(std::uint64_t from, const Caller& caller, std::string body,
                       std::function<void(std::string)> reply)>
        node;
  };

  // The source address of a gRPC peer text (orvex::ParseRpcPeer), without a
  // zone: "ipv4:10.0.0.2:4000" and "ipv6:%5B::ffff:10.0.0.2%5D:4000" give
  // "10.0.0.2"; empty for a caller that is not on IP.
  static std::string SourceAddress(const std::string& peer);

  RaftPeerTransport(std::uint64_t self_id, std::string self_address, std::optional<Tls> tls, Handlers handlers);
  ~RaftPeerTransport();
  RaftPeerTransport(const RaftPeerTransport&) = delete;
  RaftPeerTransport& operator=(const RaftPeerTransport&) = delete;

  // Listens on the port of every address (IPv6 and IPv4 with dual_stack,
  // falling back to IPv4); false when the port cannot be bound.
  bool Listen(int port, bool dual_stack);
  void Shutdown();
  // How long a peer without the stream gets calls before the stream is tried
  // again; tests shorten it.
  void SetStreamRetry(std::chrono::milliseconds after);
  // Sends a message; reply (when given) gets the answer, or nothing when the
  // peer was not reached or refused it.
  void Send(std::uint64_t to, const std::string& address, std::uint32_t kind, std::string body,
            std::function<void(std::optional<std::string>)> reply);

 private:
  class Service;
  class ReadStream;
  template <class Message>
  class CarryReadReactor;
  class CarryWriteReactor;
  struct Peer;
  // The peer's channel, made on first use; none once shut down. Registers the
  // call's context as in flight in the same step, so that Shutdown sees it.
  std::shared_ptr<Peer> PeerFor(const std::string& address, grpc::ClientContext* call);
  std::shared_ptr<Peer> PeerLocked(const std::string& address);
  // A consensus message on the peer's stream; false when the peer takes only
  // calls. One larger than a gRPC message carries goes in pieces.
  bool Carry(std::uint64_t to, const std::string& address, std::string& body);
  void Finished(grpc::ClientContext* call);
  // A call's state was destroyed, on whatever thread let it go last.
  void CallEnded();
  bool CallsDoneLocked() const;

  const std::uint64_t self_id_;
  const std::string self_address_;
  const std::optional<Tls> tls_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  // The TLS files as read now, or the last set read whole when one of them
  // can't be read (never a set with an empty part).
  struct TlsMaterial;
  std::shared_ptr<const TlsMaterial> LoadTls();
  std::mutex tls_lock_;
  std::shared_ptr<const TlsMaterial> last_good_tls_;
  std::mutex peers_lock_;
  std::map<std::string, std::shared_ptr<Peer>> peers_;
  bool shut_down_ = false;
  std::chrono::milliseconds stream_retry_;
  // The contexts of the calls whose callbacks have not run yet.
  std::set<grpc::ClientContext*> in_flight_;
  // Calls whose state (and context) is not destroyed yet.
  std::size_t live_calls_ = 0;
  std::condition_variable calls_done_;
};
