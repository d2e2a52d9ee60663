#include "video/files/VideoFilePlayer.h"

#include <algorithm>
#include <limits>

namespace orvex::video {

VideoFilePlayer::VideoFilePlayer(std::unique_ptr<IVideoDemuxer> reader, std::shared_ptr<VideoChannel> channel,
                                 bool repeat, std::function<std::uint32_t()> clock)
    : VideoFilePlayer(std::move(reader), std::move(channel), repeat, std::move(clock), Timing{}) {}

VideoFilePlayer::VideoFilePlayer(std::unique_ptr<IVideoDemuxer> reader, std::shared_ptr<VideoChannel> channel,
                                 bool repeat, std::function<std::uint32_t()> clock, Timing timing)
    : reader_(std::move(reader)),
      channel_(std::move(channel)),
      clock_(std::move(clock)),
      timing_(std::move(timing)),
      repeat_(repeat) {
  if (reader_) info_ = reader_->info();
  if (info_.format.fps_den != 0) {
    const double rate = static_cast<double>(info_.format.fps_num) / static_cast<double>(info_.format.fps_den);
    // No shorter than the spacing of two pictures may set it: a file of one
    // picture claiming millions of pictures a second would otherwise repeat
    // it with no time between the passes, as fast as the thread can run.
    if (rate > 0) interval_us_ = std::max(static_cast<std::int64_t>(1000000.0 / rate), kMinIntervalUs);
  }
  thread_ = std::thread([this] { Run(); });
}

VideoFilePlayer::~VideoFilePlayer() {
  {
    std::lock_guard hold(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  reader_.reset();
}

void VideoFilePlayer::Play() {
  {
    std::lock_guard hold(mutex_);
    if (state_ == State::Playing) return;
    if (state_ == State::Stopped) last_error_.clear();
    state_ = State::Playing;
    anchor_needed_ = true;
  }
  wake_.notify_all();
}

void VideoFilePlayer::Pause() {
  {
    std::lock_guard hold(mutex_);
    if (state_ != State::Playing) return;
    state_ = State::Paused;
  }
  wake_.notify_all();
}

void VideoFilePlayer::Stop() {
  {
    std::lock_guard hold(mutex_);
    state_ = State::Stopped;
    restart_ = true;
    seek_pending_ = false;
    position_us_ = 0;
  }
  wake_.notify_all();
}

void VideoFilePlayer::Seek(std::int64_t ms) {
  {
    std::lock_guard hold(mutex_);
    // Without a known duration any position may come: the microseconds of
    // the largest stay in range and land on the file's last keyframe.
    std::int64_t target = std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::int64_t>::max() / 1000);
    if (info_.duration_ms > 0) target = std::min(target, info_.duration_ms);
    seek_target_us_ = target * 1000;
    seek_pending_ = true;
  }
  wake_.notify_all();
}

void VideoFilePlayer::SetRepeat(bool repeat) {
  std::lock_guard hold(mutex_);
  repeat_ = repeat;
}

VideoFilePlayer::Status VideoFilePlayer::status() const {
  std::lock_guard hold(mutex_);
  Status status;
  status.playing = state_ == State::Playing;
  status.paused = state_ == State::Paused;
  status.position_ms = position_us_ / 1000;
  status.loops = loops_;
  status.pictures = pictures_;
  status.duration_ms = info_.duration_ms;
  status.repeat = repeat_;
  status.last_error = last_error_;
  return status;
}

VideoFilePlayer::SteadyTime VideoFilePlayer::Now() const {
  return timing_.steady_now ? timing_.steady_now() : std::chrono::steady_clock::now();
}

void VideoFilePlayer::Anchor(std::int64_t media_us) {
  anchor_time_ = Now();
  anchor_media_us_ = media_us;
  anchor_clock_ = clock_ ? clock_() : 0;
}

void VideoFilePlayer::ApplySeek() {
  seek_pending_ = false;
  pending_.reset();
  restart_ = false;
  anchor_needed_ = true;
  loop_offset_us_ = 0;
  const std::int64_t landed = reader_ ? reader_->Seek(seek_target_us_) : 0;
  last_dts_us_ = landed;
  position_us_ = landed;
}

// A pause and a play that both came while the thread waited leave the state
// Playing, but the time line was renewed: the waiting picture goes back to be
// anchored again, or it would go out on the clock of before the pause.
bool VideoFilePlayer::Interrupted() const {
  return stopping_ || state_ != State::Playing || restart_ || seek_pending_ || anchor_needed_;
}

void VideoFilePlayer::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (seek_pending_) {
      ApplySeek();
    } else if (state_ == State::Playing) {
      Step(lock);
    } else {
      if (state_ == State::Stopped && restart_) pending_.reset();
      wake_.wait(lock, [this] { return stopping_ || state_ == State::Playing || seek_pending_; });
    }
  }
  pending_.reset();
}

void VideoFilePlayer::Step(std::unique_lock<std::mutex>& lock) {
  if (!reader_) {
    last_error_ = "the file could not be opened";
    state_ = State::Stopped;
    return;
  }
  if (restart_) {
    pending_.reset();
    reader_->Rewind();
    position_us_ = 0;
    restart_ = false;
    anchor_needed_ = true;
    loop_offset_us_ = 0;
    last_dts_us_ = 0;
  }
  if (!pending_) {
    DemuxedPicture picture;
    std::string error;
    if (reader_->Next(picture, error)) {
      if (picture.dts_us > last_dts_us_) interval_us_ = std::max(picture.dts_us - last_dts_us_, kMinIntervalUs);
      last_dts_us_ = picture.dts_us;
      pending_ = Pending{std::move(picture.data), picture.keyframe, picture.dts_us + loop_offset_us_,
                         picture.pts_us + loop_offset_us_};
    } else if (!error.empty()) {
      last_error_ = error;
      state_ = State::Stopped;
      restart_ = true;
      return;
    } else {
      // The end of the file; a file that gave no picture never loops.
      if (repeat_ && pictures_ > 0) {
        loop_offset_us_ += last_dts_us_ + interval_us_;
        last_dts_us_ = 0;
        ++loops_;
        reader_->Rewind();
      } else {
        state_ = State::Stopped;
        restart_ = true;
      }
      return;
    }
  }
  if (anchor_needed_) {
    Anchor(pending_->dts_us);
    anchor_needed_ = false;
  }
  const SteadyTime due = anchor_time_ + std::chrono::microseconds(pending_->dts_us - anchor_media_us_);
  while (Now() < due) {
    if (Interrupted()) return;
    if (timing_.wait_until) {
      timing_.wait_until(lock, wake_, due);
    } else {
      wake_.wait_until(lock, due);
    }
  }
  if (Interrupted()) return;

  EncodedPicture out;
  out.codec = info_.codec;
  out.data = std::move(pending_->data);
  out.keyframe = pending_->keyframe;
  // Signed ticks from the anchor, kept modulo 2^32; 0 means "no time", so it
  // goes out as 1.
  const std::int64_t ticks = (pending_->pts_us - anchor_media_us_) * 9 / 100;
  std::uint32_t stamp = anchor_clock_ + static_cast<std::uint32_t>(ticks);
  if (stamp == 0) stamp = 1;
  out.timestamp = stamp;
  out.capture_time_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  out.format = info_.format;
  position_us_ = pending_->dts_us - loop_offset_us_;
  ++pictures_;
  pending_.reset();
  const std::shared_ptr<VideoChannel> channel = channel_;
  lock.unlock();
  if (channel) channel->PublishEncoded(out);
  lock.lock();
}

}  // namespace orvex::video
