#pragma once

// Whether an engine answers on the browser panel's HTTPS port of this
// machine: one GET of https://127.0.0.1:<port>/ on a worker thread, up when
// any HTTP response arrives (a 404 or a 500 too), down on a refused
// connection, a time-out, a failed TLS handshake or any other error. The
// panel serves a self-signed certificate, so the probe accepts any
// certificate; it only ever connects to the loopback address.

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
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

  // Probes the port on a thread of its own and hands the answer (true: up)
  // to the completion on the GLib main context, exactly once; not at all once
  // the probe is gone. Several probes may be in flight.
  void check(int port, std::function<void(bool up)> completion);

  // The probe itself, blocking the calling thread.
  static bool probe(int port, Timeouts timeouts);

 private:
  struct Worker;
  void reapFinished();

  Timeouts timeouts_;
  std::shared_ptr<bool> alive_;
  std::mutex mutex_;
  std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace orvex::launcher
