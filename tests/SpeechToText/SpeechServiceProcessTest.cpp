// The speech-to-text service of the running engine, driven over grpc.sock by
// the python3-grpcio client: uploads judged by sha256sum, refused uploads
// with nothing left behind, settings, a transcriber's statuses and its return
// after a restart, downloads from the tests' own HTTP(S) server, and the peer
// method refused to a viewer's key over TLS.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "speech_to_text.grpc.pb.h"
#include "SpeechToText/ModelServer.h"
#include "support/ActiveConditions.h"
#include "support/ApiKeys.h"
#include "support/FileDamages.h"
#include "support/FreePort.h"
#include "support/PrivateMounts.h"
#include "support/PythonClient.h"
#include "support/RunningEngine.h"
#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

namespace speech_service_process_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvex::stt::testing::ModelServer;
using orvex::testing::OutputLines;
using orvex::testing::PythonClient;
using orvex::testing::ReadWholeFile;
using orvex::testing::RunningEngine;
using orvex::testing::RunShellCommand;
using orvex::testing::ShellQuoted;
using orvex::testing::TempFolder;
using orvex::testing::WriteWholeFile;

const std::string kClient = "SpeechToText/speech_client.py";

std::string Sha256sum(const fs::path& file) {
  return RunShellCommand("/usr/bin/sha256sum " + ShellQuoted(file.string())).out.substr(0, 64);
}

std::string Socket(RunningEngine& engine) { return engine.data().file("grpc.sock"); }

fs::path StoreRoot(RunningEngine& engine) { return engine.data().path() / "speech-models"; }

bool StagingEmpty(RunningEngine& engine) {
  const fs::path staging = StoreRoot(engine) / ".staging";
  return !fs::exists(staging) || fs::is_empty(staging);
}

std::vector<std::string> SpeechEnvironment(std::vector<std::string> extra = {}) {
  std::vector<std::string> launcher{"/usr/bin/env", "ORVEX_WHISPER_LIBRARY=" ORVEX_TEST_STANDIN_WHISPER};
  launcher.insert(launcher.end(), extra.begin(), extra.end());
  return launcher;
}

class SpeechServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(PythonClient::Prepare(), ""); }

  // A stand-in Whisper model: the magic bytes, then filler.
  fs::path WhisperFile() {
    const fs::path path = files_.path() / "ggml-standin.bin";
    std::ofstream out(path, std::ios::binary);
    out << "lmgg";
    for (int i = 0; i < 20000; ++i) out << static_cast<char>(i * 7);
    return path;
  }
  // Two Whisper stand-ins of the same file, "whisper-standin" and "whisper-other".
  void UploadTwoStandins(RunningEngine& engine, const fs::path& whisper) {
    for (const std::string id : {"whisper-standin", "whisper-other"}) {
      const auto run = PythonClient::RunCommand(kClient, Socket(engine), {"upload", id, "2", "1", whisper.string()});
      ASSERT_NE(run.out.find("UPLOAD 1 \n"), std::string::npos) << run.out << run.err << engine.Log();
    }
  }
  fs::path SileroFile() {
    const fs::path path = files_.path() / "silero_vad.onnx";
    fs::copy_file(ORVEX_TEST_SILERO_MODEL, path, fs::copy_options::overwrite_existing);
    return path;
  }
  // The tiny sherpa-onnx transducer, made in the case's folder "tiny"; the
  // case is skipped where sherpa-onnx or python3-onnx is missing.
  void MakeTinyTransducer() {
    if (!fs::exists(ORVEX_TEST_SHERPA_FOLDER "/libsherpa-onnx-c-api.so")) GTEST_SKIP() << "sherpa-onnx is not installed";
    const auto made =
        RunShellCommand("/usr/bin/python3 " ORVEX_TEST_TINY_TRANSDUCER " " + ShellQuoted((files_.path() / "tiny").string()));
    if (made.code != 0) GTEST_SKIP() << "python3-onnx could not build the model: " << made.err;
  }
  TempFolder files_;
};

TEST_F(SpeechServiceProcessTest, UploadsSettingsAndATranscriberKeptAcrossARestart) {
  if (!fs::exists(ORVEX_TEST_SILERO_MODEL)) GTEST_SKIP() << "no Silero model at " ORVEX_TEST_SILERO_MODEL;
  RunningEngine engine("", "", SpeechEnvironment());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const fs::path silero = SileroFile();
  const fs::path whisper = WhisperFile();
  auto run = PythonClient::RunCommand(kClient, Socket(engine), {"upload", "silero-vad", "1", "3", silero.string()});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("UPLOAD 1 \n"), std::string::npos) << run.out << engine.Log();
  run = PythonClient::RunCommand(kClient, Socket(engine), {"upload", "whisper-standin", "2", "1", whisper.string()});
  EXPECT_NE(run.out.find("UPLOAD 1 \n"), std::string::npos) << run.out << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("Speech model whisper-standin uploaded", 5s));

  run = PythonClient::RunCommand(kClient, Socket(engine), {"models"});
  EXPECT_EQ(OutputLines(run.out, "MODEL"),
            (std::vector<std::string>{
                "MODEL silero-vad 1 silero_vad.onnx " + Sha256sum(silero) + " " + std::to_string(fs::file_size(silero)),
                "MODEL whisper-standin 1 ggml-standin.bin " + Sha256sum(whisper) + " " +
                    std::to_string(fs::file_size(whisper))}))
      << run.out << run.err;
  EXPECT_EQ(ReadWholeFile((StoreRoot(engine) / "whisper-standin/ggml-standin.bin").string()),
            ReadWholeFile(whisper.string()));

  run = PythonClient::RunCommand(kClient, Socket(engine), {"settings"});
  EXPECT_EQ(run.code, 0) << run.out << run.err;

  run = PythonClient::RunCommand(kClient, Socket(engine), {"transcriber", "21", "whisper-standin"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const auto statuses = OutputLines(run.out, "STATUS");
  ASSERT_GE(statuses.size(), 3u) << run.out;
  EXPECT_EQ(statuses[0], "STATUS CREATE STOPPED ");
  EXPECT_EQ(statuses[1], "STATUS UPDATE LOADING ");
  EXPECT_EQ(statuses.back(), "STATUS UPDATE WAITING waiting for the source channel");

  run = PythonClient::RunCommand(kClient, Socket(engine), {"delete", "whisper-standin"});
  EXPECT_EQ(OutputLines(run.out, "DELETE"),
            std::vector<std::string>{"DELETE [3] ['whisper-standin is used by transcriber desk 21']"})
      << run.out << run.err;
  EXPECT_TRUE(engine.WaitForLog("DeleteSpeechModel whisper-standin: whisper-standin is used by transcriber desk 21", 5s));

  // The stored configuration brings it back, waiting for its channel again.
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] { return ReadWholeFile(engine.data().file("default.config.json")).find("desk 21") !=
                   std::string::npos; },
      10s))
      << "the transcriber was not stored";
  engine.Restart();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] {
        return PythonClient::RunCommand(kClient, Socket(engine), {"list"}).out.find("TRANSCRIBER 21 desk_21 WAITING") !=
               std::string::npos;
      },
      20s))
      << PythonClient::RunCommand(kClient, Socket(engine), {"list"}).out << engine.Log();
}

// Hotwords reach sherpa-onnx as lines it parses itself: a word of the user's
// that the library would take for a line's score does not cost the model.
TEST_F(SpeechServiceProcessTest, ASherpaTranscriberLoadsWhateverItsHotwordsSay) {
  MakeTinyTransducer();
  if (IsSkipped()) return;
  const fs::path tiny = files_.path() / "tiny";
  RunningEngine engine("", "", SpeechEnvironment());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  // The library reads bpe.vocab only for hotwords, and ends the process on
  // one it cannot parse: such a model loads without them, and passes its
  // loading test, which has none.
  const struct {
    std::string model;
    std::string vocab;  // empty: as made
    std::string warning;
  } cases[] = {
      {"tiny", "", ""},
      {"tiny-bad-vocab", "garbage\xff\x01\n", "sherpa-onnx: the hotwords are left out, since the model in "},
  };
  std::uint32_t session = 40;
  for (const auto& c : cases) {
    if (!c.vocab.empty()) WriteWholeFile((tiny / "bpe.vocab").string(), c.vocab);
    std::vector<std::string> upload{"upload", c.model, "1", "1"};
    for (const char* name : {"encoder-tiny.onnx", "decoder-tiny.onnx", "joiner-tiny.onnx", "tokens.txt", "bpe.vocab"})
      upload.push_back((tiny / name).string());
    auto run = PythonClient::RunCommand(kClient, Socket(engine), upload);
    ASSERT_NE(run.out.find("UPLOAD 1 \n"), std::string::npos) << c.model << run.out << run.err << engine.Log();
    run = PythonClient::RunCommand(kClient, Socket(engine), {"transcriber", std::to_string(++session), c.model,
                                                             "SPEECH_ENGINE_SHERPA_ONNX", "world :x", "on air"});
    ASSERT_EQ(run.code, 0) << c.model << run.out << run.err << engine.Log();
    EXPECT_EQ(OutputLines(run.out, "PREPARED"), std::vector<std::string>{"PREPARED"}) << c.model << run.out << engine.Log();
    const auto statuses = OutputLines(run.out, "STATUS");
    ASSERT_FALSE(statuses.empty()) << run.out;
    EXPECT_EQ(statuses.back(), "STATUS UPDATE WAITING waiting for the source channel") << run.out << engine.Log();
    if (!c.warning.empty()) {
      EXPECT_TRUE(engine.WaitForLog(c.warning, 5s)) << c.model;
    }
  }
}

