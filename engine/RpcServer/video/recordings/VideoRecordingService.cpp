/*
 * Carries gRPC calls to the VideoRecordings registry and to the files in its folder. Calls on
 * several recordings handle their items in request order, and one item's failure does not stop the
 * rest. Download and delete take the same path: CheckedPath turns the name into a path, Writing
 * tells whether a recording still fills the file, and only then is the file touched. A download
 * lives on after its handler returns, as a reactor that sends a chunk, waits for OnWriteDone and
 * sends the next.
 */
#include "RpcServer/video/recordings/VideoRecordingService.h"
#include "config/UnrestoredRemovals.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "events/SystemEventManager.h"
#include "RpcServer/reactors/ItemsRefusal.h"
#include "RpcServer/video/recordings/VideoRecordingServiceFactory.h"
#include "auth/GrpcAuthCredentials.h"
#include "logging/Log.h"
#include "system/DataFolderRules.h"
#include "video/containers/VideoDemuxer.h"
#include "video/recordings/RecordingFiles.h"
#include "video/recordings/VideoRecordings.h"
#include "video/streams/VideoProto.h"

namespace {

using orvex::video::VideoRecordings;
namespace recordings = orvex::video::recordings;

constexpr std::size_t kChunkBytes = 1048576;

// Finish may send the response at once, so a handler fills it completely before it comes here. The
// default reactor belongs to the context and is not deleted by this code.
grpc::ServerUnaryReactor* FinishOk(grpc::CallbackServerContext* context) {
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

// Adds to both lists together, so entry i of status and entry i of errors belong to the same item.
// A false result is told as an unknown id: id 7 gives "no video recording 7".
void Answer(audio_worker::VideoRecordingActionResponse* response, bool done, std::uint32_t id) {
  response->add_status(done ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS : audio_worker::AUDIO_ACTION_STATUS_FAIL);
  response->add_errors(done ? "" : "no video recording " + std::to_string(id));
}

// The file of a requested name directly inside the recordings folder; the
// refusal otherwise.
std::string CheckedPath(const std::string& name, std::filesystem::path& path) {
  // The name is judged before it is joined, because joining an absolute path with / would drop the
  // folder and keep only that path. An empty result means accepted; path may be filled on a
  // refusal too, so callers look at the result first.
  std::string refusal = recordings::NameRefusal(name);
  if (!refusal.empty()) return refusal;
  const std::filesystem::path folder = VideoRecordings::Instance().folder();
  path = folder / orvex::datafolder::FromUtf8(name);
  std::error_code error;
  // is_regular_file follows links, so a link to a file passes it and LeadsOutOf has to judge where
  // the link goes. With the error code a missing file gives false instead of an exception.
  if (!std::filesystem::is_regular_file(path, error) || orvex::datafolder::LeadsOutOf(path, folder)) {
    return name + " is not on this core";
  }
  return {};
}

// The file clock may count from another epoch than the system clock, so the file's age is carried
// over instead of its raw value: a file written 5 s ago gives -5 s, and the result is the system
// time now less 5000 ms. The two clocks are read one after the other, so results can differ
// slightly between calls.
std::int64_t UnixMilliseconds(std::filesystem::file_time_type time) {
  const auto system = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                          time - std::filesystem::file_time_type::clock::now());
  return std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
}

// Streams one file in chunks of 1 MiB, one write in flight; finishes the call
// itself and goes when gRPC reports it done.
class RecordingDownload final : public grpc::ServerWriteReactor<audio_worker::RecordedVideoFileChunk> {
 public:
  // Finish or the first write may already be started here; gRPC holds them back until the handler
  // has returned the reactor. Every early return leaves file_ null, which the destructor allows
  // for.
  explicit RecordingDownload(const std::string& name) : name_(name), buffer_(kChunkBytes) {
    std::filesystem::path path;
    const std::string refusal = CheckedPath(name, path);
    if (!refusal.empty()) {
      Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, refusal));
      return;
    }
    if (VideoRecordings::Instance().Writing(path)) {
      Finish(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                          name + " is still being recorded; stop the recording or wait for the next file"));
      return;
    }
    // A size that can't be read becomes 0, which Step treats as not announced. An empty file also
    // has 0: its first read gets nothing and the call ends OK without a single chunk.
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    total_size_ = error ? 0 : static_cast<std::int64_t>(size);
    file_ = std::fopen(path.c_str(), "rb");
    if (file_ == nullptr) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "the core could not read " + name));
      return;
    }
    Step();
  }

  // Once a write has failed no further one can succeed, so the call is finished, which leads to
  // OnDone. After a good write gRPC no longer needs chunk_, and Step may fill it again.
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "the download stopped"));
      return;
    }
    Step();
  }
  // The last call gRPC makes on the reactor; nothing may use the object afterwards. The destructor
  // closes the file for every way a download can end.
  void OnDone() override { delete this; }
  ~RecordingDownload() override {
    if (file_ != nullptr) std::fclose(file_);
  }

 private:
  void Step() {
    // The download is the file as long as it was announced: bytes a writer
    // adds meanwhile are not sent, and a file that ends sooner (cut by another
    // program while it was sent) ends the call with an error, not as a whole
    // file of fewer bytes than total_size said. A file of no size announced
    // (0, as the system's own files say) is read to its end.
    std::size_t wanted = buffer_.size();
    // With 2500000 bytes announced and 2097152 sent, wanted is the smaller of 402848 and 1048576,
    // so 402848. On the next step it is 0, nothing is read, and the call ends OK because sent_
    // equals total_size_.
    if (total_size_ > 0) wanted = static_cast<std::size_t>(std::min<std::int64_t>(total_size_ - sent_, std::ssize(buffer_)));
    const std::size_t got = wanted == 0 ? 0 : std::fread(buffer_.data(), 1, wanted, file_);
    if (got == 0) {
      // A read that fails before the end would pass a cut file as whole.
      if (std::ferror(file_) != 0) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "the core could not read " + name_));
      } else if (total_size_ > 0 && sent_ < total_size_) {
        // If that file is cut to 2000000 bytes on the way, the second read gets 951424 bytes, the
        // third gets none, and the client is told 2000000 of 2500000.
        Finish(grpc::Status(grpc::StatusCode::DATA_LOSS, name_ + " ended after " + std::to_string(sent_) + " of its " +
                                                             std::to_string(total_size_) +
                                                             " bytes while it was downloaded"));
      } else {
        Finish(grpc::Status::OK);
      }
      return;
    }
    sent_ += static_cast<std::int64_t>(got);
    // Clear also drops the total size set on the first chunk, so later chunks carry data only.
    chunk_.Clear();
    chunk_.set_data(buffer_.data(), got);
    if (first_chunk_) chunk_.set_total_size(total_size_);
    first_chunk_ = false;
    // gRPC may read chunk_ until OnWriteDone, so it is a member and nothing changes it in between.
    StartWrite(&chunk_);
  }

  std::string name_;
  std::FILE* file_ = nullptr;
  std::vector<std::uint8_t> buffer_;
  audio_worker::RecordedVideoFileChunk chunk_;
  std::int64_t total_size_ = 0;
  std::int64_t sent_ = 0;
  bool first_chunk_ = true;
};

}  // namespace

