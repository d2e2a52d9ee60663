#pragma once

// A limit on the whole of one HTTP client exchange. A server that trickles
// its answer a byte at a time, or its headers without end, never lets the
// client library's per-read time-out expire, so the exchange would hold its
// thread for as long as the server likes. At the deadline a watch thread
// calls the stop it was given (cpp-httplib's stop(), the one call that is
// safe while a request is in flight: it shuts the socket down, and the
// blocked read ends with an error), and again every 100 ms until the
// exchange has ended, in case the request was between two sockets. The TLS
// close that follows a stop writes to the shut socket, and the library's TLS
// writes raise SIGPIPE, which would end the process: the thread that makes
// the deadline takes no SIGPIPE until the deadline is gone (one raised
// meanwhile is consumed), so it must be made and ended on the exchange's
// thread.

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace orvex {

class ExchangeDeadline {
 public:
  // A limit of zero or less watches nothing. overrun, when given, is asked
  // every 10 ms until the deadline: true ends the exchange as the deadline
  // does (a reply that grows past what it may take). A limit of kNoLimit
  // watches the overrun alone, for an exchange that may take as long as its
  // link needs (a download of gigabytes).
  static constexpr std::chrono::milliseconds kNoLimit = std::chrono::milliseconds::max();
  ExchangeDeadline(std::chrono::milliseconds limit, std::function<void()> stop,
                   std::function<bool()> overrun = {});
  ~ExchangeDeadline();

  ExchangeDeadline(const ExchangeDeadline&) = delete;
  ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

  // Whether the deadline passed before the exchange ended (read once it has).
  bool expired() const;
  // Makes the deadline pass now, from any thread: for an owner that stops
  // and cannot wait for its exchange's time-out. Nothing for a deadline that
  // watches nothing.
  void EndNow();

 private:
  void Watch(std::chrono::steady_clock::time_point deadline);

  sigset_t signalsBefore_{};
  std::function<void()> stop_;
  std::function<bool()> overrun_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  bool expired_ = false;
  bool ended_now_ = false;
  std::thread watcher_;
};

}  // namespace orvex
