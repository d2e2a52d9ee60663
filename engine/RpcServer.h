#pragma once

// The engine's gRPC side. Start hands the engine's shared objects to one
// dedicated thread, the RPC thread, and returns at once. That thread builds
// every gRPC service, switches on the library's health and reflection
// services, starts the RpcListener on rpc_port and the local socket, runs the
// work of the start mode, blocks until the listener is shut down, and then
// destroys what it built in reverse order. Stop waits until the listener has
// started (or failed to), shuts it down with a 2-second deadline and joins
// the thread. A port that cannot be bound is tried again every few seconds
// until it can or the server is stopped.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "config/EngineConfigs.h"

class AES67Worker;
class GrpcLogger;
class RpcListener;

// The engine's objects that the services act on, shared with the RPC thread.
// Each manager the engine creates for services has its member here; a member
// left empty (tests of the server alone) means its services are not built.
struct RpcEngineParts {
  std::shared_ptr<AES67Worker> audio;
};

class RpcServer {
 public:
  // How often a port that could not be bound is tried again.
  static constexpr std::chrono::milliseconds kBindRetryInterval{3000};

  explicit RpcServer(orvex::EngineConfigs settings);
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Called once; port is the rpc_port setting.
  void Start(std::shared_ptr<GrpcLogger> log_sink, int port, RpcEngineParts parts = {});
  // Returns at once when no thread runs; a second call does nothing.
  void Stop();
  // Before Start.
  void SetBindRetryInterval(std::chrono::milliseconds interval) { bind_retry_interval_ = interval; }

 private:
  void start_thread_(int port);

  orvex::EngineConfigs settings_;
  std::shared_ptr<GrpcLogger> log_sink_;
  RpcEngineParts parts_;
  std::promise<std::shared_ptr<RpcListener>> listener_promise_;
  std::shared_future<std::shared_ptr<RpcListener>> listener_future_;
  std::thread thread_;
  std::chrono::milliseconds bind_retry_interval_ = kBindRetryInterval;
};
