#pragma once

// The thread that runs the closing hook of a server stream the engine ended on
// its own account (a client that stopped reading, a panel removed, the engine
// stopping). gRPC completes such a call, and runs its last reaction, only once
// the write in flight is done or the client cancels: a client that reads
// nothing would keep the stream registered with its producers, listed and
// holding what it opened, for as long as it stays connected. The writer ends
// its stream under its own mutex, often inside a producer's registry lock,
// where the hook (which takes that lock) cannot run; it hands the hook here.
// Hooks run one at a time, in the order handed over.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class StreamClosings {
 public:
  static StreamClosings& Instance();

  StreamClosings(const StreamClosings&) = delete;
  StreamClosings& operator=(const StreamClosings&) = delete;
  ~StreamClosings();

  // Runs work on the closing thread, started with the first one.
  void Post(std::function<void()> work);

 private:
  StreamClosings() = default;
  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> waiting_;
  bool stop_ = false;
  std::thread thread_;
};
