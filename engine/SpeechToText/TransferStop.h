#pragma once

#include <functional>
#include <mutex>

namespace orvex::stt {

// How a model transfer is stopped from another thread while a fetch waits
// on its server. A fetch blocked in a read sees no cancel flag until the
// next piece arrives, or the read's time-out passes (a minute for a web
// server, hours for another core's stream): a cancel answered as done, and
// an engine stopping, waited that long. The fetch holds the way to end its
// exchange at once (shut its socket, cancel its call) while it runs; Stop()
// ends it, and every exchange held after it.
class TransferStop {
 public:
  // Ends the held exchange, if any, and refuses every later one.
  void Stop();
  bool stopped() const;

  // While a guard lives, Stop() runs its end (under this object's lock, so
  // the exchange it ends outlives the call). held() is false when the
  // transfer was stopped before: the fetch should not begin.
  class Guard {
   public:
    Guard(TransferStop* stop, std::function<void()> end);
    ~Guard() { Release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool held() const { return held_; }
    // Before the exchange ends: Stop() no longer reaches it.
    void Release();

   private:
    TransferStop* stop_;
    bool held_ = true;
  };

 private:
  mutable std::mutex mutex_;
  bool stopped_ = false;
  std::function<void()> end_;
};

}  // namespace orvex::stt
