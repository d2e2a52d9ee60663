// The engine program: parses the command line, then prints the version or the
// help, reports a bad command line, runs one of the one-shot tools, or runs the
// engine until a stop is requested and exits with the code that tells its
// supervisor what to do next (0 stay stopped, 75 restart, 76 install the update).

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>

#include "GrpcLifetime.h"
#include "SolvaneEngine.h"
#include "cli/CommandLine.h"
#include "cli/CommandLineTools.h"
#include "cli/StopRequests.h"
#include "logging/Log.h"
#include "logging/Logging.h"
#include "logging/StandardErrorCapture.h"
#include "logging/StderrQueue.h"
#include "net/TlsPolicy.h"
#include "system/DataFolderLock.h"
#include "system/OrvexCoreUtilities.h"
#include "system/RunState.h"

void shutdown_handler(int signal_number);

namespace {

// Cleared by a stop signal; nothing sets it back.
std::atomic<bool> g_running{true};

constexpr std::chrono::seconds kStartupDelay{5};
constexpr std::chrono::milliseconds kStopPoll{250};
// The start-up delay is slept in short steps so that a stop signal ends it early.
constexpr std::chrono::milliseconds kDelayStep{50};
// How long the exit waits for gRPC's library to shut down once the engine is
// gone, its clean-up included: only a reference something still holds, or a
// thread of gRPC's held up, makes it wait at all, and the exit goes on after
// this bound whatever holds it.
constexpr std::chrono::milliseconds kGrpcEndBound{2000};

// The data folder the help names: where the engine keeps its files without --data-dir.
std::string DefaultDataFolderText() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    std::string folder(xdg);
    if (folder.back() != '/') folder += '/';
    return folder + "OrvexCore";
  }
  return "~/.local/share/OrvexCore";
}

// A stop signal, or a restart or update exit that the API asked for (the
// API answers from early in the start, while the start may still wait a
// minute for the PTP lock): the start gives up what it still waits for.
bool StopRequested() { return orvex::cli::StopRequested(g_running); }

// Waits out the start-up delay, or less when a stop was requested meanwhile.
void StartupDelay() {
  const auto end = std::chrono::steady_clock::now() + kStartupDelay;
  while (!StopRequested() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(kDelayStep);
  }
}

// Every connection, file and socket takes a descriptor, and running out of
// them even for a moment can leave gRPC's listener refusing for good, so the
// soft limit goes up to the hard one, as servers commonly do. The sentence to
// log once logging runs; empty when nothing changed.
std::string RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return {};
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return "could not raise the open file limit from " + std::to_string(before) + " to " +
           std::to_string(limit.rlim_max) + ": " + std::strerror(errno);
  }
  return "open file limit raised from " + std::to_string(before) + " to " + std::to_string(limit.rlim_max);
}

// glibc gives a thread that finds the allocator busy an arena of its own, up
// to eight per processor, and memory freed into one arena serves only the
// threads that use it: under a burst of connections (a TLS flood churning
// handshakes, relays and the library's calls over many threads) the resident
// memory became the sum of every arena's peak, several times what was ever in
// use at once, and stayed so until a trim. The engine's real-time threads
// allocate nothing in steady state, so two arenas cost it no waiting that
// matters, and its memory follows what it holds. MALLOC_ARENA_MAX, when set,
// still decides.
void BoundAllocatorArenas() {
  constexpr int kArenas = 2;
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, kArenas);
}

// The read end is what the main thread waits on; the handler writes a byte to
// the write end, so a stop begins at once rather than at the next poll.
int g_stop_pipe[2] = {-1, -1};