// A model file damaged where it lies keeps its size, which is all a listing
// looks at: a transcriber reads the files whole against their digests before
// sherpa-onnx loads them, since the library ends the engine on some such
// files (one flipped bit in the encoder's model type), refuses the model with
// the reason, and the listing shows it incompatible until the file is put right.
TEST_F(SpeechServiceProcessTest, AModelFileDamagedWhereItLiesIsRefusedBeforeTheLibraryLoadsIt) {
  MakeTinyTransducer();
  if (IsSkipped()) return;
  const fs::path tiny = files_.path() / "tiny";
  RunningEngine engine("", "", SpeechEnvironment());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  std::vector<std::string> upload{"upload", "tiny", "1", "1"};
  for (const char* name : {"encoder-tiny.onnx", "decoder-tiny.onnx", "joiner-tiny.onnx", "tokens.txt", "bpe.vocab"})
    upload.push_back((tiny / name).string());
  auto run = PythonClient::RunCommand(kClient, Socket(engine), upload);
  ASSERT_NE(run.out.find("UPLOAD 1 \n"), std::string::npos) << run.out << run.err << engine.Log();
  const auto stub = audio_worker::SpeechToTextService::NewStub(engine.Channel());
  // The transcriber's state once it has left LOADING, and its error.
  const auto start = [&](std::uint32_t session) -> std::pair<int, std::string> {
    audio_worker::AddTranscribersRequest add;
    auto* config = add.add_transcribers();
    config->set_session_id(session);
    config->set_name("desk " + std::to_string(session));
    config->set_enabled(true);
    config->mutable_source_channel()->set_entity_type(audio_worker::ENTITYTYPE_SYSTEM);
    config->mutable_source_channel()->set_session_id(999);
    config->set_engine(audio_worker::SPEECH_ENGINE_SHERPA_ONNX);
    config->set_model_id("tiny");
    config->mutable_output()->set_save_to_disk(true);  // opened once the models are loaded
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context, 20s);
    audio_worker::AddTranscribersResponse added;
    EXPECT_TRUE(stub->AddTranscribers(&context, add, &added).ok());
    std::pair<int, std::string> seen{0, ""};
    orvex::testing::WaitUntil(
        [&] {
          grpc::ClientContext list_context;
          orvex::testing::CallDeadline(list_context, 20s);
          audio_worker::GetTranscribersResponse listed;
          if (!stub->GetTranscribers(&list_context, {}, &listed).ok()) return true;  // the engine is gone
          for (const auto& status : listed.status()) {
            if (status.session_id() != session) continue;
            seen = {status.state(), status.error()};
            return status.state() == audio_worker::TRANSCRIBER_STATE_ERROR || !status.current_file_path().empty();
          }
          return false;
        },
        20s);
    grpc::ClientContext remove_context;
    orvex::testing::CallDeadline(remove_context, 20s);
    audio_worker::RemoveTranscribersRequest remove;
    remove.add_session_ids(session);
    audio_worker::RemoveTranscribersResponse removed;
    stub->RemoveTranscribers(&remove_context, remove, &removed);
    return seen;
  };
  const fs::path encoder = StoreRoot(engine) / "tiny" / "encoder-tiny.onnx";
  const std::string good = ReadWholeFile(encoder.string());
  const auto damages = orvex::testing::FileDamages(
      "one bit of its model type", [](const std::string& bytes) { return bytes.find("lstm") + 1; });
  std::uint32_t session = 60;
  for (const auto& damage : damages) {
    const std::string damaged = damage.apply(good);
    WriteWholeFile(encoder.string(), damaged);
    const std::string reason =
        damaged.size() == good.size()
            ? "encoder-tiny.onnx does not match its SHA-256; it was corrupted or changed"
            : "encoder-tiny.onnx is " + std::to_string(damaged.size()) + " bytes, expected " + std::to_string(good.size());
    const auto [state, error] = start(++session);
    EXPECT_EQ(state, audio_worker::TRANSCRIBER_STATE_ERROR) << damage.name << ": " << error << "\n" << engine.Log();
    EXPECT_EQ(error, "model tiny can't be used: " + reason) << damage.name;
    // Shown as found, before anyone lists the models.
    const auto condition = orvex::testing::ActiveCondition(engine, "speech-models/tiny/unusable");
    EXPECT_EQ(condition ? condition->detail() : "(none)",
              "Speech model tiny: " + reason + ". Nothing loads it until it is installed again.")
        << damage.name;
    run = PythonClient::RunCommand(kClient, Socket(engine), {"models"});
    EXPECT_EQ(OutputLines(run.out, "STATE"), std::vector<std::string>{"STATE tiny 4 " + reason})
        << damage.name << "\n" << run.out << run.err;
  }
  // Put right, it is read again and loads.
  WriteWholeFile(encoder.string(), good);
  run = PythonClient::RunCommand(kClient, Socket(engine), {"models"});
  EXPECT_EQ(OutputLines(run.out, "STATE"), std::vector<std::string>{"STATE tiny 1 "}) << run.out;
  EXPECT_FALSE(orvex::testing::ActiveCondition(engine, "speech-models/tiny/unusable"));
  const auto [state, error] = start(++session);
  EXPECT_EQ(state, audio_worker::TRANSCRIBER_STATE_WAITING) << error << "\n" << engine.Log();
}

// Settings read from the stored configuration are judged as SetSpeechToTextSettings
// judges them: a hand-edited queue of 23 days, which the API refuses, would
// let a transcriber that falls behind hold all of that audio in memory.
TEST_F(SpeechServiceProcessTest, StoredSettingsTheApiRefusesAreNotTaken) {
  RunningEngine engine("", "", SpeechEnvironment());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  auto run = PythonClient::RunCommand(kClient, Socket(engine), {"settings"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  const std::string config = engine.data().file("default.config.json");
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] { return ReadWholeFile(config).find("\"max_queue_ms\":20000") != std::string::npos; }, 10s))
      << ReadWholeFile(config);
  engine.Stop();
  struct Case {
    std::string stored;
    std::string shown;
    std::string warning;
  };
  const std::vector<Case> cases{
      {R"({"max_queue_ms":2000000000,"max_running_transcribers":3})", "SETTINGS 0 0 0 0",
       "the queue holds up to 120 seconds"},
      {R"({"max_running_transcribers":-1})", "SETTINGS 0 0 0 0", "running transcribers go from 0 (no limit) to 256"},
      {R"({"max_threads":100000,"max_queue_ms":20000})", "SETTINGS 0 0 0 0", "threads go from 0 (automatic) to 256"},
      // A GPU this build lacks is not taken; the rest stands.
      {R"({"max_queue_ms":120000,"max_running_transcribers":3,"use_gpu":true})", "SETTINGS 3 0 120000 0", ""},
  };
  for (const Case& item : cases) {
    std::string text = ReadWholeFile(config);
    const std::size_t key = text.find("\"speechToTextSettings\":");
    ASSERT_NE(key, std::string::npos) << text;
    const std::size_t open = text.find('{', key);
    text.replace(open, text.find('}', open) + 1 - open, item.stored);
    std::ofstream(config, std::ios::trunc) << text;
    engine.Restart();
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    run = PythonClient::RunCommand(kClient, Socket(engine), {"show_settings"});
    EXPECT_EQ(OutputLines(run.out, "SETTINGS"), std::vector<std::string>{item.shown}) << item.stored << run.err;
    const std::string log = engine.LogThroughMarker();
    if (item.warning.empty()) {
      EXPECT_EQ(log.find("Speech-to-text settings"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("Speech-to-text settings of the stored configuration refused (" + item.warning +
                         "); the defaults apply"),
                std::string::npos)
          << item.stored << "\n"
          << log;
    }
    engine.Stop();
  }
}

