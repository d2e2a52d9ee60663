/*
 * Moves encoded pictures from a channel's callback through a bounded queue to one thread that cuts
 * them into files. Start subscribes, OnPicture fills the queue, and Run takes the items in order:
 * a picture goes on to the open muxer or begins a new file, a stop marker closes the file and
 * wakes the waiting Stop. The mutex guards the queue, the flags and the status figures; the muxer
 * and the file clock are used by the recorder thread alone. Calls into the channel are made with
 * the mutex released, since its callback takes it too.
 */
#include "video/recordings/VideoRecorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "logging/Log.h"
#include "system/DataFolderRules.h"
#include "video/core/AnnexB.h"
#include "video/core/Av1Bitstream.h"
#include "video/core/VpxBitstream.h"
#include "video/recordings/RecordingFiles.h"
#include "video/recordings/VideoRecordings.h"
#include "video/streams/VideoProto.h"

namespace orvex::video {
namespace {

constexpr std::uint64_t kPicturesBetweenDiskChecks = 250;

std::string FileNameText(const std::filesystem::path& path) { return datafolder::ToUtf8(path.filename()); }

}  // namespace

VideoRecorder::VideoRecorder(const audio_worker::VideoRecording& recording, std::shared_ptr<VideoChannel> channel,
                             Options options)
    : recording_config_(recording),
      container_(VideoRecordings::ContainerOf(recording)),
      channel_(std::move(channel)),
      options_(std::move(options)) {
  recording_config_.clear_live_status();
  if (!options_.free_bytes) options_.free_bytes = recordings::FreeBytes;
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  // Started last, because Run uses the queue, the mutex and the options at once.
  thread_ = std::thread([this] { Run(); });
}

VideoRecorder::~VideoRecorder() {
  Stop();
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the recorder thread can't test its wait condition and then sleep
    // through the notification. Joining must come before the members Run uses are destroyed.
    quit_ = true;
  }
  work_.notify_all();
  thread_.join();
}

std::string VideoRecorder::Prefix() const { return "VideoRecorder: " + std::to_string(recording_config_.session_id()); }

void VideoRecorder::Start() {
  {
    std::lock_guard lock(mutex_);
    if (recording_) return;
    // Set before subscribing: OnPicture turns pictures away while this is false, and the first may
    // arrive before Subscribe has returned.
    recording_ = true;
    failing_ = false;
    waiting_ = true;
    dropping_until_keyframe_ = false;
    last_error_.clear();
  }
  Codec codec = Codec::kH264;
  std::vector<Codec> also;
  const auto asked = static_cast<std::uint32_t>(recording_config_.codec());
  // A codec the recording names is taken alone. Otherwise the container gives a first choice and
  // the others it is offered with, so a WebM recording asks for VP8 and also lists VP9 and AV1.
  if (asked >= 1 && asked <= 7) {
    codec = static_cast<Codec>(asked);
  } else if (container_ == Container::kWebm) {
    codec = Codec::kVp8;
    also = {Codec::kVp9, Codec::kAv1};
  } else if (container_ == Container::kMp4) {
    also = {Codec::kH265, Codec::kAv1};
  } else {
    also = {Codec::kH265, Codec::kAv1, Codec::kVp9};
  }
  const std::uint64_t id = channel_->Subscribe(
      codec, FromProto(recording_config_.format()), [this](const EncodedPicture& picture) { OnPicture(picture); },
      also);
  bool keep = false;
  {
    std::lock_guard lock(mutex_);
    // A Stop that ran since the subscription was asked for found no id to end. It is then ended
    // here, or the channel would go on calling a recorder that has stopped.
    keep = recording_;
    if (keep) subscription_ = id;
  }
  if (!keep) channel_->Unsubscribe(id);
  // A file begins at a keyframe: ask a source passed through for one now.
  if (keep) channel_->RequestKeyframe(id);
  LOG(INFO) << Prefix() << " recording " << channel_->name() << " to " << ContainerName(container_);
}

void VideoRecorder::Stop() {
  std::uint64_t ticket = 0;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (!recording_) return;
    recording_ = false;
    id = subscription_;
    subscription_ = 0;
    // The marker goes behind the pictures already queued, so those are handled before the file
    // closes. The number tells one stop from another: a wait for ticket 2 isn't ended by ticket 1
    // being done.
    ticket = ++stop_tickets_issued_;
    Item marker;
    marker.stop_ticket = ticket;
    queue_.push_back(std::move(marker));
  }
  // With the mutex held this would deadlock if the channel waited for a running OnPicture, which
  // needs the same mutex.
  if (id != 0) channel_->Unsubscribe(id);
  work_.notify_all();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return stop_tickets_done_ >= ticket || quit_; });
}

