// The running engine's VideoDeviceService on a host without cameras, driven
// by a python3-grpcio client over the local socket: the listing, webcams
// added for cameras that are absent, claims, removals, and a webcam kept in
// the stored configuration across a restart.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/WaitUntil.h"

namespace {

using nlohmann::json;
using orvex::testing::PythonClient;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

json Call(RunningEngine& engine, const std::string& method, const json& request = json::object()) {
  const auto result = PythonClient::Run("video/streams/video_streams_client.py",
                                        {engine.data().file("grpc.sock"), "VideoDeviceService", method, request.dump()});
  EXPECT_EQ(result.code, 0) << method << ": " << result.out << result.err;
  if (result.code != 0) return json::object();
  return json::parse(result.out, nullptr, false);
}

bool HostHasCaptureNodes() {
  for (const auto& entry : std::filesystem::directory_iterator("/dev"))
    if (entry.path().filename().string().rfind("video", 0) == 0) return true;
  return false;
}

json Webcam(std::uint32_t id, const std::string& device_id, const std::string& device_name) {
  return {{"session_id", id}, {"name", "cam " + std::to_string(id)}, {"device_id", device_id},
          {"device_name", device_name}, {"width", 1280}, {"height", 720}, {"fps_num", 30}, {"fps_den", 1}};
}

json Loaded(RunningEngine& engine, std::uint32_t id) {
  const json listed = Call(engine, "GetWebcams");
  for (const auto& webcam : listed.value("webcams", json::array()))
    if (webcam.value("session_id", 0u) == id) return webcam;
  return json::object();
}

TEST(VideoDeviceProcess, WebcamsWithoutACameraAreKeptAndReportedAbsent) {
  if (HostHasCaptureNodes()) GTEST_SKIP() << "this host has /dev/video* nodes; the case is for a host without cameras";
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();

  const json devices = Call(engine, "GetVideoDevices");
  EXPECT_TRUE(devices.value("supported", false)) << devices.dump();
  EXPECT_TRUE(devices.value("devices", json::array()).empty()) << devices.dump();
  EXPECT_EQ(devices.value("error", "?"), "") << devices.dump();

  EXPECT_TRUE(Call(engine, "AddWebcams", {{"webcams", json::array()}}).value("status", json::array()).empty());
  const json added = Call(engine, "AddWebcams",
                          {{"webcams", json::array({Webcam(5, "v4l2:usb-1", "Desk Cam"),
                                                    Webcam(6, "v4l2:usb-1", "Desk Cam"),
                                                    Webcam(7, "", ""), Webcam(8, "", "Stage Cam")})}});
  ASSERT_EQ(added["status"].size(), 4u) << added.dump();
  EXPECT_EQ(added["status"][0], "AUDIO_ACTION_STATUS_SUCCESS");
  EXPECT_EQ(added["errors"][0], "");
  EXPECT_EQ(added["status"][1], "AUDIO_ACTION_STATUS_INVALID");
  EXPECT_EQ(added["errors"][1], "Desk Cam is already used by webcam 5");
  EXPECT_EQ(added["status"][2], "AUDIO_ACTION_STATUS_INVALID");
  EXPECT_EQ(added["errors"][2], "choose a camera");
  EXPECT_EQ(added["status"][3], "AUDIO_ACTION_STATUS_SUCCESS");

  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] { return Loaded(engine, 5)["live_status"].value("last_error", "") == "Desk Cam is not connected"; }, 20s))
      << Loaded(engine, 5).dump();
  const json webcam = Loaded(engine, 5);
  EXPECT_FALSE(webcam["live_status"].value("running", true)) << webcam.dump();
  EXPECT_FALSE(webcam["live_status"].value("device_present", true)) << webcam.dump();
  EXPECT_GT(std::stoll(webcam["live_status"].value("started_unix_ms", "0")), 0) << webcam.dump();
  EXPECT_EQ(webcam.value("width", 0), 1280);

  const json removed = Call(engine, "RemoveWebcams", {{"session_ids", {8, 8, 42}}});
  ASSERT_EQ(removed["status"].size(), 3u) << removed.dump();
  EXPECT_EQ(removed["status"][0], "AUDIO_ACTION_STATUS_SUCCESS");
  EXPECT_EQ(removed["status"][1], "AUDIO_ACTION_STATUS_FAIL");
  EXPECT_EQ(removed["errors"][1], "no webcam 8");
  EXPECT_EQ(removed["errors"][2], "no webcam 42");
  EXPECT_EQ(Call(engine, "GetWebcams")["webcams"].size(), 1u);

  // The webcam is part of the stored configuration and comes back with it.
  engine.Restart();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return Loaded(engine, 5).value("name", "") == "cam 5"; }, 20s))
      << engine.Log();
  EXPECT_TRUE(Loaded(engine, 8).empty());
}

}  // namespace