void InstallStopSignals() {
  if (::pipe2(g_stop_pipe, O_NONBLOCK | O_CLOEXEC) != 0) g_stop_pipe[0] = g_stop_pipe[1] = -1;
  struct sigaction action {};
  action.sa_handler = shutdown_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int RunEngine(const orvex::cli::Parsed& parsed) {
  orvex::markServerStart();
  InstallStopSignals();
  orvex::SetProcessRestartSupported(true);
  orvex::SetRunMode(orvex::DetectRunMode());
  const std::string file_limit = RaiseOpenFileLimit();

  // One engine per data folder, for the engine's whole life.
  std::optional<orvex::DataFolderLock> folder_lock;
  std::string folder;
  try {
    folder = OrvexCoreUtilities::getOrCreateOrvexStorageFolder();
  } catch (const std::exception& error) {
    std::cerr << "Orvex Core: cannot create the data folder: " << error.what() << "\n" << std::flush;
    return 1;
  }
  if (!folder.empty()) {
    auto lock = orvex::DataFolderLock::Acquire(folder);
    if (!lock) {
      std::cerr << "Orvex Core: " << lock.error() << ", so this one exits.\n" << std::flush;
      return 1;
    }
    folder_lock.emplace(std::move(*lock));
    // The data folder is the working folder, as every supervisor starts the
    // engine and as the tools read the settings: a file the settings name
    // relatively (the log file, a certificate) is the data folder's, also
    // when the engine was started from elsewhere with --data-dir.
    if (::chdir(folder.c_str()) != 0) {
      std::cerr << "Orvex Core: cannot make the data folder " << folder << " the working folder: "
                << std::strerror(errno) << "; files the settings name relatively are looked for in "
                << "the folder it was started from\n"
                << std::flush;
    }
  }

  // Taken before the engine, given back after it: gRPC's threads end before main returns.
  GrpcLifetime grpc;
  auto engine = std::make_unique<SolvaneEngine>();
  // From here on what libraries write to standard error is in the log, within its budgets.
  orvex::log::StandardErrorCapture::Start();
  if (!file_limit.empty()) LOG(INFO) << file_limit;
  if (!parsed.no_startup_delay) StartupDelay();
  engine->Start(&StopRequested);
  // A stop asked during the start ended it early: the engine never ran.
  if (!StopRequested()) LOG(INFO) << "The engine is running.";
  orvex::cli::WaitForStopRequest(g_running, kStopPoll, g_stop_pipe[0]);
  LOG(INFO) << "The engine is stopping.";
  engine->Stop();
  const int code = orvex::cli::StopExitCode();
  engine.reset();
  if (grpc.End(kGrpcEndBound)) {
    LOG(INFO) << "gRPC has shut down";
    return code;
  }
  LOG(WARNING) << "gRPC had not ended " << kGrpcEndBound.count() << " ms after the engine stopped ("
               << grpc.Remaining() << " left); the exit goes on";
  // A gRPC thread still runs: the exit handlers would free the per-thread
  // state it still uses (OpenSSL's among them). The engine has stopped and
  // saved what it keeps, so the process ends here, without them.
  orvex::log::FlushStderrQueue();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

// Installed for SIGINT and SIGTERM: one async-signal-safe write, then the flag.
// The stop itself happens on the main thread at its next poll.
void shutdown_handler(int /*signal_number*/) {
  static constexpr char kLine[] = "shutdown_handler\n";
  // The standard error the process was given, in order with the log's own
  // lines there: descriptor 2 may be the capture of libraries' output.
  [[maybe_unused]] const ssize_t written = ::write(orvex::log::StderrDescriptor(), kLine, sizeof kLine - 1);
  g_running.store(false, std::memory_order_release);
  if (g_stop_pipe[1] >= 0) {
    static constexpr char kWake = 1;
    [[maybe_unused]] const ssize_t woken = ::write(g_stop_pipe[1], &kWake, 1);
  }
}

int main(int argc, char** argv) {
  // Debian's abseil keeps its debug lock-order graph on: every lock of one of
  // gRPC's mutexes would be recorded in one global graph under one spin lock,
  // which every RPC and Raft thread then takes. The engine's own locking is
  // checked by ThreadSanitizer instead, so the graph stays off.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  BoundAllocatorArenas();
  const std::string program = orvex::cli::ProgramName(argc > 0 ? argv[0] : nullptr);
  const std::vector<std::string> args(argc > 1 ? argv + 1 : argv, argc > 1 ? argv + argc : argv);
  const orvex::cli::Parsed parsed = orvex::cli::Parse(args);

  switch (parsed.action) {
    case orvex::cli::Action::Version:
      std::cout << orvex::cli::VersionText() << std::flush;
      return 0;
    case orvex::cli::Action::Help:
      std::cout << orvex::cli::HelpText(program, DefaultDataFolderText()) << std::flush;
      return 0;
    case orvex::cli::Action::Error:
      std::cerr << orvex::cli::ErrorText(program, parsed.message) << std::flush;
      return 2;
    default:
      break;
  }

  // The data folder holds credentials (API keys, private keys, stream
  // secrets, settings with passwords): whatever the engine and its libraries
  // create is its owner's alone. The recordings and the audio library set
  // their own group-readable modes.
  ::umask(077);
  orvex::AskNoPassPhrases();
  orvex::cli::ApplyRunOptions(parsed);
  if (orvex::cli::IsTool(parsed.action)) return orvex::cli::RunTool(parsed, std::cout, std::cerr);
  return RunEngine(parsed);
}
