// The tone and channel label services of the running engine, driven over its
// local socket as a client would.

#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channel.grpc.pb.h"
#include "support/RunningEngine.h"
#include "support/ThreadNames.h"
#include "tone_channel.grpc.pb.h"

namespace {

using orvex::testing::CallDeadline;
using orvex::testing::RunningEngine;
using orvex::testing::ThreadNames;
using orvex::testing::WaitThreadsNamed;

audio_worker::ToneChannel Tone(unsigned id, int gain, int rate = 48000, bool shared = false) {
  audio_worker::ToneChannel tone;
  tone.set_session_id(id);
  tone.set_stream_name("tone " + std::to_string(id));
  tone.set_frequency(1000);
  tone.set_gain(gain);
  tone.set_sample_rate(rate);
  tone.set_shape(audio_worker::TONE_SHAPE_SINE_WAVE);
  tone.set_intramesh_global(shared);
  return tone;
}

std::vector<int> Statuses(const google::protobuf::RepeatedField<int>& statuses) {
  return {statuses.begin(), statuses.end()};
}

constexpr int kSuccess = audio_worker::AUDIO_ACTION_STATUS_SUCCESS;
constexpr int kFail = audio_worker::AUDIO_ACTION_STATUS_FAIL;
constexpr int kInvalid = audio_worker::AUDIO_ACTION_STATUS_INVALID;

class AudioServicesProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.WaitAudioStarted()) << engine_.Log();
    auto channel = engine_.Channel();
    tones_ = audio_worker::ToneChannelService::NewStub(channel);
    labels_ = audio_worker::ChannelService::NewStub(channel);
  }

  std::vector<int> Add(std::vector<audio_worker::ToneChannel> tones) {
    audio_worker::AddToneChannelsRequest request;
    request.set_user_data(41);
    for (auto& t : tones) *request.add_channels() = t;
    audio_worker::AddToneChannelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(tones_->AddToneChannels(&context, request, &response).ok());
    EXPECT_EQ(response.user_data(), 41);
    return Statuses(response.status());
  }
  // The answer itself: a status and an error text per tone.
  audio_worker::AddToneChannelsResponse Answer(std::vector<audio_worker::ToneChannel> tones) {
    audio_worker::AddToneChannelsRequest request;
    for (auto& t : tones) *request.add_channels() = t;
    audio_worker::AddToneChannelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(tones_->AddToneChannels(&context, request, &response).ok());
    return response;
  }
  std::vector<int> Remove(std::vector<unsigned> session_ids, std::vector<int> indices) {
    audio_worker::RemoveToneChannelsRequest request;
    request.set_user_data(42);
    for (unsigned id : session_ids) request.add_session_ids(id);
    for (int index : indices) request.add_tone_indices(index);
    audio_worker::RemoveToneChannelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(tones_->RemoveToneChannels(&context, request, &response).ok());
    EXPECT_EQ(response.user_data(), 42);
    return Statuses(response.status());
  }
  audio_worker::GetToneChannelsResponse List() {
    audio_worker::GetToneChannelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(tones_->GetToneChannels(&context, google::protobuf::Empty(), &response).ok());
    return response;
  }
  audio_worker::GetChannelLabelsResponse Labels() {
    audio_worker::GetChannelLabelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(labels_->GetChannelLabels(&context, audio_worker::GetChannelLabelsRequest(), &response).ok());
    return response;
  }

  RunningEngine engine_;
  std::unique_ptr<audio_worker::ToneChannelService::Stub> tones_;
  std::unique_ptr<audio_worker::ChannelService::Stub> labels_;
};

