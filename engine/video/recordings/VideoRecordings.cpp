#include "video/recordings/VideoRecordings.h"

#include "common/ConfigurationGeneration.h"
#include "config/delta/RequestCheck.h"

#include <set>

#include "logging/Log.h"
#include "video/containers/Mp4Muxer.h"
#include "video/core/VideoChannelRegistry.h"
#include "video/recordings/RecordingFiles.h"
#include "video/recordings/VideoRecorder.h"
#include "video/streams/VideoProto.h"
#include "video/streams/VideoStreams.h"
#include "video_recording.pb.h"

namespace orvex::video {
namespace {

constexpr int kSuccess = 1;
constexpr int kInvalid = 3;
// Each recorder writes in a thread of its own and queues up to 90 pictures.
constexpr std::size_t kMaxRecordings = 64;

std::string TooManyRecordings() {
  return "this core runs at most " + std::to_string(kMaxRecordings) + " video recordings";
}

// A recording as it is compared: without its live status, and without what a
// newer client sent that this engine does not know, at any depth. Neither
// records, and the stored file keeps neither, so a recording compared with
// either would start a new file after every restart.
std::string Definition(const audio_worker::VideoRecording& recording) {
  audio_worker::VideoRecording copy = recording;
  copy.DiscardUnknownFields();
  copy.clear_live_status();
  return copy.SerializeAsString();
}

}  // namespace

VideoRecordings& VideoRecordings::Instance() {
  static VideoRecordings registry;
  return registry;
}

VideoRecordings::~VideoRecordings() { StopAll(); }

void VideoRecordings::UseFolder(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  folder_override_ = path;
}

std::filesystem::path VideoRecordings::folder() const {
  {
    std::lock_guard lock(mutex_);
    if (!folder_override_.empty()) return folder_override_;
  }
  return recordings::Folder();
}

Container VideoRecordings::ContainerOf(const audio_worker::VideoRecording& recording) {
  switch (recording.container()) {
    case audio_worker::VIDEO_RECORDING_CONTAINER_MP4: return Container::kMp4;
    case audio_worker::VIDEO_RECORDING_CONTAINER_WEBM: return Container::kWebm;
    default: return Container::kMkv;
  }
}

std::string VideoRecordings::ValidationError(const audio_worker::VideoRecording& recording) {
  if (recording.session_id() == 0) return "a video recording needs a session id";
  // Texts and lists within what a listing carries, judged as a stored recording is.
  if (std::string problem = RequestCheck::StoredProblem(recording); !problem.empty()) return problem;
  if (recording.recording_name().empty()) return "a video recording needs a name";
  if (VideoStreams::SourceChannel(recording.source()).empty() || recording.source().session_id() == 0) {
    return "a video recording needs a source";
  }
  const bool container_known = static_cast<int>(recording.container()) >= 0 && recording.container() <= 3;
  const auto codec = static_cast<Codec>(recording.codec());
  switch (codec) {
    case Codec::kH264:
    case Codec::kH265:
    case Codec::kVp8:
    case Codec::kVp9:
    case Codec::kAv1: {
      if (!container_known) return "video is recorded to MKV, MP4 or WebM files";
      std::string problem = ContainerCodecProblem(ContainerOf(recording), codec);
      if (!problem.empty()) return problem;
      break;
    }
    case Codec::kVc2:
    case Codec::kSt2110Raw: return "video is recorded as H.264, H.265, VP8, VP9 or AV1";
    case Codec::kUnknown:
      if (!container_known) return "video is recorded to MKV, MP4 or WebM files";
      break;
    default:
      // A number no codec has: the recorder would code it as the
      // container's own choice and the caller never learn of it.
      return "video is recorded as H.264, H.265, VP8, VP9 or AV1";
  }
  // The format the recording is coded in, judged as a sent stream's is, also
  // when the container picks the codec: a channel that transcodes sets its
  // encoder up for this format whichever codec it is.
  if (std::string problem = VideoStreams::SendFormatError(recording.codec(), recording.format()); !problem.empty())
    return problem;
  if (recording.split_minutes() > 1440) return "split files at most every 24 hours";
  return {};
}

std::string VideoRecordings::CountError(
    const google::protobuf::RepeatedPtrField<audio_worker::VideoRecording>& recordings) {
  std::set<std::uint32_t> ids;
  for (const auto& recording : recordings) ids.insert(recording.session_id());
  return ids.size() > kMaxRecordings ? TooManyRecordings() : std::string();
}

int VideoRecordings::Add(const audio_worker::VideoRecording& recording, std::string& error) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  error = ValidationError(recording);
  if (!error.empty()) return kInvalid;
  VideoRecorder::Options options;
  options.folder = folder();
  options.min_free_bytes = 1073741824;
  options.max_queued_pictures = 90;
  std::lock_guard lock(mutex_);
  FinishCutFilesLocked(options.folder);
  const std::uint32_t id = recording.session_id();
  if (recorders_.contains(id)) {
    error = "video recording " + std::to_string(id) + " is already loaded";
    return kInvalid;
  }
  if (recorders_.size() >= kMaxRecordings) {
    error = TooManyRecordings();
    return kInvalid;
  }
  const std::string channel_name = VideoStreams::SourceChannel(recording.source());
  // Watched, not acquired: a recording of a source that never runs leaves no
  // channel behind.
  auto channel = VideoChannelRegistry::Instance().Watch(channel_name);
  auto recorder = std::make_unique<VideoRecorder>(recording, std::move(channel), std::move(options));
  if (recording.auto_start()) recorder->Start();
  LOG(INFO) << "VideoRecordings: loaded " << id << " (" << recording.recording_name() << ") from " << channel_name;
  recorders_.emplace(id, std::move(recorder));
  return kSuccess;
}

