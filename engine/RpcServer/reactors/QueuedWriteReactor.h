#pragma once

// The engine's writer for server-streaming methods of the gRPC callback API.
// Producers on any thread hand it messages with Send(); it keeps them in a
// bounded queue and writes them one at a time (gRPC allows one outstanding
// write per call). It ends the stream itself when the client stops reading
// (RESOURCE_EXHAUSTED), when a write fails (OK) or when the call is cancelled
// (CANCELLED), and when the engine stops (OpenServerStreams). A client counts
// as not reading once its queue holds the limit of messages or, beside one
// message at least, kQueuedBytesLimit bytes of them: a stream of large reports
// (a device's routes, a panel's configuration) would otherwise tie up the limit
// times their size, gigabytes, for one stalled client. What a stream
// opens with (the present state, a backlog) is handed over at once with
// SendOpening(): it is bounded by its producer, not by the queue limit, which
// judges only how far the client falls behind the messages that follow. A
// writer that registers with its producer before it reads the present state
// brackets that reading with BeginOpening() and EndOpening(): a change sent
// meanwhile waits behind the state read, so a removal can never reach the
// client before the creation it undoes. Deriving writers
// unregister from their producers in OnClosing(), which returns only once no
// producer can reach the writer any more: a producer that calls its listeners
// outside its lock must make the removal wait for a call under way (the
// transcriber manager's listeners do), or hand the writer a guard it clears.
//
// A stream the writer ends itself runs its OnClosing() at once on the closing
// thread (StreamClosings): gRPC calls OnDone() only when the write in flight
// completes, and a client that reads nothing would otherwise stay registered,
// listed and holding what its stream opened. OnClosing() runs once, whichever
// of the closing thread, OnCancel() and OnDone() comes first; the others wait
// until it has returned.
//
// Writers are created with new in the service method, returned to gRPC as the
// call's reactor and deleted by OnDone(), once a closing handed over has run.
// Lock order: a producer's registry lock, then the writer's mutex;
// OnClosing() runs without the writer's mutex.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <grpcpp/support/server_callback.h>
#include <grpcpp/support/status.h>

#include "RpcServer/reactors/OpenServerStreams.h"
#include "RpcServer/reactors/StreamClosings.h"

// The status text that ends a stream whose client stopped reading.
extern const char kClientNotReadingMessage[];

// The serialized bytes of the messages a stream may hold waiting for its
// client (the one being written included, the opening messages not), beside
// the first: held in memory, they take some times more.
inline constexpr std::size_t kQueuedBytesLimit = 8u << 20;

template <typename T>
class QueuedWriteReactor : public grpc::ServerWriteReactor<T> {
 public:
  explicit QueuedWriteReactor(std::size_t queue_limit, std::size_t bytes_limit = kQueuedBytesLimit)
      : queue_limit_(queue_limit), bytes_limit_(bytes_limit), open_token_(OpenServerStreams::Instance().Add([this](const grpc::Status& status) {
          std::lock_guard<std::mutex> lock(mutex_);
          FinishLocked(status);
        })) {}
  // Its ender does nothing once the stream is finished, which it is by the
  // time gRPC calls OnDone(); only the base's members are touched.
  ~QueuedWriteReactor() override { OpenServerStreams::Instance().Remove(open_token_); }

  QueuedWriteReactor(const QueuedWriteReactor&) = delete;
  QueuedWriteReactor& operator=(const QueuedWriteReactor&) = delete;

