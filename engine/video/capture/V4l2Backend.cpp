/*
 * Lists cameras through V4L2 device calls and streams pictures from one of them on a thread.
 * Devices and Open both rest on Scan, which probes the nodes and builds the ids. Open hands a
 * fresh descriptor to a session, whose Start settles format, rate and buffers before streaming
 * begins. Capture then loops over poll, dequeue, callback and requeue until it is told to stop,
 * stalls or fails. The session's destructor wakes and joins that thread before it releases what
 * the thread uses.
 */
#include "video/capture/V4l2Backend.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <thread>

namespace orvex::video::capture {
namespace {

// Several codes can share one layout, so ToFourcc gives back a representative and not always the
// code that came in: XBGR32 becomes BGRA, and BGRA becomes ABGR32.
PixelFormat FromFourcc(std::uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_YUYV: return PixelFormat::YUY2;
    case V4L2_PIX_FMT_UYVY: return PixelFormat::UYVY;
    case V4L2_PIX_FMT_NV12: return PixelFormat::NV12;
    case V4L2_PIX_FMT_YUV420: return PixelFormat::I420;
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: return PixelFormat::MJPEG;
    case V4L2_PIX_FMT_ABGR32:
    case V4L2_PIX_FMT_XBGR32: return PixelFormat::BGRA;
    default: return PixelFormat::Unknown;
  }
}

std::uint32_t ToFourcc(PixelFormat format) {
  switch (format) {
    case PixelFormat::YUY2: return V4L2_PIX_FMT_YUYV;
    case PixelFormat::UYVY: return V4L2_PIX_FMT_UYVY;
    case PixelFormat::NV12: return V4L2_PIX_FMT_NV12;
    case PixelFormat::I420: return V4L2_PIX_FMT_YUV420;
    case PixelFormat::MJPEG: return V4L2_PIX_FMT_MJPEG;
    case PixelFormat::BGRA: return V4L2_PIX_FMT_ABGR32;
    default: return 0;
  }
}

// Bytes per row a driver that reports none uses.
std::uint32_t PackedStride(PixelFormat format, std::uint32_t width) {
  switch (format) {
    case PixelFormat::YUY2:
    // Two pixels share four bytes, so an odd width is rounded up to a whole pair: 5 pixels take 12
    // bytes.
    case PixelFormat::UYVY: return ((width + 1) / 2) * 4;
    case PixelFormat::BGRA: return width * 4;
    default: return width;
  }
}

std::string Text(const std::uint8_t* bytes, std::size_t size) {
  const auto* text = reinterpret_cast<const char*>(bytes);
  // strnlen keeps the read inside the field even when the text fills it without a terminator.
  return std::string(text, strnlen(text, size));
}

std::string PermissionSentence(const std::string& path) {
  return "Linux has not allowed the core to use the camera " + path +
         "; add the core's user to the video group or grant it access to the device";
}

bool Refused(int error) { return error == EACCES || error == EPERM; }

// Rates of one size: each discrete interval, or the fastest of a range.
void AddRates(V4l2Calls& calls, int fd, std::uint32_t fourcc, PixelFormat format, std::uint32_t width,
              std::uint32_t height, std::vector<CaptureMode>& modes) {
  const auto add = [&](std::uint32_t fps_num, std::uint32_t fps_den) {
    // Reduced fractions let equal rates compare equal: 60/2 becomes 30/1 and is dropped when 30/1
    // is already listed.
    const std::uint32_t divisor = std::gcd(fps_num, fps_den);
    if (divisor > 1) {
      fps_num /= divisor;
      fps_den /= divisor;
    }
    const CaptureMode mode{width, height, fps_num, fps_den == 0 ? 1 : fps_den, format};
    if (std::find(modes.begin(), modes.end(), mode) == modes.end()) modes.push_back(mode);
  };
  bool any = false;
  // The cap ends the loop even when a driver never reports the end of its list; the loops in
  // AddModes are bounded for the same reason.
  for (std::uint32_t index = 0; index < 64; ++index) {
    v4l2_frmivalenum interval{};
    interval.index = index;
    interval.pixel_format = fourcc;
    interval.width = width;
    interval.height = height;
    if (calls.Ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) != 0) break;
    any = true;
    // An interval is seconds per picture: the rate is its inverse.
    if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      if (interval.discrete.numerator != 0) add(interval.discrete.denominator, interval.discrete.numerator);
    } else {
      // A range comes as a single entry, and its shortest interval is the highest rate: a minimum
      // of 1/60 s is listed as 60/1.
      if (interval.stepwise.min.numerator != 0) add(interval.stepwise.min.denominator, interval.stepwise.min.numerator);
      break;
    }
  }
  // A size without listed rates still becomes a mode, with rate 0: ModeScore charges it a flat 5,
  // Start leaves the driver's rate alone and PictureWait falls back to the stall limit.
  if (!any) add(0, 1);
}

