// The V4L2 back end against cameras of the test's own behind its device
// seam: the modes it lists, pictures in each pixel layout through memory-
// mapped buffers, a camera unplugged in the middle of a capture, one that
// stops sending pictures, a refused
// open, and, when the host has a capture node, the real device.

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "video/capture/FakeV4l2Device.h"
#include "support/WaitUntil.h"
#include "video/capture/CaptureFrames.h"
#include "video/capture/V4l2Backend.h"

namespace {

using orvex::testing::FakeV4l2Device;
using orvex::testing::WaitUntil;
using orvex::video::capture::CapturedImage;
using orvex::video::capture::CaptureDevice;
using orvex::video::capture::CaptureMode;
using orvex::video::capture::PixelFormat;
using orvex::video::capture::PixelFormatName;
using orvex::video::capture::ToFrame;
using orvex::video::capture::V4l2Backend;
using namespace std::chrono_literals;

// Each test plugs one or more made-up cameras into a FakeV4l2Device, gives that device to a
// V4l2Backend, lists it with Devices() and passes a listed camera and a mode to Open(). Pictures
// written by Fill() go in through Deliver() and come out at the callbacks of a Seen, which
// converts them and keeps what the test then compares. A Seen is shared between the test and the
// capture's callbacks, so its fields are read under its mutex and it has to outlive the session.
// The last test builds a backend without a fake and looks at the host's own nodes.
constexpr char kDesk[] = "/dev/video0";
constexpr char kLocked[] = "/dev/video1";

// Other tests copy this camera and change a field or two, so a change to its bus or formats also
// moves the ids and modes they expect. The extra stride lengthens the rows beyond the picture's
// own bytes.
FakeV4l2Device::Camera DeskCamera(std::uint32_t extra_stride = 0) {
  FakeV4l2Device::Camera camera;
  camera.path = kDesk;
  camera.card = "Desk Cam";
  camera.bus = "usb-0000:00:14.0-1";
  camera.extra_stride = extra_stride;
  // The third list of each entry holds frame intervals in seconds, the inverse of the rates in
  // CaptureMode: 1001/30000 s is listed as 30000/1001 frames a second, and 2/60 s is reduced to
  // 30/1. Every size goes with every interval, so YUYV alone gives four modes.
  camera.formats = {
      {V4L2_PIX_FMT_YUYV, {{640, 480}, {1280, 720}}, {{1, 30}, {1, 15}}},
      {V4L2_PIX_FMT_MJPEG, {{1920, 1080}}, {{1, 30}}},
      {V4L2_PIX_FMT_NV12, {{320, 240}}, {{1001, 30000}}},
      {V4L2_PIX_FMT_YUV420, {{320, 240}}, {{2, 60}}},
      {V4L2_PIX_FMT_UYVY, {{160, 120}}, {{1, 30}}},
      {V4L2_PIX_FMT_ABGR32, {{160, 120}}, {{1, 30}}},
      {V4L2_PIX_FMT_RGB565, {{160, 120}}, {{1, 30}}},  // no layout of ours: left out
  };
  return camera;
}

// What a capture's callbacks saw.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> errors;
  int images = 0;
  // -1 is no sample value, so a picture that was never converted can't pass for an expected one.
  int y = -1, cb = -1, cr = -1;  // samples of the last image's first pixel, as converted
  std::string conversion_error;
  std::uint32_t width = 0, height = 0;

  // The callback keeps a bare pointer to this Seen. Declare the Seen before the session, so that
  // the session is destroyed first.
  orvex::video::capture::ICaptureBackend::ImageCallback OnImage() {
    return [this](const CapturedImage& image) {
      std::string error;
      // Conversion runs before the lock is taken, so a test polling count() isn't held up by it.
      const auto frame = ToFrame(image, error);
      std::lock_guard hold(mutex);
      // A picture that fails to convert is counted too: the test's wait then ends and
      // conversion_error tells the reason, where otherwise it would run into its timeout.
      ++images;
      conversion_error = error;
      if (frame) {
        y = frame->planes[0][0];
        cb = frame->planes[1][0];
        cr = frame->planes[2][0];
        width = frame->width;
        height = frame->height;
      }
    };
  }
  orvex::video::capture::ICaptureBackend::ErrorCallback OnError() {
    return [this](const std::string& text) {
      std::lock_guard hold(mutex);
      errors.push_back(text);
    };
  }
  // Takes the mutex itself, which isn't recursive: never call this or error_count() while holding
  // it.
  int count() {
    std::lock_guard hold(mutex);
    return images;
  }
  std::size_t error_count() {
    std::lock_guard hold(mutex);
    return errors.size();
  }
};

