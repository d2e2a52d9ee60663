/*
 * Keeps the times of recent failures in a queue, oldest first, and raises or clears one system
 * condition from its length. Failures can only raise the condition; clearing it is left to tick,
 * so without those calls it stays raised.
 */
#include "web_users/SignInFailureWatch.h"

#include "events/SystemEventManager.h"
#include "logging/Log.h"

void SignInFailureWatch::forget(std::int64_t now) {
  while (!failures_.empty() && now - failures_.front() >= kWindowSeconds) failures_.pop_front();
}

void SignInFailureWatch::failed(std::int64_t now, const std::string& name, const std::string& address) {
  forget(now);
  failures_.push_back(now);
  // Only the start of the window is needed past the burst.
  while (failures_.size() > kBurst * 4) failures_.pop_front();
  if (failures_.size() < kBurst) return;
  // Told at the start of a burst and again at most every ten seconds.
  const bool first = !raised_;
  // A repeat raises the condition again with fresh text, but the log gets only the first.
  if (!first && now - lastRaised_ < 10) return;
  raised_ = true;
  lastRaised_ = now;
  // The queue is capped at 80 entries, so the count told never exceeds that.
  const std::string text = std::to_string(failures_.size()) + " failed sign-ins within " +
                           std::to_string(kWindowSeconds) + " s, the latest for '" + name + "' from " +
                           (address.empty() ? std::string("an unknown address") : address);
  if (first) LOG(WARNING) << "[WebUserService] Browser panel: " << text;
  SystemEventManager::Instance().Raise(kCondition, SystemEventManager::Severity::kWarning,
                                       SystemEventManager::Category::kBrowser, "Many failed panel sign-ins", text);
}

void SignInFailureWatch::tick(std::int64_t now) {
  forget(now);
  if (!raised_ || failures_.size() >= kBurst) return;
  raised_ = false;
  SystemEventManager::Instance().Clear(kCondition);
  LOG(INFO) << "[WebUserService] Browser panel: the burst of failed sign-ins is over";
}
