// The running engine's IS-08 Channel Mapping API driven over HTTP by a python
// controller (every request and answer judged by the AMWA IS-08 schemas),
// with the streams made over gRPC: GStreamer sends silence on channel 0 and a
// 1 kHz tone on channel 1 into the inbound stream, GStreamer decodes the
// outbound stream, and the tone comes out on the output channels the map
// gives it: at once, by a relative activation, again after a restart, and no
// more once unmapped. A map and a staged document the data folder does not
// take are shown as conditions and saved once it takes them again.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nmos/NmosProcessSupport.h"
#include "support/ActiveConditions.h"
#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/GstL24Receiver.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "support/ToneMeasure.h"
#include "support/WaitUntil.h"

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

// A scheduled activation answered 202 is kept in "nmos_channelmap.json" and
// still waits after a restart (its output locked), then comes into force at
// its time, once the streams are back from the stored configuration.
TEST(NmosChannelMapProcess, AScheduledActivationStillWaitsAfterARestart) {
  const int port = FreePort();
  RunningEngine engine(orvex::testing::NmosSettings("127.0.0.1", port, FreePort()));
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  const std::string http = std::to_string(port);
  auto result = PythonClient::Run(kClient, {"later", engine.data().file("grpc.sock"), http,
                                            std::to_string(FreePort(SOCK_DGRAM)), std::to_string(FreePort(SOCK_DGRAM)),
                                            "12"});
  ASSERT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  const std::vector<std::string> printed = orvex::testing::OutputLines(result.out, "");
  ASSERT_FALSE(printed.empty()) << result.out;
  const std::string pending = printed.back();
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] {
        return orvex::testing::ReadWholeFile(engine.data().file("nmos_channelmap.json")).find(pending) !=
               std::string::npos;
      },
      10s));
  engine.Restart();
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  result = PythonClient::Run(kClient, {"waiting", http, pending});
  EXPECT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("NMOS IS-08 scheduled activation applied " + pending)) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0);
}

// A controller that schedules activations of a megabyte each (a requested
// time of many leading zeros) and deletes them, as fast as it is answered,
// has the engine write a few saves of the file a second, not one per request.
TEST(NmosChannelMapProcess, AFloodOfLargeActivationsWritesAFewSavesASecond) {
  const int port = FreePort();
  RunningEngine engine(orvex::testing::NmosSettings("127.0.0.1", port, FreePort()));
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  const auto result = PythonClient::Run(kClient, {"flood", engine.data().file("grpc.sock"), std::to_string(port),
                                                  std::to_string(FreePort(SOCK_DGRAM)),
                                                  std::to_string(FreePort(SOCK_DGRAM)), "3",
                                                  std::to_string(engine.pid())});
  ASSERT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  const auto flood = nlohmann::json::parse(result.out.substr(result.out.rfind('{')), nullptr, false);
  ASSERT_TRUE(flood.is_object()) << result.out;
  std::cout << flood["scheduled"] << " activations of 1 MB scheduled and deleted in 3 s: " << flood["written"]
            << " bytes written\n";
  // At most one save of a megabyte every quarter of a second, and the rest.
  EXPECT_LT(flood["written"].get<long long>(), 24ll << 20) << result.out;
  EXPECT_EQ(engine.Stop(), 0);
}

// The map and the staged documents are saved through a sibling ".tmp" file;
// a folder of that name (with something in it) makes every save fail, as a
// full or read-only disk does. The activations are answered and in force,
// a condition names each file that is behind, and once the folder is gone
// both files are written without any further request.
// Whether the condition holds within the time, looked at every 50 ms (each
// look is an API call or a read of a file).
bool Within(std::chrono::milliseconds limit, const std::function<bool()>& holds) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(NmosChannelMapProcess, StateFilesThatCannotBeSavedAreShownAndSavedOnceTheyCanBe) {
  const int port = FreePort();
  RunningEngine engine(orvex::testing::NmosSettings("127.0.0.1", port, FreePort()));
  ASSERT_TRUE(engine.WaitForLog("NMOS subsystem started", 30s)) << engine.Log();
  const struct File {
    std::string name;
    std::string condition;
  } files[] = {{"nmos_channelmap.json", "nmos/channel_map_not_saved"},
               {"nmos_connection.json", "nmos/connection_state_not_saved"}};
  for (const File& file : files)
    ASSERT_TRUE(std::filesystem::create_directories(engine.data().file(file.name + ".tmp") + "/blocker"));
  const auto result = PythonClient::Run(kClient, {"unsaved", engine.data().file("grpc.sock"), std::to_string(port),
                                                  std::to_string(FreePort(SOCK_DGRAM)),
                                                  std::to_string(FreePort(SOCK_DGRAM))});
  ASSERT_EQ(result.code, 0) << result.out << result.err << engine.Log();
  const auto ids = nlohmann::json::parse(result.out.substr(result.out.rfind('{')), nullptr, false);
  ASSERT_TRUE(ids.is_object()) << result.out;
  for (const File& file : files) {
    std::optional<audio_worker::SystemEvent> shown;
    EXPECT_TRUE(Within(10s, [&] { return (shown = orvex::testing::ActiveCondition(engine, file.condition)).has_value(); }))
        << file.condition << "\n" << engine.Log();
    if (shown) EXPECT_NE(shown->detail().find(file.name), std::string::npos) << shown->detail();
  }
  const auto stored = [&](const std::string& name) {
    std::ifstream in(engine.data().file(name));
    return nlohmann::json::parse(in, nullptr, false);
  };
  const auto saved = [&] {
    const nlohmann::json map = stored("nmos_channelmap.json");
    const nlohmann::json staged = stored("nmos_connection.json");
    return map.is_object() && map.contains(ids["output"]) &&
           map[ids["output"].get<std::string>()].value("0", nlohmann::json()) ==
               nlohmann::json{{"input", ids["input"]}, {"channel_index", 1}} &&
           staged.is_object() && staged.contains(ids["receiver"]) &&
           staged[ids["receiver"].get<std::string>()].value("master_enable", true) == false;
  };
  EXPECT_FALSE(saved());
  for (const File& file : files) std::filesystem::remove_all(engine.data().file(file.name + ".tmp"));
  EXPECT_TRUE(Within(20s, saved)) << engine.Log();
  for (const File& file : files)
    EXPECT_TRUE(Within(10s, [&] { return !orvex::testing::ActiveCondition(engine, file.condition).has_value(); }))
        << file.condition;
  EXPECT_EQ(engine.Stop(), 0);
}

}  // namespace nmos_channel_map_process_test
