#pragma once

// A server stream that writes one message, waits, and writes the next, with a
// gRPC alarm between the writes: the heartbeat, system information, load and
// failover status streams. Each subclass fills the message, says how long to
// wait after a write and may skip a message that says nothing new. The flags under the mutex (pending: an alarm is set and has not
// fired; finished: Finish was called; done: gRPC reported the call complete)
// make the reactor delete itself exactly once, by whichever comes last of the
// completion callback and the callback of an outstanding alarm. The stream is
// registered with OpenServerStreams, so a stopping engine ends it at once.

#include <grpcpp/alarm.h>
#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "RpcServer/reactors/OpenServerStreams.h"

template <typename T>
class AlarmWriteReactor : public grpc::ServerWriteReactor<T> {
 public:
  // write_failure: the UNAVAILABLE message that ends the stream when a write
  // fails; empty leaves the ending to the call's cancellation.
  explicit AlarmWriteReactor(std::string write_failure)
      : write_failure_(std::move(write_failure)),
        open_token_(OpenServerStreams::Instance().Add([this](const grpc::Status& status) {
          std::lock_guard<std::mutex> lock(mutex_);
          FinishLocked(status);
        })) {}
  ~AlarmWriteReactor() override { OpenServerStreams::Instance().Remove(open_token_); }
  AlarmWriteReactor(const AlarmWriteReactor&) = delete;
  AlarmWriteReactor& operator=(const AlarmWriteReactor&) = delete;

  void OnWriteDone(bool ok) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (finished_) return;
      if (!ok) {
        if (!write_failure_.empty()) FinishLocked(grpc::Status(grpc::StatusCode::UNAVAILABLE, write_failure_));
        return;
      }
      pending_ = true;
    }
    ScheduleNext(Period());
  }

  void OnCancel() override {
    std::lock_guard<std::mutex> lock(mutex_);
    FinishLocked(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      if (pending_) return;  // the alarm's callback deletes this reactor
    }
    delete this;
  }

 protected:
  // Fills the next message, with the mutex held.
  virtual void Fill(T& message) = 0;
  // The wait after a successful write.
  virtual std::chrono::milliseconds Period() const = 0;
  // Whether the filled message is written; a skipped one waits another period.
  virtual bool Worth(const T& /*message*/) { return true; }

  // Starts the stream: the first message after the delay (0: written at once).
  void Begin(std::chrono::milliseconds first_delay) {
    if (first_delay.count() <= 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      WriteLocked();
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_ = true;
    }
    ScheduleNext(first_delay);
  }

 private:
  void ScheduleNext(std::chrono::milliseconds delay) {
    alarm_.Set(std::chrono::system_clock::now() + delay, [this](bool ok) { OnAlarm(ok); });
    // A stream finished while the alarm was being set: its callback runs
    // at once with ok false instead of after the whole period.
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) alarm_.Cancel();
  }

  void OnAlarm(bool ok) {
    bool again = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_ = false;
      if (!done_) {
        if (!ok || finished_ || WriteLocked()) return;
        pending_ = again = true;  // skipped: look again after a period
      }
    }
    if (again) {
      ScheduleNext(Period());
      return;
    }
    delete this;
  }

  // False when the message was skipped.
  bool WriteLocked() {
    if (finished_) return true;
    Fill(message_);
    if (!Worth(message_)) return false;
    this->StartWrite(&message_);
    return true;
  }

  void FinishLocked(const grpc::Status& status) {
    if (finished_) return;
    finished_ = true;
    alarm_.Cancel();
    this->Finish(status);
  }

  const std::string write_failure_;
  std::mutex mutex_;
  T message_;
  grpc::Alarm alarm_;
  bool pending_ = false;
  bool finished_ = false;
  bool done_ = false;
  const std::uint64_t open_token_;
};