bool VideoRecorder::recording() const {
  std::lock_guard lock(mutex_);
  return recording_;
}

std::filesystem::path VideoRecorder::current_file() const {
  std::lock_guard lock(mutex_);
  return current_file_;
}

std::vector<std::filesystem::path> VideoRecorder::written_files() const {
  std::lock_guard lock(mutex_);
  return written_files_;
}

void VideoRecorder::OnPicture(const EncodedPicture& picture) {
  {
    std::lock_guard lock(mutex_);
    if (!recording_ || failing_) return;
    // Once a picture is lost, those after it may refer to it, so nothing is queued until a
    // keyframe gives a fresh start.
    if (dropping_until_keyframe_ && !picture.keyframe) {
      ++pictures_dropped_;
      return;
    }
    const std::uint64_t bytes = picture.data.size();
    // With the default limit of 128 MiB and 100 MiB queued, a picture of 30 MiB is dropped, while
    // one of 200 MiB enters when no picture bytes are queued. A keyframe can be dropped here as
    // well, and the wait then lasts until a later one fits.
    if (queue_.size() >= options_.max_queued_pictures ||
        (queued_bytes_ != 0 && queued_bytes_ + bytes > options_.max_queued_bytes)) {
      ++pictures_dropped_;
      dropping_until_keyframe_ = true;
      return;
    }
    dropping_until_keyframe_ = false;
    Item item;
    item.picture = picture;
    queue_.push_back(std::move(item));
    queued_bytes_ += bytes;
  }
  work_.notify_one();
}

void VideoRecorder::Run() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return !queue_.empty() || quit_; });
      // Reached with an empty queue only when quitting, so whatever was queued before is still
      // handled.
      if (queue_.empty()) break;
      item = std::move(queue_.front());
      queue_.pop_front();
      if (item.picture) queued_bytes_ -= item.picture->data.size();
    }
    if (item.picture) {
      Handle(*item.picture);
      continue;
    }
    // Closed before the ticket is marked done: when Stop returns, the file is already among the
    // written ones.
    CloseFile();
    {
      std::lock_guard lock(mutex_);
      stop_tickets_done_ = std::max(stop_tickets_done_, item.stop_ticket);
    }
    done_.notify_all();
  }
  CloseFile();
  {
    std::lock_guard lock(mutex_);
    // Releases every Stop still waiting, as no marker will be handled after this.
    stop_tickets_done_ = stop_tickets_issued_;
  }
  done_.notify_all();
}

bool VideoRecorder::Advance(const EncodedPicture& picture) {
  // The unsigned difference read as signed survives the wrap of the 32-bit time stamp: from
  // 4294966296 to 2600 is a step of 3600. A picture with an earlier stamp gives a negative step.
  const auto d = static_cast<std::int32_t>(picture.timestamp - last_timestamp_);
  const std::int64_t p = pts_ + d;
  // Leaves the file clock untouched on a split, since the keyframe belongs to the next file, whose
  // clock starts at 0.
  if (picture.keyframe && SplitDue(p)) return false;
  pts_ = p;
  last_timestamp_ = picture.timestamp;
  return true;
}

void VideoRecorder::Handle(const EncodedPicture& picture) {
  const Codec codec = picture.codec;
  if (codec == Codec::kVp8 || codec == Codec::kVp9 || codec == Codec::kAv1) {
    HandleFrameCodec(picture);
    return;
  }
  if (codec != Codec::kH264 && codec != Codec::kH265) {
    std::lock_guard lock(mutex_);
    last_error_ = std::string(CodecName(codec)) + " pictures can't be written to a file";
    return;
  }
  const auto units = SplitAnnexB(picture.data.data(), picture.data.size());
  if (units.empty()) return;
  // Sets kept from another codec can't describe this stream, so they are thrown away before new
  // ones are gathered.
  if (codec != parameter_sets_codec_) {
    parameter_sets_ = {};
    parameter_sets_codec_ = codec;
  }
  // Done for pictures that won't be written too, so that sets sent ahead of a keyframe are known
  // when it arrives.
  const bool carried = CollectParameterSets(codec, units, parameter_sets_);
  const bool incomplete = parameter_sets_.sps.empty() || parameter_sets_.pps.empty() ||
                          (codec == Codec::kH265 && parameter_sets_.vps.empty());
  if (muxer_ != nullptr) {
    // The muxer was given its parameter sets when it was created, so a complete set that differs
    // from them needs a new file. An incomplete one doesn't end the file.
    const bool may_stay =
        codec == file_codec_ && (!carried || incomplete || parameter_sets_ == file_parameter_sets_);
    // Advance comes second on purpose: it moves the file clock, which must happen only for a
    // picture that stays in this file.
    if (may_stay && Advance(picture)) {
      const Bytes sample = ToLengthPrefixed(codec, units);
      // An empty sample is skipped, but its time has been counted, so the next picture keeps its
      // right place.
      if (!sample.empty()) Record(sample, picture.keyframe, codec);
      return;
    }
    CloseFile();
  }
  // Also reached when changed parameter sets closed the file in mid-stream; pictures are then
  // passed over until a keyframe.
  if (!picture.keyframe) {
    std::lock_guard lock(mutex_);
    waiting_ = true;
    return;
  }
  if (!OpenFile(codec, picture)) return;
  const Bytes sample = ToLengthPrefixed(codec, units);
  if (!sample.empty()) Record(sample, picture.keyframe, codec);
}

