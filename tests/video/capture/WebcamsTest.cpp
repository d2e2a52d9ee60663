// The webcam streams and their registry with the capture back end replaced
// by the V4L2 back end over cameras of the test's own: validation, cameras
// claimed twice, a camera plugged in late, unplugged and plugged in again
// (on a short retry interval), pictures published into the webcam's
// channel, the camera listing, reconciling and reloading.

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "video/capture/FakeV4l2Device.h"
#include "support/CapturingLogSink.h"
#include "support/WaitUntil.h"
#include "video/core/VideoChannelRegistry.h"
#include "video/capture/CaptureBackends.h"
#include "video/capture/V4l2Backend.h"
#include "video/capture/Webcams.h"

namespace {

using orvex::testing::FakeV4l2Device;
using orvex::testing::WaitUntil;
using orvex::video::VideoChannelRegistry;
using orvex::video::Webcams;
using orvex::video::WebcamStream;
using namespace std::chrono_literals;

// The node path is the key to a fake camera: the tests pass it to SetPresent, Streaming and
// Deliver, while the webcam records name a camera by its device id or its card name and never by
// this path.
constexpr char kDeskNode[] = "/dev/video0";
constexpr char kStageNode[] = "/dev/video1";

// Offers a larger MJPEG picture beside two YUYV sizes, so a test can tell that the MJPEG one was
// passed over: with no wish in the record the capture runs at 1280x720 YUY2, not 1920x1080. The
// pairs {1, 30} are V4L2 frame intervals, seconds over frames, and come back turned over as a rate
// of 30/1.
FakeV4l2Device::Camera Camera(const char* path, const char* card, const char* bus, bool present) {
  FakeV4l2Device::Camera camera;
  camera.path = path;
  camera.card = card;
  camera.bus = bus;
  camera.present = present;
  camera.formats = {{V4L2_PIX_FMT_MJPEG, {{1920, 1080}}, {{1, 30}}},
                    {V4L2_PIX_FMT_YUYV, {{640, 480}, {1280, 720}}, {{1, 30}}}};
  return camera;
}

// Sets no size and no rate, which validation takes as "no wish". Either device field may be empty:
// an empty device_id makes a record that finds its camera by name alone.
audio_worker::Webcam Record(std::uint32_t id, const std::string& device_id, const std::string& device_name) {
  audio_worker::Webcam webcam;
  webcam.set_session_id(id);
  webcam.set_name("cam " + std::to_string(id));
  webcam.set_device_id(device_id);
  webcam.set_device_name(device_name);
  return webcam;
}

// Asks for the listing with live status on each call, so a wait built on it sees fresh values. An
// id that isn't loaded gives an empty message, which reads as not running, no frames and no error;
// a wait for one of those would also pass for a webcam that is gone.
audio_worker::WebcamLiveStatus Status(std::uint32_t id) {
  for (const auto& webcam : Webcams::Instance().List(true))
    if (webcam.session_id() == id) return webcam.live_status();
  return {};
}

class WebcamsTest : public ::testing::Test {
 protected:
  // The registry is one instance for the whole process, so webcams an earlier test left loaded are
  // stopped before the back end under them changes. The options come before any Add in the test;
  // 30 is the short retry interval that lets a reconnect fall well inside the 10 s waits.
  void SetUp() override {
    Webcams::Instance().StopAll();
    Webcams::Instance().UseOptions(WebcamStream::Options{30});
    orvex::video::capture::CaptureBackends::OverrideForTesting(std::make_unique<orvex::video::capture::V4l2Backend>(device_));
  }
  // Streams stop first, so none is still capturing through the fake back end when the override is
  // taken away.
  void TearDown() override {
    Webcams::Instance().StopAll();
    orvex::video::capture::CaptureBackends::OverrideForTesting(nullptr);
  }

  // One YUYV picture into the camera's next queued buffer.
  bool Deliver(const char* path) {
    // A camera that is being opened again isn't streaming for a moment, and a picture needs a
    // queued buffer to land in. The wait bridges that gap; if it runs out, the false result fails
    // the caller's assertion. Bytes of 128 make both luma and chroma mid grey in YUYV.
    if (!WaitUntil([&] { return device_->Streaming(path); }, 10s)) return false;
    return device_->Deliver(path, [](std::uint8_t* bytes, std::uint32_t stride) { std::memset(bytes, 128, stride); });
  }

