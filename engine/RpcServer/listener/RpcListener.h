#pragma once

// RpcListener owns the running gRPC servers of the engine: the TCP server on
// rpc_port (TLS when the configured certificate and key can be read, else
// insecure), an optional second server on the local socket "grpc.sock", and,
// during a live port move, a second TCP server on the new port. Every server
// carries the same services, the same three interceptor factories and
// credentials whose auth metadata processor identifies each caller.
//
// The engine accepts on every socket itself (RpcAcceptLoop), so an accept
// error never ends a port, and TCP connections are capped per address and in
// total (RpcConnectionTable); a connection that sends no HTTP/2 preface or no
// call for a while is closed by the library. A port's connections pass
// through the engine's relay (RpcFrameGate), which closes one whose
// unfinished header block passes its bound and bounds what it holds; on a
// TLS port the relay reads the TLS itself (RpcTlsContext) and hands the
// library the plain bytes, with each connection's address and verified
// client certificate for the access checks.
//
// A port move has two phases: Prepare opens and checks the new port while the
// old one keeps serving; Commit makes it current and closes the old port after
// a grace time on the retire thread, or Abort closes the new one there. The
// move stays in progress (Prepare answers code 3) until the port it leaves is
// closed; JoinRetire waits for that.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "RpcServer/listener/RpcConnectionTable.h"
#include "RpcServer/listener/RpcFrameGate.h"
#include "logging/WiringReport.h"

class RpcAcceptLoop;

namespace grpc {
class Channel;
class Server;
class ServerBuilder;
class Service;
namespace experimental {
class ExternalConnectionAcceptor;
class ServerInterceptorFactoryInterface;
}
}  // namespace grpc

// The files the listener reads at every build (in the engine: the paths of
// the certificate store's core slot).
struct RpcListenerSettings {
  std::string certificate_file;
  std::string private_key_file;
  std::string ca_cert_file;
};

class RpcListener {
 public:
  using InterceptorFactoryMaker =
      std::function<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>()>;

  struct Options {
    std::function<RpcListenerSettings()> settings;
    // The engine's safe-mode reason, empty outside safe mode.
    std::string safe_mode_reason;
    // How often the certificate files and the client roots are re-read.
    unsigned certificate_refresh_seconds = 2;
    // The listen address of a TCP port (in the engine the address-family
    // policy's ListenAddress: "[::]:port" with IPv6, else "0.0.0.0:port");
    // "0.0.0.0:port" when empty.
    std::function<std::string(int port)> listen_address;
    // Why a TCP port cannot listen where listen_address says now (the
    // interface its address names is not there); empty, or unset, when it
    // can. A port refused so is not built, and a retry asks again.
    std::function<std::string()> listen_refusal;
    // The first and third interceptor slots: configuration-change marking and
    // secret redaction; each server gets a new factory from each maker.
    InterceptorFactoryMaker config_change_interceptor;
    InterceptorFactoryMaker secret_redaction_interceptor;
    // Told each TLS state and the files it was built with on registration
    // (the certificate store).
    std::function<void(bool tls, const std::string& certificate_file, const std::string& private_key_file,
                       const std::string& ca_cert_file)>
        on_register;
    // The caps on the TCP ports' connections (the local socket has none).
    RpcConnectionTable::Caps connection_caps;
    // The bounds of a TCP port's relay (plain and TLS).
    RpcFrameGate::Limits frame_gate;
    // The members the running engine leaves empty (the start-up's wiring
    // check): it needs them all. Tests may leave them: the listener then
    // runs insecure on "0.0.0.0:port", without the two interceptors.
    std::vector<std::string> Unset() const {
      return orvex::WiringReport::Unset({{"settings", bool(settings)},
                                         {"listen_address", bool(listen_address)},
                                         {"config_change_interceptor", bool(config_change_interceptor)},
                                         {"secret_redaction_interceptor", bool(secret_redaction_interceptor)},
                                         {"on_register", bool(on_register)}});
    }
  };

  struct Outcome {
    int code = 0;  // 0 done, 1 invalid, 2 port in use, 3 change in progress, 4 failed
    std::string message;
  };

  RpcListener(std::vector<grpc::Service*> services, Options options);

  ~RpcListener();

  RpcListener(const RpcListener&) = delete;
  RpcListener& operator=(const RpcListener&) = delete;

