#pragma once

// The network exchanges an automation has under way (HTTP requests, logins,
// gRPC calls and reflection streams), cut off together when the manager
// stops. A run blocks its thread for its whole exchange, and a server that
// holds its answer would otherwise hold the engine's stop for as long as the
// action's time-out, which may be minutes or days.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace orvex::automation {

class CutOffExchanges {
 public:
  using Cut = std::function<void()>;

  // Holds a cut while its exchange is under way. Empty (it holds nothing)
  // once CutAll has run: an exchange that has not begun then should not.
  class Held {
   public:
    Held(CutOffExchanges& owner, Cut cut);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    explicit operator bool() const { return held_; }

   private:
    CutOffExchanges& owner_;
    std::uint64_t id_ = 0;
    bool held_ = false;
  };

  // Calls every held cut (under the lock, so that no exchange ends and frees
  // what its cut names meanwhile) and refuses every later one. A cut only
  // asks its exchange to end (it never waits for it).
  void CutAll();

 private:
  std::mutex mutex_;
  bool cut_ = false;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, Cut> held_;
};

}  // namespace orvex::automation
