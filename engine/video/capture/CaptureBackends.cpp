#include "video/capture/CaptureBackends.h"

#include "video/capture/V4l2Backend.h"

namespace orvex::video::capture {

std::mutex& CaptureBackends::Mutex() {
  static std::mutex mutex;
  return mutex;
}

std::unique_ptr<ICaptureBackend>& CaptureBackends::Slot() {
  static std::unique_ptr<ICaptureBackend> slot;
  return slot;
}

ICaptureBackend* CaptureBackends::Current() {
  std::lock_guard hold(Mutex());
  if (!Slot()) Slot() = CreatePlatformBackend();
  return Slot().get();
}

void CaptureBackends::OverrideForTesting(std::unique_ptr<ICaptureBackend> backend) {
  std::lock_guard hold(Mutex());
  Slot().swap(backend);
  backend.reset();
}

std::unique_ptr<ICaptureBackend> CreatePlatformBackend() { return std::make_unique<V4l2Backend>(); }

}  // namespace orvex::video::capture
