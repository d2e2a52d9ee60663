#pragma once

// The server streams that are open, each with the way to end it, so that a
// stopping engine ends them at once instead of waiting out the listener's
// shutdown grace. A stream's reactor adds itself when it is made and removes
// itself before it is deleted; EndAll() runs each one's ender under the
// registry's lock, so a reactor is never deleted while its ender runs. Lock
// order: this registry's lock, then the reactor's own mutex; a reactor never
// calls Remove() while holding its mutex.
//
// A burst of streams that has ended hands the allocator's free memory back to
// the system: a thousand streams of one client take their memory in the
// arenas of gRPC's callback threads, and the allocator would keep it after
// they are gone. The end of such a burst is logged, once.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace grpc {
class Status;
}

// The status that ends an open stream when the engine stops.
extern const char kEngineStoppingMessage[];

class OpenServerStreams {
 public:
  using Ender = std::function<void(const grpc::Status&)>;

  static OpenServerStreams& Instance();

  // Registers an open stream; the token removes it. Once EndAll() has run,
  // a stream opened late is ended at once (its ender runs before Add returns).
  std::uint64_t Add(Ender ender);
  void Remove(std::uint64_t token);

  // Ends every open stream with UNAVAILABLE and the stopping message.
  void EndAll();

  std::size_t Count() const;

  // Lets streams open again after EndAll(), for the next test in a process.
  void ResetForTesting();

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Ender> open_;
  std::uint64_t next_ = 1;
  bool ending_ = false;
  std::size_t peak_ = 0;        // the most open at once since the last trim
  std::size_t burst_peak_ = 0;  // the most open in a burst not yet over, or 0
};
