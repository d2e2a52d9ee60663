/*
 * Shares one lookup thread among callers: Ask answers from last_ or queues in waiting_, and Run
 * empties that queue, with mutex_ guarding the state between them.
 */
#include "RpcServer/system/SharedPublicIpLookup.h"

SharedPublicIpLookup::SharedPublicIpLookup(Lookup lookup, Clock clock)
    : lookup_(std::move(lookup)), clock_(std::move(clock)) {}

SharedPublicIpLookup::~SharedPublicIpLookup() {
  stop_.request_stop();
  std::thread last;
  {
    std::lock_guard hold(mutex_);
    last = std::move(thread_);
  }
  // Joined without the lock, because Run needs it to finish.
  if (last.joinable()) last.join();
}

void SharedPublicIpLookup::Ask(Answer answer) {
  std::unique_lock hold(mutex_);
  // A result aged 59 s is reused; at 60 s a new lookup starts.
  if (!running_ && last_ && startedAt_ && Now() - *startedAt_ < kFreshFor) {
    // Copied so that the answer can run unlocked while another thread replaces last_.
    const orvex::PublicIpResult fresh = *last_;
    hold.unlock();
    answer(fresh);
    return;
  }
  waiting_.push_back(std::move(answer));
  if (running_) return;
  running_ = true;
  startedAt_ = Now();
  // The previous lookup has handed out its answers and no longer takes the lock.
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([this] { Run(); });
}

void SharedPublicIpLookup::Run() {
  const orvex::PublicIpResult result = lookup_(stop_.get_token());
  std::vector<Answer> answers;
  {
    std::lock_guard hold(mutex_);
    // Emptying the queue and clearing running_ under one lock leaves no caller queued behind a
    // finished lookup.
    answers.swap(waiting_);
    last_ = result;
    running_ = false;
  }
  for (const Answer& answer : answers) answer(result);
}

std::chrono::steady_clock::time_point SharedPublicIpLookup::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}