// Fills a picture of the format at its row length: luma 100, Cb 60, Cr 200
// (BGRA: mid grey), whatever lies past the rows left as it is.
void Fill(PixelFormat format, std::uint32_t width, std::uint32_t height, std::uint8_t* bytes, std::uint32_t stride) {
  switch (format) {
    case PixelFormat::YUY2:
    case PixelFormat::UYVY:
      // Four bytes carry two pixels that share one Cb and one Cr. The x + 3 bound writes whole
      // groups only: at width 640 a row has 1280 bytes and the last group starts at 1276.
      for (std::uint32_t row = 0; row < height; ++row)
        for (std::uint32_t x = 0; x + 3 < width * 2; x += 4) {
          // Both orders hold the same samples, Y Cb Y Cr against Cb Y Cr Y, so a reader that mixes
          // up the two layouts sees 60 where luma 100 is expected.
          const std::uint8_t yuy2[4] = {100, 60, 100, 200};
          const std::uint8_t uyvy[4] = {60, 100, 200, 100};
          std::memcpy(bytes + row * stride + x, format == PixelFormat::YUY2 ? yuy2 : uyvy, 4);
        }
      break;
    case PixelFormat::NV12:
      for (std::uint32_t row = 0; row < height; ++row) std::memset(bytes + row * stride, 100, width);
      // The chroma plane starts after height full rows, padding included, and has half as many
      // rows, each as long as a luma row, with Cb and Cr taking turns.
      for (std::uint32_t row = 0; row < height / 2; ++row)
        for (std::uint32_t x = 0; x < width; x += 2) {
          bytes[height * stride + row * stride + x] = 60;
          bytes[height * stride + row * stride + x + 1] = 200;
        }
      break;
    case PixelFormat::I420: {
      // Chroma rows are half a luma row with its padding, rounded up. For 320 x 240 with a stride
      // of 352 that is 176, so Cb starts at byte 84480 and Cr 176 * 120 = 21120 bytes later.
      const std::uint32_t chroma_stride = (stride + 1) / 2;
      std::uint8_t* cb = bytes + height * stride;
      std::uint8_t* cr = cb + chroma_stride * (height / 2);
      for (std::uint32_t row = 0; row < height; ++row) std::memset(bytes + row * stride, 100, width);
      for (std::uint32_t row = 0; row < height / 2; ++row) {
        std::memset(cb + row * chroma_stride, 60, width / 2);
        std::memset(cr + row * chroma_stride, 200, width / 2);
      }
      break;
    }
    case PixelFormat::BGRA:
      for (std::uint32_t row = 0; row < height; ++row) std::memset(bytes + row * stride, 128, width * 4);
      break;
    // MJPEG ends up here and is left unfilled, so it can't simply be added to the layouts the
    // picture test goes through.
    default: break;
  }
}

TEST(V4l2Backend, ModesComeFromTheFormatSizeAndIntervalLists) {
  auto device = std::make_shared<FakeV4l2Device>();
  device->Add(DeskCamera());
  V4l2Backend backend(device);
  EXPECT_EQ(backend.Name(), "V4L2");
  EXPECT_TRUE(backend.Supported());
  std::string error;
  const std::vector<CaptureDevice> cameras = backend.Devices(error);
  EXPECT_EQ(error, "");
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_EQ(cameras[0].id, "v4l2:usb-0000:00:14.0-1");
  EXPECT_EQ(cameras[0].name, "Desk Cam");
  EXPECT_EQ(cameras[0].backend, "V4L2");
  // The order counts as well: formats as the camera gives them, then sizes, then intervals. RGB565
  // has no entry, which leaves nine modes.
  const std::vector<CaptureMode> wanted = {
      {640, 480, 30, 1, PixelFormat::YUY2},      {640, 480, 15, 1, PixelFormat::YUY2},
      {1280, 720, 30, 1, PixelFormat::YUY2},     {1280, 720, 15, 1, PixelFormat::YUY2},
      {1920, 1080, 30, 1, PixelFormat::MJPEG},   {320, 240, 30000, 1001, PixelFormat::NV12},
      {320, 240, 30, 1, PixelFormat::I420},      {160, 120, 30, 1, PixelFormat::UYVY},
      {160, 120, 30, 1, PixelFormat::BGRA},
  };
  EXPECT_EQ(cameras[0].modes, wanted);
  EXPECT_EQ(device->opens(), 0);  // listing closes what it opened
}

