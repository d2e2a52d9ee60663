// The running engine's VideoDeviceService on a host without cameras, driven
// by a python3-grpcio client over the local socket: the listing, webcams
// added for cameras that are absent, claims, removals, and a webcam kept in
// the stored configuration across a restart, and wishes out of bounds refused
// on every path a record arrives by.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ThreadNames.h"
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

// A wished size or rate out of bounds is refused with the bound it breaks,
// whether the record comes through the service or with an applied
// configuration; cameras need not be present.
TEST(VideoDeviceProcess, WishesOutOfBoundsAreRefusedWithTheBound) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto wish = [](std::uint32_t id, std::uint32_t width, std::uint32_t height, std::uint32_t fps_num,
                       std::uint32_t fps_den) {
    json webcam = Webcam(id, "v4l2:absent-" + std::to_string(id), "Absent Cam " + std::to_string(id));
    webcam["width"] = width;
    webcam["height"] = height;
    webcam["fps_num"] = fps_num;
    webcam["fps_den"] = fps_den;
    return webcam;
  };
  const struct {
    json webcam;
    std::string error;
  } cases[] = {
      {wish(20, 1, 1, 30, 1), "the picture size is below 64 x 64"},
      {wish(21, 63, 64, 30, 1), "the picture size is below 64 x 64"},
      {wish(22, 64, 64, 30, 1), ""},
      {wish(23, 1280, 720, 4294967295u, 4294967295u), "the frame rate denominator is above 10000000"},
      {wish(24, 1280, 720, 1, 4294967295u), "the frame rate denominator is above 10000000"},
      {wish(25, 1280, 720, 1, 2), "the frame rate is below 1 frame a second"},
      {wish(26, 1280, 720, 10000000, 333333), ""},
      {wish(27, 1280, 720, 4294967295u, 1), "the frame rate is too high"},
  };
  json webcams = json::array();
  for (const auto& c : cases) webcams.push_back(c.webcam);
  const json added = Call(engine, "AddWebcams", {{"webcams", webcams}});
  ASSERT_EQ(added["status"].size(), std::size(cases)) << added.dump();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].webcam.dump());
    EXPECT_EQ(added["errors"][i], cases[i].error);
    EXPECT_EQ(added["status"][i], cases[i].error.empty() ? "AUDIO_ACTION_STATUS_SUCCESS" : "AUDIO_ACTION_STATUS_INVALID");
  }

  // A configuration bringing a webcam the service refuses is refused before
  // anything changes, with the bound in its answer: it used to be applied
  // but for that webcam, after the rest had been replaced.
  const auto system = [&](const std::string& method, const json& request) {
    const auto result = PythonClient::Run("video/streams/video_streams_client.py",
                                          {engine.data().file("grpc.sock"), "SystemService", method, request.dump()});
    EXPECT_EQ(result.code, 0) << method << ": " << result.out << result.err;
    return result.code == 0 ? json::parse(result.out, nullptr, false) : json::object();
  };
  const auto changes = [&](const json& webcams) {
    return system("ApplyConfigurationChanges", {{"user_data", 1},
                                                {"configuration", {{"webcams", webcams}}},
                                                {"replace_party_line_members", false}});
  };
  const json refused = changes(json::array({wish(30, 2, 2, 30, 1), wish(31, 640, 480, 30, 1)}));
  EXPECT_EQ(refused.value("status", ""), "SYSTEM_ACTION_STATUS_INVALID") << refused.dump();
  EXPECT_NE(refused.dump().find("webcams[0]: the picture size is below 64 x 64"), std::string::npos)
      << refused.dump();
  EXPECT_TRUE(Loaded(engine, 30).empty());
  EXPECT_TRUE(Loaded(engine, 31).empty());
  const json applied = changes(json::array({wish(31, 640, 480, 30, 1)}));
  EXPECT_EQ(applied.value("status", ""), "SYSTEM_ACTION_STATUS_SUCCESS") << applied.dump();
  EXPECT_EQ(Loaded(engine, 31).value("width", 0), 640);
  // A whole configuration so refused leaves the running one as it is.
  const json replaced = system(
      "FullConfiguration",
      {{"tone_channels", json::array({{{"session_id", 3}, {"frequency", 440}, {"sample_rate", 48000}}})},
       {"webcams", json::array({wish(32, 1920, 0, 30, 1)})}});
  EXPECT_EQ(replaced.value("status", ""), "SYSTEM_ACTION_STATUS_INVALID") << replaced.dump();
  EXPECT_TRUE(engine.WaitForLog(
      "FullConfiguration: refused, webcams[0]: set both the width and the height, or neither"))
      << engine.Log();
  EXPECT_EQ(Loaded(engine, 31).value("width", 0), 640);
  EXPECT_TRUE(Loaded(engine, 32).empty());
  // So is one whose webcams claim one camera: the second to load was refused
  // after the rest had been applied.
  json claiming = wish(33, 640, 480, 30, 1);
  claiming["device_id"] = "v4l2:absent-31";
  const json claimed = changes(json::array({wish(31, 640, 480, 30, 1), claiming}));
  EXPECT_EQ(claimed.value("status", ""), "SYSTEM_ACTION_STATUS_INVALID") << claimed.dump();
  EXPECT_NE(claimed.dump().find("webcams: webcam 33: Absent Cam 33 is already used by webcam 31"), std::string::npos)
      << claimed.dump();
  EXPECT_EQ(Loaded(engine, 31).value("width", 0), 640);
  EXPECT_TRUE(Loaded(engine, 33).empty());
  // And one of more webcams than this core runs, the one it keeps counted.
  json many = json::array({wish(31, 640, 480, 30, 1)});
  for (std::uint32_t id = 200; id < 264; ++id) many.push_back(wish(id, 640, 480, 30, 1));
  const json crowded = changes(many);
  EXPECT_EQ(crowded.value("status", ""), "SYSTEM_ACTION_STATUS_INVALID") << crowded.dump();
  EXPECT_NE(crowded.dump().find("this core runs at most 64 webcams"), std::string::npos) << crowded.dump();
  EXPECT_EQ(Call(engine, "GetWebcams")["webcams"].size(), 1u);
}