  // Shared with the back end, so a test can plug, unplug and feed cameras while a webcam captures
  // from them. It also lets a test install a second back end over the same cameras.
  std::shared_ptr<FakeV4l2Device> device_ = std::make_shared<FakeV4l2Device>();
};

// Needs no fixture: the table goes through the static check, and the one Add at the end is refused
// before a camera matters.
TEST(WebcamValidation, RecordsAreRefusedWithTheFirstRuleTheyBreak) {
  // Starts from a fresh valid record for each row, so a row differs from a good record only by
  // what its own lambda changes.
  const auto with = [](auto change) {
    audio_worker::Webcam webcam = Record(1, "v4l2:usb-1", "Desk Cam");
    change(webcam);
    return webcam;
  };
  const struct {
    const char* what;
    audio_worker::Webcam webcam;
    // The full sentence expected, or an empty string for a record that is accepted.
    const char* error;
  } cases[] = {
      {"valid", with([](auto&) {}), ""},
      {"no id", with([](auto& w) { w.set_session_id(0); }), "a webcam needs a session id"},
      {"no name", with([](auto& w) { w.clear_name(); }), "a webcam needs a name"},
      {"no camera", with([](auto& w) { w.clear_device_id(); w.clear_device_name(); }), "choose a camera"},
      {"name alone", with([](auto& w) { w.clear_device_id(); }), ""},
      {"1920 x 0", with([](auto& w) { w.set_width(1920); }), "set both the width and the height, or neither"},
      {"0 x 1080", with([](auto& w) { w.set_height(1080); }), "set both the width and the height, or neither"},
      {"7680 x 4320", with([](auto& w) { w.set_width(7680); w.set_height(4320); }), ""},
      {"7681 x 4320", with([](auto& w) { w.set_width(7681); w.set_height(4320); }), "the picture size is too large"},
      {"7680 x 4321", with([](auto& w) { w.set_width(7680); w.set_height(4321); }), "the picture size is too large"},
      {"30/0", with([](auto& w) { w.set_fps_num(30); }), "the frame rate needs a denominator"},
      {"0/0", with([](auto& w) { w.set_fps_num(0); w.set_fps_den(0); }), ""},
      {"240/1", with([](auto& w) { w.set_fps_num(240); w.set_fps_den(1); }), ""},
      {"241/1", with([](auto& w) { w.set_fps_num(241); w.set_fps_den(1); }), "the frame rate is too high"},
      {"240000/1001", with([](auto& w) { w.set_fps_num(240000); w.set_fps_den(1001); }), ""},
      {"1 x 1", with([](auto& w) { w.set_width(1); w.set_height(1); }), "the picture size is below 64 x 64"},
      {"63 x 480", with([](auto& w) { w.set_width(63); w.set_height(480); }), "the picture size is below 64 x 64"},
      {"640 x 63", with([](auto& w) { w.set_width(640); w.set_height(63); }), "the picture size is below 64 x 64"},
      {"64 x 64", with([](auto& w) { w.set_width(64); w.set_height(64); }), ""},
      {"4294967295/4294967295", with([](auto& w) { w.set_fps_num(4294967295u); w.set_fps_den(4294967295u); }),
       "the frame rate denominator is above 10000000"},
      {"10000000/333333", with([](auto& w) { w.set_fps_num(10000000); w.set_fps_den(333333); }), ""},
      {"300000000/10000000", with([](auto& w) { w.set_fps_num(300000000); w.set_fps_den(10000000); }), ""},
      {"1/2", with([](auto& w) { w.set_fps_num(1); w.set_fps_den(2); }), "the frame rate is below 1 frame a second"},
      {"1/4294967295", with([](auto& w) { w.set_fps_num(1); w.set_fps_den(4294967295u); }),
       "the frame rate denominator is above 10000000"},
      {"1/1", with([](auto& w) { w.set_fps_num(1); w.set_fps_den(1); }), ""},
      {"0/4294967295 (no wish)", with([](auto& w) { w.set_fps_den(4294967295u); }), ""},
  };
  // The rows sit on both sides of the limits. 240000/1001 is about 239.76 and passes where 241/1
  // fails. 4294967295/4294967295 is 1 frame a second, yet its denominator is refused; 1/4294967295
  // is both too slow and over the denominator limit, and the denominator is the rule reported.
  // With a numerator of 0 there is no wish, so even a huge denominator passes.
  for (const auto& c : cases) EXPECT_EQ(Webcams::ValidationError(c.webcam), c.error) << c.what;
  std::string error;
  // Index 8 is the "7681 x 4320" row, counting from 0; a row inserted above it would shift the
  // index. Add has to give the same sentence as the static check and leave nothing behind in the
  // registry.
  EXPECT_EQ(Webcams::Instance().Add(cases[8].webcam, error), audio_worker::AUDIO_ACTION_STATUS_INVALID);
  EXPECT_EQ(error, "the picture size is too large");
  EXPECT_TRUE(Webcams::Instance().List(false).empty());
}

// Webcam 1 holds its camera by id and webcam 2 by name, so the rows below can meet both kinds of
// claim.
TEST_F(WebcamsTest, ACameraIsClaimedByOneWebcamOnly) {
  std::string error;
  // Neither camera is connected: the claims count all the same.
  ASSERT_EQ(Webcams::Instance().Add(Record(1, "v4l2:usb-1", "Desk Cam"), error), audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
      << error;
  ASSERT_EQ(Webcams::Instance().Add(Record(2, "", "Stage Cam"), error), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  // The rows run in order against the same registry. In the first, v4l2:usb-9 is free, so the
  // session id alone is the clash. In the third the record carries no camera name and the sentence
  // falls back to "this camera". The last shares the name Desk Cam with webcam 1 but has another
  // id, and is accepted: two cameras of one model can both be used.
  const struct {
    audio_worker::Webcam webcam;
    int status;
    const char* error;
  } cases[] = {
      {Record(1, "v4l2:usb-9", "Other"), audio_worker::AUDIO_ACTION_STATUS_INVALID, "webcam 1 is already loaded"},
      {Record(3, "v4l2:usb-1", "Desk Cam"), audio_worker::AUDIO_ACTION_STATUS_INVALID,
       "Desk Cam is already used by webcam 1"},
      {Record(3, "v4l2:usb-1", ""), audio_worker::AUDIO_ACTION_STATUS_INVALID, "this camera is already used by webcam 1"},
      {Record(3, "", "Stage Cam"), audio_worker::AUDIO_ACTION_STATUS_INVALID, "Stage Cam is already used by webcam 2"},
      {Record(3, "v4l2:usb-2", "Desk Cam"), audio_worker::AUDIO_ACTION_STATUS_SUCCESS, ""},
  };
  // One error string serves all the rows. The last row expects it empty after a refusal has just
  // filled it, so a successful Add must clear what an earlier call left there.
  for (const auto& c : cases) {
    EXPECT_EQ(Webcams::Instance().Add(c.webcam, error), c.status) << c.webcam.ShortDebugString();
    EXPECT_EQ(error, c.error) << c.webcam.ShortDebugString();
  }
  // Webcams 1 and 2 and the one accepted row make three; the refused rows added nothing.
  EXPECT_EQ(Webcams::Instance().List(false).size(), 3u);
  EXPECT_TRUE(Webcams::Instance().Remove(3));
  // Removing an id that is no longer loaded is reported as false.
  EXPECT_FALSE(Webcams::Instance().Remove(3));
}

TEST_F(WebcamsTest, ACameraPluggedInLateIsCapturedAndFollowedThroughAnUnplug) {
  orvex::testing::CapturingLogSink log;
  // The camera is known to the fake device but absent, so the webcam has to load without it and
  // keep trying.
  device_->Add(Camera(kDeskNode, "Desk Cam", "usb-1", false));
  const auto channel = VideoChannelRegistry::Instance().Acquire(orvex::video::WebcamChannelName(7));
  const auto published = [&] { return channel->stats().pictures; };
  // The channel registry outlives a single test, so the channel may already have counted pictures.
  // The test compares against this starting count and not against zero.
  const std::uint64_t before = published();

  std::string error;
  const auto add_time = std::chrono::system_clock::now();
  ASSERT_EQ(Webcams::Instance().Add(Record(7, "", "Desk Cam"), error), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  // The first attempt to open takes place after Add has returned, so the sentence is waited for. A
  // missing camera is a status, not a reason for Add to fail.
  ASSERT_TRUE(WaitUntil([] { return Status(7).last_error() == "Desk Cam is not connected"; }, 10s))
      << Status(7).ShortDebugString();
  auto status = Status(7);
  EXPECT_FALSE(status.running());
  EXPECT_FALSE(status.device_present());
  EXPECT_FALSE(status.has_mode());
  // The start time is when the webcam was loaded, not when its camera first opened: it is already
  // set here, within 2 s of the Add, while the camera is still missing.
  EXPECT_NEAR(static_cast<double>(status.started_unix_ms()),
              std::chrono::duration_cast<std::chrono::milliseconds>(add_time.time_since_epoch()).count(), 2000);

  // Nothing calls the webcam again after this; the retry alone has to find the camera.
  device_->SetPresent(kDeskNode, true);
  ASSERT_TRUE(WaitUntil([] { return Status(7).running(); }, 10s)) << Status(7).ShortDebugString();
  status = Status(7);
  EXPECT_TRUE(status.device_present());
  EXPECT_EQ(status.active_device(), "Desk Cam");
  // A capture that opens clears the "not connected" sentence before the status shows running,
  // since the two are read from one snapshot.
  EXPECT_EQ(status.last_error(), "");
  EXPECT_EQ(status.mode().width(), 1280u);  // no wish: 720p at 30, MJPEG passed over
  EXPECT_EQ(status.mode().height(), 720u);
  EXPECT_EQ(status.mode().fps_num(), 30u);
  EXPECT_EQ(status.mode().pixel_format(), "YUY2");
  EXPECT_TRUE(log.any("Webcams: 7 capturing Desk Cam at 1280x720 30 fps YUY2"));

  // One picture at a time, with its count awaited before the next is sent. That keeps the camera
  // from running ahead of the capture, so the dropped count below can be held to exactly 0.
  for (int picture = 1; picture <= 3; ++picture) {
    ASSERT_TRUE(Deliver(kDeskNode));
    ASSERT_TRUE(WaitUntil([&] { return Status(7).frames() == static_cast<std::uint64_t>(picture); }, 10s));
  }
  // Waited for separately, because the webcam's own count may rise before the channel has counted
  // the third picture.
  EXPECT_TRUE(WaitUntil([&] { return published() == before + 3; }, 10s));
  EXPECT_GT(Status(7).last_frame_unix_ms(), 0);
  EXPECT_EQ(Status(7).dropped(), 0u);

  device_->SetPresent(kDeskNode, false);
  ASSERT_TRUE(WaitUntil([] { return !Status(7).running(); }, 10s));
  // The status may change before the log line is written, so the warning gets a wait of its own.
  EXPECT_TRUE(WaitUntil([&] {
    return log.has(orvex::log::LogSeverity::kWarning,
                   "Webcams: 7 the camera stopped sending video; it may have been unplugged");
  }));
  ASSERT_TRUE(WaitUntil([] { return Status(7).last_error() == "Desk Cam is not connected"; }, 10s));
  EXPECT_FALSE(Status(7).device_present());
  // The fake device's count is of handles open now: the camera was open while it captured, and
  // after the unplug the webcam must have let go of it.
  EXPECT_EQ(device_->opens(), 0);

  device_->SetPresent(kDeskNode, true);
  ASSERT_TRUE(WaitUntil([] { return Status(7).running(); }, 10s)) << Status(7).ShortDebugString();
  ASSERT_TRUE(Deliver(kDeskNode));
  // Three pictures before the unplug and one after make 4. Reopening the camera keeps the
  // counters; a reload, in the reconciling test, starts them at 0.
  ASSERT_TRUE(WaitUntil([] { return Status(7).frames() == 4; }, 10s));  // counted on from before
  EXPECT_TRUE(Webcams::Instance().Remove(7));
  // Checked with no wait, so Remove must return only once the camera is closed.
  EXPECT_EQ(device_->opens(), 0);  // removing closed the camera
}

// A camera that stays connected but sends no more pictures is shown stopped
// from its first stall until a picture comes again, while it is reopened, and
// each stall after a picture is reported once.
TEST_F(WebcamsTest, ACameraThatStopsSendingIsShownStoppedUntilAPictureComes) {
  // Short enough that several stalls and reopens fit in the waits below.
  constexpr auto kLimit = 150ms;
  // Replaces the fixture's back end before a webcam is added, so webcam 9 opens its camera with
  // the short limit from the start.
  orvex::video::capture::CaptureBackends::OverrideForTesting(
      std::make_unique<orvex::video::capture::V4l2Backend>(device_, kLimit));
  orvex::testing::CapturingLogSink log;
  device_->Add(Camera(kDeskNode, "Desk Cam", "usb-1", true));
  // Taken from the back end itself, which builds the sentence from the limit, so the test doesn't
  // repeat its wording.
  const std::string stalled = orvex::video::capture::V4l2Backend::StalledSentence(kLimit);
  const std::string warning = "Webcams: 9 " + stalled;
  std::string error;
  ASSERT_EQ(Webcams::Instance().Add(Record(9, "", "Desk Cam"), error), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([] { return Status(9).running(); }, 10s)) << Status(9).ShortDebugString();
  // One picture comes first: the warning counted below belongs to a stall that follows a picture.
  ASSERT_TRUE(Deliver(kDeskNode));
  ASSERT_TRUE(WaitUntil([] { return Status(9).frames() == 1; }, 10s));

  ASSERT_TRUE(WaitUntil([&] { return Status(9).last_error() == stalled; }, 10s)) << Status(9).ShortDebugString();
  // Reopened twice more without a picture: still shown stopped, reported once.
  ASSERT_TRUE(WaitUntil([&] { return log.matching("Webcams: 9 capturing Desk Cam").size() >= 3; }, 10s));
  // The capture has been opened again by now, yet the sentence stands: an open alone doesn't clear
  // a stall, only a picture does. The camera still counts as present, which sets a stall apart
  // from an unplug.
  EXPECT_EQ(Status(9).last_error(), stalled);
  EXPECT_TRUE(Status(9).device_present());
  EXPECT_EQ(log.matching(warning).size(), 1u);

  // A picture clears it; the next stall is a new one.
  ASSERT_TRUE(Deliver(kDeskNode));
  // 2 and not 1: the count carries on across the reopens.
  ASSERT_TRUE(WaitUntil([] { return Status(9).frames() == 2; }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return log.matching(warning).size() == 2; }, 10s));
  // Remove may come at any point of a stall, a reopen or a retry wait. The 5 s bound checks that
  // it ends the stream promptly from wherever it stands.
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_TRUE(Webcams::Instance().Remove(9));
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  EXPECT_EQ(device_->opens(), 0);
}

// A picture the camera cuts short is dropped and its sentence shown until a
// whole picture comes: a capture that sends again is not shown failing, and
// the count of dropped pictures keeps the record.
TEST_F(WebcamsTest, ADroppedPicturesSentenceGoesWithTheNextWholePicture) {
  std::string error;
  device_->Add(Camera(kDeskNode, "Desk Cam", "usb-1", true));
  ASSERT_EQ(Webcams::Instance().Add(Record(13, "", "Desk Cam"), error), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([] { return Status(13).running(); }, 10s)) << Status(13).ShortDebugString();
  // The fake device is called directly below, without the fixture's helper, so the wait for
  // streaming has to be made here.
  ASSERT_TRUE(WaitUntil([&] { return device_->Streaming(kDeskNode); }, 10s));
  // The extra argument, which the fixture's helper leaves out, makes the picture arrive short.
  ASSERT_TRUE(device_->Deliver(kDeskNode, [](std::uint8_t* bytes, std::uint32_t stride) { std::memset(bytes, 128, stride); },
                               1));
  ASSERT_TRUE(WaitUntil([] { return Status(13).dropped() == 1; }, 10s)) << Status(13).ShortDebugString();
  EXPECT_EQ(Status(13).last_error(), "the camera sent a short frame");
  // A short picture costs that picture and no more: the capture goes on and isn't reopened for it.
  EXPECT_TRUE(Status(13).running());

  ASSERT_TRUE(Deliver(kDeskNode));
  // The count reaches 1 with the whole picture, so the dropped one was never counted as a frame.
  // The sentence is read right after, without a wait, and must be gone by the time the count
  // shows.
  ASSERT_TRUE(WaitUntil([] { return Status(13).frames() == 1; }, 10s)) << Status(13).ShortDebugString();
  EXPECT_EQ(Status(13).last_error(), "") << Status(13).ShortDebugString();
  EXPECT_EQ(Status(13).dropped(), 1u);
  EXPECT_TRUE(Webcams::Instance().Remove(13));
}

// The V4L2 back end whose first opens see their capture fail before they
// return, as a camera that hangs up as soon as it starts streaming does; no
// capture counts as stalled within the case.
class FailingAtStart : public orvex::video::capture::ICaptureBackend {
 public:
  // The number given is how many opens, from the first on, report a failure. The stall limit of 10
  // minutes is far longer than the waits, so a camera left without pictures can't add a failure of
  // its own.
  FailingAtStart(std::shared_ptr<FakeV4l2Device> device, int failing)
      : inner_(std::move(device), std::chrono::minutes(10)), failing_(failing) {}
  std::string Name() const override { return inner_.Name(); }
  bool Supported() const override { return inner_.Supported(); }
  std::vector<orvex::video::capture::CaptureDevice> Devices(std::string& error) override {
    return inner_.Devices(error);
  }
  std::unique_ptr<orvex::video::capture::ICaptureSession> Open(const orvex::video::capture::CaptureDevice& device,
                                                               const orvex::video::capture::CaptureMode& mode,
                                                               ImageCallback on_image, ErrorCallback on_error,
                                                               std::string& error) override {
    // The error callback is passed as a copy, not moved like the image callback, because it is
    // called again below.
    auto session = inner_.Open(device, mode, std::move(on_image), on_error, error);
    // Only an open that gave a session is counted, and the count is compared before it grows: with
    // a limit of 1 the first open compares 0 and fails, the second compares 1 and runs. The
    // callback fires before the caller has the session in hand, and the session is still returned,
    // which is the order the test is after.
    if (session && opened_++ < failing_) on_error(orvex::video::capture::V4l2Backend::kStopped);
    return session;
  }
  int opened() const { return opened_; }

 private:
  orvex::video::capture::V4l2Backend inner_;
  // Atomic because the test polls it while a webcam may be opening its camera.
  std::atomic<int> opened_{0};
  const int failing_;
};

// A failure the capture reports while it is being opened is not lost: the
// webcam is not shown running and the camera is opened again; and a camera
// whose every capture fails before its first picture is tried again after
// the retry interval, not over and over.
TEST_F(WebcamsTest, ACaptureFailingAsItStartsIsReopenedAfterTheRetryInterval) {
  auto failing = std::make_unique<FailingAtStart>(device_, 1);
  // The override takes ownership, so the plain pointer is kept for reading the count. It is good
  // only until the next override.
  FailingAtStart* backend = failing.get();
  orvex::video::capture::CaptureBackends::OverrideForTesting(std::move(failing));
  device_->Add(Camera(kDeskNode, "Desk Cam", "usb-1", true));
  std::string error;
  ASSERT_EQ(Webcams::Instance().Add(Record(11, "", "Desk Cam"), error), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  // Both conditions are needed: the second open is counted before the status turns to running. The
  // diagnostic prints the two values apart to show which one was missing.
  ASSERT_TRUE(WaitUntil([&] { return backend->opened() == 2 && Status(11).running(); }, 10s))
      << backend->opened() << " " << Status(11).ShortDebugString();
  ASSERT_TRUE(Deliver(kDeskNode));
  ASSERT_TRUE(WaitUntil([] { return Status(11).frames() == 1; }, 10s));
  // The failure of the first capture must not stay on show once the second delivers.
  EXPECT_EQ(Status(11).last_error(), "");
  EXPECT_TRUE(Webcams::Instance().Remove(11));

  // So many failures that no open in this part can succeed in staying up; only the retry interval
  // decides how often the camera is tried.
  failing = std::make_unique<FailingAtStart>(device_, 1000);
  backend = failing.get();
  orvex::video::capture::CaptureBackends::OverrideForTesting(std::move(failing));
  // Set before webcam 12 is added. At 60000 no retry is due within the 1 s watch below, so a
  // second open there could come only from retrying without the interval.
  Webcams::Instance().UseOptions(WebcamStream::Options{60000});
  ASSERT_EQ(Webcams::Instance().Add(Record(12, "", "Desk Cam"), error), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([] { return Status(12).last_error() == orvex::video::capture::V4l2Backend::kStopped; }, 10s))
      << Status(12).ShortDebugString();
  // Here the wait is expected to run out: the condition has to stay false for the full second.
  EXPECT_FALSE(WaitUntil([&] { return backend->opened() > 1; }, 1s)) << backend->opened();
  EXPECT_FALSE(Status(12).running()) << Status(12).ShortDebugString();
  EXPECT_TRUE(Webcams::Instance().Remove(12));
  EXPECT_EQ(device_->opens(), 0);
}

TEST_F(WebcamsTest, TheListingNamesTheWebcamUsingEachCamera) {
  // The listing is read by position below: Desk Cam is entry 0 and Stage Cam entry 1, in the order
  // they are added here.
  device_->Add(Camera(kDeskNode, "Desk Cam", "usb-1", true));
  device_->Add(Camera(kStageNode, "Stage Cam", "usb-2", true));
  std::string error;
  ASSERT_EQ(Webcams::Instance().Add(Record(4, "", "Stage Cam"), error), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  // Listed by the camera it opened, though the record named it by name only.
  ASSERT_TRUE(WaitUntil([] { return Status(4).running(); }, 10s)) << Status(4).ShortDebugString();

  auto devices = Webcams::Instance().Devices();
  EXPECT_TRUE(devices.supported());
  EXPECT_EQ(devices.error(), "");
  ASSERT_EQ(devices.devices_size(), 2);
  // The id is the back end's prefix followed by the bus the camera sits on, not its node path.
  EXPECT_EQ(devices.devices(0).device_id(), "v4l2:usb-1");
  EXPECT_EQ(devices.devices(0).name(), "Desk Cam");
  EXPECT_EQ(devices.devices(0).backend(), "V4L2");
  // 0 stands for a free camera, which works because validation refuses a session id of 0.
  EXPECT_EQ(devices.devices(0).in_use_by(), 0u);
  EXPECT_EQ(devices.devices(1).in_use_by(), 4u);
  // The two YUYV sizes remain, 640x480 and 1280x720, in the order the camera offers them.
  ASSERT_EQ(devices.devices(0).modes_size(), 2);  // MJPEG left out
  EXPECT_EQ(devices.devices(0).modes(0).pixel_format(), "YUY2");
  EXPECT_EQ(devices.devices(0).modes(1).width(), 1280u);

  ASSERT_EQ(Webcams::Instance().Add(Record(5, "v4l2:usb-1", "Desk Cam"), error),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  // Listed straight after the Add, with no wait for the camera to open: a record that names a
  // camera by id claims it at once.
  devices = Webcams::Instance().Devices();
  EXPECT_EQ(devices.devices(0).in_use_by(), 5u);
  EXPECT_TRUE(Webcams::Instance().Remove(4));
  EXPECT_EQ(Webcams::Instance().Devices().devices(1).in_use_by(), 0u);
}

// The channel knows the camera's rate: a target naming none is encoded at
// it, and a lower one thins from it.
TEST_F(WebcamsTest, PicturesAreEncodedAtTheRateOfTheCamerasMode) {
  auto camera = Camera(kDeskNode, "Fast Cam", "usb-3", true);
  // One format at one size leaves the capture no other rate to choose, so 60 can only come from
  // the camera's mode.
  camera.formats = {{V4L2_PIX_FMT_YUYV, {{640, 480}}, {{1, 60}}}};
  device_->Add(camera);
  // Both subscriptions are made before the webcam is loaded, so the single picture delivered later
  // can reach both of them.
  const auto channel = VideoChannelRegistry::Instance().Acquire(orvex::video::WebcamChannelName(11));
  // The callbacks may run on another thread than the test's, so the formats are kept under a lock.
  struct Seen {
    std::mutex mutex;
    std::vector<orvex::video::Format> formats;
  };
  auto own = std::make_shared<Seen>(), thinned = std::make_shared<Seen>();
  // The callback holds a shared pointer to its list, so the list lives as long as the channel may
  // still call it.
  const auto keep = [](std::shared_ptr<Seen> seen) {
    return [seen](const orvex::video::EncodedPicture& picture) {
      std::lock_guard hold(seen->mutex);
      seen->formats.push_back(picture.format);
    };
  };
  // Names a rate and no size, so the picture keeps the camera's size and only the rate is reduced.
  orvex::video::Format thirty;
  thirty.fps_num = 30;
  thirty.fps_den = 1;
  const auto a = channel->Subscribe(orvex::video::Codec::kVp8, orvex::video::Format{}, keep(own));
  const auto b = channel->Subscribe(orvex::video::Codec::kVp8, thirty, keep(thinned));
  std::string error;
  ASSERT_EQ(Webcams::Instance().Add(Record(11, "", "Fast Cam"), error), audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  ASSERT_TRUE(WaitUntil([] { return Status(11).running(); }, 10s)) << Status(11).ShortDebugString();
  EXPECT_EQ(Status(11).mode().fps_num(), 60u);
  ASSERT_TRUE(Deliver(kDeskNode));
  // Hands back a copy made under the lock. Before a picture has come it is an empty format with a
  // width of 0, which the wait below uses as its "not yet".
  const auto first = [](const std::shared_ptr<Seen>& seen) {
    std::lock_guard hold(seen->mutex);
    return seen->formats.empty() ? orvex::video::Format{} : seen->formats.front();
  };
  // A single picture has been sent, so the subscriber thinned from 60 to 30 must get the first one
  // and not skip it.
  ASSERT_TRUE(WaitUntil([&] { return first(own).width != 0 && first(thinned).width != 0; }, 10s))
      << channel->stats().last_error;
  EXPECT_EQ(channel->stats().received_format.fps_num, 60u);
  EXPECT_EQ(first(own).fps_num, 60u);
  EXPECT_EQ(first(own).fps_den, 1u);
  EXPECT_EQ(first(thinned).fps_num, 30u);
  channel->Unsubscribe(a);
  channel->Unsubscribe(b);
  EXPECT_TRUE(Webcams::Instance().Remove(11));
}

// Reconcile takes the complete list of wanted webcams: it loads what is new, reloads what differs,
// leaves the rest running and removes what is no longer named. A frame count that survives or
// falls to 0 tells the test which of these happened.
TEST_F(WebcamsTest, ReconcilingReloadsOnlyWhatChanged) {
  device_->Add(Camera(kDeskNode, "Desk Cam", "usb-1", true));
  google::protobuf::RepeatedPtrField<audio_worker::Webcam> wanted;
  *wanted.Add() = Record(8, "v4l2:usb-1", "Desk Cam");
  *wanted.Add() = Record(9, "", "Absent Cam");
  // True although Absent Cam isn't connected: the result speaks of records that loaded, not of
  // cameras that opened.
  ASSERT_TRUE(Webcams::Instance().Reconcile(wanted));
  ASSERT_TRUE(WaitUntil([] { return Status(8).running(); }, 10s));
  const auto channel = VideoChannelRegistry::Instance().Find(orvex::video::WebcamChannelName(8));
  ASSERT_NE(channel, nullptr);
  ASSERT_TRUE(Deliver(kDeskNode));
  ASSERT_TRUE(WaitUntil([] { return Status(8).frames() == 1; }, 10s));

  // The same records, one carrying a status from a listing: nothing reloads.
  wanted.Mutable(0)->mutable_live_status()->set_frames(99);
  ASSERT_TRUE(Webcams::Instance().Reconcile(wanted));
  // A reload would have set this back to 0, so the picture counted earlier shows the stream was
  // left alone.
  EXPECT_EQ(Status(8).frames(), 1u);
  // The status that came in with the record isn't stored; otherwise the 99 frames would come back
  // out of the listing.
  EXPECT_FALSE(Webcams::Instance().List(false)[0].has_live_status());

  // A changed provisioned_at alone reloads, into the same channel.
  wanted.Mutable(0)->set_provisioned_at(1234);
  ASSERT_TRUE(Webcams::Instance().Reconcile(wanted));
  // Read right after Reconcile, so the old stream has already been replaced by one that counts
  // from 0.
  EXPECT_EQ(Status(8).frames(), 0u);
  EXPECT_EQ(Webcams::Instance().List(false)[0].provisioned_at(), 1234);
  ASSERT_TRUE(WaitUntil([] { return Status(8).running(); }, 10s));
  // The same channel object is found again, so those subscribed to it keep getting pictures across
  // a reload.
  EXPECT_EQ(VideoChannelRegistry::Instance().Find(orvex::video::WebcamChannelName(8)), channel);

  // A record that can't load makes the result false; the others still load.
  *wanted.Add() = Record(10, "v4l2:usb-1", "Desk Cam");
  orvex::testing::CapturingLogSink log;
  EXPECT_FALSE(Webcams::Instance().Reconcile(wanted));
  EXPECT_TRUE(log.has(orvex::log::LogSeverity::kError,
                      "Webcams: 10 did not load: Desk Cam is already used by webcam 8"));
  // Webcams 8 and 9 stay loaded; the refused record 10 takes nothing from them.
  EXPECT_EQ(Webcams::Instance().List(false).size(), 2u);

  // An empty list is a valid wish and unloads everything, closing the camera before the call
  // returns.
  EXPECT_TRUE(Webcams::Instance().Reconcile({}));
  EXPECT_TRUE(Webcams::Instance().List(false).empty());
  EXPECT_EQ(device_->opens(), 0);
}

}  // namespace