bool VideoRecordings::Remove(std::uint32_t id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::unique_ptr<VideoRecorder> removed;
  {
    std::lock_guard lock(mutex_);
    const auto found = recorders_.find(id);
    if (found == recorders_.end()) return false;
    removed = std::move(found->second);
    recorders_.erase(found);
  }
  const std::string source = VideoStreams::SourceChannel(removed->definition().source());
  removed.reset();
  // The channel of a source unloaded while this recording watched it goes
  // when nothing else holds it.
  VideoChannelRegistry::Instance().ReleaseIfUnused(source);
  return true;
}

void VideoRecordings::StopAll() {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::map<std::uint32_t, std::unique_ptr<VideoRecorder>> removed;
  {
    std::lock_guard lock(mutex_);
    removed.swap(recorders_);
  }
  for (auto& [id, recorder] : removed) {
    const std::string source = VideoStreams::SourceChannel(recorder->definition().source());
    recorder.reset();
    VideoChannelRegistry::Instance().ReleaseIfUnused(source);
  }
}

bool VideoRecordings::Reconcile(const google::protobuf::RepeatedPtrField<audio_worker::VideoRecording>& recordings) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::map<std::uint32_t, std::string> wanted;
  for (const auto& recording : recordings) wanted[recording.session_id()] = Definition(recording);
  for (const auto& loaded : Recordings(false)) {
    const auto found = wanted.find(loaded.session_id());
    if (found == wanted.end() || found->second != Definition(loaded)) Remove(loaded.session_id());
  }
  bool all = true;
  for (const auto& recording : recordings) {
    {
      std::lock_guard lock(mutex_);
      if (recorders_.contains(recording.session_id())) continue;
    }
    std::string error;
    if (Add(recording, error) != kSuccess) {
      LOG(ERROR) << "VideoRecordings: " << recording.session_id() << " did not load: " << error;
      all = false;
    }
  }
  return all;
}

std::vector<audio_worker::VideoRecording> VideoRecordings::Recordings(bool with_status) const {
  std::lock_guard lock(mutex_);
  std::vector<audio_worker::VideoRecording> list;
  list.reserve(recorders_.size());
  for (const auto& [id, recorder] : recorders_) {
    list.push_back(recorder->definition());
    if (with_status) recorder->FillStatus(list.back().mutable_live_status());
  }
  return list;
}

bool VideoRecordings::Start(std::uint32_t id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard lock(mutex_);
  const auto found = recorders_.find(id);
  if (found == recorders_.end()) return false;
  found->second->Start();
  return true;
}

bool VideoRecordings::Stop(std::uint32_t id) {
  const orvex::ConfigurationGeneration::BumpAtExit bump;  // after the change, on every return
  std::lock_guard lock(mutex_);
  const auto found = recorders_.find(id);
  if (found == recorders_.end()) return false;
  found->second->Stop();
  return true;
}

std::optional<std::uint32_t> VideoRecordings::Writing(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  const auto name = path.filename();
  for (const auto& [id, recorder] : recorders_) {
    const auto open = recorder->current_file();
    if (!open.empty() && open.filename() == name) return id;
  }
  return std::nullopt;
}

void VideoRecordings::FinishCutFiles() {
  const std::filesystem::path where = folder();
  std::lock_guard lock(mutex_);
  FinishCutFilesLocked(where);
}

void VideoRecordings::FinishCutFilesLocked(const std::filesystem::path& where) {
  // With a recorder loaded, a journal may be that of a file being written.
  if (!recorders_.empty() || finished_folders_.contains(where)) return;
  finished_folders_.insert(where);
  std::vector<std::filesystem::path> cut;
  std::error_code error;
  for (std::filesystem::directory_iterator it(where, error), end; !error && it != end; it.increment(error)) {
    std::filesystem::path file;
    std::error_code status_error;
    if (Mp4Muxer::IsJournal(it->path(), file) && std::filesystem::is_regular_file(it->path(), status_error))
      cut.push_back(file);
  }
  for (const auto& file : cut) {
    std::string why;
    if (Mp4Muxer::FinishCut(file, why)) {
      LOG(INFO) << "VideoRecordings: " << file.filename().string()
                << " was cut off while it was written; its index is written for what it holds";
    } else {
      LOG(WARNING) << "VideoRecordings: " << file.filename().string() << " was cut off while it was written: " << why;
    }
  }
}

}  // namespace orvex::video
