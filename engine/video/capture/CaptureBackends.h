#pragma once

// The process-wide slot of the capture back end: the platform's back end,
// created on first use, or one a test put there.

#include <memory>
#include <mutex>

#include "video/capture/ICaptureBackend.h"

namespace orvex::video::capture {

class CaptureBackends {
 public:
  // The back end in the slot (the slot keeps it); valid until replaced.
  static ICaptureBackend* Current();
  // Replaces the back end; only while no webcam is loaded and no listing runs.
  static void OverrideForTesting(std::unique_ptr<ICaptureBackend> backend);
  static std::mutex& Mutex();
  static std::unique_ptr<ICaptureBackend>& Slot();
};

// The host's back end: V4L2 on Linux.
std::unique_ptr<ICaptureBackend> CreatePlatformBackend();

}  // namespace orvex::video::capture