// A model's record on disk names its files inside its own folder, as an
// upload or download wrote it; a hand-edited or damaged record naming a file
// elsewhere (another model's, any file on the machine), or holding a number
// its field can't hold or a text past its limit, is no ready model and no
// recognizer is loaded from it. Each such model is shown by a condition,
// from the start of an engine that finds it so, until it is usable again.
TEST_F(SpeechServiceProcessTest, ADamagedStoredModelRecordIsNotReady) {
  const std::string unusable = "speech-models/whisper-standin/unusable";
  const auto shown = [&](RunningEngine& engine) {
    const auto condition = orvex::testing::ActiveCondition(engine, unusable);
    return condition ? condition->detail() : std::string("(none)");
  };
  const auto shows = [](const std::string& error) {
    return "Speech model whisper-standin: " + error + ". Nothing loads it until it is installed again.";
  };
  RunningEngine engine("", "", SpeechEnvironment());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const fs::path whisper = WhisperFile();
  ASSERT_NO_FATAL_FAILURE(UploadTwoStandins(engine, whisper));
  const fs::path record = StoreRoot(engine) / "whisper-standin" / "model.json";
  const std::string written = ReadWholeFile(record.string());
  const std::string stored_name = "\"name\": \"ggml-standin.bin\"";
  ASSERT_NE(written.find(stored_name), std::string::npos) << written;
  const std::string file_size = "\"size_bytes\": " + std::to_string(fs::file_size(whisper));
  ASSERT_NE(written.find(file_size), std::string::npos) << written;
  const std::string unreadable = "model.json is missing or unreadable";
  const struct {
    std::string stored, damaged, error;
  } damages[] = {
      // A file outside the model's folder.
      {stored_name, "\"name\": \"../whisper-other/ggml-standin.bin\"", unreadable},
      {stored_name, "\"name\": \"" + whisper.string() + "\"", unreadable},
      {stored_name, "\"name\": \"sub/../../whisper-other/ggml-standin.bin\"", unreadable},
      // A number its field can't hold, which would wrap to another value.
      {"\"engine\": 2,", "\"engine\": 4294967298,", unreadable},
      {file_size, "\"size_bytes\": 18446744073709551615", unreadable},
      // A text past what a listing of the models carries (a hand edit).
      {"\"display_name\": \"", "\"display_name\": \"" + std::string(257, 'd'), unreadable},
      // An engine or kind this core does not know (a newer core's, a hand edit).
      {"\"engine\": 2,", "\"engine\": 99,", "this core does not know speech engine 99"},
      {"\"kind\": 1,", "\"kind\": 42,", "this core does not know speech model kind 42"},
  };
  const auto stub = audio_worker::SpeechToTextService::NewStub(engine.Channel());
  for (const auto& damage : damages) {
    std::string text = written;
    ASSERT_NE(text.find(damage.stored), std::string::npos) << damage.stored << " in " << text;
    text.replace(text.find(damage.stored), damage.stored.size(), damage.damaged);
    std::ofstream(record, std::ios::trunc) << text;
    const auto run = PythonClient::RunCommand(kClient, Socket(engine), {"models"});
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(OutputLines(run.out, "STATE"),
              (std::vector<std::string>{"STATE whisper-other 1 ", "STATE whisper-standin 4 " + damage.error}))
        << damage.damaged << "\n"
        << run.out;
    // Described as listed.
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context, 20s);
    audio_worker::DescribeSpeechModelRequest describe;
    describe.set_model_id("whisper-standin");
    audio_worker::SpeechModel model;
    const grpc::Status status = stub->DescribeSpeechModel(&context, describe, &model);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << damage.damaged;
    EXPECT_EQ(status.error_message(), "whisper-standin isn't ready: " + damage.error);
    EXPECT_EQ(shown(engine), shows(damage.error)) << damage.damaged;
  }
  // The record as written is read again.
  std::ofstream(record, std::ios::trunc) << written;
  auto run = PythonClient::RunCommand(kClient, Socket(engine), {"models"});
  EXPECT_EQ(OutputLines(run.out, "STATE"),
            (std::vector<std::string>{"STATE whisper-other 1 ", "STATE whisper-standin 1 "}))
      << run.out;
  // A model file changed under its record (a copy by hand cut off, a stray
  // append) is not the file that was checked at its install.
  const fs::path model_file = StoreRoot(engine) / "whisper-standin" / "ggml-standin.bin";
  const std::string good = ReadWholeFile(model_file.string());
  for (const auto& damage : orvex::testing::EndDamages()) {
    const std::string damaged = damage.apply(good);
    WriteWholeFile(model_file.string(), damaged);
    const std::string error =
        "ggml-standin.bin is " + std::to_string(damaged.size()) + " bytes, expected " + std::to_string(good.size());
    run = PythonClient::RunCommand(kClient, Socket(engine), {"models"});
    EXPECT_EQ(OutputLines(run.out, "STATE"),
              (std::vector<std::string>{"STATE whisper-other 1 ", "STATE whisper-standin 4 " + error}))
        << damage.name << "\n"
        << run.out;
    EXPECT_EQ(shown(engine), shows(error)) << damage.name;
    // Cut while the engine was stopped: shown at the next start.
    engine.Restart();
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    EXPECT_EQ(shown(engine), shows(error)) << damage.name;
  }
  WriteWholeFile(model_file.string(), good);
  run = PythonClient::RunCommand(kClient, Socket(engine), {"models"});
  EXPECT_EQ(OutputLines(run.out, "STATE"),
            (std::vector<std::string>{"STATE whisper-other 1 ", "STATE whisper-standin 1 "}))
      << run.out;
  EXPECT_EQ(shown(engine), "(none)");
  // A damaged model deleted is no longer shown.
  WriteWholeFile(model_file.string(), good + "x");
  run = PythonClient::RunCommand(kClient, Socket(engine), {"models"});
  ASSERT_EQ(shown(engine), shows("ggml-standin.bin is " + std::to_string(good.size() + 1) + " bytes, expected " +
                                 std::to_string(good.size())));
  run = PythonClient::RunCommand(kClient, Socket(engine), {"delete", "whisper-standin"});
  EXPECT_EQ(OutputLines(run.out, "DELETE"), (std::vector<std::string>{"DELETE [1] ['']"})) << run.out << run.err;
  EXPECT_EQ(shown(engine), "(none)");
  // Nor is one whose whole store folder was removed by hand.
  fs::remove(StoreRoot(engine) / "whisper-other" / "model.json");
  run = PythonClient::RunCommand(kClient, Socket(engine), {"models"});
  ASSERT_TRUE(orvex::testing::ActiveCondition(engine, "speech-models/whisper-other/unusable")) << run.out;
  fs::remove_all(StoreRoot(engine));
  run = PythonClient::RunCommand(kClient, Socket(engine), {"models"});
  EXPECT_FALSE(orvex::testing::ActiveCondition(engine, "speech-models/whisper-other/unusable")) << run.out;
}

// An engine ended during a download (its staging folder) or during an
// install over an installed model (the old one moved aside): the next start
// removes the partial files and puts back the model whose replacement never
// arrived.
TEST_F(SpeechServiceProcessTest, TheStartAfterACutOffTransferOrInstallPutsTheStoreRight) {
  RunningEngine engine("", "", SpeechEnvironment());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const fs::path whisper = WhisperFile();
  ASSERT_NO_FATAL_FAILURE(UploadTwoStandins(engine, whisper));
  engine.Stop();
  const fs::path root = StoreRoot(engine);
  fs::create_directories(root / ".staging/cut-off-download/sub");
  WriteWholeFile((root / ".staging/cut-off-download/sub/part.bin").string(), std::string(100000, 'p'));
  fs::create_directories(root / ".staging/cut-off-upload");
  fs::rename(root / "whisper-standin", root / ".whisper-standin.replaced");
  fs::copy(root / "whisper-other", root / ".whisper-other.replaced", fs::copy_options::recursive);
  engine.Restart();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("removed 2 unfinished transfer(s), put back 1 model(s) whose replacement never "
                                "arrived, removed 1 replaced model(s)",
                                5s));
  EXPECT_TRUE(StagingEmpty(engine));
  EXPECT_FALSE(fs::exists(root / ".whisper-standin.replaced"));
  EXPECT_FALSE(fs::exists(root / ".whisper-other.replaced"));
  const auto run = PythonClient::RunCommand(kClient, Socket(engine), {"models"});
  EXPECT_EQ(OutputLines(run.out, "STATE"),
            (std::vector<std::string>{"STATE whisper-other 1 ", "STATE whisper-standin 1 "}))
      << run.out << run.err;
}

TEST_F(SpeechServiceProcessTest, AWholeConfigurationCarriesItsTranscribers) {
  RunningEngine engine("", "", SpeechEnvironment());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::RunCommand(kClient, Socket(engine), {"configuration", "whisper-standin"});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_EQ(OutputLines(run.out, "CONFIGURATION"),
            (std::vector<std::string>{"CONFIGURATION replaced", "CONFIGURATION renamed", "CONFIGURATION refused",
                                      "CONFIGURATION bounded", "CONFIGURATION removed"}))
      << run.out << run.err;
  EXPECT_TRUE(engine.WaitForLog("FullConfiguration: refused, transcriber 40: its session_id is given twice", 5s));
  EXPECT_TRUE(engine.WaitForLog("FullConfiguration: refused, 1025 transcribers are more than the 1024 a core holds", 5s));
}