  // Queues one message. Once the stream is finished the message is dropped;
  // a full queue finishes the stream with RESOURCE_EXHAUSTED.
  void Send(T message) {
    const std::size_t bytes = message.ByteSizeLong();
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_ || finish_when_written_) return;
    const std::size_t waiting = queue_.size() - opening_held_ + behind_opening_.size();
    if (waiting < queue_limit_ && (waiting == 0 || live_bytes_ + bytes <= bytes_limit_)) {
      live_bytes_ += bytes;
      if (opening_) {
        behind_opening_.push_back({std::move(message), false, bytes});
      } else {
        queue_.push_back({std::move(message), false, bytes});
        WriteNextLocked();
      }
      return;
    }
    FinishLocked(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, kClientNotReadingMessage));
  }

  // Queues one message of what the stream opens with, whatever the queue
  // holds: an engine with more transcribers than the limit, or a backlog
  // longer than it, is sent whole to a client that reads. Such messages do
  // not count against the limit while they wait.
  void SendOpening(T message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_ || finish_when_written_) return;
    queue_.push_back({std::move(message), true, 0});
    ++opening_held_;
    WriteNextLocked();
  }

  // From here until EndOpening(), messages of Send() wait behind those of
  // SendOpening(); they count against the queue limit as they wait.
  void BeginOpening() {
    std::lock_guard<std::mutex> lock(mutex_);
    opening_ = true;
  }
  // The opening is all queued: what waited behind it follows, in order.
  void EndOpening() {
    std::lock_guard<std::mutex> lock(mutex_);
    opening_ = false;
    for (Held& held : behind_opening_) queue_.push_back(std::move(held));
    behind_opening_.clear();
    WriteNextLocked();
  }

  void OnDone() override {
    CloseOnce();
    {
      std::unique_lock<std::mutex> lock(closing_->mutex);
      closing_->changed.wait(lock, [this] { return !closing_->handed_over || closing_->handed_over_ran; });
    }
    delete this;
  }

  void OnCancel() override {
    CloseOnce();
    std::lock_guard<std::mutex> lock(mutex_);
    FinishLocked(grpc::Status::CANCELLED);
  }

  void OnSendInitialMetadataDone(bool /*ok*/) override {}

  void OnWriteDone(bool ok) override {
    std::lock_guard<std::mutex> lock(mutex_);
    write_in_flight_ = false;
    if (!queue_.empty()) {
      if (queue_.front().opening) --opening_held_;
      live_bytes_ -= queue_.front().bytes;
      queue_.pop_front();
    }
    if (!ok) {
      FinishLocked(grpc::Status::OK);
    } else if (queue_.empty() && finish_when_written_) {
      FinishLocked(std::move(*finish_when_written_));
    } else {
      WriteNextLocked();
    }
  }

  // Unregisters the writer from its producers; the writer is deleted as soon
  // as OnDone() returns, so it must not return while a producer is still
  // inside a call to it. Runs once, on a gRPC thread or the closing thread.
  virtual void OnClosing() {}

  // Messages held, the one being written included. Never above the limit
  // beyond the opening messages still held.
  std::size_t QueuedCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

 protected:
  // Starts the write of the front message unless one is in flight, the stream
  // is finished or nothing is queued. The message stays at the front of the
  // queue (std::deque keeps it in place) until its write completes.
  void WriteNextLocked() {
    if (write_in_flight_ || finished_ || queue_.empty()) return;
    write_in_flight_ = true;
    this->StartWrite(&queue_.front().message, grpc::WriteOptions());
  }

  // Finishes the stream once; later attempts are ignored. Services that end a
  // stream on their own account take mutex() and call this.
  void FinishLocked(grpc::Status status) {
    if (finished_) return;
    finished_ = true;
    this->Finish(std::move(status));
    HandOverClosingLocked();
  }

  // Finishes the stream once every message queued so far is written (at once
  // when none is waiting), so that a last message sent before it reaches the
  // client. Messages sent after it are dropped.
  void FinishWhenWrittenLocked(grpc::Status status) {
    if (finished_ || finish_when_written_) return;
    if (queue_.empty() && !write_in_flight_) {
      FinishLocked(std::move(status));
      return;
    }
    finish_when_written_ = std::move(status);
  }

  std::mutex& mutex() { return mutex_; }

 private:
  // Whether the closing hook ran, and whether the one handed to the closing
  // thread did; shared with that thread's task, which outlives the writer's
  // last look at it.
  struct Closing {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool done = false;
    bool handed_over = false;
    bool handed_over_ran = false;
  };

  // Runs OnClosing() unless it ran or runs; returns once it has returned.
  void CloseOnce() {
    {
      std::unique_lock<std::mutex> lock(closing_->mutex);
      if (closing_->started) {
        closing_->changed.wait(lock, [this] { return closing_->done; });
        return;
      }
      closing_->started = true;
    }
    OnClosing();
    std::lock_guard<std::mutex> lock(closing_->mutex);
    closing_->done = true;
    closing_->changed.notify_all();
  }

  // The stream is finished: its closing runs on the closing thread unless it
  // has begun. Under the writer's mutex (and maybe a producer's lock).
  void HandOverClosingLocked() {
    {
      std::lock_guard<std::mutex> lock(closing_->mutex);
      if (closing_->started || closing_->handed_over) return;
      closing_->handed_over = true;
    }
    StreamClosings::Instance().Post([this, closing = closing_] {
      CloseOnce();
      std::lock_guard<std::mutex> lock(closing->mutex);
      closing->handed_over_ran = true;
      closing->changed.notify_all();
    });
  }

  // A queued message, whether it is one the stream opened with, and the
  // bytes it counts against the limit.
  struct Held {
    T message;
    bool opening = false;
    std::size_t bytes = 0;
  };
  const std::size_t queue_limit_;
  const std::size_t bytes_limit_;
  mutable std::mutex mutex_;
  std::deque<Held> queue_;
  // Opening messages in the queue, not yet written.
  std::size_t opening_held_ = 0;
  // Between BeginOpening() and EndOpening(): the live messages sent meanwhile.
  bool opening_ = false;
  std::deque<Held> behind_opening_;
  // The bytes of the live messages held, in the queue and behind the opening.
  std::size_t live_bytes_ = 0;
  bool write_in_flight_ = false;
  bool finished_ = false;
  // The status to finish with once the queue has been written.
  std::optional<grpc::Status> finish_when_written_;
  const std::shared_ptr<Closing> closing_ = std::make_shared<Closing>();
  // Last: a stream opened while the engine stops is ended from here.
  const std::uint64_t open_token_;
};
