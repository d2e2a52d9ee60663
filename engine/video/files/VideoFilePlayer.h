#pragma once

// Plays one opened video file in real time into one video channel, without
// decoding: its thread reads one compressed picture ahead, waits until the
// picture is due by its decode time, stamps it at 90 kHz from the media clock
// and its presentation time, and publishes it. Play, pause, stop (which
// rewinds), seek and repeat only set flags and wake the thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "video/core/VideoChannel.h"
#include "video/containers/VideoDemuxer.h"

namespace orvex::video {

class VideoFilePlayer {
 public:
  enum class State { Stopped = 0, Playing = 1, Paused = 2 };

  struct Status {
    bool playing = false;
    bool paused = false;
    std::int64_t position_ms = 0;
    std::uint64_t loops = 0;
    std::uint64_t pictures = 0;
    std::int64_t duration_ms = 0;
    bool repeat = false;
    std::string last_error;
  };

  using SteadyTime = std::chrono::steady_clock::time_point;
  // Where the player reads its times and how it waits for a due picture;
  // tests give their own. Empty members take the steady clock and the
  // player's own condition variable.
  struct Timing {
    std::function<SteadyTime()> steady_now;
    std::function<void(std::unique_lock<std::mutex>&, std::condition_variable&, SteadyTime)> wait_until;
  };

  // The picture interval until the file's pictures say otherwise, when the
  // format gives no rate: 25 pictures per second.
  static constexpr std::int64_t kDefaultIntervalUs = 40000;
  // The shortest interval the spacing of two pictures can set.
  static constexpr std::int64_t kMinIntervalUs = 1000;

  // clock: the media time in 90 kHz ticks; empty uses 0. Starts the thread,
  // Stopped and at the beginning of the file.
  VideoFilePlayer(std::unique_ptr<IVideoDemuxer> reader, std::shared_ptr<VideoChannel> channel, bool repeat,
                  std::function<std::uint32_t()> clock);
  VideoFilePlayer(std::unique_ptr<IVideoDemuxer> reader, std::shared_ptr<VideoChannel> channel, bool repeat,
                  std::function<std::uint32_t()> clock, Timing timing);
  ~VideoFilePlayer();
  VideoFilePlayer(const VideoFilePlayer&) = delete;
  VideoFilePlayer& operator=(const VideoFilePlayer&) = delete;

  void Play();
  void Pause();
  // Stops and rewinds to the beginning.
  void Stop();
  // To the keyframe at or before ms, clamped to the file's duration.
  void Seek(std::int64_t ms);
  void SetRepeat(bool repeat);
  Status status() const;

 private:
  struct Pending {
    Bytes data;
    bool keyframe = false;
    std::int64_t dts_us = 0;  // with the loop offset
    std::int64_t pts_us = 0;  // with the loop offset
  };

  void Run();
  void Step(std::unique_lock<std::mutex>& lock);
  void Anchor(std::int64_t media_us);
  void ApplySeek();
  bool Interrupted() const;
  SteadyTime Now() const;

  std::unique_ptr<IVideoDemuxer> reader_;
  VideoFileInfo info_;
  std::shared_ptr<VideoChannel> channel_;
  std::function<std::uint32_t()> clock_;
  Timing timing_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool repeat_ = false;
  State state_ = State::Stopped;
  bool restart_ = true;
  bool anchor_needed_ = true;
  bool stopping_ = false;
  SteadyTime anchor_time_{};
  std::int64_t anchor_media_us_ = 0;
  std::uint32_t anchor_clock_ = 0;
  std::int64_t loop_offset_us_ = 0;
  std::int64_t last_dts_us_ = 0;
  std::int64_t interval_us_ = kDefaultIntervalUs;
  std::int64_t position_us_ = 0;
  std::uint64_t loops_ = 0;
  std::uint64_t pictures_ = 0;
  std::string last_error_;
  std::optional<Pending> pending_;
  std::int64_t seek_target_us_ = 0;
  bool seek_pending_ = false;
  std::thread thread_;
};

}  // namespace orvex::video
