/*
 * Serves the video library on disk and the video files loaded for playback, which are two separate
 * things here: library files go by name, loaded ones by session id. Library calls work on the
 * folder through the library helpers, while playback calls go to the shared VideoFiles object,
 * which also tells whether a library file is in use and carries out its deletion. Handlers report
 * the outcome of each item in the response and then finish through Done; uploads are handed to
 * VideoUploadReader instead.
 */
#include "RpcServer/video/files/VideoFileService.h"
#include "config/UnrestoredRemovals.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include "events/SystemEventManager.h"
#include "RpcServer/reactors/ItemsRefusal.h"
#include "RpcServer/video/files/VideoFileServiceFactory.h"
#include "RpcServer/video/files/VideoUploadReader.h"
#include "auth/GrpcAuthCredentials.h"
#include "logging/Log.h"
#include "system/DataFolderRules.h"
#include "video/files/VideoFiles.h"
#include "video/files/VideoLibrary.h"
#include "video/streams/VideoProto.h"

namespace {

namespace library = orvex::video::library;
using orvex::video::VideoFiles;

// Ends a call whose outcome is already in the response, so a failed item still travels under an OK
// status. Call it last and once per call, since a reactor can be finished a single time.
grpc::ServerUnaryReactor* Done(grpc::CallbackServerContext* context) {
  auto* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

// Adds exactly one entry to both lists, which keeps them the same length and in step with the
// request. For ids 5 and 9 where only 5 succeeds, the statuses are SUCCESS, FAIL and the texts are
// "" and "no video file 9". The text is the same whatever made the operation return false.
void Answer(audio_worker::VideoFileActionResponse* response, bool done, std::uint32_t id) {
  response->add_status(done ? audio_worker::AUDIO_ACTION_STATUS_SUCCESS : audio_worker::AUDIO_ACTION_STATUS_FAIL);
  response->add_errors(done ? "" : "no video file " + std::to_string(id));
}

// Runs the operation on the ids in request order and goes on after a failure. An id named twice is
// run twice and gets two answers.
template <typename Operation>
void EachId(const audio_worker::VideoFileIdsRequest& request, audio_worker::VideoFileActionResponse* response,
            Operation operation) {
  for (const std::uint32_t id : request.session_ids()) Answer(response, operation(id), id);
}

std::string DisplayName(const grpc::CallbackServerContext& context) {
  std::string name = orvex::CallerOf(context).name;
  return name.empty() ? "an anonymous caller" : name;
}

}  // namespace

// Puts the same message in the log and in the system events.
void VideoFileService::Note(const std::string& title, const std::string& text) {
  LOG(INFO) << "VideoFileService: " << title << ": " << text;
  SystemEventManager::Instance().Note(SystemEventManager::Severity::kInfo, SystemEventManager::Category::kSystem,
                                      title, text);
}

// Fills one library entry from the file system, from the playback state and from a probe the
// caller has already made. The order matters in two places: the in-use check reads the file name
// back from the entry, and the decode check reads back the codec.
void VideoFileService::Describe(const std::filesystem::path& path, const orvex::video::VideoFileInfo& info,
                                audio_worker::VideoLibraryFile* entry) {
  entry->set_file_name(orvex::datafolder::ToUtf8(path.filename()));
  entry->set_file_location(orvex::datafolder::ToUtf8(path));
  std::error_code size_error;
  const auto size = std::filesystem::file_size(path, size_error);
  // On failure file_size returns the largest unsigned value, which the cast would turn into -1, so
  // an unreadable size is reported as 0.
  entry->set_size_bytes(size_error ? 0 : static_cast<std::int64_t>(size));
  std::error_code time_error;
  const auto written = std::filesystem::last_write_time(path, time_error);
  if (!time_error) {
    // The file clock may count from a different epoch than the system clock, so only the file's
    // age is carried over. A file written 60 seconds ago gives a difference of -60 s, which added
    // to the system time now yields its wall-clock time. Both clocks are read on each call, so the
    // result may shift slightly between listings. If the time can't be read, the field stays
    // unset.
    const auto system = std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            written - std::filesystem::file_time_type::clock::now());
    entry->set_modified_unix_ms(
        std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count());
  }
  entry->set_in_use(VideoFiles::Instance().UsesFile(entry->file_name()));
  entry->set_error(info.error);
  entry->set_container(info.container);
  entry->set_codec_name(info.codec_name);
  orvex::video::ToProto(info.format, entry->mutable_format());
  entry->set_duration_ms(info.duration_ms);
  entry->set_frames(info.frames);
  entry->set_has_audio(info.has_audio);
  const int codec = static_cast<int>(info.codec);
  // Only values 1 to 7 are passed on as they are; anything else, such as 0 or 9, becomes the zero
  // value of the message enum. A codec that ended up as zero is then reported as not decodable
  // without asking CanDecode.
  entry->set_codec(codec >= 1 && codec <= 7 ? static_cast<audio_worker::VideoCodec>(codec)
                                            : audio_worker::VideoCodec{});
  entry->set_can_decode(entry->codec() != 0 && VideoFiles::CanDecode(info.codec));
}