// A laptop's colour and infrared sensors: two capture nodes of one USB
// device, which the driver gives the same bus.
TEST(V4l2Backend, TwoCaptureNodesOfOneCameraAreListedAndOpenedApart) {
  auto device = std::make_shared<FakeV4l2Device>();
  device->Add(DeskCamera());
  FakeV4l2Device::Camera infrared = DeskCamera();
  infrared.path = "/dev/video2";
  infrared.card = "Desk Cam IR";
  device->Add(infrared);
  FakeV4l2Device::Camera unnamed = DeskCamera();
  unnamed.path = "/dev/video3";
  unnamed.bus = "";
  device->Add(unnamed);
  V4l2Backend backend(device);
  std::string error;
  const std::vector<CaptureDevice> cameras = backend.Devices(error);
  ASSERT_EQ(cameras.size(), 3u) << error;
  EXPECT_EQ(cameras[0].id, "v4l2:usb-0000:00:14.0-1");
  // The bus alone would give both nodes the same id, so the second one gets a number. Without a
  // bus, as in the third camera, the id is made from the node's path.
  EXPECT_EQ(cameras[1].id, "v4l2:usb-0000:00:14.0-1#2");
  EXPECT_EQ(cameras[2].id, "v4l2:/dev/video3");
  EXPECT_EQ(backend.Devices(error)[1].id, cameras[1].id);  // the same at every listing

  Seen seen;
  // cameras[1] shares its bus with the first node. Opening by bus alone would start /dev/video0,
  // which the two Streaming() checks would show.
  auto session = backend.Open(cameras[1], {640, 480, 30, 1, PixelFormat::YUY2}, seen.OnImage(), seen.OnError(), error);
  ASSERT_NE(session, nullptr) << error;
  ASSERT_TRUE(WaitUntil([&] { return device->Streaming("/dev/video2"); }, 10s));
  EXPECT_FALSE(device->Streaming(kDesk));
}

TEST(V4l2Backend, PicturesOfEachLayoutArriveThroughTheMappedBuffers) {
  // Padding shows up a reader that takes the width for the row length. In NV12 at 320 x 240 with
  // 352-byte rows Cb starts at 84480; looking at 320 * 240 = 76800 would still hit luma and give
  // 100, not 60.
  for (const std::uint32_t extra_stride : {0u, 32u}) {
    auto device = std::make_shared<FakeV4l2Device>();
    device->Add(DeskCamera(extra_stride));
    V4l2Backend backend(device);
    std::string error;
    const std::vector<CaptureDevice> cameras = backend.Devices(error);
    ASSERT_EQ(cameras.size(), 1u) << error;
    for (const PixelFormat format :
         {PixelFormat::YUY2, PixelFormat::UYVY, PixelFormat::NV12, PixelFormat::I420, PixelFormat::BGRA}) {
      // Takes the first mode of the layout, so YUY2 runs at 640 x 480 and 30 frames a second.
      const auto mode = std::find_if(cameras[0].modes.begin(), cameras[0].modes.end(),
                                     [&](const CaptureMode& m) { return m.pixel_format == format; });
      ASSERT_NE(mode, cameras[0].modes.end());
      const std::string what = std::string(PixelFormatName(format)) + " stride +" + std::to_string(extra_stride);
      Seen seen;
      auto session = backend.Open(cameras[0], *mode, seen.OnImage(), seen.OnError(), error);
      ASSERT_NE(session, nullptr) << what << ": " << error;
      EXPECT_EQ(session->mode(), *mode);
      for (int picture = 1; picture <= 6; ++picture) {  // more than the buffers: each is queued again
        ASSERT_TRUE(WaitUntil([&] { return device->Streaming(kDesk); }, 10s)) << what;
        ASSERT_TRUE(device->Deliver(kDesk, [&](std::uint8_t* bytes, std::uint32_t stride) {
          Fill(format, mode->width, mode->height, bytes, stride);
        }));
        // Waiting for each picture before the next is delivered keeps one under way at a time.
        ASSERT_TRUE(WaitUntil([&] { return seen.count() == picture; }, 10s)) << what;
      }
      // Locals are destroyed in reverse order: this lock is released before the session closes,
      // and the Seen goes last.
      std::lock_guard hold(seen.mutex);
      EXPECT_EQ(seen.conversion_error, "") << what;
      EXPECT_EQ(seen.width, mode->width) << what;
      EXPECT_EQ(seen.height, mode->height) << what;
      if (format == PixelFormat::BGRA) {
        // Grey 128 becomes video-range luma, 16 + 219 * 128 / 255, about 126, with both chroma
        // samples at their midpoint of 128. The tolerance leaves room for rounding.
        EXPECT_NEAR(seen.y, 126, 2) << what;
        EXPECT_NEAR(seen.cb, 128, 2) << what;
        EXPECT_NEAR(seen.cr, 128, 2) << what;
      } else {
        EXPECT_EQ(seen.y, 100) << what;
        EXPECT_EQ(seen.cb, 60) << what;
        EXPECT_EQ(seen.cr, 200) << what;
      }
      EXPECT_TRUE(seen.errors.empty()) << what;
    }
    EXPECT_EQ(device->opens(), 0);  // each session closed its node
  }
}

