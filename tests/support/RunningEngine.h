#pragma once

// The engine program running on a data folder of its own, for tests that
// drive it over gRPC as a client would, started as its users start it: in
// its data folder as its working folder (the system service, the container
// and the launcher all start it there). The settings file names a free
// rpc_port, free-running PTP and whatever the test adds (and, in the host's
// namespace, free ports for the engine's other listeners: EngineListeners.h);
// the local socket (no credentials needed) serves the calls. The engine's
// output is read all the time (ChildProcess), so its pipes never fill, and
// its log kept is bounded (WatchedLog). The log is judged through
// its waits only: WaitForLog for a line the test expects, LogThroughMarker
// and CountInLog (both up to a marker line the test causes) for a line it
// expects to be absent or counted; Log() is what arrived so far, for
// failure messages.

#include <signal.h>
#include <unistd.h>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/EngineListeners.h"
#include "support/FreePort.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WatchedLog.h"

#ifndef ORVEX_ENGINE_PATH
#error "RunningEngine needs the engine program (NEEDS_ENGINE)"
#endif

namespace orvex::testing {

// A unary call of `method` with the request's bytes as they go on the wire,
// for cases (and the support) that build no generated message; its status.
inline grpc::Status RawUnaryCall(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                                 const std::string& request, std::chrono::system_clock::time_point deadline) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(deadline);
  grpc::Slice slice(request);
  grpc::ByteBuffer sent(&slice, 1);
  grpc::ByteBuffer answer;
  grpc::Status status;
  grpc::CompletionQueue queue;
  auto call = stub.PrepareUnaryCall(&context, method, sent, &queue);
  call->StartCall();
  call->Finish(&answer, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  queue.Next(&tag, &ok);
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  return status;
}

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
  // How the data folder is named to the engine.
  enum class Layout {
    // "--data-dir" names it (the system service and the container).
    kDataDir,
    // No "--data-dir": XDG_DATA_HOME names a folder whose "OrvexCore" is the
    // data folder (a link to it), as the launcher's user's data folder.
    kUserDataFolder,
  };
  explicit RunningEngine(const std::string& extra_ini = "", const std::string& network_namespace = "",
                         const std::vector<std::string>& launcher = {}, int rpc_port = 0,
                         const Prepare& prepare = {}, Layout layout = Layout::kDataDir)
      : network_namespace_(network_namespace),
        launcher_(launcher),
        port_(rpc_port != 0 ? rpc_port : FreePort()),
        layout_(layout) {
    if (layout_ == Layout::kUserDataFolder)
      std::filesystem::create_directory_symlink(data_.path(), user_data_.emplace().path() / "OrvexCore");
    {
      std::ofstream ini(data_.file("audio_mixing_engine.ini"));
      ini << "[system_config]\nrpc_port = " << port_ << "\nignore_master_clock = true\n";
      if (network_namespace_.empty()) ini << ListenerPorts(data_.path(), extra_ini);
      ini << extra_ini;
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

  // How long a wait for a line the engine writes soon takes at most: a host
  // starved by a whole parallel run can take seconds for one call.
  static constexpr std::chrono::milliseconds kLogWait{20000};

  // True once the audio system has started (PTP is free-running, so at once).
  bool WaitAudioStarted(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return WaitForLog("Aes67 worker started after ptp sync", limit);
  }
  // Waits until the log holds the text; true when it does in time.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit = kLogWait) {
    return log_.WaitFor(text, limit);
  }
  // Waits until the log holds the text count times; how often it did then.
  std::size_t WaitForLogCount(const std::string& text, std::size_t count, std::chrono::milliseconds limit = kLogWait) {
    return log_.WaitForCount(text, count, limit);
  }
  // Waits until the log tells of the text count times, its own lines and
  // those the engine left out of the statements that wrote them (past their
  // budget of lines); how many it told of then.
  std::size_t WaitForToldCount(const std::string& text, std::size_t count, std::chrono::milliseconds limit = kLogWait) {
    return log_.WaitForToldCount(text, count, limit);
  }
  // What the log holds so far: for failure messages only (a line the
  // engine is writing may not be in yet).
  std::string Log() { return process_ ? log_.Text() : final_log_; }
  // The log up to a marker line the engine writes for this call (a
  // GetPartyLine of a number no party line has): whatever the engine logged
  // before the call is in it. To judge a line absent or count lines. Once
  // stopped, the whole log. A marker that does not come throws.
  std::string LogThroughMarker(std::chrono::milliseconds limit = kLogWait) {
    if (!process_) return final_log_;
    if (auto through = log_.ThroughMarker([this] { return Mark(); }, limit)) return *through;
    // Thrown, not judged: the case fails with the reason (and a program
    // without GoogleTest, a benchmark, stops).
    throw std::runtime_error("the engine wrote no marker line within " + std::to_string(limit.count()) +
                             " ms, so no line can be judged absent; its log so far:\n" + log_.Text());
  }
  // How often the text is in the log up to a marker (see LogThroughMarker).
  std::size_t CountInLog(const std::string& text) { return CountIn(LogThroughMarker(), text); }
  // A channel to the local socket, waiting for it to be served. It has a
  // connection of its own: a channel sharing gRPC's process-wide one would,
  // after a Restart, be handed the killed engine's connection as ready, and
  // once that broke, wait out back-offs on "Connection refused" (seen for
  // over 20 s on a loaded host) while the new engine was already serving.
  std::shared_ptr<grpc::Channel> Channel(grpc::ChannelArguments arguments = {}) {
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel("unix:" + data_.file("grpc.sock"), grpc::InsecureChannelCredentials(),
                                             arguments);
    channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30));
    {
      std::lock_guard hold(channels_mutex_);
      std::erase_if(channels_, [](const HeldChannel& made) { return made.channel.expired(); });
      const std::weak_ptr<grpc::Channel> held = channel;
      channels_.push_back({held, [held](std::chrono::system_clock::time_point deadline) {
                             const auto channel = held.lock();
                             while (channel && channel->GetState(false) == GRPC_CHANNEL_READY &&
                                    channel->WaitForStateChange(GRPC_CHANNEL_READY, deadline)) {
                             }
                           }});
    }
    return channel;
  }
  // SIGTERM, then the exit code (nothing when it did not end in time, or
  // ended by a signal). An engine still running then has its threads'
  // stacks written to the log (with gdb, when installed), so that a stop that
  // hangs says where.
  std::optional<int> Stop() {
    if (!process_) return exit_code_;
    process_->Signal(SIGTERM);
    exit_code_ = process_->Wait(std::chrono::seconds(30));
    if (!exit_code_ && ::kill(process_->pid(), 0) == 0 && ::access("/usr/bin/gdb", X_OK) == 0) {
      const std::string stacks = RunShellCommand("/usr/bin/gdb -p " + std::to_string(process_->pid()) +
                                                     " -batch -ex 'thread apply all bt' 2>&1",
                                                 std::chrono::seconds(60))
                                     .out;
      log_.Append("\n=== the engine had not stopped 30 s after SIGTERM; its threads:\n" + stacks);
    }
    Ended();
    return exit_code_;
  }
  // Waits for the engine to end by itself (an exit for an update or a
  // restart); its exit code, nothing when it did not end in time.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit) {
    if (!process_) return exit_code_;
    exit_code_ = process_->Wait(limit);
    Ended();
    return exit_code_;
  }
  // SIGKILL, as a crash ends the engine; waits until it is gone.
  void Kill() {
    if (!process_) return;
    process_->Signal(SIGKILL);
    exit_code_ = process_->Wait(std::chrono::seconds(30));
    Ended();
  }
  // The whole log once stopped.
  const std::string& FinalLog() const { return final_log_; }
  const TempFolder& data() const { return data_; }
  // The engine's process id (0 when not running); started directly, not through a launcher.
  pid_t pid() const { return process_ ? process_->pid() : 0; }
  int port() const { return port_; }

 private:
  // The ended process's log kept (all it wrote is in once its pipes closed).
  void Ended() {
    process_.reset();
    final_log_ = log_.Text();
    // A channel still taken for connected to the process gone would write a
    // case's next call (after a Restart, say) into the closed socket and fail
    // it ("Broken pipe"); each channel made here hears of the close first, as
    // a client holding its channel for longer would.
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(2);
    std::lock_guard hold(channels_mutex_);
    for (const HeldChannel& made : channels_) made.settle(deadline);
  }
  // Makes the engine log a line of this call's own: a GetPartyLine of a
  // number above any a test gives a party line (ten digits each, so none is
  // the start of another), through the local socket. The line's text.
  std::string Mark() {
    const std::uint32_t id = 4000000000u + ++markers_;
    std::string request(1, '\x10');  // GetPartyLineRequest.party_line_id, a varint
    for (std::uint32_t rest = id;; rest >>= 7) {
      if (rest < 0x80) {
        request.push_back(static_cast<char>(rest));
        break;
      }
      request.push_back(static_cast<char>((rest & 0x7f) | 0x80));
    }
    if (!marker_channel_) {
      // The local socket once this launch says it opened it: the engine opens
      // it late in its start, after lines a test may already have waited
      // for, and a file of an earlier run is not served. An engine without
      // one, or whose data folder the test cannot see (a mount of its own
      // over it), is reached on its rpc_port.
      const std::size_t said = log_.WaitForAny(
          {"gRPC local socket (no credentials needed) at ", "gRPC Server listening on ", "could not start grpc server"},
          kLogWait);
      if (said == 0 && std::filesystem::exists(data_.file("grpc.sock"))) {
        marker_channel_ = Channel();
      } else {
        marker_channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
        marker_channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30));
      }
    }
    RawUnaryCall(marker_channel_, "/audio_worker.PartyLineService/GetPartyLine", request,
                 std::chrono::system_clock::now() + kLogWait);
    return "PartyLineService::GetPartyLine " + std::to_string(id) + "\n";
  }

  void Launch() {
    log_.Clear();
    marker_channel_.reset();
    std::vector<std::string> args{"--data-dir", data_.path().string(), "--no-startup-delay"};
    std::vector<std::string> env;
    if (layout_ == Layout::kUserDataFolder) {
      args = {"--no-startup-delay"};
      env = {"XDG_DATA_HOME=" + user_data_->path().string()};
    }
    // The working folder is the data folder, whatever starts the engine.
    const std::string working_folder = data_.path().string();
    // What the engine writes goes into the watched log as it arrives.
    ChildProcess::Sink to_log = [this](std::string_view text) { log_.Append(text); };
    if (!launcher_.empty()) {
      args.insert(args.begin(), ORVEX_ENGINE_PATH);
      args.insert(args.begin(), launcher_.begin() + 1, launcher_.end());
      process_ = std::make_unique<ChildProcess>(launcher_.front(), launcher_.front(), args, env, working_folder,
                                                std::move(to_log));
    } else if (network_namespace_.empty()) {
      process_ = std::make_unique<ChildProcess>(ORVEX_ENGINE_PATH, ORVEX_ENGINE_PATH, args, env, working_folder,
                                                std::move(to_log));
    } else {
      args.insert(args.begin(), {"netns", "exec", network_namespace_, ORVEX_ENGINE_PATH});
      process_ = std::make_unique<ChildProcess>("/usr/sbin/ip", "/usr/sbin/ip", args, env, working_folder,
                                                std::move(to_log));
    }
  }

  std::string network_namespace_;
  std::vector<std::string> launcher_;
  TempFolder data_;
  // Holds the link "OrvexCore" to the data folder (Layout::kUserDataFolder).
  std::optional<TempFolder> user_data_;
  int port_;
  Layout layout_;
  std::optional<int> exit_code_;
  std::string final_log_;
  // Before the process: its reading thread writes into the log until the
  // process goes.
  WatchedLog log_;
  std::unique_ptr<ChildProcess> process_;
  std::uint32_t markers_ = 0;
  std::shared_ptr<grpc::Channel> marker_channel_;
  // The channels Channel() made that a case may still hold.
  // (The wait is made where the channel is, so that a suite using no
  // channel links no gRPC.)
  struct HeldChannel {
    std::weak_ptr<void> channel;
    std::function<void(std::chrono::system_clock::time_point)> settle;
  };
  std::mutex channels_mutex_;
  std::vector<HeldChannel> channels_;  // under channels_mutex_
};

// A deadline for one unary call of a test.
inline void CallDeadline(grpc::ClientContext& context, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  context.set_deadline(std::chrono::system_clock::now() + limit);
}

}  // namespace orvex::testing
