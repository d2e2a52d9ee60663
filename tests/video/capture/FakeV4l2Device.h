/*
 * Plays the driver's part in V4L2 streaming, entirely in memory. A buffer's index travels in a
 * circle: VIDIOC_QBUF puts it in the queue, Deliver fills it and moves it to the filled list,
 * VIDIOC_DQBUF hands it to the back end, and the next VIDIOC_QBUF returns it. The format must be
 * set before buffers are requested, as it fixes their size, and buffers must exist before they are
 * mapped or filled. The test and the capture may call from different threads, so one mutex guards
 * the cameras and the open descriptors.
 */
#pragma once

// Cameras of the test's own behind the V4L2 back end's device seam: each has
// a node path, a card name, a bus, formats with sizes and intervals, and
// memory buffers the back end maps. The test fills a queued buffer and wakes
// the capture (Deliver), unplugs a camera (its next dequeue fails with
// ENODEV, as the kernel's does) and plugs it in again. Each open gives a real
// eventfd, so the back end's poll(2) works unchanged.

#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "video/capture/V4l2Calls.h"

namespace orvex::testing {

class FakeV4l2Device final : public video::capture::V4l2Calls {
 public:
  // The intervals belong to the format as a whole and are reported alike for each of its sizes.
  struct Format {
    std::uint32_t fourcc;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals;  // seconds per picture: {num, den}
  };
  struct Camera {
    std::string path;
    std::string card;
    std::string bus;
    std::vector<Format> formats;
    // A camera that isn't present is left out of Nodes and fails to open with ENOENT. With
    // refuse_open it stays listed but fails with EACCES, like a node without permission.
    bool present = true;
    bool refuse_open = false;
    std::uint32_t extra_stride = 0;  // bytes a row carries beyond the picture
  };

  void Add(Camera camera) {
    std::lock_guard hold(mutex_);
    cameras_.push_back(std::move(camera));
  }
  void SetPresent(const std::string& path, bool present) {
    std::lock_guard hold(mutex_);
    for (auto& camera : cameras_)
      if (camera.path == path) camera.present = present;
    // Marks the opens that exist now. Plugging the camera in again doesn't clear the mark, so an
    // old descriptor stays dead and the capture has to open the path anew.
    if (!present)
      for (auto& [fd, open] : open_)
        if (open.path == path) {
          open.gone = true;
          // Without the wake-up a capture waiting in poll would not come to the dequeue that
          // reports ENODEV.
          Signal(fd);
        }
  }
  // Fills the oldest queued buffer of the streaming open of the path with
  // fill(bytes, bytesperline) and wakes the capture; false when none is queued.
  // The dequeue reports the picture's size less short_by bytes, as a camera
  // that sends a picture cut short does.
  bool Deliver(const std::string& path, const std::function<void(std::uint8_t*, std::uint32_t)>& fill,
               std::uint32_t short_by = 0) {
    std::lock_guard hold(mutex_);
    for (auto& [fd, open] : open_) {
      if (open.path != path || !open.streaming || open.queued.empty()) continue;
      const std::uint32_t index = open.queued.front();
      open.queued.pop_front();
      // Runs with the mutex held, so fill must not call this device again: the mutex isn't
      // recursive and the call would never return.
      fill(open.buffers[index].data(), open.format.bytesperline);
      open.filled.push_back(index);
      // Pushed in step with the filled index, so the fronts of both lists belong to the same
      // picture.
      open.short_by.push_back(short_by);
      Signal(fd);
      return true;
    }
    return false;
  }
  // True exactly when Deliver would find a buffer to fill. Streaming that has been switched on
  // without a queued buffer doesn't count.
  bool Streaming(const std::string& path) {
    std::lock_guard hold(mutex_);
    for (auto& [fd, open] : open_)
      if (open.path == path && open.streaming && !open.queued.empty()) return true;
    return false;
  }
  // Counts descriptors not yet closed, so a test can tell whether the capture has let go of its
  // cameras.
  int opens() {
    std::lock_guard hold(mutex_);
    return static_cast<int>(open_.size());
  }