// Handles the codecs whose size is read from the picture itself, without parameter sets. A picture
// that yields no size can continue a file but not begin one.
void VideoRecorder::HandleFrameCodec(const EncodedPicture& picture) {
  const Codec codec = picture.codec;
  std::optional<PictureSize> size;
  Bytes config;
  if (codec == Codec::kVp8) {
    size = Vp8KeyframeSize(picture.data.data(), picture.data.size());
  } else if (codec == Codec::kVp9) {
    size = Vp9KeyframeSize(picture.data.data(), picture.data.size());
  } else {
    size = Av1KeyframeSize(picture.data.data(), picture.data.size());
    if (size) {
      config = Av1CodecConfiguration(picture.data.data(), picture.data.size());
      // An AV1 file is opened with this configuration, so a picture that has a size but no
      // configuration counts as having neither.
      if (config.empty()) size.reset();
    }
  }
  if (muxer_ != nullptr) {
    // A size or configuration that differs ends the file: after 1280x720, a picture of 1920x1080
    // begins a new one.
    const bool same = codec == file_codec_ && (!size || (size->first == file_width_ && size->second == file_height_)) &&
                      (config.empty() || config == file_codec_config_);
    if (same && Advance(picture)) {
      Record(picture.data, picture.keyframe, codec);
      return;
    }
    CloseFile();
  }
  if (!size) {
    std::lock_guard lock(mutex_);
    waiting_ = true;
    return;
  }
  if (OpenFrameCodecFile(picture, size->first, size->second, config)) Record(picture.data, picture.keyframe, codec);
}

std::uint32_t VideoRecorder::FrameTicks(const EncodedPicture& picture) const {
  // Without a known rate a picture is taken to last 3600 ticks, which is 40 ms at 90 kHz.
  return picture.format.fps_num != 0 ? static_cast<std::uint32_t>(picture.format.ticks_per_frame()) : 3600;
}

bool VideoRecorder::CreateMuxer(MuxerTrack& track) {
  std::error_code ignored;
  std::filesystem::create_directories(options_.folder, ignored);
  const std::filesystem::path path = ClaimPath();
  std::string error;
  if (path.empty()) {
    error = "no free file name is left";
  } else {
    auto muxer = CreateVideoMuxer(container_, path, track, error);
    if (muxer != nullptr) {
      muxer_ = std::move(muxer);
      OpenedFile(path, track.codec, static_cast<std::uint32_t>(track.info.width),
                 static_cast<std::uint32_t>(track.info.height), last_timestamp_);
      return true;
    }
    // ClaimPath has usually made an empty file under this name already; without a muxer it would
    // stay behind and look like a recording.
    std::filesystem::remove(path, ignored);
  }
  std::lock_guard lock(mutex_);
  current_file_.clear();
  // With no name free, the message carries the last one tried. The clock reading behind it is
  // still the one ClaimPath took.
  last_error_ = FileNameText(path.empty() ? NameOf(999) : path) + ": " + error;
  return false;
}

bool VideoRecorder::OpenFile(Codec codec, const EncodedPicture& picture) {
  if (parameter_sets_.sps.empty() || parameter_sets_.pps.empty() ||
      (codec == Codec::kH265 && parameter_sets_.vps.empty())) {
    std::lock_guard lock(mutex_);
    waiting_ = true;
    last_error_ = "waiting for the stream's parameter sets";
    return false;
  }
  MuxerTrack track;
  track.codec = codec;
  track.sets = parameter_sets_;
  track.info = codec == Codec::kH265 ? ParseH265Sps(parameter_sets_.sps.data(), parameter_sets_.sps.size())
                                     : ParseH264Sps(parameter_sets_.sps.data(), parameter_sets_.sps.size());
  track.frame_ticks = FrameTicks(picture);
  if (!track.info.valid) {
    std::lock_guard lock(mutex_);
    last_error_ = std::string("could not read the ") + CodecName(codec) + " stream's picture size";
    return false;
  }
  // Must precede CreateMuxer, which hands this value to OpenedFile as the point the file's times
  // are counted from.
  last_timestamp_ = picture.timestamp;
  if (!CreateMuxer(track)) return false;
  // Handle compares later sets with this copy, so it changes only once a file with these sets is
  // open.
  file_parameter_sets_ = parameter_sets_;
  file_codec_config_.clear();
  return true;
}

