#include "nmos/NmosStateSaver.h"

#include <exception>
#include <system_error>

#include "logging/Log.h"

namespace nmos {

NmosStateSaver::NmosStateSaver(std::function<void()> save) : save_(std::move(save)) {}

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
  // Without a thread, saves are this caller's (they never interleave: the save serializes them).
  try {
    save_();
  } catch (const std::exception& error) {
    LOG(ERROR) << "NMOS state save failed: " << error.what();
  }
  std::lock_guard hold(mutex_);
  written_ = requested_;
  saved_.notify_all();
}

void NmosStateSaver::Flush() {
  std::unique_lock hold(mutex_);
  const std::uint64_t target = requested_;
  saved_.wait(hold, [&] { return written_ >= target; });
}

void NmosStateSaver::Run() {
  std::unique_lock hold(mutex_);
  while (true) {
    wake_.wait(hold, [this] { return requested_ > written_ || stopping_; });
    if (requested_ == written_) return;
    // One save for every request made so far: it reads the state as it is now.
    const std::uint64_t covered = requested_;
    hold.unlock();
    try {
      save_();
    } catch (const std::exception& error) {
      LOG(ERROR) << "NMOS state save failed: " << error.what();
    }
    hold.lock();
    written_ = covered;
    saved_.notify_all();
  }
}

}  // namespace nmos