  std::vector<std::string> Nodes() override {
    std::lock_guard hold(mutex_);
    std::vector<std::string> nodes;
    for (const auto& camera : cameras_)
      if (camera.present) nodes.push_back(camera.path);
    return nodes;
  }
  int Open(const std::string& path, int /*flags*/) override {
    std::lock_guard hold(mutex_);
    const Camera* camera = Find(path);
    if (camera == nullptr || !camera->present) {
      errno = ENOENT;
      return -1;
    }
    if (camera->refuse_open) {
      errno = EACCES;
      return -1;
    }
    // EFD_SEMAPHORE makes each read take one from the counter, so poll stays ready while further
    // pictures wait; otherwise one read would clear the signals of all. EFD_NONBLOCK keeps a
    // dequeue with nothing to read from blocking while it holds the mutex.
    const int fd = ::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
    open_[fd].path = path;
    return fd;
  }
  int Close(int fd) override {
    std::lock_guard hold(mutex_);
    // Erased under the mutex before the descriptor is closed, so an Open that gets the same number
    // can't meet the old entry. This also frees the buffers, and pointers from Mmap end here.
    open_.erase(fd);
    return ::close(fd);
  }
  void* Mmap(std::size_t /*length*/, int fd, off_t offset) override {
    std::lock_guard hold(mutex_);
    auto& open = open_.at(fd);
    // The offset names the buffer: index 2 was given out as 2 * kOffsetStep, and the division
    // returns 2. The result is the buffer's own storage, so what Deliver writes is seen without a
    // copy.
    return open.buffers.at(static_cast<std::size_t>(offset) / kOffsetStep).data();
  }
  // Nothing to release, since the memory belongs to the open's buffers.
  int Munmap(void* /*address*/, std::size_t /*length*/) override { return 0; }

