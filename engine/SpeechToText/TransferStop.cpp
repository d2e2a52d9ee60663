/*
 * Keeps one end callback and a lasting stopped flag under a single mutex, so a stop either runs
 * the live guard's callback or, coming first, leaves each later guard unheld with nothing
 * registered.
 */
#include "SpeechToText/TransferStop.h"

#include <utility>

namespace orvex::stt {

void TransferStop::Stop() {
  std::lock_guard hold(mutex_);
  stopped_ = true;
  if (end_) end_();
}

bool TransferStop::stopped() const {
  std::lock_guard hold(mutex_);
  return stopped_;
}

TransferStop::Guard::Guard(TransferStop* stop, std::function<void()> end) : stop_(stop) {
  if (stop_ == nullptr) return;
  std::lock_guard hold(stop_->mutex_);
  if (stop_->stopped_) {
    held_ = false;
    stop_ = nullptr;
    return;
  }
  stop_->end_ = std::move(end);
}

void TransferStop::Guard::Release() {
  if (stop_ == nullptr) return;
  std::lock_guard hold(stop_->mutex_);
  stop_->end_ = nullptr;
  stop_ = nullptr;
}

}  // namespace orvex::stt