// A transcript folder holds only files a standby copies (its listing leaves
// out dotted names and paths past seven parts or 255 bytes): a folder whose
// files would stay on this core alone is refused, by a configuration change,
// by the service and in the stored configuration, and its neighbours write.
TEST_F(SpeechServiceProcessTest, ATranscriptFolderAStandbyCouldNotCopyIsRefusedOnEveryPath) {
  RunningEngine engine("", "", SpeechEnvironment());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  auto run = PythonClient::RunCommand(kClient, Socket(engine), {"upload", "whisper-standin", "2", "1", WhisperFile().string()});
  ASSERT_NE(run.out.find("UPLOAD 1 \n"), std::string::npos) << run.out << run.err;
  // The longest file of a transcriber called "desk" (session 30x) is
  // "desk-30x_<time>Z.srt.time.json", 39 bytes: 215 + 1 + 39 = 255.
  const std::string longest(215, 'f');
  const std::string too_long(216, 'f');
  run = PythonClient::RunCommand(
      kClient, Socket(engine), {"folders", "whisper-standin", "a/b/c/d/e/f", "a/.b", "a/b/c/d/e/f/g", longest, too_long});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  const std::string uncopied = "a standby could not copy the files of this transcript folder: ";
  const std::string dotted = "no folder of the transcript folder can start with a dot";
  const std::string deep = uncopied + "the transcript path is too deep";
  const std::string lengthy = uncopied + "path too long: " + std::string(64, 'f') + "...";
  EXPECT_EQ(OutputLines(run.out, "APPLY"),
            (std::vector<std::string>{"APPLY a/b/c/d/e/f 1 ", "APPLY a/.b 3 Refused, transcriber 301: " + dotted,
                                      "APPLY a/b/c/d/e/f/g 3 Refused, transcriber 302: " + deep,
                                      "APPLY " + longest + " 1 ",
                                      // A problem is told without its closing dots.
                                      "APPLY " + too_long + " 3 Refused, transcriber 304: " +
                                          lengthy.substr(0, lengthy.size() - 3)}))
      << run.out << run.err;
  EXPECT_EQ(OutputLines(run.out, "ADD"),
            (std::vector<std::string>{"ADD a/b/c/d/e/f 1 ", "ADD a/.b 3 " + dotted, "ADD a/b/c/d/e/f/g 3 " + deep,
                                      "ADD " + longest + " 1 ", "ADD " + too_long + " 3 " + lengthy}))
      << run.out << run.err;
  const auto writes = OutputLines(run.out, "WRITES");
  ASSERT_EQ(writes.size(), 2u) << run.out << run.err;
  EXPECT_TRUE(writes[0].starts_with("WRITES a/b/c/d/e/f a/b/c/d/e/f/desk_")) << writes[0];
  EXPECT_TRUE(writes[1].starts_with("WRITES " + longest + " " + longest + "/desk_")) << writes[1];

  // A stored transcriber saving into a dotted folder (a hand edit, a file of
  // an older core) is not run either.
  const std::string config = engine.data().file("default.config.json");
  ASSERT_TRUE(orvex::testing::WaitUntil(
      [&] { return ReadWholeFile(config).find("\"a/b/c/d/e/f\"") != std::string::npos; }, 10s))
      << ReadWholeFile(config);
  engine.Stop();
  std::string text = ReadWholeFile(config);
  text.replace(text.find("\"a/b/c/d/e/f\""), 13, "\"a/.b\"");
  std::ofstream(config, std::ios::trunc) << text;
  engine.Restart();
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  EXPECT_TRUE(engine.WaitForLog("Transcriber 300 add: " + dotted, 10s)) << engine.Log();
  run = PythonClient::RunCommand(kClient, Socket(engine), {"list"});
  const auto listed = OutputLines(run.out, "TRANSCRIBER");
  ASSERT_EQ(listed.size(), 1u) << run.out << run.err;
  EXPECT_TRUE(listed[0].starts_with("TRANSCRIBER 303 desk ")) << listed[0];
}

// A status stream opens with one message per transcriber, also on an engine
// with more transcribers than the stream's queue holds: a client that reads
// gets them all, not an end for not reading.
TEST_F(SpeechServiceProcessTest, AStatusStreamOpensWithEveryTranscriberHoweverMany) {
  RunningEngine engine("", "", SpeechEnvironment());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::RunCommand(kClient, Socket(engine), {"statuses", "1001"});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_EQ(OutputLines(run.out, "OPENED"), std::vector<std::string>{"OPENED 1001 open"}) << run.out << run.err;
}

// A stream holds the session ids its request names for as long as it runs:
// both streams take up to 1024 (none follows every transcriber) and refuse
// more at once, as a party line's transcript stream refuses lines.
TEST_F(SpeechServiceProcessTest, AStreamNamingMoreTranscribersThanItMayFollowIsRefused) {
  RunningEngine engine("", "", SpeechEnvironment());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto stub = audio_worker::SpeechToTextService::NewStub(engine.Channel());
  const auto expected = [](int ids) {
    return "session_ids names " + std::to_string(ids) +
           " transcribers, over the limit of 1024; name none to follow every transcriber";
  };
  // Either stream, opened with ids session ids, ends with status.
  const auto opened = [&](auto request, auto reply, auto open, int ids) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 1s);
    for (int id = 1; id <= ids; ++id) request.add_session_ids(static_cast<std::uint32_t>(id));
    auto reader = ((*stub).*open)(&context, request);
    EXPECT_FALSE(reader->Read(&reply)) << ids;
    return reader->Finish();
  };
  for (const int ids : {0, 1024, 1025, 500000}) {
    const grpc::StatusCode code = ids > 1024 ? grpc::StatusCode::INVALID_ARGUMENT : grpc::StatusCode::DEADLINE_EXCEEDED;
    for (const grpc::Status& status :
         {opened(audio_worker::StreamTranscriptsRequest{}, audio_worker::TranscriptEvent{},
                 &audio_worker::SpeechToTextService::Stub::StreamTranscripts, ids),
          opened(audio_worker::StreamTranscriberStatusRequest{}, audio_worker::StreamTranscriberStatusResponse{},
                 &audio_worker::SpeechToTextService::Stub::StreamTranscriberStatus, ids)}) {
      EXPECT_EQ(status.error_code(), code) << ids << " ids: " << status.error_message();
      if (code == grpc::StatusCode::INVALID_ARGUMENT) {
        EXPECT_EQ(status.error_message(), expected(ids));
      }
    }
  }
  EXPECT_EQ(engine.Stop(), 0) << engine.Log();
}

// A transcriber removed while a status stream opens: the removal reaches the
// client after the stream's opening, which read it while it still was, so
// the client is left without it. Removed as the opening is sent, the removal
// used to overtake the opening's creation and leave a transcriber shown that
// the engine no longer has. Nearly as many as a core holds make the opening long.
TEST_F(SpeechServiceProcessTest, ATranscriberRemovedWhileAStatusStreamOpensIsNotLeftShown) {
  RunningEngine engine("", "", SpeechEnvironment());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::RunCommand(kClient, Socket(engine), {"removed_while_opening", "1020", "9"});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_EQ(OutputLines(run.out, "GHOST"), std::vector<std::string>{}) << run.out;
  EXPECT_EQ(OutputLines(run.out, "ROUNDS"), std::vector<std::string>{"ROUNDS 9"}) << run.out << run.err;
}

// GetTranscribers while another client adds and removes a transcriber: each
// answer's statuses are those of its transcribers, one for one in the same
// order, as a client pairs them.
TEST_F(SpeechServiceProcessTest, AListingPairsEveryTranscriberWithItsOwnStatus) {
  RunningEngine engine("", "", SpeechEnvironment());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::RunCommand(kClient, Socket(engine), {"listing", "300", "1500"});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_EQ(OutputLines(run.out, "LISTED"), std::vector<std::string>{"LISTED 1500 0"}) << run.out << run.err;
}

// sherpa-onnx ends the process it runs in on a valid ONNX file that is not
// the model it is told of (here the Silero detector sent as a transducer, and
// as a punctuation model): such an upload is refused with the library's end,
// and the engine serves on.
TEST_F(SpeechServiceProcessTest, AModelTheLibraryEndsItsProcessOnIsRefusedAndTheEngineServesOn) {
  if (!fs::exists(ORVEX_TEST_SILERO_MODEL)) GTEST_SKIP() << "no Silero model at " ORVEX_TEST_SILERO_MODEL;
  RunningEngine engine("", "", SpeechEnvironment());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  if (!engine.WaitForLog("sherpa-onnx: version ", 5s)) GTEST_SKIP() << "no sherpa-onnx beside the engine";
  TempFolder transducer, punctuation;
  for (const char* name : {"encoder.onnx", "decoder.onnx", "joiner.onnx"})
    fs::copy_file(ORVEX_TEST_SILERO_MODEL, transducer.path() / name);
  WriteWholeFile(transducer.file("tokens.txt"), "<blk> 0\na 1\n");
  fs::copy_file(ORVEX_TEST_SILERO_MODEL, punctuation.path() / "model.onnx");
  WriteWholeFile(punctuation.file("bpe.vocab"), "a\t0\n");
  const struct {
    const char* id;
    const char* kind;
    std::vector<std::string> files;
  } uploads[] = {
      {"not-a-transducer", "1",
       {transducer.file("encoder.onnx"), transducer.file("decoder.onnx"), transducer.file("joiner.onnx"),
        transducer.file("tokens.txt")}},
      {"not-punctuation", "4", {punctuation.file("model.onnx"), punctuation.file("bpe.vocab")}},
  };
  for (const auto& upload : uploads) {
    std::vector<std::string> args{"upload", upload.id, "1", upload.kind};
    args.insert(args.end(), upload.files.begin(), upload.files.end());
    const auto run = PythonClient::RunCommand(kClient, Socket(engine), args);
    EXPECT_EQ(run.code, 0) << upload.id << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find("UPLOAD 3 sherpa-onnx could not load the model in "), std::string::npos)
        << upload.id << "\n" << run.out << run.err;
  }
  EXPECT_TRUE(engine.WaitForLog("Speech models: sherpa-onnx ended while loading the model in ", 5s));
  auto run = PythonClient::RunCommand(kClient, Socket(engine), {"models"});
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(OutputLines(run.out, "STATE"), std::vector<std::string>{}) << run.out;
  EXPECT_TRUE(StagingEmpty(engine));
  // A detector installed beside files a transducer would have (its test
  // loads the detector only) is not loaded as a transcriber's model.
  run = PythonClient::RunCommand(kClient, Socket(engine),
                                 {"upload", "detector", "1", "3", transducer.file("encoder.onnx"),
                                  transducer.file("decoder.onnx"), transducer.file("joiner.onnx"),
                                  transducer.file("tokens.txt"), ORVEX_TEST_SILERO_MODEL});
  ASSERT_NE(run.out.find("UPLOAD 1 \n"), std::string::npos) << run.out << run.err << engine.Log();
  run = PythonClient::RunCommand(kClient, Socket(engine), {"failing_transcriber", "42", "detector", "SPEECH_ENGINE_SHERPA_ONNX"});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  const auto statuses = OutputLines(run.out, "STATUS");
  ASSERT_FALSE(statuses.empty()) << run.out;
  EXPECT_EQ(statuses.back(), "STATUS UPDATE ERROR model detector can't transcribe: it is a voice activity detection model")
      << run.out << engine.Log();
  run = PythonClient::RunCommand(kClient, Socket(engine), {"models"});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
}