grpc::ServerUnaryReactor* VideoRecordingService::AddVideoRecordings(
    grpc::CallbackServerContext* context, const audio_worker::AddVideoRecordingsRequest* request,
    audio_worker::VideoRecordingActionResponse* response) {
  // A non-null result is the reactor that answers the whole call, and no item has been handled by
  // then.
  if (auto* refused = RefuseTooManyItems(context, "AddVideoRecordings", "video recordings", request->recordings_size())) return refused;
  for (const auto& recording : request->recordings()) {
    std::string error;
    const int status = VideoRecordings::Instance().Add(recording, error);
    if (status != audio_worker::AUDIO_ACTION_STATUS_SUCCESS) {
      LOG(ERROR) << "AddVideoRecordings: " << recording.session_id() << " refused: " << error;
    }
    response->add_status(static_cast<audio_worker::AudioActionStatus>(status));
    // An entry is added on success too, or the errors would no longer line up with the statuses.
    response->add_errors(status == audio_worker::AUDIO_ACTION_STATUS_SUCCESS ? "" : error);
  }
  return FinishOk(context);
}

grpc::ServerUnaryReactor* VideoRecordingService::RemoveVideoRecordings(
    grpc::CallbackServerContext* context, const audio_worker::VideoRecordingIdsRequest* request,
    audio_worker::VideoRecordingActionResponse* response) {
  if (auto* refused = RefuseTooManyItems(context, "RemoveVideoRecordings", "video recordings", request->session_ids_size())) return refused;
  // Remove runs first, since its result is an argument of Removed; the client is told what Removed
  // returns.
  for (const std::uint32_t id : request->session_ids())
    Answer(response, UnrestoredRemovals::Instance().Removed(UnrestoredRemovals::Kind::kVideoRecording, id, VideoRecordings::Instance().Remove(id)), id);
  return FinishOk(context);
}

