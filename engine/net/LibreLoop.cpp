#include "net/LibreLoop.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <re.h>
// The module name and level re_dbg.h's own macros would use; this file only
// routes the library's lines to the log (dbg_handler_set).
#define DEBUG_MODULE "libre"
#define DEBUG_LEVEL 5
#include <re_dbg.h>

#include "logging/Log.h"

namespace orvex {

namespace {

// Message ids of the loop's queue.
constexpr int kWake = 0;
constexpr int kCancel = 1;

void RunGuarded(const LibreLoop::Job& job) {
  try {
    job();
  } catch (const std::exception& e) {
    LOG(ERROR) << "LibreLoop: a job failed: " << e.what();
  } catch (...) {
    LOG(ERROR) << "LibreLoop: a job failed";
  }
}

// The library's own lines (written to stderr unless a handler takes them) go
// to the engine's log, a few per window: a flood of bad SIP messages makes the
// library warn for each, and those are only counted, the next line logged
// saying how many were left out. Control bytes (a peer's text may be quoted)
// are escaped.
constexpr unsigned kLibraryLinesPerWindow = 20;
constexpr std::chrono::seconds kLibraryLineWindow{10};

void LibraryLine(int /*level*/, const char* text, size_t length, void* /*arg*/) {
  static std::mutex mutex;
  static std::chrono::steady_clock::time_point window_start{};
  static unsigned lines = 0;
  static std::uint64_t left_out = 0;
  std::uint64_t earlier = 0;
  {
    std::lock_guard<std::mutex> hold(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start >= kLibraryLineWindow) {
      window_start = now;
      lines = 0;
    }
    if (lines >= kLibraryLinesPerWindow) {
      ++left_out;
      return;
    }
    ++lines;
    earlier = std::exchange(left_out, 0);
  }
  std::string line;
  for (size_t i = 0; i < length && line.size() < 512; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' && i + 1 == length) break;
    if (c < 0x20 || c >= 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      line += "\\x";
      line += kHex[c >> 4];
      line += kHex[c & 15];
    } else {
      line += static_cast<char>(c);
    }
  }
  LOG(WARNING) << "libre: " << line
               << (earlier > 0 ? " (" + std::to_string(earlier) + " earlier library line(s) left out)" : std::string());
}

}  // namespace

LibreLoop& LibreLoop::Instance() {
  static LibreLoop* loop = new LibreLoop();  // never destroyed before process exit
  return *loop;
}

LibreLoop::LibreLoop() {
  if (const int err = libre_init(); err != 0) LOG(ERROR) << "LibreLoop: libre_init failed: " << std::strerror(err);
  dbg_handler_set(&LibraryLine, nullptr);
  // The loop watches only descriptors numbered below its table's size, 1024
  // unless set before its first use: an engine holding more than that (a
  // large routing matrix, many streams or connections) could then open no
  // SIP agent's RTP socket, accept no SIP TCP connection and make no TURN
  // socket ("rtp listen error: 24"). The table takes the lower half of the
  // process's descriptor numbers: connections a peer opens to the SIP port
  // find their end there (one numbered above it is closed at once), so they
  // never take the half the rest of the engine opens its files and sockets in.
  rlimit limit{};
  std::size_t size = kDefaultLoopDescriptors;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    size = LoopDescriptorsFor(limit.rlim_cur == RLIM_INFINITY ? kMostLoopDescriptors * 2 : limit.rlim_cur);
  if (const int err = fd_setsize(static_cast<int>(size)); err != 0)
    LOG(ERROR) << "LibreLoop: could not size the loop for " << size << " descriptors: " << std::strerror(err);
}

std::size_t LibreLoop::LoopDescriptorsFor(std::uint64_t process_limit) {
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(process_limit / 2, kDefaultLoopDescriptors, kMostLoopDescriptors));
}