TEST_F(SpeechServiceProcessTest, RefusedUploadsLeaveNothingAndTheEngineServesOn) {
  RunningEngine engine("", "", SpeechEnvironment({"ORVEX_SPEECH_UPLOAD_LIMIT_BYTES=1000"}));
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto run = PythonClient::RunCommand(kClient, Socket(engine), {"bad_uploads"});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_NE(run.out.find("HELD"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("CANCELLED"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("CROWDED"), std::string::npos) << run.out;
  EXPECT_TRUE(orvex::testing::WaitUntil([&] { return StagingEmpty(engine); }, 5s));
  EXPECT_FALSE(fs::exists(StoreRoot(engine) / "bad-model"));
  EXPECT_EQ(fs::file_size(StoreRoot(engine) / "limit-model" / "f.bin"), 1000u);
  EXPECT_EQ(ReadWholeFile((StoreRoot(engine) / "turns-model" / "a.bin").string()), "A1A2A3");
  EXPECT_EQ(ReadWholeFile((StoreRoot(engine) / "turns-model" / "b.bin").string()), "B1B2");
  const std::string extra = ReadWholeFile((StoreRoot(engine) / "extra-model" / "model.json").string());
  EXPECT_NE(extra.find("\"name\": \"b.bin\""), std::string::npos) << extra;
  EXPECT_NE(extra.find("\"size_bytes\": 4,"), std::string::npos) << extra;
}

// On a core without the whisper.cpp library a Whisper model cannot be loaded
// to test it: the upload is refused for that reason, not as a file that may
// be no Whisper model. Likewise with the Kestrune encoder asked for, which
// this platform lacks.
TEST_F(SpeechServiceProcessTest, AWhisperUploadToACoreWithoutTheLibraryNamesTheMissingLibrary) {
  struct Case {
    std::vector<std::string> launcher;
    std::string answer;
  };
  const std::vector<Case> cases{
      {{"/usr/bin/env", "ORVEX_WHISPER_LIBRARY=" + (files_.path() / "absent" / "libwhisper.so").string()},
       "UPLOAD 3 this core was built without Whisper"},
      {SpeechEnvironment({"KESTRUNE_ENCODER=" + files_.path().string()}),
       "UPLOAD 3 whisper.cpp could not load ggml-standin.bin: KESTRUNE_ENCODER is set, and the Kestrune encoder runs "
       "on macOS only"},
  };
  for (const Case& item : cases) {
    RunningEngine engine("", "", item.launcher);
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    const auto run =
        PythonClient::RunCommand(kClient, Socket(engine), {"upload", "whisper-here", "2", "1", WhisperFile().string()});
    EXPECT_NE(run.out.find(item.answer + "\n"), std::string::npos) << run.out << run.err << engine.Log();
    EXPECT_FALSE(fs::exists(StoreRoot(engine) / "whisper-here"));
  }
}

// An engine whose data folder is a 112 MiB tmpfs (in a mount namespace a
// holder keeps) takes an upload of 64 MiB only until less than 64 MiB would be
// left: it answers FAIL with the reason, keeps nothing of it, and serves on.
TEST_F(SpeechServiceProcessTest, AnUploadStopsBeforeItFillsTheDataVolume) {
  if (const auto missing = orvex::testing::TmpfsDataFolder::Unavailable(); !missing.empty()) GTEST_SKIP() << missing;
  orvex::testing::TmpfsDataFolder volume;
  std::string data;
  RunningEngine engine("", "", {}, 0, [&](const TempFolder& folder) {
    data = folder.path().string();
    EXPECT_TRUE(volume.Mount(data, "112m")) << volume.HolderError();
    return volume.Launcher(SpeechEnvironment());
  });
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const fs::path big = files_.path() / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string block(1 << 20, 'b');
    for (int i = 0; i < 64; ++i) out << block;
  }
  const std::string address = "127.0.0.1:" + std::to_string(engine.port());
  const auto run = PythonClient::RunCommand(kClient, address, {"upload", "big-model", "2", "1", big.string()});
  EXPECT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_NE(run.out.find("UPLOAD 2 not enough disk space: stopped with "), std::string::npos) << run.out;
  const std::string models_folder = data + "/speech-models";
  EXPECT_TRUE(orvex::testing::WaitUntil(
      [&] { return volume.Run("test -z \"$(ls -A " + models_folder + "/.staging 2>/dev/null)\"") == 0; }, 5s));
  EXPECT_NE(volume.Run("test -e " + models_folder + "/big-model"), 0);
  const auto models = PythonClient::RunCommand(kClient, address, {"models"});
  EXPECT_EQ(models.code, 0) << models.out << models.err;
}

// Three spoken phrases at 48 kHz between known silences: the file and where
// each phrase starts, in samples.
struct Speech {
  fs::path wav;
  std::vector<std::int64_t> starts;
  std::vector<std::int64_t> ends;
};

std::optional<Speech> MakeSpeech(const fs::path& folder) {
  // Each begins with a voiced sound, which a detector hears from its onset.
  const std::vector<std::string> phrases = {"all right now", "one two three", "alpha bravo charlie"};
  // The first silence outlasts the calibration of the receiver's media-clock
  // offset (about 11 s), which holds the audio back meanwhile.
  const std::vector<double> silences = {14.0, 2.0, 2.5, 1.5};
  Speech speech;
  speech.wav = folder / "speech.wav";
  std::string parts;
  std::int64_t at = 0;
  for (std::size_t i = 0; i <= phrases.size(); ++i) {
    const std::string silence = (folder / ("s" + std::to_string(i) + ".wav")).string();
    if (RunShellCommand("sox -n -r 48000 -c 1 -b 16 " + ShellQuoted(silence) + " trim 0 " +
                        std::to_string(silences[i]))
            .code != 0)
      return std::nullopt;
    parts += " " + ShellQuoted(silence);
    at += static_cast<std::int64_t>(silences[i] * 48000);
    if (i == phrases.size()) break;
    const std::string spoken = (folder / ("p" + std::to_string(i) + ".wav")).string();
    const std::string trimmed = (folder / ("t" + std::to_string(i) + ".wav")).string();
    if (RunShellCommand("espeak-ng -v en -s 150 -w " + ShellQuoted(spoken) + " " + ShellQuoted(phrases[i])).code != 0 ||
        RunShellCommand("sox " + ShellQuoted(spoken) + " -r 48000 -c 1 -b 16 " + ShellQuoted(trimmed) +
                        " silence 1 0.005 1% reverse silence 1 0.005 1% reverse")
                .code != 0)
      return std::nullopt;
    const auto samples = RunShellCommand("soxi -s " + ShellQuoted(trimmed));
    speech.starts.push_back(at);
    at += std::stoll(samples.out);
    speech.ends.push_back(at);
    parts += " " + ShellQuoted(trimmed);
  }
  if (RunShellCommand("sox" + parts + " " + ShellQuoted(speech.wav.string())).code != 0) return std::nullopt;
  return speech;
}

struct SegmentLine {
  bool final_segment;
  std::int64_t start_ns, end_ns;
};

std::vector<SegmentLine> Finals(const std::string& out) {
  std::vector<SegmentLine> finals;
  for (const auto& line : OutputLines(out, "SEGMENT 1 ")) {
    std::istringstream in(line.substr(10));
    SegmentLine segment{true, 0, 0};
    in >> segment.start_ns >> segment.end_ns;
    finals.push_back(segment);
  }
  return finals;
}

// A transcriber of a channel that GStreamer feeds with espeak-ng phrases:
// Silero finds each phrase, the stand-in Whisper names it, the keyword is
// heard, the subtitle files read in ffmpeg, and a later subscriber gets the
// transcript of the last minute first.
TEST_F(SpeechServiceProcessTest, TranscribesAChannelFedByGStreamer) {
  if (!fs::exists(ORVEX_TEST_SILERO_MODEL)) GTEST_SKIP() << "no Silero model at " ORVEX_TEST_SILERO_MODEL;
  const auto speech = MakeSpeech(files_.path());
  ASSERT_TRUE(speech.has_value()) << "espeak-ng and sox made no speech";
  RunningEngine engine("", "", SpeechEnvironment({"STANDIN_WHISPER_TEXT=stand by for cue one"}));
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  auto run = PythonClient::RunCommand(kClient, Socket(engine), {"upload", "silero-vad", "1", "3", SileroFile().string()});
  ASSERT_NE(run.out.find("UPLOAD 1 \n"), std::string::npos) << run.out << engine.Log();
  run = PythonClient::RunCommand(kClient, Socket(engine), {"upload", "whisper-standin", "2", "1", WhisperFile().string()});
  ASSERT_NE(run.out.find("UPLOAD 1 \n"), std::string::npos) << run.out << engine.Log();

  run = PythonClient::RunCommand(kClient, Socket(engine),
                                 {"transcribe", "31", "whisper-standin",
                                  std::to_string(orvex::testing::FreePort(SOCK_DGRAM)), speech->wav.string(), "cue one"});
  ASSERT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  const auto finals = Finals(run.out);
  ASSERT_EQ(finals.size(), 3u) << run.out << engine.Log();
  // Spacing as spoken, within a 10 ms frame plus the 200 ms padding: each
  // segment lies inside its phrase, padded, placed by where the first one ends.
  constexpr std::int64_t kSlackNs = 210'000'000;
  const auto at_ns = [&](std::int64_t sample) {
    return finals[0].end_ns + (sample - speech->ends[0]) * 1'000'000'000 / 48000;
  };
  for (std::size_t i = 0; i < finals.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(finals[i].end_ns), static_cast<double>(at_ns(speech->ends[i])), kSlackNs)
        << "phrase " << i << "\n" << run.out;
    // Starts move with the detector's onset (its shortest speech, 250 ms, and
    // the padding): they are held to that much more.
    EXPECT_NEAR(static_cast<double>(finals[i].start_ns), static_cast<double>(at_ns(speech->starts[i])),
                kSlackNs + 400'000'000)
        << "phrase " << i;
    EXPECT_LT(finals[i].start_ns, finals[i].end_ns);
  }
  EXPECT_NE(run.out.find("SEGMENT 1 " + std::to_string(finals[0].start_ns) + " " + std::to_string(finals[0].end_ns) +
                         " stand by for cue one"),
            std::string::npos);
  EXPECT_FALSE(OutputLines(run.out, "HIT cue one").empty()) << run.out;

  // A later subscriber with a minute of backlog hears the same segments first.
  const auto later = PythonClient::RunCommand(kClient, Socket(engine), {"backlog", "60"});
  const auto again = Finals(later.out);
  ASSERT_EQ(again.size(), 3u) << later.out;
  for (std::size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].start_ns, finals[i].start_ns);
  EXPECT_EQ(later.out.rfind("SEGMENT 1 ", 0), 0u) << later.out;

  run = PythonClient::RunCommand(kClient, Socket(engine), {"stop", "31"});
  EXPECT_NE(run.out.find("STOP [1]"), std::string::npos) << run.out;
  for (const std::string extension : {".srt", ".vtt"}) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(engine.data().path() / "transcripts"))
      if (entry.path().extension() == extension) found.push_back(entry.path());
    ASSERT_EQ(found.size(), 1u) << extension;
    const auto probe = RunShellCommand("ffprobe -v error -show_entries packet=pts_time -of csv=p=0 " +
                                       ShellQuoted(found[0].string()));
    EXPECT_EQ(probe.code, 0) << probe.err;
    EXPECT_EQ(OutputLines(probe.out, "").size(), 3u) << extension << ": " << probe.out << ReadWholeFile(found[0].string());
  }
}