TEST_F(AudioServicesProcessTest, TonesAreAddedClampedListedLabelledAndRemoved) {
  // A refused item does not stop the following ones.
  EXPECT_EQ(Add({Tone(7, 30, 48000, true), Tone(7, 0), Tone(9, 0, 1000), Tone(3, -100)}),
            (std::vector<int>{kSuccess, kFail, kInvalid, kSuccess}));
  EXPECT_TRUE(engine_.WaitForLog("gain 30 dB is outside -72 to +18 dB, set to 18 dB", std::chrono::seconds(5)));
  EXPECT_TRUE(engine_.WaitForLog("Tone channel 9: sample rate 1000 Hz is outside 8000-384000", std::chrono::seconds(5)));
  // One WARNING line per clamped gain; the limits themselves pass without one.
  EXPECT_EQ(Add({Tone(11, -72), Tone(12, 18)}), (std::vector<int>{kSuccess, kSuccess}));
  EXPECT_EQ(engine_.CountInLog("gain 30 dB is outside -72 to +18 dB"), 1u);
  EXPECT_EQ(engine_.CountInLog("gain -100 dB is outside -72 to +18 dB, set to -72 dB"), 1u);
  EXPECT_EQ(engine_.CountInLog("gain -72 dB is outside") + engine_.CountInLog("gain 18 dB is outside"), 0u);
  EXPECT_EQ(Remove({11, 12}, {}), (std::vector<int>{kSuccess, kSuccess}));

  auto listed = List();
  ASSERT_EQ(listed.streams_size(), 2);
  EXPECT_EQ(listed.streams(0).session_id(), 3u) << "ascending session ids";
  EXPECT_EQ(listed.streams(0).gain(), -72);
  EXPECT_FALSE(listed.streams(0).intramesh_global());
  EXPECT_EQ(listed.streams(1).session_id(), 7u);
  EXPECT_EQ(listed.streams(1).gain(), 18);
  EXPECT_TRUE(listed.streams(1).intramesh_global());
  EXPECT_EQ(listed.streams(1).stream_name(), "tone 7");
  EXPECT_EQ(listed.streams(1).frequency(), 1000);
  EXPECT_EQ(listed.streams(1).sample_rate(), 48000);
  EXPECT_EQ(listed.streams(1).shape(), audio_worker::TONE_SHAPE_SINE_WAVE);

  // Levels are not adjusted: an empty answer, nothing changed.
  {
    audio_worker::AdjustLevelOfToneChannelsRequest request;
    request.set_user_data(9);
    request.add_levels()->set_tone_index(7);
    request.mutable_levels(0)->set_gain(-20);
    audio_worker::AdjustLevelOfToneChannelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    EXPECT_TRUE(tones_->AdjustLevelOfToneChannels(&context, request, &response).ok());
    EXPECT_EQ(response.user_data(), 0);
    EXPECT_EQ(response.status_size(), 0);
    EXPECT_EQ(List().streams(1).gain(), 18);
  }

  // The tone's channel takes a label and shows that it is written.
  {
    audio_worker::SetChannelLabelsRequest request;
    auto* entry = request.add_channels();
    entry->mutable_audio_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
    entry->mutable_audio_channel()->set_session_id(7);
    entry->set_label("Line-up tone");
    auto* missing = request.add_channels();
    missing->mutable_audio_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
    missing->mutable_audio_channel()->set_session_id(8);
    missing->set_label("no tone 8");
    audio_worker::SetChannelLabelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(labels_->SetChannelLabels(&context, request, &response).ok());
    EXPECT_EQ(Statuses(response.status()), (std::vector<int>{audio_worker::CHANNEL_ACTION_STATUS_SUCCESS,
                                                             audio_worker::CHANNEL_ACTION_STATUS_FAIL}));
    const auto labelled = Labels();
    ASSERT_EQ(labelled.channels_size(), 1);
    EXPECT_EQ(labelled.channels(0).label(), "Line-up tone");
    EXPECT_EQ(labelled.channels(0).audio_channel().session_id(), 7u);
    EXPECT_EQ(labelled.channels(0).audio_channel().activity(), audio_worker::CHANNEL_ACTIVITY_ACTIVE);
  }

  // session_ids win over tone_indices; without them the indices are the ids.
  EXPECT_EQ(Remove({7}, {1, 2}), std::vector<int>{kSuccess});
  EXPECT_EQ(Remove({}, {3}), std::vector<int>{kSuccess});
  EXPECT_EQ(Remove({42}, {}), std::vector<int>{kFail});
  EXPECT_EQ(List().streams_size(), 0);
  EXPECT_EQ(Labels().channels_size(), 0) << "a released channel is not listed";
  // Another channel taking the released slot does not show the label of the one before.
  EXPECT_EQ(Add({Tone(9, 0)}), std::vector<int>{kSuccess});
  EXPECT_EQ(Labels().channels_size(), 0) << Labels().DebugString();
  EXPECT_EQ(Remove({9}, {}), std::vector<int>{kSuccess});

  // The share mark goes with the tone.
  EXPECT_EQ(Add({Tone(7, 0)}), std::vector<int>{kSuccess});
  listed = List();
  ASSERT_EQ(listed.streams_size(), 1);
  EXPECT_FALSE(listed.streams(0).intramesh_global());

  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// A stored label whose channel did not come at the start is kept for a later
// start; once the channel runs, the label it runs with (none, here: cleared
// over the API) is what the next start brings back, as for a channel that
// came with its label.
TEST_F(AudioServicesProcessTest, ALabelClearedOnAChannelThatCameAfterTheStartStaysCleared) {
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  std::ofstream(engine_.data().file("default.config.json"))
      << R"({"toneChannels":[{"session_id":8,"stream_name":"tone 8","frequency":1000,"sample_rate":48000}],)"
      << R"("channelLabels":[{"entity_type":11,"session_id":8,"channel_index":0,"label":"Eight"},)"
      << R"({"entity_type":11,"session_id":9,"channel_index":0,"label":"Desk"}]})";
  engine_.Restart();
  SetUp();
  auto shown = [this] {
    std::vector<std::pair<std::uint32_t, std::string>> labels;
    const auto listed = Labels();
    for (const auto& labelled : listed.channels())
      labels.emplace_back(labelled.audio_channel().session_id(), labelled.label());
    return labels;
  };
  using Shown = std::vector<std::pair<std::uint32_t, std::string>>;
  const Shown kept{{8, "Eight"}};
  ASSERT_EQ(shown(), kept);
  EXPECT_EQ(Add({Tone(9, 0)}), std::vector<int>{kSuccess});
  {
    audio_worker::SetChannelLabelsRequest request;
    auto* entry = request.add_channels();
    entry->mutable_audio_channel()->set_entity_type(audio_worker::ENTITYTYPE_TONE_CHANNEL);
    entry->mutable_audio_channel()->set_session_id(9);
    audio_worker::SetChannelLabelsResponse response;
    grpc::ClientContext context;
    CallDeadline(context);
    ASSERT_TRUE(labels_->SetChannelLabels(&context, request, &response).ok());
    EXPECT_EQ(Statuses(response.status()), std::vector<int>{audio_worker::CHANNEL_ACTION_STATUS_SUCCESS});
  }
  EXPECT_EQ(shown(), kept);
  ASSERT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
  engine_.Restart();
  SetUp();
  EXPECT_EQ(List().streams_size(), 2);
  EXPECT_EQ(shown(), kept) << "a cleared label comes back after a restart";
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// A tone's generator runs on a thread of its own name, not on one named
// after the gRPC library's thread that served the call that started it (a
// profile of the engine then shows whose work a thread's time and wakes
// are); the API port's relay threads are named too.
TEST_F(AudioServicesProcessTest, ToneAndRelayThreadsCarryTheNamesOfTheirWork) {
  const pid_t pid = engine_.pid();
  ASSERT_GT(pid, 0);
  auto names = [pid] {
    std::string all;
    for (const std::string& name : ThreadNames(pid)) all += name + " ";
    return all;
  };
  EXPECT_GE(WaitThreadsNamed(pid, "rpc-gate", 1), 1u) << names();
  EXPECT_EQ(WaitThreadsNamed(pid, "tone-gen", 0), 0u) << names();
  ASSERT_EQ(Add({Tone(7, 0), Tone(9, 0)}), (std::vector<int>{kSuccess, kSuccess}));
  EXPECT_EQ(WaitThreadsNamed(pid, "tone-gen", 2), 2u) << names();
  EXPECT_EQ(Remove({7, 9}, {}), (std::vector<int>{kSuccess, kSuccess}));
  EXPECT_EQ(WaitThreadsNamed(pid, "tone-gen", 0), 0u) << names();
  EXPECT_EQ(engine_.Stop(), 0) << engine_.FinalLog();
}

// A client removing a shared tone while another adds it again, each on a
// connection of its own: whichever comes last, a tone that runs is listed as
// shared, as its add asked. The share mark set after the tone started could
// be cleared by the removal of the tone before it (about one round in ten).
TEST_F(AudioServicesProcessTest, ARemovalAndAnAddOfOneToneAtOnceLeaveTheRunningToneShared) {
  const auto other = audio_worker::ToneChannelService::NewStub(engine_.Channel());
  ASSERT_EQ(Add({Tone(7, 0, 48000, true)}), std::vector<int>{kSuccess});
  audio_worker::AddToneChannelsRequest add;
  *add.add_channels() = Tone(7, 0, 48000, true);
  audio_worker::RemoveToneChannelsRequest remove;
  remove.add_session_ids(7);
  int unshared = 0, running = 0;
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> ready{0};
    const auto together = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread adder([&] {
      audio_worker::AddToneChannelsResponse response;
      grpc::ClientContext context;
      CallDeadline(context);
      together();
      EXPECT_TRUE(tones_->AddToneChannels(&context, add, &response).ok());
    });
    std::thread remover([&] {
      audio_worker::RemoveToneChannelsResponse response;
      grpc::ClientContext context;
      CallDeadline(context);
      together();
      EXPECT_TRUE(other->RemoveToneChannels(&context, remove, &response).ok());
    });
    adder.join();
    remover.join();
    const auto listed = List();
    if (listed.streams_size() == 0) {
      ASSERT_EQ(Add({Tone(7, 0, 48000, true)}), std::vector<int>{kSuccess});
      continue;
    }
    ++running;
    if (!listed.streams(0).intramesh_global()) {
      ++unshared;
      ASSERT_EQ(Remove({7}, {}), std::vector<int>{kSuccess});
      ASSERT_EQ(Add({Tone(7, 0, 48000, true)}), std::vector<int>{kSuccess});
    }
  }
  EXPECT_GT(running, 0);
  EXPECT_EQ(unshared, 0) << "of " << running << " rounds that left the tone running";
}

// Every tone the engine refuses is answered with why: each check of a tone
// as a row, then a sweep of frequencies, rates and gains in which no refusal
// may come without its text.
TEST_F(AudioServicesProcessTest, EveryRefusedToneIsAnsweredWithWhy) {
  ASSERT_EQ(Statuses(Answer({Tone(60, 0)}).status()), std::vector<int>{kSuccess});
  struct Case {
    const char* what;
    audio_worker::ToneChannel tone;
    int status;
    const char* text;  // a part of the error
  };
  auto with = [](audio_worker::ToneChannel tone, auto change) {
    change(tone);
    return tone;
  };
  const std::vector<Case> cases = {
      // A rate the tone manager refuses is the request's fault, as a configuration apply answers it.
      {"a rate below 8 kHz", Tone(61, 0, 1000), kInvalid, "sample rate 1000 Hz is outside 8000-384000"},
      {"a rate above 384 kHz", Tone(62, 0, 384001), kInvalid, "sample rate 384001 Hz is outside 8000-384000"},
      {"a negative rate", Tone(63, 0, -5), kInvalid, "sample_rate -5 is below 0"},
      {"no frequency", with(Tone(64, 0), [](auto& t) { t.set_frequency(0); }), kInvalid,
       "frequency 0 Hz is not above 0"},
      {"a negative frequency", with(Tone(65, 0), [](auto& t) { t.set_frequency(-440); }), kInvalid,
       "frequency -440 Hz is not above 0"},
      {"a frequency above half the rate", with(Tone(66, 0), [](auto& t) { t.set_frequency(30000); }), kInvalid,
       "frequency 30000 Hz is above half the sample rate of 48000 Hz"},
      {"a shape the schema does not know", with(Tone(67, 0), [](auto& t) { t.set_shape(audio_worker::ToneShape(99)); }),
       kInvalid, "shape"},
      {"a name past its limit", with(Tone(68, 0), [](auto& t) { t.set_stream_name(std::string(300, 'n')); }), kInvalid,
       "stream_name"},
      {"an id that exists", Tone(60, 0), kFail, "a tone with session id 60 exists already"},
  };
  for (const Case& c : cases) {
    const auto answer = Answer({c.tone});
    ASSERT_EQ(answer.status_size(), 1) << c.what;
    ASSERT_EQ(answer.errors_size(), 1) << c.what;
    EXPECT_EQ(answer.status(0), c.status) << c.what << ": " << answer.errors(0);
    EXPECT_NE(answer.errors(0).find(c.text), std::string::npos) << c.what << ": " << answer.errors(0);
  }

  int refused = 0;
  unsigned id = 100;
  for (const int frequency : {-2147483647, -1, 0, 1, 440, 4000, 4001, 24000, 24001, 48000, 2147483647})
    for (const int rate : {-2147483647, -5, 0, 999, 1000, 7999, 8000, 44100, 48000, 384000, 384001, 2147483647})
      for (const int gain : {-2147483647, 0, 2147483647}) {
        auto tone = Tone(++id, gain, rate);
        tone.set_frequency(frequency);
        const auto answer = Answer({tone});
        ASSERT_EQ(answer.status_size(), 1);
        ASSERT_EQ(answer.errors_size(), 1);
        if (answer.status(0) == kSuccess) {
          EXPECT_EQ(answer.errors(0), "") << frequency << " Hz at " << rate << " Hz";
          EXPECT_EQ(Remove({id}, {}), std::vector<int>{kSuccess});
          continue;
        }
        ++refused;
        EXPECT_NE(answer.errors(0), "") << "refused without why: " << frequency << " Hz at " << rate << " Hz, gain "
                                        << gain << " (status " << answer.status(0) << ")";
      }
  EXPECT_GT(refused, 200);
}

}  // namespace
