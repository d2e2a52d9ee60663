// The engine program's data folder holds credentials: after a run that
// writes its log there, makes an API key, stores a configuration, records
// and lists the audio library, nothing in it is open to the group or others
// but the recordings and the audio library, which are shared with the group.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "audio_files.grpc.pb.h"
#include "audio_recording.grpc.pb.h"
#include "auth.grpc.pb.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"
#include "tone_channel.grpc.pb.h"

namespace {

using namespace std::chrono_literals;
using orvex::testing::CallDeadline;
using orvex::testing::FileMode;
using orvex::testing::RunningEngine;
using orvex::testing::RunShellCommand;
using orvex::testing::TempFolder;

// The settings file is the operator's: made owner-only here, and it names
// the engine's log file in the data folder.
std::vector<std::string> LogIntoTheDataFolder(const TempFolder& data) {
  const std::string ini = data.file("audio_mixing_engine.ini");
  std::string text = orvex::testing::ReadWholeFile(ini);
  // The setting goes in as the second line, ahead of everything after the first. If the text held
  // no newline, npos + 1 wraps to 0 and the setting would go in at the very front.
  text.replace(text.find('\n') + 1, 0, "log_file = " + data.file("engine.log") + "\n");
  orvex::testing::WriteWholeFile(ini, text);
  // The permissions are replaced, not added to, so the mode is exactly 0600 whatever the umask
  // gave. This file lies in the folder the final search walks, where a group or other bit on it
  // would fail the test.
  std::filesystem::permissions(ini, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return {};
}

TEST(DataFolderModesProcessTest, OnlyTheRecordingsAndTheAudioLibraryAreSharedWithTheGroup) {
  RunningEngine engine("", "", {}, 0, LogIntoTheDataFolder);
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  // The recording calls below are each made once, without a retry, so the manager has to be up
  // before the first of them.
  ASSERT_TRUE(engine.WaitForLog("AudioRecordingManager enabled successfully", 20s)) << engine.Log();
  const auto channel = engine.Channel();
  const std::string data = engine.data().path().string();

  {
    audio_worker::CreateApiKeyRequest request;
    request.set_name("console");
    request.set_role(audio_worker::AUTH_ROLE_ADMIN);
    audio_worker::CreateApiKeyResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(audio_worker::AuthService::NewStub(channel)->CreateApiKey(&context, request, &response).ok());
    EXPECT_EQ(response.status(), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << response.error();
  }
  {
    audio_worker::AddToneChannelsRequest request;
    auto* tone = request.add_channels();
    tone->set_session_id(9);
    tone->set_frequency(1000);
    tone->set_sample_rate(48000);
    tone->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
    audio_worker::AddToneChannelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(audio_worker::ToneChannelService::NewStub(channel)->AddToneChannels(&context, request, &response).ok());
  }
  {
    // The reply's content does not matter here; the mode of audio-files is checked after the stop.
    audio_worker::GetAudioLibraryResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(audio_worker::AudioFileService::NewStub(channel)->GetAudioLibrary(&context, {}, &response).ok());
  }
  auto recordings = audio_worker::AudioRecordingService::NewStub(channel);
  {
    audio_worker::AddAudioRecordingRequest request;
    auto* recording = request.add_recording();
    recording->set_recording_id(3);
    recording->set_recording_name("Take");
    // With the name "Take" the placeholder gives recordings/Take, the folder whose mode is checked
    // below.
    recording->set_file_path(data + "/recordings/{RecordingName}");
    recording->set_number_of_channels(1);
    recording->set_sample_rate(48000);
    recording->set_format(audio_worker::AUDIO_RECORDING_FORMAT_WAV);
    recording->set_write_time_reference(true);
    audio_worker::AddAudioRecordingResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(recordings->AddAudioRecording(&context, request, &response).ok());
  }
  {
    audio_worker::StartAudioRecordingRequest start;
    start.add_recording_id(3);
    audio_worker::StartAudioRecordingResponse started;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(recordings->StartAudioRecording(&context, start, &started).ok());
    // Asserted, not expected: status(0) on an empty reply would index past its end.
    ASSERT_EQ(started.status_size(), 1);
    EXPECT_EQ(started.status(0), audio_worker::AUDIO_ACTION_STATUS_SUCCESS) << engine.Log();
  }
  std::string recorded;
  // Each poll needs its own ClientContext, since gRPC allows one call per context. A failed call
  // counts as not yet. The wait ends once a second has been recorded and the reported file exists;
  // its path stays in recorded for the mode checks.
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        audio_worker::GetAudioRecordingStatusRequest request;
        request.add_recording_id(3);
        audio_worker::GetAudioRecordingStatusResponse response;
        grpc::ClientContext context;
        CallDeadline(context);
        if (!recordings->GetAudioRecordingStatus(&context, request, &response).ok()) return false;
        if (response.recording_status_size() != 1 || response.recording_status(0).elapsed_seconds() < 1) return false;
        recorded = response.recording_status(0).current_file_path();
        return !recorded.empty() && std::filesystem::exists(recorded);
      },
      30s))
      << engine.Log();
  // Waited for while the engine still runs, so the check does not depend on what a stop writes.
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] { return std::filesystem::exists(data + "/default.config.json"); }, 10s));
  // The modes are read only after the engine has ended, so files written during shutdown are
  // covered and none appears or vanishes during the search.
  ASSERT_EQ(engine.Stop(), 0) << engine.FinalLog();

  // The search below reports only what exists, so a file that was never made would pass it
  // unnoticed.
  for (const char* made : {"engine.log", "default.config.json", "web_panel.ini", "intramesh.ini", "auth",
                           "auth/api_keys.json", "stream_partners"})
    EXPECT_TRUE(std::filesystem::exists(data + "/" + made)) << made;
  // 0750 lets the group list and enter a folder but not write to it, and 0640 lets it read a file;
  // others get nothing.
  EXPECT_EQ(FileMode(data + "/recordings"), 0750u);
  EXPECT_EQ(FileMode(data + "/recordings/Take"), 0750u);
  EXPECT_EQ(FileMode(recorded), 0640u);
  // The time reference file is optional here: its absence is no failure, but its mode must match
  // the recording's.
  if (std::filesystem::exists(recorded + ".time.json")) {
    EXPECT_EQ(FileMode(recorded + ".time.json"), 0640u);
  }
  EXPECT_EQ(FileMode(data + "/audio-files"), 0750u);

  // The slash matches entries with at least one of the group or other bits: 0640 & 077 is 040 and
  // is listed, 0600 & 077 is 0 and is not.
  const auto found = RunShellCommand("find '" + data + "' -perm /077", 10s);
  ASSERT_EQ(found.code, 0);
  std::istringstream lines(found.out);
  for (std::string line; std::getline(lines, line);) {
    // The data folder itself is searched too and has neither prefix, so opening it to the group
    // fails the test.
    const bool shared = line.starts_with(data + "/recordings") || line.starts_with(data + "/audio-files");
    EXPECT_TRUE(shared) << line << " is open to the group or others (mode " << std::oct << FileMode(line) << ")";
  }
}

}  // namespace
