// The recorder fed pictures directly through its channel; ffmpeg makes the
// H.264 pictures (from a lavfi source), our readers read the files back.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>

#include "support/ShellCommand.h"
#include "support/TempFolder.h"
#include "support/TestParameterSets.h"
#include "support/TestPictures.h"
#include "support/WaitUntil.h"
#include "video/core/AnnexB.h"
#include "video/core/VideoChannel.h"
#include "video/core/VideoChannelRegistry.h"
#include "video/containers/VideoDemuxer.h"
#include "video/recordings/RecordingFiles.h"
#include "video/recordings/VideoRecorder.h"
#include "video/recordings/VideoRecordings.h"

namespace orvex::video {
namespace {

using testing::RunShellCommand;
using testing::ShellQuoted;

// Access units of an H.264 stream written with delimiters; keyframes every 25.
std::vector<EncodedPicture> H264Pictures(const std::filesystem::path& folder, int width, int height, int count) {
  // The suite makes two streams in one folder, so the width keeps their names apart.
  const auto path = folder / ("source-" + std::to_string(width) + ".h264");
  // Without B-frames (-bf 0) pictures are stored in display order, so the tests can stamp them
  // with rising times in the order they are read.
  const auto made = RunShellCommand("ffmpeg -v error -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
                                        std::to_string(height) + ":rate=25 -frames:v " + std::to_string(count) +
                                        " -pix_fmt yuv420p -c:v libx264 -g 25 -bf 0 -x264-params aud=1 -f h264 " +
                                        ShellQuoted(path.string()),
                                    std::chrono::seconds(60));
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
  EXPECT_EQ(made.code, 0) << made.err;
  std::ifstream in(path, std::ios::binary);
  const Bytes stream{std::istreambuf_iterator<char>(in), {}};
  std::vector<EncodedPicture> pictures;
  for (const NalView& unit : SplitAnnexB(stream.data(), stream.size())) {
    // The low five bits of the first byte are the unit type, and type 9 is the access unit
    // delimiter that begins a picture. The empty() test keeps back() valid should the stream begin
    // with another unit.
    if ((unit.data[0] & 0x1F) == 9 || pictures.empty()) {
      pictures.emplace_back();
      pictures.back().codec = Codec::kH264;
      pictures.back().format.width = static_cast<std::uint32_t>(width);
      pictures.back().format.height = static_cast<std::uint32_t>(height);
    }
    // SplitAnnexB hands out units without their start codes, so a four-byte one is put back before
    // each to keep the picture valid Annex B.
    const std::uint8_t start[] = {0, 0, 0, 1};
    pictures.back().data.insert(pictures.back().data.end(), start, start + 4);
    pictures.back().data.insert(pictures.back().data.end(), unit.data, unit.data + unit.size);
  }
  // Done after the loop, since a picture's first unit is its delimiter and the slices that make it
  // a keyframe are appended later.
  for (auto& picture : pictures) picture.keyframe = H264IsKeyframe(picture.data.data(), picture.data.size());
  return pictures;
}

// One id serves as both the recording's and its source's session, which is why the registry tests
// can reach a recording through InboundChannelName with the same number. Codec, splits and auto
// start stay unset; tests that need them set them.
audio_worker::VideoRecording Recording(std::uint32_t id, audio_worker::VideoRecordingContainer container) {
  audio_worker::VideoRecording recording;
  recording.set_session_id(id);
  recording.set_recording_name("Studio take");
  recording.mutable_source()->set_kind(audio_worker::VIDEO_SOURCE_INBOUND_STREAM);
  recording.mutable_source()->set_session_id(id);
  recording.set_container(container);
  return recording;
}

// Feeds a recorder through channel_: PublishEncoded queues a picture, the recorder's own thread
// writes it, and Status tells how far it got. The encoded sources are made once per suite because
// ffmpeg is slow, while the output folder, the channel and sent_ are new for each test.
class RecorderFedDirectly : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RecorderWithHeldDiskCheck inherits this pair and runs it again for its own suite, so set-up
    // has to allocate afresh after the other suite's tear-down has deleted the objects.
    folder_ = new testing::TempFolder();
    pictures_ = new std::vector<EncodedPicture>(H264Pictures(folder_->path(), 320, 240, 50));
    small_ = new std::vector<EncodedPicture>(H264Pictures(folder_->path(), 160, 120, 25));
  }
  static void TearDownTestSuite() {
    delete pictures_;
    delete small_;
    delete folder_;
  }

