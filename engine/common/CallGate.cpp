/*
 * Counts the calls under way and lists for each thread the gates it is inside, so that Close() can
 * leave its own calls out of the wait.
 */
#include "common/CallGate.h"

#include <algorithm>
#include <vector>

namespace orvex {
namespace {

// The gates this thread is inside, innermost last.
thread_local std::vector<const CallGate*> tls_inside;

}  // namespace

bool CallGate::Enter() {
  // Listed before counting: if push_back throws, no count is left behind.
  tls_inside.push_back(this);
  std::lock_guard<std::mutex> hold(mutex_);
  if (closed_) {
    tls_inside.pop_back();
    return false;
  }
  ++running_;
  return true;
}

void CallGate::Leave() {
  tls_inside.pop_back();
  std::lock_guard<std::mutex> hold(mutex_);
  if (--running_ == 0) idle_.notify_all();
}

void CallGate::Close() {
  const auto own = std::count(tls_inside.begin(), tls_inside.end(), this);
  std::unique_lock<std::mutex> hold(mutex_);
  closed_ = true;
  idle_.wait(hold, [&] { return running_ <= own; });
}

}  // namespace orvex
