#pragma once

// RpcAcceptLoop: the accepting of one gRPC listening socket, done by the
// engine instead of the gRPC library, which stops a port for good after an
// accept error such as running out of descriptors. A thread of its own waits
// on the socket, accepts, asks the connection table (TCP ports only) whether
// the connection may be served, hands an admitted one to its gRPC server
// through the server's external connection acceptor and closes a refused one
// at once. Out of descriptors, a spare descriptor makes room to accept and
// close the waiting connection, so its client sees a refusal and the loop
// goes on; without one it pauses briefly. Refusals, and connections closed
// to make room (the table's give-way), are logged as a sum every few seconds,
// never a line each. A TCP port has one acceptor per address
// slot of the table and one more for connections beyond the slots: each
// connection goes to the acceptor of the slot its address holds.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace grpc::experimental {
class ExternalConnectionAcceptor;
}

#include "RpcServer/listener/RpcConnectionTable.h"

class RpcFrameGate;

class RpcAcceptLoop {
 public:
  using Acceptor = grpc::experimental::ExternalConnectionAcceptor;

  // A listening TCP socket on "host:port" or "[host]:port" ("[::]" takes
  // IPv4 too); -1 with errno set when it cannot be opened or bound.
  static int ListenTcp(const std::string& address);
  // A listening socket bound at path; -1 with errno set on failure.
  static int ListenUnix(const std::string& path);

  // Takes the listening descriptor; table null serves every connection
  // through the first acceptor. With a table, acceptor i serves the
  // connections of address slot i and the last one those beyond the slots.
  // With a gate, each admitted connection is relayed through it, and the
  // acceptor is handed the gate's end instead of the client's socket.
  RpcAcceptLoop(std::string name, int listen_fd, std::vector<std::unique_ptr<Acceptor>> acceptors,
                RpcConnectionTable* table, RpcFrameGate* gate = nullptr);

  // The peer of a connection as the gRPC library writes it
  // ("ipv4:192.0.2.7:40112", "ipv6:%5B2001:db8::1%5D:40112").
  static std::string PeerUri(const sockaddr_storage& peer);
  ~RpcAcceptLoop();
  RpcAcceptLoop(const RpcAcceptLoop&) = delete;
  RpcAcceptLoop& operator=(const RpcAcceptLoop&) = delete;

  // Stops accepting and closes the listening socket; served connections stay.
  void Stop();

 private:
  void Run();
  void AcceptReady();
  static bool HungUp(int fd);
  void OutOfDescriptors(int error);
  void NoteRefused(RpcConnectionTable::Verdict verdict);
  void ReportRefused(bool now);

  std::string name_;
  int listen_fd_;
  int wake_fd_;
  int spare_fd_;
  std::vector<std::unique_ptr<Acceptor>> acceptors_;
  RpcConnectionTable* table_;
  RpcFrameGate* gate_;
  std::atomic<bool> stopping_{false};
  // Refusals since the last report, by reason, and connections that gave
  // way to newer ones; the accept thread's alone.
  std::size_t gave_way_ = 0;
  std::size_t refused_address_ = 0;
  std::size_t refused_total_ = 0;
  std::size_t refused_descriptors_ = 0;
  std::chrono::steady_clock::time_point last_report_{};
  std::thread thread_;
};
