#pragma once

// Keeps the SRT library started while it lives. Every object that owns SRT
// sockets holds one, declared before its sockets, so that the library is up
// before the first socket exists and stays up until the last one is closed.
// The first guard that starts the library routes the library's log (errors and
// worse) into the engine log.

namespace orvex::srt_transport {

class SrtManager {
 public:
  SrtManager();
  ~SrtManager();
  SrtManager(const SrtManager&) = delete;
  SrtManager& operator=(const SrtManager&) = delete;

  bool started() const { return started_; }

 private:
  bool started_ = false;
};

}  // namespace orvex::srt_transport
