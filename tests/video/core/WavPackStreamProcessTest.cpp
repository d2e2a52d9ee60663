// The engine program codes a tone as a WavPack RTP stream (one block per
// packet); a python3-grpcio client sets it up, and wvunpack verifies the
// blocks laid end to end and decodes the tone.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <string>

#include "support/FreePort.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"

namespace wavpack_stream_test {

using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;

// Stereo, and 6 channels, whose packet holds a block for each pair of them
// (each with its own header): the 6-channel stream sent nothing before its
// blocks were allowed their headers.
TEST(WavPackStreamProcessTest, AToneArrivesAsBlocksThatWvunpackVerifies) {
  if (::access("/usr/bin/wvunpack", X_OK) != 0) GTEST_SKIP() << "wvunpack is missing (scripts/packages/video.txt)";
  orvex::testing::RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  for (const int channels : {2, 6}) {
    SCOPED_TRACE(std::to_string(channels) + " channels");
    orvex::testing::TempFolder folder;
    const std::string blocks = folder.file("stream.wv");
    constexpr int kPackets = 500;  // half a second of 1 ms packets
    const auto client = orvex::testing::PythonClient::Run(
        "video/core/wavpack_stream_client.py",
        {"tone-stream", engine.data().file("grpc.sock"), std::to_string(orvex::testing::FreePort(SOCK_DGRAM)),
         std::to_string(kPackets), blocks, std::to_string(channels)});
    ASSERT_EQ(client.code, 0) << client.out << client.err << engine.Log();
    EXPECT_NE(client.out.find("blocks " + std::to_string(kPackets)), std::string::npos) << client.out;

    const auto verify = RunShellCommand("/usr/bin/wvunpack -v " + ShellQuoted(blocks) + " 2>&1");
    EXPECT_EQ(verify.code, 0) << verify.out;
    const std::string raw = folder.file("stream.raw");
    const auto decode =
        RunShellCommand("/usr/bin/wvunpack -q -y -r " + ShellQuoted(blocks) + " -o " + ShellQuoted(raw) + " 2>&1");
    ASSERT_EQ(decode.code, 0) << decode.out;
    const std::string bytes = orvex::testing::ReadWholeFile(raw);
    // 24-bit samples: every packet's 48 frames.
    const std::size_t frame_bytes = std::size_t(channels) * 3;
    ASSERT_EQ(bytes.size(), std::size_t{kPackets} * 48 * frame_bytes);
    double power = 0;
    std::size_t crossings = 0, equal = 0;
    std::int32_t previous = 0;
    const std::size_t frames = bytes.size() / frame_bytes;
    for (std::size_t i = 0; i < frames; ++i) {
      std::int32_t first = 0;
      bool same = true;
      for (int c = 0; c < channels; ++c) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + i * frame_bytes + c * 3;
        const std::int32_t sample =
            static_cast<std::int32_t>((std::uint32_t{p[0]} | p[1] << 8 | std::uint32_t{p[2]} << 16) << 8) >> 8;
        if (c == 0) first = sample;
        same = same && sample == first;
      }
      if (same) ++equal;
      const double x = first / 8388607.0;
      power += x * x;
      if ((previous < 0) != (first < 0)) ++crossings;
      previous = first;
    }
    EXPECT_EQ(equal, frames);
    // A sine at -6 dB has an RMS of 0.5 / sqrt(2); 1 kHz crosses zero 2000 times a second.
    EXPECT_NEAR(std::sqrt(power / frames), 0.5 / std::sqrt(2.0), 0.02);
    EXPECT_NEAR(static_cast<double>(crossings) / (frames / 48000.0), 2000.0, 60.0);
  }
}

}  // namespace wavpack_stream_test
