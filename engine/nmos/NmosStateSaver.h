#pragma once

// Writes a state file of the NMOS node off the threads that answer
// controllers: Request() returns at once, and the save runs on the saver's
// own thread, once for all the requests made while it was idle or writing.
// Each save writes the state as it is when it runs, so the file ends as the
// last request left the state however requests and saves interleave. A
// request's answer therefore never waits for the disk (a flush of a loaded
// disk takes seconds). Flush() waits for the saves asked for before it; the
// destructor flushes and joins the thread.
//
// A save that fails (a full or read-only disk) leaves the file behind the
// state the controllers were answered with: the saver shows that as a
// condition and saves again every retry interval, without a further request,
// until a save succeeds, which clears the condition.
//
// Saves that succeed are at least kPace apart (a Flush or the stop does not
// wait for it): a controller flooding requests that each stage a large
// document (a 64 KiB transport file, a requested time of many leading zeros)
// would otherwise have the engine write the whole file once per request, as
// fast as the disk takes it. What comes meanwhile is in the next save.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace nmos {

class NmosStateSaver {
 public:
  // One save: the empty text when the file was written, else why not.
  using Save = std::function<std::string()>;
  // How a file left behind is shown: the condition's id and title.
  struct Shown {
    std::string condition_id;
    std::string title;
  };
  static constexpr std::chrono::milliseconds kRetry{2000};
  static constexpr std::chrono::milliseconds kPace{250};

  explicit NmosStateSaver(Save save, Shown shown = {}, std::chrono::milliseconds retry = kRetry);
  ~NmosStateSaver();
  NmosStateSaver(const NmosStateSaver&) = delete;
  NmosStateSaver& operator=(const NmosStateSaver&) = delete;

  // Asks for a save; the thread starts with the first request. Where no
  // thread can be started the save runs here.
  void Request();
  // Returns once every save requested before the call has been tried.
  void Flush();

 private:
  void Run();
  // Runs one save and shows its outcome; true when it wrote the file.
  bool Attempt();

  const Save save_;
  const Shown shown_;
  const std::chrono::milliseconds retry_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable saved_;
  // Requests made so far, and how many of them a finished save covered.
  std::uint64_t requested_ = 0;
  std::uint64_t written_ = 0;
  bool stopping_ = false;
  // Callers waiting in Flush, which end the pause between saves.
  int flushing_ = 0;
  // The last save failed: the file is behind until one succeeds (guarded by
  // attempt_lock_, which also keeps two attempts apart).
  std::mutex attempt_lock_;
  bool failing_ = false;
  std::string failure_;
  std::thread thread_;
};

}  // namespace nmos
