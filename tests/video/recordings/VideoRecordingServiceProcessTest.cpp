// The running engine's VideoRecordingService, driven by a python3-grpcio
// client over the local socket; ffmpeg makes the recording it lists.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "auth/Permissions.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "video_recording.pb.h"

namespace {

using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;

TEST(VideoRecordingServiceProcess, RecordingsAndTheFilesOfTheFolder) {
  std::filesystem::path folder;
  const std::string outside =
      ::testing::TempDir() + "orvex-outside-" + std::to_string(::getpid()) + ".mkv";
  orvex::testing::RunningEngine engine("", "", {}, 0, [&](const orvex::testing::TempFolder& data) {
    folder = std::filesystem::path(data.file("video-recordings"));
    std::filesystem::create_directories(folder / "sub.mkv");
    const auto made = RunShellCommand("ffmpeg -v error -f lavfi -i testsrc2=size=352x288:rate=25 -frames:v 50 "
                                      "-pix_fmt yuv420p -c:v libx264 " + ShellQuoted((folder / "take.mkv").string()),
                                      std::chrono::seconds(60));
    EXPECT_EQ(made.code, 0) << made.err;
    std::ofstream big(folder / "big.mkv", std::ios::binary);
    for (int i = 0; i < 2621440; ++i) big.put(static_cast<char>(i * 7 + i / 4096));
    std::ofstream(folder / "bad.mp4") << std::string("\0\0\0\x10", 4) << "ftypisom-not-a-video";
    std::ofstream(folder / ".hidden.mkv") << "hidden";
    std::ofstream(folder / "notes.txt") << "notes";
    // Links that lead out of the recordings folder: one to the data folder
    // beside it, one to a file outside the data folder.
    std::ofstream(data.file("secret.mkv")) << "a file of the data folder";
    std::filesystem::create_symlink("../secret.mkv", folder / "up.mkv");
    std::ofstream(outside) << "a file elsewhere on the disk";
    std::filesystem::create_symlink(outside, folder / "away.mkv");
    return std::vector<std::string>{};
  });
  const std::filesystem::path outside_file = outside;
  const auto client = orvex::testing::PythonClient::Run(
      "video/recordings/video_recording_client.py",
      {"service", engine.data().file("grpc.sock"), folder.string()});
  EXPECT_EQ(client.code, 0) << client.out << client.err << engine.Log();
  EXPECT_NE(client.out.find("ok remove"), std::string::npos) << client.out;
  EXPECT_TRUE(std::filesystem::exists(outside_file)) << "a refused link leaves its target alone";
  std::filesystem::remove(outside_file);
  EXPECT_TRUE(engine.WaitForLog("VideoRecordingService: recording deleted: take.mkv by local socket"));

  // A recording is stored with the running configuration and restored at start.
  const auto keep = orvex::testing::PythonClient::Run("video/recordings/video_recording_client.py",
                                                      {"keep", engine.data().file("grpc.sock")});
  ASSERT_EQ(keep.code, 0) << keep.out << keep.err;
  engine.Restart();
  const auto kept = orvex::testing::PythonClient::Run("video/recordings/video_recording_client.py",
                                                      {"kept", engine.data().file("grpc.sock")});
  EXPECT_EQ(kept.code, 0) << kept.out << kept.err << engine.Log();
  EXPECT_NE(kept.out.find("ok kept"), std::string::npos);
}

}  // namespace

namespace {

// What each method asks of its caller, as the engine reads it from the schema:
// VIEW keys list recordings and files but cannot download or change them.
TEST(VideoRecordingServicePermissions, ViewKeysListButCannotDownload) {
  struct Case {
    const char* method;
    orvex::Permission needed;
  };
  const Case cases[] = {
      {"AddVideoRecordings", orvex::Permission::kConfigure},
      {"RemoveVideoRecordings", orvex::Permission::kConfigure},
      {"GetVideoRecordings", orvex::Permission::kView},
      {"StartVideoRecordings", orvex::Permission::kOperate},
      {"StopVideoRecordings", orvex::Permission::kOperate},
      {"GetRecordedVideoFiles", orvex::Permission::kView},
      {"DownloadRecordedVideoFile", orvex::Permission::kOperate},
      {"DeleteRecordedVideoFile", orvex::Permission::kConfigure},
  };
  // The permissions are read from the generated schema pool, which holds a
  // file once its generated code is linked in: this suite names none of it
  // otherwise.
  ASSERT_NE(audio_worker::AddVideoRecordingsRequest::descriptor(), nullptr);
  for (const Case& c : cases) {
    const auto needed = orvex::MethodPermissions(std::string("/audio_worker.VideoRecordingService/") + c.method);
    ASSERT_EQ(needed.size(), 1u) << c.method;
    EXPECT_EQ(needed[0], c.needed) << c.method;
    EXPECT_EQ(orvex::RoleGrants(orvex::AuthRole::kViewer, needed[0]), c.needed == orvex::Permission::kView)
        << c.method;
  }
}

}  // namespace
