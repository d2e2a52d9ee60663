#pragma once

// Whether an engine answers on the browser panel's HTTPS port of this
// machine: one GET of https://<host>:<port>/ on a worker thread, up when
// any HTTP response arrives (a 404 or a 500 too), down on a refused
// connection, a time-out, a failed TLS handshake or any other error. The
// host is the loopback address, or the one address the panel is bound to
// ("bind_address" of "web_panel.ini"), which a panel bound there is only
// reached at. The panel serves a self-signed certificate, so the probe
// accepts any certificate; it only ever connects to an address of this
// machine: one that is not (a bound address the machine no longer has) is
// down without a connection.
//
// A worker never calls into GLib: it queues its answer under the probe's
// lock and writes a byte to a pipe that the main context watches, and the
// main context's handler delivers the answers.

#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvex::launcher {

class PanelProbe {
 public:
  struct Timeouts {
    std::chrono::milliseconds request{2000};   // the longest wait for data
    std::chrono::milliseconds resource{3000};  // the longest whole exchange: the health-check period
  };

  PanelProbe();
  explicit PanelProbe(Timeouts timeouts);
  ~PanelProbe();
  PanelProbe(const PanelProbe&) = delete;
  PanelProbe& operator=(const PanelProbe&) = delete;

  static constexpr const char* kLoopback = "127.0.0.1";

  // Probes the port on a thread of its own and hands the answer (true: up)
  // to the completion on the GLib main context, exactly once; not at all once
  // the probe is gone. Several probes may be in flight. The host is a
  // numeric IPv4 or IPv6 address.
  void check(int port, std::function<void(bool up)> completion) { check(kLoopback, port, std::move(completion)); }
  void check(const std::string& host, int port, std::function<void(bool up)> completion);
  // Any other blocking probe (the API's, say), run and answered the same way.
  void check(std::function<bool()> probe, std::function<void(bool up)> completion);

  // The probe itself, blocking the calling thread.
  static bool probe(int port, Timeouts timeouts) { return probe(kLoopback, port, timeouts); }
  static bool probe(const std::string& host, int port, Timeouts timeouts);
  // Whether host is a numeric address of this machine (one a socket can be
  // bound to).
  static bool ownAddress(const std::string& host);

 private:
  struct Worker;
  struct Answer {
    std::function<void(bool)> completion;
    bool up = false;
  };
  void reapFinished();
  // Queues an answer for the main context (any thread).
  void post(std::function<void(bool)> completion, bool up);
  // The main context's handler of the pipe: delivers the queued answers.
  static int deliver(int fd, unsigned condition, void* self);

  Timeouts timeouts_;
  std::shared_ptr<bool> alive_;
  std::mutex mutex_;
  std::list<std::unique_ptr<Worker>> workers_;
  std::deque<Answer> answers_;  // under mutex_
  int wake_[2] = {-1, -1};      // read end watched by the main context, write end for the workers
  unsigned watch_ = 0;
};

}  // namespace orvex::launcher