bool VideoRecorder::OpenFrameCodecFile(const EncodedPicture& picture, std::uint32_t width, std::uint32_t height,
                                       const Bytes& codec_config) {
  MuxerTrack track;
  track.codec = picture.codec;
  track.info.valid = true;
  track.info.width = static_cast<int>(width);
  track.info.height = static_cast<int>(height);
  track.av1_config = codec_config;
  track.frame_ticks = FrameTicks(picture);
  last_timestamp_ = picture.timestamp;
  if (!CreateMuxer(track)) return false;
  file_parameter_sets_ = {};
  file_codec_config_ = codec_config;
  return true;
}

void VideoRecorder::OpenedFile(const std::filesystem::path& path, Codec codec, std::uint32_t width,
                               std::uint32_t height, std::uint32_t timestamp) {
  file_codec_ = codec;
  file_width_ = width;
  file_height_ = height;
  pts_ = 0;
  last_timestamp_ = timestamp;
  {
    std::lock_guard lock(mutex_);
    current_file_ = path;
    ++files_;
    file_elapsed_ms_ = 0;
    file_bytes_ = 0;
    last_error_.clear();
  }
  LOG(INFO) << Prefix() << " writing " << CodecName(codec) << " " << width << "x" << height << " to "
            << datafolder::ToUtf8(path);
}

void VideoRecorder::Record(const Bytes& bytes, bool keyframe, Codec codec) {
  std::string error;
  if (!muxer_->Write(bytes, pts_, keyframe, error)) {
    // Fail closes the file and destroys the muxer, so nothing after it may touch muxer_. It also
    // locks the mutex, as current_file() does, so neither may be called with the mutex held.
    Fail(FileNameText(current_file()) + ": " + error);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    ++pictures_;
    last_picture_unix_ms_ =
        std::chrono::duration_cast<std::chrono::milliseconds>(options_.now().time_since_epoch()).count();
    waiting_ = false;
    recorded_codec_ = codec;
    // There are 90 ticks in a millisecond, so 5400 gives 60 ms. A time before the file's first
    // picture is shown as 0.
    file_elapsed_ms_ = pts_ > 0 ? pts_ / 90 : 0;
    file_bytes_ = muxer_->bytes();
  }
  // Counted across files, so short files don't put the check off. An unknown amount of free space
  // (-1) doesn't stop the recording.
  if (++pictures_since_disk_check_ >= kPicturesBetweenDiskChecks) {
    pictures_since_disk_check_ = 0;
    const std::int64_t available = options_.free_bytes(options_.folder);
    if (available >= 0 && available < options_.min_free_bytes) Fail("the disk is nearly full, so recording stopped");
  }
}

void VideoRecorder::CloseFile() {
  // Makes a second call harmless: a failure, a stop marker and the end of Run may each close a
  // file that is already gone.
  if (muxer_ == nullptr) return;
  std::string error;
  const bool closed = muxer_->Close(error);
  muxer_.reset();
  std::lock_guard lock(mutex_);
  // The file's time moves into the sum under the same lock that clears it below, so the total in
  // the status never jumps back or counts it twice.
  closed_files_elapsed_ms_ += file_elapsed_ms_;
  // Listed even when closing failed, because the file is still on disk.
  if (!current_file_.empty()) written_files_.push_back(current_file_);
  if (!closed) {
    last_error_ = FileNameText(current_file_) + ": " + error;
    LOG(ERROR) << Prefix() << " " << last_error_;
  }
  current_file_.clear();
  file_elapsed_ms_ = 0;
  file_bytes_ = 0;
}

bool VideoRecorder::SplitDue(std::int64_t pts) const {
  const std::uint32_t minutes = recording_config_.split_minutes();
  const std::uint32_t megabytes = recording_config_.split_megabytes();
  // A minute is 60 x 90000 = 5400000 ticks, so 10 minutes are due at 54000000. A limit of 0 is
  // off. Advance asks only at keyframes, so a file runs past its limit until the next one.
  if (minutes != 0 && pts >= static_cast<std::int64_t>(minutes) * 5400000) return true;
  return megabytes != 0 && muxer_ != nullptr && muxer_->bytes() >= std::uint64_t{megabytes} * 1048576;
}