TEST(V4l2Backend, AnUnpluggedCameraStopsTheCaptureWithItsSentence) {
  auto device = std::make_shared<FakeV4l2Device>();
  device->Add(DeskCamera());
  V4l2Backend backend(device);
  std::string error;
  std::vector<CaptureDevice> cameras = backend.Devices(error);
  ASSERT_EQ(cameras.size(), 1u);
  const CaptureMode mode{640, 480, 30, 1, PixelFormat::YUY2};
  Seen seen;
  auto session = backend.Open(cameras[0], mode, seen.OnImage(), seen.OnError(), error);
  ASSERT_NE(session, nullptr) << error;
  ASSERT_TRUE(WaitUntil([&] { return device->Streaming(kDesk); }, 10s));
  ASSERT_TRUE(device->Deliver(kDesk, [&](std::uint8_t* b, std::uint32_t s) { Fill(PixelFormat::YUY2, 640, 480, b, s); }));
  ASSERT_TRUE(WaitUntil([&] { return seen.count() == 1; }, 10s));

  device->SetPresent(kDesk, false);
  ASSERT_TRUE(WaitUntil([&] { return seen.error_count() == 1; }, 10s));
  {
    // The lock has to end with this block, as error_count() below takes the same mutex.
    std::lock_guard hold(seen.mutex);
    EXPECT_EQ(seen.errors[0], "the camera stopped sending video; it may have been unplugged");
  }
  session.reset();
  EXPECT_EQ(device->opens(), 0);
  EXPECT_EQ(seen.error_count(), 1u);  // reported once

  EXPECT_TRUE(backend.Devices(error).empty());
  // cameras[0] is the record from before the unplugging. Open() has to notice that its camera is
  // gone, and takes the name for its sentence from the record.
  EXPECT_EQ(backend.Open(cameras[0], mode, seen.OnImage(), seen.OnError(), error), nullptr);
  EXPECT_EQ(error, "Desk Cam is not connected");

  device->SetPresent(kDesk, true);
  cameras = backend.Devices(error);
  ASSERT_EQ(cameras.size(), 1u);
  session = backend.Open(cameras[0], mode, seen.OnImage(), seen.OnError(), error);
  ASSERT_NE(session, nullptr) << error;
}

