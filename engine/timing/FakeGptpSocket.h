/*
 * Stands in for a network socket by moving frames through in-memory queues that a test controls.
 * The test and the socket share one State: Deliver puts a frame in the inbox and wakes a waiting
 * Receive, while sends append to a list that TakeSent empties. Flags in the same State decide
 * whether opening, joining, sending and receiving succeed. Sending and receiving work only between
 * a successful Open and Close, and one mutex guards the shared data.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "timing/GptpSocket.h"

namespace orvex {

// A gPTP socket for tests and the fuzzer: the test queues the frames the port
// receives, with their receipt times, and reads back what it sent. Send times
// come from the test's wall clock.
class FakeGptpSocket final : public GptpSocket {
 public:
  struct Frame {
    std::vector<std::uint8_t> bytes;
    std::int64_t time_ns = 0;
  };
  // The fields are public, so a test that changes one while another thread uses the socket must
  // hold lock itself. Deliver and TakeSent take the lock and must be called without it.
  struct State {
    std::mutex lock;
    std::condition_variable arrived;
    bool open_succeeds = true;
    std::string open_error = "interface 'fake0' not found or has no Ethernet address";
    bool join_succeeds = true;
    bool send_succeeds = true;
    bool receive_fails = false;
    bool link_up = true;
    bool made_again = false;  // the next Recover opens anew
    int reopens = 0;
    std::string mode = "user space";
    Mac mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
    // Runs with lock held during a send, so it must not call Deliver or TakeSent, which would lock
    // the same non-recursive mutex again. It must not be empty either.
    std::function<std::int64_t()> wall_ns = [] { return std::int64_t{0}; };
    bool open = false;
    std::string interface_name;
    std::deque<Frame> inbox;
    std::vector<Frame> sent;

    void Deliver(std::vector<std::uint8_t> bytes, std::int64_t time_ns) {
      {
        std::lock_guard hold(lock);
        inbox.push_back(Frame{std::move(bytes), time_ns});
      }
      arrived.notify_all();
    }
    std::vector<Frame> TakeSent() {
      std::lock_guard hold(lock);
      std::vector<Frame> out;
      out.swap(sent);
      return out;
    }
  };

  explicit FakeGptpSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool Open(const std::string& interface_name, std::uint16_t, std::string& error) override {
    std::lock_guard hold(state_->lock);
    if (!state_->open_succeeds) {
      error = state_->open_error;
      return false;
    }
    state_->open = true;
    state_->interface_name = interface_name;
    return true;
  }
  void Close() override {
    std::lock_guard hold(state_->lock);
    // The queues are left alone, so frames still in the inbox can be received after another Open.
    state_->open = false;
  }
  bool AddMulticast(const Mac&) override {
    std::lock_guard hold(state_->lock);
    return state_->join_succeeds;
  }
  bool Send(const std::uint8_t* data, std::size_t length) override {
    std::int64_t ignored = 0;
    return SendTimestamped(data, length, ignored);
  }
  bool SendTimestamped(const std::uint8_t* data, std::size_t length, std::int64_t& sent_ns) override {
    std::lock_guard hold(state_->lock);
    // Set before the checks, so a refused send also reports a time.
    sent_ns = state_->wall_ns();
    if (!state_->send_succeeds || !state_->open) return false;
    state_->sent.push_back(Frame{std::vector<std::uint8_t>(data, data + length), sent_ns});
    return true;
  }
  int Receive(std::uint8_t* buffer, std::size_t capacity, std::int64_t* received_ns, int timeout_ms) override {
    std::unique_lock hold(state_->lock);
    if (state_->receive_fails || !state_->open) return -1;
    // A frame already queued is returned without waiting; 0 means the timeout passed with the
    // inbox still empty.
    if (!state_->arrived.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                  [this] { return !state_->inbox.empty(); })) {
      return 0;
    }
    Frame frame = std::move(state_->inbox.front());
    state_->inbox.pop_front();
    // An oversized frame is cut to the buffer: 60 bytes into a capacity of 14 gives 14, and the
    // other 46 are lost because the frame has already left the inbox.
    const std::size_t length = frame.bytes.size() < capacity ? frame.bytes.size() : capacity;
    std::copy_n(frame.bytes.begin(), length, buffer);
    if (received_ns != nullptr) *received_ns = frame.time_ns;
    return static_cast<int>(length);
  }
  Recovery Recover() override {
    std::lock_guard hold(state_->lock);
    Recovery recovery;
    if (!state_->open) {
      recovery.failed = true;
      return recovery;
    }
    // One setting of the flag yields one reported reopening. On a closed socket the early return
    // above leaves it pending.
    if (state_->made_again) {
      state_->made_again = false;
      ++state_->reopens;
      recovery.reopened = true;
    }
    recovery.ready = state_->link_up && !state_->receive_fails;
    return recovery;
  }
  LinkCheck CheckLink() const override {
    std::lock_guard hold(state_->lock);
    LinkCheck check;
    if (state_->open && !state_->link_up) check.problem = "interface '" + state_->interface_name + "' is down";
    return check;
  }
  bool EnableTimestamping(bool) override { return false; }
  std::string timestamping_mode() const override {
    std::lock_guard hold(state_->lock);
    return state_->mode;
  }
  Mac mac() const override {
    std::lock_guard hold(state_->lock);
    return state_->mac;
  }
  std::string last_error() const override { return "fake receive error"; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvex
