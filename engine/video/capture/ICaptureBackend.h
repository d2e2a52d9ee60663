#pragma once

// The seam between the webcams and the platform's cameras: a back end lists
// the cameras with their modes and opens one camera in one mode, handing
// every picture and every failure to two callbacks until its session is
// destroyed. Once a session object is gone, neither callback runs again.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "video/capture/CaptureTypes.h"

namespace orvex::video::capture {

class ICaptureSession {
 public:
  virtual ~ICaptureSession() = default;
  virtual CaptureMode mode() const = 0;
};

class ICaptureBackend {
 public:
  using ImageCallback = std::function<void(const CapturedImage&)>;
  using ErrorCallback = std::function<void(const std::string&)>;

  virtual ~ICaptureBackend() = default;
  virtual std::string Name() const = 0;
  // Whether cameras can be captured on this host at all.
  virtual bool Supported() const = 0;
  // Empty with error set when the cameras can't be listed.
  virtual std::vector<CaptureDevice> Devices(std::string& error) = 0;
  // Null with error set on failure.
  virtual std::unique_ptr<ICaptureSession> Open(const CaptureDevice& device, const CaptureMode& mode,
                                                ImageCallback on_image, ErrorCallback on_error,
                                                std::string& error) = 0;
};

}  // namespace orvex::video::capture