  // The options capture this fixture, so a recorder must not outlive the test. The tests keep it
  // in a local variable, which goes before the fixture does.
  std::unique_ptr<VideoRecorder> Make(const audio_worker::VideoRecording& recording) {
    VideoRecorder::Options options;
    options.folder = files_.path();
    // Goes through the virtual FreeSpace at the time of the check, which lets a derived fixture
    // block the recorder's thread or report another amount.
    options.free_bytes = [this](const std::filesystem::path&) { return FreeSpace(); };
    options.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); };
    return std::make_unique<VideoRecorder>(recording, channel_, std::move(options));
  }
  // 2^40 bytes, one TiB, so the disk check doesn't end a recording by itself.
  virtual std::int64_t FreeSpace() { return std::int64_t{1} << 40; }

  // The source pictures again and again, 3600 ticks apart from start. Paced,
  // each picture is written before the next is sent (as long as recording),
  // so that the bounded queue never overflows.
  void Send(const VideoRecorder& recorder, int count, std::uint32_t start = 1000, std::uint32_t step = 3600,
            bool paced = true) {
    // sent_ runs on across calls and picks the picture, so keyframes fall where sent_ is a
    // multiple of 25. The time stamp depends on this call's i alone and begins again at start.
    for (int i = 0; i < count; ++i) {
      EncodedPicture picture = (*pictures_)[static_cast<std::size_t>(sent_ % 50)];
      picture.timestamp = start + static_cast<std::uint32_t>(i) * step;
      // Read before publishing: the recorder's thread may write the picture at once, and a count
      // taken afterwards would then wait for a rise that has already happened.
      const std::uint64_t before = Status(recorder).pictures();
      channel_->PublishEncoded(picture);
      ++sent_;
      // Gives up after 5000 waits of 200 microseconds, about a second a picture. The recording()
      // test ends the wait at once when the recorder has stopped by itself, as on a full disk.
      for (int wait = 0; paced && wait < 5000 && recorder.recording() && Status(recorder).pictures() == before;
           ++wait) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  }
  static std::uint64_t Frames(const std::filesystem::path& path) { return ProbeVideoFile(path).frames; }
  audio_worker::VideoRecordingLiveStatus Status(const VideoRecorder& recorder) {
    audio_worker::VideoRecordingLiveStatus status;
    recorder.FillStatus(&status);
    return status;
  }

  static testing::TempFolder* folder_;
  static std::vector<EncodedPicture>* pictures_;
  static std::vector<EncodedPicture>* small_;
  testing::TempFolder files_;
  std::shared_ptr<VideoChannel> channel_ = std::make_shared<VideoChannel>("inbound/7");
  int sent_ = 0;
};

testing::TempFolder* RecorderFedDirectly::folder_ = nullptr;
std::vector<EncodedPicture>* RecorderFedDirectly::pictures_ = nullptr;
std::vector<EncodedPicture>* RecorderFedDirectly::small_ = nullptr;

