#pragma once

// The engine program running on a data folder of its own, for tests that
// drive it over gRPC as a client would. The settings file names a free
// rpc_port, free-running PTP and whatever the test adds; the local socket
// (no credentials needed) serves the calls. A thread reads the engine's
// output all the time, so its pipes never fill; the log can be waited on.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/TempFolder.h"

#ifndef ORVEX_ENGINE_PATH
#error "RunningEngine needs the engine program (NEEDS_ENGINE)"
#endif

namespace orvex::testing {

class RunningEngine {
 public:
  // extra_ini is appended to the [system_config] section; with a network
  // namespace's name the engine runs inside it (through "ip netns exec").
  // launcher, when given, is a program with its arguments that starts the
  // engine (such as setpriv dropping a capability). rpc_port 0 is a free port.
  // prepare, when given, runs once the settings file is written and before
  // the first launch (to mount something over the data folder, say); a
  // launcher it returns replaces the given one.
  using Prepare = std::function<std::vector<std::string>(const TempFolder& data)>;
  explicit RunningEngine(const std::string& extra_ini = "", const std::string& network_namespace = "",
                         const std::vector<std::string>& launcher = {}, int rpc_port = 0,
                         const Prepare& prepare = {})
      : network_namespace_(network_namespace), launcher_(launcher), port_(rpc_port != 0 ? rpc_port : FreePort()) {
    {
      std::ofstream ini(data_.file("audio_mixing_engine.ini"));
      ini << "[system_config]\nrpc_port = " << port_ << "\nignore_master_clock = true\n" << extra_ini;
    }
    if (prepare) {
      if (auto replaced = prepare(data_); !replaced.empty()) launcher_ = std::move(replaced);
    }
    Launch();
  }
  ~RunningEngine() { Stop(); }

  // A new engine process on the same data folder and port, after Stop or Kill;
  // its log starts empty.
  void Restart() {
    if (process_) Stop();
    Launch();
  }
  RunningEngine(const RunningEngine&) = delete;
  RunningEngine& operator=(const RunningEngine&) = delete;

  // True once the audio system has started (PTP is free-running, so at once).
  bool WaitAudioStarted(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return WaitForLog("Aes67 worker started after ptp sync", limit);
  }
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Log().find(text) != std::string::npos;
  }
  std::string Log() {
    std::lock_guard hold(mutex_);
    return process_ ? process_->err() : final_log_;
  }
  // How often the text is in the log so far.
  std::size_t CountInLog(const std::string& text) {
    const std::string log = Log();
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
    return count;
  }
  // A channel to the local socket, waiting for it to be served.
  std::shared_ptr<grpc::Channel> Channel(const grpc::ChannelArguments& arguments = {}) {
    auto channel = grpc::CreateCustomChannel("unix:" + data_.file("grpc.sock"), grpc::InsecureChannelCredentials(),
                                             arguments);
    channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return channel;
  }
  // SIGTERM, then the exit code (nothing when it did not end in time).
  std::optional<int> Stop() {
    if (!process_) return exit_code_;
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    process_->Signal(SIGTERM);
    exit_code_ = process_->Wait(std::chrono::seconds(30));
    final_log_ = process_->err();
    process_.reset();
    return exit_code_;
  }
  // Waits for the engine to end by itself (an exit for an update or a
  // restart); its exit code, nothing when it did not end in time.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit) {
    if (!process_) return exit_code_;
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    exit_code_ = process_->Wait(limit);
    final_log_ = process_->err();
    process_.reset();
    return exit_code_;
  }
  // SIGKILL, as a crash ends the engine; waits until it is gone.
  void Kill() {
    if (!process_) return;
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    process_->Signal(SIGKILL);
    exit_code_ = process_->Wait(std::chrono::seconds(30));
    final_log_ = process_->err();
    process_.reset();
  }
  // The whole log once stopped.
  const std::string& FinalLog() const { return final_log_; }
  const TempFolder& data() const { return data_; }
  // The engine's process id (0 when not running); started directly, not through a launcher.
  pid_t pid() const { return process_ ? process_->pid() : 0; }
  int port() const { return port_; }

 private:
  void Launch() {
    stop_.store(false);
    std::vector<std::string> args{"--data-dir", data_.path().string(), "--no-startup-delay"};
    if (!launcher_.empty()) {
      args.insert(args.begin(), ORVEX_ENGINE_PATH);
      args.insert(args.begin(), launcher_.begin() + 1, launcher_.end());
      process_ = std::make_unique<ChildProcess>(launcher_.front(), args);
    } else if (network_namespace_.empty()) {
      process_ = std::make_unique<ChildProcess>(ORVEX_ENGINE_PATH, args);
    } else {
      args.insert(args.begin(), {"netns", "exec", network_namespace_, ORVEX_ENGINE_PATH});
      process_ = std::make_unique<ChildProcess>("/usr/sbin/ip", args);
    }
    // The reader waits for output without the lock and holds it only to take
    // what came, so a test reading the log never waits behind it.
    reader_ = std::thread([this] {
      while (!stop_.load()) {
        process_->WaitReadable(std::chrono::milliseconds(5));
        std::lock_guard hold(mutex_);
        process_->ReadAvailable();
      }
    });
  }

  std::string network_namespace_;
  std::vector<std::string> launcher_;
  TempFolder data_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::optional<int> exit_code_;
  std::string final_log_;
};

// A deadline for one unary call of a test.
inline void CallDeadline(grpc::ClientContext& context, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  context.set_deadline(std::chrono::system_clock::now() + limit);
}

}  // namespace orvex::testing