grpc::ServerReadReactor<audio_worker::UploadVideoFileRequest>* VideoFileService::UploadVideoFile(
    grpc::CallbackServerContext* context, audio_worker::UploadVideoFileResponse* response) {
  return VideoUploadReader::Start(context, response, VideoUploadReader::Hooks{options_.free_bytes, options_.file_clock});
}

// Works in two passes: first it gathers and sorts the paths that belong to the library, then it
// probes and describes them in that order.
grpc::ServerUnaryReactor* VideoFileService::GetVideoLibrary(grpc::CallbackServerContext* context,
                                                            const google::protobuf::Empty* /*request*/,
                                                            audio_worker::GetVideoLibraryResponse* response) {
  const std::filesystem::path folder = library::Folder();
  response->set_folder(orvex::datafolder::ToUtf8(folder));
  response->set_free_bytes(library::FreeBytes());
  response->set_max_upload_bytes(VideoUploadReader::kMaxUploadBytes);
  std::vector<std::filesystem::path> kept;
  std::error_code error;
  // The error_code forms keep a missing or unreadable folder from throwing. The loop just ends,
  // and the call answers OK with the files found up to then, possibly none.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = orvex::datafolder::ToUtf8(it->path().filename());
    if (!library::ListedName(name)) continue;
    if (library::IsLibraryFile(it->path())) kept.push_back(it->path());
  }
  // Directory order is unspecified, so sorting gives callers a stable list. Names compare by raw
  // character value, not alphabetically: "B.mp4" comes before "a.mp4".
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return a.filename().native() < b.filename().native();
  });
  for (const auto& path : kept) {
    const std::string name = orvex::datafolder::ToUtf8(path.filename());
    orvex::video::VideoFileInfo info;
    // Files without a video extension are not opened. Their info stays empty, so the next check
    // gives them an error text, as it does for a probe that found neither a container nor an
    // error. They are still listed.
    if (library::HasVideoExtension(name)) info = orvex::video::ProbeVideoFile(path);
    if (info.error.empty() && info.container.empty()) info.error = "not a video file";
    Describe(path, info, response->add_files());
  }
  return Done(context);
}

grpc::ServerUnaryReactor* VideoFileService::DeleteVideoLibraryFile(
    grpc::CallbackServerContext* context, const audio_worker::DeleteVideoLibraryFileRequest* request,
    audio_worker::DeleteVideoLibraryFileResponse* response) {
  // Set before any check, so refusals carry the caller's user_data too.
  response->set_user_data(request->user_data());
  const std::string& name = request->file_name();
  // Finishes the call as well as filling in the response, so its result has to be returned at
  // once.
  const auto refuse = [&](audio_worker::AudioActionStatus status, const std::string& text) {
    response->set_status(status);
    response->set_error(text);
    return Done(context);
  };
  // Deleted under the name it is listed by (one copied in by hand may be
  // one an upload refuses).
  if (!library::ListedName(name)) return refuse(audio_worker::AUDIO_ACTION_STATUS_INVALID, library::NameRefusal(name));
  // What the listing shows and a video file may play, judged in one place: a
  // link that leads out of the library is none of its files, here too.
  if (!library::IsLibraryFile(library::PathOf(name)))
    return refuse(audio_worker::AUDIO_ACTION_STATUS_INVALID, name + " is not on this core");
  std::error_code error;
  // Whether the file is in use is decided by the same call that deletes it, not by a separate
  // query beforehand. The error code is only read for kFailed, where its message is added if one
  // was set.
  switch (VideoFiles::Instance().RemoveLibraryFile(name, error)) {
    case VideoFiles::LibraryChange::kInUse:
      return refuse(audio_worker::AUDIO_ACTION_STATUS_INVALID,
                    name + " is loaded for playback; remove it from playback first");
    case VideoFiles::LibraryChange::kFailed:
      return refuse(audio_worker::AUDIO_ACTION_STATUS_FAIL,
                    "the core could not delete " + name + (error ? ": " + error.message() : ""));
    case VideoFiles::LibraryChange::kDone:
      break;
  }
  // Reached only after a completed deletion, so refused and failed attempts leave no event.
  Note("Video file deleted", name + " by " + DisplayName(*context));
  response->set_status(audio_worker::AUDIO_ACTION_STATUS_SUCCESS);
  return Done(context);
}

