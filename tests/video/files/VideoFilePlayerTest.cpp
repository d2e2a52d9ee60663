// The video file player over a fake reader, with its steady clock and its
// 90 kHz media clock injected: pacing by decode time, stamps from
// presentation time, seeks, pauses, stops, repeats and reader errors.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/WaitUntil.h"
#include "video/core/VideoChannel.h"
#include "video/files/VideoFilePlayer.h"
#include "video/files/VideoFilesTestSupport.h"

namespace {

using orvex::video::Codec;
using orvex::video::DemuxedPicture;
using orvex::video::EncodedPicture;
using orvex::video::IVideoDemuxer;
using orvex::video::VideoChannel;
using orvex::video::VideoFileInfo;
using orvex::video::VideoFilePlayer;
using namespace std::chrono_literals;
using SteadyTime = VideoFilePlayer::SteadyTime;

// Pictures in memory: each picture's bytes carry its index; keyframes every
// `gop` pictures; an error in place of picture `fail_at` when set.
class FakeReader final : public IVideoDemuxer {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<std::int64_t> seeks;  // targets asked for, µs
  };

  FakeReader(std::vector<DemuxedPicture> pictures, std::int64_t duration_ms, std::shared_ptr<Shared> shared,
             int fail_at = -1, std::uint32_t fps_num = 25)
      : pictures_(std::move(pictures)), shared_(std::move(shared)), fail_at_(fail_at) {
    info_.container = "MKV";
    info_.codec = Codec::kVp8;
    info_.format.width = 320;
    info_.format.height = 240;
    info_.format.fps_num = fps_num;
    info_.format.fps_den = 1;
    info_.duration_ms = duration_ms;
  }
  const VideoFileInfo& info() const override { return info_; }
  bool Next(DemuxedPicture& picture, std::string& error) override {
    if (static_cast<int>(next_) == fail_at_) {
      error = "the file is cut short";
      return false;
    }
    if (next_ >= pictures_.size()) return false;
    picture = pictures_[next_++];
    return true;
  }
  void Rewind() override { next_ = 0; }
  std::int64_t Seek(std::int64_t target_us) override {
    {
      std::lock_guard hold(shared_->mutex);
      shared_->seeks.push_back(target_us);
    }
    std::size_t landed = 0;
    for (std::size_t i = 0; i < pictures_.size(); ++i)
      if (pictures_[i].keyframe && pictures_[i].dts_us <= target_us) landed = i;
    next_ = landed;
    return pictures_.empty() ? 0 : pictures_[landed].dts_us;
  }

 private:
  std::vector<DemuxedPicture> pictures_;
  std::shared_ptr<Shared> shared_;
  int fail_at_;
  std::size_t next_ = 0;
  VideoFileInfo info_;
};

std::vector<DemuxedPicture> Pictures(int count, std::int64_t spacing_us, std::int64_t pts_offset_us = 0, int gop = 25) {
  std::vector<DemuxedPicture> pictures;
  for (int i = 0; i < count; ++i) {
    DemuxedPicture picture;
    picture.data = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0x9d, 0x01, 0x2a};
    picture.dts_us = i * spacing_us;
    picture.pts_us = i * spacing_us + pts_offset_us;
    picture.keyframe = i % gop == 0;
    pictures.push_back(std::move(picture));
  }
  return pictures;
}

// A player on fake clocks, and what it published.
class PlayerRig {
 public:
  struct Seen {
    int index;
    std::uint32_t stamp;
    SteadyTime at;
  };

