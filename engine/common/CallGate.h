#pragma once

// The guard of a callback that its owner calls outside its own lock: a call
// runs only through Run(), and Close() stops new calls and waits for those
// under way, so that once it returns whatever the callback refers to may be
// destroyed. A callback that closes its own gate (directly or further down
// its stack) does not wait for itself; only the calls after it are stopped.

#include <condition_variable>
#include <mutex>

namespace orvex {

class CallGate {
 public:
  CallGate() = default;
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;

  // Calls fn() unless the gate is closed; true when it ran.
  template <typename Fn>
  bool Run(Fn&& fn) {
    if (!Enter()) return false;
    const Exit exit{*this};
    fn();
    return true;
  }

  void Close();

 private:
  struct Exit {
    CallGate& gate;
    ~Exit() { gate.Leave(); }
  };
  bool Enter();
  void Leave();

  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
  bool closed_ = false;
};

}  // namespace orvex
