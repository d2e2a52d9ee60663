#pragma once

// GrpcLifetime: the engine program's own hold on gRPC's library, taken before
// the engine starts and given back once the engine is gone, so that gRPC's
// threads (its timers, executors, callback queues, event-engine pool) have
// ended before main returns. A gRPC thread still ending while the process
// exits races OpenSSL's exit handler, which frees the per-thread state of
// every thread while the ending thread frees its own: a double free at the
// very end of a stop.
//
// Two things make a gRPC thread outlive the library's shutdown. Without this
// hold the last reference may go on one of gRPC's own threads (a channel
// released in a callback), and gRPC then runs its clean-up on a detached
// thread that nothing waits for. And even a clean-up on this thread joins
// only some of gRPC's threads: its event-engine pool and that engine's timer
// threads are detached and counted, and the count drops before such a thread
// has finished ending. So End waits for both: the library's clean-up, and
// every thread bearing the name of one of those detached threads (as the
// kernel lists them) to be gone, within a bound, so that nothing hangs at
// exit. The bound covers the clean-up itself, which joins gRPC's timer and
// executor threads: a thread of gRPC's held up holds the stop up no longer
// than the bound, and the answer says which threads were there and what each
// was blocked in.

#include <chrono>
#include <string>
#include <vector>

class GrpcLifetime {
 public:
  GrpcLifetime();
  // Ends the hold if End did not.
  ~GrpcLifetime();
  GrpcLifetime(const GrpcLifetime&) = delete;
  GrpcLifetime& operator=(const GrpcLifetime&) = delete;

  // Gives back the hold and waits up to the bound until gRPC's library has
  // shut down and its threads are gone. True when they are; false when the
  // bound ran out first (Remaining then says what was left, and the clean-up
  // may still be running: the process then must not run its exit handlers).
  // Once only; later calls return the first one's answer at once.
  bool End(std::chrono::milliseconds bound);

  // What End found still there when its bound ran out: "the library" when
  // something else still held it; "the library's shutdown, still running
  // beside" the process's other threads, each with what it was blocked in
  // ("grpc_global_tim (in epoll_wait with a time-out of 10000 ms)"), when its
  // clean-up had not finished; else the names of gRPC's threads left.
  const std::string& Remaining() const { return remaining_; }

  // The names of this process's threads bearing the name of a thread gRPC
  // does not join at its shutdown, one per thread.
  static std::vector<std::string> GrpcThreads();

 private:
  bool held_ = true;
  bool ended_ = false;
  std::string remaining_;
};
