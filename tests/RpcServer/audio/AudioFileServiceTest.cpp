// The audio file service's static members that the stored configuration
// uses: stored records made into players (a bad one does not stop the
// others), and a player read back as its message.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AES67Worker.h"
#include "audio/AudioChannelManager.h"
#include "common/EntityKey.h"
#include "mesh/MeshShares.h"
#include "RpcServer/audio/AudioFileService.h"
#include "files/library/AudioLibrary.h"
#include "files/WavFileStream.h"
#include "files/WavFileStreamManager.h"
#include "config/EngineConfigs.h"
#include "support/TempFolder.h"
#include "system/OrvexCoreUtilities.h"
#include "timing/FakePtpClockSource.h"

namespace {

// A 48 kHz stereo 16-bit file of `frames` silent frames.
std::string SilentStereoWav(std::uint32_t frames) {
  std::string b = "RIFF";
  // WAV numbers are little-endian, so the lowest byte is written first whatever the host's order:
  // 48000, which is 0xBB80, becomes 80 BB 00 00.
  auto u32 = [&b](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto u16 = [&b](std::uint16_t v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>(v >> 8);
  };
  // The RIFF size leaves out its own 8-byte prefix: 36 header bytes plus 4 bytes per frame (two
  // channels of two bytes). For 4800 frames that is 19236, in a file of 19244 bytes. The product
  // is 32-bit, so frames must stay below 2^30.
  u32(36 + frames * 4);
  b += "WAVEfmt ";
  // The format block: 16 bytes long, PCM (1), two channels, 48000 frames a second, 192000 bytes a
  // second, 4 bytes per frame, 16 bits per sample.
  u32(16);
  u16(1);
  u16(2);
  u32(48000);
  u32(48000 * 4);
  u16(4);
  u16(16);
  b += "data";
  u32(frames * 4);
  b += std::string(frames * 4, '\0');
  return b;
}

// Builds a worker and a player manager over one shared channel pool, with in-memory settings.
// Members are initialised in the order written, so settings and pool must stay above players, and
// players above worker.
struct AudioFileServiceFixture : ::testing::Test {
  orvex::FakePtpClockSource clock;
  orvex::testing::TempFolder folder;
  orvex::EngineConfigs settings = *orvex::EngineConfigs::inMemory(
      orvex::SystemConfigData::defaults(), orvex::WebPanelConfigData::defaults(), orvex::IntrameshConfigData::defaults());
  std::shared_ptr<AudioChannelManager> pool = std::make_shared<AudioChannelManager>(nullptr);
  std::shared_ptr<WavFileStreamManager> players = std::make_shared<WavFileStreamManager>(settings, nullptr, pool);
  std::shared_ptr<AES67Worker> worker = std::make_shared<AES67Worker>(settings, nullptr, nullptr, nullptr, pool,
                                                                      nullptr, nullptr, nullptr, nullptr, players,
                                                                      nullptr);
  // Players read the audio library: the fixture's folder is the data folder.
  void SetUp() override {
    // The override is process-wide and has to be in place before a test asks Library for a path.
    // The previous value was already stored in saved, which is initialised during construction,
    // before SetUp runs.
    OrvexCoreUtilities::setStorageFolderOverride(folder.path().string());
    ASSERT_TRUE(players->enable(4, 20));
  }
  // Puts the previous folder back, so later tests do not use this fixture's temporary one.
  void TearDown() override { OrvexCoreUtilities::setStorageFolderOverride(saved); }
  std::string Library(const std::string& name) const {
    return (orvex::audiolibrary::Folder() / name).string();
  }
  const std::string saved = OrvexCoreUtilities::storageFolderOverride();
};

TEST_F(AudioFileServiceFixture, StoredRecordsBecomePlayersAndPlayersReadBack) {
  const std::string path = Library("stereo.wav");
  orvex::testing::WriteWholeFile(path, SilentStereoWav(4800));
  AudioFilesConfig good;
  good.session_id = 11;
  good.file_location = path;
  good.repeat = true;
  good.gain = -7;
  good.duration = 1500;
  good.start_time = 123;
  AudioFilesConfig missing = good;
  // The bad record sits between two good ones, so a loop that stopped at the first failure would
  // leave 13 without a player.
  missing.session_id = 12;
  missing.file_location = Library("missing.wav");
  AudioFilesConfig later = good;
  later.session_id = 13;
  later.start_time = 0;
  // The result is false as soon as one record fails, though the other two are running.
  EXPECT_FALSE(AudioFileService::ApplyConfig({good, missing, later}, worker, pool));
  const auto running = worker->GetWavFileStreams();
  ASSERT_EQ(running.size(), 2u);

  // The mesh flag is kept in a shared table rather than in the stored record, and the read-back
  // has to pick it up from there. It is reset below because the table outlives this test.
  MeshShares::Instance().Set(kEntityTypeAudioFileChannel, 11, true);
  audio_worker::AudioFile file;
  ASSERT_TRUE(AudioFileService::ExtractWavFileStreamToAudioFile(running.at(11), &file));
  EXPECT_EQ(file.session_id(), 11u);
  EXPECT_EQ(file.file_location(), path);
  EXPECT_TRUE(file.repeat());
  EXPECT_EQ(file.gain(), -7);
  EXPECT_EQ(file.duration(), 1500);
  EXPECT_EQ(file.start_time(), 0u);  // a start whose time has come is not kept
  EXPECT_EQ(file.channel_count(), 2u);
  EXPECT_TRUE(file.intramesh_global());
  MeshShares::Instance().Set(kEntityTypeAudioFileChannel, 11, false);

  audio_worker::AudioFilePosition position;
  ASSERT_TRUE(AudioFileService::ExtractWavFileStreamPosition(running.at(13), &position));
  // Samples are counted per channel: 4800, not 9600. At 48 kHz that is 4800 / 48000 s = 100 ms,
  // taken from the file and not from the record's duration of 1500.
  EXPECT_EQ(position.total_samples(), 4800u);
  EXPECT_EQ(position.total_duration_ms(), 100u);
  EXPECT_FALSE(position.is_playing());
  EXPECT_TRUE(position.repeat());
  EXPECT_EQ(position.current_gain_db(), -7.0f);

  // A null player or a null output message gives false instead of being dereferenced.
  EXPECT_FALSE(AudioFileService::ExtractWavFileStreamToAudioFile(nullptr, &file));
  EXPECT_FALSE(AudioFileService::ExtractWavFileStreamPosition(running.at(13), nullptr));

  // An empty location is refused by the service itself.
  audio_worker::AudioFile empty;
  EXPECT_EQ(AudioFileService::SendAudioFileToWavFileStreamManager(empty, worker, pool),
            audio_worker::AUDIO_ACTION_STATUS_INVALID);
  // The gain is limited before it reaches the player.
  audio_worker::AudioFile loud;
  loud.set_session_id(14);
  loud.set_file_location(path);
  loud.set_gain(40);
  ASSERT_EQ(AudioFileService::SendAudioFileToWavFileStreamManager(loud, worker, pool),
            audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  // The requested 40 is cut to the upper limit of 18, and the request still succeeds.
  EXPECT_EQ(worker->GetWavFileStreams().at(14)->GetGain(), 18.0f);
}

}  // namespace