  // Opens the local socket (on the first call only: a later Start, after
  // the port failed, keeps it) and then the TCP port. A port that cannot be
  // bound leaves the local socket serving. Code 4 once Shutdown was called
  // (a start racing a shutdown stops again). Code 0 without a new server once
  // a TCP server runs: a port change (Prepare, Commit) made while the port
  // could not be bound has taken the place of the start being retried.
  Outcome Start(int port, const std::string& local_socket_path);
  // What the library's health service (grpc.health.v1.Health) answers on
  // every server, the running ones and those opened later: NOT_SERVING
  // while a hold is taken (true takes one, false lets one go), SERVING once
  // none is. The engine holds it before Start while it still has its stored
  // configuration to restore, while a take-over restores a core (the
  // two may overlap), and from the start of its stop on, for good.
  void HoldServing(bool hold);
  // Waits until Shutdown is called or the time is up; true when shut down.
  bool WaitForShutdown(std::chrono::milliseconds timeout);
  bool Tls() const;
  // A channel into the running TCP server (the local socket's while the
  // port is not bound) that bypasses its port and its credentials; null when
  // none runs or the listener is shut down.
  std::shared_ptr<grpc::Channel> InProcessChannel() const;
  Outcome Prepare(int new_port);
  void Commit(std::function<void(int old_port, int new_port)> completion, int grace_ms);
  void Abort();
  void Shutdown(std::chrono::system_clock::time_point deadline);
  void Wait();
  void JoinRetire();
  int port() const { return port_.load(); }

  // Whether a connection to host:port becomes ready within the time-out.
  static bool Reachable(int port, bool tls, int timeout_ms, std::string& error,
                        const std::string& host = "127.0.0.1");
  // The host by which this machine reaches a server listening at
  // listen_address ("host:port"): loopback when it listens on every address,
  // else the address it listens on.
  static std::string LocalHostOf(const std::string& listen_address);
  // The address a server at listen_address ("host:port", an IPv6 host in
  // brackets) binds, as the port probe takes it: "::" for "[::]:port", which
  // is bound for IPv4 and IPv6 alike.
  static std::string BindHostOf(const std::string& listen_address);

 private:
  struct Built {
    // A TLS port's acceptors, one per identity slot of its gate, which
    // hands its connections over; they outlive the gate's threads.
    std::vector<std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor>> tls_acceptors;
    // The port's relay; declared before the server, so it goes after the
    // server, whose connections it carries until then.
    std::unique_ptr<RpcFrameGate> gate;
    std::unique_ptr<grpc::Server> server;
    // Declared after the server, so it stops accepting before the server goes.
    std::unique_ptr<RpcAcceptLoop> accept;
    int32_t port = 0;
    // The listening socket's descriptor, as the acceptors are told it.
    int listen_fd = -1;
    bool tls = false;
    std::string certificate_file;
    std::string private_key_file;
    std::string ca_cert_file;
    std::string client_roots_file;
    // Why the CA verifies no client certificate; empty when it can be read.
    std::string ca_refusal;
  };

  // The address a TCP server on port listens on.
  std::string ListenAddress(int port) const;
  Outcome Build(int port, std::unique_ptr<Built>& out);
  void ConfigureBuilder(grpc::ServerBuilder& builder);
  void Register(const Built& built);
  static void StopNow(Built& built);
  // The health status of one server of the listener's (under mutex_).
  void ApplyServingLocked(const Built& built) const;
  static void StopAccepting(Built& built);
  std::unique_ptr<Built> StartLocalSocket(const std::string& path);

  std::vector<grpc::Service*> services_;
  Options options_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Before the servers: their credential checks ask it for the address of
  // each address slot, until the last server is gone.
  RpcConnectionTable connections_;
  std::unique_ptr<Built> current_;
  std::unique_ptr<Built> pending_;
  std::unique_ptr<Built> local_;
  std::thread retire_;
  std::atomic<int32_t> port_{0};
  bool changing_ = false;
  bool shut_down_ = false;
  // Shutdown is done with the servers it took: only then may Wait destroy them.
  bool servers_shut_ = false;
  // The local socket was opened, or tried, by a Start.
  bool local_tried_ = false;
  // The TCP port the last Start was asked for (0 before the first): while it
  // is not bound, the port a change moves away from.
  int wanted_port_ = 0;
  // The holds taken on the health service (HoldServing): SERVING at none.
  int serving_holds_ = 0;
};