  PlayerRig(std::vector<DemuxedPicture> pictures, bool repeat, std::int64_t duration_ms = 0, int fail_at = -1,
            std::uint32_t clock_base = 1000, std::uint32_t fps_num = 25)
      : channel_(std::make_shared<VideoChannel>("file/test")), clock_base_(clock_base) {
    subscription_ = channel_->Subscribe(Codec::kVp8, {}, [this](const EncodedPicture& picture) {
      std::lock_guard hold(mutex_);
      seen_.push_back({picture.data[0] | (picture.data[1] << 8), picture.timestamp, now_});
    });
    VideoFilePlayer::Timing timing;
    timing.steady_now = [this] {
      std::lock_guard hold(mutex_);
      return now_;
    };
    // The fake time moves only when the test moves it: the player tells what
    // it waits for and looks again shortly, or at once when a control call
    // wakes it.
    timing.wait_until = [this](std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                               SteadyTime deadline) {
      {
        std::lock_guard hold(mutex_);
        waiting_for_ = deadline;
      }
      if (held_) {
        // A thread the scheduler leaves asleep: control calls come and go
        // without it seeing them.
        lock.unlock();
        parked_ = true;
        while (held_) std::this_thread::sleep_for(100us);
        parked_ = false;
        lock.lock();
        return;
      }
      wake.wait_for(lock, 1ms);
    };
    player_ = std::make_unique<VideoFilePlayer>(
        std::make_unique<FakeReader>(std::move(pictures), duration_ms, shared_, fail_at, fps_num), channel_, repeat,
        [this] { return MediaNow(); }, timing);
  }
  ~PlayerRig() {
    player_.reset();
    channel_->Unsubscribe(subscription_);
  }

  // 90 kHz ticks since the start of the fake time, from a base.
  std::uint32_t MediaNow() {
    std::lock_guard hold(mutex_);
    return clock_base_ + static_cast<std::uint32_t>(
                             std::chrono::duration_cast<std::chrono::microseconds>(now_ - start_).count() * 9 / 100);
  }
  void Advance(std::chrono::microseconds by) {
    std::lock_guard hold(mutex_);
    now_ += by;
  }
  bool WaitSeen(std::size_t count) {
    return orvex::testing::WaitUntil(
        [&] {
          std::lock_guard hold(mutex_);
          return seen_.size() >= count;
        },
        5s);
  }
  // Moves the fake time to each due time the player waits for until count
  // pictures have gone out.
  bool PlayOut(std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard hold(mutex_);
        if (seen_.size() >= count) return true;
        if (waiting_for_ > now_) now_ = waiting_for_;
      }
      std::this_thread::sleep_for(100us);
    }
    return false;
  }
  std::vector<Seen> seen() {
    std::lock_guard hold(mutex_);
    return seen_;
  }
  SteadyTime now() {
    std::lock_guard hold(mutex_);
    return now_;
  }
  std::vector<std::int64_t> seeks() {
    std::lock_guard hold(shared_->mutex);
    return shared_->seeks;
  }
  VideoFilePlayer& player() { return *player_; }
  // Keeps the player's thread in its wait until Release; returns once it is there.
  bool Hold() {
    held_ = true;
    return orvex::testing::WaitUntil([&] { return parked_.load(); }, 5s);
  }
  void Release() { held_ = false; }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> parked_{false};
  std::mutex mutex_;
  const SteadyTime start_ = SteadyTime{} + 1h;
  SteadyTime now_ = start_;
  SteadyTime waiting_for_{};
  std::vector<Seen> seen_;
  std::shared_ptr<VideoChannel> channel_;
  std::uint64_t subscription_ = 0;
  std::uint32_t clock_base_;
  std::shared_ptr<FakeReader::Shared> shared_ = std::make_shared<FakeReader::Shared>();
  std::unique_ptr<VideoFilePlayer> player_;
};

TEST(VideoFilePlayer, SeeksAreClampedToTheFile) {
  struct Case {
    std::int64_t duration_ms;
    std::int64_t asked_ms;
    std::int64_t target_us;
  };
  for (const Case c : {Case{10000, -5, 0}, Case{10000, 20000, 10000000}, Case{10000, 4000, 4000000},
                       Case{0, 20000, 20000000}}) {
    PlayerRig rig(Pictures(10, 40000), false, c.duration_ms);
    rig.player().Seek(c.asked_ms);
    ASSERT_TRUE(orvex::testing::WaitUntil([&] { return !rig.seeks().empty(); }, 5s));
    EXPECT_EQ(rig.seeks().front(), c.target_us) << c.duration_ms << " " << c.asked_ms;
  }
}

TEST(VideoFilePlayer, StopThenSeekThenPlayStartsWhereTheReaderLanded) {
  // 15 s at 25 per second, a keyframe every second.
  PlayerRig rig(Pictures(375, 40000), false, 15000);
  rig.player().Play();
  ASSERT_TRUE(rig.PlayOut(3));
  rig.player().Stop();
  rig.player().Seek(10000);
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return rig.player().status().position_ms == 10000; }, 5s));
  rig.player().Play();
  ASSERT_TRUE(rig.PlayOut(5));
  EXPECT_EQ(rig.seen()[3].index, 250);  // the keyframe at 10 s, not the start
  EXPECT_EQ(rig.seen()[4].index, 251);
  // A play while playing renews nothing.
  const auto before = rig.player().status();
  rig.player().Play();
  EXPECT_TRUE(rig.player().status().playing);
  EXPECT_EQ(rig.player().status().pictures, before.pictures);
}