grpc::ServerUnaryReactor* VideoFileService::AddVideoFiles(grpc::CallbackServerContext* context,
                                                          const audio_worker::AddVideoFilesRequest* request,
                                                          audio_worker::VideoFileActionResponse* response) {
  for (const auto& file : request->files()) {
    std::string error;
    // The error text is fresh for each file, so a refusal can't leak into the next answer. Status
    // and text are added even on success, keeping both lists aligned with the request.
    const int status = VideoFiles::Instance().Start(file, error);
    if (status != audio_worker::AUDIO_ACTION_STATUS_SUCCESS)
      LOG(ERROR) << "AddVideoFiles: " << file.session_id() << " refused: " << error;
    response->add_status(static_cast<audio_worker::AudioActionStatus>(status));
    response->add_errors(error);
  }
  return Done(context);
}

grpc::ServerUnaryReactor* VideoFileService::RemoveVideoFiles(grpc::CallbackServerContext* context,
                                                             const audio_worker::VideoFileIdsRequest* request,
                                                             audio_worker::VideoFileActionResponse* response) {
  // A non-null result is the reactor for a call that has been refused, so it is returned as it is
  // and Done is not run on top of it.
  if (auto* refused = RefuseTooManyItems(context, "RemoveVideoFiles", "video files", request->session_ids_size())) return refused;
  EachId(*request, response, [](std::uint32_t id) {
    // This uses Stop, which takes the file out, unlike StopVideoFiles below, which calls
    // StopPlayback. The outcome passes through UnrestoredRemovals, and its verdict is what the
    // caller sees.
    return UnrestoredRemovals::Instance().Removed(UnrestoredRemovals::Kind::kVideoFile, id, VideoFiles::Instance().Stop(id));
  });
  return Done(context);
}

grpc::ServerUnaryReactor* VideoFileService::GetVideoFiles(grpc::CallbackServerContext* context,
                                                          const google::protobuf::Empty* /*request*/,
                                                          audio_worker::GetVideoFilesResponse* response) {
  for (auto& file : VideoFiles::Instance().Files(true)) *response->add_files() = std::move(file);
  return Done(context);
}

grpc::ServerUnaryReactor* VideoFileService::PlayVideoFiles(grpc::CallbackServerContext* context,
                                                           const audio_worker::VideoFileIdsRequest* request,
                                                           audio_worker::VideoFileActionResponse* response) {
  if (auto* refused = RefuseTooManyItems(context, "PlayVideoFiles", "video files", request->session_ids_size())) return refused;
  EachId(*request, response, [](std::uint32_t id) { return VideoFiles::Instance().Play(id); });
  return Done(context);
}

grpc::ServerUnaryReactor* VideoFileService::PauseVideoFiles(grpc::CallbackServerContext* context,
                                                            const audio_worker::VideoFileIdsRequest* request,
                                                            audio_worker::VideoFileActionResponse* response) {
  if (auto* refused = RefuseTooManyItems(context, "PauseVideoFiles", "video files", request->session_ids_size())) return refused;
  EachId(*request, response, [](std::uint32_t id) { return VideoFiles::Instance().Pause(id); });
  return Done(context);
}

grpc::ServerUnaryReactor* VideoFileService::StopVideoFiles(grpc::CallbackServerContext* context,
                                                           const audio_worker::VideoFileIdsRequest* request,
                                                           audio_worker::VideoFileActionResponse* response) {
  if (auto* refused = RefuseTooManyItems(context, "StopVideoFiles", "video files", request->session_ids_size())) return refused;
  // StopPlayback, not Stop: the latter is what RemoveVideoFiles uses.
  EachId(*request, response, [](std::uint32_t id) { return VideoFiles::Instance().StopPlayback(id); });
  return Done(context);
}

grpc::ServerUnaryReactor* VideoFileService::SeekVideoFiles(grpc::CallbackServerContext* context,
                                                           const audio_worker::SeekVideoFilesRequest* request,
                                                           audio_worker::VideoFileActionResponse* response) {
  // Each item pairs an id with its own position in milliseconds, so EachId, which takes bare ids,
  // doesn't fit. Items are applied in request order and answered through the same Answer.
  for (const auto& seek : request->positions())
    Answer(response, VideoFiles::Instance().Seek(seek.session_id(), seek.position_ms()), seek.session_id());
  return Done(context);
}

grpc::ServerUnaryReactor* VideoFileService::SetVideoFileRepeat(grpc::CallbackServerContext* context,
                                                               const audio_worker::SetVideoFileRepeatRequest* request,
                                                               audio_worker::VideoFileActionResponse* response) {
  // The repeat setting comes with each file, so one request can give different files different
  // settings.
  for (const auto& file : request->files())
    Answer(response, VideoFiles::Instance().SetRepeat(file.session_id(), file.repeat()), file.session_id());
  return Done(context);
}

std::unique_ptr<grpc::Service> MakeVideoFileService() { return std::make_unique<VideoFileService>(); }
