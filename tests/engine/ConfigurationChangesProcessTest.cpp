// ApplyConfigurationChanges of the running engine, driven over its local
// socket as a client would: each step sends a whole desired configuration and
// the engine keeps, changes, adds and removes only what differs, answering the
// exact counts and the problems it logged.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "support/RunningEngine.h"
#include "system.grpc.pb.h"

namespace {

using orvex::testing::CallDeadline;
using orvex::testing::RunningEngine;
using ChangeRequest = audio_worker::ApplyConfigurationChangesRequest;
using Lines = std::vector<std::pair<unsigned, std::string>>;

constexpr int kApplySuccess = audio_worker::SYSTEM_ACTION_STATUS_SUCCESS;
constexpr int kApplyFail = audio_worker::SYSTEM_ACTION_STATUS_FAIL;
constexpr int kApplyInvalid = audio_worker::SYSTEM_ACTION_STATUS_INVALID;

audio_worker::ToneChannel ChangeTone(unsigned id, int frequency, int gain = -20, int rate = 48000) {
  audio_worker::ToneChannel tone;
  tone.set_session_id(id);
  tone.set_stream_name("tone " + std::to_string(id));
  tone.set_frequency(frequency);
  tone.set_gain(gain);
  tone.set_sample_rate(rate);
  tone.set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
  return tone;
}

audio_worker::PartyLine ChangeLine(unsigned id, const std::string& name) {
  audio_worker::PartyLine line;
  line.set_party_line_id(id);
  line.set_party_line_name(name);
  line.set_page("Main");
  line.add_categories("crew");
  return line;
}

// Tones 2 and 3 (gain clamped to 18) and line 7, as several steps leave them.
void SettledConfiguration(audio_worker::FullConfigurationRequest& c) {
  *c.add_tone_channels() = ChangeTone(2, 1000);
  *c.add_tone_channels() = ChangeTone(3, 440, 40);
  *c.add_party_lines() = ChangeLine(7, "Stage left");
}

class ConfigurationChangesProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
    system_ = audio_worker::SystemService::NewStub(engine_.Channel());
  }

  audio_worker::ApplyConfigurationChangesResponse Apply(const ChangeRequest& request) {
    audio_worker::ApplyConfigurationChangesResponse response;
    grpc::ClientContext context;
    CallDeadline(context, std::chrono::seconds(30));
    const auto status = system_->ApplyConfigurationChanges(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }
  audio_worker::GetFullConfigurationResponse Running() {
    audio_worker::GetFullConfigurationResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(system_->GetFullConfiguration(&context, {}, &response).ok());
    return response;
  }
  std::vector<unsigned> RunningTones() {
    std::vector<unsigned> ids;
    const auto running = Running();
    for (const auto& tone : running.tone_channels()) ids.push_back(tone.session_id());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  Lines RunningLines() {
    Lines lines;
    const auto running = Running();
    for (const auto& line : running.party_lines()) lines.emplace_back(line.party_line_id(), line.party_line_name());
    return lines;
  }

  RunningEngine engine_;
  std::unique_ptr<audio_worker::SystemService::Stub> system_;
};

// One step: the request sent, and the engine's answer and running state after
// it. Each step starts from what the step before left.
struct ChangeStep {
  const char* name;
  std::function<void(ChangeRequest&)> request;
  int status;
  unsigned kept, changed, added, removed;
  std::vector<std::string> problems;
  std::vector<unsigned> tones_after;
  Lines lines_after;
};

std::vector<std::string> TwentyThreeProblemsAndSummary() {
  std::vector<std::string> problems;
  for (unsigned id = 100; id < 120; ++id)
    problems.push_back("Tone channel " + std::to_string(id) + ": sample rate 1000 Hz is outside 8000-384000");
  problems.push_back("And 3 more problems: see the core's log");
  return problems;
}

TEST_F(ConfigurationChangesProcessTest, EachStepChangesOnlyWhatDiffers) {
  const std::vector<ChangeStep> steps = {
      {"an empty engine gets two tones and a line",
       [](ChangeRequest& r) {
         auto& c = *r.mutable_configuration();
         *c.add_tone_channels() = ChangeTone(1, 440);
         *c.add_tone_channels() = ChangeTone(2, 880);
         *c.add_party_lines() = ChangeLine(7, "Stage");
         auto* label = c.add_audio_channels();
         label->mutable_audio_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
         label->mutable_audio_channel()->set_session_id(1);
         label->set_label("Reference");
       },
       kApplySuccess, 0, 0, 3, 0, {}, {1, 2}, {{7, "Stage"}}},
      {"the same configuration keeps everything",
       [](ChangeRequest& r) {
         auto& c = *r.mutable_configuration();
         *c.add_party_lines() = ChangeLine(7, "Stage");
         *c.add_tone_channels() = ChangeTone(2, 880);
         *c.add_tone_channels() = ChangeTone(1, 440);
       },
       kApplySuccess, 3, 0, 0, 0, {}, {1, 2}, {{7, "Stage"}}},
      {"a changed, a removed, an added tone and a renamed line",
       [](ChangeRequest& r) {
         auto& c = *r.mutable_configuration();
         *c.add_tone_channels() = ChangeTone(2, 1000);
         *c.add_tone_channels() = ChangeTone(3, 440);
         *c.add_party_lines() = ChangeLine(7, "Stage left");
       },
       kApplySuccess, 0, 2, 1, 1, {}, {2, 3}, {{7, "Stage left"}}},
      // The engine runs the gain clamped to +18 dB: changed once, then kept
      // although the running form still differs.
      {"a gain out of range is changed once", [](ChangeRequest& r) { SettledConfiguration(*r.mutable_configuration()); },
       kApplySuccess, 2, 1, 0, 0, {}, {2, 3}, {{7, "Stage left"}}},
      {"and then kept", [](ChangeRequest& r) { SettledConfiguration(*r.mutable_configuration()); }, kApplySuccess, 3,
       0, 0, 0, {}, {2, 3}, {{7, "Stage left"}}},
      // The share marks are handed over before the diff: only the mark changes.
      {"sharing a tone with the mesh restarts nothing",
       [](ChangeRequest& r) {
         SettledConfiguration(*r.mutable_configuration());
         r.mutable_configuration()->mutable_tone_channels(0)->set_intramesh_global(true);
       },
       kApplySuccess, 3, 0, 0, 0, {}, {2, 3}, {{7, "Stage left"}}},
      {"a tone that cannot start fails with its reason",
       [](ChangeRequest& r) {
         SettledConfiguration(*r.mutable_configuration());
         *r.mutable_configuration()->add_tone_channels() = ChangeTone(4, 440, -20, 1000);
       },
       kApplyFail, 3, 0, 1, 0, {"Tone channel 4: sample rate 1000 Hz is outside 8000-384000"}, {2, 3},
       {{7, "Stage left"}}},
      {"and is tried again next time",
       [](ChangeRequest& r) {
         SettledConfiguration(*r.mutable_configuration());
         *r.mutable_configuration()->add_tone_channels() = ChangeTone(4, 440, -20, 1000);
       },
       kApplyFail, 3, 0, 1, 0, {"Tone channel 4: sample rate 1000 Hz is outside 8000-384000"}, {2, 3},
       {{7, "Stage left"}}},
      {"twenty-three problems give twenty and a summary",
       [](ChangeRequest& r) {
         SettledConfiguration(*r.mutable_configuration());
         for (unsigned id = 100; id < 123; ++id)
           *r.mutable_configuration()->add_tone_channels() = ChangeTone(id, 440, -20, 1000);
       },
       kApplyFail, 3, 0, 23, 0, TwentyThreeProblemsAndSummary(), {2, 3}, {{7, "Stage left"}}},
      {"a part this engine cannot run fails and the rest applies",
       [](ChangeRequest& r) {
         auto& c = *r.mutable_configuration();
         *c.add_tone_channels() = ChangeTone(2, 1000);
         *c.add_party_lines() = ChangeLine(7, "Stage left");
         c.add_webcams();
       },
       kApplyFail, 2, 0, 0, 1, {"Webcams cannot be applied by this engine build"}, {2}, {{7, "Stage left"}}},
      {"a request without a configuration is refused and changes nothing", [](ChangeRequest&) {}, kApplyInvalid, 0,
       0, 0, 0,
       {"Refused, the request carries no configuration (send an empty configuration to remove everything, or use "
        "ReinitializeSystem and ClearConfiguration)"},
       {2}, {{7, "Stage left"}}},
      {"another core's channel outside an outbound route is refused",
       [](ChangeRequest& r) {
         auto* label = r.mutable_configuration()->add_audio_channels();
         label->mutable_audio_channel()->set_core_id(9);
         label->set_label("far away");
       },
       kApplyFail, 0, 0, 0, 0,
       {"Refused, it names another core's channel (core_id) outside an outbound route"}, {2}, {{7, "Stage left"}}},
      {"a packet forwarding stream without a kind is refused",
       [](ChangeRequest& r) { r.mutable_configuration()->add_packet_forwarding_streams()->set_session_id(5); },
       kApplyInvalid, 0, 0, 0, 0, {"Refused, a packet forwarding stream has no kind (audio, video or data)"}, {2},
       {{7, "Stage left"}}},
      {"an explicitly empty configuration removes everything",
       [](ChangeRequest& r) { r.mutable_configuration(); }, kApplySuccess, 0, 0, 0, 2, {}, {}, {}},
  };
  int user_data = 100;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ChangeRequest request;
    request.set_user_data(++user_data);
    step.request(request);
    const auto response = Apply(request);
    EXPECT_EQ(response.user_data(), user_data);
    EXPECT_EQ(response.status(), step.status);
    EXPECT_EQ(response.kept(), step.kept);
    EXPECT_EQ(response.changed(), step.changed);
    EXPECT_EQ(response.added(), step.added);
    EXPECT_EQ(response.removed(), step.removed);
    EXPECT_EQ(std::vector<std::string>(response.problems().begin(), response.problems().end()), step.problems);
    EXPECT_EQ(RunningTones(), step.tones_after);
    EXPECT_EQ(RunningLines(), step.lines_after);
    const std::string name = step.name;
    if (name == "an empty engine gets two tones and a line") {
      const auto running = Running();
      ASSERT_EQ(running.audio_channels_size(), 1);
      EXPECT_EQ(running.audio_channels(0).label(), "Reference");
    }
    if (name == "sharing a tone with the mesh restarts nothing") {
      const auto running = Running();
      ASSERT_EQ(running.tone_channels_size(), 2);
      EXPECT_TRUE(running.tone_channels(0).intramesh_global());
    }
  }
}

