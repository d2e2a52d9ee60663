// What the running engine does to PCM samples, judged by an independent
// analysis (numpy in tests/engine/transparent_audio_client.py) of what raw
// sockets captured from its outbound streams: L24 routed straight through, L24
// through a party line with one talker, L16 into L24, two talkers mixed on a
// line, a WAV file player (and one of a 44.1 kHz file into a 48 kHz
// stream), a recording, a packet forwarding stream, the
// timestamp-preserving routing matrix and WavPack streams whose blocks the
// wavpack program coded from 20-bit and from float samples, each from
// senders that follow the engine's media clock; and, when
// benchmarks/independent-clock-drift asks for it (it takes minutes), senders
// 100 ppm fast and slow on a clock of their own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/PythonClient.h"
#include "support/RunningEngine.h"

namespace transparent_audio_test {

using orvex::testing::OutputLines;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;

TEST(TransparentAudioProcessTest, PcmPathsCarryTheSamplesUnchangedAndTalkersSumExactly) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  // A playout delay that rides through a stall of the test's own sender on a
  // busy machine: a packet that came too late would read as samples changed.
  // The resync threshold lets the engine's file player, which a busy machine
  // can hold up as long, write its late blocks within that delay instead of
  // skipping ahead (with the default 20 ms, 20,736 of the WAV path's 96,000
  // samples differed once under twice the load).
  RunningEngine engine("[audio_tuning]\nplayout_delay_ms = 120\nresync_threshold_ms = 100\n");
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto result = PythonClient::Run("engine/transparent_audio_client.py",
                                        {"paths", engine.data().file("grpc.sock"), "3"}, std::chrono::seconds(90));
  // The figures of every path, for the table in docs/audio.md.
  for (const auto& line : OutputLines(result.out, "path ")) std::printf("%s\n", line.c_str());
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_EQ(OutputLines(result.out, "path ").size(), 11u) << result.out;
}

// Runs only with ORVEX_DRIFT_SECONDS set (benchmarks/independent-clock-drift):
// the breaks of each sine and the engine's count of offset moves, for the
// table in docs/audio.md.
TEST(TransparentAudioProcessTest, IndependentSendersOffTheClockBreakWhereTheOffsetMoves) {
  const char* seconds = std::getenv("ORVEX_DRIFT_SECONDS");
  if (seconds == nullptr) GTEST_SKIP() << "a soak of minutes: benchmarks/independent-clock-drift runs it";
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunningEngine engine("[audio_tuning]\nplayout_delay_ms = 40\n");
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto limit = std::chrono::seconds(std::atoi(seconds) + 120);
  const auto result = PythonClient::Run("engine/transparent_audio_client.py",
                                        {"drift", engine.data().file("grpc.sock"), seconds, "100,-100"}, limit);
  for (const auto& line : OutputLines(result.out, "drift ")) std::printf("%s\n", line.c_str());
  for (const auto& line : OutputLines(result.out, "sender ")) std::printf("%s\n", line.c_str());
  // Every line of the log that tells of a move of an offset or of audio that
  // missed its playout point: a break the senders' stalls do not explain must
  // be one of these.
  for (const auto& line : OutputLines(engine.Log(), "")) {
    const bool round = line.find("media clock round") != std::string::npos && line.find("applied") != std::string::npos;
    const bool moved = line.find("media clock offset moved") != std::string::npos ||
                       line.find("afresh") != std::string::npos || line.find("media clock offset ") != std::string::npos;
    const bool windows = line.find("] stats name=") != std::string::npos;
    if (round || moved || windows) std::printf("%s\n", line.c_str());
  }
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  EXPECT_EQ(OutputLines(result.out, "drift ").size(), 2u) << result.out;
}

}  // namespace transparent_audio_test
