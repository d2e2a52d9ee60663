#pragma once

// What every peer connection of the process shares: the DTLS certificate,
// the media port per port number (opened on first use), the clock (injected by tests) and the signalling thread, which
// runs every peer callback that is not a media packet, so that no callback
// ever runs inside a caller's own call.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace orvex::rtc {

class DtlsIdentity;
class MediaPort;

class RtcContext {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static RtcContext& Instance();

  std::shared_ptr<const DtlsIdentity> identity();
  // Throws std::runtime_error when the port cannot be opened.
  std::shared_ptr<MediaPort> port(std::uint16_t number);
  void post(std::function<void()> task);
  // Tests replace the steady clock; ports opened afterwards use it.
  void setClock(Clock clock);
  std::chrono::steady_clock::time_point now() const;
  Clock clock() const;

  ~RtcContext();

 private:
  RtcContext();
  void run();

  mutable std::mutex mutex_;
  std::shared_ptr<const DtlsIdentity> identity_;
  // Kept for the process's life: a port's last peer may go on its own packet thread.
  std::map<std::uint16_t, std::shared_ptr<MediaPort>> ports_;
  Clock clock_;
  std::mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace orvex::rtc