// A recognizer whose text is not UTF-8 (a token that ends inside a
// character): the segment reaches a subscriber, and a later one's backlog,
// with U+FFFD for those bytes, instead of failing both streams.
TEST_F(SpeechServiceProcessTest, ATextThatIsNotUtf8ReachesEverySubscriber) {
  RunningEngine engine("", "", SpeechEnvironment({"STANDIN_WHISPER_TEXT=caf\xC3 ok \xE4\xB8"}));
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  auto run = PythonClient::RunCommand(kClient, Socket(engine), {"upload", "whisper-standin", "2", "1", WhisperFile().string()});
  ASSERT_NE(run.out.find("UPLOAD 1 \n"), std::string::npos) << run.out << engine.Log();
  run = PythonClient::RunCommand(kClient, Socket(engine), {"tone_transcript", "31", "whisper-standin"});
  ASSERT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_EQ(OutputLines(run.out, "LIVE"), std::vector<std::string>{"LIVE \"caf\\ufffd ok \\ufffd\\ufffd\" []"}) << run.out;
  EXPECT_EQ(OutputLines(run.out, "BACKLOG"), std::vector<std::string>{"BACKLOG \"caf\\ufffd ok \\ufffd\\ufffd\" []"})
      << run.out;
}

// Fixed 1 s chunks, each opened 200 ms early: the second segment starts
// 800 ms after the first and the third 1800 ms after it. The capture's first
// chunk is short (the resampler's delay); read as a break in the audio, it
// ended the first segment after 10 ms and moved the others.
TEST_F(SpeechServiceProcessTest, TheFirstSegmentIsNotCutByTheResamplersDelay) {
  RunningEngine engine("", "", SpeechEnvironment({"STANDIN_WHISPER_TEXT=hello there"}));
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  auto run = PythonClient::RunCommand(kClient, Socket(engine), {"upload", "whisper-standin", "2", "1", WhisperFile().string()});
  ASSERT_NE(run.out.find("UPLOAD 1 \n"), std::string::npos) << run.out << engine.Log();
  run = PythonClient::RunCommand(kClient, Socket(engine), {"tone_segments", "33", "whisper-standin"});
  ASSERT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  int second = 0;
  int third = 0;
  ASSERT_EQ(std::sscanf(run.out.c_str(), "STARTS %d %d", &second, &third), 2) << run.out;
  // Unix milliseconds are rounded down from each index's own time.
  EXPECT_NEAR(second, 800, 1) << run.out;
  EXPECT_NEAR(third, 1800, 1) << run.out;
}

// A source that goes away while it is heard: the transcriber waits for it,
// and the segment under way arrives then, not when the source comes back or
// the transcriber stops. The segment a source's end or a stop finishes is
// among the transcriber's counted segments.
TEST_F(SpeechServiceProcessTest, ASegmentEndsWhenItsSourceGoesAway) {
  RunningEngine engine("", "", SpeechEnvironment({"STANDIN_WHISPER_TEXT=hello there"}));
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  auto run = PythonClient::RunCommand(kClient, Socket(engine), {"upload", "whisper-standin", "2", "1", WhisperFile().string()});
  ASSERT_NE(run.out.find("UPLOAD 1 \n"), std::string::npos) << run.out << engine.Log();
  run = PythonClient::RunCommand(kClient, Socket(engine), {"source_gone", "32", "whisper-standin"});
  ASSERT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_EQ(run.out,
            "REMOVED\nWAITING\nFINAL \"hello there\"\nSEGMENTS 1\n"
            "STOP [1]\nFINAL \"hello there\"\nSEGMENTS 2\n");
}

// A transcriber of 10 ms chunks with 20 keywords of its text makes 2100
// events a second: a later subscriber's backlog is its newest 2000, not the
// whole five minutes (630,000, each subscriber handed a copy).
TEST_F(SpeechServiceProcessTest, ABacklogHoldsTheNewestEventsOfEachTranscriber) {
  RunningEngine engine("", "", SpeechEnvironment({"STANDIN_WHISPER_TEXT=hello there"}));
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  auto run = PythonClient::RunCommand(kClient, Socket(engine), {"upload", "whisper-standin", "2", "1", WhisperFile().string()});
  ASSERT_NE(run.out.find("UPLOAD 1 \n"), std::string::npos) << run.out << engine.Log();
  run = PythonClient::RunCommand(kClient, Socket(engine), {"fast_backlog", "34", "whisper-standin", "hello", "4000"});
  ASSERT_EQ(run.code, 0) << run.out << run.err << engine.Log();
  EXPECT_EQ(run.out, "STOP [1]\nBACKLOG 2000\n");
}

