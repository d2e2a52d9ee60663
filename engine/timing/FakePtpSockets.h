#pragma once

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "timing/PtpSockets.h"

namespace orvex {

// PTP sockets for tests: records what the slave sends and how often it joins
// and leaves; opening succeeds unless the test says otherwise. Nothing is ever
// received (tests hand datagrams to the slave directly).
class FakePtpSockets final : public PtpSockets {
 public:
  struct State {
    std::mutex lock;
    bool open_succeeds = true;
    bool send_succeeds = true;
    bool general_open = false;
    bool event_open = false;
    int opens = 0;
    int joins = 0;
    int leaves = 0;
    std::vector<std::vector<std::uint8_t>> sent;
  };

  explicit FakePtpSockets(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool Open(PtpSocketKind kind, bool) override {
    std::lock_guard hold(state_->lock);
    ++state_->opens;
    if (!state_->open_succeeds) return false;
    Flag(kind) = true;
    return true;
  }
  bool IsOpen(PtpSocketKind kind) const override {
    std::lock_guard hold(state_->lock);
    return kind == PtpSocketKind::kGeneral ? state_->general_open : state_->event_open;
  }
  bool Join(PtpSocketKind kind) override {
    std::lock_guard hold(state_->lock);
    ++state_->joins;
    return Flag(kind);
  }
  void Leave(PtpSocketKind) override {
    std::lock_guard hold(state_->lock);
    ++state_->leaves;
  }
  long Receive(PtpSocketKind, std::uint8_t*, std::size_t, int& error) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    error = EAGAIN;
    return -1;
  }
  bool SendEvent(const std::uint8_t* data, std::size_t length, int& error) override {
    std::lock_guard hold(state_->lock);
    if (!state_->send_succeeds || !state_->event_open) {
      error = ENETUNREACH;
      return false;
    }
    state_->sent.emplace_back(data, data + length);
    return true;
  }
  void Shutdown(PtpSocketKind) override {}
  void Close(PtpSocketKind kind) override {
    std::lock_guard hold(state_->lock);
    Flag(kind) = false;
  }

 private:
  bool& Flag(PtpSocketKind kind) {
    return kind == PtpSocketKind::kGeneral ? state_->general_open : state_->event_open;
  }
  std::shared_ptr<State> state_;
};

}  // namespace orvex