// Walks from format to size to rate, as each enumeration needs the choice made on the level above.
// A failing call means the end of that list, so whatever was gathered before it is kept.
void AddModes(V4l2Calls& calls, int fd, std::vector<CaptureMode>& modes) {
  for (std::uint32_t index = 0; index < 64; ++index) {
    v4l2_fmtdesc description{};
    description.index = index;
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (calls.Ioctl(fd, VIDIOC_ENUM_FMT, &description) != 0) break;
    const PixelFormat format = FromFourcc(description.pixelformat);
    if (format == PixelFormat::Unknown) continue;
    for (std::uint32_t size_index = 0; size_index < 256; ++size_index) {
      v4l2_frmsizeenum size{};
      size.index = size_index;
      size.pixel_format = description.pixelformat;
      if (calls.Ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) break;
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        AddRates(calls, fd, description.pixelformat, format, size.discrete.width, size.discrete.height, modes);
        continue;
      }
      // A range of sizes: its largest, and the common sizes it holds.
      const auto& range = size.stepwise;
      // The bounds are tested before the steps, so the unsigned subtraction can't wrap. With a
      // minimum width of 160 and a step of 16, 1280 fits because 1120 is 70 steps; with a minimum
      // height of 120 and the same step, 720 doesn't, because 600 is 37.5 steps.
      const auto fits = [&](std::uint32_t w, std::uint32_t h) {
        const auto on_step = [](std::uint32_t value, std::uint32_t low, std::uint32_t step) {
          return step == 0 || (value - low) % step == 0;
        };
        return w >= range.min_width && w <= range.max_width && h >= range.min_height && h <= range.max_height &&
               on_step(w, range.min_width, range.step_width) && on_step(h, range.min_height, range.step_height);
      };
      AddRates(calls, fd, description.pixelformat, format, range.max_width, range.max_height, modes);
      for (const auto& [w, h] : {std::pair{1920u, 1080u}, {1280u, 720u}, {640u, 480u}})
        if (fits(w, h) && (w != range.max_width || h != range.max_height))
          AddRates(calls, fd, description.pixelformat, format, w, h, modes);
      break;
    }
  }
}