TEST(VideoFilePlayer, AResumeAfterAFiveSecondPauseGoesOutAtOnceOnTheClockOfTheResume) {
  // Seen by the player's thread as it comes, or only after the play that
  // ended it: the picture after the pause is on the clock of the resume.
  for (const bool unseen : {false, true}) {
    SCOPED_TRACE(unseen ? "pause and play both unseen" : "pause seen");
    // Presentation 80 ms after decode, as with reordered pictures.
    PlayerRig rig(Pictures(50, 40000, 80000), false);
    rig.player().Pause();  // while stopped: nothing
    EXPECT_FALSE(rig.player().status().paused);
    rig.player().Play();
    ASSERT_TRUE(rig.WaitSeen(1));
    ASSERT_TRUE(rig.PlayOut(3));
    const auto first = rig.seen();
    // Stamps follow presentation time from the anchor: 40 ms = 3600 ticks apart.
    EXPECT_EQ(static_cast<std::uint32_t>(first[1].stamp - first[0].stamp), 3600u);
    EXPECT_EQ(first[1].at - first[0].at, 40ms);
    if (unseen) ASSERT_TRUE(rig.Hold());
    rig.player().Pause();
    ASSERT_TRUE(orvex::testing::WaitUntil([&] { return rig.player().status().paused; }, 5s));
    rig.Advance(5s);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(rig.seen().size(), 3u);
    const SteadyTime resumed = rig.now();
    const std::uint32_t clock_at_resume = rig.MediaNow();
    rig.player().Play();
    rig.Release();
    ASSERT_TRUE(rig.WaitSeen(4));
    // The time line goes on from there.
    ASSERT_TRUE(rig.PlayOut(5));
    const auto after = rig.seen();
    EXPECT_EQ(after[3].index, 3);
    EXPECT_EQ(after[3].at, resumed);
    EXPECT_EQ(after[3].stamp, clock_at_resume + 80000 * 9 / 100);
    EXPECT_EQ(static_cast<std::uint32_t>(after[4].stamp - after[3].stamp), 3600u);
  }
}

TEST(VideoFilePlayer, RepeatPassesContinueTheTimeLine) {
  PlayerRig rig(Pictures(3, 40000), true);
  rig.player().Play();
  ASSERT_TRUE(rig.PlayOut(8));
  const auto seen = rig.seen();
  // The second pass begins one interval after the last picture of the first.
  EXPECT_EQ(seen[3].index, 0);
  EXPECT_EQ(seen[3].at - seen[2].at, 40ms);
  EXPECT_EQ(static_cast<std::uint32_t>(seen[3].stamp - seen[0].stamp), 120000u * 9 / 100);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(static_cast<std::uint32_t>(seen[i].stamp - seen[i - 1].stamp), 3600u);
  const auto status = rig.player().status();
  EXPECT_GE(status.loops, 2u);
  EXPECT_GE(status.pictures, 8u);
  EXPECT_LE(status.position_ms, 80);
  EXPECT_TRUE(status.repeat);
}

TEST(VideoFilePlayer, AStampOfZeroGoesOutAsOne) {
  PlayerRig rig(Pictures(2, 40000), false, 0, -1, 0);
  rig.player().Play();
  ASSERT_TRUE(rig.WaitSeen(1));
  EXPECT_EQ(rig.seen()[0].stamp, 1u);
}