// Downloads of a custom model from HTTP and HTTPS servers: the files as
// served, the failures' texts with nothing left, an untrusted server refused.
TEST_F(SpeechServiceProcessTest, DownloadsFromHttpAndHttps) {
  ModelServer plain;
  ModelServer secure(true);
  ModelServer untrusted(true);
  const std::string bytes(150000, 'w');
  for (const ModelServer* server : {&plain, &secure, &untrusted}) {
    std::ofstream(server->folder() / "ggml.bin", std::ios::binary) << "lmgg" << bytes;
  }
  RunningEngine engine("", "", SpeechEnvironment({"SSL_CERT_FILE=" + secure.certificate()}));
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const auto request = [](const std::string& id, const std::string& url) {
    return "{\"custom\": {\"model_id\": \"" + id +
           "\", \"engine\": \"SPEECH_ENGINE_WHISPER\", \"files\": [{\"name\": \"ggml.bin\", \"url\": \"" + url +
           "\", \"size_bytes\": 150004}]}}";
  };
  const struct {
    std::string id;
    std::string url;
    std::string last;
  } cases[] = {
      {"from-http", plain.Url("files", "ggml.bin"), "PROGRESS 5 - 150004 150004 "},
      {"from-https", secure.Url("files", "ggml.bin"), "PROGRESS 5 - 150004 150004 "},
      {"missing", plain.Url("missing", "ggml.bin"), "PROGRESS 6 - 0 150004 ggml.bin: download failed: HTTP 404"},
      {"short", plain.Url("short", "ggml.bin"), "PROGRESS 6 - 0 150004 ggml.bin: download failed: Read"},
      // A redirect whose own body would run on for as long as its server sends.
      {"heavy-redirect", plain.Url("heavy", "ggml.bin"),
       "PROGRESS 6 - 0 150004 ggml.bin: download failed: a redirect's body passed 1048576 bytes"},
      // A file asked for over TLS is never fetched in the clear: someone on the
      // network could change it on its way.
      {"https-to-http", secure.Url("to", "ggml.bin") + "?at=" + plain.Url("files", "ggml.bin"),
       "PROGRESS 6 - 0 150004 ggml.bin: download failed: a redirect from https to " + plain.Url("files", "ggml.bin") +
           " is not followed: the file would come unprotected"},
      {"https-to-http-with-password",
       secure.Url("to", "ggml.bin") + "?at=http://user:secret@127.0.0.1:" + std::to_string(plain.port()) +
           "/files/ggml.bin",
       "PROGRESS 6 - 0 150004 ggml.bin: download failed: a redirect from https to http://...@127.0.0.1:" +
           std::to_string(plain.port()) + "/files/ggml.bin is not followed: the file would come unprotected"},
      {"https-to-https", secure.Url("to", "ggml.bin") + "?at=" + secure.Url("files", "ggml.bin"),
       "PROGRESS 5 - 150004 150004 "},
      // Locations read as the relative references they are, against the
      // address that answered; a fragment names a part and is never sent.
      {"dot-segments", plain.Url("up", "ggml.bin"), "PROGRESS 5 - 150004 150004 "},
      {"query-alone", plain.Url("again", "ggml.bin"), "PROGRESS 5 - 150004 150004 "},
      {"fragment", plain.Url("marked", "ggml.bin"), "PROGRESS 5 - 150004 150004 "},
      {"asked-fragment", plain.Url("files", "ggml.bin") + "#part", "PROGRESS 5 - 150004 150004 "},
      {"untrusted", untrusted.Url("files", "ggml.bin"),
       "PROGRESS 6 - 0 150004 ggml.bin: download failed: SSLServerVerification"},
      {"not-tls", "https" + plain.Url("files", "ggml.bin").substr(4),
       "PROGRESS 6 - 0 150004 ggml.bin: download failed: SSLConnection (TLS error "},
      {"port-too-long", "http://127.0.0.1:99999999999/ggml.bin",
       "PROGRESS 6 - 0 150004 ggml.bin: download failed: http://127.0.0.1:99999999999 is not a server address"},
      // A port past 16 bits is no port: taken by its low bits it would reach
      // this server, one the URL never named.
      {"port-past-65535", "http://127.0.0.1:" + std::to_string(plain.port() + 65536) + "/files/ggml.bin",
       "PROGRESS 6 - 0 150004 ggml.bin: download failed: http://127.0.0.1:" + std::to_string(plain.port() + 65536) +
           " is not a server address"},
      // The client never sends a user name and password; the text names the
      // server without them.
      {"user-and-password", "http://user:secret@127.0.0.1:" + std::to_string(plain.port()) + "/files/ggml.bin",
       "PROGRESS 6 - 0 150004 ggml.bin: download failed: http://...@127.0.0.1:" + std::to_string(plain.port()) +
           " is not a server address"},
      {"other-scheme-with-password", "ftp://user:secret@127.0.0.1/ggml.bin",
       "PROGRESS 6 - 0 150004 ggml.bin: only http and https URLs can be downloaded: ftp://...@127.0.0.1/ggml.bin"},
      {"no-port-after-colon", "http://127.0.0.1:/files/ggml.bin",
       "PROGRESS 6 - 0 150004 ggml.bin: download failed: http://127.0.0.1: is not a server address"},
      // A server part longer than any host name, in a URL a model record holds.
      {"server-too-long", "http://" + std::string(300, 'a') + "/ggml.bin",
       "PROGRESS 6 - 0 150004 ggml.bin: download failed: the server address is 307 characters long"},
  };
  for (const auto& c : cases) {
    const auto run = PythonClient::RunCommand(kClient, Socket(engine), {"download", request(c.id, c.url)});
    const auto progress = OutputLines(run.out, "PROGRESS");
    ASSERT_FALSE(progress.empty()) << run.out << run.err;
    EXPECT_EQ(progress.front().rfind("PROGRESS 1 ", 0), 0u) << run.out;
    if (c.last.ends_with("(TLS error ")) {
      // The TLS library's number for its reason follows, then ")".
      const std::string& last = progress.back();
      EXPECT_TRUE(last.starts_with(c.last) && last.ends_with(")") && last.size() > c.last.size() + 1 &&
                  std::all_of(last.begin() + static_cast<std::ptrdiff_t>(c.last.size()), last.end() - 1,
                              [](char ch) { return ch >= '0' && ch <= '9'; }))
          << last;
    } else {
      EXPECT_EQ(progress.back(), c.last) << run.out;
    }
    const bool done = c.last.rfind("PROGRESS 5", 0) == 0;
    EXPECT_EQ(fs::exists(StoreRoot(engine) / c.id), done) << c.id;
    if (done) {
      EXPECT_EQ(ReadWholeFile((StoreRoot(engine) / c.id / "ggml.bin").string()), "lmgg" + bytes);
    }
    EXPECT_TRUE(StagingEmpty(engine)) << c.id;
  }
  const std::string held(400000, 'h');
  std::ofstream(plain.folder() / "held.bin", std::ios::binary) << held;
  const auto cancelled = PythonClient::RunCommand(
      kClient, Socket(engine),
      {"cancel",
       "{\"custom\": {\"model_id\": \"held\", \"files\": [{\"name\": \"held.bin\", \"url\": \"" +
           plain.Url("hold", "held.bin") + "\"}]}}",
       plain.Url("release", "")});
  EXPECT_EQ(OutputLines(cancelled.out, "CANCEL"), (std::vector<std::string>{"CANCEL 1", "CANCEL 3"})) << cancelled.out << cancelled.err;
  const auto cancel_progress = OutputLines(cancelled.out, "PROGRESS");
  ASSERT_FALSE(cancel_progress.empty());
  EXPECT_EQ(cancel_progress.back(), "PROGRESS 7 - 0 0 ");
  EXPECT_FALSE(fs::exists(StoreRoot(engine) / "held"));
  EXPECT_TRUE(StagingEmpty(engine));
  // As many downloads at once as the engine runs, held by a server of their
  // own: one more is refused, and taken once they have ended.
  {
    ModelServer slow;
    std::ofstream(slow.folder() / "c.bin", std::ios::binary) << held;
    const auto run = PythonClient::RunCommand(
        kClient, Socket(engine),
        {"crowd", slow.Url("hold", "c.bin"), "8", slow.Url("release", ""),
         request("after-crowd", plain.Url("files", "ggml.bin"))});
    EXPECT_EQ(OutputLines(run.out, "ENDED"), std::vector<std::string>(8, "ENDED 7")) << run.out << run.err;
    const auto progress = OutputLines(run.out, "PROGRESS");
    ASSERT_FALSE(progress.empty()) << run.out << run.err;
    EXPECT_EQ(progress.front(),
              "PROGRESS 6 - 0 0 8 speech model transfers are running; try again when one has ended");
    EXPECT_EQ(progress.back(), "PROGRESS 5 - 150004 150004 ") << run.out;
    EXPECT_TRUE(StagingEmpty(engine));
  }
  const auto refused = PythonClient::RunCommand(kClient, Socket(engine), {"download", "{}"});
  EXPECT_EQ(OutputLines(refused.out, "PROGRESS"), (std::vector<std::string>{"PROGRESS 6 - 0 0 say which model to download"}));
  const auto unknown = PythonClient::RunCommand(kClient, Socket(engine), {"download", "{\"catalog_model_id\": \"nope\"}"});
  EXPECT_EQ(OutputLines(unknown.out, "PROGRESS"),
            (std::vector<std::string>{"PROGRESS 6 - 0 0 no catalog model called nope"}));
  const auto mesh = PythonClient::RunCommand(kClient, Socket(engine),
                                             {"download", "{\"mesh\": {\"core_id\": 2, \"model_id\": \"m\"}}"});
  // A core alone has no core 2 to copy from: its mesh either has only itself
  // or (its Raft port taken) isn't running.
  const auto mesh_progress = OutputLines(mesh.out, "PROGRESS");
  ASSERT_EQ(mesh_progress.size(), 1u) << mesh.out << mesh.err;
  EXPECT_TRUE(mesh_progress[0] == "PROGRESS 6 - 0 0 core 2 isn't in this mesh" ||
              mesh_progress[0] == "PROGRESS 6 - 0 0 this core isn't part of a running mesh")
      << mesh_progress[0];
  // Listed sizes at the edges of their range: the largest, two that overflow
  // their sum, and a negative one beside a huge one. Each still needs more
  // than any volume holds, so each is refused before a byte is fetched.
  const auto sized = [&](const std::vector<std::string>& sizes) {
    std::string files;
    for (std::size_t i = 0; i < sizes.size(); ++i)
      files += std::string(i ? ", " : "") + "{\"name\": \"f" + std::to_string(i) + ".bin\", \"url\": \"" +
               plain.Url("files", "ggml.bin") + "\", \"size_bytes\": " + sizes[i] + "}";
    return "{\"custom\": {\"model_id\": \"sized\", \"files\": [" + files + "]}}";
  };
  const struct {
    std::vector<std::string> sizes;
    std::string last;
  } too_large[] = {
      {{"9223372036854775807"}, "PROGRESS 6 - 0 9223372036854775807 not enough disk space: 8796093022207 MiB needed, "},
      {{"9223372036854775807", "9223372036854775807"},
       "PROGRESS 6 - 0 9223372036854775807 not enough disk space: 8796093022207 MiB needed, "},
      {{"1125899906842624", "-1125899906842624"},
       "PROGRESS 6 - 0 1125899906842624 not enough disk space: 1073741824 MiB needed, "},
  };
  for (const auto& c : too_large) {
    const auto run = PythonClient::RunCommand(kClient, Socket(engine), {"download", sized(c.sizes)});
    const auto progress = OutputLines(run.out, "PROGRESS");
    ASSERT_FALSE(progress.empty()) << run.out << run.err;
    EXPECT_EQ(progress.back().rfind(c.last, 0), 0u) << progress.back();
    EXPECT_FALSE(fs::exists(StoreRoot(engine) / "sized"));
    EXPECT_TRUE(StagingEmpty(engine));
  }
  // A download whose server falls silent after its first bytes does not hold
  // the engine's stop for the read's minute of time-out.
  ModelServer silent;
  std::ofstream(silent.folder() / "s.bin", std::ios::binary) << held;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 60s);
  audio_worker::DownloadSpeechModelRequest silent_request;
  silent_request.mutable_custom()->set_model_id("silent");
  auto* silent_file = silent_request.mutable_custom()->add_files();
  silent_file->set_name("s.bin");
  silent_file->set_url(silent.Url("hold", "s.bin"));
  const auto stub = audio_worker::SpeechToTextService::NewStub(engine.Channel());
  const auto reader = stub->DownloadSpeechModel(&context, silent_request);
  audio_worker::SpeechModelTransferProgress silent_progress;
  while (reader->Read(&silent_progress) &&
         silent_progress.phase() != audio_worker::SPEECH_MODEL_TRANSFER_PHASE_TRANSFERRING) {
  }
  ASSERT_EQ(silent_progress.phase(), audio_worker::SPEECH_MODEL_TRANSFER_PHASE_TRANSFERRING) << silent_progress.error();
  EXPECT_EQ(engine.Stop(), 0) << engine.Log();
  context.TryCancel();
  reader->Finish();
}

