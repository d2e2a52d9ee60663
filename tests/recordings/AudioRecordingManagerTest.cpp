/*
 * Tests how a manager checks recording configurations, controls recordings by id and connects them
 * to channels from a pool. The fixture gives each test a new manager built on its own pool, with
 * the folders it may write to already set. Adding works only once `enable` has been called, so the
 * tests call it before they build on a recording. A listener gathers the reported changes in a
 * list behind a mutex, and the tests wait for an entry to turn up there instead of expecting it
 * right after the call.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/AudioChannel.h"
#include "audio/AudioChannelManager.h"
#include "recordings/AudioRecording.h"
#include "recordings/AudioRecordingManager.h"
#include "common/EntityKey.h"
#include "support/CapturingLogSink.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

namespace {

using Change = AudioRecordingManager::RecordingChange;
using orvex::testing::WaitUntil;

class AudioRecordingManagerTest : public ::testing::Test {
 protected:
  // A configuration the manager accepts as it stands for a non-zero id, so a test that alters one
  // setting can put a refusal down to that setting.
  AudioRecorderConfig Record(std::int64_t id) const {
    AudioRecorderConfig c;
    c.recording_id = id;
    c.recording_name = "take";
    c.file_path = folder_.path().string();
    c.number_of_channels = 2;
    return c;
  }

  // Records every change the manager reports.
  void Listen() {
    // Changes reported before this registration are not in the list, so call it ahead of the adds
    // whose reports matter.
    manager_->AddStatusListener([this](std::int64_t id, Change change) {
      std::lock_guard<std::mutex> hold(changes_mutex_);
      changes_.emplace_back(id, change);
    });
  }
  // Returns a copy taken under the lock, so callers can walk it while reports still come in. Two
  // calls may give lists of different length.
  std::vector<std::pair<std::int64_t, Change>> Changes() {
    std::lock_guard<std::mutex> hold(changes_mutex_);
    return changes_;
  }
  bool HasChange(std::int64_t id, Change change) {
    const auto all = Changes();
    return std::find(all.begin(), all.end(), std::make_pair(id, change)) != all.end();
  }

  orvex::testing::TempFolder folder_;
  // The suite's folders are absolute: allowed as a setting would allow them
  // (the broken one too, to fail when the file is opened).
  void SetUp() override { manager_->set_allowed_folders({folder_.path(), "/proc/self"}); }
  orvex::testing::CapturingLogSink log_;
  std::shared_ptr<AudioChannelManager> pool_ = std::make_shared<AudioChannelManager>(nullptr);
  // Built from `pool_`, which must therefore stay declared above it: members are initialised in
  // declaration order.
  std::unique_ptr<AudioRecordingManager> manager_ = std::make_unique<AudioRecordingManager>(nullptr, pool_);
  std::mutex changes_mutex_;
  std::vector<std::pair<std::int64_t, Change>> changes_;
};

TEST_F(AudioRecordingManagerTest, RecordsAreCheckedBeforeARecordingIsMade) {
  // The record itself is valid, so only the missing `enable` can refuse it.
  EXPECT_FALSE(manager_->AddAudioRecording(Record(1)));
  EXPECT_TRUE(log_.any("AudioRecordingManager::AddAudioRecording - Manager not enabled"));
  ASSERT_TRUE(manager_->enable(44100, 0, 10));

  // `change` is a plain function pointer, so the lambdas in the table cannot capture anything. A
  // null `log` means no message is looked for.
  struct Case {
    const char* what;
    void (*change)(AudioRecorderConfig&);
    bool accepted;
    const char* log;
  } cases[] = {
      {"id 0", [](AudioRecorderConfig& c) { c.recording_id = 0; }, false, "recording_id must be non-zero"},
      {"rate 7999", [](AudioRecorderConfig& c) { c.sample_rate = 7999; }, false,
       "sample rate 7999 Hz is outside 8000-192000 (recording 2)"},
      {"rate 192001", [](AudioRecorderConfig& c) { c.sample_rate = 192001; }, false, "sample rate 192001 Hz"},
      {"rate 8000", [](AudioRecorderConfig& c) { c.sample_rate = 8000; }, true, nullptr},
      {"rate 192000", [](AudioRecorderConfig& c) { c.sample_rate = 192000; }, true, nullptr},
      {"0 channels", [](AudioRecorderConfig& c) { c.number_of_channels = 0; }, false,
       "0 channels is outside 1-64 (recording 2)"},
      {"65 channels", [](AudioRecorderConfig& c) { c.number_of_channels = 65; }, false, "65 channels is outside 1-64"},
      {"1 channel", [](AudioRecorderConfig& c) { c.number_of_channels = 1; }, true, nullptr},
      {"64 channels", [](AudioRecorderConfig& c) { c.number_of_channels = 64; }, true, nullptr},
      {"WavPack", [](AudioRecorderConfig& c) { c.format = 2; }, false,
       "AudioRecordingManager::AddAudioRecording - recording 2: WAV is the only recording format"},
      {"fade 0 while off", [](AudioRecorderConfig& c) { c.packet_loss_concealment.fade_after_lost_packets = 0; }, true,
       nullptr},
      {"fade 0 while on",
       [](AudioRecorderConfig& c) {
         // Both settings are needed: the case above has the same 0 with concealment off, and is
         // accepted.
         c.packet_loss_concealment.enabled = true;
         c.packet_loss_concealment.fade_after_lost_packets = 0;
       },
       false, "packet loss concealment needs at least 1 lost packet before fading"},
      {"LTC channel 0 while off",
       [](AudioRecorderConfig& c) { c.packet_loss_concealment.ltc_enabled = true; }, true, nullptr},
      {"LTC channel 0 while on",
       [](AudioRecorderConfig& c) {
         c.packet_loss_concealment.enabled = true;
         c.packet_loss_concealment.ltc_enabled = true;
       },
       false, "the LTC channel must be one of the item's channels"},
  };
  for (const Case& c : cases) {
    // A new record for each case, so that one case's change does not carry over into the next.
    AudioRecorderConfig record = Record(2);
    c.change(record);
    EXPECT_EQ(manager_->AddAudioRecording(record), c.accepted) << c.what;
    if (c.log != nullptr) {
      EXPECT_TRUE(log_.any(c.log)) << c.what;
    }
    if (c.accepted) {
      // The accepted cases all use id 2; left in place, the first would make the next one fail as
      // a duplicate.
      EXPECT_TRUE(manager_->RemoveAudioRecording(2)) << c.what;
    }
  }

  AudioRecorderConfig engine_rate = Record(3);
  // 0 is not refused as a rate below 8000: the recording takes the rate given to `enable`, here
  // 44100.
  engine_rate.sample_rate = 0;
  ASSERT_TRUE(manager_->AddAudioRecording(engine_rate));
  EXPECT_EQ(manager_->GetAudioRecording(3)->sample_rate(), 44100);
  AudioRecorderConfig duplicate = Record(3);
  // The different name shows that a refused duplicate leaves the first recording untouched: it is
  // still called "take" afterwards.
  duplicate.recording_name = "other";
  EXPECT_FALSE(manager_->AddAudioRecording(duplicate));
  EXPECT_TRUE(log_.any("duplicate recording_id: 3"));
  EXPECT_EQ(manager_->GetAudioRecording(3)->recording_name(), "take");
}

TEST_F(AudioRecordingManagerTest, ControlsReportTheirChangesAndListenerIdsAreNotReused) {
  ASSERT_TRUE(manager_->enable(48000, 0, 10));
  EXPECT_EQ(manager_->AddStatusListener([](std::int64_t, Change) {}), 1u);
  EXPECT_EQ(manager_->AddStatusListener([](std::int64_t, Change) {}), 2u);
  // Id 2 is free from here on, yet the next listener gets 3, so an id kept after its removal
  // cannot come to mean a newer listener.
  manager_->RemoveStatusListener(2);
  EXPECT_EQ(manager_->AddStatusListener([](std::int64_t, Change) {}), 3u);
  Listen();

  AudioRecorderConfig immediate = Record(4);
  immediate.start_immediately = true;
  ASSERT_TRUE(manager_->AddAudioRecording(immediate));
  ASSERT_TRUE(WaitUntil([&] { return !Changes().empty(); }));
  EXPECT_EQ(Changes().front(), std::make_pair(std::int64_t{4}, Change::Added)) << "a start with the add is no update";
  EXPECT_TRUE(manager_->IsRecordingActive(4));

  ASSERT_TRUE(manager_->AddAudioRecording(Record(5)));
  ASSERT_TRUE(manager_->StartAudioRecording(5));
  ASSERT_TRUE(manager_->PauseAudioRecording(5));
  EXPECT_FALSE(manager_->PauseAudioRecording(5));
  EXPECT_EQ(manager_->GetActiveRecordingIds(), (std::vector<std::int64_t>{4, 5})) << "paused counts as active";

  AudioRecorderConfig broken = Record(6);
  // Lies under the allowed `/proc/self`, so the add succeeds; no folder can be made there, so the
  // failure comes at the start.
  broken.file_path = "/proc/self/no/such/folder";
  ASSERT_TRUE(manager_->AddAudioRecording(broken));
  EXPECT_FALSE(manager_->StartAudioRecording(6));
  EXPECT_EQ(manager_->GetAudioRecording(6)->state(), AudioRecordingState::Error);
  EXPECT_EQ(manager_->GetActiveRecordingIds(), (std::vector<std::int64_t>{4, 5})) << "an error is not active";
  EXPECT_EQ(manager_->GetActiveRecordingCount(), 2u);

  AudioRecorderConfig stopped = Record(7);
  ASSERT_TRUE(manager_->AddAudioRecording(stopped));
  // The report of this add must be in before the count is taken, or it would land past `before`
  // and look like a change caused by the stop.
  ASSERT_TRUE(WaitUntil([&] { return HasChange(7, Change::Added); }));
  const std::size_t before = Changes().size();
  EXPECT_TRUE(manager_->StopAudioRecording(7));
  EXPECT_FALSE(manager_->StopAudioRecording(70));
  EXPECT_FALSE(manager_->ResumeAudioRecording(7));

  // Recording 5 is paused, so this stop is a real change and gives the wait below something to
  // see.
  ASSERT_TRUE(manager_->StopAudioRecording(5));
  ASSERT_TRUE(WaitUntil([&] { return Changes().size() > before; }));
  // The list is fetched anew on each pass, so entries that arrive during the loop are checked too.
  for (std::size_t i = before; i < Changes().size(); ++i) EXPECT_NE(Changes()[i].first, 7) << "stopping a stopped one";

  ASSERT_TRUE(manager_->TeardownAllAudioRecordings());
  // Teardown also removes the failed recording 6 and the stopped 7, not just the active ones.
  for (const std::int64_t id : {4, 5, 6, 7}) EXPECT_TRUE(WaitUntil([&] { return HasChange(id, Change::Removed); })) << id;
  EXPECT_EQ(manager_->GetAudioRecording(4), nullptr);
}

TEST_F(AudioRecordingManagerTest, SourcesAreFoundInThePoolAndReleasedOnesDropped) {
  ASSERT_TRUE(manager_->enable(48000, 0, 10));
  ASSERT_TRUE(manager_->AddAudioRecording(Record(1)));
  ASSERT_TRUE(manager_->AddAudioRecording(Record(2)));
  AudioChannel* channel = pool_->ClaimChannel(MakeEntityKey(9, kEntityTypeInboundChannel), 1, 48000, 4, 3, 0);
  ASSERT_NE(channel, nullptr);
  const AudioChannelKey key{MakeEntityKey(9, kEntityTypeInboundChannel), 1};
  // The entity is in the pool but only with channel 1, so both parts of the key have to match.
  EXPECT_FALSE(manager_->AddChannelToRecording(1, 0, {MakeEntityKey(9, kEntityTypeInboundChannel), 2}, 0));
  EXPECT_TRUE(log_.any("Source audio channel not found: 9:2"));
  EXPECT_FALSE(manager_->AddChannelToRecording(3, 0, key, 0));
  // Recording channels count from 0: with two of them, 0 and 1 are valid.
  EXPECT_FALSE(manager_->AddChannelToRecording(1, 2, key, 0)) << "recording channel 2 of 2";
  ASSERT_TRUE(manager_->AddChannelToRecording(1, 0, key, -3));
  ASSERT_TRUE(manager_->AddChannelToRecording(1, 1, key, 0));
  ASSERT_TRUE(manager_->AddChannelToRecording(2, 0, key, 0));
  ASSERT_TRUE(manager_->AdjustChannelLevelInRecording(1, 0, key, -6));
  // The new level replaces the old one: -3 followed by -6 gives -6, not -9.
  EXPECT_EQ(manager_->GetAudioRecording(1)->get_audio_channels()[0].front().first, -6.0f);
  ASSERT_TRUE(manager_->RemoveChannelFromRecording(1, 1, key));
  EXPECT_FALSE(manager_->RemoveChannelFromRecording(1, 1, key));

  // The source is still in channel 0 of both recordings here, so one call has to clear it from
  // each of them.
  manager_->RemoveSourceChannel(*channel);
  for (const std::int64_t id : {1, 2}) {
    for (const auto& list : manager_->GetAudioRecording(id)->get_audio_channels()) EXPECT_TRUE(list.empty()) << id;
  }
  // False because the call above left no entry of this source to remove.
  EXPECT_FALSE(manager_->GetAudioRecording(1)->remove_source(*channel));
}

}  // namespace
