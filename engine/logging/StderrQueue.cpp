#include "logging/StderrQueue.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

namespace orvex::log {

namespace {

void WriteQueuedText(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

StderrQueue::StderrQueue(int fd, std::size_t max_queued_bytes) : fd_(fd), max_queued_bytes_(max_queued_bytes) {
  std::thread([this] { WriteLoop(); }).detach();
}

void StderrQueue::Push(std::string_view line) {
  {
    std::lock_guard hold(mutex_);
    if (queued_.size() + line.size() > max_queued_bytes_) {
      ++dropped_;
      ++dropped_total_;
      return;
    }
    if (dropped_ > 0) {
      queued_ += "[" + std::to_string(dropped_) + " log line(s) left out here: standard error did not keep up]\n";
      dropped_ = 0;
    }
    queued_.append(line);
  }
  wake_.notify_one();
}

bool StderrQueue::Flush(std::chrono::milliseconds limit) {
  std::unique_lock hold(mutex_);
  return written_.wait_for(hold, limit, [this] { return queued_.empty() && !writing_; });
}

std::uint64_t StderrQueue::dropped_total() const {
  std::lock_guard hold(mutex_);
  return dropped_total_;
}

void StderrQueue::WriteLoop() {
  std::string batch;
  for (;;) {
    {
      std::unique_lock hold(mutex_);
      writing_ = false;
      written_.notify_all();
      wake_.wait(hold, [this] { return !queued_.empty(); });
      batch.swap(queued_);
      queued_.clear();
      writing_ = true;
    }
    WriteQueuedText(fd_, batch);
    batch.clear();
  }
}

}  // namespace orvex::log
