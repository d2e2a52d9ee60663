// The platform-neutral layer of camera capture: pixel format names, the
// choice of the mode nearest a wish, the lookup of a camera, and the
// conversion of captured images into frames with its refusals.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "video/capture/CaptureFrames.h"
#include "video/capture/CaptureModes.h"
#include "video/capture/CaptureTypes.h"

namespace {

using orvex::video::capture::CapturedImage;
using orvex::video::capture::CaptureDevice;
using orvex::video::capture::CaptureMode;
using orvex::video::capture::ChooseMode;
using orvex::video::capture::FindDevice;
using orvex::video::capture::ModeScore;
using orvex::video::capture::PixelFormat;
using orvex::video::capture::PixelFormatFromName;
using orvex::video::capture::PixelFormatName;
using orvex::video::capture::ToFrame;

// Several names can lead to one format: YUYV and YUY2 are the same byte order, as are YU12 and
// I420. Text that matches none gives Unknown.
TEST(CaptureFormats, NamesAreReadCaseBlind) {
  const struct {
    const char* text;
    PixelFormat format;
  } cases[] = {{"nv12", PixelFormat::NV12}, {"YUYV", PixelFormat::YUY2}, {"yuy2", PixelFormat::YUY2},
               {"UyVy", PixelFormat::UYVY}, {"yu12", PixelFormat::I420}, {"I420", PixelFormat::I420},
               {"Mjpg", PixelFormat::MJPEG}, {"mjpeg", PixelFormat::MJPEG}, {"bgra", PixelFormat::BGRA},
               {"rgb", PixelFormat::Unknown}, {"", PixelFormat::Unknown}};
  for (const auto& c : cases) EXPECT_EQ(PixelFormatFromName(c.text), c.format) << c.text;
  // Going back from format to name gives one fixed spelling, whichever alias was read.
  EXPECT_STREQ(PixelFormatName(PixelFormat::YUY2), "YUY2");
  EXPECT_STREQ(PixelFormatName(static_cast<PixelFormat>(7)), "unknown");
}

// A lower score is better and 0 is an exact match. Against 1280x720 at 30, a rate of 25 costs 5 *
// 5 / 30 = 0.8333. 1080p has 2.25 times the pixels and costs 10 * ln(2.25) = 8.1093. 640x480 has a
// third of them, 10 * ln(3) = 10.986, and its 4:3 shape and its format add the remaining 0.989. A
// rate with a 0 in either half counts as no rate and costs the full 5.
TEST(CaptureModes, ScoresFollowSizeAspectRateAndFormat) {
  const struct {
    CaptureMode mode;
    double score;
  } cases[] = {
      {{1280, 720, 30, 1, PixelFormat::NV12}, 0.0},       {{1280, 720, 30, 1, PixelFormat::BGRA}, 0.5},
      {{1280, 720, 25, 1, PixelFormat::NV12}, 0.8333},    {{1280, 720, 60, 1, PixelFormat::NV12}, 5.0},
      {{1920, 1080, 30, 1, PixelFormat::NV12}, 8.1093},   {{640, 480, 30, 1, PixelFormat::YUY2}, 11.975},
      {{1280, 720, 30, 0, PixelFormat::NV12}, 5.0},       {{1280, 720, 0, 1, PixelFormat::I420}, 5.0},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(ModeScore(c.mode, 1280, 720, 30), c.score, 5e-4) << c.mode.width << "x" << c.mode.height << "@"
                                                                  << c.mode.fps_num << " "
                                                                  << PixelFormatName(c.mode.pixel_format);
}

TEST(CaptureModes, TheBestQualifyingModeIsChosenUnchanged) {
  // MJPEG matches the default wish in size and rate, so it would win if formats that can't be
  // converted were not ruled out before scoring.
  const CaptureMode mjpeg{1280, 720, 30, 1, PixelFormat::MJPEG};
  const CaptureMode unknown{1280, 720, 30, 1, PixelFormat::Unknown};
  const CaptureMode flat{0, 720, 30, 1, PixelFormat::NV12};
  const CaptureMode vga{640, 480, 30, 1, PixelFormat::YUY2};
  const CaptureMode hd25{1280, 720, 25, 1, PixelFormat::NV12};
  const CaptureMode hd30{1280, 720, 30, 1, PixelFormat::NV12};
  const CaptureMode hd30_again{1280, 720, 30, 1, PixelFormat::I420};  // scores the same: the earlier wins
  // 60000 / 1001 is about 59.94 pictures per second, close to the wish for 60 but not equal to it.
  const CaptureMode full60{1920, 1080, 60000, 1001, PixelFormat::BGRA};

  // Having nothing to choose from is no error: the result is an empty mode, which callers
  // recognise by its width of 0.
  EXPECT_EQ(ChooseMode({}, 0, 0, 0, 0).width, 0u);
  // A mode that can't be used is never returned as a last resort, even when the list holds nothing
  // else.
  EXPECT_EQ(ChooseMode({mjpeg, unknown, flat}, 0, 0, 0, 0), CaptureMode{});
  EXPECT_EQ(ChooseMode({mjpeg, vga, hd25, hd30, hd30_again}, 0, 0, 0, 0), hd30);  // no wish: 720p at 30
  EXPECT_EQ(ChooseMode({hd30_again, hd30}, 1280, 720, 30, 1), hd30_again);
  EXPECT_EQ(ChooseMode({vga, hd25, full60}, 1920, 1080, 60, 1), full60);  // all five fields kept
  EXPECT_EQ(ChooseMode({hd30, hd25}, 1280, 720, 25, 0), hd25);           // a denominator of 0 counts as 1
  // The size is wished for without a rate. The 720p mode has three times the pixels of the wish,
  // so the exact size wins.
  EXPECT_EQ(ChooseMode({hd30, vga}, 640, 480, 0, 0), vga);
}

TEST(CaptureModes, ACameraIsFoundByIdThenByName) {
  const std::vector<CaptureDevice> devices = {{"usb-1", "Desk", "V4L2", {}},
                                              {"usb-2", "Studio", "V4L2", {}},
                                              {"usb-3", "Studio", "V4L2", {}}};
  // The id decides alone when it matches, although the name given belongs to another camera. The
  // result points into the list, so it's valid only as long as the list is unchanged.
  EXPECT_EQ(FindDevice(devices, "usb-2", "Desk"), &devices[1]);
  // An id that is no longer there falls back to the name, and of two cameras with the same name
  // the first is taken.
  EXPECT_EQ(FindDevice(devices, "gone", "Studio"), &devices[1]);
  EXPECT_EQ(FindDevice(devices, "", "Desk"), &devices[0]);
  // Camera names are compared exactly, unlike the names of pixel formats.
  EXPECT_EQ(FindDevice(devices, "", "desk"), nullptr);
  EXPECT_EQ(FindDevice(devices, "", ""), nullptr);
  EXPECT_EQ(FindDevice(devices, "gone", ""), nullptr);
}

// An image over a buffer of its own, its planes filled with one value each.
struct Image {
  // The image holds a bare pointer into these bytes, so a copy of the struct would still point at
  // the buffer of the original.
  std::vector<std::uint8_t> bytes;
  CapturedImage image;

  Image(PixelFormat format, std::uint32_t width, std::uint32_t height, std::uint32_t stride, std::size_t size) {
    bytes.assign(size + 64, 0x80);  // slack past the stated size: a read beyond it is caught by the checks
    image.format = format;
    image.width = width;
    image.height = height;
    // No other plane is set: for the planar formats the conversion has to find the chroma behind
    // the luma in this one buffer.
    image.plane0 = bytes.data();
    image.stride0 = stride;
    image.bytes = size;
  }
};

TEST(CaptureFrames, ImagesConvertOrAreRefusedWithTheirSentence) {
  // Sizes are worked out with chroma rounded up. NV12 of 64x33 needs 17 chroma rows, 64 * 33 + 64
  // * 17 = 3200 bytes, while 64 * 33 * 3 / 2 gives only 3168. I420 of 641x481 has chroma planes of
  // 321x241. UYVY stores pixels in pairs of 4 bytes, so 641 pixels take 1284. The cases with a
  // narrow stride state enough bytes, which leaves the stride as the reason. MJPEG of width 0
  // shows that the format is judged before the size.
  const struct {
    const char* what;
    PixelFormat format;
    std::uint32_t width, height, stride;
    std::size_t bytes;
    const char* error;  // empty: converts
  } cases[] = {
      {"NV12 exact", PixelFormat::NV12, 640, 480, 640, 640 * 480 * 3 / 2, ""},
      {"NV12 one byte short", PixelFormat::NV12, 640, 480, 640, 640 * 480 * 3 / 2 - 1,
       "the camera sent a short NV12 frame"},
      {"NV12 rows narrower than the picture", PixelFormat::NV12, 640, 480, 320, 640 * 480 * 3 / 2,
       "the camera sent a short NV12 frame"},
      {"NV12 odd height", PixelFormat::NV12, 64, 33, 64, 64 * 33 + 64 * 17, ""},
      {"NV12 odd height, last chroma row missing", PixelFormat::NV12, 64, 33, 64, 64 * 33 * 3 / 2,
       "the camera sent a short NV12 frame"},
      {"YUY2", PixelFormat::YUY2, 640, 480, 1280, 1280 * 480, ""},
      {"YUY2 short", PixelFormat::YUY2, 640, 480, 1280, 1280 * 480 - 1, "the camera sent a short frame"},
      {"YUY2 stride below 2W", PixelFormat::YUY2, 640, 480, 1279, 1280 * 480, "the camera sent a short frame"},
      {"UYVY", PixelFormat::UYVY, 641, 481, 1284, 1284 * 481, ""},
      {"UYVY stride below 2W", PixelFormat::UYVY, 640, 480, 640, 1280 * 480, "the camera sent a short frame"},
      {"I420 odd size", PixelFormat::I420, 641, 481, 641, 641 * 481 + 2 * 321 * 241, ""},
      {"I420 short", PixelFormat::I420, 641, 481, 641, 641 * 481 + 2 * 321 * 241 - 1,
       "the camera sent a short I420 frame"},
      {"I420 stride below W", PixelFormat::I420, 640, 480, 600, 640 * 480 * 2, "the camera sent a short I420 frame"},
      {"BGRA", PixelFormat::BGRA, 320, 240, 1280, 1280 * 240, ""},
      {"BGRA stride below 4W", PixelFormat::BGRA, 320, 240, 1200, 1280 * 240, "the camera sent a short frame"},
      {"MJPEG", PixelFormat::MJPEG, 640, 480, 0, 4000, "this core cannot decode MJPEG camera modes"},
      {"MJPEG of width 0", PixelFormat::MJPEG, 0, 480, 0, 4000, "this core cannot decode MJPEG camera modes"},
      {"empty", PixelFormat::NV12, 0, 480, 640, 640 * 480 * 2, "the camera sent an empty frame"},
      {"unknown", static_cast<PixelFormat>(9), 64, 64, 64, 64 * 64 * 4, "the camera's unknown frames are not supported"},
  };
  for (const auto& c : cases) {
    Image image(c.format, c.width, c.height, c.stride, c.bytes);
    std::string error;
    const auto frame = ToFrame(image.image, error);
    if (*c.error == '\0') {
      // Stops here on a null frame, since the checks below read through it.
      ASSERT_NE(frame, nullptr) << c.what << ": " << error;
      EXPECT_EQ(frame->width, c.width) << c.what;
      EXPECT_EQ(frame->height, c.height) << c.what;
      // Whatever the input format, the frame has chroma of half the width and height, rounded up:
      // 641 gives 321.
      EXPECT_EQ(frame->plane_width(1), (c.width + 1) / 2) << c.what;
      EXPECT_EQ(frame->plane_height(1), (c.height + 1) / 2) << c.what;
      EXPECT_EQ(frame->depth, 8u) << c.what;
      EXPECT_EQ(frame->timestamp, 0u) << c.what;
    } else {
      EXPECT_EQ(frame, nullptr) << c.what;
      EXPECT_EQ(error, c.error) << c.what;
    }
  }
}

TEST(CaptureFrames, APictureKeepsItsSamples) {
  // NV12 over two planes apart, the chroma rows wider than the picture.
  std::vector<std::uint8_t> luma(4 * 2, 50);
  std::vector<std::uint8_t> chroma(8 * 1);
  // NV12 chroma alternates U and V, so even bytes hold U (90) and odd bytes V (160). Four of the
  // eight bytes belong to the picture and the rest is padding.
  for (std::size_t i = 0; i < chroma.size(); ++i) chroma[i] = (i % 2 == 0) ? 90 : 160;
  CapturedImage image;
  image.format = PixelFormat::NV12;
  image.width = 4;
  image.height = 2;
  image.plane0 = luma.data();
  image.plane1 = chroma.data();
  image.stride0 = 4;
  image.stride1 = 8;
  // Only the luma bytes are counted when the chroma lies in a plane of its own.
  image.bytes = luma.size();
  std::string error;
  const auto frame = ToFrame(image, error);
  ASSERT_NE(frame, nullptr) << error;
  EXPECT_EQ(frame->planes[0][0], 50);
  EXPECT_EQ(frame->planes[1][0], 90);
  // The second V sample is byte 3 of the chroma row, so this fails if U and V are swapped or not
  // separated.
  EXPECT_EQ(frame->planes[2][1], 160);

  // A chroma plane apart whose rows don't cover the picture is refused too.
  image.stride1 = 2;
  // A picture 4 wide needs two UV pairs, 4 bytes a row, and the stride now offers 2.
  EXPECT_EQ(ToFrame(image, error), nullptr);
  EXPECT_EQ(error, "the camera sent a short NV12 frame");
}

}  // namespace
