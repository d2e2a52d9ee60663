// The running engine opens the speech libraries at start and says what
// loaded; it serves its clients with or without them.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "diagnostic_tools.grpc.pb.h"
#include "support/RunningEngine.h"

namespace speech_engine_process_test {

using orvex::testing::CallDeadline;
using orvex::testing::RunningEngine;

const std::string kSherpaFolder = ORVEX_TEST_SHERPA_FOLDER;

// The release the npm package says it is.
std::string PackageVersion() {
  std::ifstream in(kSherpaFolder + "/package.json");
  const auto package = nlohmann::json::parse(in, nullptr, false);
  return package.is_object() && package.contains("version") ? package["version"].get<std::string>() : "";
}

// A diagnostic call a client would make: the engine answers it.
void ExpectServes(RunningEngine& engine) {
  auto diagnostics = audio_worker::DiagnosticService::NewStub(engine.Channel());
  grpc::ClientContext context;
  CallDeadline(context, std::chrono::seconds(20));
  audio_worker::GetAudioChannelsRequest request;
  request.set_user_data(78);
  audio_worker::GetAudioChannelsResponse response;
  const grpc::Status status = diagnostics->GetAudioChannels(&context, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
}

TEST(SpeechEngineProcessTest, NamesTheInstalledSherpaOnnxRelease) {
  const std::string version = PackageVersion();
  if (version.empty()) GTEST_SKIP() << "the sherpa-onnx package is not installed in " << kSherpaFolder;
  RunningEngine engine("", "", {"/usr/bin/env", "-u", "ORVEX_SHERPA_ONNX_LIBRARY",
                                "ORVEX_WHISPER_LIBRARY=" ORVEX_TEST_STANDIN_WHISPER});
  // Found beside the program, as an installed engine finds it: the build
  // folder's lib/ is a link to the fetched package.
  const std::string beside = std::filesystem::path(ORVEX_ENGINE_PATH).parent_path() / "lib";
  ASSERT_TRUE(engine.WaitForLog("sherpa-onnx: version " + version + " loaded from " + beside +
                                    "/libsherpa-onnx-c-api.so",
                                std::chrono::seconds(30)))
      << engine.Log();
  EXPECT_TRUE(std::filesystem::equivalent(beside + "/libsherpa-onnx-c-api.so", kSherpaFolder + "/libsherpa-onnx-c-api.so"));
  EXPECT_EQ(version, "2.0.3");
  ASSERT_TRUE(engine.WaitForLog("whisper: whisper.cpp 1.9.5 loaded from " ORVEX_TEST_STANDIN_WHISPER,
                                std::chrono::seconds(10)))
      << engine.Log();
  ExpectServes(engine);
  EXPECT_EQ(engine.CountInLog("sherpa-onnx: version"), 1u);  // opened once
}

TEST(SpeechEngineProcessTest, RunsWithoutTheSpeechLibraries) {
  RunningEngine engine("", "", {"/usr/bin/env", "ORVEX_SHERPA_ONNX_LIBRARY=/nonexistent/libsherpa-onnx-c-api.so",
                                "ORVEX_WHISPER_LIBRARY=" ORVEX_TEST_STANDIN_WHISPER_OLD});
  ASSERT_TRUE(engine.WaitForLog("sherpa-onnx: not available (could not open /nonexistent/libsherpa-onnx-c-api.so",
                                std::chrono::seconds(30)))
      << engine.Log();
  ASSERT_TRUE(engine.WaitForLog("whisper: not available (" ORVEX_TEST_STANDIN_WHISPER_OLD
                                " is whisper.cpp 1.7.0, but this core needs 1.9.5)",
                                std::chrono::seconds(10)))
      << engine.Log();
  ExpectServes(engine);
}

}  // namespace speech_engine_process_test
