// The whole-configuration calls of the running engine, driven by a
// python3-grpcio client: GetFullConfiguration, FullConfiguration and
// GetFullConfiguration give the same sections; ApplyConfigurationChanges
// applies every section this build runs, party-line members included, and
// its counts say what was done for each delta kind (keep, change, add,
// remove) of each section, an item shared with the mesh or no longer
// counted as changed; a refused stream is not counted, and a part this build
// cannot run fails the call before anything changes. A list naming one
// id twice runs its later record, once, whichever call applies it; so does a
// route named twice, by its source and the channel it feeds.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/PythonClient.h"
#include "support/RunTool.h"
#include "support/RunningEngine.h"

namespace configuration_apply_table_test {

using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;

TEST(ConfigurationApplyTableTest, RoundTripAndEveryDeltaKindOfEverySection) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  ASSERT_TRUE(engine.WaitForLog("AudioRecordingManager enabled successfully", std::chrono::seconds(20)))
      << engine.Log();
  // Players read from the audio library and recordings land in the recordings folder.
  std::filesystem::create_directories(engine.data().file("audio-files"));
  const std::string wav = engine.data().file("audio-files/ident.wav");
  ASSERT_TRUE(orvex::testing::RunTool("/usr/bin/sox", {"-D", "-n", "-r", "48000", "-b", "16", "-c", "2", wav, "synth",
                                                       "0.5", "sine", "440"}));
  // Video files play from the video library.
  std::filesystem::create_directories(engine.data().file("video-files"));
  ASSERT_TRUE(orvex::testing::RunTool(
      "/usr/bin/ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-frames:v", "10",
                          "-pix_fmt", "yuv420p", "-c:v", "libvpx", "-deadline", "realtime",
                          engine.data().file("video-files/clip.webm")}));
  const auto result = PythonClient::Run("engine/configuration_apply_client.py",
                                        {engine.data().file("grpc.sock"), wav, engine.data().file("recordings/takes"),
                                         "clip.webm"},
                                        std::chrono::seconds(240));
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
}

}  // namespace configuration_apply_table_test