TEST(VideoFilePlayer, PicturesCloserThanAMillisecondSetTheIntervalToOne) {
  // Two pictures 200 µs apart, then a repeat: the next pass begins 200 µs
  // plus the 1000 µs floor after the first picture. A same-time pair keeps
  // the interval the file's rate gave (40 ms), and a rate of more than a
  // picture a millisecond gives the floor too.
  struct Case {
    std::int64_t spacing_us;
    std::chrono::microseconds next_pass;
    std::uint32_t fps_num = 25;
  };
  for (const Case c : {Case{200, 1200us}, Case{0, 40000us}, Case{0, 1000us, 2000000}}) {
    PlayerRig rig(Pictures(2, c.spacing_us), true, 0, -1, 1000, c.fps_num);
    rig.player().Play();
    ASSERT_TRUE(rig.PlayOut(3));
    const auto seen = rig.seen();
    EXPECT_EQ(seen[2].index, 0);
    EXPECT_EQ(seen[2].at - seen[0].at, c.next_pass) << c.spacing_us << " " << c.fps_num;
  }
}

TEST(VideoFilePlayer, AReaderErrorStopsPlaybackUntilTheNextPlay) {
  PlayerRig rig(Pictures(10, 40000), false, 0, 4);
  rig.player().Play();
  ASSERT_TRUE(rig.PlayOut(4));
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return !rig.player().status().playing; }, 5s));
  auto status = rig.player().status();
  EXPECT_FALSE(status.paused);
  EXPECT_EQ(status.last_error, "the file is cut short");
  rig.player().Play();
  ASSERT_TRUE(rig.WaitSeen(5));
  EXPECT_EQ(rig.seen()[4].index, 0);  // from the beginning again
  EXPECT_EQ(rig.player().status().last_error, "");
}

TEST(VideoFilePlayer, AFileWithoutPicturesNeverLoops) {
  PlayerRig rig({}, true);
  rig.player().Play();
  ASSERT_TRUE(orvex::testing::WaitUntil([&] { return !rig.player().status().playing; }, 5s));
  EXPECT_EQ(rig.player().status().loops, 0u);
}

// ffmpeg's clips played into a channel whose subscriber takes VP8 of another
// size: every picture the player publishes is decoded and encoded again. The
// player's clock moves on only once the channel has served the pictures
// before, so that a busy machine can't overflow the channel's queue.
TEST(VideoFilePlayerFiles, EveryPictureOfAFileTranscodes) {
  const auto& folder = orvex::testing::VideoDataFolder();
  struct Case {
    const char* file;
    const char* encoder;
  };
  for (const Case c : {Case{"t-h264.mp4", "-c:v libx264 -preset ultrafast -g 5"},
                       Case{"t-av1.webm", "-c:v libaom-av1 -cpu-used 8 -g 25"}}) {
    const auto path = folder.path() / c.file;
    ASSERT_TRUE(orvex::testing::MakeClip(path, "320x240", 25, c.encoder));
    std::string error;
    auto reader = orvex::video::OpenVideoFile(path, error);
    ASSERT_NE(reader, nullptr) << error;
    const auto channel = std::make_shared<VideoChannel>(std::string("test/") + c.file);
    std::atomic<int> received{0};
    orvex::video::Format small;
    small.width = 160;
    small.height = 120;
    std::atomic<bool> all_vp8{true};
    const auto id = channel->Subscribe(Codec::kVp8, small, [&](const EncodedPicture& picture) {
      if (picture.codec != Codec::kVp8 || picture.data.empty()) all_vp8 = false;
      ++received;
    });
    std::atomic<std::int64_t> now_ns{0};
    VideoFilePlayer::Timing timing;
    timing.steady_now = [&] { return SteadyTime(std::chrono::nanoseconds(now_ns.load())); };
    timing.wait_until = [&](std::unique_lock<std::mutex>& lock, std::condition_variable&, SteadyTime due) {
      lock.unlock();
      orvex::testing::WaitUntil(
          [&] {
            const auto stats = channel->stats();
            return received.load() + stats.pictures_dropped >= stats.pictures;
          },
          5s);
      now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
      lock.lock();
    };
    {
      VideoFilePlayer player(std::move(reader), channel, false, {}, timing);
      player.Play();
      ASSERT_TRUE(orvex::testing::WaitUntil([&] { return received.load() == 25; }, 60s))
          << c.file << " " << received.load() << " decode errors " << channel->stats().decode_errors
          << " dropped " << channel->stats().pictures_dropped << " " << channel->stats().last_error;
    }
    channel->Unsubscribe(id);
    EXPECT_TRUE(all_vp8) << c.file;
    EXPECT_EQ(channel->stats().pictures_dropped, 0u) << c.file;
    EXPECT_EQ(channel->stats().decode_errors, 0u) << c.file;
  }
}

}  // namespace
