// A start with a stored configuration: grpc.health.v1.Health/Check answers
// NOT_SERVING until the configuration is restored, so that from its first
// SERVING on every read sees the whole configuration; a whole
// configuration sent meanwhile waits for the restore and is then all that
// runs; and a configuration stream opened meanwhile first gets the whole
// restored configuration. The stored document comes through a named pipe,
// or the engine's open of a stored player's file is held (HeldOpen.h), so
// the restore waits as long as the test needs.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>

#include "system.grpc.pb.h"

#include "support/HealthCheck.h"
#include "support/HeldOpen.h"
#include "support/NumberedPartyLines.h"
#include "support/PipeFeed.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

namespace restore_health_process_test {

using orvex::testing::AddNumberedPartyLines;
using orvex::testing::CheckHealth;
using orvex::testing::Health;
using orvex::testing::PartyLineCount;
using orvex::testing::RunningEngine;
using namespace std::chrono_literals;

constexpr int kLines = 300;

// Gives the text to the next reader of the named pipe at path, once one
// opens it (within the limit); false when none did.
bool FeedNextReader(const std::string& path, const std::string& text, std::chrono::milliseconds limit) {
  return orvex::testing::PipeFeed(path, limit).Give(text);
}

TEST(RestoreHealthProcessTest, FromTheFirstServingOnEveryReadSeesTheWholeRestoredConfiguration) {
  RunningEngine engine;
  ASSERT_TRUE(AddNumberedPartyLines(engine.Channel(), kLines));
  // The stop saves what is pending.
  ASSERT_EQ(engine.Stop(), 0) << engine.FinalLog();

  // The stored document comes through a named pipe, so the test decides
  // when the restore may read it: the start's first read gets it at once,
  // the restore's only once the engine has been asked while it waits.
  const std::string document = engine.data().file("default.config.json");
  const std::string stored = orvex::testing::ReadWholeFile(document);
  ASSERT_NE(stored.find("line 300"), std::string::npos);
  ASSERT_EQ(::unlink(document.c_str()), 0);
  ASSERT_EQ(::mkfifo(document.c_str(), 0600), 0);
  std::thread first([&] { EXPECT_TRUE(FeedNextReader(document, stored, 30s)); });
  engine.Restart();
  first.join();
  ASSERT_TRUE(engine.WaitForLog("gRPC Server listening on", 30s)) << engine.Log();
  const std::string target = "127.0.0.1:" + std::to_string(engine.port());
  const auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  Health health = Health::kNoAnswer;
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return (health = CheckHealth(channel)) != Health::kNoAnswer; }, 30s));
  // Waiting for the document: NOT_SERVING, while the API answers with what
  // it has so far.
  EXPECT_EQ(health, Health::kNotServing) << engine.Log();
  EXPECT_EQ(PartyLineCount(channel), 0);
  EXPECT_EQ(CheckHealth(channel), Health::kNotServing);

  ASSERT_TRUE(FeedNextReader(document, stored, 30s)) << engine.Log();
  int not_serving = 0;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end && (health = CheckHealth(channel)) != Health::kServing) {
    EXPECT_EQ(health, Health::kNotServing);
    ++not_serving;
  }
  ASSERT_EQ(health, Health::kServing) << engine.Log();
  for (int read = 0; read < 20; ++read) EXPECT_EQ(PartyLineCount(channel), kLines) << "read " << read + 1;
  EXPECT_EQ(CheckHealth(channel), Health::kServing);
  std::cout << "NOT_SERVING answered " << not_serving << " more time(s) after the document was given" << std::endl;
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// An engine whose opens of the stored player's file can be held.
struct HeldEngine {
  std::optional<orvex::testing::HeldOpen> hold;
  RunningEngine engine{"", "", {}, 0, [this](const orvex::testing::TempFolder& data) {
                         hold.emplace(data.path() / "audio-files" / "hold.wav");
                         return hold->Launcher();
                       }};
};

// Restarts the engine on a stored party line, player and recording, its
// open of the player's file (an empty one, no WAV file) held, which holds
// the restore after the party line and before the recording; true once the
// restore waits there.
bool RestartHeldAtTheStoredPlayer(HeldEngine& held) {
  RunningEngine& engine = held.engine;
  // The first start runs as usual.
  EXPECT_TRUE(held.hold->Release(engine.pid()));
  EXPECT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
  orvex::testing::WriteWholeFile(
      engine.data().file("default.config.json"),
      R"({"name":"stored","partyLines":[{"party_line_id":3,"party_line_name":"stored line"}],)"
      R"("audioFiles":[{"session_id":40,"file_location":"hold.wav","channel_count":1}],)"
      R"("audioRecorders":[{"recording_id":7,"file_path":"takes","recording_name":"stored take",)"
      R"("number_of_channels":2,"sample_rate":48000,"format":1,"auto_start":false}]})");
  const std::filesystem::path library = engine.data().path() / "audio-files";
  std::filesystem::create_directories(library);
  orvex::testing::WriteWholeFile((library / "hold.wav").string(), "");
  engine.Restart();
  return held.hold->WaitHeld(engine.pid()) && engine.WaitForLog("AudioFileService::ApplyConfig", 30s);
}