TEST(V4l2Backend, APictureIsWaitedForTheStallLimitOrThreeFrameIntervals) {
  // The wait is the longer of the limit and three frame intervals. At 1/2 frames a second three
  // intervals are 6 s, which beats 5 s; at 30 they are 100 ms, so the limit stands. A numerator of
  // 0 gives no interval and leaves the limit.
  const struct {
    CaptureMode mode;
    // 30000/1001 gives 3 * 1001 * 1000 / 30000 = 100.1 ms, hence 101. The largest denominator
    // gives 12884901885000 ms, far more than 32 bits hold, so the sum has to be done in a wider
    // type.
    std::chrono::milliseconds limit, wait;
  } cases[] = {
      {{640, 480, 30, 1, PixelFormat::YUY2}, 5000ms, 5000ms},
      {{640, 480, 0, 1, PixelFormat::YUY2}, 5000ms, 5000ms},     // no rate known
      {{640, 480, 1, 2, PixelFormat::YUY2}, 5000ms, 6000ms},     // a picture every 2 s
      {{640, 480, 1, 10, PixelFormat::YUY2}, 200ms, 30000ms},
      {{640, 480, 30000, 1001, PixelFormat::YUY2}, 50ms, 101ms},  // rounded up
      {{640, 480, 1, 4294967295u, PixelFormat::YUY2}, 5000ms, 12884901885000ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(V4l2Backend::PictureWait(c.mode, c.limit), c.wait) << c.mode.fps_num << "/" << c.mode.fps_den;
  // Whole seconds are written in s, other limits in ms.
  EXPECT_EQ(V4l2Backend::StalledSentence(5000ms), "the camera stopped sending video: no picture came for 5 s");
  EXPECT_EQ(V4l2Backend::StalledSentence(250ms), "the camera stopped sending video: no picture came for 250 ms");
}

// A camera that stays open but hands out no more pictures ends its capture
// with the stall sentence once the wait is over; a stop during the wait is
// not held up by it.
TEST(V4l2Backend, ACameraThatStopsSendingEndsItsCaptureAndAStopEndsTheWait) {
  auto device = std::make_shared<FakeV4l2Device>();
  device->Add(DeskCamera());
  const CaptureMode mode{640, 480, 30, 1, PixelFormat::YUY2};
  const struct {
    const char* what;
    // At 30 frames a second three intervals are 100 ms, so 150 ms is the wait itself and the
    // sentence names it. With the limit of an hour no stall can end the wait, so a quick stop must
    // come from the session being closed.
    std::chrono::milliseconds limit;
    int pictures;
    bool stalls;  // else the session is stopped while it waits
  } cases[] = {
      {"silent from the start", 150ms, 0, true},
      {"silent after two pictures", 150ms, 2, true},
      {"stopped while waiting", std::chrono::hours(1), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The limit belongs to the backend, so each case builds its own over the one shared device.
    // The opens() check at the end also shows that the next case finds the node closed.
    V4l2Backend backend(device, c.limit);
    std::string error;
    const std::vector<CaptureDevice> cameras = backend.Devices(error);
    ASSERT_EQ(cameras.size(), 1u);
    Seen seen;
    auto session = backend.Open(cameras[0], mode, seen.OnImage(), seen.OnError(), error);
    ASSERT_NE(session, nullptr) << error;
    for (int picture = 1; picture <= c.pictures; ++picture) {
      ASSERT_TRUE(WaitUntil([&] { return device->Streaming(kDesk); }, 10s));
      ASSERT_TRUE(
          device->Deliver(kDesk, [&](std::uint8_t* b, std::uint32_t s) { Fill(PixelFormat::YUY2, 640, 480, b, s); }));
      ASSERT_TRUE(WaitUntil([&] { return seen.count() == picture; }, 10s));
    }
    if (c.stalls) {
      ASSERT_TRUE(WaitUntil([&] { return seen.error_count() == 1; }, 10s));
      std::lock_guard hold(seen.mutex);
      EXPECT_EQ(seen.errors[0], V4l2Backend::StalledSentence(c.limit));
    }
    // Only the closing is timed. For the last case it falls in the middle of the hour's wait.
    const auto stopping = std::chrono::steady_clock::now();
    session.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
    EXPECT_EQ(device->opens(), 0);
    EXPECT_EQ(seen.error_count(), c.stalls ? 1u : 0u);  // reported once, and not for a stop
  }
}

TEST(V4l2Backend, ARefusedOpenNamesTheDeviceAndHowToAllowIt) {
  auto device = std::make_shared<FakeV4l2Device>();
  device->Add(DeskCamera());
  FakeV4l2Device::Camera locked = DeskCamera();
  locked.path = kLocked;
  locked.bus = "usb-0000:00:14.0-2";
  locked.refuse_open = true;
  device->Add(locked);
  V4l2Backend backend(device);
  std::string error;
  const std::vector<CaptureDevice> cameras = backend.Devices(error);
  // A refused node doesn't empty the list: Devices() returns the other cameras and still fills in
  // error, so a filled error alone doesn't mean that nothing was found.
  ASSERT_EQ(cameras.size(), 1u);  // the open one is still listed
  EXPECT_EQ(cameras[0].id, "v4l2:usb-0000:00:14.0-1");
  EXPECT_EQ(error,
            "Linux has not allowed the core to use the camera /dev/video1; add the core's user to the video group or "
            "grant it access to the device");
}

TEST(V4l2Backend, TheHostsOwnCapture) {
  bool any = false;
  // rfind with position 0 matches only at the start of the name, so video0 counts and a name with
  // "video" further in does not.
  for (const auto& entry : std::filesystem::directory_iterator("/dev"))
    if (entry.path().filename().string().rfind("video", 0) == 0) any = true;
  if (!any) GTEST_SKIP() << "no /dev/video* on this host (and v4l2loopback cannot be loaded here)";
  V4l2Backend backend;
  std::string error;
  const std::vector<CaptureDevice> cameras = backend.Devices(error);
  // Having a node isn't enough, since it may offer no capture or refuse to open. The test is then
  // skipped with the backend's reason instead of failing on the host's setup.
  if (cameras.empty()) GTEST_SKIP() << "no capture node can stream: " << error;
  for (const CaptureDevice& camera : cameras) {
    std::cout << camera.id << " " << camera.name << ": " << camera.modes.size() << " modes\n";
    // Names, ids and modes depend on the hardware, so they are only printed; the backend's name is
    // the one value that holds on any host.
    EXPECT_EQ(camera.backend, "V4L2");
  }
}

}  // namespace