// Each webcam runs a thread whether its camera is there or not: one request
// asking for more than the engine runs gets the rest refused with the bound,
// a place freed is taken again, and removed webcams leave no channel's
// thread behind.
TEST(VideoDeviceProcess, WebcamsPastTheBoundAreRefused) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const std::size_t channels = orvex::testing::CountThreadsNamed(engine.pid(), "video-channel");
  json webcams = json::array();
  for (std::uint32_t id = 100; id < 166; ++id)
    webcams.push_back(Webcam(id, "v4l2:absent-" + std::to_string(id), "Absent Cam " + std::to_string(id)));
  const json added = Call(engine, "AddWebcams", {{"webcams", webcams}});
  ASSERT_EQ(added["status"].size(), 66u) << added.dump();
  EXPECT_EQ(added["status"][63], "AUDIO_ACTION_STATUS_SUCCESS");
  for (std::size_t i : {64u, 65u}) {
    EXPECT_EQ(added["status"][i], "AUDIO_ACTION_STATUS_INVALID");
    EXPECT_EQ(added["errors"][i], "this core runs at most 64 webcams");
  }
  EXPECT_EQ(Call(engine, "GetWebcams")["webcams"].size(), 64u);
  EXPECT_EQ(Call(engine, "RemoveWebcams", {{"session_ids", {100}}})["status"][0], "AUDIO_ACTION_STATUS_SUCCESS");
  const json again = Call(engine, "AddWebcams", {{"webcams", json::array({webcams[64]})}});
  EXPECT_EQ(again["status"][0], "AUDIO_ACTION_STATUS_SUCCESS") << again.dump();
  json ids = json::array();
  for (std::uint32_t id = 100; id < 166; ++id) ids.push_back(id);
  EXPECT_EQ(Call(engine, "RemoveWebcams", {{"session_ids", ids}})["status"][64], "AUDIO_ACTION_STATUS_SUCCESS");
  EXPECT_TRUE(Call(engine, "GetWebcams").value("webcams", json::array()).empty());
  EXPECT_EQ(orvex::testing::WaitThreadsNamed(engine.pid(), "video-channel", channels), channels);
}

// A configuration naming one session id twice: the later record is the
// webcam, and applying the same configuration again leaves it loaded as it is.
TEST(VideoDeviceProcess, AConfigurationNamingAWebcamTwiceLoadsTheLaterRecordOnce) {
  ASSERT_EQ(PythonClient::Prepare(), "");
  RunningEngine engine;
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  json earlier = Webcam(40, "v4l2:absent-a", "Cam A");
  earlier["name"] = "earlier";
  json later = Webcam(40, "v4l2:absent-b", "Cam B");
  later["name"] = "later";
  const auto apply = [&] {
    const auto result = PythonClient::Run(
        "video/streams/video_streams_client.py",
        {engine.data().file("grpc.sock"), "SystemService", "ApplyConfigurationChanges",
         json({{"user_data", 1},
               {"configuration", {{"webcams", json::array({earlier, later})}}},
               {"replace_party_line_members", false}})
             .dump()});
    EXPECT_EQ(result.code, 0) << result.out << result.err;
  };
  apply();
  const json first = Loaded(engine, 40);
  EXPECT_EQ(first.value("name", ""), "later") << first.dump();
  apply();
  const json second = Loaded(engine, 40);
  EXPECT_EQ(second.value("name", ""), "later") << second.dump();
  EXPECT_EQ(second["live_status"]["started_unix_ms"], first["live_status"]["started_unix_ms"]) << second.dump();
}

}  // namespace
