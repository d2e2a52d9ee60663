// The rate-limited log of the audio library's error reports.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>

#include "error_handling/RtAudioErrorLog.h"
#include "support/CapturingLogSink.h"

namespace rtaudio_error_log_test {

using namespace std::chrono_literals;

// Drives the RtAudio error log with a steady clock moved by hand and reads the lines back from a
// capturing sink, so the one-second limit is checked without waiting. SetUp installs a clock that
// reads now_ under lock_, and time stands still until a test calls Advance. TearDown hands over an
// empty function because the installed lambda holds the fixture's pointer. Both tests expect their
// first line to be occurrence #1, so they rely on counts not carrying over between them.
class RtAudioErrorLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvex::SetRtAudioErrorLogClockForTesting([this] {
      std::lock_guard hold(lock_);
      return now_;
    });
  }
  void TearDown() override { orvex::SetRtAudioErrorLogClockForTesting({}); }
  void Advance(std::chrono::milliseconds by) {
    std::lock_guard hold(lock_);
    now_ += by;
  }

  orvex::testing::CapturingLogSink log_;
  std::mutex lock_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(RtAudioErrorLogTest, FiftyWarningsInASecondGiveOneLineAndTheNextCarriesTheCount) {
  const auto report = orvex::make_rtaudio_error_log("input device query");
  // The reports fall at 0, 19, 38 and so on up to 931 ms, all within a second of the first, so
  // only that one is logged.
  for (int i = 0; i < 50; ++i) {
    report(orvex::RtAudioErrorType::kWarning, "device busy");
    Advance(19ms);
  }
  ASSERT_EQ(log_.matching("RtAudio [").size(), 1u);
  EXPECT_TRUE(log_.has(orvex::log::LogSeverity::kWarning, "RtAudio [input device query]: device busy (occurrence #1)"));
  Advance(100ms);  // a second after the first line
  report(orvex::RtAudioErrorType::kWarning, "device busy");
  const auto lines = log_.matching("RtAudio [");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("(occurrence #51)"), std::string::npos) << lines[1];
}

TEST_F(RtAudioErrorLogTest, ErrorsHaveTheirOwnLimitSharedByEveryCallbackAndNamedByType) {
  const auto input = orvex::make_rtaudio_error_log("input device query");
  const auto output = orvex::make_rtaudio_error_log("output device query");
  input(orvex::RtAudioErrorType::kNoError, "nothing");
  input(orvex::RtAudioErrorType::kWarning, "w");
  output(orvex::RtAudioErrorType::kDriverError, "no card");
  // Within the second: the error point is shared by both callbacks.
  input(orvex::RtAudioErrorType::kSystemError, "again");
  output(orvex::RtAudioErrorType::kWarning, "w2");
  EXPECT_TRUE(log_.has(orvex::log::LogSeverity::kError, "RtAudio [output device query] DRIVER_ERROR: no card (occurrence #1)"));
  // The two lines are "w" and "no card". "again" and "w2" come within the second after a line of
  // their own kind, and kNoError logs nothing.
  EXPECT_EQ(log_.matching("RtAudio [").size(), 2u);
  EXPECT_FALSE(log_.any("nothing"));
  Advance(1s);
  input(static_cast<orvex::RtAudioErrorType>(42), "odd");
  // Held-back reports still count: "no card" was 1 and "again" 2, so this is 3. Warnings are
  // counted apart.
  EXPECT_TRUE(log_.has(orvex::log::LogSeverity::kError, "RtAudio [input device query] UNRECOGNIZED: odd (occurrence #3)"));

  const std::pair<orvex::RtAudioErrorType, const char*> names[] = {
      {orvex::RtAudioErrorType::kUnknownError, "UNKNOWN_ERROR"},
      {orvex::RtAudioErrorType::kNoDevicesFound, "NO_DEVICES_FOUND"},
      {orvex::RtAudioErrorType::kInvalidDevice, "INVALID_DEVICE"},
      {orvex::RtAudioErrorType::kDeviceDisconnect, "DEVICE_DISCONNECT"},
      {orvex::RtAudioErrorType::kMemoryError, "MEMORY_ERROR"},
      {orvex::RtAudioErrorType::kInvalidParameter, "INVALID_PARAMETER"},
      {orvex::RtAudioErrorType::kInvalidUse, "INVALID_USE"},
      {orvex::RtAudioErrorType::kDriverError, "DRIVER_ERROR"},
      {orvex::RtAudioErrorType::kSystemError, "SYSTEM_ERROR"},
      {orvex::RtAudioErrorType::kThreadError, "THREAD_ERROR"},
      {orvex::RtAudioErrorType::kWarning, "UNRECOGNIZED"},
  };
  for (const auto& [type, name] : names) EXPECT_STREQ(orvex::RtAudioErrorTypeName(type), name);
}

}  // namespace rtaudio_error_log_test