// What the engine reports for itself, sent back unchanged, keeps every item.
TEST_F(ConfigurationChangesProcessTest, TheRunningConfigurationSentBackKeepsEverything) {
  ChangeRequest first;
  SettledConfiguration(*first.mutable_configuration());
  first.mutable_configuration()->set_configuration_name("Rehearsal");
  first.mutable_configuration()->set_configuration_version(12);
  ASSERT_EQ(Apply(first).status(), kApplySuccess);
  // A successful apply is stored at once, under the requested name.
  std::ifstream stored(engine_.data().file("default.config.json"), std::ios::binary);
  const std::string document((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  EXPECT_NE(document.find("\"name\":\"Rehearsal\""), std::string::npos) << document;
  EXPECT_NE(document.find("\"version\":12"), std::string::npos) << document;
  EXPECT_NE(document.find("\"toneChannels\":[{"), std::string::npos) << document;

  const auto running = Running();
  ChangeRequest again;
  auto& c = *again.mutable_configuration();
  *c.mutable_tone_channels() = running.tone_channels();
  *c.mutable_party_lines() = running.party_lines();
  *c.mutable_audio_channels() = running.audio_channels();
  const auto response = Apply(again);
  EXPECT_EQ(response.status(), kApplySuccess);
  EXPECT_EQ(response.kept(), 3u);
  EXPECT_EQ(response.changed() + response.added() + response.removed(), 0u);
  EXPECT_TRUE(response.problems().empty());
}

// A full replacement and a delta apply sent at the same time run one after the
// other: the engine ends with exactly one of the two configurations, never a
// mixture, and both succeed.
TEST_F(ConfigurationChangesProcessTest, FullReplacementAndDeltaApplyRunOneAtATime) {
  std::vector<unsigned> full_ids, delta_ids;
  audio_worker::FullConfigurationRequest full;
  ChangeRequest delta;
  for (unsigned i = 0; i < 16; ++i) {
    full_ids.push_back(200 + i);
    delta_ids.push_back(300 + i);
    *full.add_tone_channels() = ChangeTone(200 + i, 440);
    *delta.mutable_configuration()->add_tone_channels() = ChangeTone(300 + i, 880);
  }
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    auto replaced = std::async(std::launch::async, [&] {
      audio_worker::FullConfigurationResponse response;
      grpc::ClientContext context;
      CallDeadline(context, std::chrono::seconds(30));
      EXPECT_TRUE(system_->FullConfiguration(&context, full, &response).ok());
      return response.status();
    });
    const auto applied = Apply(delta);
    EXPECT_EQ(replaced.get(), kApplySuccess);
    EXPECT_EQ(applied.status(), kApplySuccess);
    const auto tones = RunningTones();
    EXPECT_TRUE(tones == full_ids || tones == delta_ids) << ::testing::PrintToString(tones);
  }
}

}  // namespace
