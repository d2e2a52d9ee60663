#pragma once

// A PulseAudio daemon of the test's own: a private runtime folder, a null sink
// "orvex_null" (48 kHz, stereo) as the default sink and its monitor as the
// default source, reached through PULSE_SERVER while it lives. Start() says
// why it could not run (the test then skips), or nothing. More null sinks can
// be plugged in and out while it runs.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

namespace orvex::testing {

class PulseAudioServer {
 public:
  PulseAudioServer() = default;
  ~PulseAudioServer() {
    if (!daemon_) return;
    ::unsetenv("PULSE_SERVER");
    daemon_->Signal(SIGTERM);
  }
  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  std::optional<std::string> Start() {
    if (::access("/usr/bin/pulseaudio", X_OK) != 0) return "pulseaudio is not installed (package pulseaudio)";
    socket_ = folder_.path().string() + "/native";
    server_ = "unix:" + socket_;
    const std::string home = folder_.path().string();
    // As root the daemon warns but runs in per-user mode when HOME and the
    // runtime folder are its own.
    daemon_ = std::make_unique<ChildProcess>(
        "/usr/bin/pulseaudio", "pulseaudio",
        std::vector<std::string>{"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                                 "--log-level=error",
                                 "--load=module-null-sink sink_name=orvex_null rate=48000 channels=2",
                                 "--load=module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1",
                                 "--load=module-always-sink"},
        std::vector<std::string>{"HOME=" + home, "XDG_RUNTIME_DIR=" + home, "PULSE_RUNTIME_PATH=" + home + "/pulse",
                                 "XDG_CONFIG_HOME=" + home});
    if (!daemon_->started() ||
        !WaitUntil([&] { return ::access(socket_.c_str(), F_OK) == 0; }, std::chrono::milliseconds(5000))) {
      return "the PulseAudio daemon did not start: " + daemon_->err();
    }
    ::setenv("PULSE_SERVER", server_.c_str(), 1);
    if (!RunTool("/usr/bin/pactl", {"--server=" + server_, "set-default-sink", "orvex_null"}) ||
        !RunTool("/usr/bin/pactl", {"--server=" + server_, "set-default-source", "orvex_null.monitor"})) {
      return "pactl could not set the null sink as the default";
    }
    return std::nullopt;
  }

  // "unix:" and the daemon's socket.
  const std::string& server() const { return server_; }

  // Plugs in another null sink (48 kHz, stereo) whose devices RtAudio names
  // description and "Monitor of " description; its module's number, or
  // nothing when pactl failed. UnloadModule(number) unplugs it: the server
  // moves the streams that played on it onto the default sink.
  std::optional<int> LoadNullSink(const std::string& sink_name, const std::string& description) {
    ChildProcess pactl("/usr/bin/pactl",
                       {"--server=" + server_, "load-module", "module-null-sink", "sink_name=" + sink_name,
                        "rate=48000", "channels=2", "sink_properties=device.description=" + description});
    const auto code = pactl.Wait(std::chrono::seconds(30));
    if (!code || *code != 0) return std::nullopt;
    try {
      return std::stoi(pactl.out());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  bool UnloadModule(int number) {
    return RunTool("/usr/bin/pactl", {"--server=" + server_, "unload-module", std::to_string(number)});
  }

  // Holds the daemon as a sound server that hangs (SIGSTOP): its clients'
  // streams stay open and hear nothing; Thaw (SIGCONT) lets it run on.
  void Freeze() const {
    if (daemon_) daemon_->Signal(SIGSTOP);
  }
  void Thaw() const {
    if (daemon_) daemon_->Signal(SIGCONT);
  }

  // Ends the daemon as a sound server that crashed (SIGKILL, reaped);
  // Start() then runs a new one on the same socket.
  void Kill() {
    daemon_.reset();
    ::unlink(socket_.c_str());
  }

 private:
  TempFolder folder_;
  std::string socket_, server_;
  std::unique_ptr<ChildProcess> daemon_;
};

}  // namespace orvex::testing
