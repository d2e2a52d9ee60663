#pragma once

// ServiceNotifier: tells the service manager (systemd, `Type=notify` with
// `WatchdogSec=`) that the engine is ready and alive, but only while its API
// answers. A thread of its own probes the API (the RPC thread gives a call of
// the engine's own gRPC API over the local socket) once a period, half the
// watchdog interval the manager set: every answer sends "WATCHDOG=1", and the
// first answer once the start-up has declared the engine ready (Ready) sends
// "READY=1" with it. A probe that fails sends no WATCHDOG=1, only
// a "STATUS=" line saying so, so that a dead API is restarted by the service
// manager once its interval passes, while the process itself still runs.
// A caveat (the API's TCP port that could not be bound) is said in the
// STATUS= line while it lasts, so that an answer of the local socket alone
// is never reported as "The API answers".
//
// The messages go as datagrams to $NOTIFY_SOCKET (a path, or an abstract
// name starting with '@'), through a socket opened once at the start, so that
// a process out of descriptors can still report that its probe failed. The
// watchdog is honoured only when $WATCHDOG_PID is unset or this process.
// Without $NOTIFY_SOCKET nothing is started.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class ServiceNotifier {
 public:
  // Empty when the API answered, else why not.
  using Probe = std::function<std::string(std::chrono::milliseconds deadline)>;
  // Empty while the API is whole, else what part of it is missing.
  using Caveat = std::function<std::string()>;

  struct Settings {
    std::string socket;                            // $NOTIFY_SOCKET
    std::optional<std::chrono::microseconds> watchdog;  // $WATCHDOG_USEC, when it is for this process
  };

  // From the environment; nothing when no service manager waits for a notice.
  static std::optional<Settings> FromEnvironment();

  ServiceNotifier(Settings settings, Probe probe, Caveat caveat = {});
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Starts the probing thread; false (with the reason logged) when the
  // notify socket cannot be opened.
  bool Start();
  // The start-up's work is done: READY=1 goes with the next answer.
  void Ready();
  // Ends the thread and sends "STOPPING=1".
  void Stop();

  // The probe period: half the watchdog interval, at least 10 ms; without a
  // watchdog a second, and the probing ends once READY=1 is sent.
  std::chrono::milliseconds Period() const;

 private:
  void Run();
  bool Send(const std::string& message);

  Settings settings_;
  Probe probe_;
  Caveat caveat_;
  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // under mutex_
  bool ready_ = false;     // under mutex_
  std::thread thread_;
};
