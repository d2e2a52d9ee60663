#include "nmos/NmosStateSaver.h"

#include <exception>
#include <system_error>

#include "events/SystemEventManager.h"
#include "logging/Log.h"

namespace nmos {

NmosStateSaver::NmosStateSaver(Save save, Shown shown, std::chrono::milliseconds retry)
    : save_(std::move(save)), shown_(std::move(shown)), retry_(retry) {}

NmosStateSaver::~NmosStateSaver() {
  {
    std::lock_guard hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void NmosStateSaver::Request() {
  {
    std::lock_guard hold(mutex_);
    ++requested_;
    if (!stopping_ && !thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error& error) {
        LOG(WARNING) << "NMOS state saver: no thread (" << error.what() << "); saving at once";
      }
    }
    if (thread_.joinable()) {
      wake_.notify_one();
      return;
    }
  }
  // Without a thread, saves are this caller's (they never interleave: the
  // attempt lock serializes them), and a failed one waits for the next request.
  Attempt();
  std::lock_guard hold(mutex_);
  written_ = requested_;
  saved_.notify_all();
}

void NmosStateSaver::Flush() {
  std::unique_lock hold(mutex_);
  const std::uint64_t target = requested_;
  ++flushing_;
  wake_.notify_all();
  saved_.wait(hold, [&] { return written_ >= target; });
  --flushing_;
}

bool NmosStateSaver::Attempt() {
  std::string error;
  try {
    error = save_();
  } catch (const std::exception& thrown) {
    error = thrown.what();
    if (error.empty()) error = "the save failed";
  }
  std::lock_guard attempt(attempt_lock_);
  if (error.empty()) {
    if (failing_) {
      LOG(INFO) << "NMOS state saved again (" << shown_.title << ")";
      if (!shown_.condition_id.empty()) SystemEventManager::Instance().Clear(shown_.condition_id);
    }
    failing_ = false;
    failure_.clear();
    return true;
  }
  // Said once a failure and again when its reason changes, not at every retry.
  if (!failing_ || error != failure_) {
    LOG(ERROR) << "NMOS state save failed: " << error << "; tried again every " << retry_.count() << " ms";
    if (!shown_.condition_id.empty())
      SystemEventManager::Instance().Raise(shown_.condition_id, SystemEventManager::Severity::kWarning,
                                           SystemEventManager::Category::kStreams, shown_.title,
                                           error + "; what the controllers were answered with is kept and saved "
                                                   "again every " + std::to_string(retry_.count()) +
                                               " ms until this succeeds");
  }
  failing_ = true;
  failure_ = error;
  return false;
}

void NmosStateSaver::Run() {
  std::unique_lock hold(mutex_);
  bool behind = false;
  while (true) {
    const auto owed = [this] { return requested_ > written_ || stopping_; };
    // A file left behind is saved again after the retry interval, asked or not.
    const bool retry = behind ? !wake_.wait_for(hold, retry_, owed) : (wake_.wait(hold, owed), false);
    // Stopping with nothing owed; a file still behind gets one last try.
    if (!retry && requested_ == written_ && !behind) return;
    // One save for every request made so far: it reads the state as it is now.
    const std::uint64_t covered = requested_;
    const bool last = stopping_;
    hold.unlock();
    behind = !Attempt();
    hold.lock();
    written_ = covered;
    saved_.notify_all();
    // At the end a file still behind is given up (it was said).
    if (last && requested_ == written_) return;
    if (!behind) wake_.wait_for(hold, kPace, [this] { return stopping_ || flushing_ > 0; });
  }
}

}  // namespace nmos