std::filesystem::path VideoRecorder::NameOf(int suffix) const {
  const std::time_t now = std::chrono::system_clock::to_time_t(name_time_);
  std::tm local{};
  // The reentrant form, since several recorder threads may be naming files at the same moment and
  // localtime shares one buffer.
  localtime_r(&now, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d_%H-%M-%S", &local);
  const std::string base = recordings::FileStem(recording_config_.recording_name()) + "_" + when;
  const std::string extension = ContainerExtension(container_);
  return options_.folder /
         datafolder::FromUtf8(suffix < 2 ? base + extension : base + "-" + std::to_string(suffix) + extension);
}

std::filesystem::path VideoRecorder::ClaimPath() {
  // Read once, so that all suffixes are tried against the same second.
  name_time_ = options_.now();
  for (int suffix = 1; suffix <= 999; ++suffix) {
    const std::filesystem::path candidate = NameOf(suffix);
    // Named as the file being written before it is made: a listing of the
    // folder in between would take it for a finished recording.
    {
      std::lock_guard lock(mutex_);
      current_file_ = candidate;
    }
    // Made at once and only when no file has the name, so two recorders
    // naming a file in the same second never both take one name.
    const int made = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (made >= 0) {
      ::close(made);
      return candidate;
    }
    // Taken: the next name. Any other failure is the muxer's to report.
    if (errno != EEXIST) return candidate;
  }
  return {};
}

void VideoRecorder::Fail(const std::string& text) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // False when a Stop has already ended the recording, so that the end of this method leaves a
    // newer Start alone.
    failing_ = recording_;
    id = subscription_;
    subscription_ = 0;
    std::deque<Item> markers;
    for (Item& item : queue_) {
      // Pictures are discarded but stop markers kept: a Stop may be waiting for its ticket, and
      // losing the marker would leave it waiting.
      if (!item.picture) markers.push_back(std::move(item));
    }
    queue_ = std::move(markers);
    queued_bytes_ = 0;
  }
  if (id != 0) channel_->Unsubscribe(id);
  CloseFile();
  {
    std::lock_guard lock(mutex_);
    // A Stop and Start while the file was closed begin a recording of their own.
    if (failing_) recording_ = false;
    failing_ = false;
    // Set after CloseFile, whose own error would otherwise replace the reason for stopping.
    last_error_ = text;
  }
  LOG(ERROR) << Prefix() << " stopped: " << text;
}

void VideoRecorder::FillStatus(audio_worker::VideoRecordingLiveStatus* status) const {
  std::uint64_t id = 0;
  bool nothing_written = false;
  {
    std::lock_guard lock(mutex_);
    status->set_recording(recording_);
    status->set_waiting_for_keyframe(recording_ && waiting_);
    status->set_current_file(current_file_.empty() ? "" : FileNameText(current_file_));
    status->set_file_elapsed_ms(file_elapsed_ms_);
    status->set_elapsed_ms(file_elapsed_ms_ + closed_files_elapsed_ms_);
    status->set_file_bytes(static_cast<std::int64_t>(file_bytes_));
    status->set_pictures(pictures_);
    status->set_pictures_dropped(pictures_dropped_);
    status->set_files(files_);
    const auto codec = static_cast<std::uint32_t>(recorded_codec_);
    // Numbers outside 1 to 7 are reported as unknown, as before the first picture is written.
    status->set_recorded_codec(codec >= 1 && codec <= 7 ? static_cast<audio_worker::VideoCodec>(codec)
                                                        : audio_worker::VIDEO_CODEC_UNKNOWN);
    status->set_last_error(last_error_);
    status->set_last_picture_unix_ms(last_picture_unix_ms_);
    id = subscription_;
    nothing_written = pictures_ == 0 && last_error_.empty();
  }
  // Without a subscription there is nothing to ask the channel about, so the fields below stay as
  // they were.
  if (id == 0) return;
  status->set_passthrough(channel_->IsPassthrough(id));
  status->set_encoder(channel_->EncoderFor(id));
  // The channel's error is shown only while the recorder has neither a picture nor an error of its
  // own, when it may explain why nothing arrives.
  if (nothing_written) {
    const VideoChannelStats stats = channel_->stats();
    if (!stats.last_error.empty() && stats.decode_errors + stats.encode_errors > 0) {
      status->set_last_error(stats.last_error);
    }
  }
}

}  // namespace orvex::video