// The restore makes the stored party lines, then waits in the open of the
// stored player's file (held), before the stored recording: a whole
// configuration sent then was once made beside it, answered SUCCESS, and the
// recording restored after it ran and was stored with it.
TEST(RestoreHealthProcessTest, AWholeConfigurationSentDuringTheRestoreWaitsForItAndIsThenAllThatRuns) {
  if (const std::string why = orvex::testing::HeldOpen::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  HeldEngine held;
  RunningEngine& engine = held.engine;
  ASSERT_TRUE(RestartHeldAtTheStoredPlayer(held)) << engine.Log();

  audio_worker::FullConfigurationRequest request;
  request.set_configuration_name("sent");
  auto* tone = request.add_tone_channels();
  tone->set_session_id(1);
  tone->set_frequency(500);
  tone->set_gain(-20);
  tone->set_sample_rate(48000);
  tone->set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
  audio_worker::FullConfigurationResponse answer;
  grpc::Status status;
  std::thread sent([&] {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context, 60s);
    status = audio_worker::SystemService::NewStub(engine.Channel())->FullConfiguration(&context, request, &answer);
  });
  const bool waited =
      engine.WaitForLog("SystemService::FullConfiguration: waiting for the restore of the stored configuration to end");
  // The player's file opens (and is no WAV file): the restore goes on to its end.
  EXPECT_TRUE(held.hold->Release()) << engine.Log();
  sent.join();
  EXPECT_TRUE(waited) << engine.Log();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(answer.status(), audio_worker::SYSTEM_ACTION_STATUS_SUCCESS) << engine.Log();

  audio_worker::GetFullConfigurationResponse running;
  grpc::ClientContext context;
  orvex::testing::CallDeadline(context);
  ASSERT_TRUE(audio_worker::SystemService::NewStub(engine.Channel())->GetFullConfiguration(&context, {}, &running).ok());
  EXPECT_EQ(running.configuration_name(), "sent");
  ASSERT_EQ(running.tone_channels_size(), 1) << running.DebugString();
  EXPECT_EQ(running.tone_channels(0).session_id(), 1U);
  EXPECT_EQ(running.audio_recordings_size(), 0) << running.DebugString();
  EXPECT_EQ(running.party_lines_size(), 0) << running.DebugString();
  EXPECT_EQ(running.audio_files_size(), 0) << running.DebugString();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

// A configuration stream opened while the restore waits gets, as its first
// revision, the whole restored configuration: it was once handed the party
// line without the recording (and, opened earlier, the empty configuration of
// before the restore), as if the stored entities were gone.
TEST(RestoreHealthProcessTest, AConfigurationStreamOpenedDuringTheRestoreFirstGetsItWhole) {
  if (const std::string why = orvex::testing::HeldOpen::WhyNot(); !why.empty()) GTEST_SKIP() << why;
  HeldEngine held;
  RunningEngine& engine = held.engine;
  ASSERT_TRUE(RestartHeldAtTheStoredPlayer(held)) << engine.Log();
  grpc::ClientContext context;
  orvex::testing::CallDeadline(context, 60s);
  const auto stub = audio_worker::SystemService::NewStub(engine.Channel());
  const auto stream = stub->GetConfigStream(&context, google::protobuf::Empty());
  ASSERT_TRUE(engine.WaitForLog("SystemService::GetConfigStream")) << engine.Log();
  EXPECT_TRUE(held.hold->Release()) << engine.Log();
  audio_worker::GetConfigStreamResponse first;
  ASSERT_TRUE(stream->Read(&first)) << engine.Log();
  EXPECT_EQ(first.configuration().configuration_name(), "stored");
  EXPECT_EQ(first.configuration().party_lines_size(), 1) << first.DebugString();
  EXPECT_EQ(first.configuration().audio_recordings_size(), 1) << first.DebugString();
  context.TryCancel();
  EXPECT_EQ(engine.Stop(), 0) << engine.FinalLog();
}

}  // namespace restore_health_process_test