// The catalog's Silero model from its published address, which a hosts file in
// a network namespace of its own points at the tests' server: bytes of the
// right length but not the published ones fail the digest check.
TEST_F(SpeechServiceProcessTest, ACatalogDownloadChecksThePublishedDigest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
  const std::string name = "orvex-stt-" + std::to_string(::getpid());
  if (RunShellCommand("ip netns add " + name + " && ip -n " + name + " link set lo up").code != 0)
    GTEST_SKIP() << "could not make a network namespace";
  const fs::path etc = fs::path("/etc/netns") / name;
  fs::create_directories(etc);
  std::ofstream(etc / "hosts") << "127.0.0.1 localhost raw.githubusercontent.com\n";
  {
    ModelServer server(true, 443, name);
    ASSERT_EQ(server.port(), 443);
    const fs::path file = server.folder() / "snakers4/silero-vad/v5.1.2/src/silero_vad/data/silero_vad.onnx";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(2327524, 's');
    RunningEngine engine("", "",
                         {"/usr/sbin/ip", "netns", "exec", name, "/usr/bin/env", "SSL_CERT_FILE=" + server.certificate()});
    ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
    const auto run = PythonClient::RunCommand(kClient, Socket(engine), {"download", "{\"catalog_model_id\": \"silero-vad\"}"});
    const auto progress = OutputLines(run.out, "PROGRESS");
    ASSERT_FALSE(progress.empty()) << run.out << run.err;
    EXPECT_EQ(progress.back(), "PROGRESS 6 - 0 2327524 silero_vad.onnx does not match its SHA-256; it was corrupted or changed")
        << run.out;
    EXPECT_FALSE(fs::exists(StoreRoot(engine) / "silero-vad"));
    EXPECT_TRUE(StagingEmpty(engine));
  }
  fs::remove_all(etc);
  RunShellCommand("ip netns delete " + name);
}

// The peer methods need the peer permission: a viewer's key is refused, and
// the local socket (no credentials) is served a file in order.
TEST_F(SpeechServiceProcessTest, PeerMethodsRefuseAViewerAndServeWholeFiles) {
  TempFolder tls;
  ASSERT_EQ(RunShellCommand("cd " + ShellQuoted(tls.path().string()) +
                                " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout core.key -out core.crt "
                                "2>&1")
                .code,
            0);
  RunningEngine engine("\n[grpc_auth]\nmode = required\n[certificates]\ncertificate_file = " + tls.file("core.crt") +
                           "\nprivate_key_file = " + tls.file("core.key") + "\n",
                       "", SpeechEnvironment());
  ASSERT_TRUE(engine.WaitAudioStarted()) << engine.Log();
  const fs::path whisper = WhisperFile();
  auto run = PythonClient::RunCommand(kClient, Socket(engine), {"upload", "whisper-standin", "2", "1", whisper.string()});
  ASSERT_NE(run.out.find("UPLOAD 1 \n"), std::string::npos) << run.out << engine.Log();

  const std::string viewer = orvex::testing::CreateApiKey(engine.Channel(), audio_worker::AUTH_ROLE_VIEWER);
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = ReadWholeFile(tls.file("core.crt"));
  const auto tcp = grpc::CreateChannel("localhost:" + std::to_string(engine.port()), grpc::SslCredentials(options));
  audio_worker::FetchSpeechModelFileRequest request;
  request.set_model_id("whisper-standin");
  request.set_file_name("ggml-standin.bin");
  {
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context, 20s);
    context.AddMetadata("authorization", "Bearer " + viewer);
    auto reader = audio_worker::SpeechToTextService::NewStub(tcp)->FetchSpeechModelFile(&context, request);
    audio_worker::FetchSpeechModelFileResponse response;
    EXPECT_FALSE(reader->Read(&response));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::PERMISSION_DENIED);
  }
  const auto stub = audio_worker::SpeechToTextService::NewStub(engine.Channel());
  const struct {
    std::string name;
    std::int64_t offset;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {{"ggml-standin.bin", 0, grpc::StatusCode::OK, ""},
               {"ggml-standin.bin", 20004, grpc::StatusCode::OK, ""},
               {"ggml-standin.bin", 20005, grpc::StatusCode::OUT_OF_RANGE, "offset past the end of the file"},
               {"../whisper-standin/ggml-standin.bin", 0, grpc::StatusCode::NOT_FOUND, "no such model file"},
               {"model.json", 0, grpc::StatusCode::NOT_FOUND, "no such model file"}};
  for (const auto& c : cases) {
    request.set_file_name(c.name);
    request.set_offset(c.offset);
    grpc::ClientContext context;
    orvex::testing::CallDeadline(context, 20s);
    auto reader = stub->FetchSpeechModelFile(&context, request);
    audio_worker::FetchSpeechModelFileResponse response;
    std::string received;
    int messages = 0;
    while (reader->Read(&response)) {
      if (messages == 0) {
        EXPECT_EQ(response.total_size(), 20004);
        EXPECT_EQ(response.sha256(), Sha256sum(whisper));
      }
      received += response.data();
      ++messages;
    }
    const grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), c.code) << c.name << " " << c.offset;
    EXPECT_EQ(status.error_message(), c.message);
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_EQ(received, ReadWholeFile(whisper.string()).substr(static_cast<std::size_t>(c.offset)));
      EXPECT_EQ(messages, 1);
    }
  }
  grpc::ClientContext context;
  orvex::testing::CallDeadline(context, 20s);
  audio_worker::DescribeSpeechModelRequest describe;
  describe.set_model_id("absent");
  audio_worker::SpeechModel model;
  const auto status = stub->DescribeSpeechModel(&context, describe, &model);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "no model called absent");
}

}  // namespace speech_service_process_test