bool LibreLoop::Run() {
  {
    std::lock_guard<std::mutex> inline_guard(inline_mutex_);
    std::lock_guard<std::mutex> guard(mutex_);
    if (running_) {
      LOG(WARNING) << "LibreLoop: the event loop already runs";
      return false;
    }
    if (stop_requested_) {
      // Stopped before it began.
      stop_requested_ = false;
      return true;
    }
    mqueue* queue = nullptr;
    if (const int err = mqueue_alloc(&queue, &LibreLoop::OnMessage, this); err != 0) {
      LOG(ERROR) << "LibreLoop: mqueue_alloc failed: " << std::strerror(err);
      return false;
    }
    queue_ = queue;
    running_ = true;
    wake_pending_ = false;
    loop_thread_ = std::this_thread::get_id();
  }
  LOG(INFO) << "LibreLoop: event loop running";
  if (const int err = re_main(nullptr); err != 0) LOG(ERROR) << "LibreLoop: re_main ended with " << std::strerror(err);

  // The queued jobs, then the owners' release steps, then whatever they queued.
  Drain();
  std::vector<Job> releases;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& [id, release] : owners_) releases.push_back(release);
  }
  for (const Job& release : releases) RunGuarded(release);
  while (true) {
    Drain();
    std::lock_guard<std::mutex> guard(mutex_);
    if (!jobs_.empty()) continue;
    running_ = false;
    stop_requested_ = false;
    loop_thread_ = std::thread::id{};
    mem_deref(queue_);
    queue_ = nullptr;
    break;
  }
  LOG(INFO) << "LibreLoop: event loop ended";
  return true;
}

void LibreLoop::Stop() {
  std::lock_guard<std::mutex> guard(mutex_);
  stop_requested_ = true;
  if (running_ && queue_ != nullptr) {
    if (const int err = mqueue_push(queue_, kCancel, nullptr); err != 0)
      LOG(ERROR) << "LibreLoop: could not wake the event loop to stop it: " << std::strerror(err);
  }
}

bool LibreLoop::Running() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return running_;
}

bool LibreLoop::OnLoopThread() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return running_ && loop_thread_ == std::this_thread::get_id();
}

void LibreLoop::Post(Job job) {
  while (true) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (running_) {
        jobs_.push_back(std::move(job));
        if (!wake_pending_) {
          wake_pending_ = true;
          if (const int err = mqueue_push(queue_, kWake, nullptr); err != 0) {
            wake_pending_ = false;
            LOG(ERROR) << "LibreLoop: could not wake the event loop: " << std::strerror(err);
          }
        }
        return;
      }
    }
    std::lock_guard<std::mutex> inline_guard(inline_mutex_);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (running_) continue;  // the loop started meanwhile: queue it there
    }
    RunGuarded(job);
    return;
  }
}

bool LibreLoop::PostIfRunning(Job job) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!running_) return false;
  jobs_.push_back(std::move(job));
  if (!wake_pending_) {
    wake_pending_ = true;
    if (mqueue_push(queue_, kWake, nullptr) != 0) wake_pending_ = false;
  }
  return true;
}

void LibreLoop::Call(const Job& job) {
  if (OnLoopThread()) {
    RunGuarded(job);
    return;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  Post([&job, &done] {
    RunGuarded(job);
    done.set_value();
  });
  finished.wait();
}

std::uint64_t LibreLoop::Attach(Job release) {
  std::lock_guard<std::mutex> guard(mutex_);
  const std::uint64_t id = next_owner_++;
  owners_.emplace(id, std::move(release));
  return id;
}

void LibreLoop::Detach(std::uint64_t id) {
  std::lock_guard<std::mutex> guard(mutex_);
  owners_.erase(id);
}

void LibreLoop::OnMessage(int id, void* /*data*/, void* arg) {
  auto* self = static_cast<LibreLoop*>(arg);
  if (id == kCancel) {
    re_cancel();
    return;
  }
  self->Drain();
}

void LibreLoop::Drain() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    draining_.swap(jobs_);
    wake_pending_ = false;
  }
  for (const Job& job : draining_) RunGuarded(job);
  draining_.clear();
}

}  // namespace orvex
