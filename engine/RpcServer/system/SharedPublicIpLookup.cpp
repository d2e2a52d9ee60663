#include "RpcServer/system/SharedPublicIpLookup.h"

SharedPublicIpLookup::SharedPublicIpLookup(Lookup lookup) : lookup_(std::move(lookup)) {}

SharedPublicIpLookup::~SharedPublicIpLookup() {
  std::thread last;
  {
    std::lock_guard hold(mutex_);
    last = std::move(thread_);
  }
  if (last.joinable()) last.join();
}

void SharedPublicIpLookup::Ask(Answer answer) {
  std::lock_guard hold(mutex_);
  waiting_.push_back(std::move(answer));
  if (running_) return;
  running_ = true;
  // The previous lookup has handed out its answers and no longer takes the lock.
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([this] { Run(); });
}

void SharedPublicIpLookup::Run() {
  const orvex::PublicIpResult result = lookup_();
  std::vector<Answer> answers;
  {
    std::lock_guard hold(mutex_);
    answers.swap(waiting_);
    running_ = false;
  }
  for (const Answer& answer : answers) answer(result);
}
