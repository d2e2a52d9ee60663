// The running engine's IS-08 Channel Mapping API driven over HTTP by a python
// controller (every request and answer judged by the AMWA IS-08 schemas),
// with the streams made over gRPC: GStreamer sends silence on channel 0 and a
// 1 kHz tone on channel 1 into the inbound stream, GStreamer decodes the
// outbound stream, and the tone comes out on the output channels the map
// gives it: at once, by a relative activation, again after a restart, and no
// more once unmapped.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <string>
#include <vector>

#include "nmos/NmosProcessSupport.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/GstL24Receiver.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "support/ToneMeasure.h"

namespace nmos_channel_map_process_test {

using orvex::testing::ChildProcess;
using orvex::testing::FreePort;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

constexpr const char* kGst = "/usr/bin/gst-launch-1.0";
constexpr const char* kClient = "nmos/nmos_channelmap_client.py";

// Which output channels carry the tone: each one second of decoded audio.
struct Heard {
  bool decoded = false;
  bool tone[2] = {false, false};
};

Heard Decode(const orvex::testing::TempFolder& folder, const std::string& name, int port) {
  Heard heard;
  const std::string raw = folder.file(name);
  ChildProcess decoder(kGst, orvex::testing::GstL24ReceiverArgs(port, 50, raw));
  if (!decoder.WaitForStdout("New clock", 30s)) return heard;
  std::this_thread::sleep_for(1500ms);
  decoder.Signal(SIGINT);
  decoder.Wait(10s);
  const std::string bytes = orvex::testing::ReadWholeFile(raw);
  for (unsigned c = 0; c < 2; ++c) {
    const std::vector<float> samples = orvex::testing::L24Channel(bytes, 2, c);
    if (samples.size() < 24000) return heard;
    const std::size_t from = samples.size() - 24000;
    const double rms = orvex::testing::ToneRms(samples, from, 24000);
    heard.tone[c] = rms > 0.1 && std::abs(orvex::testing::ToneFrequency(samples, from, 24000, 48000) - 1000) < 10;
    if (!heard.tone[c] && rms > 0.001) return heard;  // neither tone nor silence
  }
  heard.decoded = true;
  return heard;
}

// Decodes until the output channels carry the tone as wanted, for up to half
// a minute: on a starved host the sender's stream may stall for seconds (the
// stream then holds its audio or refills its buffer), and a map that routes
// wrongly never gives the wanted channels however long it is heard.
Heard DecodeUntil(const orvex::testing::TempFolder& folder, const std::string& name, int port, bool tone0,
                  bool tone1) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  Heard heard;
  int round = 0;
  do {
    heard = Decode(folder, std::to_string(round++) + "-" + name, port);
    if (heard.decoded && heard.tone[0] == tone0 && heard.tone[1] == tone1) break;
  } while (std::chrono::steady_clock::now() < end);
  return heard;
}

TEST(NmosChannelMapProcess, TheMapRoutesAToneOntoItsOutputChannelsAndSurvivesARestart) {
  struct stat st {};
  if (::stat(kGst, &st) != 0) GTEST_SKIP() << kGst << " is missing (gstreamer1.0-tools)";
  orvex::testing::TempFolder folder;
  const int port = FreePort();
  const int in_port = FreePort(SOCK_DGRAM);
  const int out_port = FreePort(SOCK_DGRAM);
  ChildProcess sender(kGst, {"-q", "interleave", "name=i", "!", "audioconvert", "!",
                             "audio/x-raw,format=S24BE,rate=48000,channels=2,layout=interleaved", "!", "rtpL24pay",
                             "pt=96", "min-ptime=1000000", "max-ptime=1000000", "!", "udpsink", "host=127.0.0.1",
                             "port=" + std::to_string(in_port), "sync=false", "async=false", "audiotestsrc",
                             "is-live=true", "samplesperbuffer=48", "wave=silence", "!",
                             "audio/x-raw,format=F32LE,rate=48000,channels=1", "!", "i.sink_0", "audiotestsrc",
                             "is-live=true", "samplesperbuffer=48", "freq=1000", "volume=0.5", "!",
                             "audio/x-raw,format=F32LE,rate=48000,channels=1", "!", "i.sink_1"});
  ASSERT_TRUE(sender.started());

  RunningEngine engine(orvex::testing::NmosSettings("127.0.0.1", port, FreePort()));
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const std::string http = std::to_string(port);
  auto result = PythonClient::Run(kClient, {"api", engine.data().file("grpc.sock"), http, std::to_string(in_port),
                                            std::to_string(out_port)});
  ASSERT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  // GStreamer's clock is its own: the stream measures its offset before it plays.
  const std::string calibrated = "source=127.0.0.1:" + std::to_string(in_port) + " media clock offset";
  ASSERT_TRUE(engine.WaitForLog(calibrated, 20s)) << engine.Log();
  Heard heard = DecodeUntil(folder, "mapped.raw", out_port, true, false);
  ASSERT_TRUE(heard.decoded) << engine.Log();
  ASSERT_TRUE(heard.tone[0]) << engine.Log();
  EXPECT_FALSE(heard.tone[1]);

  result = PythonClient::Run(kClient, {"schedule", http});
  ASSERT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("NMOS IS-08 scheduled activation applied "));
  heard = DecodeUntil(folder, "scheduled.raw", out_port, true, true);
  ASSERT_TRUE(heard.decoded) << engine.Log();
  EXPECT_TRUE(heard.tone[0] && heard.tone[1]) << engine.Log();

  // After a restart the streams come back from the stored configuration and
  // the map from "nmos_channelmap.json": the crosspoints are routed again.
  engine.Restart();
  ASSERT_TRUE(engine.WaitForLog("NMOS channel map loaded from", 30s)) << engine.Log();
  ASSERT_GE(engine.WaitForLogCount("NMOS channel map re-applied to engine", 2, 20s), 2u) << engine.Log();
  ASSERT_TRUE(engine.WaitForLog(calibrated, 20s)) << engine.Log();
  result = PythonClient::Run(kClient, {"expect", http, "1", "1"});
  EXPECT_EQ(result.code, 0) << result.out << result.err;
  heard = DecodeUntil(folder, "restarted.raw", out_port, true, true);
  ASSERT_TRUE(heard.decoded) << engine.Log();
  EXPECT_TRUE(heard.tone[0] && heard.tone[1]) << engine.Log();

  // Unmapped, nothing else holds the crosspoints: silence goes out.
  result = PythonClient::Run(kClient, {"unmap", http});
  ASSERT_EQ(result.code, 0) << result.out << result.err;
  heard = Decode(folder, "unmapped.raw", out_port);
  ASSERT_TRUE(heard.decoded) << engine.Log();
  EXPECT_FALSE(heard.tone[0]);
  EXPECT_FALSE(heard.tone[1]);
  sender.Signal(SIGINT);
  EXPECT_EQ(engine.Stop(), 0);
}

}  // namespace nmos_channel_map_process_test
