#pragma once

// The process's one libre event loop. The audio engine facade runs it on a
// thread of its own for the engine's life (whether or not SIP is configured);
// everything that uses libre objects (the TURN client, its UDP sockets, SIP)
// hands its work to the loop with Post and never touches libre from another
// thread. Work reaches the loop through libre's message queue: Post appends a
// job to a queue guarded by a short mutex and pushes one wake-up message when
// the queue was empty, so a burst of posts costs one wake-up.
//
// While no loop runs, Post runs the job at once on the caller's thread (no
// other thread touches libre then), so owners can always release their libre
// objects. When the loop ends, queued jobs still run on its thread, then every
// attached owner's release step, before the loop thread returns.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

struct mqueue;

namespace orvex {

class LibreLoop {
 public:
  using Job = std::function<void()>;

  // The process-wide loop (libre is initialised once, on first use); never destroyed.
  static LibreLoop& Instance();

  // The descriptors the loop can watch (those numbered below it) for a
  // process limit: half of it, at least the library's own 1024 and at most 65536.
  static constexpr std::size_t kDefaultLoopDescriptors = 1024;
  static constexpr std::size_t kMostLoopDescriptors = 65536;
  static std::size_t LoopDescriptorsFor(std::uint64_t process_limit);

  LibreLoop(const LibreLoop&) = delete;
  LibreLoop& operator=(const LibreLoop&) = delete;

  // Runs the loop on the calling thread until Stop. False when a loop already
  // runs or libre's message queue cannot be made (then nothing ran).
  bool Run();
  // Ends a running loop (from any thread); Run returns once the queued jobs and
  // release steps have run. Safe when no loop runs.
  void Stop();
  // True between the start of Run and its end.
  bool Running() const;
  // True on the thread inside Run.
  bool OnLoopThread() const;

  // Hands a job to the loop (see above). Never blocks on the loop's work.
  void Post(Job job);
  // Posts only while the loop runs (false otherwise, and the job is dropped):
  // for real-time callers, which must never run libre work themselves.
  bool PostIfRunning(Job job);
  // Posts and waits until the job ran (at once on the loop thread itself).
  void Call(const Job& job);

  // An owner of libre objects names the step that releases them; the loop runs
  // it when it ends while the owner is still attached. Detach before the owner
  // goes (Detach waits for nothing).
  std::uint64_t Attach(Job release);
  void Detach(std::uint64_t id);

 private:
  LibreLoop();
  static void OnMessage(int id, void* data, void* arg);
  void Drain();

  mutable std::mutex mutex_;
  std::vector<Job> jobs_;
  std::vector<Job> draining_;  // loop thread only; both keep their capacity
  bool running_ = false;
  bool wake_pending_ = false;
  bool stop_requested_ = false;
  std::thread::id loop_thread_{};
  mqueue* queue_ = nullptr;
  std::map<std::uint64_t, Job> owners_;
  std::uint64_t next_owner_ = 1;
  // Serialises jobs run at once while no loop runs against the loop's start.
  std::mutex inline_mutex_;
};

}  // namespace orvex