  int Ioctl(int fd, unsigned long request, void* argument) override {
    std::lock_guard hold(mutex_);
    const auto found = open_.find(fd);
    if (found == open_.end()) return Fail(EBADF);
    Open_& open = found->second;
    // Looks the camera up whether it is present or not, so an unplugged one still answers queries
    // on an open descriptor; queueing and dequeueing are what fail.
    const Camera* camera = Find(open.path);
    if (camera == nullptr) return Fail(ENODEV);
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* capability = static_cast<v4l2_capability*>(argument);
        std::memset(capability, 0, sizeof *capability);
        // Copying one byte less than the field holds, after the clearing above, keeps a long name
        // terminated.
        std::strncpy(reinterpret_cast<char*>(capability->card), camera->card.c_str(), sizeof capability->card - 1);
        std::strncpy(reinterpret_cast<char*>(capability->bus_info), camera->bus.c_str(),
                     sizeof capability->bus_info - 1);
        capability->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        // V4L2_CAP_DEVICE_CAPS tells the caller that device_caps is filled in.
        capability->capabilities = capability->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* description = static_cast<v4l2_fmtdesc*>(argument);
        // EINVAL is how V4L2 ends a list: the caller counts the index up from 0 until it gets
        // this.
        if (description->index >= camera->formats.size()) return Fail(EINVAL);
        description->pixelformat = camera->formats[description->index].fourcc;
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* size = static_cast<v4l2_frmsizeenum*>(argument);
        const Format* format = FormatOf(*camera, size->pixel_format);
        if (format == nullptr || size->index >= format->sizes.size()) return Fail(EINVAL);
        size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        size->discrete.width = format->sizes[size->index].first;
        size->discrete.height = format->sizes[size->index].second;
        return 0;
      }
      case VIDIOC_ENUM_FRAMEINTERVALS: {
        auto* interval = static_cast<v4l2_frmivalenum*>(argument);
        const Format* format = FormatOf(*camera, interval->pixel_format);
        if (format == nullptr || interval->index >= format->intervals.size()) return Fail(EINVAL);
        interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        interval->discrete.numerator = format->intervals[interval->index].first;
        interval->discrete.denominator = format->intervals[interval->index].second;
        return 0;
      }
      case VIDIOC_S_FMT: {
        auto* format = static_cast<v4l2_format*>(argument);
        // An unknown format is replaced, not refused, as V4L2 drivers do, so the caller must read
        // back what it got. The camera needs at least one format for this.
        if (FormatOf(*camera, format->fmt.pix.pixelformat) == nullptr) format->fmt.pix.pixelformat = camera->formats[0].fourcc;
        auto& pix = format->fmt.pix;
        const std::uint32_t w = pix.width, h = pix.height;
        switch (pix.pixelformat) {
          case V4L2_PIX_FMT_YUYV:
          case V4L2_PIX_FMT_UYVY:
            // A row of 640 pixels with 64 extra bytes takes 1344, and 480 such rows take 645120.
            pix.bytesperline = w * 2 + camera->extra_stride;
            pix.sizeimage = pix.bytesperline * h;
            break;
          case V4L2_PIX_FMT_ABGR32:
            pix.bytesperline = w * 4 + camera->extra_stride;
            pix.sizeimage = pix.bytesperline * h;
            break;
          default:  // NV12 and YU12: luma rows, then chroma
            pix.bytesperline = w + camera->extra_stride;
            pix.sizeimage = pix.bytesperline * h * 3 / 2;
        }
        // Kept because the buffer size, the stride given to fill and the reported picture size are
        // all taken from it.
        open.format = pix;
        return 0;
      }
      case VIDIOC_S_PARM: return 0;
      case VIDIOC_REQBUFS: {
        auto* request_buffers = static_cast<v4l2_requestbuffers*>(argument);
        // Grants as many buffers as asked for, each of one picture. Earlier buffers are replaced,
        // so pointers mapped to them are no longer valid.
        open.buffers.assign(request_buffers->count, std::vector<std::uint8_t>(open.format.sizeimage));
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        if (buffer->index >= open.buffers.size()) return Fail(EINVAL);
        buffer->length = static_cast<std::uint32_t>(open.buffers[buffer->index].size());
        buffer->m.offset = buffer->index * kOffsetStep;
        return 0;
      }
      case VIDIOC_QBUF: {
        if (open.gone) return Fail(ENODEV);
        open.queued.push_back(static_cast<v4l2_buffer*>(argument)->index);
        return 0;
      }
      case VIDIOC_DQBUF: {
        std::uint64_t count = 0;
        // Takes the signal that belongs to this picture or to the unplugging. With none pending
        // the read fails at once, and the checks below decide the result.
        [[maybe_unused]] const auto read = ::read(fd, &count, sizeof count);
        // Tested before the filled list, so pictures still waiting when the camera is unplugged
        // are not handed out.
        if (open.gone) return Fail(ENODEV);
        if (open.filled.empty()) return Fail(EAGAIN);
        auto* buffer = static_cast<v4l2_buffer*>(argument);
        buffer->index = open.filled.front();
        open.filled.pop_front();
        // Both values are unsigned, so short_by must not exceed the picture's size or the
        // difference wraps to a huge count.
        buffer->bytesused = open.format.sizeimage - open.short_by.front();
        open.short_by.pop_front();
        return 0;
      }
      case VIDIOC_STREAMON: open.streaming = true; return 0;
      case VIDIOC_STREAMOFF: open.streaming = false; return 0;
      default: return Fail(ENOTTY);
    }
  }

 private:
  // 16 MiB apart, a multiple of the page size as mapping offsets have to be. Only the quotient is
  // used, so it sets no limit on the size of a buffer.
  static constexpr std::uint32_t kOffsetStep = 1u << 24;
  struct Open_ {
    std::string path;
    v4l2_pix_format format{};
    std::vector<std::vector<std::uint8_t>> buffers;
    // Both are oldest first. An index in neither list is in the hands of the back end until it is
    // queued again.
    std::deque<std::uint32_t> queued, filled;
    std::deque<std::uint32_t> short_by;  // one for each filled buffer
    bool streaming = false;
    bool gone = false;
  };

  static int Fail(int error) {
    errno = error;
    return -1;
  }
  static void Signal(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
  }
  // The pointer leads into cameras_, which Add may reallocate, so it may be used only while the
  // caller holds the mutex.
  const Camera* Find(const std::string& path) const {
    for (const auto& camera : cameras_)
      if (camera.path == path) return &camera;
    return nullptr;
  }
  static const Format* FormatOf(const Camera& camera, std::uint32_t fourcc) {
    for (const auto& format : camera.formats)
      if (format.fourcc == fourcc) return &format;
    return nullptr;
  }

  std::mutex mutex_;
  std::vector<Camera> cameras_;
  std::map<int, Open_> open_;
};

}  // namespace orvex::testing