grpc::ServerUnaryReactor* VideoRecordingService::GetVideoRecordings(grpc::CallbackServerContext* context,
                                                                    const google::protobuf::Empty* /*request*/,
                                                                    audio_worker::GetVideoRecordingsResponse* response) {
  // The entries are moved out, so Recordings has to return a list made for this call and not the
  // registry's own.
  for (auto& recording : VideoRecordings::Instance().Recordings(true)) *response->add_recordings() = std::move(recording);
  return FinishOk(context);
}

grpc::ServerUnaryReactor* VideoRecordingService::StartVideoRecordings(
    grpc::CallbackServerContext* context, const audio_worker::VideoRecordingIdsRequest* request,
    audio_worker::VideoRecordingActionResponse* response) {
  if (auto* refused = RefuseTooManyItems(context, "StartVideoRecordings", "video recordings", request->session_ids_size())) return refused;
  for (const std::uint32_t id : request->session_ids()) Answer(response, VideoRecordings::Instance().Start(id), id);
  return FinishOk(context);
}

grpc::ServerUnaryReactor* VideoRecordingService::StopVideoRecordings(
    grpc::CallbackServerContext* context, const audio_worker::VideoRecordingIdsRequest* request,
    audio_worker::VideoRecordingActionResponse* response) {
  if (auto* refused = RefuseTooManyItems(context, "StopVideoRecordings", "video recordings", request->session_ids_size())) return refused;
  for (const std::uint32_t id : request->session_ids()) Answer(response, VideoRecordings::Instance().Stop(id), id);
  return FinishOk(context);
}

