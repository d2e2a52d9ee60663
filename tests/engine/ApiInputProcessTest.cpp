// Bad input over the API of the engine program, sent by an independent gRPC
// client (Python, the schema's descriptors): every Add, Set, Update and Join
// method of the audio and access-control services refuses faulty items with a
// reason in the log
// and keeps nothing; texts have limits; unknown enum values, NaN and
// impossible tones are refused, a negative number is refused as it was sent,
// a clamped gain is reported as it applies, and a route's level keeps its
// fraction of a dB (mixed, listed and stored so);
// recordings and players stay in their folders. The stored document is read
// back after a restart where it matters.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ChildProcess.h"
#include "support/FreePort.h"
#include "support/RunningEngine.h"
#include "support/TempFolder.h"

#ifndef ORVEX_API_INPUT_CASES
#error "the Python cases of this suite"
#endif

namespace api_input_process_test {

using orvex::testing::ChildProcess;
using orvex::testing::FreePortBlock;
using orvex::testing::RunningEngine;
using orvex::testing::ReadWholeFile;
using orvex::testing::TempFolder;
using orvex::testing::WriteWholeFile;
using namespace std::chrono_literals;

class ApiInputProcessTest : public ::testing::Test {
 protected:
  // extra_ini goes into [system_config] beside the log file.
  void Start(const std::string& extra_ini = "") {
    engine_ = std::make_unique<RunningEngine>("log_file = " + logs_.file("engine.log") + "\n" + extra_ini);
    ASSERT_TRUE(engine_->WaitAudioStarted()) << engine_->Log();
    ASSERT_TRUE(engine_->WaitForLog("AudioRecordingManager enabled successfully", 20s)) << engine_->Log();
    engine_->Channel();
  }
  void Restart() {
    engine_->Restart();
    ASSERT_TRUE(engine_->WaitAudioStarted()) << engine_->Log();
    ASSERT_TRUE(engine_->WaitForLog("AudioRecordingManager enabled successfully", 20s)) << engine_->Log();
    engine_->Channel();
  }
  // Runs one case of the Python client; its report is the failure message.
  void Case(const std::string& name, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{ORVEX_API_INPUT_CASES, name, engine_->data().file("grpc.sock"),
                                  logs_.file("engine.log"), engine_->data().path().string(),
                                  std::to_string(stream_port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    ChildProcess client("/usr/bin/python3", args);
    const auto code = client.Wait(240s);
    EXPECT_TRUE(code && *code == 0) << client.out() << client.err();
  }

  TempFolder logs_;
  // The cases' streams take this port and the four after it.
  int stream_port_ = FreePortBlock(5);
  std::unique_ptr<RunningEngine> engine_;
};

TEST_F(ApiInputProcessTest, EveryAddSetAndJoinMethodRefusesFaultyItemsWithAReasonAndKeepsNothing) {
  Start();
  Case("table");
}

// A call answering each item with a record or a text of its own: a request of
// a million ids was answered with tens of MB that no client receives.
TEST_F(ApiInputProcessTest, ACallNamingMoreItemsThanOneAnswerHoldsIsRefusedWhole) {
  Start();
  Case("items");
}

// Party lines whose texts and settings use every limit: past a few hundred
// GetPartyLines and the full configuration outgrew what a client reads.
TEST_F(ApiInputProcessTest, PartyLinesTakeNoMoreThanTheirListingHolds) {
  Start();
  Case("party_line_room");
}

TEST_F(ApiInputProcessTest, TextsOverTheirLimitAreRefusedAndControlCharactersAreEscapedInTheLog) {
  Start();
  Case("texts");
}

TEST_F(ApiInputProcessTest, AutomationRefusesAKillWithoutAScopeAndARunByHandAnswersHowItsActionsWent) {
  Start();
  Case("automation");
}

TEST_F(ApiInputProcessTest, UnknownValuesNaNAndImpossibleTonesAreRefusedAndAClampedGainIsReportedAsItApplies) {
  Start();
  Case("values");
  Restart();
  Case("values_stored");
}

// A negative number in a signed field is refused with the number sent, not
// the one an unsigned field of the engine's records would make of it.
TEST_F(ApiInputProcessTest, ANegativeValueIsRefusedNamingTheValueSent) {
  Start();
  Case("negatives");
  // The stored document brings the same values: a copy of the stored panel
  // 604 with the panel id -7 is refused as the API refuses it, and the rest
  // (the recording of maximum duration -7 the API took among it) is read.
  engine_->Stop();
  const std::string stored = engine_->data().file("default.config.json");
  nlohmann::json document = nlohmann::json::parse(ReadWholeFile(stored));
  ASSERT_TRUE(document.contains("panels") && document["panels"].is_array()) << document.dump();
  nlohmann::json copy;
  for (const auto& panel : document["panels"])
    if (panel.value("panel_id", std::int64_t{0}) == 604) copy = panel;
  ASSERT_TRUE(copy.is_object()) << document["panels"].dump();
  copy["panel_id"] = -7;
  document["panels"].push_back(copy);
  WriteWholeFile(stored, document.dump());
  Restart();
  Case("negatives_stored");
}

// A refused route or label names the channel index or core_id the caller
// sent, never another number that could be a channel's or a core's.
TEST_F(ApiInputProcessTest, ARefusalNamesTheIndexOrCoreSent) {
  Start();
  Case("named");
}

TEST_F(ApiInputProcessTest, RecordingsAndPlayersStayInTheirFolders) {
  TempFolder allowed;
  Start("allowed_recording_folders = " + allowed.file("permitted") + "\n");
  std::filesystem::create_directories(allowed.file("permitted"));
  Case("files", {allowed.file("permitted")});
  Restart();
  Case("files_stored", {allowed.file("permitted")});
}

// A stream's labels are one per channel or none: any other count is refused
// with why, over the API and in a configuration change, as nothing would
// label the channels.
TEST_F(ApiInputProcessTest, ChannelLabelsAreOnePerChannelOrTheStreamIsRefused) {
  Start();
  Case("labels");
}

// The answer of a refused party line or tone says why, item by item: a line
// whose talker or listener cannot join is not made at all, and a tone over
// the core's 256 channels is refused as such; a removal refused from a
// recording names the removal.
TEST_F(ApiInputProcessTest, ARefusedLineOrToneIsAnsweredWithWhyAndALineRefusedForAMemberIsNotMade) {
  Start();
  Case("reasons");
}

}  // namespace api_input_process_test