// One running capture: memory-mapped buffers and the thread that waits for
// them to fill, hands each to the image callback and queues it again.
class V4l2Session final : public ICaptureSession {
 public:
  // The session owns fd from here on. Its destructor closes it, so Open has nothing to close when
  // Start fails.
  V4l2Session(std::shared_ptr<V4l2Calls> calls, int fd, const CaptureMode& mode, std::chrono::milliseconds wait)
      : calls_(std::move(calls)), fd_(fd), mode_(mode), wait_(wait) {}
  ~V4l2Session() override {
    // The join comes first because the thread uses the descriptors and the mapped buffers, and it
    // is what ensures that no callback runs after destruction. A callback must therefore not
    // destroy its own session, as the thread would be joining itself. Each step depends on what
    // was reached, so a session whose Start failed halfway is undone just as far as it got.
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(stop_fd_, &one, sizeof one);
      thread_.join();
    }
    // Streaming ends before the unmapping, so the driver gives up the buffers first.
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      calls_->Ioctl(fd_, VIDIOC_STREAMOFF, &type);
    }
    for (const auto& [address, length] : buffers_) calls_->Munmap(address, length);
    calls_->Close(fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
  }

  CaptureMode mode() const override { return mode_; }

  // Sets the format and rate, maps the buffers and starts streaming.
  bool Start(ICaptureBackend::ImageCallback on_image, ICaptureBackend::ErrorCallback on_error, std::string& error) {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.width = mode_.width;
    format.fmt.pix.height = mode_.height;
    format.fmt.pix.pixelformat = ToFourcc(mode_.pixel_format);
    format.fmt.pix.field = V4L2_FIELD_NONE;
    // The format has to be set before buffers are requested, since the driver sizes them by it.
    if (calls_->Ioctl(fd_, VIDIOC_S_FMT, &format) != 0) {
      error = errno == EBUSY ? "the camera is in use by another application"
                             : std::string("the camera could not be opened: ") + std::strerror(errno);
      return false;
    }
    // A driver may accept the call and substitute another format. Comparing layouts instead of
    // codes lets XBGR32 pass where ABGR32 was asked for.
    if (FromFourcc(format.fmt.pix.pixelformat) != mode_.pixel_format) {
      error = std::string("the camera cannot deliver ") + PixelFormatName(mode_.pixel_format) + " frames";
      return false;
    }
    image_format_ = mode_.pixel_format;
    // The driver may adjust the size too; pictures carry the size it settled on, while mode()
    // keeps returning the mode asked for.
    width_ = format.fmt.pix.width;
    height_ = format.fmt.pix.height;
    stride_ = format.fmt.pix.bytesperline != 0 ? format.fmt.pix.bytesperline : PackedStride(image_format_, width_);
    if (mode_.fps_num != 0) {
      // The rate is a wish: a driver that can't set it keeps its own.
      v4l2_streamparm parameters{};
      parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      // The driver takes seconds per picture, so the fraction goes in upside down: 30/1 is set as
      // 1/30.
      parameters.parm.capture.timeperframe.numerator = mode_.fps_den;
      parameters.parm.capture.timeperframe.denominator = mode_.fps_num;
      calls_->Ioctl(fd_, VIDIOC_S_PARM, &parameters);
    }
    v4l2_requestbuffers request{};
    request.count = V4l2Backend::kBuffers;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (calls_->Ioctl(fd_, VIDIOC_REQBUFS, &request) != 0) {
      error = errno == EBUSY ? "the camera is in use by another application"
                             : std::string("the camera could not be opened: ") + std::strerror(errno);
      return false;
    }
    // The driver writes back the number it granted, which may differ from kBuffers; the loop below
    // goes by that number.
    if (request.count < 2) {
      error = "the camera could not be opened: it gave too few capture buffers";
      return false;
    }
    for (std::uint32_t index = 0; index < request.count; ++index) {
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      buffer.index = index;
      if (calls_->Ioctl(fd_, VIDIOC_QUERYBUF, &buffer) != 0) {
        error = std::string("the camera could not be opened: ") + std::strerror(errno);
        return false;
      }
      void* address = calls_->Mmap(buffer.length, fd_, buffer.m.offset);
      if (address == MAP_FAILED) {
        error = std::string("the camera could not be opened: ") + std::strerror(errno);
        return false;
      }
      // Recorded before it is queued, so the destructor unmaps it even when queueing fails.
      buffers_.emplace_back(address, buffer.length);
      if (calls_->Ioctl(fd_, VIDIOC_QBUF, &buffer) != 0) {
        error = std::string("the camera could not be opened: ") + std::strerror(errno);
        return false;
      }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (calls_->Ioctl(fd_, VIDIOC_STREAMON, &type) != 0) {
      error = "the camera would not start";
      return false;
    }
    // Set before the stop descriptor is made, so that a failure there still switches the stream
    // off.
    streaming_ = true;
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) {
      error = "the camera would not start";
      return false;
    }
    // The thread starts last, when the members it reads are set. They stay unchanged until the
    // destructor has joined it, which is why no lock is needed.
    thread_ = std::thread([this, on_image = std::move(on_image), on_error = std::move(on_error)] {
      Capture(on_image, on_error);
    });
    return true;
  }

 private:
  // Runs on the session's thread. A stall or failure reports one error and ends the thread for
  // good; a requested stop ends it without a report.
  void Capture(const ICaptureBackend::ImageCallback& on_image, const ICaptureBackend::ErrorCallback& on_error) {
    const auto stopped = [&] {
      if (on_error) on_error(V4l2Backend::kStopped);
    };
    // A picture is waited for until the deadline, which each dequeued buffer
    // moves on; the stop descriptor ends any wait at once.
    auto deadline = std::chrono::steady_clock::now() + wait_;
    for (;;) {
      // Rounding up avoids a poll of 0 ms, and so a busy loop, while a fraction is left: 0.4 ms
      // waits 1 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        if (on_error) on_error(V4l2Backend::StalledSentence(wait_));
        return;
      }
      pollfd waits[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      // A longer wait than poll's int can hold is cut short; the loop then simply waits again for
      // the rest.
      const int timeout = static_cast<int>(std::min<std::int64_t>(left.count(), std::numeric_limits<int>::max()));
      const int ready = ::poll(waits, 2, timeout);
      if (ready == 0) continue;
      if (ready < 0) {
        if (errno == EINTR) continue;
        stopped();
        return;
      }
      // Looked at before the camera's own events, so a camera failing during a requested stop
      // isn't reported.
      if ((waits[1].revents & POLLIN) != 0) return;
      if ((waits[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        stopped();
        return;
      }
      if ((waits[0].revents & POLLIN) == 0) continue;
      v4l2_buffer buffer{};
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      if (calls_->Ioctl(fd_, VIDIOC_DQBUF, &buffer) != 0) {
        // The descriptor is non-blocking, so a wake-up without a filled buffer ends here. The
        // deadline stays put, and such wake-ups can't put off the stall report.
        if (errno == EAGAIN) continue;
        stopped();
        return;
      }
      deadline = std::chrono::steady_clock::now() + wait_;
      // A damaged picture isn't handed on, but its buffer is still queued again below; otherwise
      // the driver would run out of buffers.
      if (buffer.index < buffers_.size() && (buffer.flags & V4L2_BUF_FLAG_ERROR) == 0) {
        CapturedImage image;
        image.format = image_format_;
        image.width = width_;
        image.height = height_;
        image.plane0 = static_cast<const std::uint8_t*>(buffers_[buffer.index].first);
        image.stride0 = stride_;
        const std::size_t length = buffers_[buffer.index].second;
        // A driver that reports no length is taken to have filled the buffer, and the cap keeps
        // readers inside the mapping. plane1 stays null, since these formats keep their chroma in
        // the same buffer.
        image.bytes = std::min<std::size_t>(buffer.bytesused != 0 ? buffer.bytesused : length, length);
        if (on_image) on_image(image);
      }
      // Requeued only once the callback has returned, because the image points into this buffer
      // and the driver may overwrite it from now on.
      if (calls_->Ioctl(fd_, VIDIOC_QBUF, &buffer) != 0) {
        stopped();
        return;
      }
    }
  }

  std::shared_ptr<V4l2Calls> calls_;
  int fd_;
  CaptureMode mode_;
  std::chrono::milliseconds wait_;
  PixelFormat image_format_ = PixelFormat::Unknown;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t stride_ = 0;
  std::vector<std::pair<void*, std::size_t>> buffers_;
  bool streaming_ = false;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace

V4l2Backend::V4l2Backend(std::shared_ptr<V4l2Calls> calls, std::chrono::milliseconds stall_limit)
    : calls_(std::move(calls)), stall_limit_(stall_limit) {}

// Whole seconds are written as such: 5000 gives "5 s", 7500 gives "7500 ms".
std::string V4l2Backend::StalledSentence(std::chrono::milliseconds limit) {
  const std::int64_t ms = limit.count();
  const std::string span = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return "the camera stopped sending video: no picture came for " + span;
}

// With a limit of 5000 ms, 30/1 needs only 100 ms and gets the limit, while one picture in two
// seconds (1/2) gets 6000 ms. The division rounds up, so 30000/1001 counts as 101 ms, and the
// 64-bit factor keeps the product from overflowing.
std::chrono::milliseconds V4l2Backend::PictureWait(const CaptureMode& mode, std::chrono::milliseconds stall_limit) {
  if (mode.fps_num == 0) return stall_limit;
  // Three intervals of fps_den / fps_num seconds, in whole milliseconds.
  const std::int64_t intervals = (std::int64_t{3000} * mode.fps_den + mode.fps_num - 1) / mode.fps_num;
  return std::max(stall_limit, std::chrono::milliseconds(intervals));
}

std::vector<V4l2Backend::Node> V4l2Backend::Scan(std::string& error) {
  std::vector<Node> nodes;
  std::string refused;
  // Capture nodes seen on each bus: one USB camera can have several (a
  // colour and an infrared sensor), all with the device's bus.
  std::map<std::string, int> on_bus;
  for (const std::string& path : calls_->Nodes()) {
    const int fd = calls_->Open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      // A refused node doesn't end the scan. The first one is remembered, so error can be set
      // beside a non-empty list; Open therefore uses it only when the id isn't found.
      if (Refused(errno) && refused.empty()) refused = path;
      continue;
    }
    v4l2_capability capability{};
    if (calls_->Ioctl(fd, VIDIOC_QUERYCAP, &capability) == 0) {
      // capabilities covers the whole physical device, device_caps just this node. Without the
      // choice, a metadata node beside a camera would pass as a capture node.
      const std::uint32_t caps =
          (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? capability.device_caps : capability.capabilities;
      if ((caps & V4L2_CAP_VIDEO_CAPTURE) != 0 && (caps & V4L2_CAP_STREAMING) != 0) {
        Node node;
        node.path = path;
        const std::string bus = Text(capability.bus_info, sizeof capability.bus_info);
        // The first capture node of a bus is named by the bus alone, the
        // later ones in node order by their place on it.
        const int place = ++on_bus[bus.empty() ? path : bus];
        // Two nodes on a bus "usb-1" become "v4l2:usb-1" and "v4l2:usb-1#2". Only nodes that
        // opened and can stream are counted, so the suffix rests on that test and on the order
        // Nodes returns.
        node.device.id = "v4l2:" + (bus.empty() ? path : bus) + (place > 1 ? "#" + std::to_string(place) : "");
        node.device.name = Text(capability.card, sizeof capability.card);
        if (node.device.name.empty()) node.device.name = path;
        node.device.backend = Name();
        AddModes(*calls_, fd, node.device.modes);
        nodes.push_back(std::move(node));
      }
    }
    calls_->Close(fd);
  }
  if (!refused.empty()) error = PermissionSentence(refused);
  return nodes;
}

std::vector<CaptureDevice> V4l2Backend::Devices(std::string& error) {
  std::vector<CaptureDevice> devices;
  for (Node& node : Scan(error)) devices.push_back(std::move(node.device));
  return devices;
}

std::unique_ptr<ICaptureSession> V4l2Backend::Open(const CaptureDevice& device, const CaptureMode& mode,
                                                   ImageCallback on_image, ErrorCallback on_error,
                                                   std::string& error) {
  std::string listing_error;
  // Scanned afresh because node paths can change between listing and opening; the id decides which
  // node is meant.
  const std::vector<Node> nodes = Scan(listing_error);
  const auto node = std::find_if(nodes.begin(), nodes.end(), [&](const Node& n) { return n.device.id == device.id; });
  if (node == nodes.end()) {
    error = !listing_error.empty() ? listing_error : device.name + " is not connected";
    return nullptr;
  }
  // O_NONBLOCK matters for the capture thread: a dequeue that blocked couldn't be woken by the
  // stop descriptor.
  const int fd = calls_->Open(node->path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = Refused(errno) ? PermissionSentence(node->path)
                           : std::string("the camera could not be opened: ") + std::strerror(errno);
    return nullptr;
  }
  auto session = std::make_unique<V4l2Session>(calls_, fd, mode, PictureWait(mode, stall_limit_));
  if (!session->Start(std::move(on_image), std::move(on_error), error)) return nullptr;
  return session;
}

}  // namespace orvex::video::capture