grpc::ServerUnaryReactor* VideoRecordingService::GetRecordedVideoFiles(
    grpc::CallbackServerContext* context, const google::protobuf::Empty* /*request*/,
    audio_worker::GetRecordedVideoFilesResponse* response) {
  // Comes before the folder is read, so the listing shows the files as this call leaves them.
  VideoRecordings::Instance().FinishCutFiles();
  const std::filesystem::path folder = VideoRecordings::Instance().folder();
  response->set_folder(orvex::datafolder::ToUtf8(folder));
  response->set_free_bytes(recordings::FreeBytes(folder));
  std::vector<std::pair<std::filesystem::path, std::int64_t>> files;
  std::error_code error;
  // An error ends the loop without an exception: a folder that can't be opened gives an empty
  // list, and a later failure keeps the files found so far.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = orvex::datafolder::ToUtf8(it->path().filename());
    std::error_code status_error;
    // The same tests as in CheckedPath, so a listed name is one that download and delete accept
    // while the file stays as it is.
    if (!recordings::NameRefusal(name).empty() || !std::filesystem::is_regular_file(it->path(), status_error)) continue;
    // A link to a file elsewhere is not one of the recordings.
    if (orvex::datafolder::LeadsOutOf(it->path(), folder)) continue;
    std::error_code time_error;
    const auto time = std::filesystem::last_write_time(it->path(), time_error);
    // Times are read once, before sorting, so a file written meanwhile can't upset the order. An
    // unreadable time counts as 0 and sorts last.
    files.emplace_back(it->path(), time_error ? 0 : UnixMilliseconds(time));
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [path, modified] : files) {
    auto* file = response->add_files();
    file->set_file_name(orvex::datafolder::ToUtf8(path.filename()));
    std::error_code size_error;
    const auto size = std::filesystem::file_size(path, size_error);
    file->set_size_bytes(size_error ? 0 : static_cast<std::int64_t>(size));
    file->set_modified_unix_ms(modified);
    // A file still being written is not probed; its container, codec, format and duration stay
    // unset.
    if (const auto writer = VideoRecordings::Instance().Writing(path)) {
      file->set_in_progress(true);
      file->set_session_id(*writer);
      continue;
    }
    // Probing happens inside the call, one file after another, so a long list takes longer to
    // answer. A file the probe can't read stays listed with its error.
    const orvex::video::VideoFileInfo info = orvex::video::ProbeVideoFile(path);
    file->set_error(info.error);
    file->set_container(info.container);
    file->set_codec_name(info.codec_name);
    orvex::video::ToProto(info.format, file->mutable_format());
    file->set_duration_ms(info.duration_ms);
  }
  return FinishOk(context);
}

grpc::ServerWriteReactor<audio_worker::RecordedVideoFileChunk>* VideoRecordingService::DownloadRecordedVideoFile(
    grpc::CallbackServerContext* /*context*/, const audio_worker::RecordedVideoFileRequest* request) {
  // Not a leak: the reactor deletes itself in OnDone.
  return new RecordingDownload(request->file_name());
}

grpc::ServerUnaryReactor* VideoRecordingService::DeleteRecordedVideoFile(
    grpc::CallbackServerContext* context, const audio_worker::RecordedVideoFileRequest* request,
    audio_worker::DeleteRecordedVideoFileResponse* response) {
  const std::string& name = request->file_name();
  std::filesystem::path path;
  const std::string refusal = CheckedPath(name, path);
  if (!refusal.empty()) {
    response->set_status(audio_worker::AUDIO_ACTION_STATUS_INVALID);
    response->set_error(refusal);
    return FinishOk(context);
  }
  // On POSIX systems an open file can be removed, and its writer would go on filling a file
  // without a name.
  if (VideoRecordings::Instance().Writing(path)) {
    response->set_status(audio_worker::AUDIO_ACTION_STATUS_INVALID);
    response->set_error(name + " is still being recorded; stop the recording first");
    return FinishOk(context);
  }
  std::error_code error;
  // remove returns false without an error when the file has gone since the check, so the failure
  // text then has no reason. For a link it removes the link, not its target.
  if (std::filesystem::remove(path, error) && !error) {
    std::string who = orvex::CallerOf(*context).name;
    if (who.empty()) who = "an anonymous caller";
    LOG(INFO) << "VideoRecordingService: recording deleted: " << name << " by " << who;
    SystemEventManager::Instance().Note(SystemEventManager::Severity::kInfo, SystemEventManager::Category::kSystem,
                                        "Video recording deleted", name + " by " + who);
    response->set_status(audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  } else {
    response->set_status(audio_worker::AUDIO_ACTION_STATUS_FAIL);
    response->set_error("the core could not delete " + name + (error ? ": " + error.message() : ""));
  }
  return FinishOk(context);
}

std::unique_ptr<grpc::Service> MakeVideoRecordingService() { return std::make_unique<VideoRecordingService>(); }