// A split is made at a keyframe, not at the exact minute, and time in the new file is counted from
// its own first picture. At 90000 ticks a second the source's keyframes fall at 0, 25, 50 and 75
// s.
TEST_F(RecorderFedDirectly, SplitsAtTheMinuteInTicksAndStartsTheNextFileAtZero) {
  auto recording = Recording(7, audio_worker::VIDEO_RECORDING_CONTAINER_MKV);
  recording.set_split_minutes(1);
  const auto recorder = Make(recording);
  recorder->Start();
  // One picture a second: the keyframe at 75 s is the first at or past 60 s.
  Send(*recorder, 100, 1000, 90000);
  // Stop writes what is still queued and closes the file before it returns, so the files can be
  // read right after it.
  recorder->Stop();
  const auto files = recorder->written_files();
  ASSERT_EQ(files.size(), 2u);
  // The keyframe that triggers the split goes into the new file: pictures 0 to 74 are in the
  // first, 75 to 99 in the second.
  EXPECT_EQ(Frames(files[0]), 75u);
  EXPECT_EQ(Frames(files[1]), 25u);
  // "Studio_take_" is 12 characters long, so this compares the prefix and takes whatever follows
  // as it is.
  EXPECT_EQ(files[0].filename().string(), "Studio_take_" + files[0].filename().string().substr(12));
  EXPECT_NE(files[1].filename().string().find("-2.mkv"), std::string::npos) << files[1];
  std::string error;
  const auto second = OpenVideoFile(files[1], error);
  ASSERT_NE(second, nullptr);
  DemuxedPicture picture;
  ASSERT_TRUE(second->Next(picture, error));
  EXPECT_TRUE(picture.keyframe);
  // That picture was stamped 1000 + 75 * 90000 = 6751000 ticks.
  EXPECT_EQ(picture.pts_us, 0);
  const auto status = Status(*recorder);
  EXPECT_EQ(status.files(), 2u);
  // Elapsed time adds up each file's span from first to last picture. The second between pictures
  // 74 and 75 lies across the split and isn't counted, so the sum is 98000 ms, not 99000.
  EXPECT_EQ(status.elapsed_ms(), 74000 + 24000);
  EXPECT_EQ(status.pictures(), 100u);
  recorder->Stop();  // a second stop does nothing
  EXPECT_EQ(recorder->written_files().size(), 2u);
}

