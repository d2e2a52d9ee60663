#pragma once

// Writes a state file of the NMOS node off the threads that answer
// controllers: Request() returns at once, and the save runs on the saver's
// own thread, once for all the requests made while it was idle or writing.
// Each save writes the state as it is when it runs, so the file ends as the
// last request left the state however requests and saves interleave. A
// request's answer therefore never waits for the disk (a flush of a loaded
// disk takes seconds). Flush() waits for the saves asked for before it; the
// destructor flushes and joins the thread.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace nmos {

class NmosStateSaver {
 public:
  explicit NmosStateSaver(std::function<void()> save);
  ~NmosStateSaver();
  NmosStateSaver(const NmosStateSaver&) = delete;
  NmosStateSaver& operator=(const NmosStateSaver&) = delete;

  // Asks for a save; the thread starts with the first request. Where no
  // thread can be started the save runs here.
  void Request();
  // Returns once every save requested before the call has been written.
  void Flush();

 private:
  void Run();

  const std::function<void()> save_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable saved_;
  // Requests made so far, and how many of them a finished save covered.
  std::uint64_t requested_ = 0;
  std::uint64_t written_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nmos
