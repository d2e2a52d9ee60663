#pragma once

// One core's side of a link test, on a thread of its own: for every step it
// opens the step's channel, reports Ready, waits for the client's Go, runs the
// link session over the channel and reports the step's result. A missing Go
// or a cancel ends the test; a failed step does not.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "linktest/LinkTestPlan.h"
#include "linktest/SessionConfig.h"
#include "link_test.pb.h"

namespace orvex::linktest {

class LinkChannel;

class LinkTestRunner {
 public:
  struct Hooks {
    // Sends an update to the administration client; must be set.
    std::function<void(const audio_worker::LinkTestUpdate&)> emit;
    ClockSource clock;
    // Whether this core carries live remote streams; may be empty.
    std::function<bool()> live_streams;
    std::string core_id;
    // The steady clock and sleeps of the runner and its sessions.
    SessionTimers timers;
    // The core's [link_test] max_mbps, the fastest sustained load its
    // sessions send (0: no bound).
    double max_mbps = 0.0;
  };

  static constexpr const char* kLiveStreamsReason =
      "this core carries live remote streams; set allow_with_live_streams to load the link anyway";

  // plan: normalised (NormalizePlan).
  LinkTestRunner(audio_worker::LinkTestPlan plan, Hooks hooks);
  ~LinkTestRunner();
  LinkTestRunner(const LinkTestRunner&) = delete;
  LinkTestRunner& operator=(const LinkTestRunner&) = delete;

  void Start();
  // Releases every step up to this index.
  void Go(std::uint32_t step);
  void Cancel();
  void Join();

  // The one-test-per-core claim.
  static bool TryClaim();
  static void Release();

 private:
  void Run();
  bool WaitForGo(std::uint32_t step);
  audio_worker::LinkTestStepResult RunStep(const audio_worker::LinkTestStep& step);

  audio_worker::LinkTestPlan plan_;
  Hooks hooks_;
  std::atomic<bool> cancel_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::int64_t released_ = -1;
  // The running step's connection (TCP, SRT), which Cancel closes: a send
  // waiting on the peer's window (a peer that reads nothing, a path gone
  // dead) holds the session's threads, and only a close ends it.
  LinkChannel* connection_ = nullptr;
};

}  // namespace orvex::linktest