TEST_F(RecorderFedDirectly, SplitsAfterOneHundredMebibytes) {
  auto recording = Recording(8, audio_worker::VIDEO_RECORDING_CONTAINER_MP4);
  recording.set_split_megabytes(100);
  const auto recorder = Make(recording);
  recorder->Start();
  // Keyframes of 8 MiB. The file holds every picture handed to it, so the
  // 14th keyframe is the first to find 13 of them, 104 MiB, on disk. Each is
  // written before the next comes: sixteen at once would be more than the
  // 128 MiB that may wait.
  EncodedPicture big = (*pictures_)[0];
  // 0x55 holds no zero bytes, so the padding can't form a start code and merely lengthens the
  // picture's last unit.
  big.data.insert(big.data.end(), std::size_t{8} << 20, 0x55);
  for (int i = 0; i < 16; ++i) {
    big.timestamp = static_cast<std::uint32_t>(i) * 3600;
    channel_->PublishEncoded(big);
    // The wait is bounded at about five seconds a picture; if the count doesn't rise, the loop
    // goes on and the expectations below fail instead of the test hanging.
    for (int wait = 0; wait < 25000 && Status(*recorder).pictures() < static_cast<std::uint64_t>(i + 1); ++wait)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  recorder->Stop();
  const auto files = recorder->written_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(Frames(files[0]), 13u);
  // 104857600 is 100 MiB. Twelve keyframes make 96 MiB, still too little, so the file passes the
  // limit before it is closed.
  EXPECT_GE(std::filesystem::file_size(files[0]), 104857600u);
  EXPECT_EQ(Frames(files[1]), 3u);
}

// What matters is whether the parameter sets differ, not whether they are present: the keyframe at
// picture 25 repeats them and stays in the file, while the first 160x120 keyframe opens another.
TEST_F(RecorderFedDirectly, ANewSpsBeginsANewFileAndTheSameOneKeepsIt) {
  const auto recorder = Make(Recording(9, audio_worker::VIDEO_RECORDING_CONTAINER_MP4));
  recorder->Start();
  Send(*recorder, 50);  // two keyframes repeating the same parameter sets
  for (std::size_t i = 0; i < small_->size(); ++i) {
    EncodedPicture picture = (*small_)[i];
    // Send's last picture was stamped 1000 + 49 * 3600 = 177400, so 500000 keeps time going
    // forward over the change of size. These 25 are sent unpaced, as they fit in the queue.
    picture.timestamp = 500000 + static_cast<std::uint32_t>(i) * 3600;
    channel_->PublishEncoded(picture);
  }
  recorder->Stop();
  const auto files = recorder->written_files();
  ASSERT_EQ(files.size(), 2u);
  const VideoFileInfo first = ProbeVideoFile(files[0]);
  const VideoFileInfo second = ProbeVideoFile(files[1]);
  EXPECT_EQ(first.frames, 50u);
  EXPECT_EQ(first.format.width, 320u);
  EXPECT_EQ(second.frames, 25u);
  EXPECT_EQ(second.format.width, 160u);
  EXPECT_EQ(second.format.height, 120u);
  // The stream's parameter sets stay known across a stop: a keyframe without
  // them opens the next file.
  recorder->Start();
  EncodedPicture bare = (*small_)[0];
  std::vector<NalView> slices;
  for (const NalView& unit : SplitAnnexB(bare.data.data(), bare.data.size())) {
    // Type 5 is a slice of an IDR picture. Keeping those alone leaves out the SPS (7), the PPS (8)
    // and the delimiter (9).
    if ((unit.data[0] & 0x1F) == 5) slices.push_back(unit);
  }
  // The views in slices point into bare.data, so the new bytes are gathered in a separate buffer
  // and assigned when the views are no longer needed.
  Bytes only_slice;
  for (const NalView& unit : slices) {
    const std::uint8_t start[] = {0, 0, 0, 1};
    only_slice.insert(only_slice.end(), start, start + 4);
    only_slice.insert(only_slice.end(), unit.data, unit.data + unit.size);
  }
  bare.data = only_slice;
  channel_->PublishEncoded(bare);
  recorder->Stop();
  // The list of written files carries on over a stop and a start, so the new file is the third.
  ASSERT_EQ(recorder->written_files().size(), 3u);
  EXPECT_EQ(Frames(recorder->written_files()[2]), 1u);
}

// A keyframe whose SPS claims a picture past the codec's highest level (here
// 2^31 samples wide) opens no file in either container: the size is refused
// where it is read, never written into a header wrapped.
TEST_F(RecorderFedDirectly, AnSpsClaimingAPictureTooLargeOpensNoFile) {
  testing::H264SpsFields huge;
  // Width is counted in macroblocks of 16 samples: 2^27 * 16 = 2^31, one more than a signed 32-bit
  // integer can hold.
  huge.width_mbs = 1u << 27;
  const auto huge_sps = testing::H264Sps(huge);
  EncodedPicture picture = (*pictures_)[0];
  // The SPS travels with the keyframe; in another picture the loop below would find nothing to
  // replace.
  ASSERT_TRUE(picture.keyframe);
  Bytes data;
  for (const NalView& unit : SplitAnnexB(picture.data.data(), picture.data.size())) {
    const bool sps = (unit.data[0] & 0x1F) == 7;
    const std::uint8_t start[] = {0, 0, 0, 1};
    data.insert(data.end(), start, start + 4);
    if (sps) {
      // Takes the place of the whole unit, header byte included. The other units are copied
      // unchanged, so the size claimed by the SPS is the one thing that differs from a picture
      // that records normally.
      data.insert(data.end(), huge_sps.begin(), huge_sps.end());
    } else {
      data.insert(data.end(), unit.data, unit.data + unit.size);
    }
  }
  picture.data = data;
  picture.timestamp = 1000;
  for (const auto container : {audio_worker::VIDEO_RECORDING_CONTAINER_MP4, audio_worker::VIDEO_RECORDING_CONTAINER_MKV}) {
    SCOPED_TRACE(container);
    const auto recorder = Make(Recording(12, container));
    recorder->Start();
    channel_->PublishEncoded(picture);
    // The picture is read on the recorder's thread, so the error appears some time after
    // PublishEncoded has returned.
    ASSERT_TRUE(testing::WaitUntil([&] { return !Status(*recorder).last_error().empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(Status(*recorder).last_error(), "could not read the H.264 stream's picture size");
    recorder->Stop();
    EXPECT_TRUE(recorder->written_files().empty());
    // Catches an empty or half-written file that written_files() wouldn't list. Both containers
    // use the same folder, so the second pass needs the first to have left nothing either.
    EXPECT_TRUE(std::filesystem::is_empty(files_.path()));
  }
}

TEST_F(RecorderFedDirectly, TimeStampsGoingBackAndWrapping) {
  const auto recorder = Make(Recording(10, audio_worker::VIDEO_RECORDING_CONTAINER_MKV));
  recorder->Start();
  // Five steps lead to 0xFFFFFFFF exactly, and the sixth lands on 3599.
  const std::uint32_t start = 0xFFFFFFFFu - 3600 * 5;  // wraps after five pictures
  Send(*recorder, 10, start);
  EXPECT_TRUE(recorder->recording());
  recorder->Stop();
  // Nine steps of 3600 ticks: 360 ms, across the wrap.
  auto status = Status(*recorder);
  EXPECT_EQ(status.elapsed_ms(), 360);
  recorder->Start();
  // Ten pictures were sent, so without this the next would be picture 10, and the restarted
  // recorder would skip everything up to the keyframe at 25.
  sent_ = 0;
  Send(*recorder, 25, 0);  // a fresh keyframe: the file's time starts again
  EncodedPicture back = (*pictures_)[1];
  // 90 ticks, or 1 ms, before the last picture's 24 * 3600. It isn't a keyframe, so it goes into
  // the file already open.
  back.timestamp = 24 * 3600 - 90;
  channel_->PublishEncoded(back);
  recorder->Stop();
  status = Status(*recorder);
  // Elapsed time follows the latest picture even when that one goes back: 960 - 1 = 959 ms, added
  // to the 360 ms of the first run.
  EXPECT_EQ(status.elapsed_ms(), 360 + 24 * 40 - 1);
}

TEST_F(RecorderFedDirectly, WaitsForAKeyframeWithoutCountingAnything) {
  const auto recorder = Make(Recording(11, audio_worker::VIDEO_RECORDING_CONTAINER_MKV));
  recorder->Start();
  // Starts at 1 to leave out the keyframe; pictures 1 to 24 all depend on it and can't open a
  // file.
  for (int i = 1; i < 25; ++i) {
    EncodedPicture picture = (*pictures_)[static_cast<std::size_t>(i)];
    picture.timestamp = static_cast<std::uint32_t>(i) * 3600;
    channel_->PublishEncoded(picture);
  }
  // Stopping makes sure the queued pictures have been dealt with, and starting again makes the
  // waiting state current. The counters carry on over a restart, so a zero below covers the first
  // run too.
  recorder->Stop();
  recorder->Start();
  auto status = Status(*recorder);
  EXPECT_TRUE(status.waiting_for_keyframe());
  EXPECT_EQ(status.pictures(), 0u);
  // Pictures passed over while waiting aren't drops; that counter is for pictures the queue had no
  // room for.
  EXPECT_EQ(status.pictures_dropped(), 0u);
  EXPECT_TRUE(recorder->written_files().empty());
  recorder->Stop();
}

// The disk check of the 250th picture can be held, so that the queue fills.
class RecorderWithHeldDiskCheck : public RecorderFedDirectly {
 protected:
  // Called on the recorder's thread, which then stands still until Release. released_ stays true,
  // so later checks pass straight through.
  std::int64_t FreeSpace() override {
    std::unique_lock lock(mutex_);
    held_ = true;
    changed_.notify_all();
    // Waiting gives up the mutex, which is what lets WaitUntilHeld and Release in while the check
    // is held.
    changed_.wait(lock, [&] { return released_; });
    return free_;
  }
  void WaitUntilHeld() {
    std::unique_lock lock(mutex_);
    // held_ isn't reset, so this returns at once if the check began before the call.
    changed_.wait(lock, [&] { return held_; });
  }
  // Has to come before Stop: Stop waits for the queue to be written, and that can't go on while
  // the check is held.
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  std::int64_t free_ = std::int64_t{1} << 40;
};

TEST_F(RecorderWithHeldDiskCheck, NinetyQueuedThenDropsUntilAKeyframeFindsRoom) {
  const auto recorder = Make(Recording(12, audio_worker::VIDEO_RECORDING_CONTAINER_MKV));
  recorder->Start();
  Send(*recorder, 250);  // the 250th is the 50th picture of the source's cycle: non-key next
  // Until the recorder's thread is known to stand still it could take pictures off the queue, and
  // the number that fit would vary.
  WaitUntilHeld();
  // Unpaced, because the count can't rise during the hold and each picture would use up its full
  // wait. These 90 fill the queue exactly.
  Send(*recorder, 90, 250 * 3600, 3600, false);
  EncodedPicture extra = (*pictures_)[1];
  extra.timestamp = 340 * 3600;
  channel_->PublishEncoded(extra);
  channel_->PublishEncoded(extra);
  // Drops are counted inside PublishEncoded on the caller's thread, so the number is final here
  // although the recorder's thread is held.
  EXPECT_EQ(Status(*recorder).pictures_dropped(), 2u);
  Release();
  recorder->Stop();
  recorder->Start();
  // The 250 written before the hold plus the 90 queued, which Stop wrote out. The two dropped
  // pictures aren't included.
  EXPECT_EQ(Status(*recorder).pictures(), 340u);
  EncodedPicture key = (*pictures_)[0];
  key.timestamp = 0;
  channel_->PublishEncoded(key);
  recorder->Stop();
  EXPECT_EQ(Status(*recorder).pictures(), 341u);
}

// Large pictures waiting for the disk are bounded by their bytes too (128 MiB),
// not only by their number: 42 of 3 MiB wait, the rest are dropped.
TEST_F(RecorderWithHeldDiskCheck, LargePicturesWaitingAreBoundedByTheirBytes) {
  const auto recorder = Make(Recording(14, audio_worker::VIDEO_RECORDING_CONTAINER_MKV));
  recorder->Start();
  Send(*recorder, 250);
  WaitUntilHeld();
  EncodedPicture large = (*pictures_)[1];
  // The low five bits of 0x0C give type 12, filler data, which decoders skip. The picture grows by
  // 3 MiB and remains valid H.264.
  const std::uint8_t filler[] = {0, 0, 0, 1, 0x0C};
  large.data.insert(large.data.end(), filler, filler + sizeof filler);
  large.data.resize(large.data.size() + (std::size_t{3} << 20), 0xFF);
  for (std::uint32_t i = 0; i < 60; ++i) {
    large.timestamp = (250 + i) * 3600;
    channel_->PublishEncoded(large);
  }
  // 42 pictures take a little over 126 MiB and a 43rd would need 129, so 60 - 42 = 18 are dropped,
  // well before the limit of 90 pictures.
  EXPECT_EQ(Status(*recorder).pictures_dropped(), 18u);
  Release();
  recorder->Stop();
  // 250 written before the hold and the 42 that were waiting.
  EXPECT_EQ(Status(*recorder).pictures(), 292u);
}

TEST_F(RecorderWithHeldDiskCheck, NearlyFullDiskStopsAtThe250thPicture) {
  // Set before the recorder exists, so its thread can't read the old value. Releasing in advance
  // makes the check return at once instead of holding.
  free_ = std::int64_t{900} << 20;
  Release();
  const auto recorder = Make(Recording(13, audio_worker::VIDEO_RECORDING_CONTAINER_MP4));
  recorder->Start();
  // The last 50 arrive after the recorder has stopped itself; they aren't waited for and aren't
  // counted.
  Send(*recorder, 300);
  EXPECT_FALSE(recorder->recording());
  const auto status = Status(*recorder);
  EXPECT_EQ(status.last_error(), "the disk is nearly full, so recording stopped");
  EXPECT_EQ(status.pictures(), 250u);
  ASSERT_EQ(recorder->written_files().size(), 1u);
  // Read without calling Stop: the recorder has closed the file itself, and the 250th picture was
  // written before the check ended the recording.
  EXPECT_EQ(Frames(recorder->written_files()[0]), 250u);
}

TEST(RecordingFiles, StemsAndNames) {
  struct Stem {
    std::string name, stem;
  };
  // A run of unusable characters becomes one underscore and those at the ends go, so " . " in the
  // third name turns into "_". When nothing is left the stem is "recording", and long names are
  // cut at 80 characters.
  const Stem stems[] = {
      {"???", "recording"},
      {std::string(100, 'a'), std::string(80, 'a')},
      {"  .Studio . take.", "Studio_take"},
      {"Take-1_b", "Take-1_b"},
      {"", "recording"},
  };
  for (const Stem& s : stems) EXPECT_EQ(recordings::FileStem(s.name), s.stem) << s.name;
  struct Name {
    std::string name, refusal;
  };
  // The order of the rules shows here too: the second name has 161 characters and a leading dot
  // but is refused for its length, and "../x" falls to the dot rule before its slash matters. 156
  // letters plus ".mkv" make 160, the longest accepted.
  const Name names[] = {
      {"", "the file needs a name"},
      {"." + std::string(156, 'a') + ".mkv", "the file name is too long"},
      {".hidden.mkv", "the file name can't start with a dot"},
      {"../x", "the file name can't start with a dot"},
      {"a/b.mkv", "not a recording on this core"},
      {"take.mov", "not a recording on this core"},
      {"take.mkv ", "not a recording on this core"},
      {".mkv", "the file name can't start with a dot"},
      {"x.webm", ""},
      {"Take 1 (B).MP4", ""},
      {std::string(156, 'a') + ".mkv", ""},
  };
  for (const Name& n : names) EXPECT_EQ(recordings::NameRefusal(n.name), n.refusal) << n.name;
}

TEST(RecordingRegistry, ValidationAndReconcile) {
  testing::TempFolder folder;
  // The registry is one object for the whole process, so the test points it at its own folder and
  // has to leave it empty.
  auto& registry = VideoRecordings::Instance();
  registry.UseFolder(folder.path());
  auto vp9 = Recording(21, audio_worker::VIDEO_RECORDING_CONTAINER_MP4);
  vp9.set_codec(audio_worker::VIDEO_CODEC_VP9);
  EXPECT_EQ(VideoRecordings::ValidationError(vp9), "VP9 is recorded to WebM or MKV files, not MP4");
  vp9.set_codec(audio_worker::VIDEO_CODEC_UNKNOWN);
  // With the codec still unknown, MP4 can't be ruled out, so the recording is accepted.
  EXPECT_EQ(VideoRecordings::ValidationError(vp9), "");
  auto split = Recording(22, audio_worker::VIDEO_RECORDING_CONTAINER_MKV);
  // 1440 minutes are exactly 24 hours, and the limit itself is allowed.
  split.set_split_minutes(1440);
  EXPECT_EQ(VideoRecordings::ValidationError(split), "");
  split.set_split_minutes(1441);
  EXPECT_EQ(VideoRecordings::ValidationError(split), "split files at most every 24 hours");
  auto vc2 = Recording(23, audio_worker::VIDEO_RECORDING_CONTAINER_MKV);
  vc2.set_codec(audio_worker::VIDEO_CODEC_VC2);
  EXPECT_EQ(VideoRecordings::ValidationError(vc2), "video is recorded as H.264, H.265, VP8, VP9 or AV1");
  auto no_source = Recording(24, audio_worker::VIDEO_RECORDING_CONTAINER_MKV);
  no_source.mutable_source()->set_kind(audio_worker::VIDEO_SOURCE_UNKNOWN);
  EXPECT_EQ(VideoRecordings::ValidationError(no_source), "a video recording needs a source");

  std::string error;
  EXPECT_EQ(registry.Add(Recording(31, audio_worker::VIDEO_RECORDING_CONTAINER_MKV), error), 1);
  // The id alone makes it a duplicate; the different container doesn't matter, and the first
  // recording stays.
  EXPECT_EQ(registry.Add(Recording(31, audio_worker::VIDEO_RECORDING_CONTAINER_WEBM), error), 3);
  EXPECT_EQ(error, "video recording 31 is already loaded");
  google::protobuf::RepeatedPtrField<audio_worker::VideoRecording> list;
  *list.Add() = Recording(31, audio_worker::VIDEO_RECORDING_CONTAINER_MKV);
  *list.Add() = Recording(32, audio_worker::VIDEO_RECORDING_CONTAINER_MP4);
  // The list is the complete wanted state: 31 is already there and is kept, 32 is added.
  EXPECT_TRUE(registry.Reconcile(list));
  ASSERT_EQ(registry.Recordings(false).size(), 2u);
  // Same id with a changed setting: the entry is updated and no third one appears.
  list.Mutable(1)->set_split_megabytes(5);
  EXPECT_TRUE(registry.Reconcile(list));
  EXPECT_EQ(registry.Recordings(false)[1].split_megabytes(), 5u);
  EXPECT_FALSE(registry.Remove(99));
  // An empty list removes all recordings.
  EXPECT_TRUE(registry.Reconcile({}));
  EXPECT_TRUE(registry.Recordings(false).empty());
}

TEST_F(RecorderFedDirectly, TheRegistryTellsWhichRecordingWritesAFile) {
  auto& registry = VideoRecordings::Instance();
  registry.UseFolder(files_.path());
  auto recording = Recording(41, audio_worker::VIDEO_RECORDING_CONTAINER_MP4);
  recording.set_auto_start(true);
  std::string error;
  ASSERT_EQ(registry.Add(recording, error), 1) << error;
  // Replaces the fixture's own channel with the one the registry's recorder listens to, found by
  // name. It needs the matching Release at the end.
  channel_ = VideoChannelRegistry::Instance().Acquire(InboundChannelName(41));
  for (int i = 0; i < 5; ++i) {
    EncodedPicture picture = (*pictures_)[static_cast<std::size_t>(i)];
    picture.timestamp = static_cast<std::uint32_t>(i) * 3600;
    channel_->PublishEncoded(picture);
  }
  std::string open;
  // The file is opened on the recorder's thread once the keyframe arrives, so its name is polled
  // for, for about a second at most.
  for (int wait = 0; wait < 5000 && open.empty(); ++wait) {
    open = registry.Recordings(true)[0].live_status().current_file();
    if (open.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_FALSE(open.empty());
  // Only file names are compared.
  EXPECT_EQ(registry.Writing(std::filesystem::path("/elsewhere") / open), std::optional<std::uint32_t>(41));
  EXPECT_EQ(registry.Writing(files_.path() / "other.mp4"), std::nullopt);
  EXPECT_TRUE(registry.Remove(41));
  EXPECT_EQ(registry.Writing(files_.path() / open), std::nullopt);
  // Removing the recording closed its file, so it reads back without an error.
  EXPECT_EQ(ProbeVideoFile(files_.path() / open).error, "");
  VideoChannelRegistry::Instance().Release(InboundChannelName(41));
}

// A recording removed while its channel's thread encodes for it: the pictures
// of an encode under way must not reach the destroyed recorder.
TEST_F(RecorderFedDirectly, RemovedWhileItsChannelTranscodes) {
  auto& registry = VideoRecordings::Instance();
  registry.UseFolder(files_.path());
  auto recording = Recording(42, audio_worker::VIDEO_RECORDING_CONTAINER_WEBM);
  recording.set_auto_start(true);
  // Held for the whole test, so one channel with its running counters outlives all twenty
  // recorders.
  channel_ = VideoChannelRegistry::Instance().Acquire(InboundChannelName(42));
  // Large enough that an encode outlasts the removal of a recorder.
  std::vector<std::shared_ptr<Frame>> frames;
  for (std::uint32_t i = 0; i < 4; ++i) frames.push_back(testing::PatternFrame(1280, 720, Sampling::kYCbCr420, 8, i));
  std::atomic<bool> stop{false};
  std::thread source([&] {
    for (std::uint32_t i = 0; !stop; ++i) {
      auto frame = frames[i % frames.size()];
      // The four patterns are used again and again, and the channel may still be encoding an
      // earlier one, so the time stamp is written to a copy and not to the shared frame.
      auto copy = std::make_shared<Frame>(*frame);
      copy->timestamp = 3600 * (i + 1);
      channel_->PublishFrame(std::move(copy));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int round = 0; round < 20; ++round) {
    std::string error;
    ASSERT_EQ(registry.Add(recording, error), 1) << error;
    // The counter runs over the channel's whole life, so each round needs its own starting value
    // to see an encode made for the new recorder.
    const std::uint64_t before = channel_->stats().pictures_transcoded;
    // Removed as soon as an encode for it ended, so while the next one runs.
    ASSERT_TRUE(testing::WaitUntil([&] { return channel_->stats().pictures_transcoded > before; },
                                   std::chrono::seconds(20)));
    EXPECT_TRUE(registry.Remove(42));
  }
  // The thread loops until it sees this flag, so it must be set before join.
  stop = true;
  source.join();
  EXPECT_EQ(channel_->stats().encode_errors, 0u) << channel_->stats().last_error;
  // Each Remove has to have unsubscribed its recorder; one left behind in any round would show
  // here.
  EXPECT_EQ(channel_->subscribers(), 0u);
  VideoChannelRegistry::Instance().Release(InboundChannelName(42));
}

}  // namespace
}  // namespace orvex::video
