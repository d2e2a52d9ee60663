#pragma once

// What the launcher's suites share: a stand-in engine program steered by
// files beside it, an HTTPS server (openssl s_server) for the panel, and the
// process checks (which children run, whether one was reaped).

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"

namespace orvex::launcher::testing {

namespace fs = std::filesystem;
using orvex::testing::ReadWholeFile;
using orvex::testing::WriteWholeFile;

// A shell script in place of the engine. Each start appends a line to
// "launches" (pid, working folder, ORVEX_LAUNCHER, the certificate variable);
// with "hold" present it runs until "hold" is removed or SIGUSR1 comes, with
// "ignore-term" it ignores SIGTERM; it exits with the number in "code" (1
// without the file).
class StandInEngine {
 public:
  StandInEngine() {
    WriteWholeFile(program(), R"(#!/bin/sh
dir=$(dirname "$0")
if [ -f "$dir/ignore-term" ]; then trap '' TERM; fi
trap 'exit $(cat "$dir/code" 2>/dev/null || echo 1)' USR1
echo "$$ $PWD ${ORVEX_LAUNCHER:-unset} ${ORVEX_WEB_CERT_FILE:-none} ${ORVEX_SHERPA_ONNX_LIBRARY:-none}" >> "$dir/launches"
while [ -f "$dir/hold" ]; do sleep 0.01; done
exit $(cat "$dir/code" 2>/dev/null || echo 1)
)");
    ::chmod(program().c_str(), 0755);
  }
  std::string program() const { return folder_.file("engine.sh"); }
  // The folder the stand-in lives in, as the engine's application folder.
  std::string folder() const { return folder_.path().string(); }
  void hold(bool on) {
    if (on)
      WriteWholeFile(folder_.file("hold"), "");
    else
      fs::remove(folder_.file("hold"));
  }
  // Ends one held stand-in with its code.
  static void release(pid_t pid) { ::kill(pid, SIGUSR1); }
  void ignoreTerm() { WriteWholeFile(folder_.file("ignore-term"), ""); }
  void exitWith(int code) { WriteWholeFile(folder_.file("code"), std::to_string(code)); }
  // The lines of "launches".
  std::vector<std::string> launches() const {
    std::vector<std::string> lines;
    std::ifstream in(folder_.file("launches"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  orvex::testing::TempFolder folder_;
};

// openssl s_server answering every request on 127.0.0.1:port with its status
// page, with a self-signed certificate it is given or makes.
class HttpsStandIn {
 public:
  HttpsStandIn(int port, std::string certificate = {}, std::string key = {}) {
    if (certificate.empty()) {
      certificate = folder_.file("cert.pem");
      key = folder_.file("key.pem");
      orvex::testing::RunShellCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=stand-in -keyout " +
                                      key + " -out " + certificate + " 2>/dev/null");
    }
    server_ = std::make_unique<orvex::testing::ChildProcess>(
        "/usr/bin/openssl", std::vector<std::string>{"s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                                                     "-cert", certificate, "-key", key, "-www"});
    // Serving once the port accepts.
    for (int attempt = 0; attempt < 500 && !Accepts(port); ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void stop() { server_.reset(); }

  static bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }

 private:
  orvex::testing::TempFolder folder_;
  std::unique_ptr<orvex::testing::ChildProcess> server_;
};

// Polls the condition (something other processes do) until it holds or the
// limit passed; its value at the end.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether the process is gone and reaped (no zombie left behind).
inline bool Reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The running children of this process whose program is the given file.
inline std::vector<pid_t> ChildrenRunning(const std::string& program) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadWholeFile(entry.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    const char state = stat[close + 2];
    const pid_t parent = std::atoi(stat.c_str() + close + 4);
    if (parent != ::getpid() || state == 'Z') continue;
    const auto exe = fs::read_symlink(entry.path() / "exe", error);
    if (!error && fs::equivalent(exe, program, error)) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace orvex::launcher::testing
